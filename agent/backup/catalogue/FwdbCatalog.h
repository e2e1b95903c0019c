// FwdbCatalog: the backup catalogue "fwdb.rec" (SQLite) as a finished backup
// reaches it. fwdb_record_backup builds the row of one backup from the job's
// work-order attributes and writes it where "DFA_SI_CATALOG" asks: "None"
// writes nothing, "Local" the local catalogue file, "Remote" the catalogue on
// the data target, any other value (or none) both. The data-target catalogue
// lies in "/<device path>/<tag>" beside its lock file "fwdb.rec.lck", which
// processes of every host take before they touch the folder; the file is
// changed as a local copy that replaces it whole. A lock file left by a
// process of this host that died is taken over at once (its holder keeps a
// kernel lock on "<local catalogue>.holder.<folder hash>" while it holds the
// lock file); one of another host is taken over once it is old. A data
// target whose appliance connection table was shut down is tried six times,
// two seconds apart, then given up on.
//
// Every value of a row is bound as a statement parameter, never pasted into
// SQL, so names and paths from the work order cannot change a statement.
// Catalogue files are opened hardened (liblocal/kp_sqlite.h; a read is
// immutable): one holding a trigger, a view or a table of another shape
// than this system writes is refused with an error that says so, and the
// data target's lock file is released.
//
// Thread safety: recordings are serialised by a process-wide mutex; the
// local catalogue path setting may be changed only while nothing records.
#pragma once

#include "agentbase/records/CatalogueRecords.h"
#include "quillet/base/errfailure.h"

#include <map>
#include <memory>
#include <sqlite3.h>
#include <stdint.h>
#include <string>
#include <vector>

// ---- The catalogue database: rows, statements, transactions ----

// One row of tbl_backups. Texts longer than their column's limit are cut
// when a row is read; the mount fields exist only in a save set's record
// database. A default record is all zeros: transactionID 0 after a lookup
// means "no such row".
struct fwdb_transaction_record {
    int64_t transactionID = 0;
    std::string savesetName, backupLevel, technology; // at most 1023 bytes each
    int64_t startTime = 0;
    int64_t savesetRetention = 0; // never filled
    int64_t sizeInBytes = 0;
    std::string devicePath, zqhostName, zqUser, subspace; // at most 1023 bytes each
    std::string files;                                    // any length
    std::string mdataFile, xdr;                           // at most 12287 bytes each
    std::string jobId;                                    // at most 1023 bytes
    int64_t isbackupdeleted = 0;
    std::string naturalId; // at most 1023 bytes
    int64_t endTime = 0;
    std::string basePath, mountedOnPath, mountType, mountVersion; // at most 1023 bytes each
};

// The schema version of a current file; R4 is a file with the current
// columns that was not yet stamped.
const int FWDB_VERSION_R4 = 2;
const int FWDB_VERSION_R5 = 3;

// A row reader as sqlite3_exec calls it: 0 goes on, nonzero aborts the
// statement (SQLITE_ABORT).
typedef int (*fwdb_row_reader)(void *data, int columns, char **texts, char **names);

// Throws the errfailure of an SQLite result code: none for 0, 100 and 101;
// message 34245 with value 273000 + code for busy and locked, 274000 + code
// else.
void raise_sqlite_error(int code);

// Runs sql (one or more statements) on db with reader (may be null) called
// for each row. While the file stays busy or locked the statement is run
// again after a wait (30 s while the waits so far are at most 300 s, then
// 60 s), until the waits exceed 600 s or the quit flag is set. Returns
// SQLite's result code, 0 on success; *error (may be null) receives SQLite's
// message of the last attempt, released by the caller with sqlite3_free.
int exec_sql_with_retry(sqlite3 *db, const char *sql, fwdb_row_reader reader, void *data, char **error);

// The same for one statement whose parameters ?1, ?2, ... take values, each
// bound as a text (or NULL for a null pointer), never pasted into the SQL.
int exec_bound_sql_with_retry(sqlite3 *db, const char *sql, const std::vector<const char *> &values,
                              fwdb_row_reader reader, void *data, char **error);

// Opens the catalogue file path: read-only (a missing file is an error) or
// read-write (made when missing, for its owner alone), through the
// appliance's file system "quoralink" (bound by the caller first) or a local
// file. The file is checked for a shape this system writes before anything
// runs on it. Returns the handle (closed by close_sqlite_database); throws
// errfailure 184847 when it cannot be opened.
sqlite3 *open_catalog_database(const char *path, bool appliance, bool readonly);
// Closes *slot when set and clears it.
void close_sqlite_database(sqlite3 **slot);
// Opens ":memory:"; errfailure 106798 on failure.
sqlite3 *open_memory_database();
// Makes the folder path (mode 0700, with missing parents), unless it exists;
// throws errfailure 184848 when it cannot.
void make_catalog_directory(const char *path);

// The transaction steps; a failure is traced and thrown as errfailure.
void begin_exclusive_transaction(sqlite3 *db);
void commit_transaction(sqlite3 *db);
void rollback_transaction(sqlite3 *db);

// Makes tbl_backups and timestamps when missing and stamps version 3. These
// and the catalogue functions below throw their failure as errfailure.
void create_catalog_tables(sqlite3 *db);
void set_catalog_version(sqlite3 *db);
// The file's user_version; -1 when it cannot be read.
int get_catalog_version(sqlite3 *db);
// Gives an older timestamps table its subFolderName column; fails when the
// file has no timestamps table.
void upgrade_timestamps_table(sqlite3 *db);

// Inserts one row (its 19 catalogue columns) in an exclusive transaction; a
// failure leaves the file as it was. Error 184849 for a null record.
void insert_backup_record(sqlite3 *db, const fwdb_transaction_record *record);
// Inserts every row of records in one exclusive transaction: all or none.
void insert_backup_records_bulk(sqlite3 *db, const std::vector<fwdb_transaction_record> &records);
// Fills *record (cleared first) with the last row of transactionID; a
// record left with transactionID 0 means no such row. Throws errfailure.
void get_backup_record(sqlite3 *db, int64_t transactionID, fwdb_transaction_record *record);
// Deletes every row of transactionID; throws errfailure.
void delete_backup_record(sqlite3 *db, int64_t transactionID);
// Stores the change fingerprint of the data-target catalogue of host,
// device path (a leading slash is added when missing) and tag in the
// timestamps table, updating its row or adding one; a failed look-up of the
// row still writes one, then fails.
void update_catalog_timestamp(sqlite3 *db, uint32_t fingerprint, const char *host, const char *devicePath,
                              const char *tag);
// 0 for a "BBB" row of the identifier (decimal text), 1 for "FBB", -1
// otherwise (message 190264 when the query failed).
int get_backup_technology(const char *transactionID, sqlite3 *db);

// Row readers for exec_sql_with_retry: one row into the fwdb_transaction_record
// data points at; each row appended to the std::vector<fwdb_transaction_record>
// data points at (rows of exactly 16 or 19 columns); the technology (data: an
// int, 0 "BBB", 1 "FBB"); the first column as an int32_t, an int64_t, a
// double (a NULL aborts) or a std::string.
int read_backup_record_row(void *data, int columns, char **texts, char **names);
int read_backup_record_list_row(void *data, int columns, char **texts, char **names);
int read_technology_row(void *data, int columns, char **texts, char **names);
int read_int32_row(void *data, int columns, char **texts, char **names);
int read_int64_row(void *data, int columns, char **texts, char **names);
int read_double_row(void *data, int columns, char **texts, char **names);
int read_text_row(void *data, int columns, char **texts, char **names);

// Brings a catalogue of an older layout up to the current one: below R4 the
// columns naturalId, endTime and basePath are added (every row kept), then
// the version is stamped R5. Fails when the file has no tbl_backups.
void fwdb_upgrade(sqlite3 *db);
// Adds naturalId, endTime and basePath to tbl_backups in one batch.
void alter_backups_table(sqlite3 *db);

// How long SQLite itself waits for another connection's lock before a
// statement reports busy (5000 ms by default).
void fwdb_set_busy_timeout(int milliseconds);

// ---- Queries of a backup run ----
// Each takes the data target's lock file, reads the catalogue the sync state
// names (the local one when the two are in step, else this run's copy of the
// data target's), and fails rather than guess when neither file exists or
// the state cannot be known.

// The save set id of the newest backup of technology whose savesetName is
// name and whose naturalId is naturalId (an empty one matches any; both
// empty: *ssid 0 at once) on the run's device path. It counts only when the
// save set's record database on the data target names it too and one of its
// files is there; then *version is that database's version. *ssid 0: no
// usable backup. An unavailable appliance node is an errfailure of value 290913.
// The backup given is one fwdb_backup_damage found whole; checked (when not
// null) receives its metadata file's path as that check named it (empty with
// *ssid 0), so that the run checks it only once.
// These queries throw their failure as errfailure.
void get_last_backup_ssid(FwdbDataTarget &t, const char *technology, const std::string &name,
                          const std::string &naturalId, int64_t *ssid, int32_t *version,
                          const std::map<std::string, std::string> &attributes,
                          std::string *checked = nullptr);
// The average size of the last five file-based incremental backups of name;
// a failure when there is none.
void get_average_incremental_size(FwdbDataTarget &t, const std::string &name,
                                  const std::map<std::string, std::string> &attributes, double *average);
// The highest container generation in the record database of save set ssid:
// SQLite's result code (0 on success), -1 when that database cannot be read.
int get_max_container_generation(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                                 int64_t *generation, const std::string &ssid);
// The technology (0 "BBB", 1 "FBB", -1 unknown), name, size, mount type (at
// most 7 characters) and, when asked for, natural identifier and base path
// of save set ssid from its record database on the data target. No row:
// technology -1, or errfailure 191622 when the database could not be read.
void get_backup_info_by_ssid(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                             const std::string &ssid, int *technology, std::string *name, uint64_t *size,
                             std::string *mountType, std::string *naturalId, std::string *basePath);
// The technology (0 "BBB", 1 "FBB", -1 unknown) and name of save set ssid
// from the data-target catalogue; no row: technology -1, name empty.
void get_backup_technology_remote(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                                  const std::string &ssid, int *technology, std::string *name);
// The row of backup backupId (decimal) in the data-target catalogue:
// method 0 for "BBB", 1 for "FBB", -1 otherwise; the asset name, size in
// bytes, client name (the row's base path), natural identifier (texts cut
// to 1023 characters) and, when backupTime is not null, the row's start
// time as decimal text. A missing row or an identifier that is not decimal
// is a failure; the outputs are then cleared.
void query_backup_method(const std::map<std::string, std::string> &attributes, const char *backupId,
                         int *method, std::string *assetName, uint64_t *size, FwdbDataTarget &t,
                         std::string *clientName, std::string *naturalId, std::string *backupTime);
// The disaster-recovery rows of the data-target catalogue, appended to *rows.
void get_dr_backups(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                    std::vector<fwdb_transaction_record> *rows);
// The bare-metal-recovery metadata of a record database's three writers; a
// writer without a row leaves its output as it was. 0, or -1 on failure.
int get_bmr_metadata(sqlite3 *db, std::string *criticalVolumes, std::string *hostInfo,
                     std::string *components);

// ---- The recording of a finished backup ----

// (The data target's files, FwdbDataTarget, are in agentbase/records/CatalogueRecords.h.)

// ---- The data target and its catalogue ----

// The object-storage part of a cloud data target's description.
struct CloudStructure {
    std::string region, bucket, certBuffer, connectionPath, provider, storageClass, endpoint, proxyPort,
        proxyHost, proxyUser, proxyPassword, proxyScheme, proxyCert, credential, traceId;
    bool readAhead = false; // "DFA_SI_CLOUD_READ_AHEAD" is "True"
};

// The description of a data target, from a run's attributes.
struct DataTargetStructure {
    std::string host;                      // BXR_DFA_SI_ZQ_HOST
    std::string user;                      // BXR_DFA_SI_ZQ_USER
    std::string password;                  // "password"; never printed
    std::string devicePath;                // BXR_DFA_SI_DEVICE_PATH, as given
    std::string tag;                       // the catalogue folder's name (fwdb_data_target_folder)
    std::string encryptionStrength;        // "ENCRYPTION_STRENGTH", optional
    std::string certificateLocation;       // BXR_DFA_SI_ZQ_CERT_LOC, optional
    std::shared_ptr<CloudStructure> cloud; // only when "DFA_SI_USE_CLOUD" is "True" (any case)
};

// Fills *dt; throws errfailure for the first of host, user, password and
// device path missing (*dt then holds what came before it).
void get_data_target_structure_from_attr_list(const std::map<std::string, std::string> &attributes,
                                              DataTargetStructure *dt);
void free_data_target_structure(DataTargetStructure *dt);
// Fills *cloud from the "DFA_SI_CLOUD_*" attributes; the first required one
// missing is thrown as errfailure 187782 naming it (the credential for the
// Azure provider, region, endpoint and buffer for any other).
void get_cloud_structure_from_attr_list(const std::map<std::string, std::string> &attributes,
                                        CloudStructure *cloud);
// Paths on the data target: the catalogue folder "/<device>/<tag>", a file in
// it (name null: "fwdb.rec"), the link folder "/<device>/cur/<tag>", and the
// record file of a save set in the link or the catalogue layout. A missing
// description, device path, tag or save set id is thrown as errfailure.
std::string get_data_target_catalog_dir(const DataTargetStructure *dt);
std::string get_data_target_sqlite_path(const DataTargetStructure *dt, const char *name);
std::string get_data_target_link_path(const DataTargetStructure *dt);
std::string get_data_target_meta_rec_path(const DataTargetStructure *dt, const char *ssid, bool link);

// Copies a local file to the data target and back (the local file is
// written whole, whatever it held); a failure is thrown as errfailure, as
// by every function below.
void copy_fwdb_to_zq(FwdbDataTarget &t, const std::string &local, const std::string &remote);
void copy_fwdb_from_zq(FwdbDataTarget &t, const std::string &remote, const std::string &local);
// Puts the data-target file source in the place of target by a rename, so
// that one of the two is always there.
void replace_remote_file(FwdbDataTarget &t, const std::string &source, const std::string &target);
// The change counter of an SQLite file's header, all 32 bits (a value that
// differs always shows a change), of a local file or of one on the data target.
uint32_t get_local_change_counter(const std::string &path);
uint32_t get_remote_change_counter(FwdbDataTarget &t, const std::string &path);
// Whether the data-target file exists (false, without a failure, when its
// folder does not).
bool is_remote_catalog_present(FwdbDataTarget &t, const std::string &path);

// The process's lock of the catalogue folders, taken before a data target's
// lock file and released after it by the same thread; the recordings and
// queries take it too.
void fwdb_mutex_acquire();
void fwdb_mutex_release();
// The data target's lock file of the catalogue folder folder, taken for a
// holder outside this file (the process's mutex is held from a successful
// acquire to the release, so both come from one thread); the release of a
// lock file that is gone succeeds.
void acquire_data_target_catalog_lock(FwdbDataTarget &t, const std::string &folder);
void release_data_target_catalog_lock(FwdbDataTarget &t, const std::string &folder);
// replace_remote_file under the name the delete command knows.
void replace_data_target_file(FwdbDataTarget &t, const std::string &source, const std::string &target);
// Removes the data-target file path; a missing path is a failure.
void remove_data_target_path(FwdbDataTarget &t, const std::string &path);
// Creates the empty file path on the data target unless it exists.
void create_empty_remote_file(FwdbDataTarget &t, const std::string &path);
// Adds record to the catalogue path (the data-target catalogue of dt) under
// the mutex and the lock file; the copy written replaces it whole. Null
// target: nothing is done.
void insert_record_remote(FwdbDataTarget *t, const DataTargetStructure &dt, const std::string &path,
                          const fwdb_transaction_record &record);
// Runs sql with reader over this run's copy of the data-target file path
// (in the catalogue folder of dt), read-only, under the mutex and the lock
// file. Null target: nothing is done.
void query_remote_catalog(FwdbDataTarget *t, const DataTargetStructure &dt, const std::string &path,
                          const char *sql, fwdb_row_reader reader, void *data);

// Whether the local and the data-target catalogue are in step.
enum fwdb_sync_state {
    DB_NOT_SYNC = 0,         // both exist; the stored fingerprint differs from the data target's
    DB_NOT_EXIST = 1,        // neither exists
    DB_LOCAL_NOT_EXIST = 2,  // only the data-target file exists
    DB_REMOTE_NOT_EXIST = 3, // only the local file exists
    DB_SYNC = 4,             // both exist and the stored fingerprint is the data target's
    DB_ERR = 5,              // the state could not be determined
    DB_NODE_UNAVAILABLE = 6, // the appliance node is unavailable
    DB_LOCAL_NULL = 7,       // the local tbl_backups is empty, the data target's is not
    DB_REMOTE_NULL = 8,      // the data target's tbl_backups is empty, the local one is not
};

// The rows of tbl_backups; 0 when the table is missing, -1 on another failure.
int getRecordCount(sqlite3 *db);
// The state of the local catalogue local and the data-target catalogue remote of dt.
fwdb_sync_state isSqliteDBSync(FwdbDataTarget &t, const std::string &local, const std::string &remote,
                               const DataTargetStructure &dt);
// 1 when a file of the row's file list exists on the data target (or that
// cannot be known), 0 when none does or the list is empty.
int backup_files_exist(FwdbDataTarget &t, sqlite3 *db, int64_t transactionID, const DataTargetStructure &dt);
// Merges the local catalogue and copy, this run's copy of the data-target
// catalogue: each receives the rows of dt's data target it lacks, except
// that a row only the local side holds whose files are gone is dropped.
void merge_catalogs(FwdbDataTarget &t, const std::string &local, const std::string &copy,
                    const DataTargetStructure &dt);
// Brings the local catalogue and the data-target catalogue remote into step
// under the lock file: the merged copy replaces the data-target file whole.
// Null target: nothing is done.
void sync_catalogs(FwdbDataTarget *t, const std::string &local, const std::string &remote,
                   const DataTargetStructure &dt);

// The waits of the lock file's retry loop and of the statement and
// transaction retries, in milliseconds; by default the calling thread sleeps.
void fwdb_set_lock_wait(void (*wait)(unsigned milliseconds));

// The "files" text of a catalogue row: {"files": [{"file": {"name": ..,
// "type": ..}}, ...]}, each name the path without prefix and the separator
// after it; the first path is "stub", the second "metadata", later ones "data".
std::string build_file_list_json(const std::vector<std::string> &paths, const std::string &prefix);

// The catalogue folder on the data target: "/<device>/<tag>" with the tag
// from "BXR_DFA_SI_ZQTAG", else "hostname", else "auth index", else this
// host's name. Empty when the device path is missing.
std::string fwdb_data_target_folder(const std::map<std::string, std::string> &attributes);

// Where the local catalogue lives (default "/var/lib/garrison/settings/fwdb.rec").
void fwdb_set_local_catalog_path(const std::string &path);
std::string fwdb_local_catalog_path();

// The save set ids of the backups of assetName that the local catalogue
// holds on devicePath (with or without its leading slash) for technology,
// newest row first; rows marked deleted are left out. A catalogue that does
// not exist yet holds none. False with a text in error when the catalogue
// cannot be read.
bool fwdb_backups_of(const std::string &assetName, const std::string &devicePath, const char *technology,
                     std::vector<uint64_t> &ids, std::string &error);
// The same from the catalogue on the data target t of attributes (its
// device path and folder as a recording names them), read under its lock
// file; one not made yet holds none.
bool fwdb_data_target_backups_of(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                                 const std::string &assetName, const char *technology,
                                 std::vector<uint64_t> &ids, std::string &error);

// The end time, in seconds, of a backup whose save set id is savesetId and
// that ends at now: now, or the id where quick successive backups moved it
// past the clock (one second each), so that no backup ends before it starts.
// An id far ahead of the clock (more than a day, as the demo's in tenths of a
// second) is no time: now.
int64_t fwdb_backup_end_time(uint64_t savesetId, int64_t now);

// Builds the row of one backup into *record (the arguments as for
// fwdb_record_backup); throws the error of the first value missing.
void build_backup_record(const std::string &assetName, const FwdbJob &job, const std::string &basePath,
                         uint64_t size, const std::vector<std::string> &files, const char *level,
                         const char *technology, const std::string &naturalId,
                         fwdb_transaction_record *record);

// What is wrong with the backup ssid whose metadata file is rec (a full
// path "/<unit>/..."): its metadata file missing or unreadable, no row of
// ssid in it, or a container it lists missing, unreadable or of another
// size than it records. Empty when the backup is intact. A local copy of
// rec already fetched (or kept) is read instead when it has rec's size.
std::string fwdb_backup_damage(FwdbDataTarget &t, const std::string &rec, int64_t ssid,
                               const std::string &fetched = std::string());

// Upgrades the data-target catalogue of dt from an older layout: this run's
// copy of it is upgraded and renamed into its place. The caller holds the
// lock file.
void fwdb_upgrade_remote(FwdbDataTarget &t, const DataTargetStructure &dt);
// Adds the row of a block-based backup to a save set's record database db.
void insert_meta_rec_record(const std::string &assetName, sqlite3 *db, const FwdbJob &job,
                            const std::string &basePath, uint64_t size, const std::vector<std::string> &files,
                            const char *level, const std::string &naturalId);
// Prepares the catalogues "DFA_SI_CATALOG" names at the start of a run,
// under the lock file: a missing one is made, older layouts are upgraded,
// and a local file older than its timestamps table gets one. A damaged
// catalogue is kept aside and made again from the other one or, where that
// one is damaged or not kept too, from the rows the backups' metadata files
// on the data target hold, with one warning: added to warnings (for the
// run to count) where given, else printed on standard error.
void init_catalogs(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                   const DataTargetStructure &dt, std::vector<std::string> *warnings = nullptr);

// Records one backup: asset name, job (attributes, save set id, start time),
// base path (the client record's name), size in bytes, the backup's files on
// the data target, level "full" or "incr", technology ("FBB"), natural id,
// and the data target (null: none reachable, nothing is written there). The
// row's transactionID and startTime are the save set id, its endTime the
// end time of fwdb_backup_end_time for the time of the call. Returns when
// the row is written (at once when "DFA_SI_CATALOG" is "None"), else throws
// an errfailure whose text says what failed. In the default mode a failed
// data-target write is only reported: the local row stands.
void fwdb_record_backup(const std::string &assetName, const FwdbJob &job, const std::string &basePath,
                        uint64_t size, const std::vector<std::string> &files, const char *level,
                        const char *technology, const std::string &naturalId,
                        FwdbDataTarget *target = nullptr);
