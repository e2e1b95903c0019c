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
#include "bxr/oqctl/oqctl.h"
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
#define OQASM_SCRATCH 1080           /* the session's scratch buffer: room, then a hash section's body */
#define OQASM_SCRATCH_ROOM 56        /* room in front of a section body */
#define OQASM_PIECE 9000             /* bytes of a section body moved at a time */
#define OQASM_DATA_TYPEVERS 0x7200   /* file bytes to the engine */
#define OQASM_HASH_TYPEVERS 0x7300   /* the engine's hash id of a file */
#define OQASM_FILE_TYPEVERS 0x7400   /* file data from the engine */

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
    int32_t checkfile;       /* files are checked with the engine before they are sent */
    char *scratch;           /* OQASM_SCRATCH bytes (heap), made by the first file, or null */
    int32_t failed;          /* a file failed: the session's end fails */
} oqasm_session;

/* The module instance's part the session end works on. */
typedef struct oqasm_instance {
    oqasm_session *session; /* the current session, or null */
    char *text;             /* owned text of the instance (heap), or null */
    int32_t failed;         /* the normal end failed */
} oqasm_instance;

/* What a recover keeps for the dedup module: its session and where its settings come from. */
typedef struct oqasm_holder {
    oqasm_instance inst; /* the recover's session, started by its first hash section */
    const char *server;  /* the backup server holding the dedup settings (not owned), or null */
    attrlist attrs;      /* the recover's attributes (not owned) */
} oqasm_holder;

struct asm_sv;
struct uca;
struct asmfile;
struct sfhead;
struct asdf_hdr;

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

/* ---- file data through the engine ---- */

/*
** The module's save-data routine: sends the file open in f to the engine of
** sv's dedup session (started here for the first file, with sv's backup
** path) and copies the sections the engine answers with into the save
** stream; a file the engine already holds (full backups, after the backup
** and file checks) gets only its hash section. Folders and files not open
** are left alone. The result is f's status; a failed file fails the session.
*/
void oqasm_savedata(struct asm_sv *sv, struct uca *u, struct asmfile *f);
/*
** The recover routine of a hash section: sends the file's header h, the
** hash id (body, the section's length) and an end to the engine of c's
** session (started for the first one) and writes the data it answers with
** into f's descriptor. The result is f's status.
*/
void oqasm_recoverdata(oqasm_holder *c, struct sfhead *h, struct uca *u, struct asmfile *f,
                       const struct asdf_hdr *sect, const char *body);
/* Writes a hash section of hashid (len bytes) to x through s's scratch buffer; sets f's nodata. */
void oqasm_put_hash(XDR *x, const char *hashid, uint32_t len, struct asmfile *f, oqasm_session *s);
/* Copies one file the engine sends on in into the save stream out (0x7400 becomes file data); *status 5 on
 * failure. */
void oqasm_relay_file(XDR *in, XDR *out, int *status);
/* Writes the data of one file the engine sends on in into f's descriptor (h names it in messages). */
void oqasm_recv_file(XDR *in, struct sfhead *h, struct asmfile *f);
/* The request for one file: h, the hash section, the end and checksum 0, flushed. 1, or 0 (f's status 5). */
int write_sfhead_and_asdf_with_hash(XDR *out, struct sfhead *h, const char *hashid, uint32_t len,
                                    struct asmfile *f, oqasm_session *s);
/* Writes n bytes to f's descriptor, adding them to its offset; a failure is reported and raises the status
 * to 4. */
void oqasm_write_data(struct sfhead *h, struct asmfile *f, const char *buf, uint32_t n);
