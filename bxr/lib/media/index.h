/*
** The index session handle and the table of its back end's operations,
** through which a session is released. Starting sessions, the dispatchers
** and both back ends come with the index client.
*/
#pragma once

#include "bxr/lib/media/bxrfx_rec.h"
#include "bxr/libasm/objrec.h"
#include "rpc/lib/clnt.h"

#include <stdint.h>

struct index_funcs;

/* One index session; allocated zeroed by its back end's start operation. */
typedef struct index_handle {
    CLIENT *clnt;                    /* daemon's RPC client, or the appliance pseudo-client; not owned */
    uint32_t sess_word;              /* daemon: length of sess_data; appliance: start operation 0 to 3 */
    void *sess_data;                 /* daemon: session handle bytes; appliance: the session's database */
    const struct index_funcs *funcs; /* the back end's operations, null until a start succeeded */
} index_handle;

/* An operation slot whose form comes with its back end. */
typedef void (*index_slot_fn)(void);

/* The 23 operations of one back end, in slot order (the names in alphabetical order). */
typedef struct index_funcs {
    int (*get_fs_namespace)(const char *path);            /* 0: namespace of a path */
    index_slot_fn index_connect;                          /* 1 */
    index_slot_fn index_delete_ss;                        /* 2 */
    index_slot_fn index_end;                              /* 3 */
    void (*index_free_handle)(index_handle *h);           /* 4: releases the handle and its session data */
    index_slot_fn index_get_last_rec6;                    /* 5 */
    index_slot_fn index_hint;                             /* 6 */
    index_slot_fn index_lookup;                           /* 7 */
    index_slot_fn index_lookup_1;                         /* 8 */
    index_slot_fn index_lookup_6;                         /* 9 */
    index_slot_fn index_lookup_by_multi_keys;             /* 10 */
    index_slot_fn index_lookup_by_pathnames_in_timelist;  /* 11 */
    index_slot_fn index_lookup_by_pathnames_in_timerange; /* 12 */
    index_slot_fn index_lookup_by_pathnames_latest_in_timelist;  /* 13 */
    index_slot_fn index_lookup_by_pathnames_latest_in_timerange; /* 14 */
    index_slot_fn index_lookup_by_prefix_in_timelist;            /* 15 */
    index_slot_fn index_lookup_by_prefix_in_timerange;           /* 16 */
    index_slot_fn index_multi_store;                             /* 17 */
    index_slot_fn index_purge;                                   /* 18 */
    index_slot_fn index_search_6;                                /* 19 */
    index_slot_fn index_set;                                     /* 20 */
    index_slot_fn index_store;                                   /* 21 */
    index_slot_fn index_xdr_flush;                               /* 22 */
} index_funcs;

/*
** Releases the session handle h (heap, from a back end's start) through slot
** 4 of its back end's table. A handle without a table (its start failed) is
** freed alone. Null does nothing.
*/
void index_free_handle(index_handle *h);

/* ---- time matches (bxrfx_time_match) ---- */

/*
** 1 when save time t passes match against first bound c and second bound d
** (d only for match 8); a bound of -1 leaves its side open. Unknown matches pass.
*/
int index_time_matches(int match, int64_t t, int64_t c, int64_t d);
/*
** 1 when bucket b (the save times 10000b to 10000b + 9999) holds at least
** one time that can pass match against bounds c and d.
*/
int index_bucket_matches(int match, int64_t b, int64_t c, int64_t d);

/* ---- queries ---- */

/* A lookup key: kind 0 a name, kind 1 a file id. */
typedef struct index_lookup_key {
    int kind;      /* 0 name, 1 file id */
    char *name;    /* kind 0: the name (owner as the caller decides) */
    bxrfx_fid fid; /* kind 1: the file id */
} index_lookup_key;

/* A lookup time: kind 2 asks for that exact time, any other kind for times at most it. */
typedef struct index_lookup_time {
    int kind;     /* 2: exact */
    int64_t time; /* the time */
} index_lookup_time;

/* Fills q from key and time (q points into key; nothing is copied). */
void index_setquery(index_lookup_key *key, const index_lookup_time *time, bxrfx_query *q);
/* Fills q with name (not copied), no file id, and match with time, or no time condition when time is 0. */
void index_init_query(bxrfx_query *q, char *name, int64_t time, int match);
/* Zeroes q and fills it: path (not copied), word, and the time condition (see the dispatch notes). */
void index_init_query6(bxrfx6_query *q, char *path, uint32_t word, int64_t first, int64_t second, int match);
/* Makes key a file-id key (kind 1) whose id is a copy of name (heap, the caller frees fid.fileid_val):
** 1, or 0 when key or name is missing or name is empty. */
int idx_set_name_key(index_lookup_key *key, const char *name);

/* ---- purge lists ---- */

#define PURGELIST_ITEMS 100

/* One node of a purge list (owned by the caller; free with index_purgelist_free). */
typedef struct purgelist_node {
    char *name;                      /* client name (heap) */
    uint32_t count;                  /* items used */
    uint64_t items[PURGELIST_ITEMS]; /* save times to purge */
    struct purgelist_node *next;     /* following node, or null */
} purgelist_node;

/* Adds item under name (nodes of a name stay adjacent; a full node gets a new one in front). */
void index_purgelist(purgelist_node **head, const char *name, uint64_t item);
/* Frees every node of head and its name; null accepted. */
void index_purgelist_free(purgelist_node *head);

/* ---- index types and namespaces ---- */

/* The name of index type number n (static), or null. */
const char *itoitype(int n);
/* The number of index type name: 1 for null, empty or "backup" (any case); 0 when unknown. */
int itypetoi(const char *name);
/* The namespace of an index record from its client-attribute type code; 0 when unknown or null. */
int get_namespace(const idxrec6 *r);
/* The namespace of a backup-API object descriptor by its first owner name; 0 when unknown. */
int bsa_decode_namespace(const bqbsa_objectdescriptor_t *d);
/* The namespace of path from the thread's current index session; 0 without one. */
int get_fs_namespace(const char *path);

/* ---- record sizes ---- */

#define INDEX_REC6_BUFSIZE 9216

/* Bytes of r encoded by xdr_idxrec6 into a 9216-byte buffer (those written before a failure); 0 for null. */
uint32_t index_rec6_length(const idxrec6 *r);
/* Free bytes of the record buffer of the thread's index connection; 0 when it has none. */
uint32_t index_buffer_space_left(void);
/* size minus the free space (unsigned) when below 16385, else 0. */
uint32_t index_buffer_space_diff(uint32_t size);
