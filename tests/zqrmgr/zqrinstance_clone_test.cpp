// Appliance-side copies of a session instance: clone jobs and their refusals,
// slices and stitches made by synthesis (the join sequence's lock and handle
// after each way out), the synthesis information, and the replication of one
// file to a second appliance: its directory made on the first 5004, targets
// created 0640, the statistics gate of old appliances, a cancel at the first
// callback, and status answers that overshoot or stall.
#include "tests/zqrmgr/zqrrepl_fixture.h"
#include "zqrmgr/zqrfilecopy.h"

#include <string.h>

using zqrtest::P;
using zqrtest::twoappliances;

namespace
{

zqp_region_t R(uint64_t offset, uint64_t length)
{
    zqp_region_t r;
    memset(&r, 0, sizeof(r));
    r.offset = offset;
    r.length = length;
    return r;
}

class zqrclones : public twoappliances
{
  protected:
    void SetUp() override
    {
        twoappliances::SetUp();
        zqrtest::progress().reset();
        zqr_set_filecopy_pause_ms(1);
    }
    void TearDown() override
    {
        zqr_set_filecopy_pause_ms(10);
        twoappliances::TearDown();
    }
};

} // namespace

TEST_F(zqrclones, clone_jobs_refuse_missing_units_and_existing_targets)
{
    ASSERT_NO_FATAL_FAILURE(init());
    int32_t h = connect(src());
    put(src(), "a/f", 1000);
    put(src(), "a/g", 10);
    uint32_t rc = 0;
    uint64_t job = 99;
    long before = zqpstub_calls("zqp_clone_start");
    EXPECT_FALSE(ZQR_CloneStart(h, P("", "a/f"), P("su", "b/f"), 0, &job, &rc));
    EXPECT_EQ(rc, 4913u);
    EXPECT_EQ(zqpstub_calls("zqp_clone_start"), before);
    EXPECT_FALSE(ZQR_CloneStart(h, P("su", "a/f"), P("su", "a/g"), 0, &job, &rc));
    EXPECT_EQ(rc, 5009u);
    // 0x1000 makes the missing folder only when both paths are on one unit.
    ASSERT_TRUE(ZQR_CloneStart(h, P("su", "a/f"), P("su", "new/dir/f"), 0x1000, &job, &rc)) << rc;
    EXPECT_TRUE(same(src() + "/su/a/f", src() + "/su/new/dir/f"));
    bool finished = false;
    ASSERT_TRUE(ZQR_CloneStatus(h, P("su", "a/f"), P("su", "new/dir/f"), job, 5, &finished, &rc)) << rc;
    EXPECT_TRUE(finished);
    EXPECT_FALSE(ZQR_CloneStatus(h, P("su", "a/f"), P("su", "x"), job + 1000, 5, &finished, &rc));
    ASSERT_EQ(system(("mkdir -p '" + src() + "/other'").c_str()), 0);
    EXPECT_FALSE(ZQR_CloneStart(h, P("su", "a/f"), P("other", "new/dir/f"), 0x1000, &job, &rc));
    EXPECT_EQ(rc, 5004u);
    EXPECT_FALSE(kptest::pathexists(src() + "/other/new"));
    // Overwrite asked: no existence check, the target is replaced.
    ASSERT_TRUE(ZQR_CloneStart(h, P("su", "a/f"), P("su", "a/g"), 0x400, &job, &rc)) << rc;
    EXPECT_TRUE(same(src() + "/su/a/f", src() + "/su/a/g"));
}

TEST_F(zqrclones, slices_and_stitches_rebuild_a_file_on_the_appliance)
{
    ASSERT_NO_FATAL_FAILURE(init());
    int32_t h = connect(src());
    std::string whole = put(src(), "d/whole", 5000);
    uint32_t rc = 0;
    // Command 67 on the primary's worker: one region becomes a file.
    ASSERT_TRUE(ZQR_CopySlice(h, P("", "d/whole"), 1000, 3000, P("", "d/mid"), 1, &rc)) << rc;
    EXPECT_EQ(stored(src() + "/su/d/mid"), stored(whole).substr(1000, 3000));
    ASSERT_TRUE(ZQR_FileUnstitch(h, P("", "d/whole"), 0, 1000, P("", "d/head"), &rc)) << rc;
    ASSERT_TRUE(ZQR_FileUnstitch(h, P("", "d/whole"), 4000, 1000, P("", "d/tail"), &rc)) << rc;
    // Stitch the three pieces back; the destination stays open until the caller closes it.
    uint32_t stream = (uint32_t)-1;
    ASSERT_TRUE(ZQR_FileStitch(h, P("", "d/head"), P("", "d/again"), 0, 1000, &stream, &rc)) << rc;
    ASSERT_NE(stream, (uint32_t)-1);
    ASSERT_TRUE(ZQR_FileStitch(h, P("", "d/mid"), P("", "d/again"), 1000, 3000, &stream, &rc)) << rc;
    ASSERT_TRUE(ZQR_FileStitch(h, P("", "d/tail"), P("", "d/again"), 4000, 1000, &stream, &rc)) << rc;
    ASSERT_TRUE(ZQR_CloseStream(h, stream, &rc)) << rc;
    EXPECT_TRUE(same(whole, src() + "/su/d/again"));
    // A missing source: the command's failure code is the call's result.
    EXPECT_FALSE(ZQR_CopySlice(h, P("", "d/none"), 0, 10, P("", "d/x"), 1, &rc));
    EXPECT_EQ(rc, 5004u);
}

TEST_F(zqrclones, a_join_sequence_holds_the_slice_lock_until_its_end_or_failure)
{
    ASSERT_NO_FATAL_FAILURE(init());
    int32_t h = connect(src());
    std::string whole = put(src(), "j/whole", 300);
    ZQRInstance *inst = zqr_sessionmgr()->FindByHandle(h);
    zqrpath dest = P("", "j/joined"), piece = P("", "j/whole");
    uint32_t stream = (uint32_t)-1;
    const uint64_t END = 0x1000000000000000ULL;
    // The end mark first: opened and closed at once, leaving an empty file.
    zqrpath empty = P("", "j/empty");
    EXPECT_TRUE(inst->JoinSlice(empty, &stream, false, END, piece, nullptr));
    EXPECT_EQ(stream, (uint32_t)-1);
    EXPECT_TRUE(kptest::pathexists(src() + "/su/j/empty"));
    // Three regions at growing offsets, then the end mark.
    for (int i = 0; i < 3; i++) {
        zqp_region_t r = R(100 * i, 100);
        ASSERT_TRUE(inst->JoinSlice(dest, &stream, false, 100 * i, piece, &r)) << zqrtest::all_lines();
        ASSERT_NE(stream, (uint32_t)-1);
    }
    EXPECT_TRUE(inst->JoinSlice(dest, &stream, false, END, piece, nullptr));
    EXPECT_EQ(stream, (uint32_t)-1);
    EXPECT_TRUE(same(whole, src() + "/su/j/joined"));
    // A failed synthesis closes the destination and lets the lock go: the
    // next call opens anew and a copy slice on this thread does not block.
    zqpstub_faults("zqp_synthesize_file=5009");
    zqp_region_t r = R(0, 100);
    zqrpath failing = P("", "j/failing");
    EXPECT_FALSE(inst->JoinSlice(failing, &stream, false, 0, piece, &r));
    EXPECT_EQ(stream, (uint32_t)-1);
    zqpstub_faults(nullptr);
    uint32_t failure = 0;
    zqrpath copyTo = P("", "j/copy");
    EXPECT_TRUE(inst->CopySlice(piece, &r, copyTo, false, false, &failure)) << failure;
    zqrpath missing = P("", "j/missing"), copyTo2 = P("", "j/copy2");
    EXPECT_FALSE(inst->CopySlice(missing, &r, copyTo2, false, false, &failure));
    EXPECT_EQ(failure, 5004u);
    EXPECT_EQ(inst->StreamCount(), 0u);
}

TEST_F(zqrclones, synthesis_information_comes_from_the_appliance)
{
    ASSERT_NO_FATAL_FAILURE(facts(src(), "synth_info=1,3,0xe000000000000000\n"));
    ASSERT_NO_FATAL_FAILURE(init());
    int32_t h = connect(src());
    put(src(), "s/f", 10);
    uint8_t use = 0;
    uint64_t values[2] = {0, 0};
    uint32_t rc = 0;
    ASSERT_TRUE(ZQR_GetFilecopySynthInfo(h, P("", "s/f"), "peer", &use, values, &rc)) << rc;
    EXPECT_EQ(use, 1);
    EXPECT_EQ(values[0], 3u);
    EXPECT_EQ(values[1], 0xe000000000000000ULL);
    EXPECT_FALSE(ZQR_GetFilecopySynthInfo(h, P("", "s/none"), "peer", &use, values, &rc));
    EXPECT_EQ(rc, 5004u);
}

TEST_F(zqrclones, replicate_to_copies_a_file_into_a_new_folder_for_its_owner_only)
{
    ASSERT_NO_FATAL_FAILURE(init());
    int32_t s = connect(src()), d = connect(dst());
    std::string from = put(src(), "r/big", 3 * 1048576 + 77);
    uint32_t rc = 0;
    ASSERT_TRUE(
        ZQR_Replicate(s, (uint32_t)d, P("", "r/big"), P("", "deep/er/big"), zqrtest::progress_callback, &rc))
        << rc << zqrtest::all_lines();
    std::string to = dst() + "/su/deep/er/big";
    EXPECT_TRUE(same(from, to));
    EXPECT_EQ(mode_of(to), 0600u); // a replica holds what the backup holds
    zqrtest::progress_log &p = zqrtest::progress();
    EXPECT_EQ(p.counts[0].load(), 1u);
    EXPECT_EQ(p.sums[1].load(), 3u * 1048576 + 77);
    EXPECT_EQ(p.sums[2].load(), 3u * 1048576 + 77);
    EXPECT_EQ(p.counts[2].load(), 4u); // windows of 1 MiB
    EXPECT_EQ(zqrtest::count_lines("<18132>ReplicateTo: File: su/deep/er/big, original file size: 3,145,805"),
              1)
        << zqrtest::all_lines();
}

TEST_F(zqrclones, replicate_to_edge_cases)
{
    struct replcase {
        const char *name;
        const char *srcOs; // facts of the source appliance ("" default)
        size_t size;
        const char *faults; // stand-in rules during the call
        int cancelAt;       // callback reason that stops the copy, -1 none
        int cancelAfter;    // events of that reason let through first
        uint32_t code;      // expected result
        long statusCalls;   // expected zqp_filecopy_status calls (-1: any)
        long statsCalls;    // expected zqp_get_filecopy_stats calls (-1: any)
        bool complete;      // target equals source
    } cases[] = {
        {"empty file", "", 0, "", -1, 0, 0, 0, 1, true},
        {"old source appliance reads no statistics", "os_text=Data target OS 5.2.0.0-1\n", 2000000, "", -1, 0,
         0, 2, 0, true},
        {"cancel at the first callback", "", 2000000, "", 0, 0, 0, 0, -1, false},
        {"status failing", "", 2000000, "zqp_filecopy_status=5009", -1, 0, 5009, 1, -1, false},
        {"status overshooting ends the loop", "", 3000000, "zqp_filecopy_status#1=over:99000000", -1, 0, 0, 1,
         -1, false},
        {"status stalling until the caller cancels", "", 2000000, "zqp_filecopy_status=zero", 2, 5, 0, 6, -1,
         false},
        {"start failing", "", 100, "zqp_filecopy_start=5009", -1, 0, 5009, 0, -1, false},
    };
    ASSERT_NO_FATAL_FAILURE(init());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kptest::tempdir local;
        std::string a = local.file("a"), b = local.file("b");
        if (*c.srcOs) {
            ASSERT_NO_FATAL_FAILURE(facts(a, c.srcOs));
        }
        zqrtest::clear_log();
        zqrtest::progress().reset();
        zqrtest::progress().cancelAt = c.cancelAt;
        zqrtest::progress().cancelAfter = c.cancelAfter;
        int32_t s = connect(a), d = connect(b);
        std::string from = put(a, "f", c.size);
        zqpstub_reset();
        zqpstub_faults(c.faults);
        uint32_t rc = 0;
        bool ok = ZQR_Replicate(s, (uint32_t)d, P("", "f"), P("", "x/f"), zqrtest::progress_callback, &rc);
        zqpstub_faults(nullptr);
        EXPECT_EQ(rc, c.code) << zqrtest::all_lines();
        EXPECT_EQ(ok, c.code == 0);
        if (c.statusCalls >= 0) {
            EXPECT_EQ(zqpstub_calls("zqp_filecopy_status"), c.statusCalls);
        }
        if (c.statsCalls >= 0) {
            EXPECT_EQ(zqpstub_calls("zqp_get_filecopy_stats"), c.statsCalls);
        }
        EXPECT_EQ(same(from, b + "/su/x/f"), c.complete);
        if (c.cancelAt >= 0) {
            EXPECT_EQ(zqrtest::count_lines("Replication canceled "), 1) << zqrtest::all_lines();
        }
        // Whatever happened, no copy is left attached and both files are closed.
        EXPECT_EQ(zqr_sessionmgr()->FindByHandle(s)->StreamCount(), 0u);
    }
}
