// The file index factory, the change check of an element against its
// record, and the older schema's implementation.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/output.h"
#include "quillet/base/platerror.h"
#include "quillet/base/sqlitedb.h"
#include "quillet/restore/file_index_ex.h"
#include "quillet/restore/file_index_sql.h"

#include <algorithm>
#include <errno.h>
#include <memory>
#include <set>
#include <string.h>
#include <strings.h>

// Sorts on first use and drops duplicates, so {30, 10, 30} becomes {10, 30}. Until the ordered
// flag is cleared again, further calls return the list as it is.
const std::deque<int64_t> &file_index_offsets::sorted() const
{
    if (!ordered) {
        std::sort(items.begin(), items.end());
        items.erase(std::unique(items.begin(), items.end()), items.end());
        items.shrink_to_fit();
        ordered = true;
    }
    return items;
}

// Hands the sorted list over by swapping, without a copy. What stays behind is empty and so counts
// as ordered.
std::deque<int64_t> file_index_offsets::take()
{
    (void)sorted();
    std::deque<int64_t> out;
    out.swap(items);
    ordered = true;
    return out;
}

namespace
{

using file_index_sql::query;

// Places the object and its count in one allocation.
template <class T> velmo::shared_ptr<file_index_impl> make_index(const ustring &path, bool fromoutside)
{
    auto *c = new typename velmo::shared_ptr<T>::combined_control(path, fromoutside);
    velmo::shared_ptr<file_index_impl> s;
    s.reset(c->object(), c);
    return s;
}

// The version of an index file; -1 when the pragma gives no row. The
// connection is closed before the answer, also when reading throws.
int read_version(const ustring &path)
{
    std::unique_ptr<sqlitedb> db(file_index_sql::open_index(path, true));
    return file_index_sql::user_version(db->handle());
}

// One text for the crawl methods this schema lacks, whichever of them is called.
const char *const no_crawl = "No implementation for file_index::get_dirent_strcuture_metadata()";

// There is no IF NOT EXISTS on purpose of the logic in open_for_backup: the statement's failure is
// how that method learns that the table is there and may need a new column.
const char *const create_records =
    "CREATE TABLE tbl_file_idx_records(                                                     id TEXT , "
    "parent_id "
    "TEXT, file_name TEXT, is_folder INTEGER, hash TEXT,                                                     "
    "metadata BLOB, size INTEGER, header_size INTEGER, footer_size INTEGER, coverage_size INTEGER,           "
    "   "
    "                                      offset INTEGER, checksum INTEGER, col1 TEXT, col2 TEXT, "
    "container_id "
    "INTEGER, PRIMARY KEY(\"id\")) WITHOUT ROWID";
// AUTOINCREMENT keeps the id of a deleted container from being given out again, so a record's
// container_id cannot come to mean a later container.
const char *const create_containers =
    "CREATE TABLE IF NOT EXISTS tbl_containers(                                                     id "
    "INTEGER "
    "PRIMARY KEY AUTOINCREMENT , name TEXT, size INTEGER, path TEXT, generation INTEGER)";
// This too must fail on an existing table, which leads open_for_backup to add the later columns.
const char *const create_backups = "CREATE TABLE tbl_backups( transactionID INTEGER, savesetName TEXT, "
                                   "backupLevel TEXT, technology TEXT,      "
                                   "                                        startTime INTEGER, "
                                   "savesetRetention INTEGER, sizeInBytes INTEGER, "
                                   "devicePath TEXT, zqhostName TEXT, zqUser TEXT,                           "
                                   "                    subspace TEXT, "
                                   "files TEXT, mdataFile TEXT, xdr BLOB, jobId TEXT, isbackupdeleted "
                                   "INTEGER, naturalId TEXT, endTime INTEGER, "
                                   "basePath TEXT )";
const char *const create_ss =
    "CREATE TABLE IF NOT EXISTS tbl_ss_records (ss_name TEXT, ss_time INTEGER, xdr BLOB)";

// The top record has this as its parent id. get_root_element finds the top by it, and path_of_id
// stops climbing at it.
ustring sentinel_id()
{
    return file_index_id(file_index_top_sentinel);
}

// Compares a whole SQLite message, ignoring case.
bool same_text(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

} // namespace

bool file_index_impl::get_asset_size(uint64_t &size)
{
    int64_t coverage = 0;
    // A negative coverage is refused before the cast, which would turn it into a huge size. size
    // is left alone on failure.
    if (!get_root_coverage(coverage) || coverage < 0) return false;
    size = (uint64_t)coverage;
    return true;
}

// This and the next two methods pass the call on to the schema's own method. With
// file_index::select_paths, paths comes back holding just those that were not found.
void file_index_impl::find_selected_elements(std::vector<upath> &paths, std::vector<upath> &links,
                                             file_index_selection &chosen,
                                             file_index_container_offsets &selection, uint64_t &size,
                                             bool flag, bool oruvel)
{
    select_paths(paths, links, chosen, selection, size, flag, oruvel);
}

void file_index_impl::collect_folders_at_offset(int64_t offset, uint32_t container_id,
                                                std::vector<ustring> &folders)
{
    get_folders_at(offset, container_id, folders);
}

bool file_index_impl::create_parent_id_index()
{
    return create_parent_index();
}

velmo::shared_ptr<file_index_impl> file_index_impl::create(const ustring &path, int existing)
{
    // A new index always takes the current schema.
    if (!existing) return make_index<file_index_ex>(path, false);
    // An existing index is the previous backup's, copied from the appliance.
    int version = read_version(path);
    // Versions 8 to 10 go to file_index_ex. Any other number, and the -1 of a file without a
    // version row, goes to file_index.
    if (version >= 8 && version <= 10) return make_index<file_index_ex>(path, true);
    return make_index<file_index>(path, true);
}

// Refines the result of the hash comparison. An absent or already changed entry passes through; an
// unchanged one can become changed or owner changed.
file_index_change file_index_check_metadata(file_index_change result, int version,
                                            const file_metadata &stored, const DIRELEM &element,
                                            bool security)
{
    if (result != file_index_unchanged && result != file_index_owner_changed) return result;
    // The change time is kept in seconds: an attribute or ACL change made
    // within the second the previous backup read the entry shows in its
    // digest alone. Without detect-acl-changes the entry is read again, as
    // for a moved change time. An entry whose security was not read this
    // run (carried over from a change list, or its capture failed) has
    // nothing to compare.
    bool captured = element.known_unchanged == 0 && element.get_aclcaptured() != 0;
    // A differing digest gives owner changed if security is asked for and the version is above 9,
    // so version 10 gives owner changed and version 9 gives changed. Without security it gives
    // changed, and then just for an element whose ACL was captured in this run.
    if (result == file_index_unchanged && (security || captured) &&
        stored.securityHash != file_index_security_digest(element))
        result = security && version > 9 ? file_index_owner_changed : file_index_changed;
    uint32_t ctime = 0, atime = 0, third = 0;
    (void)element.get_ext_times32(ctime, atime, third);
    // An entry found owner changed is not raised to changed by its time, since a change of owner
    // moves the change time as well.
    if (result == file_index_unchanged && ctime != stored.creationTime) result = file_index_changed;
    return result;
}

// Lists the whole tree below id with paths. A to-do list takes the place of recursion, so a deep
// tree does not use up the call stack; the folder added last is opened first.
void file_index_sql::entries_below(sqlite3 *db, const ustring &id, const std::string &path,
                                   std::vector<std::pair<std::string, bool>> &entries)
{
    struct folder {
        ustring id;
        std::string path;
    };
    std::vector<folder> todo = {{id, path}};
    std::set<std::string> visited;
    while (!todo.empty()) {
        folder f = todo.back();
        todo.pop_back();
        // A folder reached a second time is passed over, so parent links that form a ring still
        // come to an end.
        if (!visited.insert(f.id.tostdstring()).second) continue;
        query q(db, "SELECT id, file_name, is_folder FROM tbl_file_idx_records WHERE parent_id = ?1");
        q.text(1, f.id);
        while (q.step()) {
            std::string name = q.coltext(1).tostdstring();
            const size_t slash = name.rfind('/');
            // Keeps the last part of a name stored as a path: "/srv/data" becomes "data".
            if (slash != std::string::npos) name = name.substr(slash + 1);
            // Avoids a double slash below the root: "/" and "etc" give "/etc", while "/srv" and
            // "etc" give "/srv/etc".
            const std::string below = f.path + (!f.path.empty() && f.path.back() == '/' ? "" : "/") + name;
            const bool isFolder = q.col64(2) != 0;
            entries.emplace_back(below, isFolder);
            if (isFolder) todo.push_back({q.coltext(0), below});
        }
    }
}

// A path without records adds no entries and still answers true.
bool file_index::entries_below(const upath &path, std::vector<std::pair<std::string, bool>> &entries)
{
    file_index_sql::entries_below(handle(), file_index_path_id(path), path.image('/').tostdstring(), entries);
    return true;
}

// The caller owns the connection returned. An index of our own is created when missing; one from
// outside goes through sqlite_open_untrusted with the schema it must match.
sqlitedb *file_index_sql::open_index(const ustring &path, bool fromoutside, bool readonly)
{
    // An index object is used by one thread at a time and its connection by
    // that object only, so SQLite's own per-call mutexes are pure cost.
    if (!fromoutside)
        return new sqlitedb(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    // An empty file is an index still to be made: the records table may be missing.
    static const sqlite_schema_spec spec = {
        "file index", {{"tbl_file_idx_records", {"id", "parent_id", "file_name"}, false}}};
    return new sqlitedb(sqlite_open_untrusted(path.c_str(), readonly, spec, SQLITE_OPEN_NOMUTEX));
}

file_index::file_index(const ustring &path, bool fromoutside)
    : db(file_index_sql::open_index(path, fromoutside))
{
}

file_index::~file_index() = default;

sqlite3 *file_index::handle() const
{
    return file_index_sql::open_handle(db);
}

void file_index::exec(const char *sql)
{
    file_index_sql::exec(handle(), sql);
}

int file_index::close()
{
    return file_index_sql::close_connection(db);
}

int file_index::get_version()
{
    return file_index_sql::user_version(handle());
}

// Adds a column that came with schema version level, unless the stored version has it already:
// level 3 acts on version 2 and does nothing on version 3.
void file_index::add_column(int level, const char *table, const char *column, const char *type,
                            const char *value)
{
    if (level <= get_version()) return;
    // Table and column names cannot be bound as parameters, so they are put into the text. The
    // callers here pass literals.
    ustring sql = ustring::sprintf("ALTER TABLE %s ADD COLUMN %s %s", table, column, type);
    // Existing rows read this default, so records older than the column get a value without being
    // rewritten.
    if (value != nullptr) sql = ustring::sprintf("%s default %s", sql.c_str(), value);
    try {
        exec(sql.c_str());
    } catch (const Exception &e) {
        if (output *o = output::global())
            o->print(1, "Alter table failed. Message: %s. Result: %d", e.what(), e.errcode());
        // Passed on so that open_for_backup stops before it writes a version number that would
        // claim the column is there.
        throw;
    }
}

// Creates or upgrades the tables, sets the version and then begins the transaction in which the
// backup's records are written. commit ends that transaction.
bool file_index::open_for_backup(bool existing, int, bool, bool)
{
    // Stays -1 when the records table was created just now; otherwise it gets the version found in
    // the file.
    int stored = -1;
    try {
        exec(create_records);
    } catch (const Exception &e) {
        stored = get_version();
        if (same_text(e.what(), "table tbl_file_idx_records already exists"))
            add_column(3, "tbl_file_idx_records", "container_id", "INTEGER", "1");
    }
    exec(create_containers);
    try {
        exec(create_backups);
    } catch (const Exception &e) {
        // add_column still sees the old version here, because user_version is written further
        // down. Writing it earlier would make these upgrades look done already.
        if (same_text(e.what(), "table tbl_backups already exists")) {
            add_column(2, "tbl_backups", "naturalId", "TEXT", nullptr);
            add_column(2, "tbl_backups", "endTime", "INTEGER", nullptr);
            add_column(2, "tbl_backups", "basePath", "TEXT", nullptr);
        }
    }
    exec(create_ss);
    // A new index and one above version 3 get 4, and the others get 3: stored 2 becomes 3, stored
    // 3 stays 3.
    exec(stored > 3 || stored == -1 ? "PRAGMA user_version = 4;" : "PRAGMA user_version = 3;");
    if (existing) {
        tracking = true;
        // Collects the ids that are still part of the backup, filled by mark_current and read by
        // commit. Being temporary, it belongs to this connection and does not reach the index
        // file.
        exec("CREATE TEMPORARY TABLE tbl_curr_backup_records(id TEXT PRIMARY KEY)");
    }
    // Begun after the schema statements, so these are committed on their own. The records that
    // follow share one transaction, which spares a commit for each row.
    exec("BEGIN EXCLUSIVE TRANSACTION;");
    return true;
}

// Ends the transaction from open_for_backup. For an existing index it first removes the records of
// entries that are gone from the source.
bool file_index::commit()
{
    debug::print("%s()", KP_FUNC);
    if (tracking) {
        debug::print("Performing metadata updation for deleted elements.");
        // An entry that was not marked in this run loses its record: with a, b and c stored and a
        // and c marked, b goes. mark_current must therefore have seen every entry to be kept,
        // unchanged ones included.
        exec("DELETE FROM tbl_file_idx_records WHERE id NOT IN (SELECT id from tbl_curr_backup_records)");
        debug::print("Metadata updation for deleted elements completed successfully.");
        debug::print("Dropping the temporary table tbl_curr_backup_records.");
        exec("DROP TABLE tbl_curr_backup_records;");
    }
    debug::print("Executing COMMIT TRANSACTION.");
    exec("COMMIT TRANSACTION;");
    if (tracking) {
        debug::print("Executing VACUUM tbl_file_idx_records.");
        // SQLite refuses VACUUM inside a transaction, so it comes after COMMIT. A fresh index had
        // no such deletions and is not vacuumed.
        exec("VACUUM;");
    }
    return true;
}

// Writes one element's row, as an insert or as an update of the row with the same id. Both
// statements share the binding code below.
void file_index::record_step(const DIRELEM &e, bool update)
{
    ustring id = file_index_path_id(e.getpath());
    // A marked element is a top: it gets the sentinel as parent and keeps its name as it stands,
    // while other names are cut to the part after the last slash.
    ustring parent = e.is_marked() ? sentinel_id() : file_index_path_id(e.getpath().parent());
    ustring name = e.getname();
    int slash = name.rfindchar('/');
    if (!e.is_marked() && slash >= 0) name = name.substr((unsigned)slash + 1);
    hashcode digest;
    // lookup_previous computes its digest with the same empty first argument and compares the hex
    // texts, so the two calls must stay alike.
    e.indexhash(ustring(), digest);
    // Two 32-bit words, low byte first: the first is 1, the second a time. lookup_previous reads
    // bytes 4 to 7 back.
    unsigned char md[8] = {1, 0, 0, 0};
    // The second word of the element's time record.
    uint32_t first = 0, second = 0, third = 0;
    (void)e.get_ext_times32(first, second, third);
    for (int i = 0; i < 4; i++)
        md[4 + i] = (unsigned char)(second >> (8 * i));
    const location &loc = e.location();
    // update binds the same values one place on, the id last.
    query q(handle(),
            update ? "UPDATE tbl_file_idx_records SET parent_id = ?1, file_name = ?2, is_folder = ?3,   "
                     "                       hash = ?4, metadata = ?5, size = ?6, header_size = ?7, "
                     "footer_size = ?8,                           coverage_size =?9,   offset = ?10, "
                     "checksum = ?11,col1 = ?12, col2 = ?13, container_id = ?14 WHERE id = ?15"
                   : "INSERT INTO tbl_file_idx_records(id, parent_id, file_name, is_folder, hash, "
                     "metadata,                                                                      "
                     "         size, header_size, footer_size, coverage_size, offset, checksum, col1, "
                     "col2,container_id)                                                             "
                     "                  VALUES(?1 , ?2 , ?3 , ?4 , ?5 , ?6 , ?7 , ?8 , ?9, ?10, ?11, ?12, "
                     "?13, ?14, ?15 )");
    // For an insert the id is ?1 and parent_id is ?2, so k is 1. For an update parent_id is ?1 and
    // the id comes last as ?15, so k is 0.
    int k = update ? 0 : 1;
    if (!update) q.text(1, id);
    q.text(k + 1, parent)
        .text(k + 2, name)
        .i32(k + 3, e.isdir() ? 1 : 0)
        .text(k + 4, digest.hexdigest())
        .blob(k + 5, std::string((const char *)md, 8))
        .i64(k + 6, (int64_t)e.file_size())
        .i64(k + 7, loc.header_size)
        .i64(k + 8, loc.footer_size)
        .i64(k + 9, loc.coverage_size)
        .i64(k + 10, loc.abs_offset)
        .i64(k + 11, (int64_t)loc.chksum)
        .text(k + 12, ustring())
        .text(k + 13, ustring())
        .i64(k + 14, (int64_t)loc.containerid);
    if (update) q.text(15, id);
    (void)q.step();
}

// An id that is already stored breaks the primary key and surfaces as an exception, not as false.
bool file_index::insert_record(const DIRELEMp &element)
{
    record_step(*element, false);
    return true;
}

// An id without a row is not an error: the UPDATE then touches nothing and the answer is still
// true.
bool file_index::update_record(const DIRELEMp &element)
{
    record_step(*element, true);
    return true;
}

// Unlike insert_record this turns a database error into false, after a debug line. id is set on
// success alone.
bool file_index::insert_container(const ustring &name, int64_t size, const ustring &path, int generation,
                                  uint32_t &id)
{
    try {
        query(handle(), "INSERT INTO tbl_containers(name, size, path, generation) VALUES(?1 , ?2 , ?3, ?4)")
            .text(1, name)
            .i64(2, size)
            .text(3, path)
            .i32(4, generation)
            .step();
        // The id column is the table's rowid, so this is the new container's id. It must be read
        // on the same connection before another insert.
        id = (uint32_t)sqlite3_last_insert_rowid(handle());
        return true;
    } catch (const Exception &e) {
        debug::print("%s %s (%d)", KP_FUNC, e.what(), e.errcode());
        return false;
    }
}

bool file_index::update_container(const ustring &id_text, const ustring &name, const ustring &path,
                                  int64_t size)
{
    return file_index_sql::update_container(handle(), "file_index", id_text, name, path, size);
}

bool file_index::clear_containers()
{
    return file_index_sql::clear_containers(handle(), "file_index");
}

// Replaces the stored description of the backup: each of the two tables is emptied and gets one
// new row.
bool file_index::write_backup_record(const file_index_run &run, const ustring &saveset_name,
                                     const ustring &transaction_id)
{
    const file_index_asset *a = run.asset(transaction_id);
    // Checked before the deletes, so a transaction id without an asset leaves the previous rows in
    // place.
    if (a == nullptr) return false;
    file_index_backup_values row = file_index_backup_row(run, *a, transaction_id);
    exec("DELETE FROM tbl_backups");
    // The transaction id also serves as startTime. Columns declared INTEGER turn bound text that
    // reads as a number into one, so this value, the retention and the end time can be bound as
    // text.
    query(handle(),
          "INSERT INTO tbl_backups( transactionID, savesetName, backupLevel, technology,              "
          "                 startTime, savesetRetention, sizeInBytes, devicePath, zqhostName,        "
          "                        zqUser, subspace, files, mdataFile, xdr, jobId, isbackupdeleted, "
          "naturalId, endTime, basePath)                                VALUES(?1 , ?2 , ?3 , ?4 , ?5 , "
          "?6 , ?7 , ?8 , ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19 )")
        .text(1, transaction_id)
        .text(2, saveset_name)
        .text(3, ustring(a->level == 0 ? "full" : "incr"))
        .text(4, ustring("FBB"))
        .text(5, transaction_id)
        .text(6, row.retention)
        .i64(7, (int64_t)a->backup_size)
        .text(8, run.device_path)
        .text(9, run.appliance_host)
        .text(10, run.appliance_user)
        .text(11, ustring())
        .text(12, row.files_json)
        .text(13, ustring())
        .text(14, ustring())
        .text(15, run.job_id)
        .i32(16, 0)
        .text(17, a->natural_id)
        .text(18, row.endtime)
        .text(19, run.client_host)
        .step();
    // Within the transaction of open_for_backup the deletes and inserts take effect together at
    // commit.
    exec("DELETE FROM tbl_ss_records");
    query(handle(),
          "INSERT INTO tbl_ss_records (ss_name, ss_time, xdr)                                          "
          "VALUES(?1, ?2, ?3)")
        .text(1, saveset_name)
        .text(2, transaction_id)
        .blob(3, row.ssblob)
        .step();
    return true;
}

// Nothing is stored in this schema; true lets the caller carry on.
bool file_index::insert_bmr_metadata(const file_index_writers &, int)
{
    return true;
}

// mark_current for callers that want an answer instead of an exception. why is filled when the
// answer is false.
bool file_index_impl::keep_current(const ustring &id, ustring &why)
{
    try {
        mark_current(id);
    } catch (const Exception &x) {
        // Entered already (a cycle that ran its first step twice): nothing lost.
        if (x.errcode() == SQLITE_CONSTRAINT_PRIMARYKEY || x.errcode() == SQLITE_CONSTRAINT_UNIQUE)
            return true;
        why = x.what();
        return false;
    } catch (const std::exception &x) {
        why = x.what();
        return false;
    }
    return true;
}

void file_index::mark_current(const ustring &id)
{
    // A fresh index drops nothing at commit, so it keeps no such list.
    if (!tracking) return;
    // A second entry of the same id breaks the primary key of the temporary table; keep_current
    // accepts that case, while a direct caller gets the exception.
    query(handle(), "INSERT INTO tbl_curr_backup_records(id) VALUES(?1)").text(1, id).step();
}

// Takes back a mark, so that commit drops the entry's record unless it is marked again. An id that
// was not marked changes nothing.
void file_index::unmark_current(const ustring &id)
{
    if (!tracking) return;
    query(handle(), "DELETE FROM tbl_curr_backup_records WHERE id = ?1").text(1, id).step();
}

// Records that start at or after a given offset move by the shift that belongs to it, and those
// before it stay. The condition looks at the offset alone, not at the container.
void file_index::shift_offsets(const std::map<int64_t, int64_t> &shifts)
{
    file_index_sql::shift_offsets(
        handle(), "UPDATE tbl_file_idx_records SET offset = offset + ?1 WHERE offset >= ?2", shifts);
}

// Registers the previous backup as a container of generation 0. Transaction "1700" gives the name
// "1700.ss"; the new container's id is not handed back.
bool file_index::add_upgrade_container(const ustring &transaction_id, const ustring &path)
{
    uint32_t id = 0;
    return insert_container(ustring::sprintf("%s.ss", transaction_id.c_str()),
                            file_index_sql::previous_backup_size(handle(), transaction_id), path, 0, id);
}

// Compares an element with its stored record by digest. id is set in every case, also for an
// absent entry, so the caller can use it to mark or store the element.
file_index_change file_index::lookup_previous(const DIRELEMp &element, location &loc, file_metadata &md,
                                              uint8_t &found, ustring &id)
{
    const DIRELEM &e = *element;
    id = file_index_path_id(e.getpath());
    hashcode digest;
    e.indexhash(ustring(), digest);
    ustring current = digest.hexdigest();
    found = 0;
    query q(handle(),
            "SELECT hash, metadata, header_size, footer_size, coverage_size,                        "
            "                    offset, checksum, container_id FROM tbl_file_idx_records WHERE id = ?1");
    q.text(1, id);
    if (!q.step()) return file_index_absent;
    // Set for a changed entry too: it says that a record exists, not that it matches.
    found = 1;
    int n = 0;
    const void *blob = q.colblob(1, n);
    unsigned char stored[8] = {0};
    // A blob shorter than the two words it should hold reads as zeros.
    if (blob != nullptr) memcpy(stored, blob, (size_t)std::min(n, 8));
    // Puts the time word that record_step wrote back together from its bytes, low byte first,
    // whatever the byte order of the host.
    md.creationTime = (uint32_t)stored[4] | (uint32_t)stored[5] << 8 | (uint32_t)stored[6] << 16 |
                      (uint32_t)stored[7] << 24;
    // The eight stored bytes hold none of these, so they are zeroed and not left with what the
    // caller had in them.
    md.accessTime = md.modificationTime = md.uid = md.gid = md.mode = 0;
    loc.media = location::media_zqr;
    loc.format = location::format_qmsf;
    // The location is filled for a matching entry alone. After a changed result, loc has just its
    // media and format set by this method.
    if (strcmp(q.coltext(0).c_str(), current.c_str()) != 0) return file_index_changed;
    file_index_sql::fill_location(loc, q.col64(5), q.col64(2), q.col64(3), q.col64(4), q.col64(6),
                                  q.col64(7));
    return file_index_unchanged;
}

// Fetches where a path's data lies. loc is left as it was when there is no record; otherwise its
// media and format remain the caller's.
bool file_index::lookup_by_path(const upath &path, location &loc)
{
    query q(handle(),
            "SELECT size, header_size, footer_size, coverage_size,                                    "
            "        offset, checksum, container_id FROM tbl_file_idx_records WHERE id = ?1");
    q.text(1, file_index_path_id(path));
    if (!q.step()) return false;
    // Column 0 is the size, which is not used here, so the reading starts at 1.
    loc.header_size = q.col64(1);
    loc.footer_size = q.col64(2);
    loc.coverage_size = q.col64(3);
    loc.abs_offset = q.col64(4);
    loc.chktype = 0;
    loc.chksum = (uint32_t)q.col64(5);
    loc.hdrchksum = loc.bdychksum = loc.ftrchksum = 0;
    loc.containerid = (uint32_t)q.col64(6);
    return true;
}

// The top is the row whose parent is the sentinel; if there are several, the first one returned is
// taken.
bool file_index::get_root_element(DIRELEM &element)
{
    query q(handle(), "SELECT * FROM tbl_file_idx_records WHERE parent_id = ?1");
    q.text(1, sentinel_id());
    if (!q.step()) return false;
    DIRELEM e;
    // With SELECT * the positions depend on the table's layout, so columns are found by name.
    e.setname(q.coltext(q.column("file_name")));
    if (!q.isnull(q.column("is_folder"))) e.set_marked_dir();
    e.sethash(hashcode::fromhex(q.coltext(q.column("hash"))));
    e.set_nominalsize((uint64_t)q.col64(q.column("size")));
    location loc;
    file_index_sql::fill_location(loc, q.col64(q.column("offset")), q.col64(q.column("header_size")),
                                  q.col64(q.column("footer_size")), q.col64(q.column("coverage_size")),
                                  q.col64(q.column("checksum")), q.col64(q.column("container_id")));
    e.set_location(loc, true);
    // Assigned at the end, so a read that throws leaves the caller's element as it was.
    element = e;
    return true;
}

bool file_index::get_root_elements(std::map<uint32_t, DIRELEM> &roots)
{
    DIRELEM e;
    if (!get_root_element(e)) return false;
    // This schema knows one top element and files it under key 1. An entry the caller already has
    // there is kept.
    if (roots.find(1) == roots.end()) roots.emplace(1, e);
    return true;
}

bool file_index::get_root_coverage(int64_t &size)
{
    return file_index_sql::root_coverage(*this, "file_index", size);
}

// Lists the containers in id order, which is the order in which they were added. Ids and sizes are
// returned as decimal text.
std::vector<file_index_container> file_index::list_containers(int)
{
    std::vector<file_index_container> out;
    query q(handle(), "SELECT id, name, size, path, generation FROM tbl_containers ORDER BY id");
    while (q.step())
        out.push_back({ustring::sprintf("%lld", (long long)q.col64(0)), q.coltext(1),
                       ustring::sprintf("%lld", (long long)q.col64(2)), q.coltext(3), (int32_t)q.col64(4)});
    return out;
}

// Appends to offsets without clearing it, in ascending order and with duplicates kept. A container
// without records still gives true.
bool file_index::get_container_offsets(uint32_t container_id, std::list<int64_t> &offsets)
{
    query q(handle(), "SELECT offset FROM tbl_file_idx_records WHERE container_id = ?1 ORDER BY offset ASC");
    q.i64(1, container_id);
    while (q.step())
        offsets.push_back(q.col64(0));
    return true;
}

// There is no such index in this schema, and the output is not touched.
bool file_index::get_rec_index(const char *, int64_t &)
{
    return false;
}

// Adds one record to the selection and, for a folder, all that lies below it. A folder with a
// header of 100 and a footer of 20 that holds one file of coverage 500 adds 620 to total.
void file_index::select_one(const ustring &id, bool is_folder, int64_t header, int64_t footer,
                            int64_t coverage, int64_t offset, uint32_t container,
                            file_index_container_offsets &offsets, uint64_t &total,
                            std::set<std::string> &visited)
{
    offsets[container].insert(offset);
    if (!is_folder) {
        total += (uint64_t)coverage;
        return;
    }
    // A folder counts its header and footer alone, because its contents are counted one by one in
    // select_below.
    total += (uint64_t)(header + footer);
    select_below(id, offsets, total, visited);
}

void file_index::select_below(const ustring &parent_id, file_index_container_offsets &offsets,
                              uint64_t &total, std::set<std::string> &visited)
{
    // A damaged index whose parent links form a ring is walked once.
    if (!visited.insert(parent_id.tostdstring()).second) return;
    struct row {
        ustring id;
        bool folder;
        int64_t header, footer, coverage, offset, container;
    };
    // The rows are read in full and the statement is closed before the descent, so a deep tree
    // does not hold one open statement per level.
    std::vector<row> rows;
    {
        query q(handle(),
                "SELECT id, is_folder, header_size, footer_size, coverage_size, offset, container_id "
                "FROM tbl_file_idx_records WHERE parent_id = ?1");
        q.text(1, parent_id);
        while (q.step())
            rows.push_back(
                {q.coltext(0), q.col64(1) != 0, q.col64(2), q.col64(3), q.col64(4), q.col64(5), q.col64(6)});
    }
    for (const row &r : rows)
        select_one(r.id, r.folder, r.header, r.footer, r.coverage, r.offset, (uint32_t)r.container, offsets,
                   total, visited);
}

// Selects the requested paths with everything below them. offsets, total and chosen are added to,
// not reset, and requested comes back holding the paths without a record.
bool file_index::select_paths(std::vector<upath> &requested, std::vector<upath> &,
                              file_index_selection &chosen, file_index_container_offsets &offsets,
                              uint64_t &total, bool, bool)
{
    std::vector<upath> missing;
    // Shared by all requested paths: a folder whose children were walked for one path is not
    // walked again for a later one.
    std::set<std::string> visited;
    for (const upath &p : requested) {
        ustring id = file_index_path_id(p);
        query q(handle(),
                "SELECT id, is_folder, header_size, footer_size, coverage_size, offset, container_id "
                "FROM tbl_file_idx_records WHERE id = ?1");
        q.text(1, id);
        bool found = false, folder = false;
        // The id is the primary key, so this runs once at most.
        while (q.step()) {
            found = true;
            folder = q.col64(1) != 0;
            select_one(q.coltext(0), folder, q.col64(2), q.col64(3), q.col64(4), q.col64(5),
                       (uint32_t)q.col64(6), offsets, total, visited);
        }
        if (found)
            chosen.push_back({p, folder});
        else
            missing.push_back(p);
    }
    requested = missing;
    return true;
}

// Selects what lies below the parent; the parent's own offset, header and footer are not included.
bool file_index::select_children(const ustring &parent_id, std::vector<upath> &,
                                 file_index_container_offsets &offsets, uint64_t &total, bool)
{
    std::set<std::string> visited;
    select_below(parent_id, offsets, total, visited);
    return true;
}

// Looks up the named paths alone and does not descend into folders. The paths not found are left
// in requested.
bool file_index::query_file_locations(std::vector<upath> &requested,
                                      std::vector<file_index_file_location> &entries, uint64_t &total, bool)
{
    std::vector<upath> missing;
    for (const upath &p : requested) {
        query q(handle(), "SELECT offset, is_folder, coverage_size FROM tbl_file_idx_records WHERE id = ?1");
        q.text(1, file_index_path_id(p));
        if (!q.step()) {
            missing.push_back(p);
            continue;
        }
        entries.push_back({p.image('/'), q.col64(1) != 0, q.col64(0), q.col64(2)});
        // For a folder this is its stored coverage, unlike in select_one, which counts a folder by
        // header and footer.
        total += (uint64_t)q.col64(2);
    }
    requested = missing;
    // False if entries is empty at the end. As the vector is not cleared, entries from an earlier
    // call make this true as well.
    return !entries.empty();
}

// Climbs from a record to the top and puts each name in front of the text. For c in b below the
// top "/srv" the text grows from "c/" to "b/c/" to "/srv/b/c/", and the last slash is then cut
// off.
upath file_index::path_of_id(const ustring &start)
{
    ustring top = sentinel_id();
    std::set<std::string> seen;
    ustring id = start;
    std::string text;
    // An id met again ends the climb, so a ring of parent links cannot hold it for ever.
    while (seen.insert(id.tostdstring()).second) {
        query q(handle(), "SELECT file_name, parent_id FROM tbl_file_idx_records WHERE id = ?1");
        q.text(1, id);
        // When a parent's record is missing, the part of the path found so far is returned. An
        // unknown start id gives an empty path.
        if (!q.step()) break;
        text = q.coltext(0).tostdstring() + "/" + text;
        id = q.coltext(1);
        if (id == top) break;
    }
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    // A bare drive such as "C:" gets its slash back, which the loop above has cut off.
    if (!text.empty() && text.back() == ':') text += '/';
    return upath(ustring(text.c_str()));
}

// Appends the path of each folder whose record starts at this offset. No match is not an error and
// adds nothing.
bool file_index::get_folders_at(int64_t offset, uint32_t container_id, std::vector<ustring> &paths)
{
    // The ids are gathered first, so this statement is closed before path_of_id runs its own.
    std::vector<ustring> ids;
    {
        query q(
            handle(),
            "SELECT id FROM tbl_file_idx_records WHERE container_id = ?1 AND offset = ?2 AND is_folder = 1");
        q.i64(1, container_id).i64(2, offset);
        while (q.step())
            ids.push_back(q.coltext(0));
    }
    for (const ustring &id : ids)
        paths.push_back(path_of_id(id).image('/'));
    return true;
}

void file_index::get_total_size(uint64_t &size)
{
    query q(handle(), "SELECT SUM(size) FROM tbl_containers");
    // SUM gives one row even when the table is empty, so the 0 on the right covers just the case
    // of no row at all.
    size = q.step() ? (uint64_t)q.col64(0) : 0;
}

// This schema keeps no writer data. This method and the next two leave their outputs untouched.
bool file_index::get_all_writer_names(stringlist &)
{
    return false;
}
bool file_index::get_vss_writer_metadata(const ustring &, ustring &)
{
    return false;
}
void file_index::get_writer_prot_files(const ustring &, std::vector<ustring> &) {}
// From here to next_crawl_child the methods throw ENOSYS. A caller thus cannot mistake a schema
// without crawl data for a backup without entries.
bool file_index::get_dirent_strcuture_metadata(file_index_crawl_entry &, int64_t)
{
    throw ufailure(ENOSYS, no_crawl);
}
bool file_index::get_crawl_file_name(file_index_crawl_entry &, int64_t)
{
    throw ufailure(ENOSYS, no_crawl);
}
bool file_index::get_crawl_entry(file_index_crawl_entry &, int64_t, bool)
{
    throw ufailure(ENOSYS, no_crawl);
}
int64_t file_index::get_crawl_count()
{
    throw ufailure(ENOSYS, no_crawl);
}
uint64_t file_index::get_max_container_id()
{
    throw ufailure(ENOSYS, "No implementaion for file_index::get_max_container_id()");
}
bool file_index::next_child_record(const ustring &, int64_t &, ustring &, uint8_t &)
{
    throw ufailure(ENOSYS, no_crawl);
}
bool file_index::get_record_stats(int64_t, int64_t &, location &, file_metadata &)
{
    throw ufailure(ENOSYS, no_crawl);
}
void file_index::get_crawl_type(const ustring &, ustring &)
{
    throw ufailure(ENOSYS, no_crawl);
}
bool file_index::merge_crawl_data(const ustring &)
{
    throw ufailure(ENOSYS, no_crawl);
}
bool file_index::sort_crawl_data()
{
    throw ufailure(ENOSYS, no_crawl);
}
// file_index_impl::create_parent_id_index ends up here, so it throws as well for an index of this
// schema.
bool file_index::create_parent_index()
{
    throw ufailure(ENOSYS, no_crawl);
}
bool file_index::drop_parent_index()
{
    throw ufailure(ENOSYS, no_crawl);
}
bool file_index::next_crawl_child(const ustring &, int64_t &, ustring &, ustring &)
{
    throw ufailure(ENOSYS, no_crawl);
}

// ---------------------------------------------------------------- extra members

bool file_index::create_index()
{
    try {
        // Without IF NOT EXISTS a second call fails because the index is there; that is printed
        // and answered with false like other errors, not thrown.
        exec("CREATE INDEX `index_file_idx_records` ON `tbl_file_idx_records` ( `id`, `parent_id`, "
             "`container_id`); ");
    } catch (Exception &e) {
        if (output *o = output::global())
            o->print(0, "Failed to create index for table tbl_file_idx_records. Message: %s. Result: %d",
                     e.what(), e.errcode());
        return false;
    }
    return true;
}

// Removes an element's record, and for a directory what lies below it. The answer is true even
// when there was no such record.
bool file_index::delete_record(const DIRELEM &element, bool recursive)
{
    ustring id = file_index_path_id(element.getpath());
    if (element.isdir()) {
        if (recursive) {
            delete_children(id, true);
        } else {
            // Without recursive just the direct children go; records deeper down are not touched.
            query q(handle(), "DELETE FROM tbl_file_idx_records WHERE parent_id = ?1");
            q.text(1, id);
            q.step();
        }
    }
    query q(handle(), "DELETE FROM tbl_file_idx_records WHERE id = ?1");
    q.text(1, id);
    q.step();
    return true;
}

// Starts a deletion with an empty set of visited folders, which the overload below then carries
// through the recursion.
bool file_index::delete_children(const ustring &parent_id, bool flag)
{
    std::set<std::string> visited;
    return delete_children(parent_id, flag, visited);
}

// Deletes everything below parent_id but not the record of parent_id itself, which is left to the
// caller. With flag false it does nothing and answers false.
bool file_index::delete_children(const ustring &parent_id, bool flag, std::set<std::string> &visited)
{
    if (!flag) return false;
    // Parent links that form a ring would recurse without end; nothing is
    // deleted from such an index past the point where the ring shows.
    if (!visited.insert(parent_id.tostdstring()).second)
        throw Exception(SQLITE_CORRUPT,
                        "file index: the parent links form a cycle at " + parent_id.tostdstring());
    // The subfolders must be listed before their rows are deleted, because their ids are the way
    // to the levels below.
    std::vector<std::pair<ustring, bool>> folders;
    {
        query q(handle(),
                "SELECT id, is_folder FROM tbl_file_idx_records WHERE parent_id = ?1 AND is_folder = 1");
        q.text(1, parent_id);
        while (q.step())
            folders.push_back({q.coltext(0), q.col64(1) != 0});
    }
    for (const auto &f : folders)
        delete_children(f.first, f.second, visited);
    // Runs after the recursion, when the subfolders are empty, and removes files and folders of
    // this level together.
    query q(handle(), "DELETE FROM tbl_file_idx_records WHERE parent_id = ?1");
    q.text(1, parent_id);
    q.step();
    return true;
}

// Groups the direct children of a directory by the container that holds them. The elements carry a
// name, a kind, an offset and a container id, and no sizes or checksums.
bool file_index::get_children_by_container(const upath &path,
                                           std::map<uint32_t, std::list<DIRELEMp>> &children)
{
    upath p(path);
    // The id is computed from the path, so "/a/" is first brought to the form "/a".
    p.settrailingsep(false);
    ustring id = file_index_path_id(p);
    {
        query q(handle(), "SELECT * FROM tbl_file_idx_records WHERE id = ?1");
        q.text(1, id);
        // Tells a directory that is not in the index, which gives false, from an empty one, which
        // gives true and no children.
        if (!q.step()) return false;
    }
    query q(handle(),
            "SELECT file_name,is_folder,                                                               "
            "                                                          offset, container_id  FROM "
            "tbl_file_idx_records WHERE parent_id = ?1");
    q.text(1, id);
    while (q.step()) {
        DIRELEMp e(new DIRELEM);
        e->setname(q.coltext(0));
        if (q.col64(1) != 0) e->set_marked_dir();
        location loc;
        loc.abs_offset = q.col64(2);
        loc.containerid = (uint32_t)q.col64(3);
        e->set_location(loc, false);
        children[loc.containerid].push_back(e);
    }
    return true;
}

// Lists the direct children, with more detail for a higher level: names and kinds at 0, the
// location too at 1, and the hash and size as well at 2.
bool file_index::list_children(const DIRELEM &element, std::vector<DIRELEMp> &children, int level)
{
    static const char *const statements[] = {
        "SELECT file_name, is_folder FROM tbl_file_idx_records WHERE parent_id = ?1",
        "SELECT file_name,is_folder,header_size, footer_size, coverage_size,                                 "
        "      "
        "                 offset, checksum, container_id  FROM tbl_file_idx_records WHERE parent_id = ?1",
        "SELECT * FROM tbl_file_idx_records WHERE parent_id = ?1",
    };
    // Brings other levels back to 0, since the value indexes the statements: level 7 lists names
    // and kinds.
    int form = level == 1 || level == 2 ? level : 0;
    query q(handle(), statements[form]);
    q.text(1, file_index_path_id(element.getpath()));
    bool any = false;
    while (q.step()) {
        any = true;
        DIRELEMp e(new DIRELEM);
        if (form == 2) {
            e->setname(q.coltext(q.column("file_name")));
            if (q.col64(q.column("is_folder")) != 0) e->set_marked_dir();
            e->sethash(hashcode::fromhex(q.coltext(q.column("hash"))));
            e->set_nominalsize((uint64_t)q.col64(q.column("size")));
        } else {
            e->setname(q.coltext(0));
            if (q.col64(1) != 0) e->set_marked_dir();
        }
        if (form != 0) {
            location loc;
            // Form 1 reads fixed positions that follow its SELECT list, so the two must be changed
            // together. Form 2 uses SELECT * and asks for the positions by name.
            int h = form == 1 ? 2 : q.column("header_size"), f = form == 1 ? 3 : q.column("footer_size"),
                c = form == 1 ? 4 : q.column("coverage_size"), o = form == 1 ? 5 : q.column("offset"),
                s = form == 1 ? 6 : q.column("checksum"), k = form == 1 ? 7 : q.column("container_id");
            loc.header_size = q.col64(h);
            loc.footer_size = q.col64(f);
            loc.coverage_size = q.col64(c);
            loc.abs_offset = q.col64(o);
            loc.chktype = 0;
            loc.chksum = (uint32_t)q.col64(s);
            loc.hdrchksum = loc.bdychksum = loc.ftrchksum = 0;
            loc.containerid = (uint32_t)q.col64(k);
            e->set_location(loc, false);
        }
        children.push_back(e);
    }
    // False stands for an empty directory and for an unknown one alike; get_children_by_container
    // tells the two apart.
    return any;
}
