// The index a run of backups leaves is the same whether or not the writer
// reuses what it read of a row (rec_index, offset, version) and skips the
// statements that would write what a row holds already.
#include "quillet/restore/file_index_ex.h"
#include "tests/quillet/restore/file_index_fixture.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <stdio.h>
#include <string>
#include <vector>

using namespace fitest;

namespace
{

ustring u(const std::string &s)
{
    return ustring(s.c_str());
}

// The walk's look-up of e in run r of a chain: a new entry (every entry of
// the first run) gets its row inserted and false; one the previous index
// holds is kept for this backup, true, its row left for the caller to update.
bool kept_from_previous(file_index_ex &fi, const DIRELEMp &e, int r)
{
    location loc;
    file_metadata md;
    uint8_t found = 0;
    ustring id;
    if (r == 0 || fi.lookup_previous(e, loc, md, found, id) == 0) {
        fi.insert_record(e);
        return false;
    }
    fi.mark_current(id);
    return true;
}

DIRELEMp file(const std::string &path, uint64_t size, int64_t offset)
{
    return element(path.c_str(), false, size, 1, offset, (int64_t)size + 10);
}

DIRELEMp folder(const std::string &path, int64_t offset)
{
    return element(path.c_str(), true, 0, 1, offset, 100);
}

DIRELEMp skipped(const std::string &path)
{
    DIRELEMp e = file(path, 5, 3000);
    e->set_dont_stat();
    e->skipped_errors = {13};
    return e;
}

// The elements of each backup of the run, in walk order: a full, a few
// changed, a file turned into a folder, a file removed and one renamed, and
// nothing changed.
std::vector<std::vector<DIRELEMp>> runs()
{
    std::vector<std::vector<DIRELEMp>> all(5);
    for (int r = 0; r < 5; r++) {
        std::vector<DIRELEMp> &v = all[(size_t)r];
        v.push_back(top());
        for (int d = 0; d < 3; d++) {
            std::string dir = "/data/d" + std::to_string(d);
            v.push_back(folder(dir, 10 * d));
            for (int f = 0; f < 8; f++) {
                std::string name = dir + "/f" + std::to_string(f);
                if (r >= 3 && d == 0 && f == 0) continue;           // removed
                if (r >= 3 && d == 0 && f == 1) name = dir + "/g1"; // renamed
                uint64_t size = 100 + (uint64_t)f;
                int64_t offset = 1000 * d + 100 * f;
                if (r >= 1 && d == 1 && f == 3) size += 7, offset += 50000; // changed
                if (r >= 1 && d == 2) offset += 20000;                      // data moved
                v.push_back(file(name, size, offset));
            }
        }
        if (r < 2) {
            v.push_back(file("/data/x", 9, 7000));
        } else {
            v.push_back(folder("/data/x", 7100));
            v.push_back(file("/data/x/inner", 3, 7200));
        }
        v.push_back(skipped("/data/skip"));
    }
    return all;
}

// Every table's rows, with their values' types, as the shell dumps them.
std::string dump(const std::string &path)
{
    return shell(path, ".dump");
}

// Opens backup r of a chain on fi (an incremental after the first) with row
// reuse on or off, and adds its container "c".
void begin_backup(file_index_ex &fi, size_t r, bool reuse, bool persist)
{
    fi.set_row_reuse(reuse);
    EXPECT_TRUE(fi.open_for_backup(r != 0, 1, false, persist));
    uint32_t cid = 0;
    EXPECT_TRUE(fi.insert_container(u("c"), 10, u("/store"), (int)r + 1, cid));
}

// Runs the backups with reuse on or off; the dump of the index after each.
std::vector<std::string> backups(const std::string &path, bool reuse)
{
    std::vector<std::string> dumps;
    std::vector<std::vector<DIRELEMp>> all = runs();
    for (size_t r = 0; r < all.size(); r++) {
        file_index_ex fi(u(path), r != 0);
        begin_backup(fi, (size_t)r, reuse, true);
        size_t n = 0;
        for (const DIRELEMp &e : all[r]) {
            n++;
            location loc;
            file_metadata md;
            uint8_t found = 0;
            ustring id;
            int state = r == 0 ? 0 : fi.lookup_previous(e, loc, md, found, id);
            if (r != 0) fi.mark_current(id);
            // Offsets moved between the lookup and the update: what the
            // lookup read of them is stale.
            if (r == 1 && n == 5) fi.shift_offsets({{0, 7}});
            e->change_state = (uint16_t)state;
            if (state == 0) {
                fi.insert_record(e);
                continue;
            }
            // Data left in place is not rewritten by every caller.
            if (state == 2 && n % 4 == 0) continue;
            fi.update_record(e);
            // The top folder is rewritten a second time at its end.
            if (n == 1) fi.update_record(e);
        }
        // A second insert of an id is refused as before.
        EXPECT_THROW(fi.insert_record(all[r][1]), Exception);
        EXPECT_TRUE(fi.commit());
        EXPECT_EQ(fi.close(), SQLITE_OK);
        dumps.push_back(dump(path));
    }
    return dumps;
}

} // namespace

TEST(file_index_reuse, a_run_of_backups_leaves_the_same_index_with_and_without_reuse)
{
    kptest::tempdir dir;
    std::vector<std::string> plain = backups(dir.file("plain.rec"), false);
    std::vector<std::string> reused = backups(dir.file("reused.rec"), true);
    ASSERT_EQ(plain.size(), reused.size());
    for (size_t r = 0; r < plain.size(); r++) {
        EXPECT_NE(plain[r].find("CREATE TABLE tbl_file_idx_stats"), std::string::npos) << plain[r];
        EXPECT_EQ(reused[r], plain[r]) << "after backup " << r;
    }

    // What the last index holds, read through the shell.
    std::string path = dir.file("reused.rec");
    std::string rows =
        shell(path, "SELECT r.file_name, r.is_folder, quote(o.offset) FROM tbl_file_idx_records r "
                    "JOIN tbl_file_idx_offsets o USING(rec_index) WHERE r.file_name IN "
                    "('x','inner','skip','f0','g1','f1') ORDER BY r.file_name, r.rec_index;");
    EXPECT_EQ(rows,
              "f0|0|1000\nf0|0|22000\nf1|0|1100\nf1|0|22100\ng1|0|100\ninner|0|7200\nskip|0|NULL\nx|1|7100\n");
    EXPECT_EQ(shell(path, "SELECT count(*) FROM tbl_file_idx_records;"), "30\n");
    // The changed file carries its new size and offset.
    EXPECT_EQ(shell(path, "SELECT s.size, o.offset FROM tbl_file_idx_records r JOIN tbl_file_idx_offsets o "
                          "USING(rec_index) JOIN tbl_file_idx_stats s USING(rec_index) WHERE r.id = '" +
                              std::string(file_index_path_id(upath(ustring("/data/d1/f3"))).c_str()) + "';"),
              "110|51300\n");
}

TEST(file_index_reuse, an_offset_shifted_after_the_lookup_is_written_back)
{
    for (bool reuse : {false, true}) {
        kptest::tempdir dir;
        std::string path = dir.file("t.rec");
        full_backup(path);
        file_index_ex fi(u(path), true);
        fi.set_row_reuse(reuse);
        ASSERT_TRUE(fi.open_for_backup(true, 1, false, false));
        DIRELEMp f2 = element("/data/f2", false, 40, 2, 0, 50);
        location loc;
        file_metadata md;
        uint8_t found = 0;
        ustring id;
        ASSERT_EQ(fi.lookup_previous(f2, loc, md, found, id), 2);
        fi.mark_current(id);
        fi.shift_offsets({{0, 5}});
        f2->change_state = 2;
        fi.update_record(f2);
        ASSERT_TRUE(fi.commit());
        EXPECT_EQ(fi.close(), SQLITE_OK);
        // Its own offset again; the others, not marked, are gone.
        EXPECT_EQ(shell(path, "SELECT r.file_name, o.offset FROM tbl_file_idx_records r JOIN "
                              "tbl_file_idx_offsets o USING(rec_index);"),
                  "f2|0\n")
            << reuse;
    }
}

namespace
{

// What one look-up answered, as text.
std::string answer(file_index_ex &fi, const DIRELEMp &e)
{
    location loc;
    file_metadata md;
    uint8_t found = 0;
    ustring id;
    int state = fi.lookup_previous(e, loc, md, found, id);
    return std::to_string(state) + " " + std::to_string(found) + " " + loc.image(false).c_str() + " " +
           std::to_string(md.dataOffset) + " " + id.c_str();
}

// A full backup of two folders of 150 files each (more than one run of rows
// read ahead), then one incremental whose look-ups go through the folders
// side by side, pass over removed files, meet rows written before their
// look-up and look rows up again after their update; what each look-up
// answered, in order.
std::vector<std::string> lookups(const std::string &path, bool reuse)
{
    std::vector<std::string> seen;
    auto name = [](int d, int f) { return "/data/d" + std::to_string(d) + "/f" + std::to_string(1000 + f); };
    {
        file_index_ex fi(u(path), false);
        EXPECT_TRUE(fi.open_for_backup(false, 1, false, false));
        uint32_t cid = 0;
        EXPECT_TRUE(fi.insert_container(u("c"), 10, u("/store"), 1, cid));
        fi.insert_record(top());
        for (int d = 0; d < 2; d++) {
            fi.insert_record(folder("/data/d" + std::to_string(d), 10 * d));
            for (int f = 0; f < 150; f++) fi.insert_record(file(name(d, f), 100, 1000 * d + 10 * f));
        }
        EXPECT_TRUE(fi.commit());
        EXPECT_EQ(fi.close(), SQLITE_OK);
    }
    file_index_ex fi(u(path), true);
    fi.set_row_reuse(reuse);
    EXPECT_TRUE(fi.open_for_backup(true, 1, false, false));
    for (int f = 0; f < 150; f++) {
        for (int d = 0; d < 2; d++) {
            if (d == 0 && f % 50 == 7) continue; // removed since
            DIRELEMp e = file(name(d, f), 100, 5000 + 1000 * d + 10 * f);
            // Written ahead of its look-up: the file after it in the folder
            // (offset 9003 for the one after f1003).
            if (d == 1 && f % 40 == 3) {
                DIRELEMp next = file(name(d, f + 1), 100, 9000 + f);
                next->change_state = 2;
                fi.update_record(next);
            }
            seen.push_back(answer(fi, e));
            e->change_state = 2;
            fi.update_record(e);
            // Looked up again once written.
            if (f % 30 == 11) seen.push_back(answer(fi, e));
        }
    }
    EXPECT_TRUE(fi.commit());
    EXPECT_EQ(fi.close(), SQLITE_OK);
    return seen;
}

} // namespace

TEST(file_index_reuse, look_ups_of_rows_read_ahead_answer_as_look_ups_of_each_row_alone)
{
    kptest::tempdir dir;
    std::vector<std::string> alone = lookups(dir.file("alone.rec"), false);
    std::vector<std::string> ahead = lookups(dir.file("ahead.rec"), true);
    ASSERT_EQ(alone.size(), ahead.size());
    ASSERT_GT(alone.size(), 290u);
    for (size_t k = 0; k < alone.size(); k++) EXPECT_EQ(ahead[k], alone[k]) << "look-up " << k;
    // The rows written before their look-up answer with what was written.
    EXPECT_NE(std::find_if(alone.begin(), alone.end(),
                           [](const std::string &s) { return s.find(" 9003 ") != std::string::npos; }),
              alone.end());
}

TEST(file_index_reuse, a_record_that_holds_other_columns_than_the_walk_gives_is_written_again)
{
    std::vector<std::string> dumps;
    for (bool reuse : {false, true}) {
        kptest::tempdir dir;
        std::string path = dir.file("t.rec");
        full_backup(path);
        // Rows as an index of another form may hold them: another parent,
        // another name, no folder flag.
        poke(path,
             "UPDATE tbl_file_idx_records SET parent_id = '0000000000000000000000000000000000000000' "
             "WHERE file_name = 'f1'; UPDATE tbl_file_idx_records SET file_name = 'old' WHERE file_name = "
             "'link'; UPDATE tbl_file_idx_records SET is_folder = NULL WHERE file_name = 'big';");
        file_index_ex fi(u(path), true);
        fi.set_row_reuse(reuse);
        ASSERT_TRUE(fi.open_for_backup(true, 1, false, false));
        std::vector<DIRELEMp> now = tree();
        // The file f2 is a folder now, its data moved.
        now[3] = element("/data/f2", true, 0, 2, 70, 100);
        for (const DIRELEMp &e : now) {
            location loc;
            file_metadata md;
            uint8_t found = 0;
            ustring id;
            e->change_state = (uint16_t)fi.lookup_previous(e, loc, md, found, id);
            fi.mark_current(id);
            fi.update_record(e);
        }
        ASSERT_TRUE(fi.commit());
        EXPECT_EQ(fi.close(), SQLITE_OK);
        std::string sub = file_index_path_id(upath(ustring("/data/sub"))).c_str();
        EXPECT_EQ(shell(path, "SELECT r.file_name, r.is_folder, r.parent_id = '" + sub +
                                  "', o.offset FROM tbl_file_idx_records r JOIN tbl_file_idx_offsets o "
                                  "USING(rec_index) WHERE r.file_name <> '/data' ORDER BY r.file_name;"),
                  "big|0|0|0\nf1|0|1|200\nf2|1|0|70\nlink|0|0|-1\nsub|1|0|100\n")
            << reuse;
        dumps.push_back(dump(path));
    }
    EXPECT_EQ(dumps[1], dumps[0]);
}

namespace
{

// One entry of a backup's walk: its path, and the size and offset its data
// have now.
struct walked {
    std::string path;
    uint64_t size;
    int64_t offset;
};

// The walks of a chain of backups of two folders of 20 files, each a case
// of how this walk's order meets the order the previous backup stored the
// rows in; damage is done to the index before that backup.
struct order_case {
    const char *what;
    const char *damage;
    std::vector<walked> walk;
};

std::string order_name(int d, int f)
{
    char b[32];
    snprintf(b, sizeof b, "/data/d%d/f%02d", d, f);
    return b;
}

walked order_file(int d, int f)
{
    return {order_name(d, f), 100 + (uint64_t)(f % 4), 1000 * d + 10 * f};
}

// Folder d's files in the order of fs, the folder's own entry last (as the
// walk writes it at the folder's end).
std::vector<walked> order_folder(int d, const std::vector<int> &fs)
{
    std::vector<walked> v;
    for (int f : fs)
        v.push_back(order_file(d, f));
    v.push_back({"/data/d" + std::to_string(d), 0, 5000 + d});
    return v;
}

std::vector<int> order_span(int from, int to)
{
    std::vector<int> v;
    for (int f = from; f < to; f++)
        v.push_back(f);
    return v;
}

std::vector<order_case> order_cases()
{
    std::vector<order_case> cases;
    std::vector<walked> same = order_folder(0, order_span(0, 20));
    std::vector<walked> d1 = order_folder(1, order_span(0, 20));
    same.insert(same.end(), d1.begin(), d1.end());
    cases.push_back({"full", nullptr, same});
    cases.push_back({"unchanged, in the stored order", nullptr, same});
    {
        // d0 walked backwards, d1 side by side with it.
        std::vector<int> back = order_span(0, 20);
        std::reverse(back.begin(), back.end());
        std::vector<walked> a = order_folder(0, back), b = order_folder(1, order_span(0, 20)), v;
        for (size_t k = 0; k < a.size() || k < b.size(); k++) {
            if (k < a.size()) v.push_back(a[k]);
            if (k < b.size()) v.push_back(b[k]);
        }
        cases.push_back({"unchanged, in another order than the stored one", nullptr, v});
    }
    {
        // f05 removed, f07 renamed, a file added at each end, d1/f03 changed.
        std::vector<walked> v;
        v.push_back({"/data/d0/a-new", 7, 6000});
        for (int f = 0; f < 20; f++) {
            if (f == 5) continue;
            if (f == 7) {
                walked w = order_file(0, 7);
                w.path = "/data/d0/b-renamed";
                v.push_back(w);
                continue;
            }
            v.push_back(order_file(0, f));
        }
        v.push_back({"/data/d0/f20", 9, 6100});
        v.push_back({"/data/d0", 0, 5000});
        std::vector<walked> b = order_folder(1, order_span(0, 20));
        b[3].size += 7, b[3].offset += 9000;
        v.insert(v.end(), b.begin(), b.end());
        cases.push_back({"added, removed, renamed and changed", nullptr, v});
    }
    // The same walk once more: the added rows lie after the folder's.
    cases.push_back({"unchanged after additions", nullptr, cases.back().walk});
    {
        // f10 and f11 swapped (each holds the other's data now).
        std::vector<walked> v = cases.back().walk;
        for (walked &w : v) {
            if (w.path == order_name(0, 10))
                w.size = order_file(0, 11).size, w.offset = order_file(0, 11).offset;
            else if (w.path == order_name(0, 11))
                w.size = order_file(0, 10).size, w.offset = order_file(0, 10).offset;
        }
        cases.push_back({"two files swapped", nullptr, v});
    }
    // Rows of f12 and f16 (data of one size) hold each other's name: each
    // name's row in the folder's order is the other file's.
    cases.push_back({"rows whose names are not their ids'",
                     "UPDATE tbl_file_idx_records SET file_name = CASE file_name WHEN 'f12' THEN 'f16' "
                     "ELSE 'f12' END WHERE file_name IN ('f12', 'f16');",
                     cases.back().walk});
    cases.push_back({"unchanged after the damage", nullptr, cases.back().walk});
    return cases;
}

// Backup r of the chain on the index at path, with reuse on or off: what
// each look-up answered, in walk order.
std::vector<std::string> order_backup(const std::string &path, size_t r, bool reuse)
{
    const order_case c = order_cases()[r];
    file_index_ex fi(u(path), r != 0);
    begin_backup(fi, (size_t)r, reuse, false);
    std::vector<std::string> seen;
    std::vector<DIRELEMp> all = {top()};
    for (const walked &w : c.walk)
        all.push_back(w.size == 0 ? folder(w.path, w.offset) : file(w.path, w.size, w.offset));
    for (const DIRELEMp &e : all) {
        if (r == 0) {
            fi.insert_record(e);
            continue;
        }
        location loc;
        file_metadata md;
        uint8_t found = 0;
        ustring id;
        int state = fi.lookup_previous(e, loc, md, found, id);
        seen.push_back(std::string(e->getpath().image('/').c_str()) + " " + std::to_string(state) + " " +
                       std::to_string(found) + " " + loc.image(false).c_str() + " " +
                       std::to_string(md.dataOffset) + " " + id.c_str());
        // An id entered twice (a look-up that answered with another entry's
        // row) is refused.
        try {
            fi.mark_current(id);
        } catch (const std::exception &x) {
            seen.push_back(std::string("refused: ") + x.what());
        }
        e->change_state = (uint16_t)state;
        if (found == 0)
            fi.insert_record(e);
        else
            fi.update_record(e);
    }
    EXPECT_TRUE(fi.commit());
    EXPECT_EQ(fi.close(), SQLITE_OK);
    return seen;
}

// How a moved file of the table below differs from its row besides its
// offset, in the incremental.
enum class differs {
    nothing,
    access_time,
    checksum,
    header,
    coverage,
    state,
    stored_as_text,
    was_skipped,
    twice
};

struct moved_case {
    const char *name;
    differs what;
};

const moved_case moved_cases[] = {
    {"only", differs::nothing},        {"atime", differs::access_time}, {"sum", differs::checksum},
    {"header", differs::header},       {"cover", differs::coverage},    {"state", differs::state},
    {"text", differs::stored_as_text}, {"skip", differs::was_skipped},  {"twice", differs::twice},
};

// A full of three folders each holding every case of the table and files
// between them, then an incremental in which every object after the first
// file of each folder moved by a shift of that folder's (one folder's files
// moved back); the dump of the index after each, and after the incremental
// the rows of the cases' files as "name|offset|checksum|header|coverage|
// access time and state".
std::vector<std::string> moved_backups(const std::string &path, bool reuse)
{
    std::vector<std::string> dumps;
    const int64_t shifts[] = {16, -7, 4096};
    for (int r = 0; r < 2; r++) {
        file_index_ex fi(u(path), r != 0);
        begin_backup(fi, (size_t)r, reuse, true);
        std::vector<DIRELEMp> walk = {top()};
        for (int d = 0; d < 3; d++) {
            std::string dir = "/data/m" + std::to_string(d);
            walk.push_back(folder(dir, 50000 * d));
            int64_t at = 50000 * d + 100;
            for (const moved_case &c : moved_cases) {
                for (const std::string &name : {std::string("pad-") + c.name, std::string(c.name)}) {
                    DIRELEMp e =
                        file(dir + "/" + name, 40, at + (r == 1 && at > 50000 * d + 100 ? shifts[d] : 0));
                    at += 200;
                    bool the_case = name == c.name;
                    if (r == 0 && the_case && c.what == differs::was_skipped) {
                        e->set_dont_stat();
                        e->skipped_errors = {13};
                    }
                    if (r == 1 && the_case) {
                        location l = e->location();
                        if (c.what == differs::access_time) e->set_ext_times(1690000000, 1710000099, 0);
                        if (c.what == differs::checksum) l.chksum = 0x1234;
                        if (c.what == differs::header) l.header_size = 11;
                        if (c.what == differs::coverage) l.coverage_size = 77;
                        e->set_location(l, false);
                    }
                    walk.push_back(e);
                }
            }
        }
        for (const DIRELEMp &e : walk) {
            // A moved file keeps the change state it had; only the stored
            // generation above it moves from run to run.
            if (!kept_from_previous(fi, e, r)) continue;
            std::string name = e->getname().c_str();
            if (name == "state") e->change_state = 3;
            if (name == "twice") {
                // Written with other values first, then with those the row
                // held when it was looked up.
                DIRELEMp other(new DIRELEM(*e));
                location l = other->location();
                l.chksum = 0x777;
                other->set_location(l, false);
                fi.update_record(other);
            }
            fi.update_record(e);
        }
        EXPECT_TRUE(fi.commit());
        EXPECT_EQ(fi.close(), SQLITE_OK);
        // A row of the cached file as another form of it may hold it.
        if (r == 0)
            poke(path,
                 "UPDATE tbl_file_idx_stats SET checksum = '43981x' WHERE rec_index IN (SELECT rec_index "
                 "FROM tbl_file_idx_records WHERE file_name = 'text');");
        dumps.push_back(dump(path));
    }
    dumps.push_back(shell(
        path, "SELECT r.file_name, o.offset, s.checksum, s.header_size, s.coverage_size, "
              "substr(s.metadata, instr(s.metadata, 'accessTime') + 13, 10) || ' ' || "
              "(CAST(substr(s.metadata, instr(s.metadata, 'stateChange') + 14, 5) AS INTEGER) & 7) FROM "
              "tbl_file_idx_records r JOIN tbl_file_idx_offsets o USING(rec_index) JOIN tbl_file_idx_stats s "
              "USING(rec_index) WHERE r.file_name NOT LIKE 'pad-%' AND r.is_folder = 0 ORDER BY o.offset;"));
    return dumps;
}

} // namespace

// Each backup of the chain runs twice from the same index: with rows taken
// in the folder's order and with every row looked up by its id alone.
TEST(file_index_reuse, look_ups_in_a_folders_stored_order_answer_as_look_ups_by_id)
{
    kptest::tempdir dir;
    std::string alone = dir.file("alone.rec"), ordered = dir.file("ordered.rec");
    std::vector<order_case> cases = order_cases();
    std::vector<std::vector<std::string>> answers;
    for (size_t r = 0; r < cases.size(); r++) {
        if (cases[r].damage != nullptr) poke(alone, cases[r].damage);
        std::vector<std::string> in_order;
        if (r != 0) {
            std::filesystem::copy_file(alone, ordered, std::filesystem::copy_options::overwrite_existing);
            in_order = order_backup(ordered, r, true);
        }
        std::vector<std::string> by_id = order_backup(alone, r, false);
        answers.push_back(in_order);
        if (r == 0) continue;
        EXPECT_EQ(in_order.size(), by_id.size()) << cases[r].what;
        for (size_t k = 0; k < by_id.size() && k < in_order.size(); k++)
            EXPECT_EQ(in_order[k], by_id[k]) << cases[r].what;
        EXPECT_TRUE(dump(ordered) == dump(alone)) << "the index after: " << cases[r].what;
    }
    // What the look-ups answered: each file its own data, a changed, added,
    // renamed or swapped one as not unchanged.
    auto of = [&](size_t r, const std::string &path) {
        for (const std::string &s : answers[r])
            if (s.compare(0, path.size() + 1, path + " ") == 0) return s.substr(path.size() + 1, 3);
        return std::string("none");
    };
    EXPECT_EQ(of(1, order_name(0, 3)), "2 1");
    EXPECT_EQ(of(2, order_name(0, 3)), "2 1");
    EXPECT_EQ(of(3, "/data/d0/b-renamed"), "0 0");
    EXPECT_EQ(of(3, "/data/d0/a-new"), "0 0");
    EXPECT_EQ(of(3, order_name(0, 5)), "none");
    EXPECT_EQ(of(3, order_name(1, 3)), "1 1");
    EXPECT_EQ(of(4, "/data/d0/a-new"), "2 1");
    EXPECT_EQ(of(5, order_name(0, 10)), "1 1");
    EXPECT_EQ(of(6, order_name(0, 12)), "2 1");
    EXPECT_EQ(of(6, order_name(0, 16)), "2 1");
    // Each damaged row's file answers with its own data (f12's at 120).
    for (const std::string &s : answers[6]) {
        if (s.compare(0, 17, order_name(0, 12) + " ") != 0) continue;
        EXPECT_NE(s.find(" 120 "), std::string::npos) << s;
    }
    // The update wrote the right name into the row of f12's id.
    EXPECT_EQ(shell(ordered, "SELECT file_name FROM tbl_file_idx_records WHERE id = '" +
                                 std::string(file_index_path_id(upath(ustring("/data/d0/f12"))).c_str()) +
                                 "';"),
              "f12\n");
}

TEST(file_index_reuse, moved_rows_with_other_columns_changed_leave_the_index_the_statements_leave)
{
    kptest::tempdir dir;
    std::vector<std::string> plain = moved_backups(dir.file("plain.rec"), false);
    std::vector<std::string> reused = moved_backups(dir.file("reused.rec"), true);
    ASSERT_EQ(plain.size(), 3u);
    ASSERT_EQ(reused.size(), 3u);
    EXPECT_EQ(reused[0], plain[0]);
    EXPECT_EQ(reused[1], plain[1]);
    // The rows of the first folder (shift 16): moved only, each change of
    // the table written, the row stored as text and the skipped one written
    // whole, the one written twice with what it held.
    std::string rows = reused[2];
    EXPECT_EQ(rows.substr(0, rows.find("\n", rows.find("twice|")) + 1),
              "only|316|43981|10|50|1710000000 0\n"
              "atime|716|43981|10|50|1710000099 0\n"
              "sum|1116|4660|10|50|1710000000 0\n"
              "header|1516|43981|11|50|1710000000 0\n"
              "cover|1916|43981|10|77|1710000000 0\n"
              "state|2316|43981|10|50|1710000000 3\n"
              "text|2716|43981|10|50|1710000000 0\n"
              "skip|3116|43981|10|50|1710000000 0\n"
              "twice|3516|43981|10|50|1710000000 0\n")
        << rows;
    EXPECT_EQ(reused[2], plain[2]);
    // Every case in the three folders.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 27) << rows;
}

namespace
{

// An incremental of a folder of 16 files (f00 at 100, f01 at 200, ...) whose
// data moved by shift[f]: the files walked in walk's order (all, in order,
// when empty), the data of changed grown too, twice updated first with other
// data, every file's stored location read after read_after updates, the
// container's offsets moved by 3 after shift_at updates.
struct moved_run_case {
    const char *what;
    std::vector<int64_t> shift;
    std::vector<int> walk;
    int changed = -1, twice = -1, read_after = -1, shift_at = -1;
};

std::vector<int64_t> shifts_of(std::initializer_list<std::pair<int, int64_t>> spans)
{
    std::vector<int64_t> v;
    for (const auto &s : spans)
        v.insert(v.end(), (size_t)s.first, s.second);
    return v;
}

std::vector<moved_run_case> moved_run_cases()
{
    std::vector<int> back = order_span(0, 16);
    std::reverse(back.begin(), back.end());
    std::vector<moved_run_case> cases = {
        {"adjacent runs of other shifts", shifts_of({{2, 0}, {5, 16}, {5, 32}, {4, 16}}), {}},
        {"grown, then shrunk", shifts_of({{1, 0}, {7, 50}, {8, -30}}), {}},
        {"a file not moved between", shifts_of({{6, 8}, {1, 0}, {9, 8}}), {}},
        {"a changed file inside a run", shifts_of({{16, 8}}), {}},
        {"walked backwards", shifts_of({{16, 8}}), back},
        {"rows read between updates", shifts_of({{16, 8}}), {}},
        {"a file updated twice", shifts_of({{16, 8}}), {}},
        {"the offsets moved mid-way", shifts_of({{16, 8}}), {}},
    };
    cases[3].changed = 7;
    cases[5].read_after = 5;
    cases[6].twice = 6;
    cases[7].shift_at = 9;
    return cases;
}

std::string run_name(int f)
{
    char b[32];
    snprintf(b, sizeof b, "/data/r/f%02d", f);
    return b;
}

DIRELEMp run_file(const moved_run_case &c, int f, int r)
{
    uint64_t size = 40;
    int64_t offset = 100 * (f + 1);
    if (r == 1) offset += c.shift[(size_t)f];
    if (r == 1 && f == c.changed) size += 9;
    return file(run_name(f), size, offset);
}

// What every file's row holds, read through the index: its offset, size,
// checksum and container.
std::string run_rows(file_index_ex &fi)
{
    std::string out;
    for (int f = 0; f < 16; f++) {
        int64_t rec = 0, size = 0;
        location loc;
        file_metadata md;
        if (!fi.get_rec_index(file_index_path_id(upath(ustring(run_name(f).c_str()))).c_str(), rec) ||
            !fi.get_record_stats(rec, size, loc, md)) {
            out += "none\n";
            continue;
        }
        out += std::to_string(loc.abs_offset) + " " + std::to_string(size) + " " +
               std::to_string(loc.chksum) + " " + std::to_string(loc.containerid) + "\n";
    }
    return out;
}

// The full, then the case's incremental with reuse on or off: the rows read
// between updates (when the case reads them), the rows and dump after.
std::vector<std::string> moved_run_backups(const std::string &path, const moved_run_case &c, bool reuse)
{
    std::vector<std::string> out;
    for (int r = 0; r < 2; r++) {
        file_index_ex fi(u(path), r != 0);
        begin_backup(fi, (size_t)r, reuse, true);
        std::vector<DIRELEMp> walk = {top(), folder("/data/r", 50)};
        std::vector<int> order = c.walk.empty() || r == 0 ? order_span(0, 16) : c.walk;
        for (int f : order)
            walk.push_back(run_file(c, f, r));
        int updates = 0;
        for (const DIRELEMp &e : walk) {
            // A moved file keeps the change state it had.
            if (!kept_from_previous(fi, e, r)) continue;
            if (c.twice >= 0 && e->getpath().image('/') == ustring(run_name(c.twice).c_str())) {
                DIRELEMp other(new DIRELEM(*e));
                location l = other->location();
                l.abs_offset += 1000;
                other->set_location(l, false);
                fi.update_record(other);
            }
            fi.update_record(e);
            if (e->isdir()) continue;
            updates++;
            if (updates == c.read_after) out.push_back(run_rows(fi));
            if (updates == c.shift_at) fi.shift_offsets({{0, 3}});
        }
        if (r == 1) out.push_back(run_rows(fi));
        EXPECT_TRUE(fi.commit());
        fi.close();
        if (r == 1) out.push_back(dump(path));
    }
    return out;
}

} // namespace

// Offsets of consecutive rows moved by one shift are written by one
// statement: the index and every read between the updates are the same as
// the statement of each row leaves them.
TEST(file_index_reuse, runs_of_moved_rows_leave_the_index_the_row_statements_leave)
{
    for (const moved_run_case &c : moved_run_cases()) {
        kptest::tempdir dir;
        std::vector<std::string> plain = moved_run_backups(dir.file("plain.rec"), c, false);
        std::vector<std::string> runs = moved_run_backups(dir.file("runs.rec"), c, true);
        ASSERT_EQ(plain.size(), c.read_after > 0 ? 3u : 2u) << c.what;
        ASSERT_EQ(runs.size(), plain.size()) << c.what;
        for (size_t k = 0; k < plain.size(); k++)
            EXPECT_EQ(runs[k], plain[k]) << c.what << ", answer " << k;
        // Each file's row holds where its data lie now.
        std::string want;
        for (int f = 0; f < 16; f++) {
            DIRELEMp e = run_file(c, f, 1);
            int64_t at = e->location().abs_offset;
            // The files updated before the container's offsets moved.
            if (c.shift_at > 0 && f < c.shift_at) at += 3;
            want += std::to_string(at) + " " + std::to_string(e->file_size()) + " 43981 1\n";
        }
        EXPECT_EQ(runs[runs.size() - 2], want) << c.what;
    }
}

// A run whose statement fails mid-way (a trigger refuses one of its rows)
// may have written part of it: the index then refuses every use, the commit
// too. The row statements fail at that row's update.
TEST(file_index_reuse, a_run_of_moved_rows_that_fails_is_never_committed)
{
    moved_run_case c = {"one run", shifts_of({{16, 8}}), {}};
    for (bool reuse : {false, true}) {
        kptest::tempdir dir;
        std::string path = dir.file("t.rec");
        {
            file_index_ex fi(u(path), false);
            ASSERT_TRUE(fi.open_for_backup(false, 1, false, true));
            uint32_t cid = 0;
            ASSERT_TRUE(fi.insert_container(u("c"), 10, u("/store"), 1, cid));
            fi.insert_record(top());
            fi.insert_record(folder("/data/r", 50));
            for (int f = 0; f < 16; f++)
                fi.insert_record(run_file(c, f, 0));
            ASSERT_TRUE(fi.commit());
            EXPECT_EQ(fi.close(), SQLITE_OK);
        }
        // f09's row, at 1000. Triggers run only in a file the process trusts.
        poke(path, "CREATE TRIGGER refuse BEFORE UPDATE ON tbl_file_idx_offsets WHEN old.offset = 1000 BEGIN "
                   "SELECT RAISE(ABORT, 'refused'); END;");
        file_index_ex fi(u(path), false);
        fi.set_row_reuse(reuse);
        ASSERT_TRUE(fi.open_for_backup(true, 1, false, true));
        uint32_t cid = 0;
        ASSERT_TRUE(fi.insert_container(u("c"), 10, u("/store"), 2, cid));
        int refused_at = -1;
        for (int f = 0; f < 16; f++) {
            DIRELEMp e = run_file(c, f, 1);
            location loc;
            file_metadata md;
            uint8_t found = 0;
            ustring id;
            try {
                EXPECT_EQ(fi.lookup_previous(e, loc, md, found, id), 2);
                fi.mark_current(id);
                fi.update_record(e);
            } catch (const Exception &) {
                if (refused_at < 0) refused_at = f;
            }
        }
        if (!reuse) {
            EXPECT_EQ(refused_at, 9);
        } else {
            // One run of all 16 rows, written before the connection's next
            // use: that use fails, and so does every later one.
            EXPECT_THROW(fi.commit(), Exception);
            EXPECT_THROW(fi.get_version(), Exception);
            location loc;
            EXPECT_THROW(fi.lookup_by_path(upath(ustring(run_name(3).c_str())), loc), Exception);
        }
        fi.close();
    }
}
