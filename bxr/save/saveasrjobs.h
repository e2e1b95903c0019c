/*
** Saves of cluster shared volumes run on the volume's preferred cluster node
** as remote jobs of the jobs daemon: the creator and secondary job of each,
** the messages that follow the remote save, its results folded into the
** local save, the process-wide list of job pairs, and the thread's job state
** set aside by one thread and taken up by another.
*/
#pragma once

#include "bxr/save/saveopts.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/ssnchnl.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Job states and kinds of the jobs daemon used here. */
#define CSV_JOB_STARTED 30      /* the remote save runs: its directives are due */
#define CSV_JOB_COMPLETED 70    /* the remote save has ended */
#define CSV_JOB_KIND_SAVE 2     /* the saving job and the secondary job */
#define CSV_JOB_KIND_UTILITY 10 /* the creator job */

/* Bytes of one chunk of the directive file sent to a remote save. */
#define CSV_DIRECTIVE_CHUNK 12288

/* One remote save: the creator job of this side and the save job on the preferred node. */
typedef struct csv_job {
    ssnchnl *channel;         /* channel both jobs were made on; null once the save was followed */
    uint32_t creator_jobid;   /* the utility job of this side */
    uint32_t secondary_jobid; /* the save job on the preferred node */
    int32_t active;           /* 1 until the remote save was followed to its end */
    int32_t exit_status;      /* the secondary job's exit status once known */
} csv_job;

/* A node of the pair list, in ascending order of the creator job id. */
typedef struct csv_jobs {
    struct csv_jobs *next; /* following node, or null */
    csv_job *job;          /* the pair (owned) */
} csv_jobs;

/* What the messages of one followed job have told (owned by the caller, zeroed before use). */
typedef struct csv_job_tracker {
    int32_t state;               /* last state reported, 0 before any */
    int32_t exit_status;         /* exit status; -1 until a valid one arrived */
    uint32_t jobid;              /* the followed job */
    attrlist attrs;              /* attributes the job reported (owned), or null */
    int32_t completed;           /* 1 once the exit message came */
    int32_t indication_seen;     /* 1 once an indication came */
    char *indication_text;       /* first text of the last indication (heap), or null */
    char *indication_text2;      /* its second text (heap), or null */
    int32_t indication_severity; /* its severity, -1 before any */
    const char *directive_file;  /* directives sent when the job starts (not owned), or null */
} csv_job_tracker;

/* One remote save of a volume, owned by the caller. */
typedef struct csv_remote_save {
    const char *job_name;       /* name of the creator job */
    const char *command;        /* command line run on the preferred node */
    const char *server;         /* server of the jobs daemon */
    const char *preferred_node; /* host name of the preferred node */
    const char *directive_file; /* directives for the remote save, or null */
    saveset_state *state;       /* the volume's save-set state */
    save_flags *flags;          /* the save options, which get the remote results */
    uint32_t *request_counter;  /* request ids shared by every remote save of the process */
} csv_remote_save;

/* The pair list of the process (initially empty; pairs stay until the process ends). */
extern csv_jobs *csv_job_list;

/* Set while a job state is set aside (csv_save_job_state to csv_restore_job_state). */
extern int csv_job_state_saved;

/* ---- the thread's job ---- */

/*
** Makes the calling thread's save job with the jobs daemon of server (job
** kind 2, named ssname, attributes "saveset name" and "BQ Client name/id")
** and has the daemon monitor it. server, client and ssname are not null.
** Null, or the error of the daemon (with Vflag above 0 also printed as a
** warning, 77558). A thread that ends up without a job gets the warning too
** and null.
*/
errinfo *csv_establish_save_job(const char *server, const char *client, const char *ssname);

/* Makes jobid on ch the calling thread's job (ch may be null). */
void csv_set_thread_job(uint32_t jobid, ssnchnl *ch);

/* Copies the calling thread's job id, parent job id, job channel, request
** sequence, channel-owned flag, completion switch and daemon protocol level
** aside, and sets csv_job_state_saved. Takes no lock. */
void csv_save_job_state(void);

/* Copies the set-aside values into the calling thread's session state,
** removes "job id" from state's attributes (state may be null) and clears
** csv_job_state_saved. */
void csv_restore_job_state(saveset_state *state);

/* ---- one remote save ---- */

/*
** Saves one volume on its preferred node: a creator job under the thread's
** job, the secondary job running req->command there, its directives when it
** starts, its messages until it completes, the creator job ended with the
** remote results, and the results folded into req->state, req->flags and
** the session totals. Several threads may run it at once. 0 on success; -1
** (flags.status 5, the error posted) when the remote save did not complete
** with exit status 0.
*/
int csv_save_on_preferred_node(csv_remote_save *req);

/*
** Connects to the jobs daemon of server into *ch and makes the creator job
** (job kind 10, named job_name, child of the thread's job) with request id
** reqid; the creator job and *ch become the thread's. Null with *jobid set,
** or an error (43573, 43574, 4129, 43575, or that of the request); *ch then
** holds the channel when one was made, and the caller destroys it.
*/
errinfo *csv_connect_jobd(const char *server, const char *job_name, ssnchnl **ch, uint32_t *jobid,
                          uint32_t reqid);

/*
** Asks the daemon on ch to run command as save job "save" on node, child of
** parent, with request id reqid. Null with *jobid set, or the daemon's error
** (43576 when it gave none or no job id, 4129 for a reply to another request).
*/
errinfo *csv_start_remote_save(const char *node, const char *command, ssnchnl *ch, uint32_t parent,
                               uint32_t *jobid, uint32_t reqid);

/*
** Sends the file at path to job jobid on ch as its data in chunks of 12288
** bytes, the last one short (0 bytes for an empty file or a multiple of the
** chunk), then the end of the data, which is sent also when the file cannot
** be opened (102603) or read (102602). The result of sending the end.
*/
errinfo *csv_send_directives(ssnchnl *ch, uint32_t jobid, const char *path);

/*
** Starts tracker for job jobid (its directive file kept) and installs the
** handlers of messages 21, 22, 50, 80, 90 and 210 on ch with it as their
** data. 96077 for a null ch or tracker; else the first error of an
** installation (the handlers after it are not installed), or null.
*/
errinfo *csv_register_job_handlers(ssnchnl *ch, uint32_t jobid, csv_job_tracker *tracker);

/* The handlers (data: the tracker). Each decodes the message's body; a decoding error is the result. */
/* 21, 22: prints the text of any job on standard error. */
errinfo *csv_on_job_output(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);
/* 50: the tracked job's state; STARTED sends the directives, the first COMPLETED ends the wait. */
errinfo *csv_on_job_state(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);
/* 80: the tracked job's exit status (when valid) and completion. */
errinfo *csv_on_job_exit(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);
/* 90: the tracked job's attributes, replacing earlier ones. */
errinfo *csv_on_job_attrs(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);
/* 210: the tracked job's last indication. */
errinfo *csv_on_job_indication(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype);

/* Frees what tracker holds (attributes, indication texts) and clears those fields; null ignored. */
void csv_job_tracker_clear(csv_job_tracker *tracker);

/*
** Serves the calling thread's channels until a handler ends the wait or no
** channel is left. Null, or 76526 when polling fails.
*/
errinfo *csv_wait_for_jobs(void);

/* Ends the thread's job with tracker's exit status and attributes (tracker null: failed, none). */
void csv_end_creator_job(const csv_job_tracker *tracker);

/*
** Folds a followed remote save into the local one: a tracker exit status
** other than 0 sets flags->status to 5 and gives 98537 (naming state->name
** and node); otherwise "completed savetime", "data size", "file count",
** "level" and "completion severity" of its attributes go to state->savetime,
** session_kbytes, session_files, flags->level_name and level, and
** flags->status. Null on success.
*/
errinfo *csv_apply_remote_results(const csv_job_tracker *tracker, saveset_state *state, save_flags *flags,
                                  const char *node);

/*
** Ends the thread's job with the completion attributes of a save
** ("completion status", "completion severity", "completed savetime", "data
** size", "file count", "level"), the attributes csv_apply_remote_results
** reads on the other side.
*/
void csv_report_completion(const save_flags *flags, const saveset_state *state, int succeeded);

/* ---- the pair list ---- */

/*
** A new active pair {ch, creator, secondary} added to *list. The pair, or
** null when *list already holds one for that creator job (the new one is
** then freed and the listed one left alone).
*/
csv_job *csv_record_job_pair(csv_jobs **list, ssnchnl *ch, uint32_t creator, uint32_t secondary);

/* Links pair into *list in order; 1, or 0 when its creator job is listed already (pair then freed). */
int csv_job_list_add(csv_jobs **list, csv_job *pair);

/* Frees node and its pair (null ignored). */
void csv_job_node_free(csv_jobs *node);

/* Order of two nodes by creator job id (unsigned): -1, 0 or 1. */
int csv_job_cmp(const void *a, const void *b);

/* Asks the daemon to terminate the secondary job of every active pair of *list; a failure is printed. */
void csv_terminate_secondary_jobs(csv_jobs **list);

/* 103797 when a pair of the list from first on has an exit status other than 0, else null. */
errinfo *csv_jobs_failure(const csv_jobs *first);

/* ---- starting remote saves ---- */

/* One volume of a cluster to save on its preferred node. */
typedef struct csv_volume {
    const char *path;     /* mount point of the volume */
    saveset_state *state; /* its save-set state (name, attributes; gets the results) */
} csv_volume;

/*
** Finds the preferred node of the volume mounted at path: writes its host
** name to buf (size bytes) and returns 1, or returns 0 when there is none.
*/
typedef int (*csv_node_finder)(const char *path, char *buf, size_t size);

/* The finder of the cluster's configuration: the first node the volume's file system is active on. */
int csv_cluster_preferred_node(const char *path, char *buf, size_t size);

/*
** Saves count volumes each on its preferred node (find: null for
** csv_cluster_preferred_node) with the save command program run as
** "program -s server -c client -N name [-l level] [-f -] path", directives
** (text, may be null) sent as its directive file. Sets the thread's job
** state aside first and takes it up again at the end. A volume without a
** preferred node counts as failed. 0 when every volume was saved and no pair of the process failed; else -1
** with flags->status 5 and the errors posted.
*/
int csv_save_volumes(const char *server, const char *program, save_flags *flags, csv_volume *vols, int count,
                     const char *directives, csv_node_finder find);

#ifdef __cplusplus
}
#endif
