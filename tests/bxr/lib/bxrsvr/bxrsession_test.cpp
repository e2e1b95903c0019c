// The backup server session through the daemon stand-in on 127.0.0.1 (found
// through the thread's port-mapper cache, credentials from the
// authentication stand-in): a save session started, fed and ended with the
// start record and bodies checked on the daemon's side; a refused start; the
// wait for an approved save time 999 and 1000 seconds ahead on a faked clock
// (and ended early by the quit flag); the
// calls that need a connection without one; and bxr_end with no session.
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/bxrsvr/bxrd_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/bxr/lib/support/unixauth.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

time_t fake_now;
uint64_t slept;
time_t clock_now()
{
    return fake_now;
}
void sleep_one()
{
    slept++;
    if (slept == 5 && getenv("KPT_QUIT_AT_5")) Quit = 1;
}

using kptest::no_session_key;

// Every peer allows AUTH_UNIX alone: the stand-in holds no key of its own.
using kptest::unix_table;

struct BxrSession : ::testing::Test {
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        auth.route();
        set_global_auth_methods(&unix_table);
        krzm_authinit(nullptr, "bxrd", 1, nullptr); // the save front end's application id
        ASSERT_GT(bxrd.port, 0);
        populate_pmaps(BXRPROG, BXRVERS, 6, bxrd.port, 0);
        fake_now = 1700000000;
        slept = 0;
        Quit = 0;
        bxr_session_set_clock(clock_now, sleep_one);
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        server_type = bxr_backup_server_type_get();
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
    }
    void TearDown() override
    {
        bxr_backup_server_type_set(server_type);
        bxr_exit();
        set_global_auth_methods(nullptr);
        bxr_session_set_clock(nullptr, nullptr);
        Quit = 0;
        unsetenv("BXR_DIR_PATH");
        bxrd_.reset();
        auth_.reset();
        rpc_lib_t_clean_afteruse();
    }
    // Starts a save session with suggested time fake_now; returns the error.
    errinfo *start(int64_t *t, attrlist attrs = nullptr)
    {
        *t = fake_now;
        uint64_t esize = 3000;
        return bxr_start("hostA", "/data", 1, CTX_SAVE, 0, 0, t, &esize, 2, attrs, 0, 0, nullptr);
    }
    // Named first: the stand-ins' start-up already resolves the local host.
    struct names {
        names() { kptest::name_v6_loopback(); }
    } names_;
    kptest::tempdir dir;
    int server_type = 0; // the process's server kind before the case
    // Stopped in TearDown, before the thread's RPC state is cleaned.
    std::unique_ptr<kptest::auth_standin> auth_{new kptest::auth_standin};
    std::unique_ptr<bxrtest::bxrd_standin> bxrd_{new bxrtest::bxrd_standin};
    kptest::auth_standin &auth = *auth_;
    bxrtest::bxrd_standin &bxrd = *bxrd_;
};

// The acceptance suite of the session through the server.
using BxrSessionAcceptance = BxrSession;

TEST_F(BxrSessionAcceptance, ThroughTheServer)
{
    bxrd.approved = fake_now;
    errinfo *ie = bxr_init("localhost");
    ASSERT_EQ(ie, nullptr) << ie->code << " " << ie->text;
    EXPECT_STREQ(bxr_get_server(), "localhost");
    attrlist caller = attrlist_build("volume pool", "Default", nullptr, nullptr);
    int64_t t = 0;
    errinfo *e = start(&t, caller);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(t, fake_now);
    EXPECT_EQ(bxr_get_sstime(), fake_now);
    EXPECT_STREQ(bxr_get_clientname(), "hostA");
    // The caller's list is unchanged; the server got CLIENT_SAVETIME.
    EXPECT_EQ(attrlist_find(caller, "saveset features"), nullptr);
    attrlist_free(caller);
    std::string bodies[3] = {"one", std::string(5000, 'x'), std::string("\0\1\2", 3)};
    for (auto &b : bodies) {
        bxrtest::body body{b};
        e = bxr_save(bxrtest::xdr_body, &body);
        ASSERT_EQ(e, nullptr) << e->text;
    }
    ctxstatus_v2 st;
    e = bxr_end(&st);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(st.cs_nfiles, 3);
    EXPECT_EQ(st.cs_size, 5006u);
    EXPECT_EQ(bxr_get_server(), nullptr); // released

    std::lock_guard<std::mutex> g(bxrd.mutex);
    EXPECT_EQ(bxrd.client, "hostA");
    EXPECT_EQ(bxrd.features, std::vector<std::string>{"CLIENT_SAVETIME"});
    EXPECT_EQ(bxrd.start.level_plus, 5u);
    EXPECT_EQ(bxrd.start.estsize, 3000u);
    EXPECT_STREQ(bxrd.start.name, "/data");
    ASSERT_EQ(bxrd.bodies.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(bxrd.bodies[i], bodies[i]);
    for (long s : bxrd.body_sessids)
        EXPECT_EQ(s, 4711);
    EXPECT_EQ(bxrd.ended, 4711);
}

TEST_F(BxrSession, RefusedStartReturnsTheServersError)
{
    bxrd.fail = true;
    ASSERT_EQ(bxr_init("localhost"), nullptr);
    int64_t t = 0;
    errinfo *e = start(&t);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 98100);
    err_free(e);
    // The end of a refused start fails with the start's error and releases the binding; an end
    // after that has nothing to end and only releases.
    ctxstatus_v2 st;
    memset(&st, 0xff, sizeof st);
    e = bxr_end(&st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 98100);
    err_free(e);
    EXPECT_EQ(st.cs_nfiles, 0);
    EXPECT_EQ(bxr_get_server(), nullptr);
    EXPECT_EQ(bxr_end(&st), nullptr);
    // A start that the server accepts after a refused one ends as any other.
    bxrd.fail = false;
    ASSERT_EQ(bxr_init("localhost"), nullptr);
    e = start(&t);
    ASSERT_EQ(e, nullptr) << e->text;
    e = bxr_end(&st);
    EXPECT_EQ(e, nullptr) << (e != nullptr ? e->text : "");
    err_free(e);
    // So does one after a refused start that was released by hand.
    bxrd.fail = true;
    ASSERT_EQ(bxr_init("localhost"), nullptr);
    err_free(start(&t));
    bxr_exit();
    EXPECT_EQ(bxr_end(&st), nullptr);
}

TEST_F(BxrSession, WaitForTheApprovedSaveTime)
{
    struct {
        int64_t ahead;
        bool marker;
        bool quit;
        uint64_t sleeps;
        bool message;
    } cases[] = {
        {999, false, false, 999, false},
        {1000, false, false, 1000, true},
        {1000, false, true, 5, true}, // the run's quit flag ends the wait
        {0, false, false, 0, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.ahead);
        // The marker file's case is left out: the debug folder of this installation kind lies
        // outside the test's own folder.
        if (c.quit)
            setenv("KPT_QUIT_AT_5", "1", 1);
        else
            unsetenv("KPT_QUIT_AT_5");
        slept = 0;
        Quit = 0;
        bxrd.approved = fake_now + c.ahead;
        ASSERT_EQ(bxr_init("localhost"), nullptr);
        int64_t t = 0;
        kptest::fdcapture err(2, dir.file("stderr"));
        errinfo *e = start(&t);
        std::string said = err.finish();
        ASSERT_EQ(e, nullptr) << e->text;
        EXPECT_EQ(t, fake_now + c.ahead);
        EXPECT_EQ(slept, c.sleeps);
        EXPECT_EQ(said.find("outrageous time difference") != std::string::npos, c.message) << said;
        EXPECT_EQ(said.find("not doing excessive") != std::string::npos, c.marker) << said;
        if (c.message) {
            EXPECT_NE(said.find("of 1000 seconds"), std::string::npos) << said;
        }
        bxr_exit();
    }
    unsetenv("KPT_QUIT_AT_5");
}

TEST_F(BxrSession, CallsWithoutAConnection)
{
    int64_t t = 0;
    errinfo *e = start(&t);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "No current connection");
    err_free(e);
    bxrtest::body b{"x"};
    e = bxr_save(bxrtest::xdr_body, &b);
    ASSERT_NE(e, nullptr);
    err_free(e);
    // A server that is not there: the creation error, nothing kept.
    e = bxr_init("localhost");
    ASSERT_EQ(e, nullptr);
    bxr_exit();
    get_bxr_t_varp()->si_mode = 1;
    e = bxr_save(bxrtest::xdr_body, &b);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 55000);
    err_free(e);
    get_bxr_t_varp()->si_mode = 0;
}

TEST_F(BxrSession, InitTwiceKeepsTheCallout)
{
    ASSERT_EQ(bxr_init("localhost"), nullptr);
    int calls = 0;
    bxr_set_callout([](void *a) { ++*static_cast<int *>(a); }, &calls, 1, 0);
    ASSERT_EQ(bxr_init("localhost"), nullptr); // direct flag clear: reconnects
    bxr_callout c;
    bxr_get_callout(&c);
    EXPECT_EQ(c.arg, &calls);
    EXPECT_EQ(c.interval_sec, 1);
}

// A refused direct set-up falls back to the save through the server only for RPC errors of a severity
// other than 3 and 4, and never for a synthetic full.
TEST(BxrSessionFallBack, OnlyWhenTheErrorAllows)
{
    struct {
        int code;
        int synthetic;
        bool falls_back;
    } cases[] = {{22013, 0, true},  {25012, 0, true},  {20001, 0, true},  {23013, 0, false},
                 {24013, 0, false}, {55013, 0, false}, {12012, 0, false}, {22013, 1, false}};
    for (auto &c : cases) {
        errinfo *e = err_setstr(ERR_TYPE_RPC, c.code, "refused");
        e->code = c.code;
        EXPECT_EQ(bxr_direct_falls_back(e, c.synthetic), c.falls_back ? 1 : 0)
            << c.code << " " << c.synthetic;
        err_free(e);
    }
}

} // namespace
