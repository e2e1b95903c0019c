// Tests of the dump directory decoder, the dump item object names and the
// inode maps: records built here byte by byte in both byte orders, fed whole
// and in pieces, and damaged records that must be refused without reading
// past the bytes given.
#include "quillet/container/dumpformat.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quillet/base/runstage.h"
#include "tests/quillet/container/containertest.h"
#include "tests/quillet/outputcapture.h"

using kptest::bytesof;

namespace {

// Writes v in the asked byte order, whatever the host's own: 60012 (0xEA6C) becomes 6C EA 00 00,
// or 00 00 EA 6C when big. The string must already reach off + 3, as nothing here grows it.
void put32(std::string &s, size_t off, uint32_t v, bool big)
{
    for (int i = 0; i < 4; i++) s[off + (size_t)i] = (char)(big ? v >> (24 - 8 * i) : v >> (8 * i));
}
void put16(std::string &s, size_t off, uint16_t v, bool big)
{
    s[off] = (char)(big ? v >> 8 : v);
    s[off + 1] = (char)(big ? v : v >> 8);
}

struct entry {
    uint32_t ino;
    std::string name;
};

// One directory record: header (type, magic, count) and its entries packed in
// count blocks; the last entry's length runs to the end of the blocks.
std::string record(const std::vector<entry> &entries, bool big = false, int32_t magic = 60012, int32_t type = 2,
                   int32_t count = 1)
{
    // The string starts out all zero, so header fields not set below read as 0.
    std::string r((size_t)(count + 1) * 1024, '\0');
    put32(r, 0, (uint32_t)type, big);
    put32(r, 24, (uint32_t)magic, big);
    put32(r, 160, (uint32_t)count, big);
    size_t pos = 1024;
    for (size_t i = 0; i < entries.size(); i++) {
        // Eight fixed bytes, the name and a closing zero, rounded up to a multiple of 4: "abc"
        // takes 12 bytes, "alpha" 16.
        size_t len = (8 + entries[i].name.size() + 1 + 3) & ~(size_t)3;
        if (i + 1 == entries.size()) len = r.size() - pos;
        put32(r, pos, entries[i].ino, big);
        put16(r, pos + 4, (uint16_t)len, big);
        r[pos + 6] = 4; // type byte, cleared by the decoder
        r[pos + 7] = (char)entries[i].name.size();
        r.replace(pos + 8, entries[i].name.size(), entries[i].name);
        pos += len;
    }
    return r;
}

// Keeps what the decoder hands over. An entry is stored before a stop or failure is signalled, so
// with stopafter 2 the list ends with two entries, not one.
class collect : public dumpformat_directory {
public:
    std::vector<std::pair<uint32_t, std::string>> got;
    size_t stopafter = 0; // stop the walk after this many entries (0: never)
    bool failat = false;
    bool process_entry(uint32_t inode, const ustring &name, bool &keepgoing) override
    {
        got.emplace_back(inode, std::string(name.c_str(), (size_t)name.length()));
        if (failat) return false;
        if (stopafter && got.size() >= stopafter) keepgoing = false;
        return true;
    }
};

class DumpFormat : public ::testing::Test {
protected:
    // The exit code set by a bad record lives outside the fixture; without the reset it would
    // carry over into the next test.
    void TearDown() override { RunStage::reset(); }
    kptest::outputcapture out;
};

TEST_F(DumpFormat, DecodesRecordsInBothOrdersWholeAndInPieces)
{
    std::vector<entry> es{{2, "."}, {2, ".."}, {12, "alpha"}, {0x2a0b0c1, "a longer name.txt"}};
    for (bool big : {false, true}) {
        std::string r = record(es, big);
        // Pieces of 1000 split the 2048 bytes into 1000, 1000 and 48, so even the header arrives
        // in two parts. Pieces of 7 also cut through numbers and names, and the decoder has to
        // hold back whatever is incomplete.
        for (size_t piece : {r.size(), (size_t)1000, (size_t)7}) {
            collect d;
            bool keep = true;
            for (size_t off = 0; off < r.size(); off += piece)
                ASSERT_TRUE(d.append_chunk(bytesof(r.substr(off, piece)), keep));
            EXPECT_TRUE(d.finished()) << "nothing is left after the last record";
            ASSERT_EQ(d.got.size(), 4u);
            EXPECT_EQ(d.got[2], std::make_pair(12u, std::string("alpha")));
            EXPECT_EQ(d.got[3], std::make_pair(0x2a0b0c1u, std::string("a longer name.txt")));
            // Expects a little-endian host, where a record built with big false is in native
            // order.
            EXPECT_EQ(d.order().native, !big);
        }
    }
    EXPECT_TRUE(out.has("<5765>Swapping bytes"));
    // Each decoder keeps its own order: a native stream after a swapped one still decodes.
    collect d;
    bool keep = true;
    ASSERT_TRUE(d.append_chunk(bytesof(record({{5, "x"}})), keep));
    EXPECT_EQ(d.got.size(), 1u);
}

TEST_F(DumpFormat, TwoRecordsInOneChunkLeaveTheSecondForFinished)
{
    collect d;
    bool keep = true;
    // Only the first record is decoded by this call. The second, 2048 bytes with its header, stays
    // held until finished() decodes it.
    ASSERT_TRUE(d.append_chunk(bytesof(record({{7, "one"}}) + record({{8, "two"}, {9, "three"}})), keep));
    ASSERT_EQ(d.got.size(), 1u);
    EXPECT_EQ(d.heldbytes(), 2048u);
    EXPECT_FALSE(d.finished()) << "a walk never stopped ends with no further header";
    ASSERT_EQ(d.got.size(), 3u);
    EXPECT_EQ(d.got[2].second, "three");
}

TEST_F(DumpFormat, StoppedWalkAndEntryRepairs)
{
    std::string r = record({{3, "abc"}, {4, "defg"}, {5, "h"}});
    // Old-format entry: the name length sits in byte 6, byte 7 is 0.
    r[1024 + 7] = 0;
    r[1024 + 6] = 3;
    collect d;
    // The third entry must not be delivered. A stop turns keep false, yet append_chunk still
    // returns true.
    d.stopafter = 2;
    bool keep = true;
    ASSERT_TRUE(d.append_chunk(bytesof(r), keep));
    EXPECT_FALSE(keep);
    ASSERT_EQ(d.got.size(), 2u);
    EXPECT_EQ(d.got[0].second, "abc");
    EXPECT_TRUE(d.finished()) << "nothing left after a stopped walk";

    // A zero record length ends the record without error.
    std::string z = record({{3, "abc"}, {4, "defg"}});
    // "abc" fills 12 bytes, so the second entry starts at 1036 and its length field is at 1040.
    put16(z, 1024 + 12 + 4, 0, false);
    collect d2;
    keep = true;
    ASSERT_TRUE(d2.append_chunk(bytesof(z), keep));
    EXPECT_EQ(d2.got.size(), 1u);

    collect d3;
    // Unlike a stop, a false result from process_entry has to come back as the result of
    // append_chunk.
    d3.failat = true;
    keep = true;
    EXPECT_FALSE(d3.append_chunk(bytesof(record({{3, "abc"}})), keep));
}

TEST_F(DumpFormat, DamagedRecords)
{
    struct kase {
        const char *what;
        std::string bytes;
        const char *message; // expected message, or "" for none
    };
    std::string longname = record({{3, "abc"}});
    longname[1024 + 7] = (char)250; // name length past the record end
    longname.replace(1024 + 8, 1024 - 8, std::string(1024 - 8, 'n'));
    std::string nozero = record({{3, "abc"}});
    // Stepping on by 4 would land inside the same entry, whose fixed part alone is 8 bytes.
    put16(nozero, 1024 + 4, 4, false); // length below the fixed part
    // An empty message means that no text is required, not that output is forbidden. In "huge
    // count" the four bytes read as 0x7fffffff blocks, and the header itself is refused.
    std::vector<kase> cases{
        {"bad magic", record({{3, "a"}}, false, 12345), "<5756>Bad magic number"},
        {"old magic", record({{3, "a"}}, false, 60011), "<5753>Using OFS MAGIC???"},
        {"old magic swapped", record({{3, "a"}}, true, 60011), "<5755>Swapping bytes - Using OFS MAGIC???"},
        {"unknown type", record({{3, "a"}}, false, 60012, 1), "<8509>Unknown header type for directory 1"},
        {"huge count", record({{3, "a"}}, false, 60012, 2, 1).replace(160, 4, std::string("\xff\xff\xff\x7f", 4)),
         "<8509>Unknown header type"},
        {"truncated record", record({{3, "a"}}).substr(0, 1500), ""},
        {"truncated header", record({{3, "a"}}).substr(0, 100), ""},
        {"name past the end", longname, ""},
        {"short entry length", nozero, ""},
    };
    for (const kase &k : cases) {
        SCOPED_TRACE(k.what);
        // Output and exit code left from the case before could otherwise satisfy this one.
        out.lines().clear();
        RunStage::reset();
        collect d;
        bool keep = true;
        std::string b = k.bytes;
        bool ok = d.append_chunk(bytesof(b), keep);
        (void)d.finished();
        if (*k.message) {
            EXPECT_TRUE(out.has(k.message)) << out.all();
        }
        (void)ok;
        // A one-block record leaves 1024 - 8 = 1016 bytes for a name, so a longer one would hold
        // bytes from outside the record.
        for (auto &g : d.got) EXPECT_LE(g.second.size(), 1016u);
    }
    out.lines().clear();
    RunStage::reset();
    collect d;
    bool keep = true;
    // An unusable magic number shows in the exit code and in finished(), not in the result of
    // append_chunk.
    EXPECT_TRUE(d.append_chunk(bytesof(record({{3, "a"}}, false, 999)), keep)) << "waits, header never accepted";
    EXPECT_TRUE(out.has("<5757>Cannot decode stream, magic number invalid"));
    EXPECT_EQ(RunStage::exitcode(), 174u);
    EXPECT_FALSE(d.finished());
    collect empty;
    EXPECT_TRUE(empty.finished());
}

TEST(DumpObjectNames, NamesAndInodes)
{
    using namespace dumpformat;
    // Directory 2 and ACL 3 get short names. The others are eight hex digits cut into 2, 3 and 3,
    // so 0x02a0b0c1 gives 02/a0b/0c1.
    EXPECT_EQ(inode_to_objectpath(2, KIND_DIRECTORY, false).unix_image(), ustring("directory/2"));
    EXPECT_EQ(inode_to_objectpath(2, KIND_FILE, false).unix_image(), ustring("file/00/000/002"));
    EXPECT_EQ(inode_to_objectpath(3, KIND_ACL, true).unix_image(), ustring("acl3/3"));
    EXPECT_EQ(inode_to_objectpath(0x02a0b0c1, KIND_FILE, false).unix_image(), ustring("file/02/a0b/0c1"));
    // For inode 9 the flag picks the folder, acl when true and acl3 when false, while inode 3
    // above is in acl3 even with true.
    EXPECT_EQ(inode_to_objectpath(9, KIND_ACL, true).unix_image(), ustring("acl/00/000/009"));
    EXPECT_EQ(inode_to_objectpath(9, KIND_ACL, false).unix_image(), ustring("acl3/00/000/009"));
    // On the way back the folder's case does not matter, an unknown folder gives kind 0 but keeps
    // its number, and digits that are not hex give inode 0 but keep the kind.
    struct kase {
        const char *path;
        uint32_t inode;
        int kind;
    } cases[] = {{"file/02/a0b/0c1", 0x02a0b0c1, 2}, {"directory/2", 2, 1}, {"acl3/3", 3, 3},
                 {"file/00/000/01a", 26, 2},        {"FILE/00/000/01a", 26, 2}, {"other/00/000/001", 1, 0},
                 {"file/zz/000/001", 0, 2}};
    for (const kase &c : cases) {
        int kind = -1;
        EXPECT_EQ(objectpath_to_inode(upath(ustring(c.path)), kind), c.inode) << c.path;
        EXPECT_EQ(kind, c.kind) << c.path;
    }
}

TEST(DumpInodeMaps, BitsKindsAndRange)
{
    // Inode n is bit (n - 1) % 8 of byte (n - 1) / 8: 0x05 has bits 0 and 2 set for inodes 1 and
    // 3, and bit 7 of the second byte is inode 16.
    fileref bits = bytesof(std::string("\x05\x80", 2)); // inodes 1, 3 and 16
    inodemap m(bits);
    EXPECT_TRUE(m.isset(1));
    EXPECT_FALSE(m.isset(2));
    EXPECT_TRUE(m.isset(16));
    EXPECT_EQ(m.count(), 3u);
    m.set(2, true);
    m.set(1, false);
    m.set(100, true); // beyond the map: ignored
    EXPECT_EQ(m.count(), 3u);
    EXPECT_EQ(bits.size(), 2u);
    kptest::outputcapture out;
    // Eight lookups outside 1 to 16 must leave exactly one line about the maximum. The set(100)
    // above ran before this capture began.
    for (int i = 0; i < 7; i++) EXPECT_FALSE(m.isset(17));
    EXPECT_FALSE(m.isset(0));
    int said = 0;
    for (auto &l : out.lines()) said += l.find("Maximum number of") != std::string::npos;
    EXPECT_EQ(said, 1);

    inodetypemap t(bytesof(std::string(2, '\0')));
    t.setkind(1, 3);
    t.setkind(8, 2);
    t.setkind(5, 1);
    t.setkind(9, 3); // beyond the map
    EXPECT_EQ(t.kind(1), 3);
    EXPECT_EQ(t.kind(8), 2);
    EXPECT_EQ(t.kind(5), 1);
    EXPECT_EQ(t.kind(9), 0);
    // The first byte holds the low bit of each kind, the second the high bit. Kind 3 sets bit 0 in
    // both for inode 1, kind 1 sets bit 4 of the first for inode 5, and kind 2 sets bit 7 of the
    // second for inode 8. Two bytes therefore serve eight inodes, which puts 9 outside.
    EXPECT_EQ(kptest::contentof(t.image()), std::string("\x11\x81", 2));
}

} // namespace

TEST_F(DumpFormat, SearchDirStopsAtTheFirstExactMatch)
{
    // Inodes 13 and 14 share a name, so a search that kept the last match would answer 14. "Data"
    // in front of them catches a comparison that ignores case.
    std::string r = record({{2, "."}, {2, ".."}, {12, "Data"}, {13, "data"}, {14, "data"}, {15, "last"}});
    struct row {
        const char *name;
        uint32_t inode;
    } rows[] = {{"data", 13}, {"Data", 12}, {"DATA", 0}, {"last", 15}, {"missing", 0}};
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        for (size_t piece : {r.size(), (size_t)100}) {
            search_dir s{ustring(w.name)};
            bool keep = true;
            for (size_t off = 0; off < r.size() && keep; off += piece)
                ASSERT_TRUE(s.append_chunk(bytesof(r.substr(off, piece)), keep));
            (void)s.finished();
            EXPECT_EQ(s.found(), w.inode);
            // A match ends the walk: nothing is left to decode.
            EXPECT_EQ(keep, w.inode == 0);
        }
    }
}
