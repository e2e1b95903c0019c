/*
** The director of a multi-stream save point: starts N emitter children and
** a scout, hands the scout's names to the emitters (hard links together,
** listings, mount points and connecting directories to the primary), and
** collects the emitters' save times, totals and exit statuses.
*/
#pragma once

#include "bxr/save/mbsmsg.h"
#include "bxr/save/savelist.h"
#include "bxr/save/saveopts.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kp_vallist.h"

#include <stdint.h>

/* One save point of a multi-stream save and, after do_mbs, its results. */
typedef struct sd_param {
    char *server;             /* backup server, the children's -s (heap), or null */
    char *client;             /* client name; a question mark stands for an empty one (heap), or null */
    savelist_node *savelist;  /* the save point's paths (owned); the first names the save point */
    save_flags flags;         /* the save point's options (texts not owned) */
    int32_t max_streams;      /* N: emitters started */
    int32_t initially_active; /* emitters 0 .. this - 1 start activated */
    int32_t active;           /* emitters given ordinary files; raised by free-stream claims */
    int64_t start_time;       /* aggregate start time; 0 is now */
    int vss_unavailable;      /* refuse to run */
    int32_t *pids;            /* N + 1 entries: emitters, then the scout (heap, owned), or null */
    char *primary_ssid;       /* long text form of emitter 0's save-set id (heap), or null */
    uint64_t total_bytes;     /* sum of the emitters' bytes */
    uint64_t total_files;     /* sum of the emitters' files */
    int32_t emitter_count;    /* N */
    int64_t *completed_times; /* N save times (heap, owned), or null */
    uint64_t grand_total;     /* the scout's final byte total plus total_bytes */
    int32_t status;           /* 0 success, -1 failure */
    char *program;            /* the process's program name (heap), or null */
    kp_thread *thread;        /* the save point's thread while the scheduler runs it, or null */
    char **argv;              /* the save command's vector for this save point (heap, owned), or null */
    int argc;                 /* elements of argv */
    char *directive_file;     /* copy of the save_t directive file (heap), or null */
    char saveops[SAVE_PATH_SIZE]; /* the rebuilt value of -o */
    int64_t level_start;          /* the -t value of the children; 0 for none */
    int32_t idx_mode;             /* 2 when the prior backups use the index look-up for renamed folders */
    int64_t idx_lo, idx_hi;       /* low and high end of the index look-up */
} sd_param;

/* Guards vrns_free_streams and every sd_param's max_streams and active; made on first use. */
kp_mutex *vrns_streams_lock_get(void);

/*
** Runs the save point p on the calling thread, whose save_t holds the save
** command's argument vector (element 0 the program started for the
** children), directive file and server. 0 when it ran to its end (the
** outcome is p->status), -1 after a start failure or a critical error
** (every started child is then terminated).
*/
int do_mbs(sd_param *p);

/*
** Starts one emitter with the base vector (*argc elements, room for 20 more
** plus one per sibling) and fills e; true when the child was started.
*/
bool_t spawn_emitter(int *argc, char **argv, mbs_emitter *e, int index, vallist siblings, int64_t anchor,
                     int64_t start_time, int64_t browse, int64_t retention, const char *first_path);

/* The emitter for the next ordinary file among emitters 0 .. count - 1, or -1. */
int find_idle_emitter(mbs_emitter *emitters, int count);
/* The same after an attempt to claim one more free stream for p. */
int find_idle_emitter_ex(mbs_emitter *emitters, int count, sd_param *p);
/* The emitter that holds (or now gets) the hard-linked file of hash among count streams, or -1. */
int find_link_emitter(mbs_emitter *emitters, int count, uint32_t hash, sd_param *p);

/* With Vflag 2 or more prints the spawn result with label and the joined arguments. */
void spewinfo(int result, const char *label, char *const *argv);

/*
** Argument vectors: heap texts, null-ended, room for the insertions. Each
** routine returns the new count.
*/
/* Puts option and then value (may be null) right after element 0. */
int insert_arg(const char *option, const char *value, int argc, char **argv);
/* Removes the first option among 1 .. and, with_value, the element after it (or the joined form). */
int remove_arg(const char *option, int with_value, int argc, char **argv);
/* The element after the first that begins with option, or null. */
char *find_arg_value(const char *option, int argc, char **argv);
/* True when elements 1 .. hold text. */
int has_arg(const char *text, int argc, char **argv);
