/*
** Record files of save sets on the appliance: SQLite databases copied whole
** between memory and the appliance through the "quoralink" file system. A
** save writes a temporary file beside the record file and renames it over,
** so the previous record file stays whole until the new one is complete.
*/
#pragma once

#include "bxr/lib/media/zqconn.h"

#include <sqlite3.h>

#define ZQ_RECDB_TMP ".tmp" /* suffix of a record file being saved */

/* Opens an in-memory database into *db (close with destroy_sqlite_db); 106798 on failure. */
errinfo *create_sqlite_mem_db(sqlite3 **db);
/* Opens the local database file path into *db with the default file system; 152321 on failure. */
errinfo *create_sqlite_file_db(const char *path, sqlite3 **db);
/* Closes db; null accepted. */
void destroy_sqlite_db(sqlite3 *db);
/* Runs sql on db: null, or 181099 with the file system's last error, else 106787 (ring errinfos). */
errinfo *call_sqlite3_exec(sqlite3 *db, const char *sql);
/*
** Copies the whole memory database mem to the record file recpath on the
** connection's target (save non-zero) or the record file into mem (a load;
** merge: its rows are added to mem's tables). A save goes to recpath +
** ".tmp", which is renamed over recpath only once it is complete and closed;
** on failure it is removed and recpath is untouched.
*/
errinfo *load_save_sqldb(CLIENT *clnt, sqlite3 *mem, const char *recpath, int save, int merge);
/* Loads recpath into mem (see load_save_sqldb); check_lock: a record with a lock file is refused (155512). */
errinfo *load_file_db_into_memory_db(CLIENT *clnt, const char *recpath, int merge, int check_lock,
                                     sqlite3 *mem);
