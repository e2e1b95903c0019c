/*
** The dedup module's session with the dedup engine process: its start (the
** settings of the client and its dedup node, at most four sessions in a
** process, the engine started with a command line naming two listeners on
** the local host, its two connections accepted and the control protocol
** initialised) and its end (results registered or the session aborted, the
** engine reaped), with the dedup settings read from the backup server.
*/
#pragma once

#include "bxr/lib/rap/resource.h"
#include "bxr/save/oqctl.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/ssnchnl.h"

#include <stdint.h>
#include <sys/types.h>

#define OQASM_MAX_SESSIONS 4         /* sessions running at once in a process */
#define OQASM_SAVE 0                 /* direction of a save */
#define OQASM_RECOVER 1              /* direction of a recover */
#define OQASM_REPORT_STEP 1024000    /* first step of the progress reports, bytes */
#define OQASM_ENGINE "quillet"       /* the engine program's name */
#define OQASM_CTL_PORT_FIXED 7777    /* control port with the "no_ddup_spawn" marker */
#define OQASM_DATA_PORT_FIXED 9999   /* data port with the "no_ddup_spawn" marker */
#define OQASM_WAIT_SECONDS 60        /* connection wait */
#define OQASM_WAIT_SECONDS_LONG 1800 /* connection wait with "increase_ddup_save_timeout" */

/* Progress of a session's data transfer. */
typedef struct oqasm_progress {
    uint64_t last_rate;   /* KB per second */
    uint64_t step;        /* bytes between reports */
    uint64_t amount;      /* bytes */
    uint64_t last_amount; /* bytes at the last report */
    int64_t last_time;    /* seconds of the last report */
} oqasm_progress;

/* One session; allocated zeroed by the start, freed by the end. */
typedef struct oqasm_session {
    uint64_t bytes;          /* data bytes sent to the engine so far */
    int32_t check;           /* files are checked with the engine first */
    int32_t word;            /* 0 */
    oqctl_conn *ctl;         /* control connection, or null */
    oqctl_data_conn *data;   /* data connection, or null */
    int32_t pid;             /* engine process; -1 when there is none to wait for */
    char *logfile;           /* the engine's log file (heap), or null */
    oqasm_progress progress; /* progress reports */
    oqctl_data cdata;        /* the control connection's client data */
    attrlist attrs;          /* the session attribute list (owned) */
    int32_t holds_slot;      /* the session holds a session slot until its end */
} oqasm_session;

/* The module instance's part the session end works on. */
typedef struct oqasm_instance {
    oqasm_session *session; /* the current session, or null */
    char *text;             /* owned text of the instance (heap), or null */
    int32_t failed;         /* the normal end failed */
} oqasm_instance;

/*
** Starts a session: direction OQASM_SAVE or OQASM_RECOVER, default_path
** the backup path base when the settings give none, attrs the client
** attributes (for a recover also the request's). Null on success with
** *out the session; else an error object, with *out the session record
** once one was made (the caller ends it with oqasm_end_session).
*/
errinfo *oqasm_start_session(int direction, const char *default_path, attrlist attrs, oqasm_session **out);
/* Gives a session slot back. */
void oqasm_release_slot(void);
/* Appends a copy of text (null: the end mark) to the vector *v of *count entries, ten at a time. 1. */
int argv_append(int *count, char ***v, const char *text);
/*
** The engine program for name: a name with '/' unchanged; else the first
** executable regular file of that name in the installation's folders (never
** the current folder, never a shell). Into buf (size bytes): 1, or 0.
*/
int find_execpath(const char *name, char *buf, size_t size);

/* Ends inst's session normally: 0, 1 when the end failed (the failure flag set) or there is no session. */
int oqasm_close_session(oqasm_instance *inst);
/* Ends inst's session, aborting it when abort is set or a quit was requested. */
void oqasm_abort_session(oqasm_instance *inst, int abort);
/* Closes the connections (how 1 abort, 2 normal) and reaps the engine: 0 gone, 1 still running. */
int oqasm_end_session(oqasm_session *s, int how);
/* Reports how the engine called name ended, from its wait status. */
void oqasm_print_exit(const char *name, int status);
/* The text of an engine exit status. */
const char *oqasm_exit_text(int status);
/*
** Adapts the report step and sends a progress report of amount bytes (of a
** data set of dataset bytes): to the resource manager's session rm_session
** (0: none; then to the media database as backup status 7), and to the job
** jobid over job (may be null), with record (may be null) then sent to the
** resource manager. final: the last report, sent whatever the step. The
** first error, or null.
*/
errinfo *oqasm_report_progress(ssnchnl *job, uint32_t jobid, unsigned long rm_session, oqasm_progress *p,
                               uint64_t amount, uint64_t dataset, struct rm_session_v3 *record, int final);
/* The session's byte counter, 0 without a session. */
uint64_t oqasm_session_bytes(const oqasm_instance *inst);

/* The dedup settings of client (and group, may be null) from server's resources: a copy, or null. */
attrlist get_dedup_client_attrs(const char *server, const char *group, const char *client, const char *ssname,
                                const char *node);
/* The dedup node resources of server, or null (the error printed). */
reslist *get_dedup_node_resources(const char *server);
/* A new list of the four starred dedup attributes mapped from a client's or node's attributes. */
attrlist oqasm_map_dedup_attrs(attrlist attrs);
/* A new list of the four starred dedup attributes copied from attrs. */
attrlist oqasm_copy_dedup_attrs(attrlist attrs);
/*
** Walks clones (each node a save set with its clone ids) and fetches each save
** set from the media database; 1 with *attrs a copy of the attribute list of
** the first whose "*De-duplication" is "Yes", else 0 (*attrs null).
*/
int oqasm_find_dedup_saveset(const struct ss_clone_del_lst *clones, attrlist *attrs);
