// The dispatcher client against a stand-in dispatcher on this runtime's
// server side (127.0.0.1, reached through the port-mapper cache): service
// selection and its refusals, requests done at the first reply or after
// polls whose delays grow as they should (on a faked clock), time-outs,
// failed requests with their composed text, the end of every request, and a
// cached client that stops answering its ping being replaced.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/dispatcher/disp_common_intf.h"
#include "bxr/lib/dispatcher/disp_intf.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/resdb/serverhost.h"
#include "liblocal/kp_alloc.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/support/dispsvc.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <memory>
#include <string.h>
#include <string>
#include <vector>

using kptest::disp_standin;

namespace
{

// The faked request clock: every pause moves it on by `step` seconds.
int64_t fake_now = 0;
int64_t fake_step = 0;
std::vector<unsigned int> pauses;

int64_t now_fn()
{
    return fake_now;
}

void sleep_fn(unsigned int ms)
{
    pauses.push_back(ms);
    fake_now += fake_step;
}

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

std::string text(const errinfo *e)
{
    return e && e->text ? e->text : "";
}

int msgnum(const errinfo *e)
{
    return e ? e->stx.msgnum : -1;
}

struct DispClient : ::testing::Test {
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        disp_set_attempt_pause(1);
        fake_now = 1000;
        fake_step = 0;
        pauses.clear();
        disp_clock_methods m = {now_fn, sleep_fn};
        disp_set_clock(&m);
        standin.reset(new disp_standin);
        ASSERT_NE(svc().port(), 0);
        svc().route();
    }
    void TearDown() override
    {
        disp_set_clock(nullptr);
        gsskrzmv1_set_ssnkey_source(nullptr);
        // The thread's cached clients go before the stand-in does.
        for (int s = 1; s <= 6; s++)
            disp_drop_clnt("localhost", s);
        standin.reset();
        rpc_lib_t_clean_afteruse();
    }
    disp_standin &svc() { return *standin; }
    std::unique_ptr<disp_standin> standin;
};

disp_op25_params *op25(const char *policy)
{
    auto *p = static_cast<disp_op25_params *>(disp_common_alloc_list(1, 25));
    p->jobid = 77;
    p->policy = xstrdup(policy);
    p->action_seq = xstrdup("wf");
    p->action = xstrdup("backup");
    return p;
}

} // namespace

TEST(DispDelay, DelaysGrowByHalfUpTo20Seconds)
{
    const unsigned int want[] = {100,  150,  225,  337,  505,   757,   1135,  1702,
                                 2553, 3829, 5743, 8614, 12921, 19381, 20000, 20000};
    unsigned int d = 0;
    for (unsigned int w : want) {
        d = disp_next_delay(d);
        EXPECT_EQ(d, w);
    }
    EXPECT_EQ(disp_next_delay(50), 100u);
    EXPECT_EQ(disp_next_delay(0xffffffffu), 20000u);
}

TEST_F(DispClient, ServicesAreSelectedOnceAndBadTypesRefused)
{
    CLIENT *c[7] = {nullptr};
    for (int s = 1; s <= 6; s++) {
        errinfo *e = disp_get_clnt("localhost", s, &c[s]);
        ASSERT_EQ(e, nullptr) << s << ": " << text(e);
        ASSERT_NE(c[s], nullptr);
    }
    CLIENT *again = nullptr;
    ASSERT_EQ(disp_get_clnt("LOCALHOST", 3, &again), nullptr); // names compare without case
    EXPECT_EQ(again, c[3]);
    {
        std::lock_guard<std::mutex> g(svc().mutex);
        EXPECT_EQ(svc().selected, (std::vector<int>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(svc().pings, 1);
    }
    struct {
        int service;
        int msg;
    } refused[] = {{0, 98738}, {7, 98738}, {-1, 98738}};
    for (auto &r : refused) {
        CLIENT *x = nullptr;
        errinfo *e = disp_get_clnt("localhost", r.service, &x);
        EXPECT_EQ(msgnum(e), r.msg) << r.service;
        EXPECT_EQ(x, nullptr);
        EXPECT_EQ(msgnum(disp_drop_clnt("localhost", r.service)), r.msg);
    }
    EXPECT_EQ(msgnum(disp_select_service(0, c[1])), 98741);
    EXPECT_NE(text(disp_select_service(7, c[1])).find("(7)"), std::string::npos);
    EXPECT_EQ(msgnum(disp_select_service(1, nullptr)), 98742);
    EXPECT_EQ(msgnum(disp_get_clnt("", 1, &again)), 98735);
    // A daemon that grants another service: the client is not kept.
    svc().grant_offset = 1;
    ASSERT_EQ(disp_drop_clnt("localhost", 2), nullptr);
    CLIENT *x = nullptr;
    errinfo *e = disp_get_clnt("localhost", 2, &x);
    EXPECT_EQ(msgnum(e), 98743);
    EXPECT_EQ(text(e), "Dispatcher: requested 2 but obtained service type (3).");
    EXPECT_EQ(x, nullptr);
}

TEST_F(DispClient, RequestDoneAtTheFirstReplyIsEndedWithoutPolls)
{
    disp_op25_params *p = op25("gold");
    disp_op25_ret *ret = nullptr;
    errinfo *e = disp_op25_request("localhost", 100000, p, &ret);
    ASSERT_EQ(e, nullptr) << text(e);
    EXPECT_TRUE(pauses.empty());
    ASSERT_NE(ret, nullptr);
    EXPECT_STREQ(ret->policy, "gold");
    EXPECT_STREQ(ret->pool, "Default");
    EXPECT_EQ(ret->browse, 1000);
    EXPECT_EQ(ret->retention, 2000);
    EXPECT_STREQ(p->label, "None"); // a record without a label goes out with "None"
    {
        std::lock_guard<std::mutex> g(svc().mutex);
        ASSERT_EQ(svc().calls.size(), 1u);
        EXPECT_EQ(svc().calls[0].proc, 115u);
        EXPECT_EQ(svc().calls[0].id, 0);
        EXPECT_EQ(svc().calls[0].label, "None");
        EXPECT_EQ(svc().calls[0].policy, "gold");
        EXPECT_EQ(svc().ended, (std::vector<int64_t>{0x1234567}));
    }
    disp_common_free(ret);
    disp_common_free(p);
}

TEST_F(DispClient, RunningRequestIsPolledWithGrowingDelays)
{
    svc().polls = 5;
    disp_op25_params *p = op25("silver");
    p->label = xstrdup("mine");
    void *ret = nullptr;
    errinfo *e = disp_common_request("localhost", 25, 3600, p, &ret, 1);
    ASSERT_EQ(e, nullptr) << text(e);
    EXPECT_EQ(pauses, (std::vector<unsigned int>{100, 150, 225, 337, 505}));
    EXPECT_STREQ(p->label, "mine");
    {
        std::lock_guard<std::mutex> g(svc().mutex);
        ASSERT_EQ(svc().calls.size(), 6u);
        EXPECT_EQ(svc().calls[0].label, "mine");
        for (size_t i = 1; i < svc().calls.size(); i++) {
            EXPECT_EQ(svc().calls[i].id, 0x1234567); // polls carry the identifier
            EXPECT_EQ(svc().calls[i].label, "");     // and an empty record
        }
        EXPECT_EQ(svc().ended.size(), 1u);
    }
    ASSERT_NE(ret, nullptr);
    disp_common_free(ret);
    disp_common_free(p);
}

TEST_F(DispClient, RequestPastItsTimeOutFails)
{
    struct {
        int32_t timeout;
        size_t pauses;
    } cases[] = {{0, 1}, {2, 3}}; // exactly T seconds is not yet a time-out
    for (auto &c : cases) {
        svc().polls = 1000;
        fake_step = 1;
        pauses.clear();
        disp_op25_params *p = op25("slow");
        void *ret = nullptr;
        errinfo *e = disp_common_request("localhost", 25, c.timeout, p, &ret, 1);
        EXPECT_EQ(msgnum(e), 107888) << c.timeout;
        EXPECT_EQ(text(e), "Dispatcher: Request timed out\n");
        EXPECT_EQ(e ? e->code : 0, 52000);
        EXPECT_EQ(pauses.size(), c.pauses) << c.timeout;
        EXPECT_NE(ret, nullptr); // the last reply's list is the caller's
        disp_common_free(ret);
        disp_common_free(p);
    }
    std::lock_guard<std::mutex> g(svc().mutex);
    EXPECT_EQ(svc().ended.size(), 2u);
}

TEST_F(DispClient, FailedRequestComposesItsTextAndStillEnds)
{
    svc().final_status = 2;
    svc().record_errors = true;
    svc().status_error = true;
    disp_op25_params *p = op25("bad");
    disp_op25_ret *ret = nullptr;
    errinfo *e = disp_op25_request("localhost", 60, p, &ret);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(text(e), "job broke; first failed; third failed");
    EXPECT_EQ(e->code, 33003); // the highest severity digit among the records' errors
    ASSERT_NE(ret, nullptr);
    {
        std::lock_guard<std::mutex> g(svc().mutex);
        EXPECT_EQ(svc().ended.size(), 1u);
    }
    disp_common_free(ret);
    disp_common_free(p);
    // Submit only: the first reply's failure, no end of the request.
    e = disp_common_submit("localhost", 25, (p = op25("bad")));
    EXPECT_EQ(text(e), "job broke; first failed; third failed");
    disp_common_free(p);
    std::lock_guard<std::mutex> g(svc().mutex);
    EXPECT_EQ(svc().ended.size(), 1u);
}

TEST_F(DispClient, ReplyChecksAndEndOfRequestErrors)
{
    svc().drop_full_status = true;
    disp_op25_params *p = op25("x");
    void *ret = nullptr;
    errinfo *e = disp_common_request("localhost", 25, 60, p, &ret, 0);
    EXPECT_EQ(msgnum(e), 98722);
    disp_common_free(ret);
    disp_id zero = {0, 5};
    EXPECT_EQ(msgnum(disp_common_end_request("localhost", &zero, 25)), 98724);
    EXPECT_EQ(msgnum(disp_common_request("localhost", 43, 60, p, &ret, 1)), 98721);
    EXPECT_EQ(msgnum(disp_common_request("localhost", 25, 60, nullptr, &ret, 1)), 98721);
    disp_common_free(p);
    attrlist a = nullptr;
    attrlist_add(&a, "present", "yes");
    const char *v = nullptr;
    EXPECT_EQ(attrlist_require_value(a, "present", &v), nullptr);
    EXPECT_STREQ(v, "yes");
    e = attrlist_require_value(a, "absent", &v);
    EXPECT_EQ(msgnum(e), 662);
    EXPECT_EQ(text(e), "Attribute 'absent' is missing or corrupted");
    attrlist_free(a);
}

TEST_F(DispClient, ClientThatNoLongerAnswersItsPingIsReplaced)
{
    CLIENT *first = nullptr, *second = nullptr;
    ASSERT_EQ(disp_get_clnt("localhost", 2, &first), nullptr);
    svc().ping_fails = true;
    errinfo *e = disp_get_clnt("localhost", 2, &second);
    ASSERT_EQ(e, nullptr) << text(e);
    ASSERT_NE(second, nullptr);
    std::lock_guard<std::mutex> g(svc().mutex);
    EXPECT_EQ(svc().selected, (std::vector<int>{2, 2})); // a new connection, selected again
    EXPECT_EQ(svc().pings, 1);
}

TEST_F(DispClient, NoServerNamedMeansTheThreadsServerElseThisInstallationsHost)
{
    // No backup server on the thread: the installation's server host is asked, not refused as unnamed.
    bxr_t *t = get_bxr_t_varp();
    ASSERT_EQ(t->bxr_server, nullptr);
    CLIENT *c = nullptr;
    errinfo *e = disp_get_clnt(nullptr, 1, &c);
    EXPECT_NE(msgnum(e), 98735) << text(e);
    ASSERT_NE(t->disp_conns, nullptr);
    EXPECT_STREQ(t->disp_conns->server, bxr_getserverhost());
    if (c == nullptr) { // nothing answers there: a failure, never a silent empty client
        EXPECT_NE(e, nullptr);
    }
    disp_drop_clnt(bxr_getserverhost(), 1);
    // With the thread's server set, that one is used.
    t->bxr_server = xstrdup("localhost");
    ASSERT_EQ(disp_get_clnt(nullptr, 1, &c), nullptr);
    EXPECT_NE(c, nullptr);
    free(t->bxr_server);
    t->bxr_server = nullptr;
}
