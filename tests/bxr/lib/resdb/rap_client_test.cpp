// RAP client operations against the authentication and RAP stand-in on
// 127.0.0.1: a bind authenticated from the service's credential, the six
// requests as a round trip of one resource, the retry rule (transient errors
// retried with growing waits, severity 5 returned, retries off, a cancel),
// append by retrieve and update on a server without it, bind errors and the
// location test.
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/rap/rap_state.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <memory>
#include <string.h>

using kptest::auth_standin;
using kptest::auth_step;

namespace
{

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

struct RapClient : ::testing::Test {
    std::unique_ptr<auth_standin> standin;
    CLIENT *clnt = nullptr;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        standin.reset(new auth_standin());
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        rap_set_retry_unit(20);
        rap_retryerrs(1);
        rap_cancel_retries(0);
        krzm_authinit(nullptr, "bxrstat", 7, nullptr);
        standin->route();
        attrlist bind = attrlist_build("hostname", "localhost", nullptr, "ONC program number", "390113",
                                       nullptr, "ONC version number", "1", nullptr, nullptr);
        errinfo *e = rap_bind(&bind, &clnt, 0);
        attrlist_free(bind);
        ASSERT_EQ(e, nullptr) << e->text;
        ASSERT_NE(clnt, nullptr);
    }
    void TearDown() override
    {
        clnt_destroy_with_auth(&clnt);
        standin.reset();
        rpc_lib_t_clean_afteruse();
    }
};

std::string values(attrlist l, const char *name)
{
    std::string out;
    attr *a = attrlist_find(l, name);
    for (val *v = a ? a->values : nullptr; v; v = v->next)
        out += std::string(out.empty() ? "" : ",") + v->text;
    return out;
}

TEST_F(RapClient, ResourceRoundTripThroughTheSixRequests)
{
    auth_standin &svc = *standin;
    resource r;
    memset(&r, 0, sizeof r);
    r.res_attrs = attrlist_build("type", "BXR client", nullptr, "name", "host1", nullptr, "group", "a",
                                 nullptr, nullptr);
    auth_step warned;
    warned.status = 1;
    warned.code = 32001;
    svc.script(RAPPROC_CREATE, {warned}); // success with a warning: the resource after it
    ASSERT_EQ(rap_create(&r, 0, clnt), nullptr);
    EXPECT_EQ(r.res_id.rid_bytes[0], 0x5a);
    EXPECT_EQ(values(r.res_attrs, "name"), "host1");

    residlist *ids = nullptr;
    int32_t when = 0;
    attrlist q = attrlist_build("type", "BXR client", nullptr, nullptr);
    ASSERT_EQ(rap_getids(q, 10, &ids, &when, clnt), nullptr);
    attrlist_free(q);
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(when, 1234);
    EXPECT_EQ(resid_cmp(&ids->ril_id, &r.res_id), 0);

    attrlist_set(&r.res_attrs, "group", "b");
    ASSERT_EQ(rap_update(&r, 0, clnt), nullptr);
    EXPECT_EQ(r.res_id.rid_seq, 2u);
    reslist *list = nullptr;
    ASSERT_EQ(rap_retrieve(ids, nullptr, &list, clnt), nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(values(list->rl_attrs, "group"), "b");
    EXPECT_TRUE(attrlist_equal(list->rl_attrs, r.res_attrs));
    reslist_free(list);
    residlist_free(ids);

    reslist *none = reinterpret_cast<reslist *>(1);
    size_t calls = svc.rap_calls.size();
    ASSERT_EQ(rap_retrieve(nullptr, nullptr, &none, clnt), nullptr); // nothing to ask
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(svc.rap_calls.size(), calls);

    ASSERT_EQ(rap_delete(&r, 0, clnt), nullptr);
    attrlist_free(r.res_attrs);
}

TEST_F(RapClient, TransientErrorsAreRetriedOthersReturned)
{
    auth_standin &svc = *standin;
    resource r;
    memset(&r, 0, sizeof r);
    r.res_attrs = attrlist_build("name", "x", nullptr, nullptr);
    auth_step busy;
    busy.status = 2;
    busy.code = 33010; // RAP, severity 3
    auth_step mismatch;
    mismatch.status = 2;
    mismatch.code = 35020; // severity 5
    svc.script(RAPPROC_UPDATE, {busy, busy, busy});
    ASSERT_EQ(rap_update(&r, 0, clnt), nullptr);
    EXPECT_EQ(r.res_id.rid_seq, 1u);
    EXPECT_EQ(svc.rap_calls.size(), 4u);

    svc.script(RAPPROC_UPDATE, {mismatch});
    errinfo *e = rap_update(&r, 0, clnt);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 35020);
    EXPECT_EQ(svc.rap_calls.size(), 5u);

    rap_retryerrs(0);
    svc.script(RAPPROC_UPDATE, {busy});
    e = rap_update(&r, 0, clnt);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 33010);
    EXPECT_EQ(svc.rap_calls.size(), 6u);
    rap_retryerrs(1);

    // A cancelled run ends the waiting with the transient error.
    rap_cancel_retries(1);
    svc.script(RAPPROC_DELETE, {busy, busy});
    e = rap_delete(&r, 0, clnt);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 33010);
    EXPECT_EQ(svc.rap_calls.size(), 7u);
    rap_cancel_retries(0);
    attrlist_free(r.res_attrs);
}

TEST_F(RapClient, AppendFallsBackToRetrieveAndUpdate)
{
    auth_standin &svc = *standin;
    resource r;
    memset(&r, 0, sizeof r);
    r.res_attrs = attrlist_build("name", "x", nullptr, "group", "a", nullptr, nullptr);
    ASSERT_EQ(rap_create(&r, 0, clnt), nullptr);
    resource more;
    memset(&more, 0, sizeof more);
    more.res_id = r.res_id;
    more.res_attrs = attrlist_build("group", "b", nullptr, "fresh", "z", nullptr, nullptr);
    ASSERT_EQ(rap_append(&more, 0, clnt), nullptr); // the server's own append
    EXPECT_EQ(values(svc.stored.res_attrs, "fresh"), "z");

    svc.no_append = true;
    attrlist_free(more.res_attrs);
    more.res_attrs = attrlist_build("group", "c", nullptr, "other", "q", nullptr, nullptr);
    size_t before = svc.rap_calls.size();
    ASSERT_EQ(rap_append(&more, 0, clnt), nullptr);
    std::vector<uint32_t> tail(svc.rap_calls.begin() + (long)before, svc.rap_calls.end());
    // The append attempt (the runtime may send it again once), then one retrieve and one update.
    ASSERT_GE(tail.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(tail.end() - 2, tail.end()),
              (std::vector<uint32_t>{RAPPROC_RETRIEVE, RAPPROC_UPDATE}));
    for (size_t i = 0; i + 2 < tail.size(); i++)
        EXPECT_EQ(tail[i], (uint32_t)RAPPROC_APPEND);
    EXPECT_EQ(values(svc.stored.res_attrs, "group").find("c") != std::string::npos, true);
    EXPECT_EQ(attrlist_find(svc.stored.res_attrs, "other"), nullptr); // new names are not added
    EXPECT_EQ(values(more.res_attrs, "group"), "c");                  // the caller's list is its own again
    attrlist_free(more.res_attrs);
    attrlist_free(r.res_attrs);
}

TEST_F(RapClient, LoginBindSendsADigestAndWipesThePassword)
{
    auth_standin &svc = *standin;
    attrlist bind = attrlist_build("hostname", "localhost", nullptr, "ONC program number", "390113", nullptr,
                                   "ONC version number", "1", nullptr, "login", "operator", nullptr,
                                   "password", "pa55word", nullptr, nullptr);
    CLIENT *login = nullptr;
    size_t before = svc.seen().size();
    errinfo *e = rap_bind(&bind, &login, 0);
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_NE(login, nullptr);
    auto seen = svc.seen();
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen[before].proc, (uint32_t)KRZM_GETNONCE); // a nonce, no authentication request
    EXPECT_EQ(attrlist_find(bind, "password"), nullptr);   // the secret is gone from the caller's list
    EXPECT_STREQ(attrlist_getvalue(bind, "login"), "operator");
    clnt_destroy_with_auth(&login);
    attrlist_free(bind);

    // A nonce that cannot be had: RPC error 7 and no handle.
    auth_step refused;
    refused.status = 2;
    refused.code = 35009;
    svc.script(KRZM_GETNONCE, {refused});
    bind = attrlist_build("hostname", "localhost", nullptr, "ONC program number", "390113", nullptr,
                          "ONC version number", "1", nullptr, "login", "operator", nullptr, nullptr);
    e = rap_bind(&bind, &login, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_CODE_TYPE(e->code), ERR_TYPE_RPC);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), 7);
    EXPECT_EQ(login, nullptr);
    attrlist_free(bind);
}

TEST(RapClientBind, BadBindListsAndLocations)
{
    struct {
        attrlist bind;
        int code;
    } cases[] = {
        {attrlist_build("ONC program number", "1", nullptr, "ONC version number", "1", nullptr, nullptr), 7},
        {attrlist_build("hostname", "h", nullptr, "ONC version number", "1", nullptr, nullptr), 9},
        {attrlist_build("hostname", "h", nullptr, "ONC program number", "x1", nullptr, nullptr), 9},
        {attrlist_build("hostname", "h", nullptr, "ONC program number", "1", nullptr, nullptr), 8},
    };
    for (auto &c : cases) {
        CLIENT *clnt = reinterpret_cast<CLIENT *>(1);
        errinfo *e = rap_bind(&c.bind, &clnt, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(ERR_CODE_TYPE(e->code), ERR_TYPE_RAP);
        EXPECT_EQ(ERR_CODE_NUMBER(e->code), c.code);
        EXPECT_EQ(clnt, nullptr);
        attrlist_free(c.bind);
    }
    residlist *ids = nullptr;
    int32_t when = 1;
    errinfo *noq = rap_getids(nullptr, 1, &ids, &when, nullptr);
    ASSERT_NE(noq, nullptr);
    EXPECT_EQ(noq->code, 35017);
    EXPECT_EQ(when, 0);
    resource r;
    memset(&r, 0, sizeof r);
    errinfo *e = rap_update(&r, 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 15022);

    attrlist loc = attrlist_build("hostname", "srv", "srv.example", nullptr, "ONC program number", "390109",
                                  nullptr, "ONC version number", "2", nullptr, nullptr);
    EXPECT_EQ(rap_hasloc(loc, nullptr, 0, 0), 1);
    EXPECT_EQ(rap_hasloc(loc, "srv.example", 390109, 2), 1);
    EXPECT_EQ(rap_hasloc(loc, "other", 0, 0), 0);
    EXPECT_EQ(rap_hasloc(loc, nullptr, 390103, 0), 0);
    EXPECT_EQ(rap_hasloc(loc, nullptr, 0, 3), 0);
    EXPECT_EQ(rap_hasloc(nullptr, nullptr, 0, 0), 1);
    EXPECT_EQ(rap_hasloc(nullptr, nullptr, 1, 0), 0);
    attrlist_free(loc);

    rap_set_auth_attempt_timeout(-5);
    EXPECT_EQ(get_rap_p_varp()->rp_auth_timeout, 86400);
    rap_set_auth_attempt_timeout(30);
    EXPECT_EQ(get_rap_p_varp()->rp_auth_timeout, 30);
}

} // namespace
