// Tests of the MTF media reader: small media files built here from the
// format's block layouts (TAPE, SSET, VOLB, DIRB, FILE, stream headers and
// padding streams), the access-date zeroing in place, and damaged media.
#include "quillet/container/mtfread.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quillet/base/runstage.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/tempdir.h"

namespace {

void le16(std::string &s, size_t off, uint16_t v)
{
    s[off] = (char)v;
    s[off + 1] = (char)(v >> 8);
}
void le32(std::string &s, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++) s[off + (size_t)i] = (char)(v >> (8 * i));
}
void le64(std::string &s, size_t off, uint64_t v)
{
    for (int i = 0; i < 8; i++) s[off + (size_t)i] = (char)(v >> (8 * i));
}
uint16_t xorwords(const std::string &s, size_t off, int n)
{
    uint16_t x = 0;
    for (int i = 0; i < n; i++)
        x ^= (uint16_t)((unsigned char)s[off + 2 * (size_t)i] | ((unsigned char)s[off + 2 * (size_t)i + 1] << 8));
    return x;
}

// A stream header at off: id, length, checksum.
void stream(std::string &b, size_t off, const char *id, uint64_t length)
{
    b.replace(off, 4, id);
    le64(b, off + 8, length);
    le16(b, off + 20, xorwords(b, off, 10));
}

struct block {
    std::string bytes = std::string(1024, '\0');
    size_t strings = 200; // where the next string goes
    // A TAPE_ADDRESS field at addr pointing at text placed in the block.
    void text(size_t addr, const std::string &t)
    {
        le16(bytes, addr, (uint16_t)t.size());
        le16(bytes, addr + 2, (uint16_t)strings);
        bytes.replace(strings, t.size(), t);
        strings += t.size() + 2;
    }
};

// A descriptor block of type with its first event at 500: an optional data
// stream there, then a padding stream to the end of the 1024-byte block.
std::string finish(block &b, const char *type, const std::string &datastream = "", uint64_t datalen = 0)
{
    std::string &s = b.bytes;
    s.replace(0, 4, type);
    le16(s, 8, 500);
    le16(s, 50, xorwords(s, 0, 25));
    size_t at = 500;
    if (!datastream.empty()) {
        stream(s, at, datastream.c_str(), datalen);
        at += (22 + datalen + 3) & ~(uint64_t)3;
    }
    size_t end = (at + 22 + 1023) / 1024 * 1024; // a long data stream runs into further blocks
    if (end > s.size()) s.resize(end, '\0');
    stream(s, at, "SPAD", end - at - 22);
    return s;
}

std::string tape(uint8_t major = 1, uint16_t lbs = 1024)
{
    block b;
    le16(b.bytes, 84, lbs);
    b.bytes[93] = (char)major;
    b.bytes[48] = 1;
    b.text(68, "media");
    return finish(b, "TAPE");
}
std::string sset()
{
    block b;
    b.bytes[48] = 1;
    b.text(64, "System State");
    return finish(b, "SSET");
}
std::string volb()
{
    block b;
    return finish(b, "VOLB");
}
std::string dirb(const std::string &utf16name, uint32_t attrs = 0)
{
    block b;
    b.bytes[48] = 2;
    le32(b.bytes, 52, attrs);
    le32(b.bytes, 76, 7);
    b.text(80, utf16name);
    return finish(b, "DIRB");
}
std::string u16(const std::string &s)
{
    std::string o;
    for (char c : s) {
        o += c == '/' ? '\0' : c;
        o += '\0';
    }
    return o;
}
// 2020-01-02 12:34:56 packed as MTF DATE_TIME.
std::string accessdate()
{
    uint64_t v = ((uint64_t)2020 << 26) | ((uint64_t)1 << 22) | ((uint64_t)2 << 17) | ((uint64_t)12 << 12) |
                 ((uint64_t)34 << 6) | 56;
    std::string d(5, '\0');
    for (int i = 0; i < 5; i++) d[(size_t)i] = (char)(v >> (8 * (4 - i)));
    return d;
}
std::string file(const std::string &name, uint64_t datalen = 1)
{
    block b;
    b.bytes[48] = 1;
    b.bytes.replace(71, 5, accessdate());
    le32(b.bytes, 76, 7);
    le32(b.bytes, 80, 8);
    b.text(84, name);
    return finish(b, "FILE", "STAN", datalen);
}

std::string media()
{
    return tape() + sset() + volb() + dirb(u16("Win/x/")) + file("a.txt") + file("b.txt", 3000);
}

class Mtf : public ::testing::Test {
protected:
    void TearDown() override { RunStage::reset(); }
    std::string write(const std::string &bytes)
    {
        std::string p = dir.file("systemstate.bkf");
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string read(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    kptest::tempdir dir;
    kptest::outputcapture out;
};

TEST_F(Mtf, WalksMediaAndZeroesAccessDatesInPlace)
{
    std::string bytes = media();
    ASSERT_EQ(bytes.size(), 9u * 1024);
    std::string p = write(bytes);
    mtfread r;
    ASSERT_TRUE(r.openfile(ustring(p.c_str())));
    ASSERT_TRUE(r.openMedia());
    EXPECT_EQ(r.logicalblocksize(), 1024u);
    ASSERT_TRUE(r.processMedia());
    EXPECT_EQ(r.datasets(), 1u);
    EXPECT_EQ(r.fileheaders(), 2u);
    ASSERT_EQ(r.files().size(), 2u);
    EXPECT_EQ(r.files()[0], "Win/x/a.txt");
    EXPECT_EQ(r.directories(), std::vector<std::string>{"Win/x/"});
    EXPECT_TRUE(out.has("<6204>Processed System State: 1 datasets, 2 file headers."));
    std::string after = read(p);
    std::string expect = bytes;
    expect.replace(4 * 1024 + 71, 5, std::string(5, '\0'));
    expect.replace(5 * 1024 + 71, 5, std::string(5, '\0'));
    EXPECT_EQ(after, expect) << "only the two access dates change";
}

TEST_F(Mtf, KeepsAccessDatesWhenAskedAndReadsTwoDataSets)
{
    std::string bytes = tape() + sset() + file("a") + sset() + dirb(u16("d/")) + file("b");
    std::string p = write(bytes);
    mtfread r(mtfoptions::fromslot(4));
    EXPECT_EQ(mtfoptions::fromslot(4).zeroaccess, 0);
    EXPECT_EQ(mtfoptions::fromslot(0x18).verbosity, 3);
    ASSERT_TRUE(r.openfile(ustring(p.c_str())));
    ASSERT_TRUE(r.openMedia());
    ASSERT_TRUE(r.processMedia());
    EXPECT_EQ(r.datasets(), 2u);
    EXPECT_EQ(r.files(), (std::vector<std::string>{"a", "d/b"}));
    EXPECT_EQ(read(p), bytes);
}

TEST_F(Mtf, Strings)
{
    std::string b(400, '\0');
    le16(b, 10, 10);
    le16(b, 12, 100);
    b.replace(100, 10, std::string("W\0i\0n\0\0\0x\0", 10));
    EXPECT_EQ(mtfread::blockstring((const unsigned char *)b.data(), 400, 2, 10), "Win/x");
    le16(b, 10, 300);
    EXPECT_EQ(mtfread::blockstring((const unsigned char *)b.data(), 400, 2, 10), "");
    le16(b, 10, 10);
    le16(b, 12, 395); // past the bytes at hand
    EXPECT_EQ(mtfread::blockstring((const unsigned char *)b.data(), 400, 1, 10), "");
    EXPECT_EQ(mtfread::blockstring((const unsigned char *)b.data(), 8, 1, 10), "");
}

TEST_F(Mtf, TapeStringsBecomeEightBitTexts)
{
    struct row {
        uint8_t type;
        std::string bytes;
        std::string text;
    } rows[] = {
        {2, std::string("A\0B\0\0\0C\0", 8), "AB/C"},
        {2, std::string("\0\0", 2), ""},          // the root's name
        {2, std::string("A\0B\0C", 5), "AB"},      // the odd byte is dropped
        {2, std::string("A", 1), "A"},
        {2, std::string("A\x01" "B\x01", 4), "AB"},   // high bytes are dropped
        {1, "abc", "abc"},
        {1, std::string("ab\0c", 4), "ab"},
        {0, std::string(255, 'x'), std::string(255, 'x')},
        {1, std::string(256, 'x'), ""},
        {1, "", ""},
    };
    for (const row &r : rows)
        EXPECT_EQ(std::string(mtfread::tapestring(r.type, (uint32_t)r.bytes.size(),
                                                  (const unsigned char *)r.bytes.data())),
                  r.text)
            << (int)r.type << " " << r.bytes.size();
}

TEST_F(Mtf, DamagedMedia)
{
    std::string badsum = file("a");
    badsum[10] ^= 1;
    std::string unknown = volb();
    unknown.replace(0, 4, "XQZY");
    le16(unknown, 50, 0);
    le16(unknown, 50, xorwords(unknown, 0, 25));
    std::string longstream = file("a");
    le64(longstream, 500 + 8, (uint64_t)1 << 40);
    le16(longstream, 500 + 20, 0);
    le16(longstream, 500 + 20, xorwords(longstream, 500, 10));
    std::string wrapstream = file("a");
    le64(wrapstream, 500 + 8, ~(uint64_t)0 - 10);
    le16(wrapstream, 500 + 20, 0);
    le16(wrapstream, 500 + 20, xorwords(wrapstream, 500, 10));
    std::string farname = file("a");
    le16(farname, 84 + 2, 1020); // string offset past the block
    le16(farname, 50, 0);
    le16(farname, 50, xorwords(farname, 0, 25));
    std::string hugeoffset = volb();
    le16(hugeoffset, 8, 2); // first event inside the common header
    le16(hugeoffset, 50, 0);
    le16(hugeoffset, 50, xorwords(hugeoffset, 0, 25));

    struct kase {
        const char *what;
        std::string bytes;
        bool opens;
        bool processes;
        uint32_t files;
    };
    std::vector<kase> cases{
        {"no TAPE block", sset() + file("a"), false, false, 0},
        {"major version 2", tape(2) + sset(), false, false, 0},
        {"block size 0", tape(1, 0) + sset(), false, false, 0},
        {"no SSET", tape() + file("a"), false, false, 0},
        {"bad checksum skipped", tape() + sset() + badsum + file("b"), true, true, 1},
        {"unknown block type skipped", tape() + sset() + unknown + file("b"), true, true, 1},
        {"stream past the end", tape() + sset() + longstream, true, false, 1},
        {"stream length wraps", tape() + sset() + wrapstream, true, false, 1},
        {"name past the block", tape() + sset() + farname, true, true, 1},
        {"first event inside the header", tape() + sset() + hugeoffset + file("b"), true, true, 1},
        {"path in stream", tape() + sset() + dirb(u16("d/"), 1u << 17), true, false, 0},
        {"truncated in a block", (tape() + sset() + file("a")).substr(0, 2048 + 600), true, false, 1},
        {"truncated header", (tape() + sset() + file("a")).substr(0, 2048 + 30), true, true, 0},
        {"empty", "", false, false, 0},
    };
    for (const kase &k : cases) {
        SCOPED_TRACE(k.what);
        std::string p = write(k.bytes);
        mtfread r;
        ASSERT_TRUE(r.openfile(ustring(p.c_str())));
        bool opened = r.openMedia();
        EXPECT_EQ(opened, k.opens);
        if (!opened) continue;
        EXPECT_EQ(r.processMedia(), k.processes);
        EXPECT_EQ(r.fileheaders(), k.files);
    }
    mtfread none;
    EXPECT_FALSE(none.openfile(ustring(dir.file("missing").c_str())));
    EXPECT_FALSE(none.openMedia());
}

} // namespace
