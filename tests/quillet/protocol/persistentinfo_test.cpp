// Persistent object info records: validity of atomic and map records
// (against a golden image), growth, block hash iteration and unique ids.
#include "quillet/protocol/persistentinfo.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

namespace
{

tpersistentinfo atomic(uint64_t size, uint32_t blocksize, uint64_t count)
{
    // Size and block count are written after initatomic, so a test can build records whose count
    // does not fit their size.
    tpersistentinfo i;
    i.initatomic(lowhash_digest("obj", 3), blocksize);
    i.size = size;
    i.blockcount = count;
    return i;
}

} // namespace

TEST(tpersistentinfo, validityrules)
{
    kptest::logcapture log;
    // Ten bytes in blocks of 4 need three blocks (4 + 4 + 2). Counts of 2 and 3 pass, while 4
    // exceeds what the size can use.
    EXPECT_TRUE(atomic(10, 4, 2).isvalid());
    EXPECT_TRUE(atomic(10, 4, 3).isvalid());
    EXPECT_FALSE(atomic(10, 4, 4).isvalid());
    EXPECT_TRUE(log.has("tpersistentinfo::isvalid invalid blockcount=4 blocksize=4 size=10"));
    EXPECT_FALSE(atomic(10, 0, 0).isvalid());
    tpersistentinfo t = atomic(10, 4, 2);
    // Touching block 0 raises the count from 2 to 3.
    t.touch(0);
    EXPECT_EQ(uint64_t(t.blockcount), 3u);

    tpersistentinfo m;
    m.initmap(lowhash_digest("map", 3), 512, 3);
    EXPECT_TRUE(m.isvalid());
    // With three match bits 7 slots are refused; growing from 8 gives four bits and 16 slots.
    m.blockcount = 7;
    EXPECT_FALSE(m.isvalid());
    m.blockcount = 8;
    m.growmap();
    EXPECT_EQ(int(m.matchbits), 4);
    EXPECT_EQ(uint64_t(m.blockcount), 16u);
    m.matchbits = 48;
    EXPECT_FALSE(m.isvalid());
    // Kind and magic are broken together, and both log lines are expected from the one call, so
    // the check must not stop at the first fault.
    m.kind = 7;
    m.magic = 1;
    EXPECT_FALSE(m.isvalid());
    EXPECT_TRUE(log.has("tpersistentinfo::isvalid invalid magic number=0x1 expected=0xc33ca55a"));
    EXPECT_TRUE(log.has("tpersistentinfo::isvalid invalid type=unknown"));

    // Golden image (Python: struct.pack('<I20sBIQQQQQH', 0xC33CA55A, bytes(20), 0, 4, 1, 1, 1, 10, 3, 0)).
    unsigned char golden[71] = {0x5a, 0xa5, 0x3c, 0xc3};
    // The packed offsets are block size 25, size 53 and block count 61. The values are small and
    // little-endian, so setting each field's lowest byte is enough.
    golden[25] = 4;
    golden[29] = golden[37] = golden[45] = 1;
    golden[53] = 10;
    golden[61] = 3;
    tpersistentinfo g;
    memcpy((void *)&g, golden, sizeof golden);
    EXPECT_TRUE(g.isvalid());
    // Byte 9 with blocks of 4 lies in block 9 / 4 = 2 at offset 9 % 4 = 1.
    EXPECT_EQ(g.blockindex(9), 2u);
    EXPECT_EQ(g.blockoffset(9), 1u);
}

TEST(tpersistentinfo, blockhashesanditeration)
{
    tpersistentinfo a = atomic(10, 4, 3);
    std::set<std::string> seen;
    int n = 0;
    for (blockhashiter it(&a, 0); !it.atend(); it.advance(), n++) {
        EXPECT_EQ(it.current(), a.blockhash(it.index()));
        seen.insert(it.current().hexdigest().c_str());
    }
    EXPECT_EQ(n, 3);
    // Three steps and three distinct digests together show that no block hash repeats.
    EXPECT_EQ(seen.size(), 3u);
    blockhashiter none(nullptr, 0);
    EXPECT_TRUE(none.atend());
    EXPECT_TRUE(none.current().isnull());

    tpersistentinfo m;
    m.initmap(lowhash_digest("map", 3), 512, 2);
    blockhashiter it(&m, 0);
    EXPECT_EQ(it.current(), m.slothash(0));
    // Two match bits allow slots 0 to 3. After clearmap one slot is left, so the same key must
    // land in slot 0.
    EXPECT_LT(m.slotofkey(tpersistentdata(ustring("key"))), 4u);
    m.clearmap();
    EXPECT_EQ(m.slotofkey(tpersistentdata(ustring("key"))), 0u);
    EXPECT_EQ(uint64_t(m.blockcount), 1u);
}

TEST(tuniqueid, sequencewithinasecond)
{
    tnodeid node(0x00010002u);
    tuniqueid a = tuniqueid::generate(node), b = tuniqueid::generate(node);
    // The clock may pass into the next second between the two calls, so both outcomes are
    // accepted: the sequence number counts up within a second and restarts at 0 in a new one.
    if (a.time == b.time) { // the two fell in one second
        EXPECT_EQ(b.seqno, a.seqno + 1);
    } else {
        EXPECT_EQ(b.seqno, 0);
    }
    EXPECT_FALSE(a == b);
    EXPECT_NE(a.digest(), b.digest());
    EXPECT_NE(std::string(a.image().c_str()).find("node=1.2 time="), std::string::npos);
}
