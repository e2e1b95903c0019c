// Extent lists cut into shares: trimming one extent, taking bytes from a
// cursor, and splitting a list into parts of equal byte counts.
#include "agent/backup/bbcapture/ExtentList.h"

#include <gtest/gtest.h>
#include <vector>

using extents = std::vector<DiskExtent>;

TEST(ExtentList, trimming_takes_bytes_off_the_front_within_the_length_and_keeps_the_words)
{
    DiskExtent e(100, 50, 1, 7), out;
    struct row {
        int64_t n;
        bool ok;
        DiskExtent want;
    } rows[] = {
        {0, true, {100, 50, 1, 7}},   {20, true, {120, 30, 1, 7}},  {50, true, {150, 0, 1, 7}},
        {51, false, {100, 50, 1, 7}}, {-1, false, {100, 50, 1, 7}},
    };
    for (const row &r : rows) {
        out = DiskExtent(9, 9);
        EXPECT_EQ(DiskExtent::TrimFront(e, r.n, out), r.ok) << r.n;
        EXPECT_EQ(out, r.want) << r.n;
    }
}

TEST(ExtentList, bytes_are_taken_from_the_cursor_across_extents)
{
    extents list{{0, 100, 1, 2}, {200, 50}, {300, 10}};
    extents out;
    size_t index = 0;
    int64_t offset = 0;
    TakeExtentBytes(list, out, 30, index, offset);
    EXPECT_EQ(out, (extents{{0, 30}}));
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(offset, 30);
    TakeExtentBytes(list, out, 100, index, offset);
    EXPECT_EQ(out, (extents{{0, 30}, {30, 70, 1, 2}, {200, 30}}));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(offset, 30);
    TakeExtentBytes(list, out, 1000, index, offset);
    EXPECT_EQ(out.size(), 5u);
    EXPECT_EQ(out[3], (DiskExtent{230, 20}));
    EXPECT_EQ(index, 3u);
    TakeExtentBytes(list, out, 10, index, offset); // at the end: nothing
    TakeExtentBytes(list, out, 0, index, offset);
    EXPECT_EQ(out.size(), 5u);
}

TEST(ExtentList, a_list_splits_into_parts_of_equal_byte_counts)
{
    struct row {
        extents list;
        int parts;
        std::vector<extents> want;
    } rows[] = {
        {{{0, 100}, {200, 50}}, 2, {{{0, 75}}, {{75, 25}, {200, 50}}}},
        {{{0, 100}, {200, 50}}, 3, {{{0, 50}}, {{50, 50}}, {{200, 50}}}},
        {{{0, 10}}, 4, {{{0, 3}}, {{3, 3}}, {{6, 3}}, {{9, 1}}}},
        {{{0, 2}}, 4, {{{0, 1}}, {{1, 1}}, {}, {}}},
        {{}, 2, {{}, {}}},
        {{{0, 10}}, 0, {}},
        {{{0, 10}}, -1, {}},
    };
    for (const row &r : rows) {
        std::vector<extents> out;
        SplitExtentList(r.list, out, r.parts);
        EXPECT_EQ(out, r.want) << r.parts;
    }
}
