/*
** The save of a block-based save point with several streams: one item per
** path, each path's level decided, one volume child per item through the
** volume emitter threads, and each child's outcome turned into its path's
** state, message and coded error.
*/
#pragma once

#include "bxr/lib/storage/saveops.h"
#include "bxr/save/savelist.h"
#include "bxr/save/saveopts.h"
#include "bxr/save/volemit.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>

/* The items of the running call, in path order; null outside a call. */
extern saveset_info_item *Saveset_info_items;

/* What one child reported, with its path's free space; built after the children ended. */
typedef struct emitter_status {
    struct emitter_status *next; /* next record (the reverse order of the items) */
    char *path;                  /* the path as listed (heap) */
    char ssid[64];               /* the child's save-set id, long text form (53 characters) */
    int pid;                     /* the child's process id, 0 or less when it never ran */
    int exit_status;             /* its exit status, -1 when it was not reaped */
    char *task_id;               /* the path's task identifier (heap), or null */
    uint64_t free_kib;           /* free space of the path's file system, KiB rounded up */
    uint64_t kib_saved;          /* KiB the child saved, rounded up */
    int status;                  /* 1 success, 0 failure */
    uint64_t third_total;        /* the child's third total */
    int64_t savetime;            /* the child's save time */
    uint64_t counters[4];        /* the block save's four counters */
    uint64_t incremental;        /* the block save's incremental mark */
    int64_t start_time;          /* block save start */
    int64_t end_time;            /* block save end */
    char *natural_id;            /* the asset's natural identifier (heap), or null */
    char *message;               /* the child's message text (heap), or null */
} emitter_status;

/*
** Saves every path of list, a block-based save point with flags->max_streams
** streams, each in a volume child: the level of each path is decided on
** copies of svp and flags (a path configured for exactly 2 streams lowers
** flags->max_streams to 2 for the rest of the run), the children run and
** are waited for, and in a server-independent client-direct save each
** per-path state takes its outcome: done, cancelled or failed with its
** coded error alert. Null when every child succeeded, else the error
** (posted; the caller frees it). ss gives the save time and the save
** set's attributes.
*/
errinfo *ossr_create_saveset_info_item(const char *server, saveset_state *ss, saveops_walk *svp,
                                       save_flags *flags, savelist_node *list);
/* The same entry with the session's mode, which it does not use. */
errinfo *ossr_create_saveset_info_item_mode(const char *server, saveset_state *ss, saveops_walk *svp,
                                            save_flags *flags, savelist_node *list, int mode);

/* Frees the items of Saveset_info_items (their own save lists and texts too) and clears it. */
void free_ossr_saveset_info_items(void);
