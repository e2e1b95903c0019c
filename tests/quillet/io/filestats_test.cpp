// The per-file statistics record: what a new record holds, which updates
// count as data hashes of the element, when the start of its content is
// stamped, and the top-files line its destruction leaves.
#include "quillet/base/debug.h"
#include "quillet/base/fileref.h"
#include "quillet/io/filestats.h"
#include "quillet/base/lowhash.h"
#include "quillet/options/utar_flags_info.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// Sets byte 0 alone; the other 19 stay zero from the default constructor. Kind 0 is therefore the
// null hash.
hashcode of_kind(uint8_t kind)
{
    hashcode h;
    h.bytes[0] = kind;
    return h;
}

// Copies by explicit length, so the report text needs no terminator and the string outlives the
// fileref.
std::string topfiles()
{
    fileref f = debug::get_topfiles(10, 0);
    return std::string((const char *)f.data(), (size_t)f.size());
}

TEST(filestats, a_new_record_keeps_its_own_copy_of_the_path)
{
    utar_flags_info flags;
    upath p("/data/one", upath::unixkind);
    filestatsref r(new filestats(&flags, p, 4096.0));
    // Reassigning the caller's path after construction would show up in the record's name if the
    // record merely referred to it.
    p = upath("/other", upath::unixkind);
    EXPECT_EQ(r->name.image('/'), ustring("/data/one"));
    EXPECT_EQ(r->size.get(), 4096.0);
    EXPECT_EQ(r->atomcount.get(), 0.0);
    // -1 marks content that has not started; the stamping test below relies on it.
    EXPECT_EQ(r->start, -1.0);
}

TEST(filestats, only_data_hashes_found_or_sent_count)
{
    utar_flags_info flags;
    // Whys 6, 7 and 8 count with kinds 0, 1 and 4. The rejected rows vary one side at a time: a
    // valid why with another kind, or kind 1 with another why.
    struct {
        int why;
        uint8_t kind;
        bool flag;
        double counted;
    } cases[] = {
        {8, 1, false, 1},  {6, 0, false, 1},  {7, 4, false, 1},  {6, 1, true, 1}, // suppressed still counts
        {7, 9, false, 0},  {8, 3, false, 0},  {8, 6, false, 0},  {8, 7, false, 0}, {8, 11, false, 0},
        {8, 14, false, 0}, {8, 15, false, 0}, {8, 2, false, 0},  {5, 1, false, 0}, {9, 1, false, 0},
        {0, 1, false, 0},  {-1, 1, false, 0}, {42, 1, false, 0},
    };
    for (const auto &c : cases) {
        // A new record for each row keeps the expected count at 0 or 1.
        filestatsref r(new filestats(&flags, upath("/f"), 1.0));
        r->update(c.why, of_kind(c.kind), c.flag, 4096);
        EXPECT_EQ(r->atomcount.get(), c.counted) << c.why << " kind " << (int)c.kind;
    }
    filestatsref r(new filestats(&flags, upath("/f"), 1.0));
    r->update(8, of_kind(1), false, 4096);
    EXPECT_EQ(r->bytes(stats::PLAIN, 8), 4096.0);
    EXPECT_EQ(r->count(stats::PLAIN, 8), 1.0);
    r->update(6, of_kind(1), true, 4096); // the base adds nothing when suppressed
    EXPECT_EQ(r->count(stats::PLAIN, 6), 0.0);
    EXPECT_EQ(r->atomcount.get(), 2.0);
}

TEST(filestats, start_is_stamped_from_a_tenth_of_the_threshold)
{
    utar_flags_info flags;
    ASSERT_EQ(flags.filestats, 500);
    ASSERT_EQ(flags.filestatmin, 1048576);
    // A tenth of 1048576 is 104857.6, so size 104857 falls short and 104858 is stamped. A count of
    // 0 or below turns stamping off at any size, while a minimum of 0 lets even an empty file
    // qualify.
    struct {
        int32_t count, minimum;
        double size;
        bool stamped;
    } cases[] = {
        {500, 1048576, 104857, false},
        {500, 1048576, 104858, true},
        {0, 1048576, 1e12, false},
        {-1, 0, 1e12, false},
        {1, 0, 0, true},
    };
    for (const auto &c : cases) {
        flags.filestats = c.count;
        flags.filestatmin = c.minimum;
        filestatsref r(new filestats(&flags, upath("/f"), c.size));
        r->setstart();
        EXPECT_EQ(r->start > -1.0, c.stamped) << c.count << " " << c.minimum << " " << c.size;
        if (c.stamped) {
            EXPECT_GE(r->start, 0.0);
        }
    }
}

TEST(filestats, destruction_offers_started_files_to_the_top_files)
{
    utar_flags_info flags;
    flags.filestats = 5;
    flags.filestatmin = 25; // one sent hash (20) and one present (5)
    {
        // The record's destruction at the end of this block offers the line, so the report can be
        // read only after the block closes.
        filestatsref r(new filestats(&flags, upath("/data/big"), 200.0));
        r->setstart();
        r->update(8, of_kind(1), false, 100);
        r->update(7, of_kind(1), false, 100);
    }
    {
        // Two sent hashes would score 40, above the minimum of 25, so only the missing start keeps
        // this one out.
        filestatsref r(new filestats(&flags, upath("/data/never"), 200.0)); // content never started
        r->update(8, of_kind(1), false, 100);
        r->update(8, of_kind(1), false, 100);
    }
    {
        // One sent hash scores 20 against the minimum of 25, although the start was stamped.
        filestatsref r(new filestats(&flags, upath("/data/small"), 200.0)); // below the threshold
        r->setstart();
        r->update(8, of_kind(1), false, 100);
    }
    std::string t = topfiles();
    // The expected text stops inside the start attribute because its value changes from run to
    // run.
    EXPECT_NE(
        t.find("<file score=\"25\" name=\"/data/big\" size=\"200\" fcache=\"0\" hcache=\"0\" ispresent=\"1\" "
               "atomsent=\"1\" compsent=\"0\" atomcount=\"2\" start=\""),
        std::string::npos)
        << t;
    EXPECT_EQ(t.find("never"), std::string::npos);
    EXPECT_EQ(t.find("small"), std::string::npos);
}

} // namespace
