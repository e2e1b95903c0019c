// Tests of the dump stream output pipe, the converter of stored dump file
// records back into plain files, and the NT-stream directory owner names.
#include "quillet/container/dumpstream.h"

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
#include "quillet/direlem/direlem.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

namespace {

// A TS_INODE (type 2) or TS_ADDR (type 4) header in host order.
fileref header(int32_t type, int32_t inode, uint64_t size, const std::vector<int> &addr)
{
    // One block with the type at 0, inode at 20, magic at 24, file size at 40, block count at 160
    // and one byte per block from 164. A nonzero byte means the block is stored in the record, 0
    // that it is a hole. At most 860 block bytes fit behind offset 164.
    fileref h;
    h.create_filemem(1024);
    memset(h.data(), 0, 1024);
    put32_dumporder(h.data() + 0, (uint32_t)type);
    put32_dumporder(h.data() + 20, (uint32_t)inode);
    put32_dumporder(h.data() + 24, 60012);
    put64_dumporder(h.data() + 40, size);
    put32_dumporder(h.data() + 160, (uint32_t)addr.size());
    for (size_t i = 0; i < addr.size(); i++) h.data()[164 + i] = (unsigned char)addr[i];
    return h;
}

// One answer of get_next_action: backup is the position in the stored record, file the position in
// the rebuilt file, n the length in bytes.
struct step {
    int action;
    int64_t backup, file;
    int32_t n;
};

// Collects actions up to the end of the file or the next header. It has to stop at a header
// because the caller must parse that one before the walk can go on. The limit of 20 steps ends a
// walk that would not finish by itself.
std::vector<step> walk(crossplatform_ctl &c)
{
    std::vector<step> out;
    for (int i = 0; i < 20; i++) {
        step s{};
        s.action = c.get_next_action(s.backup, s.file, s.n);
        out.push_back(s);
        if (s.action == crossplatform_ctl::ACTION_DONE || s.action == crossplatform_ctl::ACTION_HEADER) break;
    }
    return out;
}

} // namespace

TEST(CrossplatformCtl, FullFileIsOneCopyThenDone)
{
    crossplatform_ctl c(ustring("/f"));
    // The record is one header and five blocks, 6144 bytes.
    c.set_backup_size(1024 + 5 * 1024);
    int64_t size = 0;
    ASSERT_TRUE(c.parsefileheader(header(2, 12, 5000, {1, 1, 1, 1, 1}), 12, size));
    EXPECT_EQ(size, 5000);
    std::vector<step> s = walk(c);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].action, crossplatform_ctl::ACTION_COPY);
    EXPECT_EQ(s[0].backup, 1024);
    EXPECT_EQ(s[0].file, 0);
    // Stored blocks in a row become a single copy, cut at the file size: 5000 bytes, not the 5120
    // that five blocks hold.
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
    EXPECT_EQ(s[2].backup, 2048);
    EXPECT_EQ(s[2].file, 2048);
    // The last block is only partly used, 952 of its 1024 bytes.
    EXPECT_EQ(s[2].n, 3000 - 2048);
    EXPECT_EQ(s[3].action, crossplatform_ctl::ACTION_DONE);

    // 512 full blocks then a TS_ADDR with one more: the walk asks for the header.
    crossplatform_ctl big(ustring("/big"));
    // A header describes at most 512 blocks here, so a file of 513 needs a second one. The count
    // of 512 is used up while the file is still 1024 bytes short.
    ASSERT_TRUE(big.parsefileheader(header(2, 9, 513 * 1024, std::vector<int>(512, 1)), 9, size));
    s = walk(big);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].n, 512 * 1024);
    EXPECT_EQ(s[1].action, crossplatform_ctl::ACTION_HEADER);
    // The next header lies behind the first header and its 512 blocks, at 525312.
    EXPECT_EQ(s[1].backup, 1024 + 512 * 1024);
    // The same object takes the continuation and keeps its place: the file position stays at
    // 524288, while the record position moves past two headers to 526336.
    ASSERT_TRUE(big.parsefileheader(header(4, 9, 513 * 1024, {1}), 9, size));
    s = walk(big);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].action, crossplatform_ctl::ACTION_COPY);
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
    // With 1000 bytes the header block is incomplete, and it must be refused before its fields are
    // used.
    shortone.create_filemem_copy(header(2, 5, 10, {1}).data(), 1000);
    EXPECT_FALSE(c.parsefileheader(shortone, 5, size));
    EXPECT_TRUE(out.has("Possibly truncated file record (size=1000, expected > 1024)"));
    EXPECT_FALSE(c.parsefileheader(header(2, 5, 10, {1}), 6, size));
    EXPECT_TRUE(out.has("Invalid inode number (is 5, expected 6)"));
    fileref badmagic = header(2, 5, 10, {1});
    // Byte 24 belongs to the magic number, so changing it makes the header unrecognisable while
    // the rest stays valid.
    badmagic.data()[24] ^= 0x55;
    EXPECT_FALSE(c.parsefileheader(badmagic, 5, size));
    // All bits set reads as -1 once the size is taken as a signed number.
    EXPECT_FALSE(c.parsefileheader(header(2, 5, ~0ull, {1}), 5, size));
    EXPECT_TRUE(out.has("Parsing file header: Invalid file size (-1)"));
    // Trailing hole blocks up to the file's end; entries past c_count are
    // left-overs and never read as blocks.
    crossplatform_ctl m(ustring("/m"));
    fileref stale = header(2, 5, 4000, {1, 1, 0, 0});
    // The count is 4, so index 4 is the first entry beyond it.
    stale.data()[164 + 4] = 1;
    ASSERT_TRUE(m.parsefileheader(stale, 5, size));
    std::vector<step> s = walk(m);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].action, crossplatform_ctl::ACTION_HOLE);
    EXPECT_EQ(s[1].file, 2048);
    // The two hole blocks span 2048 bytes but the file ends at 4000, which leaves 1952.
    EXPECT_EQ(s[1].n, 4000 - 2048);
    EXPECT_EQ(s[2].action, crossplatform_ctl::ACTION_DONE);
}

TEST(DumpStream, NtstreamsOwnerDecodesBase32LeastSignificantFirst)
{
    kptest::outputcapture out;
    // The first digit weighs least: A1 is 10 + 1 * 32 = 42 and 0001 is 32 * 32 * 32 = 32768. The
    // table expects G and H both to count as 16, which makes I 17 and W 31. A name without the
    // marker, a lower-case digit and seven W digits, too large for 32 bits, all give 0.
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
    fileref output;
    output.create_filemem(0);
    dumpstream::pipectrl p(output);
    EXPECT_EQ(p.blocksize(), 1024);
    EXPECT_EQ(p.format(), pipe_control::FORMAT_DUMP);
    DIRELEM e;
    fileref a, b, c, d, slice;
    EXPECT_FALSE(p.addfile(e, ustring("x"), a, b, c, d, 0, ustring(""), 0));
    // Each reservation hands out a slice of the asked length and moves the offset on by it, so the
    // second one begins at 2048 and ends at 3072.
    ASSERT_TRUE(p.reserve_more_data(e, ustring("x"), 0, 2048, slice));
    EXPECT_EQ(slice.size64(), 2048u);
    EXPECT_EQ(p.curroffset(), 2048);
    ASSERT_TRUE(p.reserve_more_data(e, ustring("x"), 0, 1024, slice));
    EXPECT_EQ(p.curroffset(), 3072);
}

namespace {

// A shell command's output, ending in "FAILED" when it failed.
std::string runcmd(const std::string &cmd)
{
    // The brackets make the echo depend on the whole command, also when it is a chain of several.
    return kptest::command_output("(" + cmd + ") || echo FAILED");
}

// Every inode record of a stream: its TS_INODE header with its blocks and the
// TS_ADDR records that continue it.
std::map<int32_t, std::string> inoderecords(const std::string &s)
{
    // Walks the stream header by header and stops at the first block that is not a plausible
    // header, so a damaged stream yields the records found up to there.
    std::map<int32_t, std::string> out;
    int32_t current = -1;
    for (size_t p = 0; p + 1024 <= s.size();) {
        const unsigned char *h = (const unsigned char *)s.data() + p;
        int32_t type = (int32_t)get32_dumporder(h), count = (int32_t)get32_dumporder(h + 160);
        if ((int32_t)get32_dumporder(h + 24) != 60012 || count < 0 || count > 512) break;
        size_t blocks = (size_t)count;
        // The tape header also marks its blocks in c_addr (none in practice);
        // the bitmaps carry all c_count blocks.
        if (type == 1 || type == 2 || type == 4)
            for (int32_t i = 0; i < count; i++) blocks -= h[164 + i] ? 0 : 1;
        // Holes are counted but take no room in the stream: a count of 3 with one zero entry is a
        // header and two blocks, 3072 bytes. The minimum keeps a stream that was cut short from
        // being read past its end.
        size_t len = std::min(s.size() - p, 1024 * (blocks + 1));
        // Only an inode header changes the current number, so continuation records are added,
        // header included, to the inode before them. rebuild needs those headers in place.
        if (type == 2) current = (int32_t)get32_dumporder(h + 20);
        if (type == 2 || type == 4) out[current].append(s, p, len);
        if (type == 5) break;
        p += len;
    }
    return out;
}

// The plain file that the converter makes of one record.
std::string rebuild(const std::string &record, int32_t inode)
{
    // Follows the converter's actions over one record. A failure comes back as a short text in
    // place of the file, which the caller prints when the comparison fails.
    crossplatform_ctl c(ustring("/r"));
    c.set_backup_size((int64_t)record.size());
    fileref h;
    h.create_filemem_copy(record.data(), 1024);
    int64_t size = 0;
    if (!c.parsefileheader(h, inode, size)) return "bad header";
    // The file starts at full length and all zero, so a hole needs no work below.
    std::string file((size_t)size, '\0');
    for (int steps = 0; steps < 10000; steps++) {
        int64_t b = 0, f = 0;
        int32_t n = 0;
        int action = c.get_next_action(b, f, n);
        if (action == crossplatform_ctl::ACTION_DONE) return file;
        if (action == crossplatform_ctl::ACTION_HEADER) {
            // Positions come from the converter under test and are checked against both strings
            // before they are used.
            if (b + 1024 > (int64_t)record.size()) return "short record";
            h.create_filemem_copy(record.data() + b, 1024);
            if (!c.parsefileheader(h, inode, size)) return "bad continuation";
        } else if (action == crossplatform_ctl::ACTION_COPY) {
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
    if (runcmd("command -v dump restore mke2fs losetup >/dev/null && echo ok") != "ok\n")
        GTEST_SKIP() << "dump, restore, mke2fs or losetup missing";
    kptest::tempdir t;
    std::string dir = t.file("d");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // big takes 601 blocks of 1024 bytes, more than one header can describe, so its record needs a
    // continuation. h has data only in blocks 0, 1 and 20.
    std::string a, h(30000, '\0'), big(600 * 1024 + 77, '\0');
    for (size_t i = 0; i < 5000; i++) a += (char)(i * 7 + i / 13);
    // The + 1 keeps zero bytes out of the data, so a stored block wrongly treated as a hole shows
    // as a difference.
    for (size_t i = 0; i < 2048; i++) h[i] = (char)(i % 251 + 1);
    for (size_t i = 20480; i < 21504; i++) h[i] = (char)(i % 241 + 1);
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i % 253 + 1);
    // With sparse set, bytes is ignored and only the data ranges of h are written. The seek and
    // the ftruncate leave the rest unwritten, which makes real holes. A failed ASSERT leaves only
    // this lambda, not the test.
    auto write = [&](const char *name, const std::string &bytes, bool sparse) {
        FILE *f = fopen((dir + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (sparse) {
            fwrite(h.data(), 1, 2048, f);
            fseek(f, 20480, SEEK_SET);
            fwrite(h.data() + 20480, 1, 1024, f);
            ASSERT_EQ(ftruncate(fileno(f), 30000), 0);
        } else
            fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    };
    write("a", a, false);
    write("h", h, true);
    write("big", big, false);
    std::string img = t.file("img"), out = t.file("out");
    // Blocks of 1024 bytes match the unit of the dump records, and -d copies the folder into the
    // image, so nothing has to be mounted.
    std::string made = runcmd("mke2fs -q -t ext2 -b 1024 -d " + dir + " " + img + " 4096 2>&1");
    ASSERT_EQ(made.find("FAILED"), std::string::npos) << made;
    std::string loop = runcmd("losetup -f --show " + img + " 2>/dev/null");
    if (loop.rfind("/dev/", 0) != 0) GTEST_SKIP() << "no loop device to dump the image from";
    // Drops the newline after the device name, which would split the commands below.
    loop.pop_back();
    std::string dumped = runcmd("dump -0 -q -f " + out + " " + loop + " 2>&1");
    // The device is released before the dump is judged, because a failed ASSERT would leave the
    // test with the device still attached.
    runcmd("losetup -d " + loop);
    ASSERT_EQ(dumped.find("FAILED"), std::string::npos) << dumped;

    std::map<std::string, int32_t> listed; // name -> inode as restore -t shows them
    std::string listing = runcmd("restore -t -f " + out + " 2>/dev/null");
    for (size_t p = 0; p < listing.size();) {
        size_t e = listing.find('\n', p);
        std::string line = listing.substr(p, e - p);
        p = e == std::string::npos ? listing.size() : e + 1;
        size_t tab = line.find('\t');
        // The inode number stands at the start of the line and the name behind the tab; lines
        // without a tab are skipped.
        if (tab != std::string::npos) listed[line.substr(tab + 1)] = atoi(line.c_str());
    }
    std::map<int32_t, std::string> records = inoderecords(kptest::slurp(out));
    for (const auto &l : listed) EXPECT_EQ(records.count(l.second), 1u) << l.first;
    // Together with the loop above this shows that the stream has no inode that restore does not
    // list. It relies on each inode having one name.
    EXPECT_EQ(records.size(), listed.size());
    // The lookups below use operator[], which would add a missing name with inode 0 and hide the
    // real cause.
    ASSERT_EQ(listed.count("./big"), 1u) << listing;
    struct {
        const char *name;
        const std::string &bytes;
    } files[] = {{"./a", a}, {"./h", h}, {"./big", big}};
    for (const auto &f : files) {
        std::string got = rebuild(records[listed[f.name]], listed[f.name]);
        size_t diff = 0;
        while (diff < got.size() && diff < f.bytes.size() && got[diff] == f.bytes[diff]) diff++;
        EXPECT_TRUE(got == f.bytes) << f.name << ": " << got.size() << " bytes, first difference at " << diff
                                    << (got.size() < 40 ? " (" + got + ")" : "");
    }
}
