// The backup information of a multi-stream image backup and its session
// manager over the real client plug-in library: the record built from the
// information (policy or pool and a year's expiry), a missing required text
// refused with its message, and the library's refusals (a start without a
// pool, an end without a session) reported as error 6211 with its text.
// The current volume's identifier: the media daemon's device of the save set
// names its volume, the media database gives that volume's identifier.
#include "agent/backup/bbcapture/BBSessionMgr.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_clnt.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/clnt_tcp.h"
#include "tests/support/errcaught.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string>

TEST(BBSessionMgr, backup_information_needs_its_three_texts)
{
    kptest::tempdir dir;
    const char *a = "server", *b = "client", *c = "vol1";
    struct row {
        const char *t1, *t2, *t3;
    } missing[] = {{nullptr, b, c}, {a, nullptr, c}, {a, b, nullptr}};
    // Each row leaves out one of the three texts. A refusal is a null result plus the message on
    // descriptor 2, which is captured afresh for the row so that an earlier message cannot satisfy
    // the check.
    for (const row &r : missing) {
        kptest::fdcapture err(2, dir.file("err"));
        EXPECT_EQ(
            new_block_backup_info(r.t1, r.t2, r.t3, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
        EXPECT_NE(err.finish().find("Unable to construct the backup information from the given inputs"),
                  std::string::npos);
    }
    attrlist attrs = nullptr;
    attrlist_set(&attrs, "*BlockBasedBackup", "Yes");
    // The empty fourth text is accepted: only the first three arguments are required. The caller's
    // list is freed straight after this call, so the attribute read further down must come from
    // the record's own copy.
    block_backup_info *info = new_block_backup_info(a, b, c, "", 1, "x", "y", "pool1", nullptr, attrs);
    attrlist_free(attrs);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->cookie, 195824556u);
    EXPECT_EQ(info->one, 1);
    const int32_t values[6] = {2, 1, 0, 2, 0, 1};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(info->inner.values[i], values[i]);
    EXPECT_STREQ(attrlist_getvalue(info->inner.attrs, "*BlockBasedBackup"), "Yes");
    EXPECT_EQ(info->further, nullptr);
    free_block_backup_info(info);
    free_block_backup_info(nullptr);
}

TEST(BBSessionMgr, the_request_carries_a_policy_or_a_pool_with_a_year_to_keep)
{
    attrlist attrs = nullptr;
    attrlist_set(&attrs, "volume", "/dev/sdb1");
    // The two records differ in the fourth text, the policy, and the ninth, the job identifier.
    // Both name pool1, so the second one shows that a policy wins over a pool given beside it.
    block_backup_info *pool =
        new_block_backup_info("s", "c", "v", nullptr, 2, nullptr, nullptr, "pool1", nullptr, attrs);
    block_backup_info *policy =
        new_block_backup_info("s", "c", "v", "gold", 2, nullptr, nullptr, "pool1", "77", attrs);
    attrlist_free(attrs);
    {
        // The manager is handed the record but does not own it: the inner block ends the manager
        // first, and the test frees the record at the end.
        CBQBackupSessionMgr m(pool, "/data");
        EXPECT_EQ(m.Record(), nullptr);
        EXPECT_EQ(m.PrepareSession(), 0);
        const bqp_backup_in_st *r = m.Record();
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->server, "s");
        EXPECT_STREQ(r->client, "c");
        EXPECT_STREQ(r->preferred_volume_id, "v");
        EXPECT_STREQ(r->ssname, "/data");
        EXPECT_EQ(r->type, 1u);
        EXPECT_EQ(r->level, 2u);
        EXPECT_EQ(r->use_policy, 0);
        EXPECT_STREQ(r->pool, "pool1");
        // The bounds leave room for a year of 365 or 366 days and for seconds passing between the
        // two clock readings. A plain year of 31536000 seconds lies between 31449600 and 31708800.
        int64_t year = r->retention_time - kp_time(nullptr);
        EXPECT_GT(year, 364 * 86400);
        EXPECT_LT(year, 367 * 86400);
        EXPECT_STREQ(bqp_attr_list_get_value(r->params, "volume"), "/dev/sdb1");
    }
    {
        CBQBackupSessionMgr m(policy, "/data");
        m.PrepareSession();
        const bqp_backup_in_st *r = m.Record();
        EXPECT_EQ(r->use_policy, 1);
        EXPECT_STREQ(r->policy, "gold");
        EXPECT_STREQ(r->jobid, "77");
    }
    free_block_backup_info(pool);
    free_block_backup_info(policy);
}

TEST(BBSessionMgr, the_libraries_refusals_come_back_as_errors_and_nothing_counts_as_started)
{
    // Neither a policy nor a pool is given. PrepareSession still passes, and the refusal comes
    // with StartSession.
    block_backup_info *info =
        new_block_backup_info("127.0.0.1", "c", "v", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    CBQBackupSessionMgr m(info, "/data");
    m.PrepareSession();
    // Without a policy the library needs a pool.
    errinfo *e = kptest::caught([&] { m.StartSession(); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 6211);
    EXPECT_NE(e->text, nullptr);
    // A refused start must not leave the manager marked as started.
    EXPECT_FALSE(m.Started());
    err_free(e);
    // No session is open to end.
    e = kptest::caught([&] { m.CloseSession(); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 6211);
    err_free(e);
    free_block_backup_info(info);
}

namespace
{

// A media daemon on 127.0.0.1 whose device of every save set holds the named volume, or that fails.
struct device_daemon {
    // Static because dispatch is a plain callback without an object. The test sets it before a
    // lookup, and the daemon's thread reads it while answering.
    static const char *volume; // null: the daemon refuses the question
    std::thread thread;
    volatile int stop = 0;
    int port = 0;

    device_daemon()
    {
        // Holds the constructor back until the thread has stored the port, which the fixture reads
        // right afterwards.
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            // Port 0 lets the system pick a free port; the one chosen is read back from the
            // listener.
            SVCXPRT *l = svctcp_create_listener(0);
            bool ok = l != nullptr && svc_register_and_auth(l, MMD_PROG, 5, dispatch, 0, 0);
            port = ok ? l->xp_port : -1;
            // Set on failure too, with port at -1, so that the constructor returns and the
            // fixture's check on the port reports the problem instead of the test hanging.
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            __krzm_svc_unregister(MMD_PROG, 5);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
    }
    ~device_daemon()
    {
        // The flag has to be set before the join, since the serving loop runs until it sees it.
        stop = 1;
        thread.join();
    }

    static void dispatch(struct svc_req *rq, SVCXPRT *xprt)
    {
        if (rq->rq_proc != MM_GET_DEVICE_INFO_PROC) {
            __krzm_svcerr_noproc(xprt);
            return;
        }
        MM_GET_DEVICE_INFO_args a;
        // XDR decoding allocates a string where it finds a null pointer and writes through one
        // that is not null, so the arguments must start zeroed.
        memset(&a, 0, sizeof a);
        auto thunk = mmdbxdr::thunk<MM_GET_DEVICE_INFO_args, xdr_MM_GET_DEVICE_INFO_args>;
        if (!xprt->xp_ops->xp_getargs(xprt, thunk, &a)) {
            __krzm_svcerr_decode(xprt);
            return;
        }
        mm_device_info_reply r = {};
        char empty[] = "", password[] = "\x09\x07enc";
        // An XDR string has no form for a null pointer, so the texts this reply does not need
        // share one empty string. These arrays are locals and must last until the reply has been
        // sent.
        for (char **p : {&r.info.snode, &r.info.device, &r.info.dev_host, &r.info.media_type, &r.info.family,
                         &r.info.name1, &r.info.name2, &r.info.user, &r.info.ssfile, &r.info.appl_host,
                         &r.info.appl_path, &r.info.name4, &r.info.cert})
            *p = empty;
        r.info.password = password;
        r.info.volname = const_cast<char *>(volume != nullptr ? volume : "");
        if (volume == nullptr) {
            r.status = MM_FAILURE;
            r.err.code = 55000;
            r.err.text = const_cast<char *>("no device holds the save set");
        }
        __krzm_svc_sendreply(xprt, mmdbxdr::thunk<mm_device_info_reply, xdr_mm_device_info_reply>, &r);
        // Releases what decoding allocated in the arguments, with the same thunk that decoded
        // them.
        xprt->xp_ops->xp_freeargs(xprt, thunk, &a);
    }
};
const char *device_daemon::volume = nullptr;

struct CurrentVolume : mmdbtest::StandinTest {
    std::unique_ptr<device_daemon> daemon; // after the stand-in named the loopback addresses
    mm_handle handle = {};
    // At -1 the client creation opens a socket itself and stores its descriptor here.
    int sock = -1;
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StandinTest::SetUp());
        if (HasFatalFailure()) return;
        daemon.reset(new device_daemon);
        ASSERT_GT(daemon->port, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // With a port given, the client connects to it directly and asks no port mapper.
        sin.sin_port = htons((uint16_t)daemon->port);
        handle.clnt = __krzm_clnttcp_create((struct sockaddr *)&sin, MMD_PROG, 5, &sock, 0, 0);
        ASSERT_NE(handle.clnt, nullptr);
        handle.vers = 5;
        // The session's server is the one the media-database connection stands for.
        get_mif_t_varp()->server = strdup("backup.example");
        bxr_t *t = get_bxr_t_varp();
        // Allocated with strdup because TearDown releases it with free.
        t->bxr_server = strdup("backup.example");
        t->bxr_sc.bxr_mm_handle = &handle;
    }
    void TearDown() override
    {
        bxr_t *t = get_bxr_t_varp();
        // The handle is a member of this fixture, so the global session must let go of it before
        // the fixture is destroyed.
        t->bxr_sc.bxr_mm_handle = nullptr;
        free(t->bxr_server);
        t->bxr_server = nullptr;
        if (handle.clnt != nullptr) CLNT_DESTROY(handle.clnt);
        if (sock >= 0) close(sock);
        daemon.reset();
        StandinTest::TearDown();
    }
};

} // namespace

TEST_F(CurrentVolume, TheDevicesVolumeNameGivesTheVolumesIdentifier)
{
    addvol(mmdbtest::mkvol(7, "dovrel.001"));
    char expected[KPUI_STRING_SIZE] = {};
    // The expected text is made from the stored volume itself, so the test does not depend on how
    // identifiers are assigned.
    kpui_to_string(&d->vol[0]->v_volid, expected, 0);
    struct {
        const char *volume; // of the daemon's device; null: the daemon fails
        bool error;
        std::string id;
    } cases[] = {{"dovrel.001", false, expected}, {"no.such.volume", true, ""}, {nullptr, true, ""}};
    // The rows fail at different stations: in the second the daemon names a volume the database
    // does not have, in the third the daemon itself refuses.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.volume != nullptr ? c.volume : "(refused)");
        device_daemon::volume = c.volume;
        // A failed lookup must empty the buffer: with "stale" in it beforehand, an untouched
        // buffer would not compare equal to the empty text.
        char out[KPUI_STRING_SIZE] = "stale";
        errinfo *e = kptest::caught([&] { lookup_current_volume_id(get_bxr_t_varp(), out, sizeof out); });
        EXPECT_EQ(e != nullptr, c.error) << (e != nullptr ? e->text : "");
        err_free(e);
        EXPECT_EQ(std::string(out), c.id);
    }
    // The identifier is cut to the buffer and still terminated.
    device_daemon::volume = "dovrel.001";
    // Five bytes hold the identifier's first four characters and the terminating zero.
    char small[5];
    ASSERT_NO_THROW(lookup_current_volume_id(get_bxr_t_varp(), small, sizeof small));
    EXPECT_EQ(std::string(small), std::string(expected).substr(0, 4));
}
