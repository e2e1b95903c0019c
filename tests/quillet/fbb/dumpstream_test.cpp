// Tests of the dump stream output pipe, the converter of stored dump file
// records back into plain files, and the NT-stream directory owner names.
#include "quillet/fbb/dumpstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillet/base/dumporder.h"
#include "quillet/base/memman.h"
#include "quillet/base/runstage.h"
#include "quillet/direlem/direlem.h"
#include "tests/quillet/container/dumptools.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

namespace {

// A TS_INODE (type 2) or TS_ADDR (type 4) header in host order.
fileref header(int32_t type, int32_t inode, uint64_t size, const std::vector<int> &addr)
{
    // The buffer is zeroed before the fields go in, so the checksum at offset 28 stays 0. The
    // headers these tests expect to be accepted pass parsefileheader in that state.
    fileref h;
    h.create_filemem(1024);
    memset(h.data(), 0, 1024);
    put32_dumporder(h.data() + 0, (uint32_t)type);
    put32_dumporder(h.data() + 20, (uint32_t)inode);
    // 60012 is NFS_MAGIC, the mark of a dump header. RefusesDamagedHeaders flips bits in this
    // field to have an otherwise good header turned down.
    put32_dumporder(h.data() + 24, 60012);
    put64_dumporder(h.data() + 40, size);
    put32_dumporder(h.data() + 160, (uint32_t)addr.size());
    // One byte for each 1024-byte block of the file: nonzero means the block is stored behind the
    // header, 0 means it is a hole and takes no room in the record. The table starts at 164, so
    // 512 entries end at 676, well inside the 1024 bytes.
    for (size_t i = 0; i < addr.size(); i++) h.data()[164 + i] = (unsigned char)addr[i];
    return h;
}

// One answer of get_next_action: backup is an offset in the dump record, file an offset in the
// plain file, and n the number of bytes the step covers. The two offsets drift apart as headers
// are passed and holes skipped.
struct step {
    int action;
    int64_t backup, file;
    int32_t n;
};

std::vector<step> walk(crossplatform_ctl &c)
{
    std::vector<step> out;
    // Twenty steps bound the loop, so a converter that never finishes fails the step count in the
    // test and does not hang it.
    for (int i = 0; i < 20; i++) {
        step s{};
        s.action = c.get_next_action(s.backup, s.file, s.n);
        out.push_back(s);
        // ACTION_HEADER ends the walk as ACTION_DONE does, because the converter needs the next
        // header through parsefileheader before it can go on. The caller parses that header and
        // then calls walk again on the same object.
        if (s.action == crossplatform_ctl::ACTION_DONE || s.action == crossplatform_ctl::ACTION_HEADER) break;
    }
    return out;
}

} // namespace

TEST(CrossplatformCtl, FullFileIsOneCopyThenDone)
{
    crossplatform_ctl c(ustring("/f"));
    // One header and five data blocks: 5000 bytes need five blocks of 1024, which hold 5120.
    c.set_backup_size(1024 + 5 * 1024);
    int64_t size = 0;
    ASSERT_TRUE(c.parsefileheader(header(2, 12, 5000, {1, 1, 1, 1, 1}), 12, size));
    EXPECT_EQ(size, 5000);
    std::vector<step> s = walk(c);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].action, crossplatform_ctl::ACTION_COPY);
    EXPECT_EQ(s[0].backup, 1024);
    EXPECT_EQ(s[0].file, 0);
    // The five adjacent stored blocks come out as one step, cut to the file size: 5000 bytes,
    // without the 120 bytes of padding in the last block.
    EXPECT_EQ(s[0].n, 5000);
    EXPECT_EQ(s[1].action, crossplatform_ctl::ACTION_DONE);
}

TEST(CrossplatformCtl, HoleDoesNotMoveTheRecordPositionAndContinuationHeadersFollow)
{
    // 3 blocks, the middle one a hole: copy, hole, copy; the third block sits
    // right behind the first in the record.
    crossplatform_ctl c(ustring("/h"));
    int64_t size = 0;
    ASSERT_TRUE(c.parsefileheader(header(2, 7, 3000, {1, 0, 1}), 7, size));
    std::vector<step> s = walk(c);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].action, crossplatform_ctl::ACTION_COPY);
    EXPECT_EQ(s[0].n, 1024);
    EXPECT_EQ(s[1].action, crossplatform_ctl::ACTION_HOLE);
    EXPECT_EQ(s[1].file, 1024);
    EXPECT_EQ(s[1].n, 1024);
    EXPECT_EQ(s[2].action, crossplatform_ctl::ACTION_COPY);
    // The record holds the header (0 to 1023), the first block (1024 to 2047) and then the third
    // block at 2048. The file offset is 2048 as well, but for another reason: the hole advances it
    // by 1024 and the header does not count there.
    EXPECT_EQ(s[2].backup, 2048);
    EXPECT_EQ(s[2].file, 2048);
    EXPECT_EQ(s[2].n, 3000 - 2048);
    EXPECT_EQ(s[3].action, crossplatform_ctl::ACTION_DONE);

    // 512 full blocks then a TS_ADDR with one more: the walk asks for the header.
    crossplatform_ctl big(ustring("/big"));
    // 513 blocks are one more than the 512 this header describes, so the file size alone tells the
    // converter that a continuation must follow.
    ASSERT_TRUE(big.parsefileheader(header(2, 9, 513 * 1024, std::vector<int>(512, 1)), 9, size));
    s = walk(big);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].n, 512 * 1024);
    EXPECT_EQ(s[1].action, crossplatform_ctl::ACTION_HEADER);
    // The position asked for lies right behind the stored blocks: 1024 for the first header plus
    // 512 * 1024, which is 525312.
    EXPECT_EQ(s[1].backup, 1024 + 512 * 1024);
    // The continuation goes to the same object, which keeps its file and record positions from the
    // first walk. The size passed is again that of the whole file, not of the remaining part.
    ASSERT_TRUE(big.parsefileheader(header(4, 9, 513 * 1024, {1}), 9, size));
    s = walk(big);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].action, crossplatform_ctl::ACTION_COPY);
    // The second header takes 1024 bytes at 525312, so its data starts at 526336, while the file
    // goes on at 512 * 1024 without a gap.
    EXPECT_EQ(s[0].backup, 2 * 1024 + 512 * 1024);
    EXPECT_EQ(s[0].file, 512 * 1024);
    EXPECT_EQ(s[0].n, 1024);
    EXPECT_EQ(s[1].action, crossplatform_ctl::ACTION_DONE);
}

TEST(CrossplatformCtl, RefusesDamagedHeaders)
{
    kptest::outputcapture out;
    int64_t size = 0;
    crossplatform_ctl c(ustring("/d"));
    fileref shortone;
    // The header itself is valid and merely cut to 1000 bytes, so the length is what gets it
    // refused.
    shortone.create_filemem_copy(header(2, 5, 10, {1}).data(), 1000);
    EXPECT_FALSE(c.parsefileheader(shortone, 5, size));
    EXPECT_TRUE(out.has("Possibly truncated file record (size=1000, expected > 1024)"));
    EXPECT_FALSE(c.parsefileheader(header(2, 5, 10, {1}), 6, size));
    EXPECT_TRUE(out.has("Invalid inode number (is 5, expected 6)"));
    fileref badmagic = header(2, 5, 10, {1});
    // Flipping bits in one byte of the magic number is enough for a refusal, although type, inode
    // and size are all good.
    badmagic.data()[24] ^= 0x55;
    EXPECT_FALSE(c.parsefileheader(badmagic, 5, size));
    // All 64 bits set read as the signed size -1, which is how the message reports it.
    EXPECT_FALSE(c.parsefileheader(header(2, 5, ~0ull, {1}), 5, size));
    EXPECT_TRUE(out.has("Parsing file header: Invalid file size (-1)"));
    // Trailing hole blocks up to the file's end; entries past c_count are
    // left-overs and never read as blocks.
    crossplatform_ctl m(ustring("/m"));
    fileref stale = header(2, 5, 4000, {1, 1, 0, 0});
    // Entry 4 is the fifth one, just past the count of four written by header().
    stale.data()[164 + 4] = 1;
    ASSERT_TRUE(m.parsefileheader(stale, 5, size));
    std::vector<step> s = walk(m);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].action, crossplatform_ctl::ACTION_HOLE);
    EXPECT_EQ(s[1].file, 2048);
    // The two stored blocks cover bytes 0 to 2047. Both holes join into one step, which ends at
    // the file size and not at the block boundary 4096: 4000 - 2048 is 1952 bytes.
    EXPECT_EQ(s[1].n, 4000 - 2048);
    EXPECT_EQ(s[2].action, crossplatform_ctl::ACTION_DONE);
}

TEST(DumpStream, NtstreamsOwnerDecodesBase32LeastSignificantFirst)
{
    // The capture has to be in place before the names are decoded, since the message about the bad
    // character is printed during the call.
    kptest::outputcapture out;
    struct {
        const char *name;
        int32_t owner;
    } cases[] = {
        {"plain", 0},           {"x_ntstreams_5", 5},     {"x_ntstreams_A1", 10 + 32},
        {"_ntstreams_GH", 16 + 16 * 32}, {"_ntstreams_IW", 17 + 31 * 32}, {"_ntstreams_0001", 32768},
        {"_ntstreams_a", 0},    {"_ntstreams_WWWWWWW", 0},
    };
    for (const auto &k : cases) EXPECT_EQ(dumpstream::ntstreams_owner(ustring(k.name)), k.owner) << k.name;
    EXPECT_TRUE(out.has("Found unexpected character 'a' in decoding ADS directory '_ntstreams_a'"));
}

TEST(DumpStream, PipeReservesDataSlicesAndRefusesEntries)
{
    // The output starts empty, so the offsets checked below are exactly the sums of the reserved
    // sizes.
    fileref output;
    output.create_filemem(0);
    dumpstream::pipectrl p(output);
    EXPECT_EQ(p.blocksize(), 1024);
    EXPECT_EQ(p.format(), pipe_control::FORMAT_DUMP);
    DIRELEM e;
    fileref a, b, c, d, slice;
    // A dump stream is taken as raw data, so adding a file entry is refused, while
    // reserve_more_data with the same element and name succeeds.
    EXPECT_FALSE(p.addfile(e, ustring("x"), a, b, c, d, 0, ustring(""), 0));
    ASSERT_TRUE(p.reserve_more_data(e, ustring("x"), 0, 2048, slice));
    EXPECT_EQ(slice.size64(), 2048u);
    EXPECT_EQ(p.curroffset(), 2048);
    // A second reservation follows the first: 2048 + 1024 gives the current offset 3072.
    ASSERT_TRUE(p.reserve_more_data(e, ustring("x"), 0, 1024, slice));
    EXPECT_EQ(p.curroffset(), 3072);
}

namespace {

// Every inode record of a stream: its TS_INODE header with its blocks and the
// TS_ADDR records that continue it.
std::map<int32_t, std::string> inoderecords(const std::string &s)
{
    std::map<int32_t, std::string> out;
    // The inode of the latest TS_INODE. A TS_ADDR record is appended under it, which relies on
    // continuations following their own file directly in the stream.
    int32_t current = -1;
    // The step depends on the record, so the loop advances at its end. Fewer than 1024 bytes left
    // cannot hold a header and end the walk.
    for (size_t p = 0; p + 1024 <= s.size();) {
        const unsigned char *h = (const unsigned char *)s.data() + p;
        int32_t type = (int32_t)get32_dumporder(h), count = (int32_t)get32_dumporder(h + 160);
        // The bound of 512 also keeps the reads of the address table below inside the header. A
        // wrong magic number means the walk has lost the record boundaries, so it stops there and
        // returns what it has.
        if ((int32_t)get32_dumporder(h + 24) != 60012 || count < 0 || count > 512) break;
        size_t blocks = (size_t)count;
        // The tape header also marks its blocks in c_addr (none in practice);
        // the bitmaps carry all c_count blocks.
        if (type == 1 || type == 2 || type == 4)
            for (int32_t i = 0; i < count; i++) blocks -= h[164 + i] ? 0 : 1;
        // One block more than the stored ones accounts for the header. A count of 3 with one hole
        // gives 2 blocks and a length of 3072. A record cut off by the end of the stream is
        // shortened to what is there.
        size_t len = std::min(s.size() - p, 1024 * (blocks + 1));
        if (type == 2) current = (int32_t)get32_dumporder(h + 20);
        // The headers stay in the collected bytes, because rebuild() hands them to the converter
        // again at the positions it asks for.
        if (type == 2 || type == 4) out[current].append(s, p, len);
        if (type == 5) break;
        p += len;
    }
    return out;
}

// The plain file that the converter makes of one record.
std::string rebuild(const std::string &record, int32_t inode)
{
    crossplatform_ctl c(ustring("/r"));
    c.set_backup_size((int64_t)record.size());
    fileref h;
    h.create_filemem_copy(record.data(), 1024);
    int64_t size = 0;
    if (!c.parsefileheader(h, inode, size)) return "bad header";
    // The file starts as zeros, so a hole step needs no work in the loop below: its range already
    // has the right content.
    std::string file((size_t)size, '\0');
    // The bound turns a converter that never reports its end into the result "no end".
    for (int steps = 0; steps < 10000; steps++) {
        int64_t b = 0, f = 0;
        int32_t n = 0;
        int action = c.get_next_action(b, f, n);
        if (action == crossplatform_ctl::ACTION_DONE) return file;
        if (action == crossplatform_ctl::ACTION_HEADER) {
            // The offset comes from the converter, so it is checked against the record before 1024
            // bytes are taken from it. The failure texts are returned in place of the content and
            // show up in the message of the calling test.
            if (b + 1024 > (int64_t)record.size()) return "short record";
            h.create_filemem_copy(record.data() + b, 1024);
            // The continuation must carry the same inode as the first header. The parse sets size
            // again, but the file keeps the length it got from the first header.
            if (!c.parsefileheader(h, inode, size)) return "bad continuation";
        } else if (action == crossplatform_ctl::ACTION_COPY) {
            // Both ends are checked, as replace() on a string would otherwise lengthen the file,
            // or cut the copy short, without a sign that the step was wrong.
            if (b + n > (int64_t)record.size() || f + n > (int64_t)file.size()) return "copy out of range";
            file.replace((size_t)f, (size_t)n, record, (size_t)b, (size_t)n);
        }
    }
    return "no end";
}

} // namespace

// A real dump of an ext2 image: the files come back byte for byte, the sparse
// one with its holes, and the inodes found are those restore lists.
TEST(CrossplatformCtl, RebuildsFilesOfARealDump)
{
    if (!kptest::havedumptools()) GTEST_SKIP() << "dump, restore or mke2fs missing";
    kptest::tempdir t;
    std::string dir = t.file("d");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // 600 * 1024 + 77 bytes need 601 blocks, more than the 512 of one header, so this file brings
    // a TS_ADDR continuation into the test.
    std::string a, h(30000, '\0'), big(600 * 1024 + 77, '\0');
    for (size_t i = 0; i < 5000; i++) a += (char)(i * 7 + i / 13);
    // The pattern runs from 1 to 251 and has no zero byte, so a data block wrongly treated as a
    // hole shows up as a difference.
    for (size_t i = 0; i < 2048; i++) h[i] = (char)(i % 251 + 1);
    for (size_t i = 20480; i < 21504; i++) h[i] = (char)(i % 241 + 1);
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i % 253 + 1);
    auto write = [&](const char *name, const std::string &bytes, bool sparse) {
        FILE *f = fopen((dir + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (sparse) {
            fwrite(h.data(), 1, 2048, f);
            fseek(f, 20480, SEEK_SET);
            fwrite(h.data() + 20480, 1, 1024, f);
            // Data is written at 0 to 2047 and at 20480 to 21503. Extending the file to 30000
            // without writing leaves a hole at its end besides the one in the middle.
            ASSERT_EQ(ftruncate(fileno(f), 30000), 0);
        } else
            fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    };
    write("a", a, false);
    write("h", h, true);
    write("big", big, false);
    std::string out = t.file("out");
    std::string failed = kptest::realdump(dir, t.file("img"), out);
    // realdump returns the text of what failed, and an empty string when the dump was made.
    ASSERT_EQ(failed, "");
    std::map<std::string, int> listed = kptest::restorelisting(out);
    std::map<int32_t, std::string> records = inoderecords(kptest::slurp(out));
    for (const auto &l : listed) EXPECT_EQ(records.count(l.second), 1u) << l.first;
    // With each listed inode present, equal counts mean that the stream holds no inode beyond the
    // listed ones. This needs the listed names to have different inodes, which is so as no hard
    // links are made.
    EXPECT_EQ(records.size(), listed.size());
    ASSERT_EQ(listed.count("./big"), 1u);
    struct {
        const char *name;
        const std::string &bytes;
    } files[] = {{"./a", a}, {"./h", h}, {"./big", big}};
    for (const auto &f : files) {
        std::string got = rebuild(records[listed[f.name]], listed[f.name]);
        // The contents are mostly unprintable, so the message gives the first differing offset and
        // not the bytes. A result under 40 bytes is printed too, since it is likely one of the
        // failure texts of rebuild().
        size_t diff = 0;
        while (diff < got.size() && diff < f.bytes.size() && got[diff] == f.bytes[diff]) diff++;
        EXPECT_TRUE(got == f.bytes) << f.name << ": " << got.size() << " bytes, first difference at " << diff
                                    << (got.size() < 40 ? " (" + got + ")" : "");
    }
}

// ---- the stream reader ----

namespace {

// Every entry of a stream: its path and the bytes handed out for it.
struct readentry {
    std::string path;
    std::string bytes;
    // The size the element states, which for a file is its own length and not that of its record:
    // the file with a hole in smallstream() says 3000 while 3072 bytes are handed out for it.
    uint64_t size;
};

std::vector<readentry> readall(dumpstream::parser &p, bool &failed)
{
    std::vector<readentry> out;
    DIRELEMp e;
    fileref a, b;
    failed = false;
    // Each entry is read to its end before the next getentry call. readdata gives the number of
    // bytes, 0 at the end of the entry and a negative value on failure.
    while (p.getentry(e, a, b)) {
        readentry r{e->getpath().unix_image().c_str(), "", e->file_size()};
        // 700 does not divide 1024, so the reads cross the borders between header and blocks, and
        // the parser has to cope with requests of that kind.
        char buf[700];
        int64_t n;
        while ((n = p.readdata(buf, sizeof(buf))) > 0) r.bytes.append(buf, (size_t)n);
        // The entry is kept before the failure is looked at, so one whose data breaks off still
        // counts in the result, with the bytes read so far.
        out.push_back(r);
        if (n < 0) {
            failed = true;
            break;
        }
        if (out.size() > 10000) break;
    }
    return out;
}

fileref memstream(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

// A header in host order with its checksum.
std::string rawheader(int32_t type, int32_t inode, uint64_t size, const std::vector<int> &addr, uint16_t mode = 0,
                      int32_t magic = 60012)
{
    std::string h(1024, '\0');
    unsigned char *p = (unsigned char *)&h[0];
    put32_dumporder(p, (uint32_t)type);
    put32_dumporder(p + 20, (uint32_t)inode);
    put32_dumporder(p + 24, (uint32_t)magic);
    put16_dumporder(p + 32, mode);
    put64_dumporder(p + 40, size);
    put32_dumporder(p + 160, (uint32_t)addr.size());
    for (size_t i = 0; i < addr.size(); i++) p[164 + i] = (unsigned char)addr[i];
    // The checksum comes last, when the other fields are set, and its own field is still 0 at this
    // point.
    uint32_t sum = 0;
    for (int i = 0; i < 256; i++) sum += get32_dumporder(p + 4 * i);
    // The value makes all 256 words of the header add up to 84446, the fixed sum of a dump header.
    // The subtraction wraps in 32 bits, so a sum above 84446 works as well.
    put32_dumporder(p + 28, 84446 - sum);
    return h;
}

// A directory block of entries {inode, name}, 1024 bytes.
std::string dirblock(const std::vector<std::pair<int, std::string>> &entries)
{
    std::string d(1024, '\0');
    size_t pos = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        // Eight bytes of fixed fields, then the name with at least one zero byte, rounded up to
        // four: "." takes 8 + 4 = 12 bytes, a name of three letters also 12, and one of four
        // letters 16.
        size_t len = 8 + (entries[i].second.size() + 4) / 4 * 4;
        // The last entry stretches to the end of the 512-byte directory chunk. With three entries
        // of 12 bytes before it, it gets 476. The entries must fit into 512 bytes, and the second
        // half of the block stays zero.
        if (i + 1 == entries.size()) len = 512 - pos;
        unsigned char *p = (unsigned char *)&d[pos];
        put32_dumporder(p, (uint32_t)entries[i].first);
        put16_dumporder(p + 4, (uint16_t)len);
        p[7] = (unsigned char)entries[i].second.size();
        memcpy(p + 8, entries[i].second.data(), entries[i].second.size());
        pos += len;
    }
    return d;
}

std::string bitmap(const std::vector<int> &inodes)
{
    std::string m(1024, '\0');
    // Inode 1 is bit 0 of byte 0, so the numbers are shifted by one: inode 20 is bit 3 of byte 2.
    // Numbers must lie between 1 and 8192 to stay inside the block.
    for (int i : inodes) m[(size_t)(i - 1) / 8] |= (char)(1 << ((i - 1) % 8));
    return m;
}

// TS_TAPE, TS_CLRI, TS_BITS, root 2 with a file 12 and a directory 13, the
// file (3 blocks, the middle one a hole), the directory, TS_END.
std::string smallstream()
{
    std::string s = rawheader(1, 0, 0, {0});
    // Inode 1 is in use here but absent from the next map, which lets a test tell the two maps
    // apart. The map block follows although its table entry is 0, as bitmap records carry their
    // full count.
    s += rawheader(6, 0, 1024, {0}) + bitmap({1, 2, 12, 13});
    s += rawheader(3, 2, 1024, {0}) + bitmap({2, 12, 13});
    s += rawheader(2, 2, 1024, {1}, 040755) + dirblock({{2, "."}, {2, ".."}, {12, "f"}, {13, "d"}});
    // The directories come before the file, as in a real dump, so the path order in the tests is
    // that of the stream and not of the inode numbers.
    s += rawheader(2, 13, 1024, {1}, 040700) + dirblock({{13, "."}, {2, ".."}});
    // Three table entries but two stored blocks: the middle entry is a hole, and the record is
    // 3072 bytes long with its header.
    s += rawheader(2, 12, 3000, {1, 0, 1}, 0100644) + std::string(1024, 'a') + std::string(1024, 'b');
    s += rawheader(5, 0, 0, {});
    return s;
}

// The exit code of RunStage outlives a parser, so it is reset after every test. Otherwise a
// damaged stream in one test would leave its code 174 to the next. The output capture is made anew
// for each test and lasts through it.
struct ParserTest : ::testing::Test {
    static void SetUpTestSuite() { memman::init(0, nullptr); }
    void TearDown() override { RunStage::reset(); }
    kptest::outputcapture out;
};

} // namespace

TEST_F(ParserTest, CutsAStreamIntoItemsAndHandsOutEveryByte)
{
    std::string s = smallstream();
    dumpstream::parser p(nullptr, ustring(""), 0);
    ASSERT_TRUE(p.setmemorysource(memstream(s)));
    bool failed = true;
    std::vector<readentry> entries = readall(p, failed);
    EXPECT_FALSE(failed);
    std::vector<std::string> paths;
    std::string all;
    for (const readentry &e : entries) {
        paths.push_back(e.path);
        all += e.bytes;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"start", "inode.use.map", "inode.stream.map", "directory/2",
                                               "directory/00/000/00d", "file/00/000/00c", "end.1"}));
    // Joined together, the entries give the stream back exactly, so headers, bitmaps and the end
    // record are handed out too and nothing is lost between two items.
    EXPECT_EQ(all, s);
    // The file with a hole occupies header and two blocks, and says its size.
    EXPECT_EQ(entries[5].bytes.size(), 3u * 1024);
    EXPECT_EQ(entries[5].size, 3000u);
    EXPECT_EQ(entries[0].bytes.size(), 1024u);
    std::vector<uint32_t> kids;
    ASSERT_TRUE(p.directories().readchildren(2, kids));
    // The directory block of inode 2 also lists "." and "..", but the children leave them out.
    // That is why directory 13, which has nothing else, comes back empty.
    EXPECT_EQ(kids, (std::vector<uint32_t>{12, 13}));
    ASSERT_TRUE(p.directories().readchildren(13, kids));
    EXPECT_TRUE(kids.empty());
    EXPECT_TRUE(p.usemap().isset(12));
    EXPECT_TRUE(p.streammap().isset(13));
    EXPECT_FALSE(p.streammap().isset(1));
}

// Damaged streams end the reading with exit code 174 and never read past
// what they hold.
TEST_F(ParserTest, DamagedStreamsStopCleanly)
{
    std::string good = smallstream();
    // 5120 bytes are the tape header and two maps with a header each: 1024 + 2 * 2048. Cuts at
    // this point leave three whole entries, and the damage falls on the header that follows.
    std::string badtype = good.substr(0, 5120);
    badtype += rawheader(9, 0, 0, {});
    std::string hugecount = good.substr(0, 5120) + rawheader(2, 12, 3000, {1});
    // The count is overwritten in the finished header, since a table of 600 entries is more than
    // the 512 a header may describe.
    put32_dumporder((unsigned char *)&hugecount[5120 + 160], 600);
    std::string badsum = good;
    badsum[28] ^= 0x11;
    std::string badmagic = good;
    badmagic[24] ^= 0x11;
    struct {
        const char *name;
        std::string stream;
        bool stops;          // exit code 174
        const char *message; // what the output says ("" nothing asked)
        size_t entries;
    } cases[] = {
        {"truncated header", good.substr(0, 5120 + 700), true, "<8489>Incomplete header in parser::readdata", 3},
        {"size past the end", good.substr(0, good.size() - 1024 - 1500), true, "<8494>Unexpected end of stream", 6},
        {"unknown type", badtype, true, "<8488>Invalid header type 9", 3},
        {"count beyond the block table", hugecount, true, "", 3},
        {"bad magic", badmagic, true, "<5756>Bad magic number", 0},
        {"bad checksum is not checked", badsum, false, "", 7},
        {"empty", "", false, "", 0},
    };
    for (const auto &c : cases) {
        // The exit code of the previous case would otherwise still be set and make a good stream
        // look stopped.
        RunStage::reset();
        dumpstream::parser p(nullptr, ustring(""), 0);
        ASSERT_TRUE(p.setmemorysource(memstream(c.stream)));
        bool failed = false;
        std::vector<readentry> entries = readall(p, failed);
        // The stream cut inside the record of file 12 gives six entries, because the file itself
        // is counted although its data ends early. A bad first header gives none.
        EXPECT_EQ(entries.size(), c.entries) << c.name;
        EXPECT_EQ(RunStage::exitcode() == 174u, c.stops) << c.name;
        if (*c.message) {
            EXPECT_TRUE(out.has(c.message)) << c.name << "\n" << out.all();
        }
        DIRELEMp e;
        fileref a, b;
        // Once a stream has ended or failed, asking again must not start a new entry.
        EXPECT_FALSE(p.getentry(e, a, b)) << c.name;
    }
}

TEST_F(ParserTest, TapeEndInsideTheAclSectionEndsTheStream)
{
    std::string s = smallstream();
    // These records stand behind the first TS_END, which therefore does not end the reading when
    // such a section follows. It has a map of its own, and the inodes in it appear under "acl".
    s += rawheader(7, 0, 1024, {0}) + bitmap({40});
    s += rawheader(2, 40, 100, {1}, 0100600) + std::string(1024, 'x');
    s += rawheader(5, 0, 0, {});
    const std::string garbage = "garbage that is never read";
    s += garbage;
    dumpstream::parser p(nullptr, ustring(""), 0);
    ASSERT_TRUE(p.setmemorysource(memstream(s)));
    bool failed = true;
    std::vector<readentry> entries = readall(p, failed);
    EXPECT_FALSE(failed);
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries[7].path, "inode.acl.map");
    EXPECT_EQ(entries[8].path, "acl/00/000/028");
    EXPECT_EQ(entries[9].path, "end.2");
    // The position stops right behind the second TS_END, so the trailing bytes are left unread.
    EXPECT_EQ(p.position(), (fileoffset)(s.size() - garbage.size()));
    EXPECT_TRUE(p.aclbitmap().isset(40));
}

// The bitmaps handed out also carry the unchanged items the type map knows:
// file 20 is in use but not in this stream.
TEST_F(ParserTest, StreamBitmapKeepsUnchangedItemsOfTheTypeMap)
{
    std::string s = rawheader(1, 0, 0, {0});
    // Inode 20 is in use but not in the stream. 21 is the same but has no kind in the type map,
    // and 22 gets a kind but is not in use. The bitmap handed out must treat these cases
    // differently.
    s += rawheader(6, 0, 1024, {0}) + bitmap({2, 12, 20, 21});
    s += rawheader(3, 2, 1024, {0}) + bitmap({2, 12});
    s += rawheader(2, 2, 1024, {1}, 040755) + dirblock({{2, "."}, {2, ".."}, {12, "f"}, {20, "old"}});
    s += rawheader(2, 12, 10, {1}, 0100644) + std::string(1024, 'a');
    s += rawheader(5, 0, 0, {});
    fileref types;
    types.create_filemem(8);
    memset(types.data(), 0, 8);
    // The type map works on the buffer given to it, so the kinds set here are in the same types
    // object that settypemap receives below.
    inodetypemap t(types);
    t.setkind(20, 2); // unchanged, in use
    t.setkind(22, 2); // deleted: not in use any more
    t.setkind(2, 1);
    dumpstream::parser p(nullptr, ustring(""), 0);
    p.settypemap(types);
    ASSERT_TRUE(p.setmemorysource(memstream(s)));
    bool failed = true;
    std::vector<readentry> entries = readall(p, failed);
    ASSERT_EQ(entries.size(), 6u);
    // Entry 2 is the stream map: a 1024-byte header, then the bitmap, hence the offset 1024 below.
    const std::string &bits = entries[2].bytes;
    ASSERT_EQ(bits.size(), 2048u);
    unsigned char byte2 = (unsigned char)bits[1024 + 2]; // inodes 17..24
    EXPECT_TRUE(byte2 & (1 << 3));                         // 20 added
    EXPECT_FALSE(byte2 & (1 << 5));                        // 22 not in use
    EXPECT_FALSE(p.streammap().isset(20));                 // the map keeps what the stream said
    // The root directory still lists inode 20, which has no record of its own in this stream. As
    // an unchanged item it must not be reported as a missing child.
    EXPECT_FALSE(out.has("is a child of inode 2")) << out.all();
}

TEST_F(ParserTest, NextModifiedPathReportsDeletionsBeforeTheEntryThatPassesThem)
{
    std::string s = smallstream();
    fileref types;
    types.create_filemem(8);
    memset(types.data(), 0, 8);
    inodetypemap t(types);
    t.setkind(2, 1);
    t.setkind(12, 2);
    // Kind 1 is a directory and kind 2 a file. Inodes 5 and 14 are known from the earlier backup
    // but not set in the use map of smallstream(), which is what makes them deletions.
    t.setkind(5, 1);  // directory 5 is gone: not in use
    t.setkind(14, 2); // file 14 is gone
    dumpstream::parser p(nullptr, ustring(""), 0);
    p.settypemap(types);
    ASSERT_TRUE(p.setmemorysource(memstream(s)));
    std::vector<std::string> seen;
    upath top;
    for (int i = 0; i < 40; i++) {
        ustring name;
        // The result 0 means nothing is left, 1 names a level to walk into, 2 is an item of the
        // stream and 3 one that is gone.
        int r = p.next_modified_path(top, name);
        if (r == 0) break;
        if (r == 1) {
            // Walk into the sub-tree and take its items one by one.
            upath sub = top;
            sub.push_back(name);
            for (int j = 0; j < 40; j++) {
                // Each item is looked up again from the top of its sub-tree, as the level it lies
                // in may differ from the last: "directory/2" is found at once, while
                // "directory/00/000/00d" needs two more levels.
                upath deeper = sub;
                ustring n;
                int k = p.next_modified_path(deeper, n);
                if (k == 1) {
                    deeper.push_back(n);
                    k = p.next_modified_path(deeper, n);
                    if (k == 1) {
                        deeper.push_back(n);
                        k = p.next_modified_path(deeper, n);
                    }
                }
                // A 0 at whatever depth the descent has reached ends this sub-tree, and the outer
                // loop asks for the next name at the top.
                if (k == 0) break;
                seen.push_back(std::to_string(k) + " " + deeper.unix_image().c_str() + "/" + n.c_str());
            }
            continue;
        }
        seen.push_back(std::to_string(r) + " " + name.c_str());
    }
    // Within its kind a deletion comes in inode order: directory 5 before directory 13, and file
    // 14 after file 12 but still before the end entry.
    std::vector<std::string> want = {"2 start", "2 inode.use.map", "2 inode.stream.map", "2 directory/2",
                                     "3 directory/00/000/005", "2 directory/00/000/00d", "2 file/00/000/00c",
                                     "3 file/00/000/00e", "2 end.1"};
    EXPECT_EQ(seen, want);
    // After the walk the type map describes this backup: the deleted directory 5 has lost its
    // kind, and directory 13, which was not set before, has gained one.
    EXPECT_EQ(p.typemap().kind(5), 0);
    EXPECT_EQ(p.typemap().kind(13), 1);
    // The walk leaves the kinds of this backup: one file, under directory 2.
    EXPECT_EQ(p.filecount(p.typemap(), inodemap()), 1u);
    EXPECT_TRUE(out.has("<8486>Counting files in the backup...done"));
    EXPECT_TRUE(out.has("<8487>Reading directories..."));
}

TEST_F(ParserTest, BitmapValidationStopsAfterFiveHundredErrors)
{
    std::string s = rawheader(1, 0, 0, {0});
    std::vector<int> many;
    // 700 inodes in use with none in the stream would give 700 errors, enough to pass the limit of
    // 500.
    for (int i = 1; i <= 700; i++) many.push_back(i);
    s += rawheader(6, 0, 1024, {0}) + bitmap(many);
    s += rawheader(3, 2, 1024, {0}) + bitmap({});
    s += rawheader(5, 0, 0, {});
    dumpstream::parser p(nullptr, ustring(""), 0);
    ASSERT_TRUE(p.setmemorysource(memstream(s)));
    bool failed = true;
    // Validation compares the maps that reading fills in, so the whole stream is read first even
    // though its entries are not looked at.
    readall(p, failed);
    EXPECT_EQ(p.validate_bitmaps(false), 500);
    EXPECT_TRUE(out.has("<9933>Validating dumpstream bitmap integrity...too many errors, aborting"));
    EXPECT_TRUE(out.has("<8496>Inode 1 found in TS_CLRI but not in backup"));
}

TEST(DumpDirmap, RecordsFlattenAndLoadBack)
{
    dumpstream::dirmap m;
    // The list begins with the directory itself and its parent, and the children follow from the
    // third place on. The numbers 111 and 7 are kept beside the list and come back from read as
    // its second and third values.
    m.store(2, 111, 7, {2, 2, 12, 13});
    m.addchild(2, 14);
    // Child 12 is already in the list, and adding it again changes nothing.
    m.addchild(2, 12);
    m.addchild(30, 31); // a new record starts as itself and 0
    m.store(13, 5, 0, {13, 2, 40, 41});
    // Removing 40 leaves 13, 2 and 41. The record is dropped although one child remains, so the
    // read of 13 below fails.
    m.removechild(13, 40); // three left: the record goes
    std::vector<uint32_t> kids;
    uint32_t second, third;
    ASSERT_TRUE(m.read(2, kids, second, third));
    EXPECT_EQ(kids, (std::vector<uint32_t>{2, 2, 12, 13, 14}));
    EXPECT_EQ(second, 111u);
    EXPECT_EQ(third, 7u);
    EXPECT_FALSE(m.read(13, kids, second, third));
    ASSERT_TRUE(m.readchildren(30, kids));
    EXPECT_EQ(kids, (std::vector<uint32_t>{31}));
    fileref flat = m.flatten();
    // Version entry, then 2 and 30 in ascending order.
    ASSERT_EQ(flat.size(), 4u * (6 + 9 + 7));
    EXPECT_EQ(get32_dumporder(flat.data() + 4), 2u);
    dumpstream::dirmap back;
    ASSERT_TRUE(back.load(flat));
    ASSERT_TRUE(back.read(2, kids, second, third));
    EXPECT_EQ(kids.size(), 5u);
    EXPECT_EQ(back.flatten(), flat);
    // A buffer cut inside a record loads what is whole and says so.
    for (uint32_t cut : {3u, 23u, 30u, 61u, 87u}) {
        // The version entry ends at byte 24 and the record of inode 2 at byte 60. So 3 and 23 cut
        // the first, 30 cuts the second, and 61 and 87 cut the record of inode 30.
        dumpstream::dirmap part;
        EXPECT_FALSE(part.load(flat.slice(0, cut))) << cut;
    }
}

// The reader over a real dump: every inode restore lists is an entry of its
// kind, the root directory's children come from the directory records, and
// the entries hand out the whole stream.
TEST_F(ParserTest, ReadsARealDumpAsRestoreListsIt)
{
    if (!kptest::havedumptools()) GTEST_SKIP() << "dump, restore or mke2fs missing";
    kptest::tempdir t;
    std::string dir = t.file("d");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    // The content needs 701 blocks, so the record of this file continues in a TS_ADDR header and
    // must still come out as one entry.
    std::string big(700 * 1024 + 5, 'q');
    for (const auto &f : std::vector<std::pair<std::string, std::string>>{
             {"a.txt", "hello\n"}, {"sub/b", big}, {"sub/empty", ""}, {std::string(200, 'n'), "long name"}}) {
        FILE *fp = fopen((dir + "/" + f.first).c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fwrite(f.second.data(), 1, f.second.size(), fp);
        fclose(fp);
    }
    std::string stream = t.file("out");
    ASSERT_EQ(kptest::realdump(dir, t.file("img"), stream), "");
    std::map<std::string, int> listed = kptest::restorelisting(stream);
    ASSERT_GE(listed.size(), 6u);
    dumpstream::parser p(nullptr, ustring(stream.c_str()), 0);
    bool failed = true;
    std::vector<readentry> entries = readall(p, failed);
    EXPECT_FALSE(failed);
    std::map<std::string, std::string> byname;
    std::string all;
    for (const readentry &e : entries) {
        byname[e.path] = e.bytes;
        all += e.bytes;
    }
    EXPECT_EQ(all, kptest::slurp(stream));
    for (const auto &l : listed) {
        struct stat st;
        if (l.first == "./lost+found") continue; // made by mke2fs
        // Listed names start with ".", which is cut off before the name is put behind the
        // directory: "./a.txt" becomes dir + "/a.txt", and "." alone becomes the directory itself.
        ASSERT_EQ(lstat((dir + l.first.substr(1)).c_str(), &st), 0) << l.first;
        int kind = S_ISDIR(st.st_mode) ? 1 : 2;
        // The expected path is built from the inode in the restore listing and the kind found on
        // disk, independently of what the parser read.
        std::string path = dumpformat::inode_to_objectpath((uint32_t)l.second, kind, false).unix_image().c_str();
        EXPECT_EQ(byname.count(path), 1u) << l.first << " " << path;
    }
    std::vector<uint32_t> kids;
    ASSERT_TRUE(p.directories().readchildren(2, kids));
    for (const char *top : {"./a.txt", "./sub"})
        EXPECT_NE(std::find(kids.begin(), kids.end(), (uint32_t)listed[top]), kids.end()) << top;
}

// dump pads a folder's last block with whatever its buffer held before: the
// folder's entries end at its size, and bytes after it are never read as
// entries (leftover file data there made the whole folder unreadable).
TEST_F(ParserTest, AFolderBlockPaddedWithLeftoverBytesListsOnlyItsEntries)
{
    if (!kptest::havedumptools()) GTEST_SKIP() << "dump, restore or mke2fs missing";
    kptest::tempdir t;
    std::string dir = t.file("d");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const char *name : {"one", "two"}) {
        FILE *fp = fopen((dir + "/" + name).c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fputs(name, fp);
        fclose(fp);
    }
    std::string stream = t.file("out");
    ASSERT_EQ(kptest::realdump(dir, t.file("img"), stream), "");
    // The inode numbers are taken from the stream before it is altered, so the junk cannot
    // influence what is expected.
    std::map<std::string, int> listed = kptest::restorelisting(stream);
    // Fill what follows the root folder's size in its data block with junk.
    std::string bytes = kptest::slurp(stream);
    bool padded = false;
    // Records start on 1024-byte borders, so every border is tried. The bound leaves room for the
    // header and the data block behind it, both of which are used below.
    for (size_t pos = 0; pos + 2048 <= bytes.size(); pos += 1024) {
        int32_t type, inode;
        memcpy(&type, bytes.data() + pos, 4);
        memcpy(&inode, bytes.data() + pos + 20, 4);
        int32_t magic;
        memcpy(&magic, bytes.data() + pos + 24, 4);
        if (type != 2 || inode != 2 || magic != 60012) continue; // TS_INODE of the root, NFS_MAGIC
        uint64_t size;
        memcpy(&size, bytes.data() + pos + 40, 8);
        // The entries must end inside the first block, or there would be no padding in it to
        // overwrite.
        ASSERT_LT(size, 1024u);
        // The fill starts at the folder's size, so the entries themselves stay untouched: with a
        // size of 512, the second half of the block would become junk.
        for (size_t k = pos + 1024 + size; k < pos + 2048; k++)
            bytes[k] = 'q';
        padded = true;
        break;
    }
    // Without this check the test would pass on an unaltered stream if the root header were not
    // found.
    ASSERT_TRUE(padded);
    FILE *fp = fopen(stream.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), fp);
    fclose(fp);
    dumpstream::parser p(nullptr, ustring(stream.c_str()), 0);
    bool failed = true;
    readall(p, failed);
    EXPECT_FALSE(failed);
    std::vector<uint32_t> kids;
    ASSERT_TRUE(p.directories().readchildren(2, kids));
    for (const char *top : {"./one", "./two", "./lost+found"})
        EXPECT_NE(std::find(kids.begin(), kids.end(), (uint32_t)listed[top]), kids.end()) << top;
    // The names above show that no real entry was lost. The exact count shows that no child was
    // made from the junk.
    EXPECT_EQ(kids.size(), 3u);
}
