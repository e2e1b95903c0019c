/*
** The client plug-in library's per-thread session state, a member of the
** thread's backup-server client block: created with that block and released
** by its clean-up. Only the plug-in library sets and reads its members.
*/
#pragma once

#include "liblocal/kp_attrlist.h"

#include <stdint.h>

/* The log routine of bqp_set_log_options: receives every written log line. */
typedef void (*bqp_log_fn)(const char *line);

/* The per-thread state of the client plug-in library. */
typedef struct bqp_thread_state {
    uint32_t in_backup;                     /* 1: a backup session is open */
    uint32_t in_recover;                    /* 1: a recover session is open */
    uint32_t ssid_file_progress;            /* 1: the final progress sets the save-set file position */
    uint32_t initialised;                   /* 1: the library's thread set-up has run */
    char *server;                           /* backup server of the open session (heap), or null */
    void *session_obj;                      /* plug-in session object, or null */
    void (*session_obj_release)(void *obj); /* its own release operation; null: nothing to call */
    uint32_t log_level;                     /* lines of this level or lower are written; 0: none */
    bqp_log_fn log_fn;                      /* receives written log lines, or null */
    attrlist session_attrs;                 /* copy of the session's attributes, or null */
    attrlist stats_attrs;                   /* backup statistics collected at start, or null */
    uint64_t recover_session_id;            /* media daemon's id of the open recover session */
    uint64_t recover_clone_id;              /* clone id asked for in the open recover session */
    int32_t target_kind;  /* 0 not yet known, 1 storage-node deviceless, 2 appliance device */
    uint32_t backup_type; /* type of the open backup (1 to 3) */
} bqp_thread_state;

/* A new zeroed state. Never null; release with bqp_thread_state_free. */
bqp_thread_state *bqp_thread_state_new(void);

/*
** Releases what the state holds: the session object through its own release
** operation, the server text and both attribute lists; then frees the state.
** Null does nothing.
*/
void bqp_thread_state_free(bqp_thread_state *st);

/*
** Registers the state's slot in the thread block of the client libraries:
** every new thread block gets a new state, and its thread's end frees it.
** Done at static initialisation; calling it again changes nothing.
*/
void bqp_thread_slot_register(void);
