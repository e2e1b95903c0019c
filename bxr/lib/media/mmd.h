/*
** The connection handle of a media-daemon session: connecting with the
** backup server's authentication and an optional deadline, pinging,
** reconnecting, switching host or version, the one-way maintenance messages
** and the release. Every function returns null for success or an errinfo.
** In server-independent mode (si_mode) no daemon is contacted.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/clnt_tcp.h"

#include <stdint.h>
#include <sys/time.h>

/* Kept light: the per-thread block includes this header. */
struct kp_authgen_cred;
struct krzmsvc_parms;
struct vol_t;

/* One session's connection to a media daemon; zero-filled on creation. */
typedef struct mm_handle {
    CLIENT *clnt;       /* the connection with its authentication, or null */
    char *host;         /* the daemon's host (heap); null means this host */
    uint64_t vers;      /* program version in use: 5 + 100 x instance number */
    int32_t clone_mode; /* 1 while a clone session is open on the handle */
} mm_handle;

#define MMD_SENDSZ 18432 /* send buffer of a daemon connection */
#define MMD_RECVSZ 10240 /* receive buffer */
#define MMD_PING_SECS 3  /* time-out of a ping */

/* The instance number a version stands for: (vers - 5) / 100, unsigned. */
unsigned int mm_instance(uint64_t vers);

/*
** A connected handle into *slot from the service parameters and credential
** list; with ping set procedure 0 must answer first, retried while the
** failure weight allows (time-outs and version mismatches weigh 1, other
** failures 30, at most 120) and, with deadline given, until it passes.
*/
errinfo *mm_pconn_timed(mm_handle **slot, struct krzmsvc_parms *svc, struct kp_authgen_cred *creds, int ping,
                        const struct timeval *deadline);
/* mm_pconn_timed without a deadline. */
errinfo *mm_pconn(mm_handle **slot, struct krzmsvc_parms *svc, struct kp_authgen_cred *creds, int ping);
/* Switches *h to version vers: a handle of another version is released and replaced by one with only vers. */
void mm_version(mm_handle **h, uint64_t vers);
/* Points h at host name (null or this host: none); the next operation reconnects. */
errinfo *mm_server(mm_handle *h, const char *name);
/* Pings the daemon (procedure 0), at most two attempts. */
errinfo *mm_null(mm_handle *h);
/* Makes sure h has a working client handle, reconnecting when needed; skip_ping 1 trusts one it has. */
errinfo *mm_init(mm_handle *h, int skip_ping);
/* Reconnects and pings, up to 15 attempts. */
errinfo *mm_null_old(mm_handle *h);
/*
** Installs fn(user data) as the wait callback of h's client handle, called
** every 6 seconds while a call waits: the control result (1 on success),
** non-zero when h cannot be initialised, the si_mode value when it is set.
*/
int mm_set_callback(mm_handle *h, clnttcp_progress_fn fn, void *user_data);

/* One-way maintenance messages; null at once in server-independent mode. */
errinfo *mm_deactivate(mm_handle *h, const char *name1, const char *name2, int flag1, int flag2,
                       const char *name3, const char *name4);
errinfo *mm_check(mm_handle *h, const char *name1, const char *name2);
errinfo *mm_read_label(mm_handle *h, const char *device, struct vol_t *vol, int flag);
errinfo *mm_write_label(mm_handle *h, const char *device, struct vol_t *vol);
errinfo *mm_monitor_device(mm_handle *h, const char *n1, const char *n2, const char *n3, const char *n4);
errinfo *mm_recover_space(mm_handle *h, const char *name, attrlist attrs);
errinfo *mm_check_fs(mm_handle *h, const char *a, const char *b, int c, int d, int64_t time, const char *e);

/*
** Releases the handle in *slot: its client handle with its authentication,
** its host text and the handle; then empties the slot. A null slot or an
** empty one does nothing.
*/
void mm_exit(mm_handle **slot);

/* The guards the media-daemon calls share. */
/* True when the thread works server-independent (no media daemon to call). */
bool mm_si_mode(void);
/* The error of a call that has no handle (message 4160); the caller frees it. */
errinfo *mm_no_handle(void);
/* True for a handle that cannot carry a request: none, or one without its client. */
bool mm_no_client(const mm_handle *h);
/* The last call error of h's client (h and its client not null); the caller frees it. */
errinfo *mm_handle_error(mm_handle *h);
