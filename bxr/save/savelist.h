/*
** The save list (the paths of one save command, grouped by their asof
** time), the backup name derived from it, the per-path states the front end
** and the block-based save keep for each path argument, and the per-thread
** save state.
*/
#pragma once

#include "bxr/save/saveopts.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>

struct asm_sv;
struct resdb;

/* Bytes of a save-list path buffer (12287 usable). */
#define SAVE_PATH_SIZE 12288

/* One node of a save list: the paths of one asof time, in the order added. */
typedef struct savelist_node {
    struct savelist_node *next; /* next node, or null */
    int64_t asof;               /* the -t time of its paths, 0 for none */
    uint32_t count;             /* items used */
    uint32_t capacity;          /* slots of each array */
    char **task_ids;            /* one owned text per item ("" by default), null-terminated */
    char **items;               /* owned path texts, null-terminated */
} savelist_node;

/*
** Adds a copy of path to the node of *headp with that asof (a new node at
** the end when there is none). A full node grows both arrays by growth
** slots (1024 when growth is below 1). Null, or the error (69785 without
** headp, 89951 without memory); the caller frees it.
*/
errinfo *save_list_add(savelist_node **headp, const char *path, int64_t asof, int growth);
/* Replaces item index of node by a copy of text; nothing when text is null. */
void save_list_replace_item(savelist_node *node, uint32_t index, const char *text);
/* Frees every node from first on with its items and task identifiers; null is allowed. */
void free_save_list(savelist_node *first);

/* The time of a "-t" text: -1 for null; an unparsable text prints 6666 and gives -1. */
int64_t parse_time_spec(const char *text);

/*
** Decides whether a save-list path can be saved (1) or not (0, after its
** own message). Until one is installed every path is taken.
*/
typedef int (*save_path_check_fn)(const char *path);
/* Installs the save-path check (null: none). */
void save_list_set_path_check(save_path_check_fn check);

/*
** The save list read from the file infile (may be null; "-t" lines set the
** asof of the paths after them when allow_times) and then from the
** null-terminated paths (may be null; "-t" takes the next argument), all
** starting at asof. Every path is checked; a failing one sets
** Pseudo_saveset_dropped and is dropped, or in strict mode fails the whole
** list. Without file and paths the list is ".". Null on any failure (its
** message printed); the caller frees the list with free_save_list.
*/
savelist_node *read_save_list_file(const char *infile, char *const *paths, int64_t asof, int allow_times,
                                   int strict);
/* Set by read_save_list_file when it dropped a path. */
extern int Pseudo_saveset_dropped;

/*
** The longest leading folder all items share, cut after its last "/" ("/"
** when two first characters differ); a single path stays whole. Heap text,
** or null (message 188791) without memory or items.
*/
char *derive_backup_name(const savelist_node *first);

/* One host of a save list split by owning host; a list has one entry per host, in the order of its first
 * path. */
typedef struct split_host {
    struct split_host *next; /* next host */
    char *host;              /* host name (heap) */
    int value;               /* 0 */
    char *text;              /* (heap), or null */
    savelist_node *savelist; /* the host's own save list */
} split_host;

/*
** Splits list by the host that owns each path: with client every path goes
** to that client; without one, to the owner the cluster path list (made from
** server and db, either may be null) names. Null after the error's message
** when an owner cannot be found or memory runs out; free with free_host_list.
*/
split_host *cluc_splitsaves(savelist_node *list, const char *server, struct resdb *db, const char *client);
/* A new list with copies of the host names, values and texts, and empty save lists; null without memory. */
split_host *copy_host_list(const split_host *list);
/* Frees names, texts, save lists and entries; null is allowed. */
void free_host_list(split_host *list);

/* What one path argument came to; zeroed at creation. */
typedef struct savepath_state {
    struct savepath_state *next; /* next state */
    char *name;                  /* the path as given (heap) */
    char *task_id;               /* the path's task identifier (heap), or null */
    int status;                  /* 0 pending, 1 done, 2 cancelled */
    int64_t savetime;            /* the save set's save time */
    uint64_t size;               /* bytes saved (KiB x 1024) */
    int incremental;             /* 1 when the block save was incremental */
    uint64_t counters[4];        /* the block save's two counters, elapsed seconds and amount */
    char *natural_id;            /* the asset's natural identifier (heap), or null */
    int64_t start_time;          /* block save start */
    int64_t end_time;            /* block save end */
    struct {
        uint64_t words[8];    /* filled and read by the response code */
    } stats;                  /* the asset's response statistics */
    struct ErrorAlert *alert; /* the path's coded error (heap, owned), or null while it has none */
} savepath_state;

/* The process-wide per-path states (head), shared with the front end and the block-based save. */
extern savepath_state *Savepath_states;

/* One zeroed state per argument from optind to argc - 1, in reverse order of the arguments. */
savepath_state *make_savepath_states(int optind, int argc, char *const argv[]);
/* The state of Savepath_states whose name, made absolute, equals path; null when none. */
savepath_state *find_savepath_state_entry(const char *path);
/* The address of the statistics block of that state, or null. */
void *find_savepath_state(const char *path);
/* The coded error of state, made empty on first use; null without memory. */
struct ErrorAlert *savepath_state_alert(savepath_state *state);
/* Frees the states with their texts and alerts. */
void free_savepath_states(savepath_state *list);

/* The save state of one thread. */
typedef struct save_t {
    int walk_complete;       /* 1 before a session; cleared by the walker */
    savelist_node *savelist; /* save list of the running session */
    struct asm_sv *svp;      /* walker context of the running session */
    void *reserved;          /* (reserved) */
    int optind;              /* index of the first path argument */
    char **argv;             /* the command's arguments */
    char *directive_file;    /* the -f file (heap), or null */
    save_flags *flags;       /* the options record */
    char *server;            /* the backup server (heap), or null */
    char *backup_name;       /* save-set name of a running save point (heap), or null */
    int child;               /* 1 in an emitter or scout child */
    int volume_emitter;      /* 1 in a volume emitter child */
    int manual;              /* 1 in a manual save (-H) */
    int detached_job;        /* 1 when the save's job is not this process's to end */
} save_t;

/* A new zeroed save_t, remembered as the latest; free with save_t_free. */
save_t *save_t_init(void);
/* The latest save_t from save_t_init that is not freed yet, or null. */
save_t *save_t_latest(void);
/* Frees s (may be null) with its save list and texts; the thread key's destructor. */
void save_t_free(save_t *s);

/* The calling thread's save state, made zeroed on first use and freed at the thread's exit. */
save_t *get_save_t_varp(void);
