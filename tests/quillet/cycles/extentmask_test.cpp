// Extent maps from block masks: a table of the format's cases, random masks
// checked bit by bit against the map, and the dump's trace.
#include "quillet/cycles/extentmask.h"

#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace {

// Turns 64-bit masks into extent maps, where bit i stands for the block at i * block, and checks
// the maps in two ways. Fixed masks are compared with written-out lists of offset and length, and
// random ones are probed through the map's own queries. The last test covers the trace of a
// finished map.
typedef std::vector<std::pair<int64_t, int64_t>> extentlist;

// Keeps the map's own order, so comparing two lists also checks the order of the extents.
extentlist listof(const dataextents &m)
{
    extentlist out;
    for (const dataextent &e : m.extents())
        out.push_back({e.offset, e.length});
    return out;
}

TEST(ExtentMask, MasksBecomeOneExtentPerRun)
{
    struct row {
        uint64_t mask;
        int32_t block;
        extentlist extents;
    } rows[] = {
        {0, 512, {}},
        {~0ull, 4096, {{0, 262144}}},
        {0x8000000000000001ull, 1, {{0, 1}, {63, 1}}},
        {0x6, 512, {{512, 1024}}},
        {0xF0F0ull, 2, {{8, 8}, {24, 8}}},
        {0xC000000000000000ull, 1 << 19, {{62ll << 19, 2ll << 19}}},
    };
    for (const row &r : rows) {
        // For example 0x6 with blocks of 512 has bits 1 and 2 set, which join into one extent at
        // 512 of length 1024.
        dataextents m = extents_from_mask(r.mask, r.block);
        EXPECT_EQ(listof(m), r.extents) << std::hex << r.mask;
        // The size covers all 64 blocks whatever the mask, even an empty one.
        EXPECT_EQ(m.get_filesize(), 64ll * r.block);
        EXPECT_TRUE(m.isinorder());
    }
}

TEST(ExtentMask, RandomMasksAgreeBitByBit)
{
    // A fixed seed repeats the same masks on every run, so a failure can be reproduced.
    std::mt19937_64 random(20261218);
    for (int round = 0; round < 2000; round++) {
        uint64_t mask = random();
        if (round % 3 == 1) mask &= random(); // sparser
        if (round % 3 == 2) mask |= random(); // denser
        // Powers of two from 1 to 524288.
        int32_t block = 1 << (random() % 20);
        dataextents m = extents_from_mask(mask, block);
        ASSERT_TRUE(m.isinorder());
        for (int i = 0; i < 64; i++) {
            bool set = (mask >> i) & 1;
            ASSERT_EQ(m.contains((int64_t)i * block), set) << std::hex << mask << " bit " << std::dec << i;
            // The last byte of the block; with a block of 1 it is also the first.
            ASSERT_EQ(m.contains((int64_t)(i + 1) * block - 1), set) << std::hex << mask << " bit " << i;
        }
        // Runs are whole: no two extents touch.
        for (size_t k = 1; k < m.count(); k++)
            ASSERT_LT(m.extents()[k - 1].offset + m.extents()[k - 1].length, m.extents()[k].offset);
        ASSERT_EQ(m.usedbytes(), (int64_t)__builtin_popcountll(mask) * block);
    }
}

TEST(ExtentMask, DumpTracesOnlyAMapWithExtents)
{
    kptest::logcapture log;
    dump_extents(extents_from_mask(0, 4096));
    EXPECT_EQ(log.count("dataextents::image"), 0);
    // Bits 0 and 1 form a single extent, and the single trace line counted shows that the empty
    // map added none.
    dump_extents(extents_from_mask(0x3, 4096));
    EXPECT_EQ(log.count("dataextents::image magic:"), 1);
}

} // namespace
