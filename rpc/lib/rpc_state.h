/*
** Per-process and per-thread state of the RPC runtime: the process block
** rpc_p and the thread block rpc_t, created on first use by their accessors
** and released at thread exit and at library exit. Nothing else of the
** runtime keeps mutable globals.
*/
#pragma once

#include "liblocal/kp_lock.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/clnt.h"

#include <stdint.h>

struct pollfd;
struct SVCXPRT;
struct svc_callout;
struct ssn_channel;
struct pmap_cache_entry;

/* Entries of a thread's server transport table. */
#define RPC_SVC_TABLE_SIZE 4096

/* Authentication-creation time-out, seconds: the default, and what a value of 0 or less sets. */
#define RPC_AUTH_CREATE_TIMEOUT_DEFAULT 1800
#define RPC_AUTH_CREATE_TIMEOUT_UNSET 86400

/* Largest descriptor table size __krzm_rpc_dtablesize reports. */
#define RPC_DTABLESIZE_MAX 1024

/* The AUTH_KRZM credential callout: (name, client, out bytes, out length) -> non-zero on success. */
typedef int (*rpc_authkrzm_callout_fn)(const char *name, CLIENT *clnt, char **bytes, unsigned int *length);
/* The server-name function: the server a credential is meant for, or null. */
typedef const char *(*rpc_for_server_fn)(void);

/* The process block: one per process, shared by every thread. */
typedef struct rpc_p {
    kp_mutex *lock;                   /* guards method look-ups and the server credential cache */
    void (*svc_auth_callback)(void);  /* server authentication callback (cast by its setter) */
    auth_methods *methods;            /* method table of set_global_auth_methods, or null */
    int64_t auth_create_timeout_sec;  /* RPCSEC_GSS context-creation time-out, seconds */
    int64_t auth_create_timeout_usec; /* the same, microseconds */
    int gss_appid;                    /* GSS application id */
    int pmap_cache_disabled;          /* 1: the port-mapper cache is off */
    int authkrzm_login_supported;     /* 1: servers accept AUTH_KRZM logins */
    kp_atomic *session_id_counter;    /* next session id; threads take blocks of 50 */
} rpc_p;

/* The thread block: one per thread, private to it. */
typedef struct rpc_t {
    struct SVCXPRT **svc_xports;              /* server transport table (RPC_SVC_TABLE_SIZE), or null */
    struct pollfd *svc_pollfd;                /* poll array parallel to the table, or null */
    int svc_max_pollfd;                       /* entries of the poll array in use */
    int spare_fd;                             /* spare socket, -1 when none */
    struct svc_callout *svc_callouts;         /* callout list of registered services */
    int skip_host_auth;                       /* 1: the server skips host authentication */
    char *errbuf;                             /* RPC_ERRBUF_SIZE bytes of error text, made on first use */
    struct rpc_createerr createerr;           /* error of the thread's last client creation */
    rpc_authkrzm_callout_fn authkrzm_callout; /* AUTH_KRZM credential callout, or null */
    rpc_for_server_fn for_server;             /* server-name function, or null */
    struct pollfd *ssn_pollfd;                /* session-channel registry: poll array */
    struct ssn_channel **ssn_channels;        /* its channel array */
    int ssn_capacity;                         /* slots of both arrays */
    int ssn_max_pollfd;                       /* poll entries in use */
    int ssn_count;                            /* channels registered */
    int ssn_current_fd;                       /* descriptor being served, -1 when none */
    int ssn_stop;                             /* 1: the registry's loop stops */
    uint32_t ssn_next_id;                     /* session id block: next id */
    uint32_t ssn_last_id;                     /* session id block: last id */
    int auth_check_disabled;                  /* 1: the server skips its authentication check */
    void *gss_cred;                           /* copy of the daemon's GSS credential, or null */
    void *hmac_ctx;                           /* the thread's HMAC context, or null */
    int pmap_cache_loaded;                    /* 1: the port-mapper cache was read */
    struct pmap_cache_entry *pmap_cache;      /* the port-mapper cache list */
} rpc_t;

/* The process block, created on the first call (also published in rpc_p_global). Never null. */
rpc_p *get_rpc_p_varp(void);

/* The calling thread's block, created on its first call. Never null. */
rpc_t *get_rpc_t_varp(void);

/* The process block once created, else null: for readers that test before calling the accessor. */
extern rpc_p *rpc_p_global;

/* A new process block with its initial values, published as rpc_p_global. Never null. */
rpc_p *rpc_p_init(void);

/* A new zeroed thread block with its initial values (spare descriptor -1). Never null. */
rpc_t *rpc_t_init(void);

/* Releases the process block p when rpc_p_global is set (p may be null). */
void rpc_p_clean(rpc_p *p);
/* Same as rpc_p_clean. */
void rpc_lib_p_clean(rpc_p *p);

/* Releases the thread block t and what it holds; null does nothing. */
void rpc_t_clean(rpc_t *t);
/* Same as rpc_t_clean. */
void rpc_lib_t_clean(rpc_t *t);

/*
** Releases the calling thread's block and deletes the thread-storage key, so
** that the next get_rpc_t_varp creates a new key and a fresh block.
*/
void rpc_lib_t_clean_afteruse(void);

/*
** Releases the calling thread's block and the process block p, so that the
** next get_rpc_p_varp creates a fresh one.
*/
void rpc_lib_p_clean_afteruse(rpc_p *p);

/*
** The calling thread's creation error. Its status is first copied into the
** embedded record, except for status 14, whose record keeps the port
** mapper's own error.
*/
struct rpc_createerr *__get_rpc_createerr(void);

/* The thread's server poll array (may be null) and the count of its entries in use. */
struct pollfd *__get_svc_pollfd(void);
int __get_svc_max_pollfd(void);

/* getdtablesize() capped at 1024, computed once per process. */
int __krzm_rpc_dtablesize(void);

/* Sets the authentication-creation time-out to seconds (0 or less: 86400), microseconds 0. */
void rpc_set_auth_create_timeout(int64_t seconds);

/*
** The thread's RPC_ERRBUF_SIZE-byte error text buffer, made on first use.
** Never null.
*/
char *rpc_get_errbuf(void);
