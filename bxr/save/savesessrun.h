/*
** One save session: a save list turned into one save set on the backup
** server's media, or, without a server, on the appliance with its catalogue
** records. Also the block-based save of one volume in a volume child, which
** falls back to a file-system save when the volume cannot be shadowed, and
** the routines around both (connection retries, end statistics, checkpoint
** restart, catalogue records and per-path states).
*/
#pragma once

#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/storage/saveops.h"
#include "bxr/save/savelist.h"
#include "bxr/save/saveopts.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>
#include <string>
#include <time.h>
#include <vector>

struct asm_sv;

/* What the caller of a save session prepared for the walk. */
typedef struct save_walk_ctx {
    struct asm_sv *sv;     /* the walk state the walker saves through (becomes save_t.svp) */
    saveops_walk *ops;     /* the save operations' settings (index look-up, save points), or null */
    int block_based;       /* 1: the save set is saved block by block */
    int stop_on_error;     /* -u: a failed save abandons the session and stops on warnings */
    int checkpoint_mode;   /* checkpoint restart is on for the client */
    int isvcb;             /* first connecting-folder pass before a non-full save */
    int dedup;             /* deduplication is on (set by the session's dedup check) */
    int disaster_recovery; /* only "DISASTER_RECOVERY:\" prints the summary and gets a record row */
    attrlist *walk_attrs;  /* the walk's attribute list, given the save-set attributes with dedup; or null */
    int64_t restart_savetime; /* checkpoint restart: save time of the interrupted save set, 0 for none */
    const char *cr_id;        /* checkpoint restart: its identifier (with restart_savetime) */
    const char *cr_seq;       /* checkpoint restart: its sequence */
    char *restart_file; /* set by find_cr_restart_file: the last file the interrupted save wrote (heap) */
    int renamed_lookup_requested; /* the renamed-folder look-up was asked for */
    int renamed_lookup_enabled;   /* and set up in the save-set attributes */
    int no_conndirs;              /* the caller does not ask for the connecting folders after the walk */
    int index_saveset;            /* the save set is an index save set: no lookups of renamed folders */
} save_walk_ctx;

/* The path given with -d: where the rollover connecting-folder data lies ("" for none). */
extern char Save_conndir_path[12288];

/*
** The job's backup statistics of a server session (save time, names, type,
** level, platform, version, browse and retention times). "Client name",
** "Client ID", "Index client name" and "Restricted Data Zone" come from
** server's resource database; without one the names come from flags. The
** caller frees the list.
*/
attrlist session_backup_stats(const char *server, const save_flags *flags, const saveset_state *state);

/*
** Seconds after which the retries of a busy server end (the retried error
** is then reported as the session's failure); 0 or less: no time limit,
** only the retry counts. Default 3600.
*/
extern int64_t Save_start_retry_limit;

/* The limit in force: the setting BXR_SAVE_START_RETRY_LIMIT (seconds) when set, else the value above. */
int64_t save_start_retry_limit();

/* Replaces the wait between retries and the clock the limit reads (null: the system's). For tests. */
void save_session_set_clock(void (*sleep_seconds)(unsigned seconds), time_t (*now)(void));

/*
** Runs one save session of list into the save set of state (its name is
** derived from the list when null). mode goes to the server's session start
** (1 also allows the simulated connecting-folder file). 0 success; -1
** failure; 5 a failed volume save or save-set information save
** (flags->max_streams above 1); 1 when the session ended without failure
** but an error remained. Leaves session_files, session_kbytes and, with
** flags->max_streams 1, the per-path state of the save set.
*/
int run_save_session(const char *server, saveset_state *state, savelist_node *list, int mode,
                     save_walk_ctx *svp, save_flags *flags);

/*
** The renamed-folder look-up through the index ("67501:Backup renamed
** directories"): asked for in svp and, when the save operations allow it,
** announced in the save-set attributes.
*/
void setup_index_lookup_attr_ren_dir(save_walk_ctx *svp, saveset_state *state, const savelist_node *list,
                                     const save_flags *flags);
/*
** Sends the job "Saveset size on client" (when status is given) and "Success
** status" for result with the session's identifiers. Null or the error.
*/
errinfo *send_session_end_stats(const ctxstatus_v2 *status, int result, const kpui_t *ssid);
/*
** Checkpoint restart: the last file the interrupted save set wrote becomes
** svp->restart_file. Null (also without a restart), or the error (188910
** when the index holds no record of it).
*/
errinfo *find_cr_restart_file(save_walk_ctx *svp, int64_t savetime);
/* Adds the checkpoint-restart attributes to the job and sends them as a notification. */
void send_cr_attrs(const save_walk_ctx *svp, int64_t savetime);

/*
** The save of one volume in a volume child: reports the level, runs
** emit_volume_session and posts its error. Null or the error (the caller
** frees it).
*/
errinfo *emit_volume_backup(const char *server, saveset_state *state, save_walk_ctx *svp, savelist_node *list,
                            int mode, save_flags *flags);
/*
** The volume save itself: a session with retries, the block-based save of
** the volume or, when it cannot be shadowed, its file-system save, the
** session end, the catalogue records, the summary, the totals to the
** parent and the volume's per-path state. name is the volume.
*/
errinfo *emit_volume_session(const char *name, const char *server, saveset_state *state, save_walk_ctx *svp,
                             int mode, save_flags *flags, savelist_node *list);
/* Ends the job as failed and the process with status 1. */
[[noreturn]] void abort_linux_backup(void);

/* ---- shared by both sessions ---- */

/* 1 when the start error code is retried after try tries (counted so far, this one included), else 0. */
int save_start_retryable(int code, int tries, int max_severity4_tries);
/* The next wait: wait grown by a random 0..29 seconds while below 600. */
unsigned save_retry_next_wait(unsigned wait);
/* Sleeps the wait between retries (the hook of save_session_set_clock). */
void save_retry_sleep(unsigned seconds);
/* Now, by the session's clock. */
time_t save_session_now(void);
/*
** Records a server-independent save set of name in the catalogues (its
** natural identifier made first; files are its files on the appliance) and publishes the step's outcome. Null
*or
** the error.
*/
errinfo *save_record_in_catalogue(const char *name, const saveset_state *state, const save_flags *flags,
                                  uint64_t bytes, const std::vector<std::string> &files, const char *level,
                                  char *natural_id);
/*
** The save set's row in its record file on the appliance (the natural
** identifier made first when natural_id is empty); files are the tracked
** files of the session. Null or the error, after its message.
*/
errinfo *save_meta_rec_row(const char *name, const saveset_state *state, const save_flags *flags,
                           uint64_t bytes, const std::vector<std::string> &files, const char *level,
                           char *natural_id);
/* Takes and clears the files the appliance index session tracked. */
std::vector<std::string> save_take_tracked_files(void);
/* Publishes a backup step of name with bytes on the session's agent-bus publisher. */
void save_publish_step(const char *name, const saveset_state *state, uint64_t bytes, const char *status);
