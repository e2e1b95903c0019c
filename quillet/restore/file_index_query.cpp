// Queries of the current file index: change checks, walks by parent, top
// elements and containers, restore selections, crawl data and the writer
// tables. Walks over parent links keep a set of the ids they met, so a
// damaged index whose links form a ring cannot hold them.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/restore/file_index_ex.h"
#include "quillet/restore/file_index_sql.h"

#include <algorithm>
#include <string.h>
#include <string_view>

namespace
{

ustring sentinel_id()
{
    return file_index_id(file_index_top_sentinel);
}

} // namespace

using file_index_sql::decode_metadata;
using file_index_sql::fill_location;
using file_index_sql::query;
using file_index_sql::read_transaction;

// ---------------------------------------------------------------- paths of records

upath file_index_ex::path_of_id(const ustring &start, id_paths *known)
{
    ustring top = sentinel_id();
    std::set<std::string> seen;
    // (id, name) of each record met on the way up, the start's first.
    std::vector<std::pair<std::string, ustring>> climbed;
    const std::pair<ustring, ustring> *above = nullptr;
    bool circle = false;
    ustring id = start;
    for (;;) {
        std::string key = id.tostdstring();
        if (known != nullptr) {
            auto k = known->find(key);
            if (k != known->end()) {
                above = &k->second;
                break;
            }
        }
        if (!seen.insert(key).second) {
            circle = true;
            break;
        }
        query q(prepared("SELECT file_name, parent_id FROM tbl_file_idx_records WHERE id = ?1"));
        q.text(1, id);
        if (!q.step()) break;
        climbed.emplace_back(key, q.coltext(0));
        ustring parent = q.coltext(1);
        if (parent == top) break;
        id = parent;
    }
    // The names joined from the highest one met down; a record whose own
    // name is empty has its parent's path (no separator after it).
    ustring joined = above != nullptr ? above->first : ustring();
    ustring shown = above != nullptr ? above->second : ustring();
    for (size_t i = climbed.size(); i-- > 0;) {
        const ustring &name = climbed[i].second;
        joined = above == nullptr && i + 1 == climbed.size()
                     ? name
                     : ustring::sprintf("%s/%s", joined.c_str(), name.c_str());
        if (!name.empty()) shown = joined;
        // A walk that went round in a circle is not every record's own.
        if (known != nullptr && !circle) (*known)[climbed[i].first] = std::make_pair(joined, shown);
    }
    return upath(shown);
}

ustring file_index_ex::strip_to_root(const ustring &text)
{
    const char *p = strstr(text.c_str(), "ROOT");
    if (p == nullptr) return ustring();
    ustring rest(p + 4);
    if (rest.empty() || rest.first() == '/') return rest;
    return ustring::concat(ustring("/"), rest);
}

void file_index_ex::restore_path_of_id(const ustring &id, std::vector<upath> &out)
{
    upath p = path_of_id(id);
    p.settrailingsep(false);
    out.push_back(upath(strip_to_root(p.image('/'))));
}

ustring file_index_ex::drive_path(const ustring &text)
{
    const char *t = text.c_str();
    const char *sep = strchr(t, '/');
    if (sep == nullptr) sep = strchr(t, '\\');
    if (sep == nullptr || sep[1] == '\0') return ustring();
    const char *elem = sep + 1;
    size_t n = strcspn(elem, "/\\");
    std::string out(elem, n);
    out += ':';
    out += elem + n;
    return ustring(out.c_str());
}

// ---------------------------------------------------------------- change check

bool file_index_ex::is_no_incr_writer_file(int64_t rec_index)
{
    debug::print("Entering file_index_ex::is_no_writer_incr_file");
    bool result = false;
    query q(handle(), "select id from tbl_bmr_files where rec_index = ?1");
    q.i64(1, rec_index);
    if (q.step() && no_incr_writers.count(q.col64(0)) != 0) {
        debug::print("%s: rec_index '%lu' belongs to file that is protected by a "
                     "writer that does not support incremental backup.",
                     KP_FUNC, (unsigned long)rec_index);
        result = true;
    }
    debug::print("Leaving file_index_ex::is_no_writer_incr_file");
    return result;
}

file_index_change file_index_ex::lookup_previous(const DIRELEMp &element, location &loc, file_metadata &md,
                                                 uint8_t &found, ustring &id)
{
    const DIRELEM &e = *element.get();
    record_touched();
    id = id_of(e.getpath().image('/'), own_id);
    int version = get_version();
    hashcode digest;
    if (version < 10)
        e.indexhash(ustring(), digest);
    else
        e.indexhash_nouid(ustring(), digest);
    ustring current = digest.hexdigest();
    found = 0;
    // A new index being written behind holds only what it was given.
    if (!may_hold(e.getpath())) return file_index_absent;
    // Inside the backup the rows come in runs read in the walk's order; the
    // record, its offset and its stats are read in one statement.
    bool reuse = in_backup && holding;
    ahead_row r;
    if (!reuse || !take_ahead(e, id, r)) {
        query st(prepared(
            "SELECT r.rec_index, o.offset, s.hash, s.metadata, s.size, s.header_size, s.footer_size, "
            "s.coverage_size, s.checksum, s.container_id, r.parent_id, r.file_name, r.is_folder "
            "FROM tbl_file_idx_records r "
            "JOIN tbl_file_idx_offsets o ON o.rec_index = r.rec_index "
            "JOIN tbl_file_idx_stats s ON s.rec_index = r.rec_index WHERE r.id = ?1"));
        st.text(1, id);
        if (!st.step()) return file_index_absent;
        r.rec_index = st.col64(0);
        r.offset_type = st.coltype(1);
        r.offset = st.col64(1);
        r.stats.read(st, 2);
        r.columns.read(st, 10, 11, 12);
        if (reuse) read_ahead(r.rec_index);
    }
    int64_t rec = r.rec_index;
    previous_row row;
    const previous_row *kept = nullptr;
    if (reuse) {
        row.rec_index = rec;
        row.offset_type = r.offset_type;
        row.offset = r.offset;
        row.columns = std::move(r.columns);
        row.stats = std::move(r.stats);
        kept = hold_row(id, std::move(row));
    }
    found = 1;
    const file_index_ex::stats_columns &s = kept != nullptr ? kept->stats : reuse ? row.stats : r.stats;
    const ustring &metadata = s.metadata;
    decode_metadata(metadata, md);
    if (r.offset_type != SQLITE_NULL) file_metadata_at_record(md, (uint32_t)s.container, r.offset);
    loc.media = location::media_zqr;
    loc.format = location::format_qmsf;
    loc.containerid = (uint32_t)s.container;
    loc.chktype = 1;
    file_index_change result = file_index_changed;
    // A record without an offset holds no data: nothing of it is copied forward.
    if (r.offset_type == SQLITE_NULL) return file_index_changed;
    if (s.hash == current || e.known_unchanged) {
        if (strstr(metadata.c_str(), "skippedErrorCodes") != nullptr) return file_index_changed;
        if (!no_incr_writers.empty() && is_no_incr_writer_file(rec)) return file_index_changed;
        fill_location(loc, r.offset, s.header, s.footer, s.coverage, s.checksum, s.container);
        result = file_index_unchanged;
        if (version > 9 && !(md.uid == e.get_uid() && md.gid == e.get_gid() && md.mode == e.get_mode()))
            result = file_index_owner_changed;
    }
    return result;
}

bool file_index_ex::get_rec_index(const char *id, int64_t &rec_index)
{
    try {
        query q(handle(), "SELECT rec_index FROM tbl_file_idx_records WHERE id = ?1");
        q.text(1, ustring(id ? id : ""));
        if (!q.step()) return false;
        rec_index = q.col64(0);
        return true;
    } catch (const Exception &) {
        debug::print("Warning: Could not get rec_index for id '%s'", id ? id : "");
        return false;
    }
}

bool file_index_ex::next_child_record(const ustring &parent_id, int64_t &cursor, ustring &name,
                                      uint8_t &is_folder)
{
    query q(handle(),
            "SELECT * FROM tbl_file_idx_records WHERE parent_id=?1 AND rec_index>?2 ORDER BY rec_index ASC "
            "LIMIT 1");
    q.text(1, parent_id).i64(2, cursor);
    if (!q.step()) return false;
    cursor = q.col64(q.column("rec_index"));
    name = q.coltext(q.column("file_name"));
    is_folder = q.col64(q.column("is_folder")) == 1 ? 1 : 0;
    return true;
}

bool file_index_ex::get_record_stats(int64_t rec_index, int64_t &size, location &loc, file_metadata &md)
{
    query off(handle(), "SELECT offset FROM tbl_file_idx_offsets WHERE rec_index = ?1");
    off.i64(1, rec_index);
    if (!off.step()) return false;
    query st(handle(),
             "SELECT metadata, size, header_size, footer_size, coverage_size, checksum, container_id FROM "
             "tbl_file_idx_stats WHERE rec_index = ?1");
    st.i64(1, rec_index);
    if (!st.step()) return false;
    fill_location(loc, off.col64(0), st.col64(2), st.col64(3), st.col64(4), st.col64(5), st.col64(6));
    decode_metadata(st.coltext(0), md);
    if (!off.isnull(0)) file_metadata_at_record(md, loc.containerid, loc.abs_offset);
    size = st.col64(1);
    return true;
}

// ---------------------------------------------------------------- top elements and containers

bool file_index_ex::root_from_record(int64_t rec_index, const ustring &file_name, bool folder_set,
                                     DIRELEM &out)
{
    query off(handle(), "SELECT * FROM tbl_file_idx_offsets WHERE rec_index = ?1");
    off.i64(1, rec_index);
    if (!off.step()) return false;
    query st(handle(), "SELECT * FROM tbl_file_idx_stats WHERE rec_index = ?1");
    st.i64(1, rec_index);
    if (!st.step()) return false;
    DIRELEM e;
    e.setname(file_name);
    if (folder_set) e.set_marked_dir();
    e.sethash(hashcode::fromhex(st.coltext(st.column("hash"))));
    e.set_nominalsize((uint64_t)st.col64(st.column("size")));
    location loc;
    fill_location(loc, off.col64(off.column("offset")), st.col64(st.column("header_size")),
                  st.col64(st.column("footer_size")), st.col64(st.column("coverage_size")),
                  st.col64(st.column("checksum")), st.col64(st.column("container_id")));
    e.set_location(loc, false);
    out = e;
    return true;
}

bool file_index_ex::get_root_element(DIRELEM &element)
{
    query q(handle(), "SELECT * FROM tbl_file_idx_records WHERE parent_id = ?1");
    q.text(1, sentinel_id());
    if (!q.step()) return false;
    int64_t rec = q.col64(q.column("rec_index"));
    ustring name = q.coltext(q.column("file_name"));
    bool folder = !q.isnull(q.column("is_folder"));
    return root_from_record(rec, name, folder, element);
}

bool file_index_ex::get_root_coverage(int64_t &size)
{
    return file_index_sql::root_coverage(*this, "file_index_ex", size);
}

bool file_index_ex::get_root_elements(std::map<uint32_t, DIRELEM> &roots)
{
    ustring top = sentinel_id();
    bool any = false;
    {
        struct toprow {
            int64_t rec;
            ustring name;
            bool folder;
        };
        std::vector<toprow> rows;
        query q(handle(), "SELECT * FROM tbl_file_idx_records WHERE parent_id = ?1");
        q.text(1, top);
        while (q.step())
            rows.push_back({q.col64(q.column("rec_index")), q.coltext(q.column("file_name")),
                            !q.isnull(q.column("is_folder"))});
        for (const toprow &r : rows) {
            any = true;
            output *o = output::global();
            if (o != nullptr) o->print(3, "root_name = %s ", r.name.c_str());
            DIRELEM e;
            if (!root_from_record(r.rec, r.name, r.folder, e)) continue;
            uint32_t cid = e.location().containerid;
            if (roots.find(cid) == roots.end()) roots.emplace(cid, e);
        }
    }

    std::vector<int64_t> containers;
    {
        query q(handle(), "SELECT id FROM tbl_containers");
        while (q.step())
            containers.push_back(q.col64(0));
    }
    for (int64_t cid : containers) {
        if (roots.find((uint32_t)cid) != roots.end()) continue;
        query first(handle(), "SELECT rec_index FROM tbl_file_idx_stats WHERE container_id = ?1 LIMIT 1");
        first.i64(1, cid);
        if (!first.step()) {
            debug::print("No entries were found for record index:'%d'", (int)cid);
            continue;
        }
        int64_t rec = first.col64(0);
        query parent(handle(), "SELECT parent_id from tbl_file_idx_records WHERE rec_index = ?1");
        parent.i64(1, rec);
        if (!parent.step()) {
            debug::print("Unable to get parent id for rec_index:%d'", (int)rec);
            continue;
        }
        // Up the chain to the top record; a missing link or a ring skips the container.
        ustring id = parent.coltext(0);
        int64_t toprec = -1;
        std::set<std::string> seen;
        if (!(id == top)) {
            while (seen.insert(id.tostdstring()).second) {
                query up(handle(), "SELECT rec_index, id, parent_id FROM tbl_file_idx_records WHERE id = ?1");
                up.text(1, id);
                if (!up.step()) break;
                if (up.coltext(2) == top) {
                    toprec = up.col64(0);
                    break;
                }
                id = up.coltext(2);
            }
        } else {
            toprec = rec;
        }
        if (toprec < 0) {
            debug::print("Unable to find the top record for container:'%d'", (int)cid);
            continue;
        }
        query cq(handle(), "SELECT container_id FROM tbl_file_idx_stats WHERE rec_index = ?1");
        cq.i64(1, toprec);
        if (!cq.step()) {
            debug::print("Unable to get container id for rec_index:'%d'", (int)toprec);
            continue;
        }
        uint32_t rootcid = (uint32_t)cq.col64(0);
        auto it = roots.find(rootcid);
        if (it == roots.end()) {
            debug::print("Unable to find root container id:'%d'", (int)rootcid);
            continue;
        }
        DIRELEM copy(it->second);
        roots.emplace((uint32_t)cid, copy);
    }
    return any;
}

std::vector<file_index_container> file_index_ex::list_containers(int mode)
{
    std::vector<file_index_container> out;
    {
        query q(handle(), "SELECT id, name, size, path, generation FROM tbl_containers ORDER BY id");
        while (q.step())
            out.push_back({ustring::sprintf("%lld", (long long)q.col64(0)), q.coltext(1),
                           ustring::sprintf("%lld", (long long)q.col64(2)), q.coltext(3),
                           (int32_t)q.col64(4)});
    }
    if (mode != 0 && mode != 2) return out;
    // Single-file containers are named after the last regular container;
    // without one they get an empty prefix, path and generation 0.
    ustring prefix, path;
    int32_t generation = 0;
    if (!out.empty()) {
        const file_index_container &last = out.back();
        generation = last.generation;
        path = last.path;
        int us = -1;
        for (int i = 0; i < last.name.length(); i++)
            if (last.name.c_str()[i] == '_') {
                us = i;
                break;
            }
        prefix = us < 0 ? last.name : last.name.substr(0, (unsigned)us);
    }
    if (mode == 2) out.clear();
    struct single {
        int64_t rec, cid, size;
    };
    std::vector<single> rows;
    {
        query q(handle(),
                "SELECT rec_index, container_id, size FROM tbl_file_idx_stats WHERE container_id >= ?1");
        q.i32(1, (int32_t)file_index_single_container);
        while (q.step())
            rows.push_back({q.col64(0), q.col64(1), q.col64(2)});
    }
    for (const single &r : rows) {
        ustring recid, fname;
        query q(handle(), "SELECT id, file_name FROM tbl_file_idx_records WHERE rec_index = ?1");
        q.i64(1, r.rec);
        if (q.step()) {
            recid = q.coltext(0);
            fname = q.coltext(1);
        }
        out.push_back({ustring::sprintf("%lld", (long long)r.cid),
                       ustring::sprintf("%s_%s_%s", prefix.c_str(), recid.c_str(), fname.c_str()),
                       ustring::sprintf("%lld", (long long)r.size), path, generation});
    }
    return out;
}

bool file_index_ex::get_container_offsets(uint32_t container_id, std::list<int64_t> &offsets)
{
    std::vector<int64_t> recs;
    {
        query q(handle(), "SELECT rec_index FROM tbl_file_idx_stats WHERE container_id = ?1");
        q.i32(1, (int32_t)container_id);
        while (q.step())
            recs.push_back(q.col64(0));
    }
    for (int64_t rec : recs) {
        query q(handle(), "SELECT offset FROM tbl_file_idx_offsets WHERE rec_index = ?1");
        q.i64(1, rec);
        if (q.step()) offsets.push_back(q.col64(0));
    }
    offsets.sort();
    return true;
}

void file_index_ex::stored_files(
    const std::function<void(const ustring &folder, const ustring &name, const location &where)> &each)
{
    ustring top = sentinel_id();
    // Each folder's row is read once: its entries and the folders below it
    // share the names above it.
    id_paths chains;
    // Folder paths by id; a path whose digest is not the id it was made for
    // is not the entries' (empty).
    std::map<std::string, ustring> folders;
    query q(handle(), "SELECT r.rec_index, r.parent_id, r.file_name, o.offset, s.header_size, s.footer_size, "
                      "s.coverage_size, s.checksum, s.container_id FROM tbl_file_idx_records r "
                      "JOIN tbl_file_idx_offsets o ON o.rec_index = r.rec_index "
                      "JOIN tbl_file_idx_stats s ON s.rec_index = r.rec_index "
                      "WHERE r.is_folder = 0 AND o.offset IS NOT NULL AND s.coverage_size > 0 "
                      "ORDER BY r.rec_index");
    // Rows come in stored order, so a folder's entries mostly follow one
    // another: its parent id is compared as the column's bytes (up to a NUL,
    // as coltext reads it) and looked up only when it changes.
    std::string last;
    bool have = false, lasttop = false;
    auto known = folders.end();
    // fill_location sets the same fields for every row.
    location loc;
    while (q.step()) {
        int n = 0;
        const char *bytes = (const char *)q.colblob(1, n);
        std::string_view id =
            bytes != nullptr ? std::string_view(bytes, strnlen(bytes, (size_t)n)) : std::string_view();
        if (!have || id != last) {
            have = true;
            last.assign(id);
            ustring parent(last.c_str(), (int)last.size());
            lasttop = parent == top;
            if (!lasttop) {
                known = folders.find(last);
                if (known == folders.end()) {
                    ustring text = path_of_id(parent, &chains).image('/');
                    if (file_index_id(text) != parent) text = ustring();
                    known = folders.emplace(last, text).first;
                }
            }
        }
        if (lasttop || known->second.empty()) continue;
        fill_location(loc, q.col64(3), q.col64(4), q.col64(5), q.col64(6), q.col64(7), q.col64(8));
        each(known->second, q.coltext(2), loc);
    }
}

bool file_index_ex::entries_below(const upath &path, std::vector<std::pair<std::string, bool>> &entries)
{
    ustring image = path.image('/');
    file_index_sql::entries_below(handle(), file_index_id(image), image.tostdstring(), entries);
    return true;
}

size_t file_index_ex::unsure_locations(std::vector<ustring> &paths, size_t limit)
{
    // A skipped element has no location, and its text none to repeat. A
    // container with holes moves its offsets up after the text was written,
    // so an offset is unsure only below the one its text gives. The offset
    // of a text that places its data at the record is checked by the file's
    // digest (metadata_cache_digest) instead.
    std::vector<ustring> ids;
    size_t count = 0;
    {
        read_transaction hold(handle());
        query q(handle(),
                "SELECT r.id, o.offset, s.metadata, s.coverage_size, s.container_id "
                "FROM tbl_file_idx_stats s JOIN tbl_file_idx_records r ON r.rec_index = s.rec_index "
                "LEFT JOIN tbl_file_idx_offsets o ON o.rec_index = s.rec_index "
                "WHERE s.container_id IS NOT NULL");
        while (q.step()) {
            bool unsure = q.isnull(1);
            if (!unsure) {
                file_metadata md;
                try {
                    file_metadata_from_json(q.coltext(2), md);
                    // A text that places the data at the record repeats
                    // only their coverage.
                    unsure = (int64_t)md.dataCoverage != q.col64(3) ||
                             (!md.dataAtRecord && ((int64_t)md.dataContainerId != q.col64(4) ||
                                                   q.col64(1) < (int64_t)md.dataOffset));
                } catch (const std::exception &) {
                    // A text that does not parse vouches for nothing: its record is checked.
                    unsure = true;
                }
            }
            if (!unsure) continue;
            if (count++ < limit) ids.push_back(q.coltext(0));
        }
    }
    for (const ustring &id : ids)
        paths.push_back(path_of_id(id).image('/'));
    return count;
}

bool file_index_ex::get_folders_at(int64_t offset, uint32_t container_id, std::vector<ustring> &paths)
{
    std::vector<int64_t> recs;
    {
        query q(handle(), "SELECT rec_index FROM tbl_file_idx_offsets WHERE offset = ?1");
        q.i64(1, offset);
        while (q.step())
            recs.push_back(q.col64(0));
    }
    for (int64_t rec : recs) {
        query st(handle(),
                 "SELECT rec_index FROM tbl_file_idx_stats WHERE rec_index = ?1 AND container_id = ?2");
        st.i64(1, rec).i32(2, (int32_t)container_id);
        while (st.step()) {
            std::vector<ustring> ids;
            query r(handle(),
                    "SELECT rec_index, id FROM tbl_file_idx_records WHERE rec_index = ?1 AND is_folder = 1");
            r.i64(1, st.col64(0));
            while (r.step())
                ids.push_back(r.coltext(1));
            for (const ustring &id : ids) {
                upath p = path_of_id(id);
                p.settrailingsep(false);
                ustring text = p.image('/');
                if (!text.empty() && text.last() == ':') text = text.concatchar('/');
                paths.push_back(text);
            }
        }
    }
    return true;
}

void file_index_ex::get_total_size(uint64_t &size)
{
    {
        query q(handle(), "SELECT SUM(size) FROM tbl_containers");
        size = q.step() ? (uint64_t)q.col64(0) : 0;
    }
    query q(handle(), "SELECT SUM(size) FROM tbl_file_idx_stats WHERE container_id >= ?1");
    q.i32(1, (int32_t)file_index_single_container);
    if (q.step()) size += (uint64_t)q.col64(0);
}

// ---------------------------------------------------------------- restore selection

bool file_index_ex::query_file_locations(std::vector<upath> &requested,
                                         std::vector<file_index_file_location> &entries, uint64_t &total,
                                         bool)
{
    std::vector<upath> left;
    read_transaction reading(handle());
    for (const upath &p : requested) {
        ustring image = p.image('/');
        query r(handle(), "SELECT rec_index, is_folder FROM tbl_file_idx_records WHERE id = ?1");
        r.text(1, file_index_id(image));
        if (!r.step()) {
            left.push_back(p);
            continue;
        }
        int64_t rec = r.col64(0);
        bool folder = r.col64(1) == 1;
        int64_t offset = -1;
        query o(handle(), "SELECT offset FROM tbl_file_idx_offsets WHERE rec_index = ?1");
        o.i64(1, rec);
        if (o.step()) {
            if (o.isnull(0)) {
                left.push_back(p);
                continue;
            }
            offset = o.col64(0);
        }
        query c(handle(), "SELECT coverage_size FROM tbl_file_idx_stats WHERE rec_index = ?1");
        c.i64(1, rec);
        int64_t coverage = c.step() ? c.col64(0) : 0;
        entries.push_back({image, folder, offset, coverage});
        total += (uint64_t)coverage;
    }
    requested.swap(left);
    return !entries.empty();
}

// Adds one record to the selection; false when it has no data to select.
bool file_index_ex::select_record(int64_t rec, const ustring &id, bool is_folder,
                                  std::vector<upath> &symlinks, file_index_container_offsets &offsets,
                                  uint64_t &total, bool follow_links, const ustring *traced, bool &was_folder,
                                  std::set<std::string> &visited)
{
    // Kept prepared: a restore asks these once per record. The values are
    // read out before the walk goes below, which runs the same statements.
    record_place place;
    {
        query o(prepared("SELECT offset FROM tbl_file_idx_offsets WHERE rec_index = ?1"));
        o.i64(1, rec);
        query s(
            prepared("SELECT container_id, header_size, footer_size, coverage_size FROM tbl_file_idx_stats "
                     "WHERE rec_index = ?1"));
        s.i64(1, rec);
        if (!o.step() || !s.step() || o.isnull(0)) return false;
        place.placed = true;
        place.offset = o.col64(0);
        place.container = s.col64(0);
        place.header = s.col64(1);
        place.footer = s.col64(2);
        place.coverage = s.col64(3);
    }
    return select_placed(id, is_folder, place, symlinks, offsets, total, follow_links, traced, was_folder,
                         visited);
}

bool file_index_ex::select_placed(const ustring &id, bool is_folder, const record_place &place,
                                  std::vector<upath> &symlinks, file_index_container_offsets &offsets,
                                  uint64_t &total, bool follow_links, const ustring *traced, bool &was_folder,
                                  std::set<std::string> &visited)
{
    if (!place.placed) return false;
    was_folder = false;
    if (follow_links && place.offset == -1) {
        if (traced != nullptr) debug::print("%s is a symlink file.", traced->c_str());
        restore_path_of_id(id, symlinks);
        return true;
    }
    offsets[(uint32_t)place.container].insert(place.offset);
    if (is_folder) {
        total += (uint64_t)(place.header + place.footer);
        was_folder = true;
        select_below(id, symlinks, offsets, total, follow_links, visited);
    } else {
        total += (uint64_t)place.coverage;
    }
    return true;
}

bool file_index_ex::places_by_rowid()
{
    if (places_keyed >= 0) return places_keyed == 1;
    bool keyed = true;
    for (const char *table : {"tbl_file_idx_records", "tbl_file_idx_offsets", "tbl_file_idx_stats"}) {
        // A primary key of its own index (origin "pk") is not the rowid:
        // a table without rowid, or a key declared otherwise.
        bool ownindex = false;
        query list(handle(), ustring::sprintf("PRAGMA index_list(%s)", table).c_str());
        while (list.step())
            if (list.coltext(3) == ustring("pk")) ownindex = true;
        if (!file_index_sql::keyed_by_rec_index(handle(), table) || ownindex) keyed = false;
    }
    places_keyed = keyed ? 1 : 0;
    return keyed;
}

void file_index_ex::select_below(const ustring &parent_id, std::vector<upath> &symlinks,
                                 file_index_container_offsets &offsets, uint64_t &total, bool follow_links,
                                 std::set<std::string> &visited)
{
    // A folder met again (a ring of parent links) is not entered twice.
    if (!visited.insert(parent_id.tostdstring()).second) return;
    struct child {
        int64_t rec;
        ustring id;
        bool folder;
        record_place place;
    };
    std::vector<child> children;
    if (places_by_rowid()) {
        // One statement for the folder: each child has at most one offset
        // and one stats row, which come with it as its own statements give them.
        {
            query q(
                prepared("SELECT r.rec_index, r.id, r.is_folder, o.rec_index IS NOT NULL AND o.offset IS NOT "
                         "NULL, s.rec_index IS NOT NULL, o.offset, s.container_id, s.header_size, "
                         "s.footer_size, s.coverage_size FROM tbl_file_idx_records r LEFT JOIN "
                         "tbl_file_idx_offsets o ON o.rec_index = r.rec_index LEFT JOIN tbl_file_idx_stats s "
                         "ON s.rec_index = r.rec_index WHERE r.parent_id = ?1"));
            q.text(1, parent_id);
            while (q.step()) {
                child c{q.col64(0), q.coltext(1), q.col64(2) == 1, record_place()};
                c.place.placed = q.col64(3) == 1 && q.col64(4) == 1;
                c.place.offset = q.col64(5);
                c.place.container = q.col64(6);
                c.place.header = q.col64(7);
                c.place.footer = q.col64(8);
                c.place.coverage = q.col64(9);
                children.push_back(std::move(c));
            }
        }
        for (const child &c : children) {
            bool was_folder = false;
            (void)select_placed(c.id, c.folder, c.place, symlinks, offsets, total, follow_links, nullptr,
                                was_folder, visited);
        }
        return;
    }
    {
        query q(prepared("SELECT rec_index, id, is_folder FROM tbl_file_idx_records WHERE parent_id = ?1"));
        q.text(1, parent_id);
        while (q.step())
            children.push_back({q.col64(0), q.coltext(1), q.col64(2) == 1, record_place()});
    }
    for (const child &c : children) {
        bool was_folder = false;
        (void)select_record(c.rec, c.id, c.folder, symlinks, offsets, total, follow_links, nullptr,
                            was_folder, visited);
    }
}

bool file_index_ex::select_children(const ustring &parent_id, std::vector<upath> &symlinks,
                                    file_index_container_offsets &offsets, uint64_t &total, bool follow_links)
{
    std::set<std::string> visited;
    read_transaction reading(handle());
    select_below(parent_id, symlinks, offsets, total, follow_links, visited);
    return true;
}

bool file_index_ex::select_paths(std::vector<upath> &requested, std::vector<upath> &symlinks,
                                 file_index_selection &chosen, file_index_container_offsets &offsets,
                                 uint64_t &total, bool, bool follow_links)
{
    std::vector<upath> left;
    read_transaction reading(handle());
    for (const upath &p : requested) {
        ustring image = p.image('/');
        std::set<std::string> visited;
        struct row {
            int64_t rec;
            ustring id;
            bool folder;
        };
        std::vector<row> rows;
        {
            query q(handle(), "SELECT rec_index, id, is_folder FROM tbl_file_idx_records WHERE id = ?1");
            q.text(1, file_index_id(image));
            while (q.step())
                rows.push_back({q.col64(0), q.coltext(1), q.col64(2) == 1});
        }
        bool found = false, asfolder = false;
        for (const row &r : rows) {
            bool was_folder = false;
            if (select_record(r.rec, r.id, r.folder, symlinks, offsets, total, follow_links, &image,
                              was_folder, visited)) {
                found = true;
                asfolder = asfolder || was_folder;
            }
        }
        if (found)
            chosen.push_back(std::make_pair(p, asfolder));
        else
            left.push_back(p);
    }
    requested.swap(left);
    return true;
}

// ---------------------------------------------------------------- crawl data

bool file_index_ex::get_dirent_strcuture_metadata(file_index_crawl_entry &entry, int64_t idx)
{
    query q(handle(), "SELECT dirent_blob, stat_blob FROM crawl_data WHERE idx = ?1");
    q.i64(1, idx);
    bool any = false;
    // Each row says how much it filled, so a short or missing blob never
    // passes the previous row's bytes off as its own.
    entry.bloblen[0] = entry.bloblen[1] = 0;
    while (q.step()) {
        any = true;
        for (int col = 0; col < 2; col++) {
            int n = 0;
            const void *p = q.colblob(col, n);
            entry.bloblen[col] = 0;
            if (p == nullptr || n <= 0) continue;
            entry.bloblen[col] = std::min(n, 4096);
            memcpy(entry.blobs + col * 4096, p, (size_t)entry.bloblen[col]);
        }
    }
    return any;
}

bool file_index_ex::get_crawl_file_name(file_index_crawl_entry &entry, int64_t n)
{
    query q(handle(), "SELECT FileName FROM crawl_data LIMIT 1 OFFSET ?1");
    q.i64(1, n - 1);
    if (!q.step()) return false;
    entry.name = q.coltext(0);
    return true;
}

bool file_index_ex::get_crawl_entry(file_index_crawl_entry &entry, int64_t n, bool names_only)
{
    return names_only ? get_crawl_file_name(entry, n) : get_dirent_strcuture_metadata(entry, n);
}

int64_t file_index_ex::get_crawl_count()
{
    query q(handle(), "SELECT count(*) from crawl_data");
    return q.step() ? q.col64(0) : 0;
}

void file_index_ex::get_crawl_type(const ustring &name, ustring &type)
{
    type = ustring();
    query q(handle(), "SELECT type FROM crawl_data WHERE filename=?1");
    q.text(1, name);
    while (q.step())
        type = ustring::concat(type, q.coltext(0));
}

bool file_index_ex::merge_crawl_data(const ustring &path)
{
    try {
        query(handle(), "ATTACH DATABASE ?1 AS slice").text(1, path).step();
        bool ok = true;
        try {
            query(
                handle(),
                "INSERT INTO crawl_data(idx, FileName, type, parentpath, size, dirent_blob, stat_blob) "
                "SELECT idx, FileName, type, parentpath, size, dirent_blob, stat_blob FROM slice.crawl_data "
                "ORDER BY idx")
                .step();
        } catch (const Exception &e) {
            debug::print("%s %s (%d)", KP_FUNC, e.what(), e.errcode());
            ok = false;
        }
        query(handle(), "DETACH DATABASE slice").step();
        return ok;
    } catch (const Exception &e) {
        debug::print("%s %s (%d)", KP_FUNC, e.what(), e.errcode());
        return false;
    }
}

bool file_index_ex::sort_crawl_data()
{
    try {
        query(handle(),
              "CREATE TABLE crawl_data_sorted(filename TEXT, type TEXT DEFAULT 'N', parentpath TEXT,size "
              "INTEGER DEFAULT '0', PRIMARY KEY('filename'))")
            .step();
        query(handle(),
              "INSERT INTO crawl_data_sorted(filename, type, parentpath, size) SELECT filename, type, "
              "parentpath, size FROM crawl_data ORDER BY filename")
            .step();
        query(handle(), "CREATE INDEX `parent_path_idx` ON `crawl_data_sorted`(`parentpath`)").step();
        query a(handle(), "SELECT count(*) from crawl_data");
        query b(handle(), "SELECT count(*) from crawl_data_sorted");
        return a.step() && b.step() && a.col64(0) == b.col64(0);
    } catch (const Exception &e) {
        debug::print("%s %s (%d)", KP_FUNC, e.what(), e.errcode());
        return false;
    }
}

bool file_index_ex::next_crawl_child(const ustring &parent, int64_t &cursor, ustring &name, ustring &type)
{
    query q(handle(),
            "SELECT rowid, filename, type from crawl_data_sorted where ((type = 'N' OR type = 'R') and "
            "parentpath = ?1) and rowid > ?2 limit 1");
    q.text(1, parent).i64(2, cursor);
    if (!q.step()) return false;
    cursor = q.col64(0);
    name = q.coltext(1);
    type = q.coltext(2);
    return true;
}

// ---------------------------------------------------------------- writer tables and path lookup

bool file_index_ex::get_all_writer_names(stringlist &names)
{
    debug::print("Entering file_index_ex::get_all_writer_names");
    bool result = true;
    query q(handle(), "SELECT writer_name FROM tbl_bmr_metadata");
    while (q.step()) {
        ustring name = q.coltext(0);
        if (name.empty()) {
            debug::print(
                "file_index_ex::get_all_writer_names::Unable to get writer name from metadata table");
            result = false;
            continue;
        }
        names.push_back(name);
    }
    debug::print("Leaving file_index_ex::get_all_writer_names");
    return result;
}

bool file_index_ex::get_vss_writer_metadata(const ustring &writer, ustring &text)
{
    debug::print("Entering file_index_ex::get_vss_writer_metadata");
    query q(handle(), "SELECT metadata FROM tbl_bmr_metadata WHERE writer_name = ?1");
    q.text(1, writer);
    bool found = q.step();
    if (found) text = q.coltext(0);
    debug::print("Leaving file_index_ex::get_vss_writer_metadata");
    return found;
}

void file_index_ex::get_writer_prot_files(const ustring &writer, std::vector<ustring> &paths)
{
    debug::print("Entering file_index_ex::get_writer_prot_files");
    std::vector<ustring> ids;
    {
        query q(handle(),
                "select tbl_file_idx_records.id from tbl_file_idx_records INNER JOIN tbl_bmr_files on "
                "tbl_file_idx_records.rec_index = tbl_bmr_files.rec_index INNER JOIN tbl_bmr_metadata on "
                "tbl_bmr_files.id = tbl_bmr_metadata.id where tbl_bmr_metadata.writer_name = ?1");
        q.text(1, writer);
        while (q.step())
            ids.push_back(q.coltext(0));
    }
    for (const ustring &id : ids) {
        upath p = path_of_id(id);
        p.settrailingsep(false);
        paths.push_back(p.image('/'));
    }
    debug::print("Leaving file_index_ex::get_writer_prot_files");
}

bool file_index_ex::lookup_by_path(const upath &path, location &loc)
{
    bool found = false;
    int64_t rec = rec_index_of(file_index_path_id(path), found);
    if (!found) return false;
    query o(handle(), "SELECT offset FROM tbl_file_idx_offsets WHERE rec_index = ?1");
    o.i64(1, rec);
    if (!o.step()) return false;
    query s(handle(), "SELECT size, header_size, footer_size, coverage_size, checksum, container_id FROM "
                      "tbl_file_idx_stats WHERE rec_index = ?1");
    s.i64(1, rec);
    if (!s.step()) return false;
    fill_location(loc, o.col64(0), s.col64(1), s.col64(2), s.col64(3), s.col64(4), s.col64(5));
    // The location's 64-bit size word carries the stored size.
    loc.auxid = s.col64(0);
    return true;
}
