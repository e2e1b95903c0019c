/*
** The index session handle and the table of its back end's operations,
** through which a session is released. Starting sessions, the dispatchers
** and both back ends come with the index client.
*/
#pragma once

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
