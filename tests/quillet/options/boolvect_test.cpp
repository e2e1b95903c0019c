// The paged bit vector: its geometry, set and clear with their previous
// values, lazy pages, the word-skipping searches, resizing, loading an image
// of words, indexes from outside data (reported, served or refused) and many
// threads setting bits of the same words.

#include "quillet/options/boolvect.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <thread>
#include <vector>

namespace
{

TEST(BoolvectTest, Geometry)
{
    struct cas {
        int bits;
        uint64_t pagesize, words, perpage, pages;
    } cases[] = {{100, 0, 4, 4, 1}, {100000, 4096, 3125, 1024, 4}, {32, 4, 1, 1, 1}, {0, 0, 0, 1, 0}};
    for (const cas &c : cases) {
        boolvect v("dir", "page", c.bits, true, c.pagesize, false, false);
        EXPECT_EQ(v.words(), c.words) << c.bits;
        EXPECT_EQ(v.wordsinpage(), c.perpage) << c.bits;
        EXPECT_EQ(v.pagecount(), c.pages) << c.bits;
        EXPECT_FALSE(v.failed());
    }
}

TEST(BoolvectTest, SetClearAndTestGiveThePreviousValue)
{
    for (bool pagealloc : {false, true}) {
        boolvect v("dir", "page", 1000, true, 64, pagealloc, false);
        EXPECT_FALSE(v.set(70));
        EXPECT_TRUE(v.set(70));
        EXPECT_TRUE(v.test(70));
        EXPECT_FALSE(v.test(71));
        EXPECT_TRUE(v.clear(70));
        EXPECT_FALSE(v.clear(70));
        EXPECT_FALSE(v.test(70));
    }
}

TEST(BoolvectTest, LazyPagesAppearOnFirstSetOnly)
{
    boolvect v("dir", "page", 100000, true, 4096, false, true);
    for (uint64_t p = 0; p < v.pagecount(); p++)
        EXPECT_FALSE(v.haspage(p));
    EXPECT_FALSE(v.test(99999));
    EXPECT_FALSE(v.clear(40000)); // clearing does not make a page
    EXPECT_FALSE(v.haspage(1));
    v.set(40000);
    EXPECT_TRUE(v.haspage(1));
    EXPECT_FALSE(v.haspage(0));
    EXPECT_TRUE(v.test(40000));
}

TEST(BoolvectTest, SearchesSkipWholeWordsAndRespectTheirBounds)
{
    boolvect v("dir", "page", 200, true, 0, false, true);
    v.set(70);
    EXPECT_EQ(v.findnext(true, 0, -1), 70);
    EXPECT_EQ(v.findnext(true, 0, 50), -1);
    EXPECT_EQ(v.findnext(true, 71, -1), -1);
    EXPECT_EQ(v.findprev(true, 199), 70);
    EXPECT_EQ(v.findprev(true, 69), -1);
    EXPECT_EQ(v.findnext(false, 70, -1), 71);
    for (int i = 0; i < 32; i++)
        v.set(i);
    EXPECT_EQ(v.findprev(false, 31), -1);
    EXPECT_EQ(v.findnext(false, 0, -1), 32);
    EXPECT_EQ(v.findprev(false, 500), 199); // from beyond the length: the last bit
}

TEST(BoolvectTest, ResizeKeepsPagesAndBits)
{
    boolvect v("dir", "page", 100, true, 16, false, false);
    EXPECT_EQ(v.pagecount(), 1u);
    v.set(99);
    v.resize(120); // same page count: only the length
    EXPECT_EQ(v.pagecount(), 1u);
    EXPECT_EQ(v.length(), 120);
    v.resize(1000);
    EXPECT_EQ(v.pagecount(), 8u);
    EXPECT_TRUE(v.test(99));
    EXPECT_FALSE(v.set(999));
    v.resize(200); // fewer pages: those beyond go
    EXPECT_EQ(v.pagecount(), 2u);
    EXPECT_TRUE(v.test(99));
    EXPECT_FALSE(v.test(999));
}

TEST(BoolvectTest, LoadTakesAnImageOfWords)
{
    uint32_t words[41] = {};
    words[0] = 0x80000001u;
    words[35] = 0x10u;
    words[40] = 0xffffffffu;
    fileref image;
    image.create_filemem_copy(words, 40 * 4 + 2); // a trailing partial word is dropped
    for (bool lazy : {false, true}) {
        boolvect v("dir", "page", 10, true, 64, false, lazy);
        EXPECT_EQ(v.load(image), 40 * 32);
        EXPECT_EQ(v.pagecount(), 3u);
        EXPECT_TRUE(v.test(0));
        EXPECT_TRUE(v.test(31));
        EXPECT_TRUE(v.test(35 * 32 + 4));
        EXPECT_EQ(v.findnext(true, 1, -1), 31);
        EXPECT_EQ(v.findnext(true, 32, -1), 35 * 32 + 4);
        EXPECT_EQ(v.haspage(1), !lazy); // an all-zero slice makes no lazy page
    }
}

TEST(BoolvectTest, OutsideIndexesAreReportedServedOrRefused)
{
    // 40 bits with 8-byte pages: two words in the single page, bits up to 63 served.
    boolvect v("dir", "page", 40, true, 8, false, false);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(v.set(50)); // past the length, inside the last page: reported, served
    EXPECT_TRUE(v.test(50));
    for (int bad : {64, 1 << 30, -1, INT32_MIN}) {
        EXPECT_FALSE(v.set(bad)) << bad;
        EXPECT_FALSE(v.set(bad)) << bad; // nothing was stored
        EXPECT_FALSE(v.clear(bad)) << bad;
        EXPECT_FALSE(v.test(bad)) << bad;
    }
    fflush(stdout);
    std::string text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("index=50 len=40\n"), std::string::npos) << text;
    EXPECT_NE(text.find("index=-1 len=40\n"), std::string::npos) << text;
}

TEST(BoolvectTest, ThreadsSettingBitsOfOneWordLoseNothing)
{
    boolvect v("dir", "page", 4096, true, 64, false, true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = t; i < 4096; i += 8)
                v.set(i);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(v.findnext(false, 0, -1), -1);
}

} // namespace
