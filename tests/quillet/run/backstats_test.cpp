// The run's statistics block: the atomic-chunk histogram's buckets, what a
// suspended block ignores, which values reach totalfilebytes and which data
// class a kind counts under, the element's own statistics, concurrent
// additions and the "SUMMARY" element.
#include "quillet/run/backstats.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{

TEST(backstats, atomic_chunks_land_in_the_bucket_of_their_size)
{
    struct row {
        double size;
        int bucket;
    };
    const row rows[] = {{1, 0},       {8, 0},       {9, 1},
                        {16, 1},      {17, 2},      {262144, 15},
                        {262145, 16}, {524288, 16}, {10.0 * 1024 * 1024, 16}};
    for (const row &r : rows) {
        backstats s;
        s.update(stats::SENT, filestatsref(), 1, false, r.size);
        for (int i = 0; i < backstats::BUCKETS; i++)
            EXPECT_EQ(s.bucket(i), i == r.bucket ? 1 : 0) << r.size << " bucket " << i;
        EXPECT_EQ(s.atomcount(), 1);
        EXPECT_EQ(s.atomsizes().samples(), 1);
    }
}

TEST(backstats, kinds_and_reasons_decide_class_histogram_and_file_bytes)
{
    struct row {
        int reason;
        uint8_t kind;
        bool skip;
        int row;        // data class the bytes go to, -1 none
        bool histogram; // counted as an atomic chunk
        bool filebytes; // reaches totalfilebytes
    };
    const row rows[] = {
        {stats::SENT, 1, false, stats::PLAIN, true, true},
        {stats::SENT, 4, false, stats::PLAIN, true, true},
        {stats::SENT, 0, false, stats::PLAIN, false, true},
        {stats::EXCLUDED, 1, false, stats::PLAIN, true, false},
        {stats::SENT, 9, false, stats::DIRRECIPE, false, false},
        {stats::REDUCED, 9, false, stats::DIRRECIPE, false, false},
        {stats::ZQSENT, 9, false, stats::DIRRECIPE, false, false},
        {stats::SENT, 6, false, stats::COMPOSITE, false, false},
        {stats::SENT, 1, true, -1, false, false},
    };
    for (const row &r : rows) {
        backstats s;
        EXPECT_EQ(s.update(r.reason, filestatsref(), r.kind, r.skip, 100), 100);
        for (int k = 0; k < stats::KINDS; k++)
            EXPECT_EQ(s.bytes(k, r.reason), k == r.row ? 100 : 0)
                << r.reason << "/" << (int)r.kind << " row " << k;
        EXPECT_EQ(s.atomcount(), r.histogram ? 1 : 0) << r.reason << "/" << (int)r.kind;
        EXPECT_EQ(s.totalfilebytes.get(), r.filebytes ? 100 : 0) << r.reason << "/" << (int)r.kind;
    }
}

TEST(backstats, a_suspended_block_counts_nothing_not_even_the_histogram)
{
    backstats s;
    filestatsref file(new filestats(nullptr, upath("/f"), 10));
    s.suspend(true);
    EXPECT_EQ(s.update(stats::SENT, file, 1, false, 50), 50);
    EXPECT_EQ(s.bytes(stats::PLAIN, stats::SENT), 0);
    EXPECT_EQ(s.atomcount(), 0);
    EXPECT_EQ(s.totalfilebytes.get(), 0);
    EXPECT_EQ(file->bytes(stats::PLAIN, stats::SENT), 0);
    s.suspend(false);
    s.update(stats::SENT, file, 1, false, 50);
    EXPECT_EQ(s.bytes(stats::PLAIN, stats::SENT), 50);
    EXPECT_EQ(file->bytes(stats::PLAIN, stats::SENT), 50) << "the element's own record gets the value too";
}

TEST(backstats, concurrent_updates_are_all_counted)
{
    backstats s;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; i++)
                s.update(stats::SENT, filestatsref(), 1, false, 2);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(s.totalfilebytes.get(), 8000);
    EXPECT_EQ(s.atomcount(), 4000);
    EXPECT_EQ(s.atomsizes().samples(), 4000);
    EXPECT_EQ(s.count(stats::PLAIN, stats::SENT), 4000);
}

TEST(backstats, the_summary_names_each_figure_by_group_and_reason)
{
    backstats s;
    s.update(stats::SENT, filestatsref(), 1, false, 1000);
    s.update(stats::EXCLUDED, filestatsref(), 0, false, 30);
    s.update(stats::HASHCACHE, filestatsref(), 9, false, 7);
    s.update(stats::SENT, filestatsref(), 6, false, 48);
    s.totalfilecount.add(3);
    xml_messagep x = s.summary(false);
    ASSERT_TRUE(x);
    struct row {
        const char *name, *value;
    };
    const row rows[] = {
        {"filebytes_sent", "1000"},  {"filebytes_excluded", "30"}, {"filecount_excluded", "1"},
        {"filebytes_noreason", "0"}, {"filecount_reduced", "0"},   {"chunkcount_sent", "1"},
        {"dirbytes_hashcache", "7"}, {"dircount_hashcache", "1"},  {"compbytes_sent", "48"},
        {"compcount_sent", "1"},     {"filebytes_zqsent", "0"},    {"totalfilecount", "3"},
        {"totalfilebytes", "1000"},  {"totalprimarybytes", "0"},   {"snapview_stat", "false"},
    };
    for (const row &r : rows)
        EXPECT_EQ(x->get(r.name), ustring(r.value)) << r.name;
    // Counts only for reasons 0 to 5, chunk and class figures only for 6 to 8.
    for (const char *absent :
         {"filecount_sent", "chunkcount_reduced", "dirbytes_zqsent", "compcount_excluded"})
        EXPECT_TRUE(x->get(absent).empty()) << absent;
    EXPECT_FALSE(x->get("elapsed").empty());
    EXPECT_EQ(s.summary(true)->get("snapview_stat"), ustring("true"));
}

TEST(backstats, percent_samples_land_in_their_whole_percent)
{
    backstats c;
    c.add_percent_sample(100, 0);
    c.add_percent_sample(50, 37);
    c.add_percent_sample(70, 37);
    c.add_percent_sample(9, 100);
    c.add_percent_sample(1, 250); // past the end: the 100 bucket
    c.add_percent_sample(2, -4);  // before the start: the 0 bucket
    EXPECT_EQ(c.percent_count(0), 2);
    EXPECT_EQ(c.percent_bytes(0), 102);
    EXPECT_EQ(c.percent_count(37), 2);
    EXPECT_EQ(c.percent_bytes(37), 120);
    EXPECT_EQ(c.percent_count(100), 2);
    EXPECT_EQ(c.percent_bytes(100), 10);
    EXPECT_EQ(c.percent_count(50), 0);
}

} // namespace
