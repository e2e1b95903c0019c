// The current file index: schema, writes during a backup and queries.
#include "quillet/restore/file_index_ex.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/output.h"
#include "quillet/base/platerror.h"
#include "quillet/restore/file_index_sql.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <ctype.h>
#include <errno.h>
#include <exception>
#include <mutex>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>

const char *const file_index_top_sentinel = "00000000-0000-0000-0000-000000000000";

file_index_writer::~file_index_writer() = default;
file_index_impl::~file_index_impl() = default;

ustring file_index_id(const ustring &text)
{
    return lowhash_digest(text.c_str(), (uint32_t)text.length()).hexdigest();
}

ustring file_index_path_id(const upath &path)
{
    return file_index_id(path.image('/'));
}

ustring file_index_security_digest(const DIRELEM &element)
{
    ustring reused;
    if (element.security_reused(reused)) return reused;
    fileref security;
    if (!element.getsecurity(security) || security.isnull()) return ustring();
    ustring bytes;
    security.getdata(bytes);
    if (bytes.empty()) return ustring();
    return lowhash_digest(bytes.c_str(), (uint32_t)bytes.length()).hexdigest();
}

namespace
{

void putmember(std::string &out, const char *key, const char *value)
{
    out += '"';
    out += key;
    out += "\":\"";
    out += value;
    out += '"';
}

void putnumber(std::string &out, const char *key, unsigned long long v)
{
    char buf[24];
    *std::to_chars(buf, buf + sizeof buf - 1, v).ptr = 0;
    putmember(out, key, buf);
}

} // namespace

ustring file_index_metadata_text(const file_metadata &md, const std::vector<int32_t> &codes, bool withcodes,
                                 uint16_t statechange)
{
    // Anything that would need escaping takes the library's path.
    for (const char *p = md.securityHash.c_str(); *p != 0; p++)
        if (!isalnum((unsigned char)*p)) return file_metadata_to_json(md, codes, withcodes, statechange);
    std::string out;
    out.reserve(256);
    out += "{\"metadata\":{";
    putnumber(out, "creationTime", md.creationTime);
    out += ',';
    putnumber(out, "modificationTime", md.modificationTime);
    out += ',';
    putnumber(out, "accessTime", md.accessTime);
    out += ',';
    putnumber(out, "uid", md.uid);
    out += ',';
    putnumber(out, "gid", md.gid);
    out += ',';
    putnumber(out, "mode", md.mode);
    out += ',';
    if (md.dataAtRecord) {
        putmember(out, "dataAtRecord", "1");
    } else {
        char id[16];
        snprintf(id, sizeof id, "%d", md.dataContainerId);
        putmember(out, "dataContainerId", id);
        out += ',';
        putnumber(out, "dataOffset", md.dataOffset);
    }
    out += ',';
    putnumber(out, "dataCoverage", md.dataCoverage);
    if (!md.securityHash.empty()) {
        out += ',';
        putmember(out, "securityHash", md.securityHash.c_str());
    }
    if (withcodes && !codes.empty()) {
        out += ",\"skippedErrorCodes\":[";
        for (size_t i = 0; i < codes.size(); i++) {
            char code[16];
            snprintf(code, sizeof code, "%s\"%d\"", i == 0 ? "" : ",", codes[i]);
            out += code;
        }
        out += ']';
    }
    out += ',';
    putnumber(out, "stateChange", statechange);
    out += "}}";
    if (out.size() > (size_t)file_metadata_maxtext) out.resize((size_t)file_metadata_maxtext);
    return ustring(out.c_str());
}

const file_index_asset *file_index_run::asset(const ustring &transaction_id) const
{
    auto it = assets.find(transaction_id.tolower().tostdstring());
    return it == assets.end() ? nullptr : &it->second;
}

namespace
{

const int current_version = 10;

void say(int channel, const ustring &text)
{
    output *o = output::global();
    if (o != nullptr) o->print(channel, "%s", text.c_str());
}

void put64(std::string &out, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        out.push_back((char)(v >> (8 * i)));
}

} // namespace

using file_index_sql::decode_metadata;
using file_index_sql::fill_location;
using file_index_sql::query;

// ---------------------------------------------------------------- save-set blob

std::string file_index_ssblob(const std::map<std::string, std::string> &entries)
{
    std::string out;
    put64(out, entries.size());
    for (const auto &kv : entries) {
        put64(out, kv.first.size());
        out += kv.first;
        put64(out, kv.second.size());
        out += kv.second;
    }
    return out;
}

bool file_index_ssblob_read(const void *data, size_t size, std::map<std::string, std::string> &entries)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t pos = 0;
    auto get64 = [&](uint64_t &v) {
        if (size - pos < 8) return false;
        v = 0;
        for (int i = 0; i < 8; i++)
            v |= (uint64_t)p[pos + i] << (8 * i);
        pos += 8;
        return true;
    };
    auto getbytes = [&](std::string &s) {
        uint64_t n;
        if (!get64(n) || n > size - pos) return false;
        s.assign((const char *)p + pos, (size_t)n);
        pos += (size_t)n;
        return true;
    };
    uint64_t count;
    if (!get64(count)) return false;
    // Every entry takes at least its two length words.
    if (count > (size - pos) / 16) return false;
    std::map<std::string, std::string> read;
    for (uint64_t i = 0; i < count; i++) {
        std::string k, v;
        if (!getbytes(k) || !getbytes(v)) return false;
        // The writer puts keys in strictly ascending byte order.
        if (!read.empty() && !(read.rbegin()->first < k)) return false;
        read.emplace_hint(read.end(), std::move(k), std::move(v));
    }
    if (pos != size) return false;
    entries.swap(read);
    return true;
}

// ---------------------------------------------------------------- connection

file_index_ex::file_index_ex(const ustring &path, bool fromoutside)
    : db(file_index_sql::open_index(path, fromoutside))
{
}

sqlite3 *file_index_ex::handle() const
{
    settle();
    sqlite3 *h = file_index_sql::open_handle(db);
    if (!moved.empty() || moved_failed) write_moved(h);
    return h;
}

void file_index_ex::write_moved(sqlite3 *h) const
{
    if (moved_failed) throw Exception(SQLITE_ERROR, "the records' moved offsets could not be written");
    if (moved.empty()) return;
    offset_run run = moved;
    moved = offset_run();
    moved_failed = true;
    if (!moved_statement)
        moved_statement = sqlite_statement(
            h, "UPDATE tbl_file_idx_offsets SET offset = offset + ?1 WHERE rec_index BETWEEN ?2 AND ?3");
    query(moved_statement).i64(1, run.delta).i64(2, run.first).i64(3, run.last).step();
    // Each row of the run was read in this transaction with its offset.
    if (sqlite3_changes(h) != run.last - run.first + 1)
        throw Exception(SQLITE_CORRUPT, "the records' moved offsets are not where they were read");
    moved_failed = false;
    moved_runs++;
    moved_rows += (uint64_t)(run.last - run.first + 1);
}

bool file_index_ex::join_moved(int64_t rec, const previous_row &row, int64_t offset)
{
    int64_t delta = 0;
    if (!in_backup || !offsets_by_index || behind || moved_failed || row.offset_type != SQLITE_INTEGER ||
        __builtin_sub_overflow(offset, row.offset, &delta) || delta == 0)
        return false;
    if (!moved.empty() && rec == moved.last + 1 && delta == moved.delta) {
        moved.last = rec;
        return true;
    }
    if (!moved.empty()) (void)handle(); // writes the run before
    moved.first = moved.last = rec;
    moved.delta = delta;
    return true;
}

void file_index_ex::exec(const char *sql)
{
    file_index_sql::exec(handle(), sql);
}

int file_index_ex::close()
{
    int failed = SQLITE_OK;
    try {
        settle();
    } catch (const Exception &e) {
        failed = e.errcode() != SQLITE_OK ? e.errcode() : SQLITE_ERROR;
    }
    stop_behind();
    forget_held();
    in_backup = false;
    held_version = -1;
    // A run not written belongs to a transaction that was not committed.
    moved = offset_run();
    moved_failed = false;
    places_keyed = -1;
    // The connection cannot close while a statement of it is still prepared.
    kept.clear();
    moved_statement.reset();
    int rc = file_index_sql::close_connection(db);
    return failed != SQLITE_OK ? failed : rc;
}

int file_index_ex::get_version()
{
    // Inside the backup's exclusive transaction only open_for_backup sets it.
    if (held_version >= 0) return held_version;
    query q(prepared("PRAGMA user_version;"));
    int found = -1;
    while (q.step())
        found = (int)q.col64(0);
    if (in_backup && holding) held_version = found;
    return found;
}

void file_index_ex::set_row_reuse(bool on)
{
    settle();
    stop_behind();
    holding = on;
    forget_held();
    held_version = -1;
}

file_index_ex::cache_use file_index_ex::cache_status() const
{
    cache_use u;
    int cur = 0, high = 0;
    if (sqlite3_db_status(handle(), SQLITE_DBSTATUS_CACHE_MISS, &cur, &high, 0) == SQLITE_OK) u.misses = cur;
    if (sqlite3_db_status(handle(), SQLITE_DBSTATUS_CACHE_USED, &cur, &high, 0) == SQLITE_OK) u.bytes = cur;
    return u;
}

namespace
{
// Rows remembered between a lookup and its update; a lookup that no update
// follows (data left where it was) drops out after so many others.
const size_t held_rows = 4096;

int hexvalue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Marks gathered in the set before they are merged into the sorted list.
const size_t marked_batch = 4096;
// Records marked by their row number only below this one (a bit each, 8 MiB
// at most); a mark of a record beyond keeps its id.
const int64_t marked_rows_bound = (int64_t)1 << 26;

// The 20 bytes of an id of 40 lower-case hex digits; false for any other text.
bool iddigest(const char *t, size_t n, std::array<unsigned char, 20> &d)
{
    if (t == nullptr || n != 40) return false;
    for (int i = 0; i < 20; i++) {
        int hi = hexvalue(t[2 * i]), lo = hexvalue(t[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        d[(size_t)i] = (unsigned char)(hi << 4 | lo);
    }
    return true;
}

bool iddigest(const ustring &id, std::array<unsigned char, 20> &d)
{
    return iddigest(id.c_str(), id.length(), d);
}

// Where in e's name the name its record holds begins: after the last
// separator; a top element's record holds its whole name.
unsigned record_name_at(const DIRELEM &e)
{
    int slash = e.getname().rfindchar('/');
    return !e.is_marked() && slash >= 0 ? (unsigned)slash + 1 : 0;
}
} // namespace

file_index_ex::previous_row *file_index_ex::held_row(const ustring &id)
{
    digest key;
    if (held.empty() || !iddigest(id, key)) return nullptr;
    auto at = held.find(key);
    return at == held.end() ? nullptr : &at->second;
}

file_index_ex::previous_row *file_index_ex::hold_row(const ustring &id, previous_row &&row)
{
    digest key;
    if (!iddigest(id, key)) return nullptr;
    if (held.size() >= held_rows) {
        // Keys of entries dropped or replaced meanwhile may erase a newer
        // entry early: that costs a lookup, never a wrong row.
        held.erase(held_order.front());
        held_order.pop_front();
    }
    previous_row &kept = held[key] = std::move(row);
    held_order.push_back(key);
    return &kept;
}

void file_index_ex::forget_held()
{
    held.clear();
    held_order.clear();
    ahead.clear();
    ahead_next = 0;
}

namespace
{
// Runs kept at once (folders walked side by side on parallel paths), rows a
// run reads at most (a larger folder's rows take more reads), and how far
// into a run a look-up searches (rows of entries gone since the previous
// backup are passed over).
const size_t ahead_runs = 8;
const int ahead_rows = 64;
const size_t ahead_window = 8;
} // namespace

bool file_index_ex::take_ahead(const DIRELEM &e, const ustring &id, ahead_row &out)
{
    unsigned at = record_name_at(e);
    const char *name = e.getname().c_str() + at;
    size_t m = (size_t)e.getname().length() - at;
    for (std::deque<ahead_row> &run : ahead) {
        size_t n = std::min(run.size(), ahead_window);
        for (size_t k = 0; k < n; k++) {
            const ahead_row &row = run[k];
            // The folder's rows in their stored order: the entry's is the
            // next of its name (rows of entries gone since are passed
            // over). A row whose columns are not known is matched by id.
            bool named = row.columns.is_folder >= 0;
            if (named &&
                (row.columns.file_name.size() != m || memcmp(row.columns.file_name.data(), name, m) != 0))
                continue;
            // Its id must be the digest of the entry's path: a row of that
            // name that is another's (a damaged row, a folder of the same
            // name elsewhere) leaves the entry to the search by id.
            if (!(row.id == id)) {
                if (named) break;
                continue;
            }
            out = std::move(run[k]);
            run.erase(run.begin(), run.begin() + (ptrdiff_t)k + 1);
            return true;
        }
    }
    return false;
}

void file_index_ex::read_ahead(int64_t after)
{
    std::deque<ahead_row> run;
    query q(prepared("SELECT r.id, r.rec_index, o.offset, s.hash, s.metadata, s.size, s.header_size, "
                     "s.footer_size, s.coverage_size, s.checksum, s.container_id, r.parent_id, r.file_name, "
                     "r.is_folder FROM tbl_file_idx_records r "
                     "JOIN tbl_file_idx_offsets o ON o.rec_index = r.rec_index "
                     "JOIN tbl_file_idx_stats s ON s.rec_index = r.rec_index WHERE r.rec_index > ?1 "
                     "ORDER BY r.rec_index LIMIT ?2"));
    q.i64(1, after).i32(2, ahead_rows);
    while (q.step()) {
        ahead_row r;
        r.id = q.coltext(0);
        r.rec_index = q.col64(1);
        r.offset_type = q.coltype(2);
        r.offset = q.col64(2);
        r.stats.read(q, 3);
        r.columns.read(q, 11, 12, 13);
        // A row of another folder than the one before it ends the folder's
        // rows: it is kept (most often the folder's own, looked up at the
        // folder's end) and ends the read. Rows whose columns are not known
        // are read up to the bound.
        bool ends = !run.empty() && r.columns.is_folder >= 0 && run.back().columns.is_folder >= 0 &&
                    r.columns.parent != run.back().columns.parent;
        run.push_back(std::move(r));
        if (ends) break;
    }
    if (run.empty()) return;
    // The row just read by its id and the rows now read leave every other
    // run, so that no copy of a row outlives its update; the rest of those
    // runs stays.
    int64_t hi = run.back().rec_index;
    size_t slot = ahead.size();
    for (size_t k = 0; k < ahead.size(); k++) {
        std::deque<ahead_row> &other = ahead[k];
        if (!other.empty() && other.front().rec_index <= hi && other.back().rec_index >= after) {
            auto from = std::lower_bound(other.begin(), other.end(), after,
                                         [](const ahead_row &a, int64_t v) { return a.rec_index < v; });
            auto to = std::upper_bound(from, other.end(), hi,
                                       [](int64_t v, const ahead_row &a) { return v < a.rec_index; });
            other.erase(from, to);
        }
        if (other.empty() && slot == ahead.size()) slot = k;
    }
    if (slot == ahead.size() && ahead.size() >= ahead_runs) {
        slot = ahead_next;
        ahead_next = (ahead_next + 1) % ahead_runs;
    }
    if (slot == ahead.size())
        ahead.push_back(std::move(run));
    else
        ahead[slot] = std::move(run);
}

const velmo::shared_ptr<sqlite3_stmt> &file_index_ex::prepared(const char *sql)
{
    return prepared_on(handle(), kept, sql);
}

const velmo::shared_ptr<sqlite3_stmt> &file_index_ex::prepared_on(sqlite3 *h, statements &stmts,
                                                                  const char *sql)
{
    auto at = stmts.find(sql);
    if (at == stmts.end()) at = stmts.emplace(sql, sqlite_statement(h, sql)).first;
    return at->second;
}

sqlite3 *file_index_sql::open_handle(const std::unique_ptr<sqlitedb> &db)
{
    if (!db) throw Exception(SQLITE_MISUSE, "file index is closed");
    return db->handle();
}

void file_index_sql::exec(sqlite3 *db, const char *sql)
{
    query q(db, sql);
    (void)q.step();
}

int file_index_sql::close_connection(std::unique_ptr<sqlitedb> &db)
{
    if (!db) return SQLITE_OK;
    int rc = db->close();
    db.reset();
    return rc;
}

int file_index_sql::user_version(sqlite3 *db)
{
    query q(db, "PRAGMA user_version;");
    int version = -1;
    while (q.step())
        version = (int)q.col64(0);
    return version;
}

bool file_index_sql::keyed_by_rec_index(sqlite3 *db, const char *table)
{
    int keys = 0;
    bool rec_key = false;
    query info(db, ustring::sprintf("PRAGMA table_info(%s)", table).c_str());
    while (info.step()) {
        if (info.col64(5) == 0) continue;
        keys++;
        rec_key =
            info.coltext(1) == ustring("rec_index") && strcasecmp(info.coltext(2).c_str(), "INTEGER") == 0;
    }
    return keys == 1 && rec_key;
}

// ---------------------------------------------------------------- writing

struct file_index_ex::values {
    ustring id, parent_id, hash, file_name, metadata;
    int32_t is_folder = 0;
    int64_t size = 0;
    location loc;
    bool skipped = false;
    // What id, parent_id and metadata are made from, until finish_values
    // makes them (on the writer thread for a record written behind).
    bool unfinished = false;
    bool parent_from_text = false;
    ustring id_text, parent_text; // the paths' images
    file_metadata md;
    std::vector<int32_t> codes;
    uint16_t state = 0;
};

void file_index_ex::record_columns::read(const query &q, int parent, int name, int folder)
{
    is_folder = -1;
    if (q.coltype(parent) != SQLITE_TEXT || q.coltype(name) != SQLITE_TEXT ||
        q.coltype(folder) != SQLITE_INTEGER)
        return;
    // The texts are read where the row holds them, without copies.
    int n = 0;
    const char *t = (const char *)q.colblob(parent, n);
    if (!iddigest(t, (size_t)n, this->parent)) return;
    t = (const char *)q.colblob(name, n);
    file_name.assign(t != nullptr ? t : "", (size_t)n);
    is_folder = (int)q.col64(folder);
}

bool file_index_ex::record_columns::same(const values &v) const
{
    digest p;
    return is_folder >= 0 && is_folder == v.is_folder && file_name.size() == (size_t)v.file_name.length() &&
           memcmp(file_name.data(), v.file_name.c_str(), file_name.size()) == 0 && iddigest(v.parent_id, p) &&
           p == parent;
}

namespace
{
bool same_bytes(const ustring &a, const ustring &b)
{
    return a.length() == b.length() && memcmp(a.c_str(), b.c_str(), (size_t)a.length()) == 0;
}

bool ascii(const char *t, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)t[i] >= 0x80) return false;
    return true;
}
} // namespace

void file_index_ex::stats_columns::read(const query &q, int first)
{
    // The storage classes first: a read may convert a column's value.
    known = q.coltype(first) == SQLITE_TEXT && q.coltype(first + 1) == SQLITE_TEXT;
    for (int k = 2; k < 8; k++)
        known = known && q.coltype(first + k) == SQLITE_INTEGER;
    hash = q.coltext(first);
    metadata = q.coltext(first + 1);
    // A text read short (it holds a NUL) is not the text the row holds.
    known =
        known && q.colbytes(first) == (int)hash.length() && q.colbytes(first + 1) == (int)metadata.length();
    int64_t *ints[] = {&size, &header, &footer, &coverage, &checksum, &container};
    for (int k = 0; k < 6; k++)
        *ints[k] = q.col64(first + 2 + k);
}

bool file_index_ex::stats_columns::same(const values &v, const ustring &kept, uint32_t state) const
{
    if (!known || !same_bytes(hash, v.hash) || size != v.size || header != v.loc.header_size ||
        footer != v.loc.footer_size || coverage != v.loc.coverage_size || checksum != (int64_t)v.loc.chksum ||
        container != (int64_t)v.loc.containerid)
        return false;
    if (same_bytes(metadata, v.metadata)) return true;
    // What the statement keeps: the same text up to the digits of
    // "stateChange", and digits of the same three low bits. Only where the
    // texts are plain ASCII, whose characters SQLite counts as bytes.
    const char *m = metadata.c_str(), *k = kept.c_str();
    size_t mn = (size_t)metadata.length(), kn = (size_t)kept.length();
    if (kn == 0 || mn < kn + 4 || !ascii(m, mn) || !ascii(k, kn) || memcmp(m, k, kn) != 0) return false;
    if (memcmp(m + mn - 3, "\"}}", 3) != 0) return false;
    size_t digits = mn - kn - 3;
    if (digits == 0 || digits > 18) return false;
    uint64_t n = 0;
    for (size_t i = kn; i < kn + digits; i++) {
        if (m[i] < '0' || m[i] > '9') return false;
        n = n * 10 + (uint64_t)(m[i] - '0');
    }
    return (n & 7) == (state & 7);
}

file_index_ex::values file_index_ex::record_values(const DIRELEM &e)
{
    values v = record_inputs(e);
    finish_values(v);
    return v;
}

const ustring &file_index_ex::id_of(const ustring &text, id_memo &m)
{
    if (!m.made || !same_bytes(m.text, text)) {
        m.id = file_index_id(text);
        m.text = text;
        m.made = true;
    }
    return m.id;
}

void file_index_ex::finish_values(values &v) const
{
    if (!v.unfinished) return;
    if (v.id.empty()) v.id = file_index_id(v.id_text);
    if (v.parent_from_text) v.parent_id = file_index_id(v.parent_text);
    v.metadata = file_index_metadata_text(v.md, v.codes, persist_skipped, v.state);
    v.unfinished = false;
}

namespace
{
// The image of path's parent, where image is path's own: for a plain path of
// two elements or more it is image up to its last '/', made without a copy of
// the path.
ustring parent_image(const upath &path, const ustring &image)
{
    const upath_base *b = path.getimpl();
    if (b != nullptr && path.kind() == upath::unixkind && b->size() >= 2 &&
        !b->testattr(upath_base::endsWithDirsep)) {
        const ustring &last = b->elements().back();
        size_t n = (size_t)image.length(), l = (size_t)last.length();
        if (l > 0 && n > l && image.c_str()[n - l - 1] == '/' &&
            memcmp(image.c_str() + n - l, last.c_str(), l) == 0)
            return ustring(image.c_str(), (int)(n - l - 1));
    }
    return path.parent().image('/');
}
} // namespace

file_index_ex::values file_index_ex::record_inputs(const DIRELEM &e)
{
    values v;
    v.unfinished = true;
    // The ids are file_index_path_id of the path and of its parent.
    v.id_text = e.getpath().image('/');
    if (e.is_marked()) {
        v.parent_id = file_index_id(file_index_top_sentinel);
    } else {
        v.parent_from_text = true;
        v.parent_text = parent_image(e.getpath(), v.id_text);
    }
    hashcode digest;
    if (get_version() < current_version)
        e.indexhash(ustring(), digest);
    else
        e.indexhash_nouid(ustring(), digest);
    v.hash = digest.hexdigest();
    unsigned at = record_name_at(e);
    v.file_name = at == 0 ? e.getname() : e.getname().substr(at);
    v.is_folder = e.isdir() ? 1 : 0;
    v.size = (int64_t)e.file_size();
    v.loc = e.location();
    v.skipped = e.dont_stat();

    file_metadata &md = v.md;
    uint32_t ctime = 0, atime = 0, third = 0;
    (void)e.get_ext_times32(ctime, atime, third);
    md.creationTime = ctime;
    md.accessTime = atime;
    md.modificationTime = e.base_mtime();
    md.uid = e.get_uid();
    md.gid = e.get_gid();
    md.mode = e.get_mode();
    md.dataContainerId = (int32_t)v.loc.containerid;
    md.dataOffset = (uint64_t)v.loc.abs_offset;
    md.dataCoverage = (uint64_t)v.loc.coverage_size;
    // An entry written without its data (a mode change in a rolled-over
    // container) is located by its own record; its data stay where its
    // previous copy lies, which the prev fields name.
    if (e.get_useelemloc() == 0) {
        md.dataContainerId = (int32_t)e.get_prevcontainer();
        md.dataOffset = e.get_prevoffset();
        md.dataCoverage = e.get_prevlength();
    } else if (!v.skipped) {
        // The data lie in the record's own object: its offset, which every
        // larger object before it moves, is kept in the offsets table alone.
        md.dataAtRecord = true;
    }
    md.securityHash = file_index_security_digest(e);
    int64_t gen = lastgeneration;
    uint32_t state =
        (uint32_t)((gen < 0 ? -gen : gen) << 3) | (e.change_state & 7u) | (gen < 0 ? 0x8000u : 0u);
    v.codes = e.skipped_errors;
    v.state = (uint16_t)state;
    return v;
}

namespace
{

// The page cache a run needs per record: the record's entries in the two
// indexes on its random id (and in the current-backup list of an
// incremental) with the free room of pages split at random places.
const uint64_t cache_bytes_per_record = 160;
// An incremental looks every record of the previous index up by id and
// rewrites it, through its two id indexes: together about a quarter of the
// index file, with room for the pages of its records and the parent index.
const uint64_t cache_share_of_previous = 3;
const uint64_t cache_parts_of_previous = 1;
// How far the cache grows with the records: its pages are held whether or
// not they are used again, and the run's memory stays bounded. Beyond 32 MiB
// a run of 300,000 files took no less time and a run of millions ran out of
// its memory bound. An incremental's look-ups come in the walk's order, read
// ahead by runs of rows: beyond 16 MiB one of 300,000 files took no less time.
const uint64_t cache_grown_kib = 32 * 1024;
const uint64_t cache_grown_incremental_kib = 16 * 1024;
// The cache is looked at once every so many records.
const uint64_t cache_step_records = 4096;

} // namespace

void file_index_ex::grow_cache(uint64_t kib, sqlite3 *h)
{
    kib = std::min(kib, existing ? cache_grown_incremental_kib : cache_grown_kib);
    if (kib <= cache_kib) return;
    cache_kib = kib;
    file_index_sql::exec(h != nullptr ? h : handle(),
                         ustring::sprintf("PRAGMA cache_size = -%llu;", (unsigned long long)kib).c_str());
}

void file_index_ex::record_touched()
{
    // The writer thread counts the records it writes; a look-up in the new
    // index it fills needs no more cache.
    if (behind) return;
    if (++touched % cache_step_records != 0) return;
    grow_cache(touched * cache_bytes_per_record / 1024);
}

bool file_index_ex::open_for_backup(bool existing_index, int cache_mb, bool writer_tables, bool persist)
{
    forget_held();
    in_backup = false;
    own_schema = false;
    held_version = -1;
    places_keyed = -1;
    rows_by_index = false;
    offsets_by_index = false;
    std::vector<uint64_t>().swap(marked_rows);
    try {
        exec("PRAGMA page_size = 4096;");
        exec("PRAGMA foreign_keys = ON;");
        exec("PRAGMA synchronous = OFF;");
        // The working copy is removed whenever its backup fails and is only
        // ever uploaded after its commit: a journal would guard nothing. The
        // hardened connection refuses this pragma, so it is let through once.
        sqlite3_db_config(handle(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
        int journal = sqlite3_exec(handle(), "PRAGMA journal_mode = OFF;", nullptr, nullptr, nullptr);
        sqlite3_db_config(handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        if (journal != SQLITE_OK) throw Exception(journal, sqlite3_errstr(journal));
        // A new index gets the same page cache: the indexes on its random ids are
        // written all over, and SQLite's small default cache would spill their pages
        // and read them back every few records.
        cache_kib = (uint64_t)(cache_mb > 0 ? cache_mb : 0) * 1024ull;
        exec(ustring::sprintf("PRAGMA cache_size = -%llu;", (unsigned long long)cache_kib).c_str());
        if (existing_index) {
            persist_skipped = persist;
            existing = true;
            // The previous index's pages are all looked at from the first record on.
            struct stat st;
            const char *file = sqlite3_db_filename(handle(), "main");
            if (file != nullptr && stat(file, &st) == 0 && st.st_size > 0)
                grow_cache((uint64_t)st.st_size / 1024 * cache_parts_of_previous / cache_share_of_previous);
            query count(handle(),
                        "SELECT count(*) FROM sqlite_master WHERE type ='table' AND name like "
                        "'tbl_file_idx_records' OR name like 'tbl_file_idx_offsets' OR name like "
                        "'tbl_file_idx_stats' OR name like 'tbl_containers' OR name like 'tbl_backups' "
                        "OR name like 'tbl_ss_records'");
            if (!count.step() || count.col64(0) != 6) return false;
            if (writer_tables) populate_no_incr_writerlist();
            // Whether rec_index is the records' row number (declared the
            // table's one INTEGER PRIMARY KEY), so that a mark may be one bit
            // of it; likewise of the offsets: a run of rows is then every
            // rec_index between its first and last.
            rows_by_index = file_index_sql::keyed_by_rec_index(handle(), "tbl_file_idx_records");
            offsets_by_index = file_index_sql::keyed_by_rec_index(handle(), "tbl_file_idx_offsets");
        } else {
            persist_skipped = persist;
            exec("CREATE TABLE tbl_file_idx_records(rec_index INTEGER, id TEXT UNIQUE, parent_id TEXT, "
                 "file_name "
                 "TEXT, is_folder INTEGER, PRIMARY KEY(\"rec_index\"))");
            exec("CREATE INDEX `index_file_idx_records` ON `tbl_file_idx_records` ( `id`, `parent_id`); ");
            exec("CREATE TABLE tbl_file_idx_offsets(rec_index INTEGER REFERENCES "
                 "tbl_file_idx_records(rec_index) "
                 "ON DELETE CASCADE, offset INTEGER, PRIMARY KEY(\"rec_index\"))");
            exec("CREATE TABLE tbl_file_idx_stats(rec_index INTEGER REFERENCES "
                 "tbl_file_idx_records(rec_index) ON "
                 "DELETE CASCADE, hash TEXT, metadata TEXT, size INTEGER, header_size INTEGER, footer_size "
                 "INTEGER, coverage_size INTEGER, checksum INTEGER, container_id INTEGER, PRIMARY "
                 "KEY(\"rec_index\"))");
            exec("CREATE TABLE tbl_containers( id INTEGER PRIMARY KEY AUTOINCREMENT , name TEXT, size "
                 "INTEGER, "
                 "path TEXT, generation INTEGER)");
            exec("CREATE TABLE tbl_ss_records (ss_name TEXT, ss_time INTEGER, xdr BLOB)");
            if (writer_tables) {
                exec("CREATE TABLE tbl_bmr_metadata (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
                     "writer_name "
                     "TEXT, metadata TEXT, type INTEGER, is_selectable INTEGER, support_incr INTEGER)");
                exec("CREATE TABLE tbl_bmr_files (id INTEGER, rec_index INTEGER UNIQUE, FOREIGN "
                     "KEY(\"rec_index\") REFERENCES tbl_file_idx_records(\"rec_index\") ON DELETE CASCADE, "
                     "FOREIGN KEY(\"id\") REFERENCES tbl_bmr_metadata(\"id\") ON DELETE CASCADE)");
            }
            exec(ustring::sprintf("PRAGMA user_version = %d;", current_version).c_str());
            // Created here: no trigger, no conflict clause, rec_index the rowid.
            own_schema = true;
        }
        exec("DROP table IF EXISTS tbl_backups");
        exec(
            "CREATE TABLE tbl_backups( transactionID INTEGER, savesetName TEXT, backupLevel TEXT, technology "
            "TEXT, startTime INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, devicePath TEXT, "
            "zqhostName "
            "TEXT, zqUser TEXT, subspace TEXT, files TEXT, mdataFile TEXT, xdr BLOB, jobId TEXT, "
            "isbackupdeleted "
            "INTEGER, naturalId TEXT, endTime INTEGER, basePath TEXT, mountedOnPath TEXT, mountType TEXT, "
            "mountVersion TEXT)");
        exec("BEGIN EXCLUSIVE TRANSACTION;");
        in_backup = true;
        return true;
    } catch (const Exception &e) {
        debug::print("%s %s (%d)", KP_FUNC, e.what(), e.errcode());
        return false;
    }
}

void file_index_ex::populate_no_incr_writerlist()
{
    debug::print("Entering file_index_ex::populate_no_incr_writerlist");
    query q(handle(), "select id from tbl_bmr_metadata where support_incr = 0");
    while (q.step())
        no_incr_writers.insert(q.col64(0));
    debug::print("Leaving file_index_ex::populate_no_incr_writerlist");
}

int64_t file_index_ex::rec_index_of(const ustring &id, bool &found)
{
    query q(prepared("SELECT rec_index FROM tbl_file_idx_records WHERE id=?1"));
    q.text(1, id);
    found = q.step();
    return found ? q.col64(0) : 0;
}

// The records of a new index queued for the writer thread, at most so many
// at a time: the caller waits for room beyond that, so the queue's memory
// stays small. The writer is woken once a batch is waiting.
const size_t behind_most = 8192;
const size_t behind_batch = 256;

struct file_index_ex::deferred {
    std::mutex lock;
    std::condition_variable wake; // the writer: work or the end
    std::condition_variable room; // the callers: room in the queue, or all written
    // A vector, swapped with the writer's emptied batch: its room is kept, and
    // a record queued costs no allocation of its own.
    std::vector<values> queue;
    bool busy = false; // the writer holds a batch taken from the queue
    bool stop = false;
    std::exception_ptr failed; // the first failure; every write after it is left undone
    // A bit for each value of 24 bits of a hash of the paths handed over
    // (text_bit): a clear bit says the index holds no record of the path.
    std::vector<uint64_t> ids = std::vector<uint64_t>((size_t)1 << 18);
    statements kept; // the writer's own prepared statements
    std::thread thread;
};

file_index_ex::~file_index_ex()
{
    stop_behind();
}

void file_index_ex::defer_inserts()
{
    // Only the record tables made here insert without reading back what they
    // wrote (their rowid is the record's number) and are read by nothing
    // else in the run.
    if (behind || !in_backup || !own_schema || !holding || !db) return;
    behind.reset(new deferred);
    behind->thread = std::thread([this] { write_behind(); });
}

void file_index_ex::write_behind()
{
    deferred &w = *behind;
    sqlite3 *h = db->handle();
    std::vector<values> batch;
    std::unique_lock<std::mutex> hold(w.lock);
    for (;;) {
        w.wake.wait(hold, [&w] { return w.stop || !w.queue.empty(); });
        if (w.queue.empty()) return;
        batch.swap(w.queue);
        w.busy = true;
        bool failed = w.failed != nullptr;
        hold.unlock();
        w.room.notify_all();
        std::exception_ptr now;
        if (!failed) {
            try {
                for (values &v : batch) {
                    if (++touched % cache_step_records == 0)
                        grow_cache(touched * cache_bytes_per_record / 1024, h);
                    finish_values(v);
                    insert_values(v, h, w.kept);
                }
            } catch (const Exception &) {
                now = std::current_exception();
            } catch (const std::exception &x) {
                // Thrown again by the caller's next call, as a failure of the index
                // the commit's callers catch.
                now = std::make_exception_ptr(Exception(SQLITE_ERROR, x.what()));
            } catch (...) { // a writer may raise anything; it becomes the index's failure
                now = std::make_exception_ptr(Exception(SQLITE_ERROR, "the file index's writer failed"));
            }
        }
        batch.clear();
        hold.lock();
        if (now && !w.failed) w.failed = now;
        w.busy = false;
        w.room.notify_all();
    }
}

void file_index_ex::settle() const
{
    deferred *w = behind.get();
    if (w == nullptr || std::this_thread::get_id() == w->thread.get_id()) return;
    std::unique_lock<std::mutex> hold(w->lock);
    if (!w->queue.empty()) w->wake.notify_one();
    w->room.wait(hold, [w] { return w->queue.empty() && !w->busy; });
    if (w->failed) std::rethrow_exception(w->failed);
}

namespace
{
// 24 bits of an FNV-1a hash of a path's image: the bit of the bitmap of ids
// handed to the writer thread.
uint32_t text_bit(const ustring &text)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < (size_t)text.length(); i++)
        h = (h ^ (unsigned char)text.c_str()[i]) * 16777619u;
    return (h ^ (h >> 24)) & 0xffffffu;
}
} // namespace

bool file_index_ex::may_hold(const upath &path) const
{
    const deferred *w = behind.get();
    if (w == nullptr) return true;
    uint32_t bit = text_bit(path.image('/'));
    return (w->ids[bit >> 6] >> (bit & 63) & 1) != 0;
}

void file_index_ex::stop_behind()
{
    if (!behind) return;
    {
        std::lock_guard<std::mutex> hold(behind->lock);
        behind->stop = true;
    }
    behind->wake.notify_one();
    if (behind->thread.joinable()) behind->thread.join();
    // The writer's statements are finalised before the connection closes.
    behind.reset();
}

bool file_index_ex::insert_record(const DIRELEMp &element)
{
    const DIRELEM &e = *element.get();
    if (e.dont_stat() && !persist_skipped) return true;
    if (behind && in_backup) {
        values v = record_inputs(e);
        // Remembered rows are a cache of look-ups: dropped, they cost a look-up.
        if (!held.empty()) {
            held.clear();
            held_order.clear();
        }
        deferred &w = *behind;
        uint32_t bit = text_bit(v.id_text);
        w.ids[bit >> 6] |= (uint64_t)1 << (bit & 63);
        std::unique_lock<std::mutex> hold(w.lock);
        w.room.wait(hold, [&w] { return w.queue.size() < behind_most || w.failed; });
        if (w.failed) std::rethrow_exception(w.failed);
        w.queue.push_back(std::move(v));
        if (!w.busy && w.queue.size() >= behind_batch) w.wake.notify_one();
        return true;
    }
    record_touched();
    values v = record_values(e);
    digest key;
    if (!held.empty() && iddigest(v.id, key)) held.erase(key);
    insert_values(v, handle(), kept);
    return true;
}

void file_index_ex::insert_values(const values &v, sqlite3 *h, statements &stmts)
{
    query(
        prepared_on(h, stmts,
                    "INSERT INTO tbl_file_idx_records(id, parent_id, file_name, is_folder) VALUES(?1 , ?2 , "
                    "?3 , ?4)"))
        .text(1, v.id)
        .text(2, v.parent_id)
        .text(3, v.file_name)
        .i32(4, v.is_folder)
        .step();
    bool found = false;
    int64_t rec = 0;
    // A refused insert has thrown; in the tables made here the row it added
    // is the one the id names, and its rowid is its rec_index.
    if (own_schema && holding && sqlite3_changes(h) == 1) {
        rec = sqlite3_last_insert_rowid(h);
        found = true;
    } else {
        query q(prepared_on(h, stmts, "SELECT rec_index FROM tbl_file_idx_records WHERE id=?1"));
        q.text(1, v.id);
        found = q.step();
        rec = found ? q.col64(0) : 0;
    }
    if (!found) return;
    if (v.skipped) {
        query(prepared_on(h, stmts, "INSERT INTO tbl_file_idx_offsets(rec_index) VALUES(?1)"))
            .i64(1, rec)
            .step();
        query(prepared_on(
                  h, stmts,
                  "INSERT INTO tbl_file_idx_stats(rec_index, hash, metadata, size) VALUES(?1 , ?2 , ?3, ?4)"))
            .i64(1, rec)
            .text(2, v.hash)
            .text(3, v.metadata)
            .i64(4, v.size)
            .step();
        return;
    }
    query(prepared_on(h, stmts, "INSERT INTO tbl_file_idx_offsets(rec_index, offset) VALUES(?1 , ?2)"))
        .i64(1, rec)
        .i64(2, v.loc.abs_offset)
        .step();
    query(prepared_on(
              h, stmts,
              "INSERT INTO tbl_file_idx_stats(rec_index, hash, metadata, size, header_size, footer_size, "
              "coverage_size, checksum, container_id) VALUES(?1 , ?2 , ?3 , ?4 , ?5 , ?6 , ?7 , ?8, ?9)"))
        .i64(1, rec)
        .text(2, v.hash)
        .text(3, v.metadata)
        .i64(4, v.size)
        .i64(5, v.loc.header_size)
        .i64(6, v.loc.footer_size)
        .i64(7, v.loc.coverage_size)
        .i64(8, (int64_t)v.loc.chksum)
        .i64(9, (int64_t)v.loc.containerid)
        .step();
}

bool file_index_ex::update_record(const DIRELEMp &element)
{
    const DIRELEM &e = *element.get();
    if (e.dont_stat() && !persist_skipped) return true;
    values v = record_inputs(e);
    v.id = id_of(v.id_text, own_id);
    if (v.parent_from_text) {
        v.parent_id = id_of(v.parent_text, parent_id);
        v.parent_from_text = false;
    }
    finish_values(v);
    previous_row *row = held_row(v.id);
    // A row no look-up took first may still sit in a run read ahead.
    if (row == nullptr && !ahead.empty()) {
        ahead.clear();
        ahead_next = 0;
    }
    // A held row was read in this transaction, and no row is deleted before
    // the commit: where its record holds these columns already it is not
    // written again. Nor is any other row that holds these values already:
    // the pages of an unchanged folder stay byte for byte those of the
    // previous backup's file, which the appliance then stores once for both.
    bool same = row != nullptr && row->columns.same(v);
    if (!same)
        query(prepared("UPDATE tbl_file_idx_records SET parent_id = ?1, file_name = ?2, is_folder = ?3 WHERE "
                       "id = ?4 AND (parent_id IS NOT ?1 OR file_name IS NOT ?2 OR is_folder IS NOT ?3)"))
            .text(1, v.parent_id)
            .text(2, v.file_name)
            .i32(3, v.is_folder)
            .text(4, v.id)
            .step();
    bool found = false;
    int64_t rec = 0;
    // rec_index never changes inside the transaction: it is the one the
    // lookup read (were the row gone, the updates below would change nothing).
    if (row != nullptr && (same || sqlite3_changes(handle()) <= 1)) {
        if (!same) row->columns.is_folder = -1;
        rec = row->rec_index;
        found = true;
    } else {
        // The statements below then write whatever this row held: what was
        // remembered of it no longer stands for it.
        if (row != nullptr) {
            row->offset_type = 0;
            row->stats.known = false;
        }
        row = nullptr;
        rec = rec_index_of(v.id, found);
    }
    if (!found) return true;
    if (v.skipped) {
        if (row != nullptr && row->offset_type == SQLITE_NULL) {
            // The offset is NULL already.
        } else {
            query(prepared("UPDATE tbl_file_idx_offsets SET offset = NULL WHERE rec_index = ?1"))
                .i64(1, rec)
                .step();
            if (row != nullptr) row->offset_type = SQLITE_NULL;
        }
        query(
            prepared("UPDATE tbl_file_idx_stats SET hash = ?1, metadata = ?2, size = ?3, header_size = NULL, "
                     "footer_size = NULL, coverage_size =NULL, checksum = NULL, container_id = NULL WHERE "
                     "rec_index = ?4"))
            .text(1, v.hash)
            .text(2, v.metadata)
            .i64(3, v.size)
            .i64(4, rec)
            .step();
        if (row != nullptr) row->stats.known = false;
        return true;
    }
    // The metadata's last member, "stateChange", carries the generation of
    // the newest container above its three bits of change state: the
    // generation moves in every run and no reader reads it, so a row equal
    // but for it is not rewritten.
    uint32_t state = 0;
    ustring kept = metadata_before_state(v.metadata, state);
    bool stats_same = row != nullptr && row->stats.same(v, kept, state);
    if (row != nullptr && row->offset_type == SQLITE_INTEGER && row->offset == v.loc.abs_offset) {
        // The row holds this offset already.
    } else if (stats_same && join_moved(rec, *row, v.loc.abs_offset)) {
        // A moved entry's row: its offset is written with the run it is in.
        row->offset_type = own_schema ? SQLITE_INTEGER : 0;
        row->offset = v.loc.abs_offset;
        return true;
    } else {
        query(
            prepared("UPDATE tbl_file_idx_offsets SET offset = ?1 WHERE rec_index = ?2 AND offset IS NOT ?1"))
            .i64(1, v.loc.abs_offset)
            .i64(2, rec)
            .step();
        // What the column makes of the value depends on its declared type.
        if (row != nullptr) row->offset_type = own_schema ? SQLITE_INTEGER : 0;
        if (row != nullptr) row->offset = v.loc.abs_offset;
    }
    // A moved entry's row holds all of these already: its statement is
    // spared, and the entry costs its offset's update alone.
    if (stats_same) return true;
    if (row != nullptr) row->stats.known = false;
    query(
        prepared(
            "UPDATE tbl_file_idx_stats SET hash = ?1, metadata = ?2, size = ?3, header_size = ?4, "
            "footer_size = ?5, coverage_size =?6, checksum = ?7, container_id = ?8 WHERE rec_index = ?9 AND "
            "NOT "
            "(hash IS ?1 AND size IS ?3 AND header_size IS ?4 AND footer_size IS ?5 AND coverage_size IS ?6 "
            "AND "
            "checksum IS ?7 AND container_id IS ?8 AND (metadata IS ?2 OR (length(?10) > 0 AND "
            "substr(metadata, 1, length(?10)) IS ?10 AND substr(metadata, length(?10) + 1) GLOB '[0-9]*\"}}' "
            "AND "
            "substr(metadata, length(?10) + 1, length(metadata) - length(?10) - 3) NOT GLOB '*[^0-9]*' AND "
            "(CAST(substr(metadata, length(?10) + 1, length(metadata) - length(?10) - 3) AS INTEGER) & 7) = "
            "?11)))"))
        .text(1, v.hash)
        .text(2, v.metadata)
        .i64(3, v.size)
        .i64(4, v.loc.header_size)
        .i64(5, v.loc.footer_size)
        .i64(6, v.loc.coverage_size)
        .i64(7, (int64_t)v.loc.chksum)
        .i64(8, (int64_t)v.loc.containerid)
        .i64(9, rec)
        .text(10, kept)
        .i64(11, (int64_t)(state & 7))
        .step();
    return true;
}

int32_t file_index_ex::location_seal()
{
    lowhashguard h;
    query q(handle(), "SELECT o.rec_index, o.offset, s.container_id FROM tbl_file_idx_offsets o "
                      "LEFT JOIN tbl_file_idx_stats s USING(rec_index) ORDER BY o.rec_index");
    std::string run;
    while (q.step()) {
        char row[80];
        int n = snprintf(row, sizeof row, "%lld:%s:%s;", (long long)q.col64(0),
                         q.isnull(1) ? "-" : std::to_string(q.col64(1)).c_str(),
                         q.isnull(2) ? "-" : std::to_string(q.col64(2)).c_str());
        run.append(row, (size_t)n);
        if (run.size() >= 65536) {
            (void)lowhash_update(h.get(), run.data(), (uint32_t)run.size());
            run.clear();
        }
    }
    (void)lowhash_update(h.get(), run.data(), (uint32_t)run.size());
    unsigned char d[hashcode::length];
    if (lowhash_final(h.get(), d) != 1)
        throw Exception(SQLITE_ERROR, "the records' locations cannot be sealed");
    uint32_t seal = ((uint32_t)d[0] << 24 | (uint32_t)d[1] << 16 | (uint32_t)d[2] << 8 | d[3]) & 0x7fffffffu;
    return (int32_t)(seal == 0 ? 1 : seal);
}

int file_index_ex::locations_sealed()
{
    query q(handle(), "PRAGMA application_id;");
    int64_t kept = q.step() ? q.col64(0) : 0;
    q.step();
    if (kept == 0) return -1;
    file_index_sql::read_transaction hold(handle());
    return kept == location_seal() ? 1 : 0;
}

ustring file_index_ex::metadata_before_state(const ustring &metadata, uint32_t &state)
{
    state = 0;
    // {"metadata":{...,"stateChange":"<digits>"}}: the text up to the digits,
    // or nothing when the text does not end so.
    static const char key[] = ",\"stateChange\":\"";
    const char *t = metadata.c_str();
    size_t n = (size_t)metadata.length();
    const char *at = nullptr;
    for (const char *p = strstr(t, key); p != nullptr; p = strstr(p + 1, key))
        at = p;
    if (at == nullptr) return ustring();
    size_t start = (size_t)(at - t) + sizeof key - 1, end = start;
    while (end < n && t[end] >= '0' && t[end] <= '9')
        end++;
    if (end == start || end - start > 9 || n - end != 3 || strcmp(t + end, "\"}}") != 0) return ustring();
    state = (uint32_t)strtoul(t + start, nullptr, 10);
    return ustring(t, (int)start);
}

int64_t file_index_ex::marked_row_of(const ustring &id)
{
    if (!rows_by_index) return -1;
    int64_t row = -1;
    if (const previous_row *held = held_row(id)) {
        row = held->rec_index;
    } else {
        query q(prepared("SELECT rec_index FROM tbl_file_idx_records WHERE id = ?1"));
        q.text(1, id);
        if (q.step() && q.coltype(0) == SQLITE_INTEGER) row = q.col64(0);
    }
    return row >= 0 && row < marked_rows_bound ? row : -1;
}

void file_index_ex::mark_current(const ustring &id)
{
    // A fresh index drops nothing at commit, so it keeps no such list.
    if (!existing) return;
    digest d;
    bool fresh;
    if (iddigest(id, d)) {
        // A record the walk looked up is marked by a bit of its row number;
        // only the id of one without a record yet is kept. Either way a mark
        // of the same id before is found.
        const bool listed = std::binary_search(marked.begin(), marked.end(), d) || marked_new.count(d) != 0;
        const int64_t row = listed ? -1 : marked_row_of(id);
        if (listed) {
            fresh = false;
        } else if (row >= 0) {
            const size_t word = (size_t)row / 64;
            const uint64_t bit = (uint64_t)1 << (row % 64);
            if (marked_rows.size() <= word) marked_rows.resize(std::max(word + 1, marked_rows.size() * 2), 0);
            fresh = (marked_rows[word] & bit) == 0;
            marked_rows[word] |= bit;
        } else {
            fresh = marked_new.insert(d).second;
            if (marked_new.size() >= marked_batch) merge_marked();
        }
    } else {
        fresh = marked_other.insert(std::string(id.c_str(), id.length())).second;
    }
    // As the table's primary key would refuse it.
    if (!fresh)
        throw Exception(SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed: tbl_curr_backup_records.id");
}

void file_index_ex::unmark_current(const ustring &id)
{
    if (!existing) return;
    digest d;
    if (!iddigest(id, d)) {
        marked_other.erase(std::string(id.c_str(), id.length()));
        return;
    }
    marked_new.erase(d);
    auto at = std::lower_bound(marked.begin(), marked.end(), d);
    if (at != marked.end() && *at == d) marked.erase(at);
    const int64_t row = marked_row_of(id);
    if (row >= 0 && (size_t)row / 64 < marked_rows.size())
        marked_rows[(size_t)row / 64] &= ~((uint64_t)1 << (row % 64));
}

void file_index_ex::merge_marked()
{
    size_t before = marked.size();
    // One batch is sorted on its own (a batch's worth of memory), then merged in.
    std::vector<digest> batch(marked_new.begin(), marked_new.end());
    marked_new.clear();
    std::sort(batch.begin(), batch.end());
    marked.insert(marked.end(), batch.begin(), batch.end());
    std::inplace_merge(marked.begin(), marked.begin() + (ptrdiff_t)before, marked.end());
}

void file_index_ex::drop_unmarked()
{
    merge_marked();
    // The records in the order of their ids beside the marks in theirs: one
    // pass over the id index answers every record, and no table of the marks
    // is built (it took a page cache of its own, or spilled). A record goes
    // as "id NOT IN (the marks)" would take it: text that is not marked, a
    // blob, no id only when nothing was marked.
    bool none = marked.empty() && marked_other.empty();
    for (const uint64_t word : marked_rows)
        none = none && word == 0;
    std::vector<int64_t> gone;
    {
        query q(handle(), "SELECT rowid, id FROM tbl_file_idx_records ORDER BY id");
        size_t at = 0;
        digest d, last{};
        while (q.step()) {
            const int type = q.coltype(1);
            const int64_t row = q.col64(0);
            bool keep = false;
            if (row >= 0 && (size_t)row / 64 < marked_rows.size() &&
                (marked_rows[(size_t)row / 64] >> (row % 64) & 1) != 0) {
                keep = true;
            } else if (type == SQLITE_NULL) {
                keep = !none;
            } else if (type != SQLITE_BLOB) {
                int n = 0;
                const char *t = (const char *)q.colblob(1, n);
                if (iddigest(t, (size_t)n, d)) {
                    // Ids of 40 hex digits sort as their bytes do; another
                    // order (a collation of the column) is searched.
                    if (d < last)
                        at = (size_t)(std::lower_bound(marked.begin(), marked.end(), d) - marked.begin());
                    while (at < marked.size() && marked[at] < d)
                        at++;
                    keep = at < marked.size() && marked[at] == d;
                    last = d;
                } else {
                    keep = marked_other.count(std::string(t != nullptr ? t : "", (size_t)n)) != 0;
                }
            }
            if (!keep) gone.push_back(row);
        }
    }
    std::deque<digest>().swap(marked);
    marked_other.clear();
    std::vector<uint64_t>().swap(marked_rows);
    debug::print("%s: %zu records of the previous backup are not in this one", KP_FUNC, gone.size());
    for (const int64_t row : gone)
        query(prepared("DELETE FROM tbl_file_idx_records WHERE rowid = ?1")).i64(1, row).step();
}

bool file_index_ex::insert_container(const ustring &name, int64_t size, const ustring &path, int generation,
                                     uint32_t &id)
{
    try {
        query seq(handle(), "SELECT seq FROM sqlite_sequence WHERE name='tbl_containers'");
        uint32_t n = seq.step() ? (uint32_t)seq.col64(0) : id;
        id = n + 1;
        lastgeneration = generation;
        query(handle(),
              "INSERT INTO tbl_containers(id, name, size, path, generation) VALUES(?1 , ?2 , ?3, ?4, ?5)")
            .i64(1, (int64_t)id)
            .text(2, name)
            .i64(3, size)
            .text(4, path)
            .i32(5, generation)
            .step();
        return true;
    } catch (const Exception &e) {
        debug::print("%s %s (%d)", KP_FUNC, e.what(), e.errcode());
        return false;
    }
}

bool file_index_ex::update_container(const ustring &id_text, const ustring &name, const ustring &path,
                                     int64_t size)
{
    return file_index_sql::update_container(handle(), "file_index_ex", id_text, name, path, size);
}

bool file_index_ex::clear_containers()
{
    return file_index_sql::clear_containers(handle(), "file_index_ex");
}

bool file_index_ex::add_upgrade_container(const ustring &transaction_id, const ustring &path)
{
    uint32_t id = 0;
    return insert_container(ustring::concat(transaction_id, ustring(".ss")),
                            file_index_sql::previous_backup_size(handle(), transaction_id), path, 0, id);
}

void file_index_ex::shift_offsets(const std::map<int64_t, int64_t> &shifts)
{
    forget_held();
    file_index_sql::shift_offsets(
        handle(), "UPDATE tbl_file_idx_offsets SET offset = offset + ?1 WHERE offset >= ?2", shifts);
}

// ---------------------------------------------------------------- shared by both schemas

bool file_index_sql::update_container(sqlite3 *db, const char *who, const ustring &id_text,
                                      const ustring &name, const ustring &path, int64_t size)
{
    if (id_text.empty()) return false;
    try {
        query(db, "UPDATE tbl_containers SET name = ?1, path = ?2, size = ?3 WHERE id = ?4")
            .text(1, name)
            .text(2, path)
            .i64(3, size)
            .text(4, id_text)
            .step();
        return true;
    } catch (const Exception &e) {
        debug::print("%s::update_container %s (%d)", who, e.what(), e.errcode());
        return false;
    }
}

bool file_index_sql::clear_containers(sqlite3 *db, const char *who)
{
    try {
        query(db, "DELETE FROM tbl_containers;").step();
        query(db, "DELETE FROM sqlite_sequence where name='tbl_containers';").step();
        return true;
    } catch (const Exception &e) {
        debug::print("%s::clear_containers %s (%d)", who, e.what(), e.errcode());
        return false;
    }
}

int64_t file_index_sql::previous_backup_size(sqlite3 *db, const ustring &transaction_id)
{
    int64_t size = 0;
    try {
        query q(db, "SELECT sizeInBytes FROM tbl_backups WHERE transactionID = ?1");
        q.text(1, transaction_id);
        while (q.step())
            size = q.col64(0);
    } catch (const Exception &) {
        say(2, "Unable to obtain the previous backup size from tbl_backups while doing first backup after "
               "upgrade, "
               "Using zero as the backup size.");
        size = 0;
    }
    return size;
}

bool file_index_sql::root_coverage(file_index_impl &index, const char *who, int64_t &size)
{
    try {
        DIRELEM e;
        if (!index.get_root_element(e)) return false;
        size = e.location().coverage_size;
        return true;
    } catch (const Exception &e) {
        debug::print("%s::get_root_coverage %s (%d)", who, e.what(), e.errcode());
        return false;
    }
}

void file_index_sql::shift_offsets(sqlite3 *db, const char *sql, const std::map<int64_t, int64_t> &shifts)
{
    for (const auto &s : shifts)
        query(db, sql).i64(1, s.second).i64(2, s.first).step();
}

uint64_t file_index_ex::get_max_container_id()
{
    static const char *const failure = "No implementaion for file_index_ex::get_max_container_id()";
    if (maxcontainer == 0) {
        try {
            query q(handle(),
                    "SELECT container_id FROM tbl_file_idx_stats ORDER BY container_id DESC LIMIT 1");
            if (q.step()) maxcontainer = (uint64_t)q.col64(0);
        } catch (const Exception &) {
            say(1, "Failed to retrieve maximum container id");
            throw ufailure(EIO, failure);
        }
    }
    // Container numbers are 32 bits wide, the highest one kept back.
    if (maxcontainer >= 0xFFFFFFFEull) throw ufailure(EOVERFLOW, failure);
    return ++maxcontainer;
}

bool file_index_ex::insert_bmr_metadata(const file_index_writers &writers, int level)
{
    debug::print("Entering file_index_ex::insert_bmr_metadata()");
    bool result = true;
    for (const auto &w : writers) {
        if (!w) continue;
        if (w->files().empty() && w->type() != 4) continue;
        ustring name = w->name();
        ustring metadata;
        if (!w->read_metadata(metadata)) {
            say(1, ustring::sprintf("Failed to read %s metadata file.", name.c_str()));
            result = false;
        }
        int64_t writer_id = 0;
        query find(handle(), "SELECT id FROM tbl_bmr_metadata WHERE writer_name = ?1");
        find.text(1, name);
        if (find.step()) {
            writer_id = find.col64(0);
            say(3, ustring::sprintf("Updating Writer Metadata, name = %s, id = %d.", name.c_str(),
                                    (int)writer_id));
            query(handle(), "UPDATE tbl_bmr_metadata SET type = ?1, metadata = ?2 where id = ?3")
                .i32(1, w->type())
                .text(2, metadata)
                .i64(3, writer_id)
                .step();
        } else {
            say(3, ustring::sprintf("Inserting Writer Metadata : %s.", name.c_str()));
            query seq(handle(), "SELECT seq FROM sqlite_sequence WHERE name='tbl_bmr_metadata'");
            writer_id = (seq.step() ? seq.col64(0) : 0) + 1;
            query(handle(),
                  "INSERT INTO tbl_bmr_metadata(id, writer_name, type, metadata, support_incr) VALUES(?1, "
                  "?2, ?3, ?4, ?5)")
                .i64(1, writer_id)
                .text(2, name)
                .i32(3, w->type())
                .text(4, metadata)
                .i32(5, w->supports_incremental() ? 1 : 0)
                .step();
        }
        for (const ustring &file : w->files()) {
            bool found = false;
            int64_t rec = rec_index_of(file_index_id(file), found);
            if (!found) {
                debug::print("File is present in writer metadata %s but not found in backup metadata: %s.",
                             name.c_str(), file.c_str());
                continue;
            }
            if (level == 1) {
                query link(handle(), "SELECT id FROM tbl_bmr_files WHERE rec_index=?1");
                link.i64(1, rec);
                if (link.step()) {
                    if (link.col64(0) != writer_id)
                        query(handle(), "UPDATE tbl_bmr_files SET id=?1 WHERE rec_index=?2")
                            .i64(1, writer_id)
                            .i64(2, rec)
                            .step();
                } else {
                    query(handle(), "INSERT INTO tbl_bmr_files(id, rec_index) VALUES(?1 , ?2)")
                        .i64(1, writer_id)
                        .i64(2, rec)
                        .step();
                }
            } else {
                query(handle(), "INSERT OR IGNORE INTO tbl_bmr_files(id, rec_index) VALUES(?1 , ?2)")
                    .i64(1, writer_id)
                    .i64(2, rec)
                    .step();
            }
        }
    }
    debug::print("Leaving file_index_ex::insert_bmr_metadata()");
    return result;
}

file_index_backup_values file_index_backup_row(const file_index_run &run, const file_index_asset &a,
                                               const ustring &transaction_id)
{
    file_index_backup_values row;
    std::vector<ustring> files;
    files.push_back(ustring::sprintf("%s/%s/%s", run.device_path.c_str(), run.client_host.c_str(),
                                     transaction_id.c_str()));
    files.push_back(ustring::sprintf("%s%s/%s.rec", run.device_path.c_str(), a.metadata_folder.c_str(),
                                     transaction_id.c_str()));
    for (const ustring &c : a.container_names)
        files.push_back(ustring::concat(run.device_path, ustring::pathjoin(a.container_folder, c)));
    try {
        row.files_json = catalogue_files_json(files, run.device_path);
    } catch (const std::exception &e) {
        throw Exception(SQLITE_MISUSE, std::string("backup files list: ") + e.what());
    }
    uint64_t start = transaction_id.toulong(10);
    row.retention = ustring::sprintf("%llu", (unsigned long long)(start + run.retention.toulong(10)));
    row.endtime = ustring::sprintf("%lld", (long long)time(nullptr));
    std::map<std::string, std::string> ss;
    ss["*ACTUAL_HOST"] = run.client_host.tostdstring();
    ss["*backup start time"] = transaction_id.tostdstring();
    ss["*FBB_BACKUP_VOLUME_LENGTH"] =
        ustring::sprintf("%llu", (unsigned long long)a.backup_size).tostdstring();
    ss["*FBB_LEVEL"] = ustring::sprintf("%d", a.level).tostdstring();
    ss["*BlockBasedBackup"] = "No";
    ss["*VSS_SHADOWCOPY_SET"] = run.shadow_copy_set.tostdstring();
    ss["*SAVESET_ZQ_HOST"] = run.appliance_host.tostdstring();
    ss["*SAVESET_ZQ_PATH"] = row.files_json.tostdstring();
    ss["*VOLUME_GUID"] = "";
    row.ssblob = file_index_ssblob(ss);
    return row;
}

bool file_index_ex::write_backup_record(const file_index_run &run, const ustring &saveset_name,
                                        const ustring &transaction_id)
{
    const file_index_asset *a = run.asset(transaction_id);
    if (a == nullptr) return false;

    file_index_backup_values row = file_index_backup_row(run, *a, transaction_id);
    bool sysinfo = a->mount_type == ustring("BMR") || a->mount_type == ustring("SSR");
    query(handle(),
          "INSERT INTO tbl_backups( transactionID, savesetName, backupLevel, technology, startTime, "
          "savesetRetention, sizeInBytes, devicePath, zqhostName, zqUser, subspace, files, mdataFile, "
          "xdr, jobId, isbackupdeleted, naturalId, endTime, basePath, mountedOnPath, mountType, "
          "mountVersion) VALUES(?1 , ?2 , ?3 , ?4 , ?5 , ?6 , ?7 , ?8 , ?9, ?10, ?11, ?12, ?13, ?14, "
          "?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)")
        .text(1, transaction_id)
        .text(2, saveset_name)
        .text(3, ustring(a->level == 1 ? "incr" : "full"))
        .text(4, ustring("FBB"))
        .text(5, transaction_id)
        .text(6, row.retention)
        .i64(7, (int64_t)a->backup_size)
        .text(8, run.device_path)
        .text(9, run.appliance_host)
        .text(10, run.appliance_user)
        .text(11, ustring())
        .text(12, row.files_json)
        .text(13, sysinfo ? a->system_info_json : ustring())
        .text(14, ustring())
        .text(15, run.job_id)
        .i32(16, 0)
        .text(17, a->natural_id)
        .text(18, row.endtime)
        .text(19, run.client_host)
        .text(20, a->mounted_on)
        .text(21, a->mount_type)
        .text(22, a->mount_version)
        .step();
    exec("DELETE FROM tbl_ss_records");
    query(handle(), "INSERT INTO tbl_ss_records (ss_name, ss_time, xdr) VALUES(?1, ?2, ?3)")
        .text(1, saveset_name)
        .text(2, transaction_id)
        .blob(3, row.ssblob)
        .step();
    return true;
}

bool file_index_ex::commit()
{
    debug::print("%s()", KP_FUNC);
    forget_held();
    in_backup = false;
    held_version = -1;
    if (existing) {
        debug::print("Performing metadata updation for deleted elements.");
        drop_unmarked();
        debug::print("Metadata updation for deleted elements completed successfully.");
    }
    // The seal goes into the file's header with the rows it seals.
    exec(ustring::sprintf("PRAGMA application_id = %d;", (int)location_seal()).c_str());
    debug::print("Executing COMMIT TRANSACTION.");
    exec("COMMIT TRANSACTION;");
    cache_use u = cache_status();
    debug::print("%s: %lld page cache misses, %lld bytes of cache held, %llu moved offsets "
                 "written in %llu runs",
                 KP_FUNC, (long long)u.misses, (long long)u.bytes, (unsigned long long)moved_rows,
                 (unsigned long long)moved_runs);
    return true;
}

bool file_index_ex::create_parent_index()
{
    try {
        exec("CREATE INDEX IF NOT EXISTS `parent_id_idx` ON `tbl_file_idx_records`(`parent_id`)");
        return true;
    } catch (const Exception &e) {
        debug::print("%s %s (%d)", KP_FUNC, e.what(), e.errcode());
        return false;
    }
}

bool file_index_ex::drop_parent_index()
{
    try {
        exec("DROP INDEX `parent_id_idx`");
        return true;
    } catch (const Exception &e) {
        debug::print("%s %s (%d)", KP_FUNC, e.what(), e.errcode());
        return false;
    }
}
