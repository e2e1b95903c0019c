/*
** The client plug-in library's interface: backup and recover sessions with
** the backup server for a component of the same process (block-based
** capture registers its backups as save sets through it), their progress,
** the plug-in log and the NDMP client query. Every function works on the
** calling thread's session and returns null or a new bqp_errinfo, which the
** caller frees through its pfn_free.
*/
#pragma once

#include "bxr/libbqp/bqp_util.h"

/* What a backup start is given (the caller's; the library copies what it keeps). */
typedef struct bqp_backup_in_st {
    const char *server;              /* backup server */
    const char *client;              /* client the save set belongs to */
    uint32_t type;                   /* BQP_BACKUP_*_IF */
    uint32_t level;                  /* index into BQP_BACKUP_LEVEL_STR, 0-15 */
    int32_t use_policy;              /* the backup runs under a protection policy */
    const char *policy;              /* policy name (with use_policy) */
    const char *jobid;               /* decimal parent job id (with use_policy), may be empty */
    int64_t browse_time;             /* without use_policy, types 1 and 2 */
    int64_t retention_time;          /* without use_policy, types 1 and 2 */
    const char *pool;                /* media pool (required without use_policy) */
    const char *ssname;              /* save-set name (required for NDMP), or null */
    bqp_attr_list *params;           /* the backup's attributes; required and valid */
    const char *preferred_volume_id; /* may be null */
} bqp_backup_in_st;

/* What a recover start is given (the caller's). */
typedef struct bqp_recover_in_st {
    const char *server;    /* backup server */
    const char *client;    /* recovering client */
    uint32_t type;         /* BQP_RECOVER_*_IF */
    const char *ssid_str;  /* save-set id text, or a decimal 64-bit number with server_attrs */
    const char *cloneid;   /* decimal clone id, may be empty or null */
    bqp_attr_list *params; /* may be null */
    attrlist server_attrs; /* server-side list kept by reference for the session, or null */
} bqp_recover_in_st;

/*
** Opens a backup session. On success *pp_out (not null) receives the output
** record (the caller's, freed through its pfn_free); on error it is null.
*/
bqp_errinfo *bqp_backup_start(bqp_backup_in_st *in, bqp_backup_out_st **pp_out);
/*
** Ends the open backup with the save set's attributes (may be null) and
** totals; out_params (may be null) receives "first_clone_id_for_ssid" and
** "saveset_id".
*/
bqp_errinfo *bqp_backup_end(bqp_attr_list *ss_attrs, int64_t total_bytes, int64_t total_files,
                            bqp_attr_list *out_params);
/* Aborts whichever session is open with reason (null or empty: "reason - unspecified"). */
bqp_errinfo *bqp_backup_abort(const char *reason);
/* Opens a recover session; *pp_out as for bqp_backup_start. */
bqp_errinfo *bqp_recover_start(bqp_recover_in_st *in, bqp_recover_out_st **pp_out);
/* Ends the open recover with params (may be null) and totals. */
bqp_errinfo *bqp_recover_end(bqp_attr_list *params, int64_t total_bytes, int64_t total_files);
/* Sends the open session's progress; params (may be null) must be valid and is not sent. */
bqp_errinfo *bqp_update_progress(int64_t bytes_so_far, int64_t bytes_total, int64_t files_so_far,
                                 int64_t files_total, bqp_attr_list *params);
/* The thread's log level and callback (may be null); null. */
bqp_errinfo *bqp_set_logging(uint32_t level, bqp_log_fn fn);
/* Writes text (null or empty: "message - unspecified") at level; null. */
bqp_errinfo *bqp_log_message(int to_server, uint32_t level, const char *text);
/*
** Adds the application information of the NDMP client query names to values
** (empty on entry); pp (whose pointer must be null) is not written.
*/
bqp_errinfo *bqp_get_ndmp_app_info(bqp_ndmp_query_st *query, void **pp, bqp_value_list *values);
