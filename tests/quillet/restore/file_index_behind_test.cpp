// A full's records written by the index's own thread (defer_inserts) leave
// the same index as records written by the caller, look-ups in between see
// every record given before them, and a record the index refuses fails the
// commit.
#include "quillet/restore/file_index_ex.h"
#include "tests/quillet/restore/file_index_fixture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace fitest;

namespace
{

// What a look-up answered: state, found and the location's offset.
struct answer {
    int state = -1;
    int found = -1;
    int64_t offset = 0;
    bool operator==(const answer &o) const
    {
        return state == o.state && found == o.found && offset == o.offset;
    }
};

answer look(file_index_ex &fi, const DIRELEMp &e)
{
    location loc;
    file_metadata md;
    uint8_t found = 0;
    ustring id;
    answer a;
    a.state = fi.lookup_previous(e, loc, md, found, id);
    a.found = found;
    a.offset = found ? loc.abs_offset : 0;
    return a;
}

// A full of folders of many files (more than one batch of the writer and
// than one step of the cache), with a skipped entry; each folder is looked
// up before its files and again after them, as the directory cycle does.
// Returns the index's dump and every look-up's answer.
std::string full(const std::string &path, bool behind, std::vector<answer> &answers)
{
    file_index_ex fi(ustring(path.c_str()));
    EXPECT_TRUE(fi.open_for_backup(false, 1, false, true));
    if (behind) fi.defer_inserts();
    uint32_t cid = 0;
    EXPECT_TRUE(fi.insert_container(ustring("c"), 10, ustring("/store"), 1, cid));
    DIRELEMp t = top();
    answers.push_back(look(fi, t));
    fi.insert_record(t);
    for (int d = 0; d < 4; d++) {
        std::string dir = "/data/d" + std::to_string(d);
        DIRELEMp folder = element(dir.c_str(), true, 0, 1, 100000 * d, 100);
        answers.push_back(look(fi, folder));
        if (d % 2 == 0) fi.insert_record(folder);
        for (int f = 0; f < 3000; f++) {
            std::string name = dir + "/f" + std::to_string(f);
            fi.insert_record(element(name.c_str(), false, (uint64_t)f, 1, 100000 * d + 10 * f, f + 10));
        }
        answers.push_back(look(fi, folder));
        if (d % 2 != 0) fi.insert_record(folder);
    }
    DIRELEMp skip = element("/data/skip", false, 5, 1, 3000);
    skip->set_dont_stat();
    skip->skipped_errors = {13};
    fi.insert_record(skip);
    answers.push_back(look(fi, element("/data/d1/f7", false, 7, 1, 100070, 17)));
    EXPECT_TRUE(fi.commit());
    EXPECT_EQ(fi.close(), SQLITE_OK);
    return shell(path, ".dump");
}

} // namespace

TEST(file_index_behind, a_full_written_behind_leaves_the_same_index_and_answers)
{
    kptest::tempdir dir;
    std::vector<answer> plain, behind;
    std::string a = full(dir.file("plain.rec"), false, plain);
    std::string b = full(dir.file("behind.rec"), true, behind);
    EXPECT_GT(a.size(), 12000u * 60);
    EXPECT_EQ(a, b);
    ASSERT_EQ(plain.size(), behind.size());
    for (size_t i = 0; i < plain.size(); i++)
        EXPECT_TRUE(plain[i] == behind[i]) << i << ": " << plain[i].found << " against " << behind[i].found;
    // A folder inserted before its files is found after them; the last file
    // of the list is found where it was written.
    EXPECT_EQ(plain[2].found, 1);
    EXPECT_EQ(plain[3].found, 0);
    EXPECT_EQ(plain.back().found, 1);
    EXPECT_EQ(plain.back().offset, 100070);
}

TEST(file_index_behind, a_record_refused_behind_fails_the_commit)
{
    kptest::tempdir dir;
    file_index_ex fi(ustring(dir.file("twice.rec").c_str()));
    ASSERT_TRUE(fi.open_for_backup(false, 1, false, true));
    fi.defer_inserts();
    fi.insert_record(top());
    DIRELEMp f = element("/data/f", false, 3, 1, 0, 13);
    fi.insert_record(f);
    // The second insert of an id is refused by the writer, after the call.
    fi.insert_record(f);
    bool committed = false;
    try {
        committed = fi.commit();
    } catch (const Exception &) {
        committed = false;
    }
    EXPECT_FALSE(committed);
    EXPECT_NE(fi.close(), SQLITE_OK);
}
