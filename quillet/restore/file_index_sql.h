// Statement helper shared by the file index's writer and query sides: a
// statement prepared for one call (or one the index keeps prepared for the
// calls it makes once per record), values bound only as parameters, stepped
// and reset inside the operation. Internal to quillet/restore.
#pragma once

#include "quillet/base/sqlitedb.h"
#include "quillet/direlem/location.h"
#include "quillet/restore/file_index.h"
#include "quillet/restore/file_metadata.h"

#include <map>
#include <memory>
#include <string.h>
#include <strings.h>

namespace file_index_sql
{

// The connection of an index file: a new or own one as it is, one from
// outside the process through sqlite_open_untrusted with the table and
// columns every index schema has (a read-only one immutable). Opened without
// SQLite's connection mutex: one thread at a time uses it. Throws Exception.
sqlitedb *open_index(const ustring &path, bool fromoutside, bool readonly = false);

// The entries whose parent links lead to the record id, at any depth, named
// below path; a ring of parent links is walked once.
void entries_below(sqlite3 *db, const ustring &id, const std::string &path,
                   std::vector<std::pair<std::string, bool>> &entries);

// A read transaction over a walk of many statements: SQLite then takes its
// file lock and checks for a journal once, not at every statement. Opened
// only where no transaction is open already, ended with the object; nothing
// is written inside it.
class read_transaction
{
  public:
    explicit read_transaction(sqlite3 *db) : db(sqlite3_get_autocommit(db) ? db : nullptr)
    {
        if (this->db != nullptr && sqlite3_exec(this->db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
            this->db = nullptr;
    }
    ~read_transaction()
    {
        if (db != nullptr && !sqlite3_get_autocommit(db))
            (void)sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    read_transaction(const read_transaction &) = delete;
    read_transaction &operator=(const read_transaction &) = delete;

  private:
    sqlite3 *db;
};

class query
{
  public:
    query(sqlite3 *db, const char *sql) : s(sqlite_statement(db, sql)) {}
    // Over a statement prepared earlier: its bindings cleared, ready to step.
    explicit query(const velmo::shared_ptr<sqlite3_stmt> &prepared) : s(prepared)
    {
        sqlite3_reset(s.get());
        sqlite3_clear_bindings(s.get());
    }
    // A statement left on a row holds its read open: it is reset here.
    ~query() { sqlite3_reset(s.get()); }
    query(const query &) = delete;
    query &operator=(const query &) = delete;
    query &text(int i, const ustring &v)
    {
        return check(sqlite3_bind_text(s.get(), i, v.c_str(), v.length(), SQLITE_TRANSIENT));
    }
    query &i64(int i, int64_t v) { return check(sqlite3_bind_int64(s.get(), i, v)); }
    query &i32(int i, int32_t v) { return check(sqlite3_bind_int(s.get(), i, v)); }
    query &blob(int i, const std::string &v)
    {
        return check(sqlite3_bind_blob(s.get(), i, v.data(), (int)v.size(), SQLITE_TRANSIENT));
    }
    // True on a row; at the end the statement is reset and false returned.
    bool step()
    {
        if (sqlite_step(s) == SQLITE_ROW) return true;
        if (sqlite3_reset(s.get()) != SQLITE_OK) sqlite_throw_db(s.get());
        return false;
    }
    // Column reads; a NULL, or a column the row lacks (-1 from column), reads
    // as 0, empty text or no bytes.
    int64_t col64(int i) const { return has(i) ? sqlite3_column_int64(s.get(), i) : 0; }
    bool isnull(int i) const { return !has(i) || sqlite3_column_type(s.get(), i) == SQLITE_NULL; }
    // SQLite's storage class of the column (SQLITE_NULL for one the row lacks).
    int coltype(int i) const { return has(i) ? sqlite3_column_type(s.get(), i) : SQLITE_NULL; }
    ustring coltext(int i) const
    {
        if (!has(i)) return ustring();
        const unsigned char *t = sqlite3_column_text(s.get(), i);
        if (t == nullptr) return ustring();
        // Up to its first NUL, copied once.
        const char *c = (const char *)t;
        return ustring(c, (int)strnlen(c, (size_t)sqlite3_column_bytes(s.get(), i)));
    }
    // Bytes of the column's text or blob (0 for a NULL or a missing column).
    int colbytes(int i) const { return has(i) ? sqlite3_column_bytes(s.get(), i) : 0; }
    const void *colblob(int i, int &n) const
    {
        n = 0;
        if (!has(i)) return nullptr;
        const void *p = sqlite3_column_blob(s.get(), i);
        n = sqlite3_column_bytes(s.get(), i);
        return p;
    }
    // Column by name (case ignored, as SQLite matches names); -1 when absent.
    int column(const char *name) const
    {
        for (int i = 0; i < sqlite3_column_count(s.get()); i++)
            if (strcasecmp(sqlite3_column_name(s.get(), i), name) == 0) return i;
        return -1;
    }

  private:
    bool has(int i) const { return i >= 0 && i < sqlite3_column_count(s.get()); }
    query &check(int rc)
    {
        if (rc != SQLITE_OK) sqlite_throw_db(s.get());
        return *this;
    }
    velmo::shared_ptr<sqlite3_stmt> s;
};

// A damaged metadata text fails the operation like any SQLite failure.
inline void decode_metadata(const ustring &text, file_metadata &md)
{
    try {
        file_metadata_from_json(text, md);
    } catch (const std::exception &e) {
        throw Exception(SQLITE_CORRUPT, std::string("unreadable record metadata: ") + e.what());
    }
}

// The location of a stored record: the appliance, QMSF, its sizes and place.
inline void fill_location(location &loc, int64_t offset, int64_t header, int64_t footer, int64_t coverage,
                          int64_t checksum, int64_t container)
{
    loc.media = location::media_zqr;
    loc.format = location::format_qmsf;
    loc.header_size = header;
    loc.footer_size = footer;
    loc.coverage_size = coverage;
    loc.abs_offset = offset;
    loc.chktype = 0;
    loc.chksum = (uint32_t)checksum;
    loc.hdrchksum = loc.bdychksum = loc.ftrchksum = 0;
    loc.containerid = (uint32_t)container;
}

// The connection plumbing of both schemas: the open handle (a closed index
// throws), one statement run for its effect, the close that forgets the
// connection, and PRAGMA user_version (-1 without a row).
sqlite3 *open_handle(const std::unique_ptr<sqlitedb> &db);
void exec(sqlite3 *db, const char *sql);
int close_connection(std::unique_ptr<sqlitedb> &db);
int user_version(sqlite3 *db);
// Whether table's primary key is the one column rec_index, declared INTEGER.
bool keyed_by_rec_index(sqlite3 *db, const char *table);

// Operations both schemas share on their containers table and top record;
// who names the class in the debug line of a failure answered with false.
bool update_container(sqlite3 *db, const char *who, const ustring &id_text, const ustring &name,
                      const ustring &path, int64_t size);
bool clear_containers(sqlite3 *db, const char *who);
// sizeInBytes of the backup row of transaction_id (the last one read; 0 when
// none); a table that cannot be read is warned about and reads as 0.
int64_t previous_backup_size(sqlite3 *db, const ustring &transaction_id);
// The coverage of the top element; false when there is none or reading fails.
bool root_coverage(file_index_impl &index, const char *who, int64_t &size);
// Adds each delta to every offset of table at or after its position, in order.
void shift_offsets(sqlite3 *db, const char *sql, const std::map<int64_t, int64_t> &shifts);

} // namespace file_index_sql
