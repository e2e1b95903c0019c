/*
** State of the resource-administration (RAP) client: the per-process block
** rap_p (keys, authentication settings, flags) and the per-thread block rap_t
** (binding, identifier buffer and generator), each reached by its accessor.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_rapcrypt.h"
#include "rpc/lib/clnt.h"

#include <stdint.h>
#include <stdio.h>

struct type_desc;
struct handnode;
struct resinfo;
struct rap_hooks;

#define RAP_KEY_LEN 32          /* bytes of the service key and of the RAP server key */
#define RAP_MAX_AUTH_ATTEMPTS 8 /* default of rp_max_auth_attempts */
#define RAP_AUTH_TIMEOUT 86400  /* default of rp_auth_timeout, seconds */
#define RESID_TEXT_SIZE 118     /* longest resid_string text with its terminator */

/* The per-process state; created once by get_rap_p_varp. */
typedef struct rap_p {
    char rp_legacy_key[KP_RAPKEY_MAX + 1];     /* key of the legacy attribute transform */
    int32_t rp_no_retry;                       /* 1: the network database does not retry on conflicts */
    int32_t rp_access_check;                   /* access-check setting */
    char *rp_server;                           /* default server of authentication (heap), or null */
    uint32_t rp_gss_appid;                     /* GSS application id */
    unsigned char rp_service_key[RAP_KEY_LEN]; /* service key of authentication to the server */
    unsigned char rp_srv_key[RAP_KEY_LEN];     /* RAP server key */
    int32_t rp_max_auth_attempts;              /* default RAP_MAX_AUTH_ATTEMPTS */
    int64_t rp_auth_timeout;                   /* seconds, default RAP_AUTH_TIMEOUT */
    int32_t rp_auth_attempts;                  /* attempt counter */
    attrlist rp_session_ticket;                /* merged into authentication parameters (owned) */
    char *rp_token;                            /* serialised token (heap), or null */
    kp_mutex *rp_lock;                         /* guards keys, server name, token and rp_encrypt */
    int32_t rp_encrypt;                        /* connection-encryption flag, 0 or 1 */
    FILE *rp_log;                              /* RAP log stream (owned), or null */
    int32_t rp_save_invalid_files;             /* default 1 */
    struct type_desc *rp_types;                /* registered resource types in registration order (owned) */
    struct type_desc *rp_last_type;            /* type most recently matched by a type query, or null */
    struct handnode *rp_queryhands;            /* query handlers (owned), null until the first registration */
    struct handnode *rp_retrvhands; /* retrieve handlers (owned), null until the first registration */
    struct rap_hooks *rp_hooks;     /* registry hooks and change-log state (owned), or null */
} rap_p;

/*
** The owner of rp_hooks: the type registry (bxr/lib/restype), which makes the
** hooks, registers itself when it makes them; rap_p_clean has it free them
** (none registered: no hooks were made).
*/
typedef struct rap_hooks_owner {
    void (*release)(struct rap_hooks *hooks); /* frees hooks */
} rap_hooks_owner;
/* Registers owner (kept by reference; null: none). */
void rap_set_hooks_owner(const rap_hooks_owner *owner);

/* The per-thread state; created on a thread's first use. */
typedef struct rap_t {
    CLIENT *rt_bind_clnt;           /* client handle of the thread's RAP binding (owned), or null */
    uint32_t rt_idbuf_size;         /* capacity of rt_idbuf */
    char *rt_idbuf;                 /* buffer of resid_string (heap), or null */
    char *rt_auth_service;          /* service name override for re-authentication (heap), or null */
    char *rt_server;                /* copy of the process server name (heap), or null */
    char *rt_user;                  /* user-name override (heap), or null */
    attrlist rt_attrs;              /* attribute list owned by the thread */
    char *rt_token;                 /* copy of the process token (heap), or null */
    uint16_t rt_gen_counter;        /* identifier generator: counter, 0 until first use */
    uint16_t rt_gen_pid;            /* low 16 bits of the process id */
    uint32_t rt_gen_thread;         /* thread id */
    uint32_t rt_gen_time;           /* time of capture, seconds */
    uint8_t rt_gen_addr[16];        /* this host's address: 4 bytes IPv4, 16 IPv6 */
    void *rt_work;                  /* work buffer (heap), or null */
    void *rt_tic_db;                /* type information cache: its database (not owned), or null */
    char *rt_tic_type;              /* type information cache: type name (heap), or null */
    struct resinfo *rt_tic_list;    /* type information cache: the records (owned), or null */
    int64_t rt_tic_time;            /* type information cache: time it was built, 0 when stale */
    struct type_desc *rt_last_type; /* the type type_find returned last (not owned), or null */
    int32_t rt_admin_uid0;          /* administrator account has user id 0: -1 unknown, 1 yes, 0 no */
    int32_t rt_last_uid;            /* last user id converted to a name, -1 none */
    char *rt_last_uname;            /* its name (heap), or null */
} rap_t;

extern rap_p *Global_rap_p_varp; /* the process state once made, else null */

/* The process state, made once with rap_p_init; null only when memory is exhausted. */
rap_p *get_rap_p_varp(void);

/*
** A new process state: built-in keys (or the settings RAP_SERVICE_KEY and
** RAP_SRV_KEY, 64 hex digits each, with the same defaults), the legacy key
** of rap_default_key, a lock and the defaults above. Null when out of memory.
*/
rap_p *rap_p_init(void);

/* Releases p and what it owns; for the process state, the next use makes a new one. Null does nothing. */
void rap_p_clean(rap_p *p);

/* The calling thread's state, made on first use; exits with status 1 when no thread key can be made. */
rap_t *get_rap_t_varp(void);

/* get_rap_t_varp (the RPC state of the thread is made on first use of the runtime). */
rap_t *getRapVarp(void);

/* A new thread state with copies of the process server name and token; null when out of memory. */
rap_t *rap_t_init(void);

/* Destroys the binding handle and frees everything t owns and t. Null does nothing. */
void rap_t_clean(rap_t *t);

void set_connection_encrypt(int on);
int get_connection_encrypt(void);
/* Copies RAP_KEY_LEN bytes over the RAP server key. */
void set_rap_srv_key(const unsigned char *key);
void set_rap_access_check(int on);
void set_save_invalid_file(int on);
