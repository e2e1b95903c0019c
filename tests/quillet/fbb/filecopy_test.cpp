// Whole-file copies between the local disk and the appliance stand-in:
// sizes around the block size both ways, a fetch over a longer stale local
// file, and the failures of each side.
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "tests/quillet/fbb/appliancemanager.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputlines.h"
#include "tests/zqrmgr/zqrio_fixture.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace
{

class filecopy : public zqrtest::stream_appliance
{
  protected:
    kptest::quietflags<utar_flags_info> flags;
    zqr_target_mgr *mgr = nullptr;
    context *ctx = nullptr;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(stream_appliance::SetUp());
        mgr = fbbtest::openmanager(params, host());
        handle = mgr->handle();
        ASSERT_TRUE(mgr->make_dir("/meta"));
        flags.zqr_storageunit = "su";
        flags.zqr_tag = "tag1";
        ctx = new context(&flags);
        ctx->zqconn = mgr;
    }
    void TearDown() override
    {
        delete ctx;
        fbbtest::closemanager(mgr);
        stream_appliance::TearDown();
    }
    static std::string content(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static void write(const std::string &path, const std::string &data)
    {
        std::ofstream f(path, std::ios::binary);
        f << data;
    }
};

TEST_F(filecopy, files_around_the_block_size_go_up_and_come_back_whole)
{
    for (size_t size : {0u, 1u, 65536u, 65537u, 200000u}) {
        std::string data(size, 'x');
        for (size_t i = 0; i < size; i++)
            data[i] = (char)('a' + (i * 7 + i / 65536) % 26);
        std::string local = dir.file("up.rec"), back = dir.file("down.rec");
        write(local, data);
        std::string remote = "/meta/f" + std::to_string(size) + ".rec";
        ASSERT_TRUE(ctx->copy_file_local_to_zq(local.c_str(), remote.c_str())) << size;
        EXPECT_EQ(read_file(remote.substr(1)), data) << size;
        // A longer stale file at the target must not keep its tail.
        write(back, std::string(size + 70000, 'S'));
        ASSERT_TRUE(ctx->copy_file_zq_to_local(remote.c_str(), back.c_str())) << size;
        EXPECT_EQ(content(back), data) << size;
        EXPECT_FALSE(std::filesystem::exists(back + ".tmp")) << size;
        EXPECT_EQ(std::filesystem::status(back).permissions() & std::filesystem::perms::owner_write,
                  std::filesystem::perms::owner_write);
    }
}

TEST_F(filecopy, a_missing_appliance_file_throws_with_the_stream_code)
{
    write(dir.file("keep.rec"), "old");
    uint32_t code = 0;
    try {
        ctx->copy_file_zq_to_local("/meta/none.rec", dir.file("keep.rec").c_str());
        ADD_FAILURE() << "no exception";
    } catch (const ZQRMgrException &x) {
        code = x.code();
        EXPECT_NE(std::string(x.what()).find("Unable to open the ZQR stream '/meta/none.rec'."),
                  std::string::npos)
            << x.what();
    }
    EXPECT_NE(code, 0u);
    EXPECT_EQ(content(dir.file("keep.rec")), "old");
}

TEST_F(filecopy, local_failures_are_reported_and_answer_false)
{
    kptest::outputlines out;
    write(dir.file("src.rec"), "abc");
    ASSERT_TRUE(ctx->copy_file_local_to_zq(dir.file("src.rec").c_str(), "/meta/src.rec"));
    EXPECT_FALSE(ctx->copy_file_zq_to_local("/meta/src.rec", dir.file("nodir/x.rec").c_str()));
    EXPECT_TRUE(out.has("Could not create local file '" + dir.file("nodir/x.rec.tmp") +
                        "', error: No such file or directory"));
    EXPECT_FALSE(ctx->copy_file_local_to_zq(dir.file("absent.rec").c_str(), "/meta/absent.rec"));
    EXPECT_TRUE(out.has("Could not open local file '" + dir.file("absent.rec") +
                        "', error: No such file or directory"));
}

TEST_F(filecopy, an_unopenable_appliance_target_is_reported_without_a_stream)
{
    kptest::outputlines out;
    write(dir.file("src.rec"), "abc");
    EXPECT_FALSE(ctx->copy_file_local_to_zq(dir.file("src.rec").c_str(), ""));
    EXPECT_TRUE(out.has("Could not open data target stream '', error: "));
    EXPECT_FALSE(out.has("CloseStream"));
}

TEST_F(filecopy, a_read_failing_midway_leaves_the_local_file_as_it_was)
{
    kptest::outputlines out;
    write(dir.file("src.rec"), std::string(200000, 'n'));
    ASSERT_TRUE(ctx->copy_file_local_to_zq(dir.file("src.rec").c_str(), "/meta/src.rec"));
    write(dir.file("keep.rec"), "old");
    ASSERT_EQ(zqpstub_faults("zqp_read#2=5003"), 0);
    EXPECT_FALSE(ctx->copy_file_zq_to_local("/meta/src.rec", dir.file("keep.rec").c_str()));
    EXPECT_TRUE(out.has("Error copying file to local, error: "));
    EXPECT_EQ(content(dir.file("keep.rec")), "old");
    EXPECT_FALSE(std::filesystem::exists(dir.file("keep.rec") + ".tmp"));
}

TEST_F(filecopy, a_failed_appliance_write_fails_the_store)
{
    kptest::outputlines out;
    write(dir.file("src.rec"), std::string(70000, 'w'));
    ASSERT_EQ(zqpstub_faults("zqp_write=5040"), 0);
    EXPECT_FALSE(ctx->copy_file_local_to_zq(dir.file("src.rec").c_str(), "/meta/w.rec"));
    EXPECT_FALSE(out.has("File copied successfully"));
}

} // namespace

// Blocks of a file stored by sharing, as the stand-in keeps them: the bytes
// the file's own name holds on disk (copied ranges lie elsewhere).
TEST_F(filecopy, a_file_stored_like_another_shares_the_blocks_equal_to_it_and_not_the_damaged_ones)
{
    const size_t size = 40 * 4096 + 100;
    std::string parent(size, 'p');
    for (size_t i = 0; i < size; i++)
        parent[i] = (char)(i * 131 + i / 4096);
    std::string local = dir.file("parent.rec");
    write(local, parent);
    ASSERT_TRUE(ctx->copy_file_local_to_zq(local.c_str(), "/meta/parent.rec"));
    // The child: one block changed, and longer than the parent by more than a read.
    std::string child = parent + std::string(70000, 'c');
    child[5 * 4096 + 7] ^= 1;
    write(local, child);
    // A block of the parent damaged where the appliance keeps it: it is written, not shared.
    ASSERT_EQ(zqpstub_damage(where("meta/parent.rec").c_str(), 9 * 4096 + 11, 3, 0x5a), 0);
    ASSERT_TRUE(ctx->copy_file_local_to_zq(local.c_str(), "/meta/child.rec", "/meta/parent.rec"));
    EXPECT_EQ(read_file("meta/child.rec"), child);
    char out[1 << 16] = {0};
    ASSERT_EQ(zqpstub_where(where("meta/child.rec").c_str(), 0, child.size(), out, sizeof out), 0);
    // Each line: "<path> <offset> <length>"; the child's own name holds what it did not share.
    std::istringstream lines(out);
    std::string path;
    uint64_t offset = 0, length = 0, own;
    std::set<uint64_t> ownblocks;
    while (lines >> path >> offset >> length)
        if (path == where("meta/child.rec"))
            for (uint64_t b = offset / 4096; b * 4096 < offset + length; b++)
                ownblocks.insert(b);
    own = ownblocks.size() * 4096;
    EXPECT_TRUE(ownblocks.count(5)) << "the changed block";
    EXPECT_TRUE(ownblocks.count(9)) << "the parent's damaged block";
    EXPECT_FALSE(ownblocks.count(0) || ownblocks.count(20) || ownblocks.count(39)) << out;
    // The changed and the damaged block, the parent's part block at its end and what follows it.
    EXPECT_LE(own, (2 + 1 + 70000 / 4096 + 2) * 4096u) << out;
}
