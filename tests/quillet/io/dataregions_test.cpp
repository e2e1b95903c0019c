// Data regions and composite entries: flat forms and their damaged inputs,
// look-ups, ids that do not fit, entry sizes and atom bits, and walks over
// recipe chunks including malformed ones.
#include "quillet/io/dataregions.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace
{

// Gives the tests a scratch folder and a captured log in it. The log member is initialised from
// dir, so dir has to be declared first.
class DataRegionsTest : public testing::Test
{
  protected:
    kptest::tempdir dir;
    kptest::logcapture log{dir.file("log")};
};

TEST_F(DataRegionsTest, FlatFormRoundTripsAndRefusesIdsAboveAByte)
{
    // 255 is the largest id that fits in the one byte the flat form keeps for it, and 1LL << 40
    // needs an end wider than 32 bits.
    endoffsets_t regions = {{1, 100}, {2, 250}, {255, 1LL << 40}};
    fileref flat = data_regions::flatten(regions);
    // Nine bytes a region, one for the id and eight for the end, plus a four-byte count: 3 * 9 + 4
    // = 31.
    ASSERT_EQ(flat.size(), 3u * 9 + 4);
    // The stray region shows that inflate replaces the output and does not add to it.
    endoffsets_t back = {{9, 9}};
    ASSERT_TRUE(data_regions::inflate(flat, back));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[2].id, 255);
    EXPECT_EQ(back[2].end, 1LL << 40);

    fileref empty = data_regions::flatten(endoffsets_t());
    EXPECT_EQ(empty.size(), 4u);
    EXPECT_TRUE(data_regions::inflate(empty, back));
    EXPECT_TRUE(back.empty());

    // An id outside 0 to 255 gives a null handle. Cut to a byte, 300 would silently become 44.
    EXPECT_TRUE(data_regions::flatten(endoffsets_t{{300, 1}}).get() == nullptr);
    EXPECT_TRUE(data_regions::flatten(endoffsets_t{{-1, 1}}).get() == nullptr);
}

TEST_F(DataRegionsTest, DamagedFlatFormsAreRefused)
{
    struct dcase {
        int32_t count;
        uint32_t size;
        const char *line;
    };
    // Thirteen bytes hold the count and exactly one region, while a count of 2 needs 22. The count
    // 0x7FFFFFFF times nine does not fit in 32 bits and must still be reported as a wrong size.
    const dcase cases[] = {{2, 13, "wrong sized data buffer"},
                           {-1, 13, "negative count"},
                           {0, 3, "insufficient data"},
                           {0x7FFFFFFF, 13, "wrong sized data buffer"}};
    for (const dcase &c : cases) {
        fileref f;
        f.create_filemem(c.size);
        f->zeroall();
        // The three-byte buffer is too short for a count, so nothing is written to it.
        if (c.size >= 4) f->setslice(0, 4, &c.count);
        endoffsets_t out = {{1, 1}};
        EXPECT_FALSE(data_regions::inflate(f, out)) << c.line;
        // A refused input leaves the caller's regions as they were.
        EXPECT_EQ(out.size(), 1u);
        EXPECT_TRUE(log.has(c.line)) << c.line;
    }
    endoffsets_t out;
    EXPECT_FALSE(data_regions::inflate(fileref(), out));
}

TEST_F(DataRegionsTest, LookUps)
{
    // Ends are absolute and a region starts where the one before it ends, so these cover 0 to 100,
    // 100 to 250 and 250 to 400.
    endoffsets_t r = {{1, 100}, {2, 250}, {1, 400}};
    int64_t s = -1, e = -1;
    ASSERT_TRUE(data_regions::find(r, 1, false, s, e));
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e, 100);
    // With the flag set the last region of that id is found, here the one from 250 to 400.
    ASSERT_TRUE(data_regions::find(r, 1, true, s, e));
    EXPECT_EQ(s, 250);
    EXPECT_EQ(e, 400);
    EXPECT_FALSE(data_regions::find(r, 3, false, s, e));
    EXPECT_EQ(data_regions::length(r, 2, false), 150);
    EXPECT_STREQ(data_regions::image(endoffsets_t{{1, 100}, {2, 250}}).c_str(), " 1:100 2:250");
    int64_t first = -1, start = -1;
    // Id 1 repeats in r but id 2 occurs once, and the answer is false. In the list below id 2
    // repeats, giving its first start, 0, and its last, 20.
    EXPECT_FALSE(data_regions::laststart(r, first, start));
    endoffsets_t twice = {{2, 10}, {1, 20}, {2, 30}};
    ASSERT_TRUE(data_regions::laststart(twice, first, start));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(start, 20);
}

TEST_F(DataRegionsTest, CompositeEntries)
{
    // The type follows the width the size needs: 65535 is the most two bytes hold, and 4294967296
    // is the first value beyond four.
    EXPECT_EQ(composite_type_for(65535), hashtype_recipe2);
    EXPECT_EQ(composite_type_for(65536), hashtype_recipe4);
    EXPECT_EQ(composite_type_for(4294967296ull), hashtype_recipe8);
    compentry e8(hashtype_recipe8);
    e8.setsize(4096, true);
    EXPECT_EQ(e8.size(), 4096u);
    EXPECT_TRUE(e8.getisatom());
    unsigned char h[20];
    memset(h, 0xAB, sizeof h);
    e8.sethash(hashcode(h));
    EXPECT_TRUE(e8.hash() == hashcode(h));
    compentry e2(hashtype_recipe2);
    e2.setsize(0x12345, false);
    // Two bytes keep only the low 16 bits, so 0x12345 reads back as 0x2345. The entry also reads
    // as an atom although false was passed.
    EXPECT_EQ(e2.size(), 0x2345u);
    EXPECT_TRUE(e2.getisatom());
    compentry none(1);
    EXPECT_EQ(none.width(), 0);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_TRUE(log.has("ctype is not a recognized composite type"));
}

TEST_F(DataRegionsTest, RecipeWalks)
{
    struct wcase {
        uint32_t size;
        int entries;
        bool badline;
    };
    // A recipe4 entry takes 24 bytes, a 20-byte hash and a 4-byte size. So 48 bytes hold two
    // entries, 50 hold two with 2 left over, and 20 hold none. The well-formed chunk comes first
    // because the log is shared by the cases.
    const wcase cases[] = {{48, 2, false}, {50, 2, true}, {20, 0, true}};
    for (const wcase &c : cases) {
        fileref chunk;
        chunk.create_filemem(c.size);
        chunk->zeroall();
        for (uint32_t off = 0; off + 24 <= c.size; off += 24) {
            uint32_t sz = 1000 + off;
            chunk->setslice(off + 20, 4, &sz);
        }
        compiterator it(hashkind(hashkind::recipe4), chunk);
        int n = 0;
        // The iterator starts before the first entry, so it has to be advanced once before size or
        // hash is read.
        while (++it) {
            EXPECT_EQ(it.size(), 1000 + 24 * n);
            EXPECT_TRUE(it.hash() != nullptr);
            n++;
        }
        EXPECT_EQ(n, c.entries) << c.size;
        EXPECT_EQ(log.has("bad elemsize"), c.badline) << c.size;
    }
    // Entries read from a recipe as slices.
    fileref chunk;
    chunk.create_filemem(48);
    chunk->zeroall();
    uint32_t sz = 77;
    // Offset 44 is the size field of the second entry: 24 for the first entry plus 20 for the
    // hash.
    chunk->setslice(44, 4, &sz);
    compentry e(hashtype_recipe4);
    uint32_t pos = 24;
    e.read(chunk, pos);
    // Reading moves the position past the entry, from 24 to 48, so successive reads walk the
    // recipe.
    EXPECT_EQ(pos, 48u);
    EXPECT_EQ(e.size(), 77u);
}

} // namespace
