// The resource-manager connection against a stand-in resource manager on
// 127.0.0.1: connect and authentication, the probes of the optional
// procedures (present and absent, again after a reconnect), one-way reports,
// the three retry classes on a faked wait (bounded gives up after four
// attempts, persistent waits 0, 1, 2, 3, 4, 5, 5 seconds until the stand-in
// starts, a cancelled run ends the persistent loop), the repeat table on a
// faked clock, batch errors, and the session record functions.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/rm/rmclnt.h"
#include "bxr/lib/rm/rmconn.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/rm/rm_standin.h"
#include "tests/support/loopback_names.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>

using rmtest::rm_standin;

namespace
{

std::vector<unsigned> Waits;
// Runs inside the client's retry loop, between two attempts. SetUp clears it, because a hook may
// have captured a fixture that no longer exists.
std::function<void()> OnWait;
// Moved forward by tests and not reset between them; only differences in time matter, as the
// repeat table is emptied for each test.
time_t Now = 1700000000;

void fake_wait(unsigned s)
{
    // Logged before the hook runs, so the hook sees a size that counts the current wait. Nothing
    // sleeps here, so 0+1+2+3+4+5+5 = 20 seconds of retries cost no time.
    Waits.push_back(s);
    if (OnWait) OnWait();
}

time_t fake_clock(void)
{
    return Now;
}

structext *text(const char *t)
{
    return msg_structext_create(0, "%s", STX_KIND_TEXT, t);
}

class RmConn : public ::testing::Test
{
  protected:
    // Leaves the client switched on, with no connection target that answers. A test that wants a
    // server must call serve().
    void SetUp() override
    {
        kptest::name_v6_loopback();
        set_auth_flavour_creators(nullptr, nullptr); // only the weak flavours: no credentials here
        bxrrm_set_create(rmtest::create_local);
        bxrrm_set_wait(fake_wait);
        bxrrm_set_clock(fake_clock);
        // The table outlives a test. Without this, a "Media" event of an earlier test could count
        // as a repeat and not be sent.
        bxrrm_repeat_reset();
        Waits.clear();
        OnWait = nullptr;
        rmtest::Creates = 0;
        rmtest::Port = dead.port;
        bxrrm_control(1);
    }
    void TearDown() override
    {
        bxrrm_control(1);
        bxrrm_close();
        // The cancel flag stays set once raised, and would end the persistent calls of the next
        // test at once.
        bxrrm_cancel_retries(0);
        bxrrm_set_create(nullptr);
        bxrrm_set_wait(nullptr);
        bxrrm_set_clock(nullptr);
        bxrrm_repeat_reset();
    }
    // Starts a stand-in and points the client at it.
    rm_standin &serve(std::set<uint32_t> refuse = {})
    {
        // The new object is built before reset deletes the old one, whose destructor would then
        // clear the shared self pointer. Callers that serve twice call rm.reset() first.
        rm.reset(new rm_standin(refuse));
        rmtest::Port = rm->port;
        return *rm;
    }
    // A synchronous call on the connection: the stand-in has handled every one-way request sent before.
    void barrier() { ASSERT_TRUE(clntrm_null_2(bxrrm_get_handle())); }
    rmtest::dead_port dead;
    std::unique_ptr<rm_standin> rm;
};

// While switched off, bxrrm_host still reports success and the other calls return 0 or null, even
// for null records. Zero creates shows that no connection was tried.
TEST_F(RmConn, OffDoesNothingAndOpensNoSocket)
{
    bxrrm_control(0);
    EXPECT_EQ(bxrrm_host("somewhere"), 1);
    rm_mount m{}, r{};
    EXPECT_EQ(rm_need(0, &m, nullptr, &r), nullptr);
    EXPECT_EQ(bxrrm_session(nullptr), 0);
    EXPECT_EQ(bxrrm_newsession(nullptr, nullptr), 0u);
    EXPECT_EQ(bxrrm_batch_error(nullptr, 0), nullptr);
    EXPECT_EQ(bxrrm_get_handle(), nullptr);
    EXPECT_EQ(rmtest::Creates, 0);
}

TEST_F(RmConn, ConnectsWithClearedTimeoutAndDropsOnClose)
{
    serve();
    ASSERT_EQ(bxrrm_host(nullptr), 1);
    CLIENT *c = bxrrm_get_handle();
    ASSERT_NE(c, nullptr);
    // Starts as a value the call should replace, so an unwritten result is noticed.
    int mode = -1;
    ASSERT_TRUE(CLNT_CONTROL(c, CLGET_TIMEOUT_MODE, &mode));
    EXPECT_EQ(mode, CLNTTCP_TIMEOUT_NONE);
    EXPECT_EQ(bxrrm_handle_is_server(), 1); // no host stored: this host
    bxrrm_close();
    EXPECT_EQ(bxrrm_get_handle(), nullptr);
    EXPECT_EQ(bxrrm_handle_is_server(), 0);
}

// A handle passed to bxrrm_set_handle stays the caller's: closing only forgets it, so the test
// must destroy it.
TEST_F(RmConn, SetHandleIsNeverDestroyedHere)
{
    serve();
    CLIENT *mine = rmtest::create_local(nullptr);
    ASSERT_NE(mine, nullptr);
    bxrrm_set_handle("peer", mine);
    EXPECT_EQ(bxrrm_get_handle(), mine);
    EXPECT_STREQ(get_bxr_t_varp()->rm_host, "peer");
    bxrrm_close();
    EXPECT_EQ(bxrrm_get_handle(), nullptr);
    EXPECT_TRUE(clntrm_null_2(mine)); // still usable: it was not destroyed
    clnt_destroy_with_auth(&mine);
}

TEST_F(RmConn, SessionsAndNeedsTravel)
{
    rm_standin &s = serve();
    rm_session_v3 sess{};
    sess.rs_text1 = (char *)"client-a";
    // No bxrrm_host call comes first; the request opens the connection itself.
    EXPECT_EQ(bxrrm_newsession(&sess, nullptr), 4711u);
    EXPECT_EQ(sess.rs_id, 4711u);
    EXPECT_EQ(bxrrm_session(&sess), 1);
    rm_mount m{}, r{};
    m.mt_text1 = (char *)"vol-1";
    rm_mount *got = rm_need(0, &m, nullptr, &r);
    ASSERT_EQ(got, &r); // no selection: an empty one is sent
    EXPECT_STREQ(r.mt_text1, "granted save");
    // The reply's strings were allocated by decoding and belong to the caller, so they are
    // released before r is filled again.
    __krzm_xdr_free(xdr_untyped<rm_mount, xdr_rm_mount>, &r);
    got = rm_need(1, &m, nullptr, &r);
    ASSERT_EQ(got, &r);
    EXPECT_STREQ(r.mt_text1, "granted recover");
    __krzm_xdr_free(xdr_untyped<rm_mount, xdr_rm_mount>, &r);
    EXPECT_EQ(bxrrm_last_update_time("a", "b"), 1234567u);
    ASSERT_NO_FATAL_FAILURE(barrier());
    std::lock_guard<std::mutex> g(s.mutex);
    EXPECT_EQ(s.last_sessid, 4711u);
}

// The event procedure follows the two probes; the attribute list goes only with an extended form.
TEST_F(RmConn, EventUsesTheRichestProcedureTheServerHas)
{
    // All four combinations of the two probes, with the procedure the client should pick for each.
    struct row {
        bool async, ext;
        uint32_t proc;
    } rows[] = {{true, true, RM_EVENT_ASYNC_EXT},
                {true, false, RM_EVENT_ASYNC},
                {false, true, RM_EVENT_EXT},
                {false, false, RM_EVENT}};
    for (const row &w : rows) {
        std::set<uint32_t> refuse;
        if (!w.async) refuse.insert(RM_DOES_MORE_ASYNC);
        // Refusing RM_EVENT_EXT alone is enough to turn off both extended forms:
        // RM_EVENT_ASYNC_EXT is still served, yet the client must not use it.
        if (!w.ext) refuse.insert(RM_EVENT_EXT);
        rm_standin &s = serve(refuse);
        attrlist al = nullptr;
        attrlist_add(&al, "key", "value");
        rm_event e{};
        e.rm_comp = (char *)"Media";
        e.rm_prio = P_NOTICE;
        EXPECT_EQ(bxrrm_event_ext(A_POST, &e, al), 1);
        ASSERT_NO_FATAL_FAILURE(barrier());
        std::vector<uint32_t> seen = s.seen();
        ASSERT_FALSE(seen.empty());
        // The last entry is the RM_NULL of the barrier, so the event is the one before it.
        EXPECT_EQ(seen[seen.size() - 2], w.proc) << w.async << w.ext;
        {
            std::lock_guard<std::mutex> g(s.mutex);
            EXPECT_EQ(s.comps.back(), "Media");
            EXPECT_EQ(s.actions.back(), (uint32_t)A_POST);
            // Plain forms record nothing in attrs_present, and back() on an empty vector is
            // undefined.
            if (w.ext) {
                EXPECT_EQ(s.attrs_present.back(), 1);
            }
        }
        attrlist_free(al);
        bxrrm_close();
        rm.reset();
    }
}

TEST_F(RmConn, ProbeRunsOncePerConnectionAndAgainAfterAReconnect)
{
    rm_standin &s = serve({RM_DOES_MORE_ASYNC});
    vol_t v{};
    EXPECT_EQ(rm_label_done(1, 2, &v, "label", 5, 6), 1);
    EXPECT_EQ(rm_label_done(1, 2, &v, "label", 5, 6), 1);
    ASSERT_NO_FATAL_FAILURE(barrier());
    // -1 means the server was asked and lacks the procedure; 0, seen after the close below, means
    // not asked yet.
    EXPECT_EQ(get_bxr_t_varp()->rm_has_async, -1);
    // The refused probe is not recorded; two synchronous label calls are.
    EXPECT_EQ(s.seen(), (std::vector<uint32_t>{RM_LABEL_DONE, RM_LABEL_DONE, RM_NULL}));
    bxrrm_close();
    EXPECT_EQ(get_bxr_t_varp()->rm_has_async, 0);
    rm.reset();
    rm_standin &s2 = serve();
    EXPECT_EQ(rm_label_done(1, 2, &v, "label", 5, 6), 1);
    ASSERT_NO_FATAL_FAILURE(barrier());
    // The new server is asked once more and now accepts, so the label goes out in the async form.
    EXPECT_EQ(s2.seen(), (std::vector<uint32_t>{RM_DOES_MORE_ASYNC, RM_LABEL_DONE_ASYNC, RM_NULL}));
}

TEST_F(RmConn, LabelDoneSendsTheVolumeWithoutItsSaveSets)
{
    rm_standin &s = serve();
    kpui_t ids[2] = {};
    vol_t v{};
    v.v_ssids.ssids_t_len = 2;
    v.v_ssids.ssids_t_val = ids;
    EXPECT_EQ(rm_label_done(7, 8, &v, "labelled", 9, 10), 1);
    ASSERT_NO_FATAL_FAILURE(barrier());
    std::lock_guard<std::mutex> g(s.mutex);
    EXPECT_EQ(s.words, (std::vector<uint32_t>{7, 8, 0, 10}));
    EXPECT_EQ(s.last_text, "labelled");
    EXPECT_EQ(v.v_ssids.ssids_t_len, 2u); // the caller's record is untouched
}

TEST_F(RmConn, AMessageLeavesTheTimeoutSetSoTheProbeAnswersNo)
{
    rm_standin &s = serve();
    ASSERT_EQ(bxrrm_host(nullptr), 1);
    // The message changes the timeout mode of the open handle. The probe after it does reach the
    // server, as the recorded list shows, but the client takes the answer as no and sends the
    // label synchronously.
    bxrrm_message(text("hello"), "client");
    vol_t v{};
    EXPECT_EQ(rm_label_done(1, 2, &v, "x", 0, 0), 1);
    ASSERT_NO_FATAL_FAILURE(barrier());
    EXPECT_EQ(get_bxr_t_varp()->rm_has_async, -1);
    EXPECT_EQ(s.seen(), (std::vector<uint32_t>{RM_ERROR, RM_DOES_MORE_ASYNC, RM_LABEL_DONE, RM_NULL}));
}

TEST_F(RmConn, ProgressV2FallsBackToTheMultiForm)
{
    for (bool has : {true, false}) {
        rm_standin &s = serve(has ? std::set<uint32_t>{} : std::set<uint32_t>{RM_HAS_PROGRESS_2});
        rm_progress_v2 p{};
        p.pg_count1 = 0x100000005ull;
        bxrrm_progress_v2(&p);
        // The second call shows that the probe's answer is remembered: the expected list has one
        // RM_HAS_PROGRESS_2 and two reports.
        bxrrm_progress_v2(&p);
        ASSERT_NO_FATAL_FAILURE(barrier());
        std::vector<uint32_t> want =
            has ? std::vector<uint32_t>{RM_HAS_PROGRESS_2, RM_PROGRESS_2, RM_PROGRESS_2, RM_NULL}
                : std::vector<uint32_t>{RM_PROGRESS_MULTI, RM_PROGRESS_MULTI, RM_NULL};
        EXPECT_EQ(s.seen(), want);
        std::lock_guard<std::mutex> g(s.mutex);
        // The multi form keeps the low 32 bits of a 64-bit counter.
        EXPECT_EQ(s.words, (std::vector<uint32_t>{has ? 1u : 0u, 5}));
        bxrrm_close();
        rm.reset();
    }
}

TEST_F(RmConn, BoundedClassGivesUpAfterFourAttempts)
{
    bxrrm_update_ssn_prog_directly(12, nullptr);
    EXPECT_EQ(rmtest::Creates, 4);
    // There are as many waits as attempts, so the client also waits after the fourth failure
    // before giving up.
    EXPECT_EQ(Waits, (std::vector<unsigned>{0, 1, 2, 3}));
    EXPECT_EQ(bxrrm_get_handle(), nullptr);
}

TEST_F(RmConn, BestEffortEndsAtTheFirstFailedConnect)
{
    rm_devop d{};
    bxrrm_devop(&d);
    rm_event e{};
    e.rm_comp = (char *)"Media";
    bxrrm_error(&e);
    // Two calls with one attempt each. The check stands before bxrrm_last_update_time, which may
    // connect as well.
    EXPECT_EQ(rmtest::Creates, 2);
    EXPECT_TRUE(Waits.empty());
    EXPECT_EQ(bxrrm_last_update_time("a", "b"), 0u);
}

TEST_F(RmConn, PersistentClassWaitsUntilTheServerStarts)
{
    OnWait = [this] {
        // The server appears during the seventh wait, so seven attempts fail and the eighth
        // succeeds: 8 creates against 7 waits.
        if (Waits.size() == 7) serve();
    };
    rm_session_v3 sess{};
    sess.rs_id = 99;
    EXPECT_EQ(bxrrm_session(&sess), 1);
    EXPECT_EQ(Waits, (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 5}));
    EXPECT_EQ(rmtest::Creates, 8);
    ASSERT_NO_FATAL_FAILURE(barrier());
    std::lock_guard<std::mutex> g(rm->mutex);
    EXPECT_EQ(rm->last_sessid, 99u);
}

TEST_F(RmConn, CancelEndsThePersistentLoopWithAnError)
{
    OnWait = [] {
        // Raised during the third wait. The loop ends when that wait returns, and the flag stays
        // up, so the two calls further down add no wait.
        if (Waits.size() == 3) bxrrm_cancel_retries(1);
    };
    rm_session_v3 sess{};
    EXPECT_EQ(bxrrm_session(&sess), 0);
    EXPECT_EQ(Waits.size(), 3u);
    rm_mount m{}, r{};
    EXPECT_EQ(rm_need(1, &m, nullptr, &r), nullptr);
    EXPECT_EQ(bxrrm_newsession(&sess, nullptr), 0u);
    EXPECT_EQ(Waits.size(), 3u); // cancelled: no further attempt
}

// A null record is not a connection failure, so even the persistent class returns 0 without
// waiting, although a server is listening.
TEST_F(RmConn, AMissingRecordEndsAPersistentCallAtOnce)
{
    serve();
    EXPECT_EQ(bxrrm_session(nullptr), 0);
    EXPECT_EQ(bxrrm_newsession(nullptr, nullptr), 0u);
    EXPECT_TRUE(Waits.empty());
}

TEST_F(RmConn, RepeatedErrorEventIsSentOnceWithinFiveSeconds)
{
    // Refuses the extended form, so the reports arrive as plain RM_ERROR and the expected list
    // holds one kind.
    rm_standin &s = serve({RM_EVENT_EXT});
    rm_event e{};
    e.rm_comp = (char *)"Media";
    e.rm_prio = P_NOTICE;
    e.rm_tag = 5;
    msg_structext_copy(text("tape full"), &e.rm_msg);
    // A shallow copy that shares the message with e, as does other below; only e's message is
    // freed at the end.
    rm_event same = e;
    same.rm_comp = (char *)"MEDIA"; // the component is compared ignoring case
    bxrrm_error(&e);
    bxrrm_error(&same);
    EXPECT_EQ(bxrrm_repeat_count(&e), 2);
    rm_event other = e;
    other.rm_prio = P_WARNING;
    bxrrm_error(&other); // another priority is another event
    // One second past the repeat window, so the entry has surely expired.
    Now += RM_REPEAT_SECONDS + 1;
    bxrrm_error(&e); // expired: sent again
    ASSERT_NO_FATAL_FAILURE(barrier());
    // Sent are the first event, the one with another priority and the one after expiry. The
    // upper-case repeat only raised the count to 2.
    EXPECT_EQ(s.seen(), (std::vector<uint32_t>{RM_ERROR, RM_ERROR, RM_ERROR, RM_NULL}));
    msg_structext_free(&e.rm_msg);
}

TEST_F(RmConn, ErrorsReportedWhileOffStillEnterTheTable)
{
    bxrrm_control(0);
    rm_event e{};
    e.rm_comp = (char *)"Media";
    bxrrm_error(&e);
    bxrrm_error(&e);
    // Counting does not depend on the switch: both errors are entered although neither is sent.
    EXPECT_EQ(bxrrm_repeat_count(&e), 2);
    EXPECT_EQ(rmtest::Creates, 0);
}

TEST_F(RmConn, NinthEventReplacesTheLowestCountExpiringFirst)
{
    bxrrm_control(0); // the table alone
    // The events differ only in their tag, which is enough to make them nine separate entries for
    // a table of eight.
    rm_event ev[9];
    for (int i = 0; i < 9; i++) {
        ev[i] = rm_event{};
        ev[i].rm_comp = (char *)"Media";
        ev[i].rm_tag = (unsigned long)i;
    }
    for (int i = 0; i < 8; i++) {
        if (i == 5) Now++; // entries 5 to 7 expire a second later
        bxrrm_error(&ev[i]);
    }
    // Leaves entries 2 and 5 as the only ones with count 1. Entry 2 was made a second earlier, so
    // it is the one the ninth event pushes out.
    for (int i = 0; i < 8; i++)
        if (i != 2 && i != 5) bxrrm_error(&ev[i]); // counts 2, except entries 2 and 5
    bxrrm_error(&ev[8]);
    // A count of 0 means that the event is no longer in the table.
    EXPECT_EQ(bxrrm_repeat_count(&ev[2]), 0); // count 1 and the earlier expiry of the two
    EXPECT_EQ(bxrrm_repeat_count(&ev[5]), 1);
    EXPECT_EQ(bxrrm_repeat_count(&ev[8]), 1);
    EXPECT_EQ(bxrrm_repeat_count(&ev[0]), 2);
}

// Three cases in turn: a server that answers the batch, one that lacks the procedure so that each
// entry travels as its own error, and no server at all.
TEST_F(RmConn, BatchErrorRepliesFallsBackAndGivesUp)
{
    auto list3 = [] {
        rm_event_lst *l = nullptr;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns
        // the list.
        for (const char *c : {"Media", "Index", "Server"})
            EXPECT_EQ(add_rm_event(&l, 1, 0, c, P_NOTICE, text(c)), nullptr);
        return l;
    };
    auto release = [](rm_event_lst *l) {
        // Frees the contents and the nodes that follow, but not the head, which needs its own
        // free.
        __krzm_xdr_free(xdr_untyped<rm_event_lst, xdr_rm_event_lst>, l);
        free(l);
    };
    {
        rm_standin &s = serve();
        rm_event_lst *l = list3();
        // A reply with code 0 is turned into a null result; only a non-zero code comes back as an
        // errinfo.
        EXPECT_EQ(bxrrm_batch_error(l, 1), nullptr);
        s.batch_code = 53777;
        errinfo *e = bxrrm_batch_error(l, 1);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, 53777);
        std::lock_guard<std::mutex> g(s.mutex);
        // Each of the two batches carries the whole list, so the three components appear twice in
        // order.
        EXPECT_EQ(s.comps,
                  (std::vector<std::string>{"Media", "Index", "Server", "Media", "Index", "Server"}));
        release(l);
    }
    bxrrm_close();
    rm.reset();
    {
        rm_standin &s = serve({RM_BATCH_ERROR, RM_EVENT_EXT});
        rm_event_lst *l = list3();
        EXPECT_EQ(bxrrm_batch_error(l, 1), nullptr);
        ASSERT_NO_FATAL_FAILURE(barrier());
        EXPECT_EQ(s.seen(), (std::vector<uint32_t>{RM_ERROR, RM_ERROR, RM_ERROR, RM_NULL}));
        release(l);
    }
    bxrrm_close();
    rm.reset();
    rmtest::Port = dead.port;
    rm_event_lst *l = list3();
    errinfo *e = bxrrm_batch_error(l, 1);
    ASSERT_NE(e, nullptr);
    // After the failed attempts the client makes up this error itself; with no host stored, its
    // text names localhost.
    EXPECT_EQ(e->code, 53001);
    EXPECT_NE(strstr(e->text, "localhost"), nullptr) << e->text;
    // The two earlier cases connected without waiting, so all four waits come from this call.
    EXPECT_EQ(Waits.size(), 4u);
    release(l);
}

TEST_F(RmConn, AddEventAppendsOrPrepends)
{
    rm_event_lst *l = nullptr;
    ASSERT_EQ(add_rm_event(&l, 1, 1, "Media", P_INFO, text("a")), nullptr);
    ASSERT_EQ(add_rm_event(&l, 1, 2, "Index", P_INFO, text("b")), nullptr);
    ASSERT_EQ(add_rm_event(&l, 0, 3, "Server", P_INFO, text("c")), nullptr);
    std::vector<unsigned long> tags;
    for (rm_event_lst *n = l; n; n = n->next)
        tags.push_back(n->rme_event.rm_tag);
    // A flag of 1 appends and 0 prepends: tags 1 and 2 are added at the end, then 3 goes in front.
    EXPECT_EQ(tags, (std::vector<unsigned long>{3, 1, 2}));
    EXPECT_EQ(l->rme_action, nullptr);
    __krzm_xdr_free(xdr_untyped<rm_event_lst, xdr_rm_event_lst>, l);
    free(l);
}

TEST_F(RmConn, ReportToAnotherServerEndsOnTheLocalHost)
{
    serve();
    bxrrm_report_event_to_server("elsewhere", text("m"), P_NOTICE, "Media");
    EXPECT_EQ(get_bxr_t_varp()->rm_host, nullptr);
    EXPECT_NE(bxrrm_get_handle(), nullptr);
    bxrrm_host("first");
    bxrrm_report_event_to_server("second", text("m"), P_NOTICE, "Media");
    EXPECT_STREQ(get_bxr_t_varp()->rm_host, "first");
}

TEST(RmSession, CopyAndUpdate)
{
    rm_session_v3 src{}, dst{};
    src.rs_id = 1;
    src.rs_text1 = (char *)"one";
    src.rs_text2 = (char *)" blank";
    src.rs_text7 = (char *)"seven";
    src.rs_count9 = 9;
    src.rs_int3 = 3;
    attrlist_add(&src.rs_attrs, "k", "v");
    copy_rm_session(&dst, &src);
    EXPECT_STREQ(dst.rs_text1, "one");
    // The pointers must differ: the copy owns its strings and attributes, and free_rm_session
    // releases them.
    EXPECT_NE(dst.rs_text1, src.rs_text1);
    EXPECT_NE(dst.rs_attrs, src.rs_attrs);
    EXPECT_EQ(dst.rs_count9, 9u);

    rm_session_v3 upd{};
    upd.rs_id = 1;
    // A text that starts with a blank is not taken over, so dst keeps "one".
    upd.rs_text1 = (char *)" skipped";
    upd.rs_text3 = (char *)"three";
    upd.rs_text7 = (char *)"not copied";
    upd.rs_count9 = 90;
    upd.rs_int3 = 30;
    // With matching ids only some members are updated: rs_text3 and rs_count9 change, while
    // rs_text7 and rs_int3 keep their values although upd sets them.
    update_rm_session(&dst, &upd);
    EXPECT_STREQ(dst.rs_text1, "one");
    EXPECT_STREQ(dst.rs_text3, "three");
    EXPECT_STREQ(dst.rs_text7, "seven");
    EXPECT_EQ(dst.rs_count9, 90u);
    EXPECT_EQ(dst.rs_int3, 3);
    // With a different id the update does nothing, so rs_count9 stays 90 and not 900.
    upd.rs_id = 2;
    upd.rs_count9 = 900;
    update_rm_session(&dst, &upd);
    EXPECT_EQ(dst.rs_count9, 90u);
    free_rm_session(&dst);
    EXPECT_EQ(dst.rs_text1, nullptr);
    EXPECT_EQ(dst.rs_attrs, nullptr);
    // The texts of src are literals; only its attribute list was allocated.
    attrlist_free(src.rs_attrs);
}

TEST(RmErrType, CodesMapToTypes)
{
    // 53012, 170005 and 179020 map to their last three digits, 12, 5 and 20, but 50120 to 50140
    // map to 16 and both 20000 and 39999 to 14. Codes with no type, zero and the negative ones
    // here give 999.
    struct row {
        int code, type;
    } rows[] = {{12, 12},    {53012, 12},  {170005, 5}, {179020, 20}, {50120, 16},
                {50130, 16}, {50140, 16},  {50170, 2},  {50171, 999}, {20000, 14},
                {39999, 14}, {60000, 999}, {-12, 999},  {-1012, 999}, {0, 999}};
    for (const row &r : rows) {
        errinfo e{};
        e.code = r.code;
        EXPECT_EQ(get_rm_err_type(&e), r.type) << r.code;
    }
    // A missing error record is accepted and gets the same type as an unknown code.
    EXPECT_EQ(get_rm_err_type(nullptr), 999);
}

} // namespace
