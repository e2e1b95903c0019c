/*
** The media-database client connection of each thread: the choice of
** server, the connection in RPC mode (authenticated, to the media-database
** daemon) or in server-independent mode (the appliance pseudo-client), the
** last error, and the retry rules every media-database operation shares.
*/
#pragma once

#include "bxr/lib/media/mif.h"
#include "bxr/lib/rap/resource.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/clnt.h"

#include <stdint.h>

#define MMDB_SERVICE "bxrmmdbd" /* service name of the media-database daemon */
#define MMDB_PROTO_VERSION "6"  /* preferred protocol version */
#define MMDB_AUTH_METHODS 31    /* method mask of the credential request */
#define MMDB_RETRY_WAIT_MS 5000 /* wait before a new connection attempt or a timed retry */
#define MMDB_PING_WAIT_MS 2500  /* wait after a ping that timed out */
#define MMDB_PINGS 5            /* pings of one attempt at most */
#define MMDB_PING_TIMEOUT_S 25  /* seconds of each ping */

/* control = value (0: connection attempts repeat until they succeed). */
void mmdb_control(int value);
/* set non-zero: convert_ix_names = value, returns value; else the current value. */
uint32_t mmdb_convert_ix_ssnames(int set, uint32_t value);
/* A ring copy of the thread's last error, null when there is none. */
errinfo *mmdb_get_error(void);
/* 6 when the thread is (or gets) connected, -1 otherwise. */
int mmdb_getstatus(void);
/* Chooses the server: the same host keeps the connection, another drops it. */
void mmdb_server(const char *name);
/* Sets the server-independent switch; on: si_attrs becomes a copy of attrs. */
void mmdb_set_server_independent(int on, attrlist attrs);
/* Drops the connection and forgets the server, when connected. */
void mmdb_deactivate(void);
/* Connects with attrs (server-independent) or the thread's rules (RPC). */
errinfo *mmdb_pconn(attrlist attrs);
/* server present and not empty: it becomes the thread's server (connection kept), 1; else 0. */
int set_mif_t_varp_for_recv_mmd(const char *server);
/* mif_cache_reset of the thread's state with n. */
void mdb_cache_setsize(int n);
/* Connects and authenticates m: 1 connected, 0 failed with m->err set. */
int krzm_mmdb_auth(mif_t *m);
/* 1 when e is an RPC error whose number is none of 0, 9 and 10. */
int mmdb_rpc_retryable(const errinfo *e);
/* The error of clnt's last call, forcing a reconnect when it is retryable; null for none. */
errinfo *mmdb_check_rpc_error(CLIENT *clnt);
/* The retry-once rule: 1 (and *flag set) to repeat the call once; 0 (flag cleared) when done. */
int mmdb_retry_once(time64_t since, int32_t *flag, const void *result, const errinfo *err);
/* The time-limited retry rule of the thread: 1 to repeat the query after a wait, 0 when done. */
int mmdb_retry_timed(const char *label, const errinfo *err, int limit);

/* The hint procedure with attrs: null, or the server's or the connection's error. */
errinfo *mmdb_hint(attrlist attrs);
/* The resource-sync procedure with rsrc (by value) and value: null, or the error. */
errinfo *mmdb_res_sync(resource rsrc, int value);

/* The waits and clock of the retry rules (null: the real ones); tests replace them. */
void mmdb_set_wait_clock(void (*wait)(unsigned int ms), time64_t (*now)(void));
