// The network resource database against the resource-program stand-in on
// 127.0.0.1: sequence conflicts retried with rising numbers (or returned at
// once with retries off), delete retries, refresh without a round trip for a
// resource that has a sequence number, and the handle's time-out.
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/resdb/resdb.h"
#include "bxr/lib/resdb/svcdb.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <memory>
#include <string.h>

using kptest::resdb_standin;

namespace
{

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

struct Resnet : ::testing::Test {
    std::unique_ptr<resdb_standin> db;
    resdb *h = nullptr;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        rap_set_retry_unit(20);
        krzm_authinit(nullptr, nullptr, 7, nullptr);
        db.reset(new resdb_standin());
        db->route();
        db->add({{"type", {"BXR client"}}, {"name", {"zeta"}}, {"comment", {"one"}}});
        errinfo *e = bxr_resdb_net("localhost", &h);
        ASSERT_EQ(e, nullptr) << e->text;
    }
    void TearDown() override
    {
        rap_retryerrs(1);
        resdb_close(&h);
        Svcdb_cleanup();
        db.reset();
        rpc_lib_t_clean_afteruse();
    }
    resource zeta()
    {
        attrlist q = attrlist_build("name", "zeta", nullptr, nullptr);
        reslist *l = nullptr;
        errinfo *e = resdb_query(h, q, nullptr, 1, &l);
        attrlist_free(q);
        resource r{nullptr, {}};
        if (e != nullptr || l == nullptr) return r;
        r = {attrlist_dup(l->rl_attrs), l->rl_id};
        reslist_free(l);
        return r;
    }
};

TEST_F(Resnet, SequenceConflictsAreRetriedWithRisingNumbers)
{
    resource r = zeta();
    ASSERT_NE(r.res_attrs, nullptr);
    uint32_t start = (uint32_t)r.res_id.rid_seq;
    int before = _Retries_Rap_Seq_Err;
    db->fail_next(RAPPROC_UPDATE, 35018);
    db->fail_next(RAPPROC_UPDATE, 35018);
    attrlist_set(&r.res_attrs, "comment", "two");
    ASSERT_EQ(h->ops->update(h, &r), nullptr);
    EXPECT_EQ(db->update_seqs(), (std::vector<uint32_t>{start + 1, start + 2, start + 3}));
    EXPECT_EQ(_Retries_Rap_Seq_Err, before + 2);
    EXPECT_EQ(db->value(0, "comment"), "two");

    // Another error ends the loop at once.
    db->fail_next(RAPPROC_UPDATE, 35012);
    errinfo *e = h->ops->update(h, &r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 35012);
    EXPECT_EQ(db->update_seqs().size(), 4u);
    attrlist_free(r.res_attrs);
}

TEST_F(Resnet, WithRetriesOffAConflictIsReturnedAfterOneAttempt)
{
    resource r = zeta();
    ASSERT_NE(r.res_attrs, nullptr);
    rap_retryerrs(0);
    db->fail_next(RAPPROC_UPDATE, 35018);
    errinfo *e = h->ops->update(h, &r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code % 1000, 18);
    EXPECT_EQ(db->update_seqs().size(), 1u);
    attrlist_free(r.res_attrs);
}

TEST_F(Resnet, RefreshFetchesOnlyWhatHasNoSequenceNumber)
{
    resource r = zeta();
    ASSERT_NE(r.res_attrs, nullptr);
    int calls = db->calls(RAPPROC_RETRIEVE);
    ASSERT_EQ(resnet_refresh(h, &r), nullptr); // has a number: left alone
    EXPECT_EQ(db->calls(RAPPROC_RETRIEVE), calls);

    // Without a number: the attributes that have values are fetched and merged, the number taken.
    resource bare{attrlist_build("name", "stale", nullptr, "extra", "kept", nullptr, nullptr), r.res_id};
    bare.res_id.rid_seq = 0;
    ASSERT_EQ(resnet_refresh(h, &bare), nullptr);
    EXPECT_EQ(db->calls(RAPPROC_RETRIEVE), calls + 1);
    EXPECT_STREQ(attrlist_getvalue(bare.res_attrs, "name"), "zeta");
    EXPECT_EQ((uint32_t)bare.res_id.rid_seq, (uint32_t)r.res_id.rid_seq);
    EXPECT_EQ(resnet_refresh(nullptr, &bare)->code, 35017);
    EXPECT_EQ(resnet_refresh(h, nullptr)->code, 35017);
    EXPECT_EQ(resdb_timeout(h, 30), nullptr);
    EXPECT_NE(resdb_timeout(nullptr, 30), nullptr);
    // Operations a network database does not have.
    int64_t t = 0;
    EXPECT_NE(h->ops->modtime(h, &t), nullptr);
    EXPECT_NE(h->ops->begin_update(h), nullptr);
    EXPECT_EQ(h->ops->check_idle(h), nullptr);
    attrlist_free(r.res_attrs);
    attrlist_free(bare.res_attrs);
}

} // namespace
