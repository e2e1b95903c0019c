/*
** The volume emitter thread: one thread per volume of a block-based save
** point with several streams starts a child of the save program in volume
** mode, waits for its results over the child's pipes, releases it and reaps
** it; a counting semaphore bounds how many children run at once. The save
** of a point's volumes starts one such thread per volume, waits for them and
** stops them on an error or a quit request.
*/
#pragma once

#include "bxr/lib/bxr_varp.h"
#include "bxr/save/savelist.h"
#include "bxr/save/saveopts.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_list.h"
#include "liblocal/kp_thread.h"

#include <stdint.h>
#include <sys/types.h>

/* Results and child of one volume emitter; owned by its item's creator. */
typedef struct p_emitter_data {
    char *server;    /* the server's name (owned), or null */
    char **argv;     /* the child's argument vector, null-terminated; array and texts owned */
    int argc;        /* arguments used */
    int argv_slots;  /* slots of argv, the terminating null included */
    pid_t pid;       /* the child, 0 or less while the thread is queued */
    int exit_status; /* the child's exit status once reaped (128 + the signal that ended it), -1 before */
    uint64_t bytes;  /* from the child's completion: bytes saved */
    uint64_t files;  /* files saved */
    uint64_t third_total; /* the third total */
    uint64_t stats[7];    /* the block-based statistics: five counters, start and end time */
    char *natural_id;     /* the natural identifier (owned), or null */
    char *message;        /* the child's message text (owned), or null */
    char ssid_text[64];   /* the child's save-set id in long text form, "" before */
    int64_t savetime;     /* the child's save time */
} p_emitter_data;

/* One volume of a multi-volume block-based save point. */
typedef struct saveset_info_item {
    struct saveset_info_item *next; /* next item, or null */
    savelist_node *savelist;        /* the path alone; its first task identifier names the volume's task */
    char *full_path;                /* the path made absolute */
    char *path;              /* the path as listed, the save set's name: the child's last argument (owned) */
    p_emitter_data *emitter; /* results of the volume's child */
    int64_t backup_start;    /* given to the child when above 0 */
    char *level_name;        /* the child's -l */
    attrlist ssattrs;        /* the save point's attributes (may hold "BXR_DFA_SI_CANCEL_LIST"); not owned */
    int level;               /* the level number decided for the path */
    int64_t level_value;     /* the start time the level decision gave */
    int idx_mode;            /* the decision's renamed-folder look-up mode */
    int64_t idx_lo, idx_hi;  /* the decision's index time range */
} saveset_info_item;

/* What wait_for_multiple_threads returns when Quit ended the wait. */
#define EMITTER_WAIT_QUIT 13

/* Creates the process-wide volume-emitter semaphore with count (taken as a 16-bit value) slots. */
void create_emitter_semaphore(int count);
/* Waits for a free slot of the volume-emitter semaphore. */
void emitter_slot_wait(void);
/* Gives a slot back. */
void emitter_slot_post(void);
/* Releases the volume-emitter semaphore. */
void emitter_semaphore_free(void);

/*
** A new record with a copy of server (may be null), a copy of argv's argc
** texts with 20 free slots, and exit status -1; null without memory.
*/
p_emitter_data *new_emitter_data(const char *server, char *const *argv, int argc);
/* Frees the server copy, the argument vector, the two texts and the record (null: nothing). */
void free_emitter_data(p_emitter_data *ed);

/*
** The body of one volume's thread (arg: a saveset_info_item): waits for a
** slot, starts the child with -H "Volume", the item's level, its two pipes
** and the path, polls it every 15 seconds until it has sent its completion
** and version, stores them in the item's emitter record, releases and reaps
** the child. 0 when the results were collected and the child reaped, -1
** otherwise (the message printed). Cancellable while it waits and sleeps:
** the child is then sent SIGTERM.
*/
int linux_spawn_emitter(saveset_info_item *item);

/*
** Puts BXR_STD_MSG_FD (empty) and BXR_JOB_PARENT_JOBID into the
** environment the children inherit: the "BXR_SGR_JOBID" attribute of attrs
** for a secondary ("BXR_CSV_SECONDARY" "Yes") copy, else b's parent job.
** The result of the second put.
*/
int set_parent_jobid_env_for_child_process(const bxr_t *b, attrlist attrs);

/*
** Joins the threads of list (kp_thread pointers, not owned) without
** blocking, taking them in turn and looking again a second later at those
** still running. Without wait_all the first joined thread goes to *joined
** and 0 is returned; with it, 0 once every thread was joined. Unless
** ignore_quit, Quit ends the wait with EMITTER_WAIT_QUIT.
*/
unsigned int wait_for_multiple_threads(kp_list *list, kp_thread **joined, int wait_all, int ignore_quit);

/*
** The name of the file in the installation's tmp folder through which a
** volume child of task_id gets the appliance password; the key to it is in
** the child's SECRET_HANDOVER_KEY_ENV.
*/
void volume_handover_name(const char *task_id, char *out, size_t size);

/*
** Saves every volume of items in its own child, one thread each, at most
** the client's stream count (flags->max_streams for a server-independent
** client-direct save) at once; waits for them all and leaves each child's
** results in its item. On an error or Quit the queued threads are cancelled
** and the running children sent SIGTERM. Null on success, else the error,
** already posted; a cancelled save is an error too. The caller releases
** the semaphore and the items.
*/
errinfo *do_mbs_save(const char *server, saveset_state *ss, const save_flags *flags, int64_t backup_start,
                     saveset_info_item *items);

/* Frees every item's path and emitter record and the item, clears *list and releases the thread table. */
void free_saveset_info_items(saveset_info_item **list);
