/*
** The per-thread client cache of the index and media clients (cc_t): what
** the resource database and the media database said about one client, and
** the cached policy answers, one per thread under a key of its own
** (get_cc_t_varp).
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_thread.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

struct resdb;
struct reslist;

/* A cached answer of the client-policy query. */
typedef struct policy_entry {
    struct policy_entry *next; /* following entry, or null */
    char *client;              /* client name (heap) */
    char *group;               /* group (heap); "" matches any group and save set */
    char *ssname;              /* save-set name (heap), or null */
    uint32_t browse_offset;    /* browse offset */
    uint32_t retention_offset; /* retention offset */
} policy_entry;

/* A cached retention offset of a pool. */
typedef struct pool_offset_entry {
    struct pool_offset_entry *next; /* following entry, or null */
    char *pool;                     /* pool name (heap) */
    uint32_t retention_offset;      /* retention offset */
} pool_offset_entry;

/* The client cache of one thread; created zeroed. */
typedef struct cc_t {
    char *cc_client;                    /* name of the cached client (heap), or null */
    char *cc_index_path;                /* its index folder (heap), or null */
    uint32_t cc_path_is_full;           /* 1 once cc_index_path was made absolute */
    char *cc_ostype;                    /* its client OS type (heap), or null */
    attrlist cc_aliases;                /* its aliases, when they have values; owned */
    uint32_t cc_policy_cache;           /* 1: keep policies and policy answers between calls */
    struct reslist *cc_policies;        /* cached policy resources (owned), or null */
    policy_entry *cc_policy_results;    /* cached policy answers, owned */
    pool_offset_entry *cc_pool_offsets; /* cached retention offsets per pool, owned */
    char *cc_indexpath_server;          /* server whose database is opened on next use (heap), or null */
    struct resdb *cc_indexpath_db;      /* database used for the queries here, or null */
    uint32_t cc_db_borrowed;            /* 1: cc_indexpath_db was given by the caller (never closed here) */
    kpui_t cc_client_id;                /* client id of the cached client, zero until looked up */
} cc_t;

extern kp_threadstorage *Key_cc_t_varp; /* key of the client-cache blocks, null until made */
extern kp_once_t once_cc_t_varp;        /* its once-control */
extern int cc_t_needs_init;             /* 1 until the key exists */

/*
** The calling thread's client-cache block (cc_t_init on first use; cc_t_clean
** at its end or at process exit). Never null. A key that cannot be made ends
** the process with status 1.
*/
cc_t *get_cc_t_varp(void);

/* A new zeroed cache. Never null; release with cc_t_clean. */
cc_t *cc_t_init(void);

/*
** Empties the cache: the client name, index path, OS type and aliases, and
** zeroes the client id; with lists set also the policies, the policy
** answers and the pool offsets. The pending server name and the database
** stay.
*/
void cc_t_clear(cc_t *cc, int lists);

/*
** Releases cc: closes its database unless borrowed, frees the pending
** server name, clears the cache with its lists and frees the block. Null
** does nothing.
*/
void cc_t_clean(cc_t *cc);

/*
** The XDR form of the cached client: client name, index path, absolute flag,
** OS type (strings; a null text goes as ""), the aliases as an optional
** attribute list, the client id. The policy lists, the database and the
** pending server stay out of it. Decoding first empties the client part of
** cc (as cc_t_clear without lists), takes an empty text as none, and on a
** failure leaves that part empty again; free releases it. cc must not be
** null. 1 on success, 0 on failure.
*/
bool_t xdr_client_cache(XDR *xdrs, cc_t *cc);
