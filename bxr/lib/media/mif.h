/*
** The per-thread state of the media-database client (mif_t): its connection,
** last error, chosen server, server-independent switch and the two record
** caches, one per thread under a key of its own (get_mif_t_varp).
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/clnt.h"

#include <stdint.h>

/* Smallest capacity a cache reset gives. */
#define MIF_CACHE_MIN 10

/* One cached record; the record is released through its own routine. */
typedef struct mif_cache_entry {
    struct mif_cache_entry *next; /* following entry, or null */
    void *rec;                    /* the cached save-set or volume record */
    void (*free_rec)(void *rec);  /* releases rec; null: rec is freed with free() */
} mif_cache_entry;

/* The media-database client state of one thread; created zeroed. */
typedef struct mif_t {
    uint32_t control;            /* 0: connection attempts repeat until they succeed; else give up */
    CLIENT *clnt;                /* the connection with its authentication, or null */
    errinfo err;                 /* last error of the thread's calls; code 0 means none */
    char *server;                /* media-database server (heap), null until chosen */
    mif_cache_entry *ss_cache;   /* cached save-set records, newest first */
    mif_cache_entry *vol_cache;  /* cached volume records, newest first */
    uint32_t cache_size;         /* capacity of each cache; 0 until set, then at least MIF_CACHE_MIN */
    uint32_t convert_ix_names;   /* non-zero: names of fetched records are converted from index id form */
    uint32_t server_independent; /* server-independent switch */
    attrlist si_attrs;           /* appliance connection attributes (owned copy), or null */
    int32_t fragment_proc_ok; /* 1 from the start of an authentication until the server lacks the procedure */
    time64_t retry_since;     /* first failure of the current time-limited retry series; 0: none */
    uint32_t retry_count;     /* waits in the current time-limited retry series */
    int32_t reconnected;      /* set while an operation repeats its call after a forced reconnect */
} mif_t;

extern kp_threadstorage *Key_mif_t_varp; /* key of the media-database blocks, null until made */
extern kp_once_t once_mif_t_varp;        /* its once-control */
extern int mif_t_needs_init;             /* 1 until the key exists */

/*
** The calling thread's media-database block (mif_t_init on first use;
** mif_t_clean at its end or at process exit). Never null. A key that cannot
** be made ends the process with status 1.
*/
mif_t *get_mif_t_varp(void);
/* Same as get_mif_t_varp. */
mif_t *getMifVarp(void);

/* A new zeroed state. Never null; release with mif_t_clean. */
mif_t *mif_t_init(void);

/*
** Releases m: destroys the connection with its authentication, frees the
** server name and the attributes, empties both caches, releases the error,
** frees the block. Null does nothing.
*/
void mif_t_clean(mif_t *m);

/* Sets the capacity of both caches of m to n (MIF_CACHE_MIN when below it) and empties them. */
void mif_cache_reset(mif_t *m, uint32_t n);
