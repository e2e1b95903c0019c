// A whole element in the backup statistics: a file's size and one item, a
// directory's stored totals, a directory without them counted incomplete, a
// reason out of range refused.
#include "quillet/base/stats.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/stats_element.h"

#include <gtest/gtest.h>

TEST(stats_element, whole_elements)
{
    stats s;
    DIRELEM file;
    file.set_nominalsize(1000);
    stats_addelement(s, file, stats::SENT);
    EXPECT_EQ(s.bytes(stats::PLAIN, stats::SENT), 1000);
    EXPECT_EQ(s.count(stats::PLAIN, stats::SENT), 1);

    DIRELEM dir;
    dir.set_isdir(true);
    dir.set_nominalsize(50);
    dir.setdirstats(7000, 3, 20);
    stats_addelement(s, dir, stats::FILECACHE);
    EXPECT_EQ(s.bytes(stats::DIRRECIPE, stats::FILECACHE), 7000);
    EXPECT_EQ(s.bytes(stats::PLAIN, stats::FILECACHE), 50);
    EXPECT_EQ(s.count(stats::DIRRECIPE, stats::FILECACHE), 4);
    EXPECT_EQ(s.count(stats::PLAIN, stats::FILECACHE), 20);
    EXPECT_EQ(s.incomplete(), 0);

    DIRELEM bare;
    bare.set_isdir(true);
    stats_addelement(s, bare, stats::FILECACHE);
    EXPECT_EQ(s.incomplete(), 1);
    EXPECT_EQ(s.count(stats::DIRRECIPE, stats::FILECACHE), 5);
}

TEST(stats_element, reason_out_of_range_adds_nothing)
{
    stats s;
    DIRELEM file;
    file.set_nominalsize(1000);
    stats_addelement(s, file, stats::REASONS);
    stats_addelement(s, file, -1);
    for (int row = 0; row < stats::KINDS; row++)
        for (int w = 0; w < stats::REASONS; w++)
            EXPECT_EQ(s.count(row, w), 0) << row << "/" << w;
}
