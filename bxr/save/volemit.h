/*
** The volume emitter thread: one thread per volume of a block-based save
** point with several streams starts a child of the save program in volume
** mode, waits for its results over the child's pipes, releases it and reaps
** it; a counting semaphore bounds how many children run at once.
*/
#pragma once

#include "bxr/save/savelist.h"
#include "liblocal/kp_attrlist.h"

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
    char *path;                     /* the path as listed: the child's last argument */
    p_emitter_data *emitter;        /* results of the volume's child */
    int64_t backup_start;           /* given to the child when above 0 */
    char *level_name;               /* the child's -l */
    attrlist ssattrs; /* the save point's attributes (may hold "BXR_DFA_SI_CANCEL_LIST"); not owned */
} saveset_info_item;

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
