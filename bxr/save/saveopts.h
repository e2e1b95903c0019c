/*
** The save command's options record, the state of one save set and the
** two process-wide results that a save session leaves for its caller.
*/
#pragma once

#include "liblocal/kp_attrlist.h"

#include <stdint.h>

/* The options of one save command; filled by the option parser or the backup program's front end. */
typedef struct save_flags {
    int verbose;             /* verbosity; above 0 the summary lines start with a new line (default 1) */
    int summary_width;       /* summary line width 1..10000; below 1 no fixed width (default -1) */
    int level;               /* level number: full 0, 1..9, incr 10, skip -1 */
    char *index_client;      /* client the index is kept under, or null */
    char *client;            /* client of the backup */
    char *default_client;    /* this host's client name, used where client is null (not owned), or null */
    char *group;             /* group name, or null */
    int local_only;          /* no remote-path check */
    int all_conndirs;        /* save every connecting directory */
    int no_save;             /* estimate only */
    int emittercnt;          /* parallel save streams of a save point */
    int scout;               /* the scout child of a save point */
    int emit_only;           /* an emitter child of a save point */
    int show_savetime;       /* print the completed save time */
    int estimate;            /* estimate before saving */
    int skip_conndirs;       /* no connecting directories after the walk */
    int saved_skip_conndirs; /* skip_conndirs kept while an emitter walks */
    int vss_emitter;         /* a volume emitter child */
    int v_flag;              /* cleared by -V; not read by the save command */
    int streams_summary;     /* the summary line is that of a whole save point */
    int index_mode;          /* 1: no index entries; 2: snapshot saves */
    char *masquerade;        /* program name shown in summaries, or null */
    char *level_name;        /* level as written on the command line, or null */
    uint64_t cutoff_size;    /* backup cut-off size in bytes */
    int64_t browse_time;     /* browse time, or 0 */
    int64_t retention_time;  /* retention time, or 0 */
    int status;              /* 3 success, 4 with warnings, 5 failure (default 3) */
    int64_t save_time;       /* save time to use instead of now, or 0 */
    int block_based;         /* block-based backup requested */
    int server_independent;  /* onto the appliance without a backup server */
    int max_streams;         /* stream count of a block-based save point (1: one session per path) */
} save_flags;

/* One save set, owned by the caller of the save session. */
typedef struct saveset_state {
    uint64_t estimate;        /* bytes counted by the estimate */
    int64_t savetime;         /* the save time, written by the session */
    char *name;               /* the save-set name (heap); derived by the session when null */
    attrlist attrs;           /* attributes of the save set (owned) */
    uint32_t completed_count; /* entries of completed_times */
    int64_t *completed_times; /* save times of a multi-stream save (heap), or null: savetime alone */
} saveset_state;

/* Results of the last save session; the callers reset them between save sets. */
extern uint64_t session_files;  /* files saved */
extern uint64_t session_kbytes; /* KiB saved, to the next whole KiB */

/* Sets every field of f to its default; texts become null (client included: the caller names it). */
void save_flags_init(save_flags *f);
