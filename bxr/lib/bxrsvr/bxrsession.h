/*
** The backup server session of a thread: bind to a server (bxr_init), open
** one session (bxr_start), feed it (bxr_save), end it (bxr_end) and release
** everything (bxr_exit). All state lives in the calling thread's bxr_t.
*/
#pragma once

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/bxrprog.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>
#include <time.h>

/* Process-wide switches, set at start-up by the save front end. */
extern int Use_direct;           /* direct saves allowed */
extern int Use_immediate;        /* immediate mode in use */
extern int Do_not_use_immediate; /* overrides Use_immediate */
extern int Recv_immediate;  /* immediate recovers allowed (starts 1); set when a recover session is direct */
extern char *RecoverServer; /* server used when the thread has none, or null */

#define BXR_SEND_SIZE 30720 /* send buffer of the server handle */
#define BXR_RECV_SIZE 10240 /* receive buffer of the server handle */
#define BXR_MAX_SNOOZE 999  /* seconds of an approved-time wait taken without a message */

/* Binds the calling thread to server (not null). Null on success, else the error (err_free). */
errinfo *bxr_init(const char *server);

/* Releases the thread's server binding and session state; any state, any number of times. */
void bxr_exit(void);

/*
** Opens a session: mode CTX_* (save, browse, clone, consolidation). savetime
** (may be null): in, the suggested save time; out, the approved one. esize,
** attrs (the caller's, never changed), isdirect may be null. index_mode 0
** the server decides, 1 no index entries, 2 index entries. Null on success.
*/
errinfo *bxr_start(const char *client, const char *ssname, uint32_t ns, uint32_t mode, uint32_t priority,
                   int64_t expiry, int64_t *savetime, uint64_t *esize, uint32_t level, attrlist attrs,
                   uint32_t index_mode, int64_t browse_time, uint32_t *isdirect);

/* Ends the session; *status (not null) receives the end status. Always releases as bxr_exit on its way out.
 */
errinfo *bxr_end(ctxstatus_v2 *status);

/* bxr_end for a save ended by a proxy: proxied (kept, not owned) holds the proxied size. */
errinfo *bxr_end_proxy(uint64_t *proxied, ctxstatus_v2 *status);

/* Sends save data: body writes the request body (or, in direct mode, is handed the save context). */
errinfo *bxr_save(xdrproc_t body, void *body_arg);

/*
** 1 when a direct set-up refused with e (not null) falls back to the save
** through the server: an RPC error (20000 to 29999) of a severity other
** than 3 and 4, and not a synthetic full.
*/
int bxr_direct_falls_back(const errinfo *e, int synthetic);

/* Stores and installs the thread's callout; it survives bxr_init. */
void bxr_set_callout(void (*fn)(void *arg), void *arg, int64_t sec, int64_t usec);
/* Copies the thread's callout into *out (not null). */
void bxr_get_callout(bxr_callout *out);

/* The thread's server name, or null. */
const char *bxr_get_server(void);
/* The client name of the session. */
const char *bxr_get_clientname(void);
/* The save time of the session. */
int64_t bxr_get_sstime(void);
/* Copies the save-set id into *out (not null) and returns out. */
kpui_t *bxr_get_ssid(kpui_t *out);
/* The thread's resource-database handle of the server, or null. */
struct resdb *bxr_get_service(void);

void set_do_not_use_immediate(int on);
/* Closes the thread's media handle, if any. */
void mm_free_handle(void);

/*
** Replaces the clock and the sleep of the approved-time wait (both null:
** the system's). For tests; the sleep is called one second at a time.
*/
void bxr_session_set_clock(time_t (*now)(void), void (*sleep1)(void));
