/*
** The files of one save set kept on the appliance: the save-time stub that
** reserves a unique save time, the record file with its lock file, the
** save-set data file, the schema of a new record database, the tracked-files
** lists with the manifest built from them, and the steps that remove a save
** set's files again.
*/
#pragma once

#include "bxr/lib/media/index.h"
#include "bxr/lib/media/zqconn.h"

#include <sqlite3.h>
#include <stdint.h>

/* Tries of the save-time reservation after the requested second (T .. T + 7200). */
#define ZQ_STUB_TRIES 7200

/*
** Checks the subspace, reserves a save time from *savetime on (updated),
** sets the connection's current record file and creates the folders; with
** create also the lock, record and data files (exclusively). Then runs the
** schema on db (may be null: none) and, when enabled, writes the manifest.
** A failure after some files were made leaves them for the caller's removal.
** Without create the connection's before_stub is called for each second
** before its stub is tried.
*/
errinfo *index_create_index_files(CLIENT *clnt, sqlite3 *db, int64_t *savetime, int create);
/*
** Creates the empty lock file rec".lck", then the empty record file rec, both
** exclusively (an existing one: the storage layer's EEXIST error), and tracks
** rec. The parent folders must exist. A lock file made before a failure stays.
*/
errinfo *create_empty_rec_file(CLIENT *clnt, const char *rec);
/* The subspace check and the save-time reservation alone. */
errinfo *index_create_timestamp(CLIENT *clnt, int64_t *savetime);
/* Creates folder and its parents with the folder mode; an existing folder is success. */
errinfo *create_directories_for_ssfolder_path(CLIENT *clnt, const char *folder);
/* 152762 when the connection's subspace has a component (but the first) "2.0" or beginning "_ts10k_". */
errinfo *check_index_subspace(CLIENT *clnt);
/* Records path in the connection's and the process's tracked-files lists when tracking is on. */
errinfo *add_trackedfile(CLIENT *clnt, const char *path);
/* Hands the session's tracked files to *list (the caller owns them) and empties the session's list. */
errinfo *index_get_and_clear_tracked_files_zq(index_handle *h, vallist *list);
/* Writes the manifest of the process's tracked files (nothing when the list is empty). */
errinfo *create_update_manifest_file(CLIENT *clnt);
/* Deletes the manifest of the current save; failures are dropped. */
errinfo *remove_manifest_file(CLIENT *clnt);
/* Deletes the manifest at path; null path or no target: success. */
errinfo *delete_manifest_file(CLIENT *clnt, const char *path);

/* ---- removal steps; v1 chooses the version-1 layout ---- */

/*
** Applications 19 and 25: the savefilename key of savetime's save set (its
** first file record's name, from db, or null: from its record file; none:
** success), only when the key names this save set's record file; then the
** empty folders above it and the key's long-term-retention copy.
*/
errinfo *remove_savefilename_file_bytime(CLIENT *clnt, sqlite3 *db, int64_t savetime, int v1);
/* The save-set data file (application 78: the folder with its content) and the empty folders above; missing:
 * success. */
errinfo *remove_ss_file_bytime(CLIENT *clnt, int64_t savetime, int v1);
/* The record file (missing: the storage layer's error), then its long-term-retention copy. */
errinfo *remove_rec_file_bytime(CLIENT *clnt, int64_t savetime, int v1);
/* The long-term-retention copy of recpath and the empty folders above it; missing: success. */
errinfo *remove_rec_ltr_file(CLIENT *clnt, const char *recpath);
/* The record's lock file (missing: the storage layer's error). */
errinfo *remove_lck_file_bytime(CLIENT *clnt, int64_t savetime, int v1);
/* The empty folders above the record file. */
errinfo *remove_rec_dir_bytime(CLIENT *clnt, int64_t savetime, int v1);
/* The save-time stub; failures are traced and dropped. */
errinfo *remove_stub_file_bytime(CLIENT *clnt, int64_t savetime);
/*
** Removes the empty folders of path upwards, one at a time, never the
** client's application folder (either layout) nor anything outside it; a
** folder that is not empty ends the walk.
*/
void remove_emtpy_dirs(CLIENT *clnt, const char *path);
