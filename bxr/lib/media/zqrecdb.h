/*
** Record files of save sets on the appliance: SQLite databases copied whole
** between memory and the appliance through the "quoralink" file system. A
** save writes a temporary file beside the record file and renames it over,
** so the previous record file stays whole until the new one is complete.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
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

/*
** The save set of savetime (and name when not empty) in db's tbl_ss_records
** into *list (one node, or null when none matched; free with
** zq_free_ss_list); recfile (may be null) is added to its attributes as
** "record file name". A second matching row is refused (106853).
*/
errinfo *lookup_ss_db(sqlite3 *db, const char *name, int64_t savetime, const char *recfile, ss_lst **list);
/* Frees a list of lookup_ss_db; null accepted. */
void zq_free_ss_list(ss_lst *list);

/* The process-wide record cache: an SQLite database in memory or in a local file. */
typedef struct rec_cache {
    char *path;  /* cache file (heap), or null in memory */
    sqlite3 *db; /* the connection */
} rec_cache;

/* Take and release the record-cache lock (caller: the name for the messages). */
errinfo *lock_cache(const char *caller);
errinfo *unlock_cache(const char *caller);
/* A new cache in folder (null or empty: in memory) named with tag; release with zq_free_cache. */
errinfo *create_cache(const char *folder, const char *tag, rec_cache **cache);
/* The process's cache, created on first use with folder and tag; callers hold the cache lock. */
errinfo *get_cache(const char *folder, const char *tag, rec_cache **cache);
/* Closes a cache and removes its file; null accepted. */
void zq_free_cache(rec_cache *cache);
/* The process cache's release at exit (registered by get_cache). */
void zq_release_process_cache(void);
/* A statement finding savetime in tbl_ss_records (finalise it). */
errinfo *get_query_findss_sql_stmt(sqlite3 *db, int64_t savetime, sqlite3_stmt **stmt);
/* *cached 1 when db holds the save set of savetime. */
errinfo *is_rec_cached(sqlite3 *db, int64_t savetime, int *cached);
