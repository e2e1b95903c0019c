// The records write_record puts off inside a backup's transaction: the
// index they leave is the one insert_record and update_record write at once,
// dump for dump, and a record the index refuses reaches its caller with the
// text the refusal throws in place, the records after it are dropped and
// reported, and the commit answers false.
#include "quillet/restore/file_index_ex.h"
#include "tests/quillet/restore/file_index_fixture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

ustring u(const std::string &s)
{
    return ustring(s.c_str());
}

// Files enough that the writer thread takes some of them.
std::vector<DIRELEMp> many(int n)
{
    std::vector<DIRELEMp> v = fitest::tree();
    for (int i = 0; i < n; i++)
        v.push_back(fitest::element(("/data/sub/m" + std::to_string(i)).c_str(), false, (uint64_t)i, 1,
                                    1000 + 10 * i, 12));
    return v;
}

std::string dump(const std::string &db)
{
    return fitest::shell(db, ".dump");
}

// What each write's refusal said, in order; "-" for none.
struct heard {
    std::vector<std::string> what;
    file_index_refusal at(size_t i)
    {
        return [this, i](const ustring &w) {
            if (what.size() <= i) what.resize(i + 1, "-");
            what[i] = w.c_str();
        };
    }
};

} // namespace

TEST(file_index_queue, put_off_records_leave_the_index_written_at_once)
{
    kptest::tempdir dir;
    std::vector<DIRELEMp> v = many(300);
    // A full backup, then an incremental over its copy that rewrites every
    // record (its index writes each at once, after its look-up).
    std::string at_once = dir.file("now.rec"), later = dir.file("later.rec");
    for (const std::string &path : {at_once, later}) {
        bool queue = path == later;
        file_index_implp fi = file_index_impl::create(u(path), 0);
        ASSERT_TRUE(fi->open_for_backup(false, 16, false, false));
        uint32_t id = 0;
        fi->insert_container(u("c_1"), 1000, u("/store"), 1, id);
        heard h;
        for (size_t i = 0; i < v.size(); i++)
            queue ? fi->write_record(v[i], false, h.at(i)) : fi->insert_record(v[i]);
        ASSERT_TRUE(fi->commit());
        EXPECT_TRUE(h.what.empty());
        ASSERT_EQ(fi->close(), SQLITE_OK);
    }
    EXPECT_EQ(dump(at_once), dump(later));
    std::string inc_now = dir.file("inc_now.rec"), inc_later = dir.file("inc_later.rec");
    fitest::full_backup(inc_now);
    fitest::full_backup(inc_later);
    for (const std::string &path : {inc_now, inc_later}) {
        bool queue = path == inc_later;
        file_index_implp fi = file_index_impl::create(u(path), 1);
        ASSERT_TRUE(fi->open_for_backup(true, 16, false, false));
        heard h;
        std::vector<DIRELEMp> t = fitest::tree();
        for (size_t i = 0; i < t.size(); i++) {
            location loc;
            file_metadata md;
            uint8_t found = 0;
            ustring rid;
            t[i]->set_nominalsize(t[i]->file_size() + 1);
            fi->lookup_previous(t[i], loc, md, found, rid);
            fi->mark_current(rid);
            queue ? fi->write_record(t[i], true, h.at(i)) : fi->update_record(t[i]);
        }
        ASSERT_TRUE(fi->commit());
        EXPECT_TRUE(h.what.empty());
        ASSERT_EQ(fi->close(), SQLITE_OK);
    }
    EXPECT_EQ(dump(inc_now), dump(inc_later));
}

TEST(file_index_queue, a_refused_record_reaches_its_caller_and_fails_the_commit)
{
    kptest::tempdir dir;
    // The text an index throws in place for a record whose id it holds already.
    std::string refusal;
    {
        file_index_implp fi = file_index_impl::create(u(dir.file("probe.rec")), 0);
        ASSERT_TRUE(fi->open_for_backup(false, 16, false, false));
        fi->insert_record(fitest::top());
        try {
            fi->insert_record(fitest::top());
        } catch (const std::exception &x) {
            refusal = x.what();
        }
        ASSERT_FALSE(refusal.empty());
    }
    // Where the copy of a record already written comes among the writes.
    const size_t places[] = {1, 40, 299, 305};
    for (size_t place : places) {
        std::string path = dir.file("r" + std::to_string(place) + ".rec");
        std::vector<DIRELEMp> v = many(300);
        v.insert(v.begin() + (ptrdiff_t)place, DIRELEMp(new DIRELEM(*v[0])));
        file_index_implp fi = file_index_impl::create(u(path), 0);
        ASSERT_TRUE(fi->open_for_backup(false, 16, false, false));
        heard h;
        for (size_t i = 0; i < v.size(); i++)
            EXPECT_TRUE(fi->write_record(v[i], false, h.at(i)));
        EXPECT_FALSE(fi->commit()) << place;
        ASSERT_EQ(h.what.size(), v.size()) << place;
        for (size_t i = 0; i < v.size(); i++) {
            const char *want = i < place ? "-" : i == place ? refusal.c_str() : "";
            EXPECT_EQ(h.what[i], want) << "write " << i << " with the copy at " << place;
        }
        fi->close();
        // Nothing was committed: the file holds no record.
        EXPECT_EQ(fitest::shell(path, "SELECT count(*) FROM tbl_file_idx_records;"), "0\n") << place;
    }
}
