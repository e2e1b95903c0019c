// Tests of the dump stream output pipe, the converter of stored dump file
// records back into plain files, and the NT-stream directory owner names.
#include "quillet/container/dumpstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/base/dumporder.h"
#include "quillet/direlem/direlem.h"
#include "tests/quillet/outputcapture.h"

namespace {

// A TS_INODE (type 2) or TS_ADDR (type 4) header in host order.
fileref header(int32_t type, int32_t inode, uint64_t size, const std::vector<int> &addr)
{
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

struct step {
    int action;
    int64_t backup, file;
    int32_t n;
};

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
    c.set_backup_size(1024 + 5 * 1024);
    int64_t size = 0;
    ASSERT_TRUE(c.parsefileheader(header(2, 12, 5000, {1, 1, 1, 1, 1}), 12, size));
    EXPECT_EQ(size, 5000);
    std::vector<step> s = walk(c);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].action, crossplatform_ctl::ACTION_COPY);
    EXPECT_EQ(s[0].backup, 1024);
    EXPECT_EQ(s[0].file, 0);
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
    EXPECT_EQ(s[2].n, 3000 - 2048);
    EXPECT_EQ(s[3].action, crossplatform_ctl::ACTION_DONE);

    // 512 full blocks then a TS_ADDR with one more: the walk asks for the header.
    crossplatform_ctl big(ustring("/big"));
    ASSERT_TRUE(big.parsefileheader(header(2, 9, 513 * 1024, std::vector<int>(512, 1)), 9, size));
    s = walk(big);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].n, 512 * 1024);
    EXPECT_EQ(s[1].action, crossplatform_ctl::ACTION_HEADER);
    EXPECT_EQ(s[1].backup, 1024 + 512 * 1024);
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
    shortone.create_filemem_copy(header(2, 5, 10, {1}).data(), 1000);
    EXPECT_FALSE(c.parsefileheader(shortone, 5, size));
    EXPECT_TRUE(out.has("Possibly truncated file record (size=1000, expected > 1024)"));
    EXPECT_FALSE(c.parsefileheader(header(2, 5, 10, {1}), 6, size));
    EXPECT_TRUE(out.has("Invalid inode number (is 5, expected 6)"));
    fileref badmagic = header(2, 5, 10, {1});
    badmagic.data()[24] ^= 0x55;
    EXPECT_FALSE(c.parsefileheader(badmagic, 5, size));
    // Blocks past the last present one are a hole up to the file's end.
    crossplatform_ctl m(ustring("/m"));
    ASSERT_TRUE(m.parsefileheader(header(2, 5, 4000, {1, 1}), 5, size));
    std::vector<step> s = walk(m);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].action, crossplatform_ctl::ACTION_HOLE);
    EXPECT_EQ(s[1].file, 2048);
    EXPECT_EQ(s[1].n, 4000 - 2048);
    EXPECT_EQ(s[2].action, crossplatform_ctl::ACTION_DONE);
}

TEST(DumpStream, NtstreamsOwnerDecodesBase32LeastSignificantFirst)
{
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
    fileref output;
    output.create_filemem(0);
    dumpstream::pipectrl p(output);
    EXPECT_EQ(p.blocksize(), 1024);
    EXPECT_EQ(p.format(), pipe_control::FORMAT_DUMP);
    DIRELEM e;
    fileref a, b, c, d, slice;
    EXPECT_FALSE(p.addfile(e, ustring("x"), a, b, c, d, 0, ustring(""), 0));
    ASSERT_TRUE(p.reserve_more_data(e, ustring("x"), 0, 2048, slice));
    EXPECT_EQ(slice.size64(), 2048u);
    EXPECT_EQ(p.curroffset(), 2048);
    ASSERT_TRUE(p.reserve_more_data(e, ustring("x"), 0, 1024, slice));
    EXPECT_EQ(p.curroffset(), 3072);
}
