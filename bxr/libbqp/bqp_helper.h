/*
** The client plug-in library's session helpers: what carries its sessions to
** the backup server, the media daemon and the server's resource database.
*/
#pragma once

#include "bxr/libbqp/bqp_util.h"

/* Start attempts of a backup and of a recover session, and the waits between them (seconds). */
#define BQP_BACKUP_START_TRIES 160
#define BQP_RECOVER_START_TRIES 20
#define BQP_START_WAIT 30
#define BQP_START_WAIT_MAX 600

/* Sets up the library on the calling thread once: text tables, runtime, authentication for server, log
 * level 4. */
void bqp_library_init(const char *server);
/* bqp_library_init, then a fresh connection of the thread to server; the connection's error. */
errinfo *bqp_connect_server(const char *server);
/* 1 when a session start that failed with err may be tried again (server busy), else 0; 0 for null. */
int okay_to_retry(const errinfo *err);
/* The wait after wait seconds with the random number r: wait + wait / 2 + r mod (wait + 1), at most 600. */
unsigned int bqp_next_start_wait(unsigned int wait, unsigned int r);

/*
** Opens the backup session of backup with the server (retried while the
** server is busy) and fills device (not null) with the appliance's access
** data. Every failure after the session flag was set aborts the session.
*/
errinfo *bqp_start_backup_session_helper(bqp_backup_st *backup, bqp_device_info *device);
/* Ends the open backup session with backup's totals and attributes (is_end_backup set); the first error. */
errinfo *bqp_end_backup_session_helper(bqp_backup_st *backup);
/* Opens the recover session of recover and fills out (not null); every failure aborts the session. */
errinfo *bqp_start_recover_session_helper(bqp_recover_st *recover, bqp_recover_out_st *out);
/* Ends the open recover session with recover's totals and end parameters; the first error. */
errinfo *bqp_end_recover_session_helper(bqp_recover_st *recover);
/*
** Sends progress (final 0) or the final update (final 1) of the open session
** to the media daemon, or to the deviceless-backup service. attrs may be null.
*/
errinfo *bqp_update_session_progress_helper(int64_t bytes_done, int64_t bytes_total, int64_t files_done,
                                            int64_t files_total, attrlist attrs, int final);
/* Aborts whichever session is open with reason (may be null); the error of ending it with the server. */
errinfo *bqp_abort_session_helper(const char *reason);
/* bqp_log of text; null. */
errinfo *bqp_log_message_helper(int to_server, uint32_t level, const char *text);

/*
** Adds each value of the "application information" of the NDMP client
** resource named by query (with "ndmp" set to "Yes") on query's server to
** values, in order (so the chain holds them reversed). Nothing is added when
** there is no such resource; the resource database's error.
*/
errinfo *bqp_get_ndmp_app_info_helper(const bqp_ndmp_query_st *query, bqp_value_list *values);
