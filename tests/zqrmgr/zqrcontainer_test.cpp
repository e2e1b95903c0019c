// The container-context calls: a container written through the API end to
// end (read back from the appliance's folder), its failures turned into
// result codes, and the end of a container that always closes its stream.
#include "zqrio_fixture.h"

#include <gtest/gtest.h>

namespace
{

const std::map<ustring, ustring> no_options;

class zqrcontainer : public zqrtest::stream_appliance
{
  protected:
    uint32_t ws = 0;
    zqrfs_ctxtmgr *ctx = nullptr;
    std::map<uint64_t, uint64_t> holes;
    uint64_t wstats[10] = {}, ostats[6] = {};

    void create(const char *name)
    {
        zqrpath p{"", name};
        uint32_t type = 0, rc = 0;
        ASSERT_TRUE(ZQR_CreateContainer(handle, p, 0, &ws, &type, &ctx, &rc, no_options)) << rc;
        EXPECT_EQ(p.storageUnit, ustring("su")); // the session's default
        EXPECT_EQ(type, 1u);
    }
    bool send(const std::string &data, uint32_t *rc)
    {
        uint64_t at = ctx->end();
        return ZQR_SendData(handle, ws, ctx, bytes(data), &at, rc);
    }
    bool finalize(uint32_t *rc) { return ZQR_FinalizeContainer(handle, ws, &ctx, holes, wstats, ostats, rc); }
};

TEST_F(zqrcontainer, a_container_written_through_the_calls)
{
    ASSERT_NO_FATAL_FAILURE(start());
    put_file("prev", "previous-backup-bytes");
    ASSERT_NO_FATAL_FAILURE(create("ctr"));
    uint32_t rc = 0, rs = 0;
    ASSERT_TRUE(ZQR_OpenMStreamRead(handle, ws, P("prev"), &rs, &rc)) << rc;
    uint64_t off = 0;
    ASSERT_TRUE(ZQR_BeginMarker(ctx, &off, &rc));
    ASSERT_TRUE(send("new:", &rc)) << rc;
    uint64_t at = ctx->end();
    zqr_extent e{9, 6, 0, false};
    ASSERT_TRUE(ZQR_ProcessExtent(handle, ws, rs, ctx, e, &at, &rc)) << rc;
    ASSERT_TRUE(ZQR_CloseMStreamRead(handle, ws, rs, ctx, &rc)) << rc; // settles the extent first
    uint64_t value = 0;
    EXPECT_TRUE(ZQR_GetContextStats(ctx, 2, &value, 4, &rc)) << rc;
    EXPECT_EQ(value, 10u); // the stream's total bytes so far
    ASSERT_TRUE(send(":end", &rc)) << rc;
    uint64_t len = 0;
    uint32_t sum = 0;
    ASSERT_TRUE(ZQR_EndMarker(ctx, &off, &len, &sum, &rc));
    EXPECT_EQ(len, 14u);
    EXPECT_EQ(sum, ZQR_BAD_CHECKSUM); // the extent came without a checksum
    ASSERT_TRUE(finalize(&rc)) << rc;
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(read_file("ctr"), "new:backup:end");
    EXPECT_EQ(wstats[8], 14u);
    EXPECT_EQ(ostats[3], 14u); // read back from the appliance
    // The worker is free: the next container takes it.
    size_t n = zqr_sessionmgr()->InstanceCount();
    ASSERT_NO_FATAL_FAILURE(create("next"));
    EXPECT_EQ(zqr_sessionmgr()->InstanceCount(), n);
    ASSERT_TRUE(finalize(&rc)) << rc;
}

TEST_F(zqrcontainer, a_failure_of_only_the_final_write_fails_the_container)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(create("ctr"));
    uint32_t rc = 0;
    ASSERT_TRUE(send(std::string(70000, 'a'), &rc)); // large: sent at once
    uint64_t value = 0;
    ASSERT_TRUE(ZQR_GetContextStats(ctx, 2, &value, 4, &rc)); // waits behind that write
    EXPECT_EQ(value, 70000u);
    ASSERT_EQ(zqpstub_faults("zqp_write=5040"), 0);
    ASSERT_TRUE(send(std::string(70000, 'b'), &rc)); // queued; its failure is not known yet
    EXPECT_FALSE(finalize(&rc));
    EXPECT_NE(rc, 0u);
    zqpstub_faults(nullptr);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(read_file("ctr"), std::string(70000, 'a'));
    // The worker is free again and writes the next container cleanly.
    ASSERT_NO_FATAL_FAILURE(create("next"));
    ASSERT_TRUE(send("fine", &rc)) << rc;
    ASSERT_TRUE(finalize(&rc)) << rc;
    EXPECT_EQ(read_file("next"), "fine");
}

TEST_F(zqrcontainer, a_failed_finalize_still_ends_the_container)
{
    ASSERT_NO_FATAL_FAILURE(start());
    put_file("prev", "0123456789");
    ASSERT_NO_FATAL_FAILURE(create("ctr"));
    uint32_t rc = 0, rs = 0;
    ASSERT_TRUE(ZQR_OpenMStreamRead(handle, ws, P("prev"), &rs, &rc));
    uint64_t at = 0;
    zqr_extent e{0, 4, 0, false};
    ASSERT_TRUE(ZQR_ProcessExtent(handle, ws, rs, ctx, e, &at, &rc));
    ASSERT_EQ(zqpstub_faults("zqp_synthesize_file=5040"), 0);
    // The flush fails with a code: 5009, yet the read stream is closed.
    EXPECT_FALSE(ZQR_CloseMStreamRead(handle, ws, rs, ctx, &rc));
    EXPECT_EQ(rc, 5009u);
    ASSERT_TRUE(ZQR_ProcessExtent(handle, ws, rs, ctx, e, &at, &rc)); // a source no longer open
    EXPECT_FALSE(finalize(&rc));
    EXPECT_EQ(rc, 5009u);
    zqpstub_faults(nullptr);
    EXPECT_EQ(ctx, nullptr);
    size_t n = zqr_sessionmgr()->InstanceCount(); // the stream was closed: its worker is free
    ASSERT_NO_FATAL_FAILURE(create("next"));
    EXPECT_EQ(zqr_sessionmgr()->InstanceCount(), n);
    ASSERT_TRUE(finalize(&rc)) << rc;
}

TEST_F(zqrcontainer, argument_checks_of_the_calls)
{
    uint32_t rc = 0;
    zqrpath p{"su", "x"};
    uint32_t s = 0, type = 0;
    zqrfs_ctxtmgr *none = nullptr;
    EXPECT_FALSE(ZQR_CreateContainer(1, p, 0, &s, &type, &none, &rc, no_options));
    EXPECT_EQ(rc, 4907u);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(create("ctr"));
    uint64_t value = 0;
    EXPECT_FALSE(ZQR_GetContextStats(ctx, 0, &value, 5, &rc));
    EXPECT_EQ(rc, 4904u);
    EXPECT_FALSE(ZQR_GetContextStats(nullptr, 0, &value, 0, &rc));
    EXPECT_EQ(rc, 4904u);
    EXPECT_FALSE(ZQR_Trace(ctx, 1, 1, "x", 0, &rc));
    EXPECT_EQ(rc, 4904u);
    EXPECT_TRUE(ZQR_Trace(ctx, 1, 1, "x", 1, &rc));
    EXPECT_EQ(rc, 0u);
    EXPECT_TRUE(ZQR_AssociateStream(ctx, 5, "file", &rc));
    uint64_t wrong = 3;
    EXPECT_FALSE(ZQR_SendData(handle, ws, ctx, bytes("a"), &wrong, &rc));
    EXPECT_EQ(rc, 4904u);
    // Without a context nothing is pending; a handle that names no session is still refused.
    EXPECT_FALSE(ZQR_CloseMStreamRead(0, ws, 5, nullptr, &rc));
    EXPECT_EQ(rc, 4904u);
    ASSERT_TRUE(ZQR_FinalizeContainer(handle, ws, &ctx, holes, wstats, ostats, &rc)) << rc;
    EXPECT_FALSE(ZQR_FinalizeContainer(handle, ws, &ctx, holes, wstats, ostats, &rc));
    EXPECT_EQ(rc, 4904u);
}

class zqrcontainer_single : public zqrcontainer
{
};

TEST_F(zqrcontainer_single, containers_need_multi_stream_mode)
{
    params.flags = ZQR_FLAG_SINGLE_QUEUE;
    ASSERT_NO_FATAL_FAILURE(start());
    zqrpath p{"su", "x"};
    uint32_t s = 0, type = 0, rc = 0;
    zqrfs_ctxtmgr *c = nullptr;
    EXPECT_FALSE(ZQR_CreateContainer(handle, p, 0, &s, &type, &c, &rc, no_options));
    EXPECT_EQ(rc, 4908u);
}

} // namespace
