// file_index_ex: the file index of the current schema (user_version 10 for
// every new index; 8 and 9 are served as they are). Values are bound only as
// parameters. The statements a backup runs once per record stay prepared on
// the connection until it closes; every other statement is prepared for one
// call and finalised before the operation returns.
//
// Rows read back are outside input: a NULL where a value belongs reads as 0
// or empty text, a metadata text that cannot be read throws Exception
// (SQLITE_CORRUPT) like any other failure of the index, and every walk up
// the parent chain or down through folders visits an id at most once, so a
// damaged index whose parent links form a ring ends the walk.
//
// Thread safety: one thread at a time. After defer_inserts, the records of
// a new index are written by a thread of the object's own; every other use
// of the connection (handle()) first waits until it has written all it was
// given.
#pragma once

#include "quillet/base/sqlitedb.h"
#include "quillet/restore/file_index.h"

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string.h>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace file_index_sql
{
class query;
}

class file_index_ex : public file_index_impl
{
  public:
    // Opens (creating when missing) the database at path; throws Exception.
    // An index from outside the process (the previous backup's, copied from
    // the appliance) is opened hardened and refused unless its schema is an
    // index's (file_index_sql::open_index).
    explicit file_index_ex(const ustring &path, bool fromoutside = false);
    ~file_index_ex() override;
    file_index_ex(const file_index_ex &) = delete;
    file_index_ex &operator=(const file_index_ex &) = delete;

    bool open_for_backup(bool existing, int cache_mb, bool writer_tables, bool persist_skipped) override;
    bool commit() override;
    bool insert_record(const DIRELEMp &element) override;
    void defer_inserts() override;
    bool insert_container(const ustring &name, int64_t size, const ustring &path, int generation,
                          uint32_t &id) override;
    bool update_container(const ustring &id_text, const ustring &name, const ustring &path,
                          int64_t size) override;
    bool clear_containers() override;
    bool update_record(const DIRELEMp &element) override;
    bool write_backup_record(const file_index_run &run, const ustring &saveset_name,
                             const ustring &transaction_id) override;
    bool insert_bmr_metadata(const file_index_writers &writers, int level) override;
    void mark_current(const ustring &id) override;
    void unmark_current(const ustring &id) override;
    void shift_offsets(const std::map<int64_t, int64_t> &shifts) override;
    bool add_upgrade_container(const ustring &transaction_id, const ustring &path) override;
    file_index_change lookup_previous(const DIRELEMp &element, location &loc, file_metadata &md,
                                      uint8_t &found, ustring &id) override;
    bool lookup_by_path(const upath &path, location &loc) override;
    bool get_root_element(DIRELEM &element) override;
    bool get_root_elements(std::map<uint32_t, DIRELEM> &roots) override;
    bool get_root_coverage(int64_t &size) override;
    int get_version() override;
    std::vector<file_index_container> list_containers(int mode) override;
    bool get_container_offsets(uint32_t container_id, std::list<int64_t> &offsets) override;
    bool get_rec_index(const char *id, int64_t &rec_index) override;
    bool select_paths(std::vector<upath> &requested, std::vector<upath> &symlinks,
                      file_index_selection &chosen, file_index_container_offsets &offsets, uint64_t &total,
                      bool flag, bool follow_links) override;
    bool select_children(const ustring &parent_id, std::vector<upath> &symlinks,
                         file_index_container_offsets &offsets, uint64_t &total, bool follow_links) override;
    bool get_folders_at(int64_t offset, uint32_t container_id, std::vector<ustring> &paths) override;
    bool entries_below(const upath &path, std::vector<std::pair<std::string, bool>> &entries) override;
    void stored_files(const std::function<void(const ustring &folder, const ustring &name,
                                               const location &where)> &each) override;
    size_t unsure_locations(std::vector<ustring> &paths, size_t limit) override;
    int locations_sealed() override;
    void get_total_size(uint64_t &size) override;
    bool query_file_locations(std::vector<upath> &requested, std::vector<file_index_file_location> &entries,
                              uint64_t &total, bool flag) override;
    bool get_all_writer_names(stringlist &names) override;
    bool get_vss_writer_metadata(const ustring &writer, ustring &text) override;
    int close() override;
    void get_writer_prot_files(const ustring &writer, std::vector<ustring> &paths) override;
    bool get_dirent_strcuture_metadata(file_index_crawl_entry &entry, int64_t idx) override;
    bool get_crawl_file_name(file_index_crawl_entry &entry, int64_t n) override;
    bool get_crawl_entry(file_index_crawl_entry &entry, int64_t n, bool names_only) override;
    int64_t get_crawl_count() override;
    uint64_t get_max_container_id() override;
    bool next_child_record(const ustring &parent_id, int64_t &cursor, ustring &name,
                           uint8_t &is_folder) override;
    bool get_record_stats(int64_t rec_index, int64_t &size, location &loc, file_metadata &md) override;
    void get_crawl_type(const ustring &name, ustring &type) override;
    bool merge_crawl_data(const ustring &path) override;
    bool sort_crawl_data() override;
    bool create_parent_index() override;
    bool drop_parent_index() override;
    bool next_crawl_child(const ustring &parent, int64_t &cursor, ustring &name, ustring &type) override;

    // The records' names joined from the top down and the path path_of_id
    // gives, by id, as path_of_id met them.
    typedef std::map<std::string, std::pair<ustring, ustring>> id_paths;
    // The record's path relative to the backup, from the top element's name
    // down; a walk that meets a missing record or an id seen before stops
    // with the path built so far. With known, the records met are kept there
    // and the walk up stops at the first one kept before.
    upath path_of_id(const ustring &id, id_paths *known = nullptr);
    // path_of_id cut after "ROOT" (strip_to_root) and appended to out.
    void restore_path_of_id(const ustring &id, std::vector<upath> &out);
    // The text after the first "ROOT", with a leading "/" added when it has
    // none; empty when "ROOT" does not occur or nothing follows it.
    static ustring strip_to_root(const ustring &text);
    // "/C/dir/x" as "C:/dir/x"; empty text for anything without an element
    // after its first separator.
    static ustring drive_path(const ustring &text);

    // Whether update_record and insert_record may use what is known of a
    // row instead of reading it again (on unless turned off); the index's
    // contents are the same either way.
    void set_row_reuse(bool on);

    // What the connection's page caches (the index file's and its temporary
    // database's together) did since it opened: the pages asked for that the
    // caches lacked (read from the files, or new), and the bytes they hold now.
    struct cache_use {
        int64_t misses = 0;
        int64_t bytes = 0;
    };
    cache_use cache_status() const;

  private:
    struct values;
    sqlite3 *handle() const;
    void exec(const char *sql);
    values record_values(const DIRELEM &e);
    bool is_no_incr_writer_file(int64_t rec_index);
    void populate_no_incr_writerlist();
    int64_t rec_index_of(const ustring &id, bool &found);
    // The SQL of insert_record for v, on the connection h with the kept
    // statements stmts (the caller's, or the writer thread's own).
    typedef std::map<const char *, velmo::shared_ptr<sqlite3_stmt>> statements;
    void insert_values(const values &v, sqlite3 *h, statements &stmts);
    static const velmo::shared_ptr<sqlite3_stmt> &prepared_on(sqlite3 *h, statements &stmts, const char *sql);
    // The writer thread of defer_inserts: its queue, and the loop that
    // writes it.
    struct deferred;
    std::unique_ptr<deferred> behind;
    void write_behind();
    // Waits until the writer thread has written everything queued; throws
    // what it failed with. Nothing without the thread, or on it.
    void settle() const;
    // Ends the writer thread (after what is queued), without throwing.
    void stop_behind();
    // Whether the new index may hold a record of path (false: it has none,
    // without asking the writer thread); always true without that thread.
    bool may_hold(const upath &path) const;
    // The record's values but its ids and metadata text, which
    // finish_values makes from what they are made of.
    values record_inputs(const DIRELEM &e);
    void finish_values(values &v) const;
    // The statement of sql (a literal: it is kept by its address), prepared
    // on first use and kept until close.
    const velmo::shared_ptr<sqlite3_stmt> &prepared(const char *sql);
    // Counts one record the run wrote or looked up, and grows the page cache
    // with the number of records so that the pages of the id indexes stay in
    // memory instead of being spilled to the file and read back.
    void record_touched();
    // Sets the page cache to kib when that is more than it has, up to a bound.
    void grow_cache(uint64_t kib, sqlite3 *h = nullptr);
    bool select_record(int64_t rec_index, const ustring &id, bool is_folder, std::vector<upath> &symlinks,
                       file_index_container_offsets &offsets, uint64_t &total, bool follow_links,
                       const ustring *traced, bool &was_folder, std::set<std::string> &visited);
    // Where a record's data lie, as its offset and stats rows say.
    struct record_place {
        bool placed = false; // both rows are there and the offset is not NULL
        int64_t offset = 0, container = 0, header = 0, footer = 0, coverage = 0;
    };
    // select_record with the record's place already read.
    bool select_placed(const ustring &id, bool is_folder, const record_place &place,
                       std::vector<upath> &symlinks, file_index_container_offsets &offsets, uint64_t &total,
                       bool follow_links, const ustring *traced, bool &was_folder,
                       std::set<std::string> &visited);
    // Whether rec_index is the rowid of the records, offsets and stats tables
    // (one INTEGER PRIMARY KEY, not a table without rowid): then each record
    // has at most one row of each, and a folder's children are read with
    // their places in one statement.
    bool places_by_rowid();
    int places_keyed = -1; // places_by_rowid's answer, -1 before it is asked
    void select_below(const ustring &parent_id, std::vector<upath> &symlinks,
                      file_index_container_offsets &offsets, uint64_t &total, bool follow_links,
                      std::set<std::string> &visited);
    bool root_from_record(int64_t rec_index, const ustring &file_name, bool folder_set, DIRELEM &out);

    // What lookup_previous read of a record inside the backup's exclusive
    // transaction, where nothing but this object writes the file: the
    // update_record that follows for the same id need not look the rec_index
    // up again, nor rewrite an offset the row holds already.
    struct record_columns {
        std::array<unsigned char, 20> parent{};
        std::string file_name;
        int is_folder = -1;
        // Read from columns parent (its id's text), name and folder of q.
        void read(const file_index_sql::query &q, int parent, int name, int folder);
        bool same(const values &v) const;
    };
    // The stats row as read: known only where every column read back as
    // the value it holds (texts without a NUL, integers stored as such).
    struct stats_columns {
        bool known = false;
        ustring hash, metadata;
        int64_t size = 0, header = 0, footer = 0, coverage = 0, checksum = 0, container = 0;
        // Read from columns hash, metadata, size, header_size, footer_size,
        // coverage_size, checksum and container_id at first.
        void read(const file_index_sql::query &q, int first);
        // Whether the stats update for v (kept and state as update_record
        // makes them) is sure to change nothing in a row holding these; false
        // whenever that is not certain, and the statement then decides.
        bool same(const values &v, const ustring &kept, uint32_t state) const;
    };
    struct previous_row {
        int64_t rec_index = 0;
        int offset_type = 0; // storage class of the offset read
        int64_t offset = 0;
        // The record's columns as the row holds them (the parent's id as its
        // 20 bytes; is_folder -1 where they are not known): an update that
        // would write the same ones leaves the record and its indexes alone.
        record_columns columns;
        // Likewise its stats: a moved entry's update writes its offset alone.
        stats_columns stats;
    };
    // The metadata text up to the digits of its closing "stateChange"
    // member, with that member's value in state; empty (state 0) when the
    // text does not end with that member.
    static ustring metadata_before_state(const ustring &metadata, uint32_t &state);
    // The seal of every record's container and offset: 31 bits of their
    // digest, never 0 (SQLite's application id, which commit sets to it).
    int32_t location_seal();
    // The id of a path's image, kept for the next entry of the same path
    // (the look-up's and the update's of one entry) or parent (the entries
    // of one folder, one after another).
    struct id_memo {
        ustring text, id;
        bool made = false;
    };
    id_memo own_id, parent_id;
    const ustring &id_of(const ustring &text, id_memo &m);
    // The remembered row of id, or null.
    previous_row *held_row(const ustring &id);
    // Remembers row (moved in) as id's; the row remembered, or null (row
    // left as it was) for an id of another form.
    previous_row *hold_row(const ustring &id, previous_row &&row);
    // Forgets every remembered row and the cached version.
    void forget_held();

    // Rows read ahead in rec_index order, the order the previous backup's
    // walk wrote them and this walk meets them in again: a run holds the
    // rest of one folder's rows and the row that ends them (most often the
    // folder's own). A look-up that finds its entry among the first rows of
    // a run needs no search of the id index. No two runs hold the same row,
    // and a row a look-up did not take first is never written while a run
    // may hold it (update_record of a row not held, shift_offsets and the
    // commit drop every run).
    struct ahead_row {
        ustring id;
        int64_t rec_index = 0;
        int offset_type = 0; // storage class of the offset read
        int64_t offset = 0;
        record_columns columns;
        stats_columns stats;
    };
    // Moves the row of e (whose id is id) out of a run into out, dropping
    // the rows before it; false when no run has it near its front. A row is
    // e's where its name is e's and its id is id.
    bool take_ahead(const DIRELEM &e, const ustring &id, ahead_row &out);
    // Reads the rows after rec_index after, up to the end of their folder's
    // rows, into a run of their own; those rows leave every other run.
    void read_ahead(int64_t after);
    std::vector<std::deque<ahead_row>> ahead;
    size_t ahead_next = 0; // the run the next read replaces once all are in use

    std::unique_ptr<sqlitedb> db; // the connection; null after close
    // Statements kept prepared (declared after db: they are finalised first).
    statements kept;
    // The offsets of consecutive records that all moved by one shift, which
    // one statement writes before the connection is put to any other use
    // (handle()): no statement reads or writes those rows before then, and
    // the commit cannot pass them by. Kept only inside the backup's
    // transaction of an existing index whose offsets are numbered by
    // rec_index (offsets_by_index).
    struct offset_run {
        int64_t first = 0, last = -1, delta = 0;
        bool empty() const { return last < first; }
    };
    mutable offset_run moved;
    // A failed write of a run may have written part of it: from then on the
    // connection refuses every use (its rows are not known) until it closes.
    mutable bool moved_failed = false;
    mutable velmo::shared_ptr<sqlite3_stmt> moved_statement;
    mutable uint64_t moved_runs = 0, moved_rows = 0; // runs written, and their rows
    bool offsets_by_index = false;                   // the offsets table's one key is an INTEGER rec_index
    // Writes the run on h (nothing when there is none); throws Exception.
    void write_moved(sqlite3 *h) const;
    // Takes the offset update of row rec (held as row, now at offset) into
    // the run, writing the run before when rec does not continue it; false
    // (nothing written) where the row's statement must write it instead.
    bool join_moved(int64_t rec, const previous_row &row, int64_t offset);
    bool in_backup = false;  // inside the transaction open_for_backup began
    bool own_schema = false; // the record tables were created on this connection
    int held_version = -1;   // user_version read inside that transaction, -1 until read
    bool holding = true;     // remembered rows are used (tests turn it off to compare)
    typedef std::array<unsigned char, 20> digest;
    struct digest_hash {
        size_t operator()(const digest &d) const
        {
            size_t h;
            memcpy(&h, d.data(), sizeof h); // the bytes of a digest are spread already
            return h;
        }
    };
    // Remembered rows by the 20 bytes of their id (an id of another form is
    // not remembered).
    std::unordered_map<digest, previous_row, digest_hash> held;
    std::deque<digest> held_order;     // oldest first, to bound held
    uint64_t maxcontainer = 0;         // cached highest single-file number, 0 until read
    int32_t lastgeneration = 0;        // generation of the last container added
    bool persist_skipped = false;      // skipped elements get records
    bool existing = false;             // commit drops records not marked current
    uint64_t touched = 0;              // records written or looked up in this run
    uint64_t cache_kib = 0;            // page cache set on the connection, KiB
    std::set<int64_t> no_incr_writers; // writers that do not support incremental backups
    // The records marked current, kept in memory until the commit keeps
    // them and drops the others. A record that is in the table is marked by
    // the bit of its row number (rec_index, where that is the rowid) in
    // marked_rows; of any other the id is kept: one of 40 lower-case hex
    // digits as its 20 bytes, any other as text. The digests sit in one sorted
    // list (20 bytes each, the run's memory stays small) with the latest few
    // in a set merged in now and then; the list grows by blocks, never by a
    // copy of itself.
    std::deque<digest> marked;                          // ascending
    std::unordered_set<digest, digest_hash> marked_new; // not yet merged into marked
    std::set<std::string> marked_other;
    // Moves marked_new into marked.
    void merge_marked();
    std::vector<uint64_t> marked_rows; // bit n: the record of row n is marked
    bool rows_by_index = false;        // rec_index is the records' rowid
    // The row number to mark id's record by, or -1 to keep the id.
    int64_t marked_row_of(const ustring &id);
    // Deletes the records that were not marked, and the marks.
    void drop_unmarked();
};

// The save-set blob: count, then key and value each as a 64-bit
// little-endian length and its bytes, keys in byte order.
std::string file_index_ssblob(const std::map<std::string, std::string> &entries);
// Reads such a blob into entries; false (entries untouched) when a length
// runs past the end, bytes are left over, or a key is not above the one
// before it.
bool file_index_ssblob_read(const void *data, size_t size, std::map<std::string, std::string> &entries);

// The older schema's implementation: one wide records table, a containers
// table numbered by SQLite, and copies of the catalogue and save-set rows.
// open_for_backup upgrades such a file to version 3 or 4. The operations of
// the current schema it lacks answer a fixed value or raise as the
// interface says.
class file_index : public file_index_impl
{
  public:
    // Opens (creating when missing) the database at path; throws Exception.
    // fromoutside as for file_index_ex.
    explicit file_index(const ustring &path, bool fromoutside = false);
    ~file_index() override;
    file_index(const file_index &) = delete;
    file_index &operator=(const file_index &) = delete;

    bool open_for_backup(bool existing, int cache_mb, bool writer_tables, bool persist_skipped) override;
    bool commit() override;
    bool insert_record(const DIRELEMp &element) override;
    bool insert_container(const ustring &name, int64_t size, const ustring &path, int generation,
                          uint32_t &id) override;
    bool update_container(const ustring &id_text, const ustring &name, const ustring &path,
                          int64_t size) override;
    bool clear_containers() override;
    bool update_record(const DIRELEMp &element) override;
    bool write_backup_record(const file_index_run &run, const ustring &saveset_name,
                             const ustring &transaction_id) override;
    bool insert_bmr_metadata(const file_index_writers &writers, int level) override;
    void mark_current(const ustring &id) override;
    void unmark_current(const ustring &id) override;
    void shift_offsets(const std::map<int64_t, int64_t> &shifts) override;
    bool add_upgrade_container(const ustring &transaction_id, const ustring &path) override;
    file_index_change lookup_previous(const DIRELEMp &element, location &loc, file_metadata &md,
                                      uint8_t &found, ustring &id) override;
    bool lookup_by_path(const upath &path, location &loc) override;
    bool get_root_element(DIRELEM &element) override;
    bool get_root_elements(std::map<uint32_t, DIRELEM> &roots) override;
    bool get_root_coverage(int64_t &size) override;
    int get_version() override;
    std::vector<file_index_container> list_containers(int mode) override;
    bool get_container_offsets(uint32_t container_id, std::list<int64_t> &offsets) override;
    bool get_rec_index(const char *id, int64_t &rec_index) override;
    bool select_paths(std::vector<upath> &requested, std::vector<upath> &symlinks,
                      file_index_selection &chosen, file_index_container_offsets &offsets, uint64_t &total,
                      bool flag, bool follow_links) override;
    bool select_children(const ustring &parent_id, std::vector<upath> &symlinks,
                         file_index_container_offsets &offsets, uint64_t &total, bool follow_links) override;
    bool get_folders_at(int64_t offset, uint32_t container_id, std::vector<ustring> &paths) override;
    bool entries_below(const upath &path, std::vector<std::pair<std::string, bool>> &entries) override;
    void get_total_size(uint64_t &size) override;
    bool query_file_locations(std::vector<upath> &requested, std::vector<file_index_file_location> &entries,
                              uint64_t &total, bool flag) override;
    bool get_all_writer_names(stringlist &names) override;
    bool get_vss_writer_metadata(const ustring &writer, ustring &text) override;
    int close() override;
    void get_writer_prot_files(const ustring &writer, std::vector<ustring> &paths) override;
    bool get_dirent_strcuture_metadata(file_index_crawl_entry &entry, int64_t idx) override;
    bool get_crawl_file_name(file_index_crawl_entry &entry, int64_t n) override;
    bool get_crawl_entry(file_index_crawl_entry &entry, int64_t n, bool names_only) override;
    int64_t get_crawl_count() override;
    uint64_t get_max_container_id() override;
    bool next_child_record(const ustring &parent_id, int64_t &cursor, ustring &name,
                           uint8_t &is_folder) override;
    bool get_record_stats(int64_t rec_index, int64_t &size, location &loc, file_metadata &md) override;
    void get_crawl_type(const ustring &name, ustring &type) override;
    bool merge_crawl_data(const ustring &path) override;
    bool sort_crawl_data() override;
    bool create_parent_index() override;
    bool drop_parent_index() override;
    bool next_crawl_child(const ustring &parent, int64_t &cursor, ustring &name, ustring &type) override;

    // The path of a record from the top element's name down; a walk that
    // meets a missing record or an id seen before stops with what it has.
    upath path_of_id(const ustring &id);

    // Extra members (file_index.cpp). Adds the lookup index on id,
    // parent_id and container_id; false (after a line on channel 0) when
    // SQLite refuses it.
    bool create_index();
    // Deletes the element's record; a directory's direct children with it,
    // or with recursive every record below it. True.
    bool delete_record(const DIRELEM &element, bool recursive);
    // Deletes every record below parent_id, deepest levels first; false at
    // once when flag is clear. A damaged index whose parent links form a
    // ring throws Exception (SQLITE_CORRUPT) when the walk meets an id again.
    bool delete_children(const ustring &parent_id, bool flag);
    // The children of path as new elements (name, directory flag, offset and
    // container id), each appended under its container id; false (children
    // untouched) when path has no record.
    bool get_children_by_container(const upath &path, std::map<uint32_t, std::list<DIRELEMp>> &children);
    // Appends a new element per child of element's record, in row order:
    // level 1 with the location, level 2 with hash, size and location too,
    // any other level name and directory flag only. True when there was one.
    bool list_children(const DIRELEM &element, std::vector<DIRELEMp> &children, int level);

  private:
    bool delete_children(const ustring &parent_id, bool flag, std::set<std::string> &visited);
    sqlite3 *handle() const;
    void exec(const char *sql);
    // Adds a column when the stored version is below level; a failure is
    // printed and thrown.
    void add_column(int level, const char *table, const char *column, const char *type, const char *value);
    void record_step(const DIRELEM &e, bool update);
    void select_one(const ustring &id, bool is_folder, int64_t header, int64_t footer, int64_t coverage,
                    int64_t offset, uint32_t container, file_index_container_offsets &offsets,
                    uint64_t &total, std::set<std::string> &visited);
    void select_below(const ustring &parent_id, file_index_container_offsets &offsets, uint64_t &total,
                      std::set<std::string> &visited);

    std::unique_ptr<sqlitedb> db; // the connection; null after close
    bool tracking = false;        // commit drops records not marked current
};

// What the backup row of either schema takes from the run: the catalogue
// files text, the retention and end times, and the save-set blob.
struct file_index_backup_values {
    ustring files_json; // catalogue_files_json of the backup's files
    ustring retention;  // transaction id plus the run's retention, decimal
    ustring endtime;    // now, seconds since 1970
    std::string ssblob; // the save-set attribute blob
};
file_index_backup_values file_index_backup_row(const file_index_run &run, const file_index_asset &asset,
                                               const ustring &transaction_id);
