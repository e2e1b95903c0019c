// Block names, account paths and the account block header: stepping and
// validity of names, path normalisation and splitting, the header's list
// layout, and header checks against a golden image and damaged copies.
#include "quillet/protocol/blkname.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/streamcapture.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

// Two digits make one byte. A single digit left at the end is dropped, and characters that are not
// hex are not reported.
std::vector<unsigned char> fromhex(const char *hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        char two[3] = {hex[i], hex[i + 1], 0};
        out.push_back((unsigned char)strtoul(two, nullptr, 16));
    }
    return out;
}

// Written by Python's struct module (little-endian, as the server lays it out):
//   h = bytearray(708); pack_into('<6I', h, 0, 0x12ABCDEF, 4, 708, 61440, 0, 1)
//   h[24:44] = bytes(range(1,21)); pack_into('<QII', h, 44, 7, 2, 0)
//   pack_into('<Q', h, 332, 0x01d5c0366905000)
//   pack_into('<16I', h, 348, 708,100, 808,40, 1048,1200, 0,0, 0,0, 0,0, 0,0, 848,200)
//   pack_into('<2I', h, 444, 2248, 59192)
std::vector<unsigned char> goldenheader()
{
    std::vector<unsigned char> h(708, 0);
    // Nothing checks the length, so at plus the decoded bytes must stay within the 708 of the
    // image.
    auto put = [&h](size_t at, const char *hex) {
        std::vector<unsigned char> b = fromhex(hex);
        memcpy(h.data() + at, b.data(), b.size());
    };
    put(0, "efcdab1204000000c402000000f000000000000001000000");
    put(24, "0102030405060708090a0b0c0d0e0f1011121314070000000000000002000000");
    put(332, "00509066035c1d00");
    // The pairs are offset and size, and the lists lie back to back: 708+100=808, 808+40=848,
    // 848+200=1048 and 1048+1200=2248. What is left of the 61440-byte block is 59192, the two
    // numbers stored at 444.
    const uint32_t lists[16] = {708, 100, 808, 40, 1048, 1200, 0, 0, 0, 0, 0, 0, 0, 0, 848, 200};
    memcpy(h.data() + 348, lists, sizeof lists);
    put(444, "c808000038e70000");
    return h;
}

std::string text(const blkname &b)
{
    return std::string(b.text(), b.length());
}

} // namespace

TEST(blkname, textbinaryandnumericforms)
{
    kptest::logcapture log;
    blkname b;
    std::string t63(63, 'x'), t64(64, 'y');
    EXPECT_TRUE(b.settext(t63.c_str()));
    EXPECT_EQ(b.bytes[63], 0);
    // A text needs its closing zero within the 64 bytes, so 63 characters are the most. Too long a
    // text leaves the old name in place, while a null pointer empties it.
    EXPECT_FALSE(b.settext(t64.c_str()));
    EXPECT_EQ(b.length(), 63u);
    EXPECT_FALSE(b.settext(nullptr));
    EXPECT_TRUE(b.isempty());

    unsigned char raw[65];
    memset(raw, 0xAB, sizeof raw);
    // The binary form may fill all 64 bytes, without a closing zero. One byte more is refused and,
    // unlike with settext, also empties the name.
    EXPECT_TRUE(b.setbin(raw, 64));
    EXPECT_EQ(b.bytes[63], 0xAB);
    EXPECT_FALSE(b.setbin(raw, 65));
    EXPECT_TRUE(b.isempty());
    EXPECT_TRUE(log.has("blkname::setbin  Invalid parameters"));

    b.setnumber(0);
    // Numbers are right-aligned to 63 characters: 62 blanks and the digit for 0, 60 blanks and 0x1
    // for 1. Zero is the one without a prefix.
    EXPECT_EQ(text(b), std::string(62, ' ') + "0");
    b.next();
    EXPECT_EQ(text(b), std::string(60, ' ') + "0x1");
    EXPECT_EQ(b.tonumber(), 1u);
    b.previous();
    EXPECT_EQ(b.tonumber(), 0u);
    blkname big, small;
    big.setnumber(0x100);
    small.setnumber(0xFF);
    // The blank sorts below the digit 0. 0x100 is one character longer than 0xFF, so it has its
    // first digit where the smaller number still has a blank.
    EXPECT_LT(small, big); // right-aligned numbers order by value
    EXPECT_LT(big, blkname::maximum());
}

TEST(blkname, binarysteppingcarriesandleavesthelastbyte)
{
    blkname b;
    // Stepping treats the first 63 bytes as one big number with byte 62 lowest. All 0xFF wraps to
    // zero without an error, and the decrement borrows all the way back.
    memset(b.bytes, 0xFF, 63);
    b.bytes[63] = 0x5A;
    b.increment();
    for (int i = 0; i < 63; i++)
        ASSERT_EQ(b.bytes[i], 0) << i;
    EXPECT_EQ(b.bytes[63], 0x5A);
    b.decrement();
    for (int i = 0; i < 63; i++)
        ASSERT_EQ(b.bytes[i], 0xFF) << i;
    blkname c;
    c.bytes[62] = 0xFF;
    c.increment();
    EXPECT_EQ(c.bytes[61], 1);
    EXPECT_EQ(c.bytes[62], 0);
}

TEST(blkname, validityandshortimage)
{
    // The characters @, [, ` and { are the direct neighbours of the letter ranges, so a range
    // check that is off by one shows. The two accented names differ in encoding: C3 A9 is proper
    // UTF-8, a lone E9 is not. Colon and backslash are valid here although appendpath treats them
    // as separators.
    struct {
        const char *name;
        bool valid;
    } cases[] = {{"host-1.example_A", true}, {"", true},          {"a/b", false},   {"a b", false},
                 {"a:b", true},              {"a\\b", true},      {"caf\xc3\xa9", true}, {"caf\xe9", false},
                 {"a@b", false},             {"a[b", false},      {"a`b", false},   {"a{b", false}};
    for (auto &c : cases) {
        blkname b;
        b.settext(c.name);
        EXPECT_EQ(b.isvalid(), c.valid) << c.name;
    }
    blkname b;
    b.settext("abcdefgh");
    EXPECT_EQ(b.shortimage(), ustring("abcdefgh ( 61 62 63 64 65 66 67 68)"));
}

TEST(acctpath, normalisesandsplits)
{
    // Both a colon and a backslash turn into a slash, trailing slashes go, and a result that is
    // not empty gets exactly one slash in front. A lone slash therefore gives the empty path.
    struct {
        const char *base, *append, *want;
    } appends[] = {{"", "a:b\\c", "/a/b/c"}, {"", "/", ""}, {"", "x///", "/x"}, {"/a", "b", "/a/b"},
                   {"/a", "/b/", "/a/b"},    {"/a", "", "/a"}};
    for (auto &c : appends) {
        ustring p(c.base);
        acctpath::appendpath(p, c.append);
        EXPECT_EQ(std::string(p.c_str()), c.want) << c.base << " + " << c.append;
    }
    ustring p = acctpath::frompath("/a/b/c");
    EXPECT_EQ(acctpath::countseparators(p), 3);
    // Components count from 1. Index 0 and anything past the last one give an empty name, not an
    // error.
    EXPECT_EQ(text(acctpath::pathcomponent(p, 1)), "a");
    EXPECT_EQ(text(acctpath::pathcomponent(p, 3)), "c");
    EXPECT_TRUE(acctpath::pathcomponent(p, 4).isempty());
    EXPECT_TRUE(acctpath::pathcomponent(p, 0).isempty());
    EXPECT_EQ(text(acctpath::leafname(p)), "c");
    EXPECT_TRUE(acctpath::leafname(ustring("a")).isempty());
    EXPECT_EQ(std::string(acctpath::parentpath(p).c_str()), "/a/b");
    // The parent of a top-level path is empty, not a slash. A text without any slash has neither a
    // parent nor a leaf name.
    EXPECT_TRUE(acctpath::parentpath(ustring("/a")).empty());
    EXPECT_TRUE(acctpath::parentpath(ustring("a")).empty());
    EXPECT_EQ(std::string(acctpath::pathprefix(p, 1).c_str()), "/a");
    EXPECT_EQ(std::string(acctpath::pathprefix(p, 2).c_str()), "/a/b");
    EXPECT_EQ(std::string(acctpath::pathprefix(p, 3).c_str()), "/a/b/c");
    // Asking for more components than there are gives nothing; the path is not returned whole.
    EXPECT_TRUE(acctpath::pathprefix(p, 4).empty());
    EXPECT_TRUE(acctpath::pathprefix(p, 0).empty());
    // The digest covers the six characters of the path and no closing zero, so the normalised
    // spelling decides the hash.
    EXPECT_EQ(acctpath::pathhash(p), lowhash_digest("/a/b/c", 6));
}

TEST(blkhdr, initlaysoutthelistsandneedsanid)
{
    blkhdr h;
    // init returns the space left: 61440 less 708 for the header and 1540 for the lists is 59192.
    // The layout does not follow the argument order, since the 1200-byte list is placed last,
    // after the one of 200 bytes.
    EXPECT_EQ(h.init(100, 0, 0, 40, 1200, 200, 0, 0), 59192);
    EXPECT_EQ(h.listoffset(6), 708u);
    EXPECT_EQ(h.listoffset(3), 808u);
    EXPECT_EQ(h.listoffset(5), 848u);
    EXPECT_EQ(h.listoffset(4), 1048u);
    EXPECT_EQ(uint32_t(h.h.SpareOffset), 2248u);
    for (int kind : {1, 2, 7, 8}) {
        EXPECT_EQ(h.listoffset(kind), 0u) << kind;
        EXPECT_EQ(h.listsize(kind), 0u) << kind;
    }
    // Kind 9 stands for the header itself, and a kind outside the known ones has size 0.
    EXPECT_EQ(h.listsize(9), 708u);
    EXPECT_EQ(h.listsize(10), 0u);
    EXPECT_NE(uint64_t(h.h.createTime), 0u);
    EXPECT_FALSE(h.isvalid()); // no block id yet
    h.h.id.hash.bytes[0] = 1;
    EXPECT_TRUE(h.isvalid());
    // 708+60000+40+1200+200 is 62148, more than the 61440 of a block, so the result is negative.
    EXPECT_LT(h.init(60000, 0, 0, 40, 1200, 200, 0, 0), 0);
}

TEST(blkhdr, goldenimageanddamagedcopies)
{
    std::vector<unsigned char> g = goldenheader();
    blkhdr h;
    ASSERT_TRUE(h.setraw(g.data()));
    EXPECT_EQ(uint64_t(h.h.id.dirindex), 7u);
    EXPECT_EQ(h.listoffset(4), 1048u);
    EXPECT_EQ(h.listsize(5), 200u);
    std::vector<unsigned char> back(708);
    ASSERT_TRUE(h.getraw(back.data()));
    // All 708 bytes must come back unchanged, so reading and writing may not recompute or drop a
    // field.
    EXPECT_EQ(back, g);

    auto put32 = [](std::vector<unsigned char> &img, size_t at, uint32_t v) { memcpy(img.data() + at, &v, 4); };
    // Each row overwrites one 32-bit word in a fresh copy. The user list has its offset at 356 and
    // is 40 bytes long, so 61400 ends exactly at the block's end and 61401 is one too far. For the
    // offset near 2^32, adding the 1200 bytes wraps to 1184, which a plain 32-bit sum would
    // accept.
    struct damage {
        const char *what;
        size_t at;
        uint32_t value;
        bool valid;
    } cases[] = {
        {"wrong magic", 0, 0x12ABCDEE, false},
        {"newer version", 4, 5, false},
        {"header size 0", 8, 0, false},
        {"total size over a block", 12, 61441, false},
        {"branch type 4", 52, 4, false},
        {"user list ends at 61440", 356, 61400, true},
        {"user list ends at 61441", 356, 61401, false},
        {"offset past the block", 356, 61441, false},
        {"offset near 2^32", 364, 0xFFFFFFF0u, false},
        {"no stat list", 368, 0, false},
    };
    for (auto &c : cases) {
        std::vector<unsigned char> d = g;
        put32(d, c.at, c.value);
        blkhdr x;
        EXPECT_EQ(x.setraw(d.data()), c.valid) << c.what;
        if (!c.valid) {
            // A refused image must leave nothing of itself in the header: reading it back gives
            // zeros.
            std::vector<unsigned char> zero(708, 0), out(708);
            x.getraw(out.data());
            EXPECT_EQ(out, zero) << c.what;
        }
    }
    // The size of the stat list field is at 368, its offset at 364.
    std::vector<unsigned char> wrap = g;
    // The size becomes 4294966295, and 1048 more makes 47 in 32 bits. The check has to hold
    // without relying on that sum.
    put32(wrap, 368, 0xFFFFFFFFu - 1000);
    EXPECT_FALSE(h.setraw(wrap.data())); // 1048 + size wraps in 32 bits
    EXPECT_FALSE(h.setraw(nullptr));
}

TEST(blkhdr, printformsnametheirfields)
{
    kptest::logcapture log;
    std::vector<unsigned char> g = goldenheader();
    blkhdr h;
    ASSERT_TRUE(h.setraw(g.data()));
    std::string s = kptest::streamtext([&](FILE *f) { h.print(f); });
    EXPECT_NE(s.find("Block Header:\n"), std::string::npos);
    EXPECT_NE(s.find("  hdrSize:            0x2c4\t(708)\n"), std::string::npos);
    EXPECT_NE(s.find("  blkidHash hash:     "), std::string::npos);
    EXPECT_NE(s.find("  statListOffset:     1048\t\tstatListSize:\t1200\n"), std::string::npos);
    // The golden image leaves this stamp at zero, which is printed as a word and not as a date.
    EXPECT_NE(s.find("  blknameStamp:       NullValue\n"), std::string::npos);
    EXPECT_NE(s.find("  SpareOffset:        2248\t\tSpareSize:\t59192\n"), std::string::npos);
    // Without a stream the header goes to the log, where the id has a label different from the one
    // in the stream form.
    h.print();
    EXPECT_TRUE(log.has("  blkidHash:          "));
    BN_LINK_T link{};
    link.credentials[0] = 0xAA;
    EXPECT_NE(std::string(link.image().c_str()).find(",  credentials: aa00"), std::string::npos);
}
