// The storage-node, media-database, dispatcher and protection requests
// against the stand-in resource manager: what travels, what the client keeps
// and releases, the media-database operation on a fresh connection and
// against a server without it, and the protection query's three replies.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/rm/rmclnt.h"
#include "bxr/lib/rm/rmconn.h"
#include "bxr/lib/rm/rmreq.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/rm/rm_standin.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <memory>

using rmtest::rm_standin;

namespace
{

std::vector<unsigned> Waits;

void fake_wait(unsigned s)
{
    Waits.push_back(s);
}

class RmReq : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        kptest::name_v6_loopback();
        set_auth_flavour_creators(nullptr, nullptr);
        bxrrm_set_create(rmtest::create_local);
        bxrrm_set_wait(fake_wait);
        Waits.clear();
        rmtest::Creates = 0;
        rmtest::Port = dead.port;
    }
    void TearDown() override
    {
        bxrrm_control(1);
        bxrrm_close();
        bxrrm_set_create(nullptr);
        bxrrm_set_wait(nullptr);
    }
    rm_standin &serve(std::set<uint32_t> refuse = {})
    {
        rm.reset(new rm_standin(refuse));
        rmtest::Port = rm->port;
        return *rm;
    }
    void barrier() { ASSERT_TRUE(clntrm_null_2(bxrrm_get_handle())); }
    rmtest::dead_port dead;
    std::unique_ptr<rm_standin> rm;
};

TEST_F(RmReq, SnmdStatusOfNothingOpensNoConnection)
{
    serve();
    rm_snmd_status(nullptr);
    EXPECT_EQ(rmtest::Creates, 0);
    snmd_info_t s{};
    s.snmd_master_host = (char *)"master";
    rm_snmd_status(&s);
    ASSERT_NO_FATAL_FAILURE(barrier());
    std::lock_guard<std::mutex> g(rm->mutex);
    EXPECT_EQ(rm->last_text, "master");
}

TEST_F(RmReq, MmdStatusSendsOneNodeWithACopyOfTheDaemon)
{
    rm_standin &s = serve();
    resid node{};
    node.rid_seq = 31;
    mmd_info_t daemon{};
    daemon.mmd_num = 6;
    daemon.mmd_host = (char *)"mmd-host";
    rm_snmd_mmd_status(17, &node, SNMD_READY, &daemon);
    ASSERT_NO_FATAL_FAILURE(barrier());
    {
        std::lock_guard<std::mutex> g(s.mutex);
        EXPECT_EQ(s.words, (std::vector<uint32_t>{17, SNMD_READY, 1, 1, 6, 31}));
        EXPECT_EQ(s.last_text, "mmd-host");
    }
    EXPECT_EQ(daemon.mmd_num, 6); // the caller's record is untouched
    EXPECT_STREQ(daemon.mmd_host, "mmd-host");
}

TEST_F(RmReq, BoundedReportsGiveUpSilently)
{
    disp_wyt_async_decommission_ret r{};
    r.dr_text = (char *)"gone";
    rm_disp_decommission_status(&r);
    EXPECT_EQ(rmtest::Creates, 4);
    EXPECT_EQ(Waits, (std::vector<unsigned>{0, 1, 2, 3}));
    serve();
    rm_disp_decommission_status(&r);
    ASSERT_NO_FATAL_FAILURE(barrier());
    std::lock_guard<std::mutex> g(rm->mutex);
    EXPECT_EQ(rm->last_text, "gone");
}

TEST_F(RmReq, MdbOpOnAFreshConnectionLeavesNoneBehind)
{
    rm_standin &s = serve();
    ASSERT_EQ(bxrrm_host(nullptr), 1);
    mdb_op_t op{};
    op.op_type = MDB_OP_DEL_SS;
    op.op_param.op_kind = MDB_OP_DEL_SS;
    uint32_t id = 5;
    EXPECT_EQ(rm_mdb_op(&op, 1, &id), &id);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(get_bxr_t_varp()->rm_has_mdbop, 1);
    EXPECT_EQ(bxrrm_get_handle(), nullptr);
    {
        std::lock_guard<std::mutex> g(s.mutex);
        EXPECT_EQ(s.words, (std::vector<uint32_t>{MDB_OP_DEL_SS, MDB_OP_DEL_SS}));
    }
    rm.reset();
    rmtest::Port = dead.port;
    EXPECT_EQ(rm_mdb_op(&op, 1, &id), nullptr); // also on failure
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(bxrrm_get_handle(), nullptr);
    EXPECT_EQ(rm_mdb_op(nullptr, 0, &id), nullptr);
}

TEST_F(RmReq, MdbOpAgainstAServerWithoutItStopsAfterOneAttempt)
{
    serve({RM_MDBOP});
    mdb_op_t op{};
    uint32_t id = 0;
    EXPECT_EQ(rm_mdb_op(&op, 0, &id), nullptr);
    EXPECT_EQ(get_bxr_t_varp()->rm_has_mdbop, -1);
    EXPECT_EQ(rmtest::Creates, 1);
    bxrrm_close();
    EXPECT_EQ(get_bxr_t_varp()->rm_has_mdbop, -1); // survives a dropped connection
}

TEST_F(RmReq, MdbOpStatus)
{
    rm_standin &s = serve();
    mdb_op_result_t r;
    memset(&r, 0xff, sizeof r);
    EXPECT_EQ(rm_mdb_op_status(0, &r), nullptr);
    EXPECT_EQ(r.or_status, 0u);
    EXPECT_EQ(r.or_op, nullptr);
    EXPECT_TRUE(s.seen().empty());
    ASSERT_EQ(rm_mdb_op_status(77, &r), &r);
    EXPECT_EQ(r.or_status, (uint32_t)MDB_OP_DONE);
    ASSERT_NE(r.or_op, nullptr);
    EXPECT_EQ(r.or_op->op_param.arm.op_value, 5u);
    __krzm_xdr_free(xdr_untyped<mdb_op_result_t, xdr_mdb_op_result_t>, &r);
}

TEST_F(RmReq, ProtectionInfoReplies)
{
    protection_info *out = nullptr;
    errinfo *e = rm_get_protection_info("a", "b", &out);
    ASSERT_NE(e, nullptr); // no connection: an error, no call
    rm_standin &s = serve();
    ASSERT_EQ(bxrrm_host(nullptr), 1);
    bxrrm_control(0); // the query does not look at the switch
    EXPECT_EQ(rm_get_protection_info("policy", "client", &out), nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->pi_text1, "p1");
    ASSERT_NE(out->next, nullptr);
    EXPECT_STREQ(out->next->pi_text1, "p2");
    __krzm_xdr_free(xdr_untyped<protection_info, xdr_protection_info>, out);
    free(out);
    {
        std::lock_guard<std::mutex> g(s.mutex);
        EXPECT_EQ(s.last_text, "policy|client");
        s.protection_status = 1;
    }
    e = rm_get_protection_info("policy", "client", &out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 98200);
    EXPECT_EQ(out, nullptr);
    {
        std::lock_guard<std::mutex> g(s.mutex);
        s.protection_status = 2;
    }
    e = rm_get_protection_info("policy", "client", &out);
    ASSERT_NE(e, nullptr); // a status the union does not know: a failed call
    EXPECT_EQ(out, nullptr);
    {
        std::lock_guard<std::mutex> g(s.mutex);
        s.protection_status = 0;
        s.damaged_list = true;
    }
    bxrrm_control(1);
    bxrrm_host(nullptr);
    e = rm_get_protection_info("policy", "client", &out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(out, nullptr);
}

TEST_F(RmReq, DevicelessSessionCheckOnTheHostConnection)
{
    rm_standin &s = serve();
    ASSERT_EQ(bxrrm_host("server-a"), 1);
    ssid_t id;
    memset(id.bytes, 9, sizeof id.bytes);
    bool_t valid = 7;
    ASSERT_EQ(clntrm_validate_deviceless_session_2(&id, 4711, 0, bxrrm_get_handle(), &valid), &valid);
    EXPECT_EQ(valid, 1);
    ASSERT_EQ(clntrm_validate_deviceless_session_2(&id, 4711, 1, bxrrm_get_handle(), &valid), &valid);
    EXPECT_EQ(valid, 0);
    {
        std::lock_guard<std::mutex> g(s.mutex);
        EXPECT_EQ(s.words, (std::vector<uint32_t>{9, 4711, 1}));
    }
    bxrrm_close();
    EXPECT_EQ(clntrm_validate_deviceless_session_2(&id, 4711, 0, bxrrm_get_handle(), &valid), nullptr);
    EXPECT_EQ(valid, 0);
}

TEST_F(RmReq, OffSendsNothing)
{
    serve();
    bxrrm_control(0);
    snmd_info_t s{};
    rm_snmd_status(&s);
    rm_snmd_zqop_update(nullptr);
    uint32_t id = 0;
    mdb_op_t op{};
    EXPECT_EQ(rm_mdb_op(&op, 0, &id), nullptr);
    mdb_op_result_t r;
    EXPECT_EQ(rm_mdb_op_status(3, &r), nullptr);
    EXPECT_EQ(rmtest::Creates, 0);
}

} // namespace
