// The client plug-in sessions as block-based capture runs them, against the
// loopback backup-server daemon stand-in and the stand-in media daemon on
// 127.0.0.1 (credentials from the authentication stand-in): a backup opened,
// updated and ended, and one aborted, with what reached both daemons
// checked; a second start while one is open; a recover of a deviceless save
// set from the media-database stand-in run as a worker job of the jobs-daemon
// stand-in and aborted, and one of an unknown save set; the session-state errors;
// argument checks of every call as tables; the retry rule and the growing
// wait between start attempts.
#include "bxr/lib/bxr_runtime.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/dispatcher/disp_intf.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/storage/dfsave.h"
#include "bxr/lib/storage/fsys.h"
#include "bxr/libbqp/bqp_helper.h"
#include "bxr/libbqp/bqp_intf.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/bxrsvr/bxrd_standin.h"
#include "tests/bxr/lib/jobs/jobd_standin.h"
#include "tests/bxr/lib/media/mmd_xfer_standin.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/bxr/lib/support/dispsvc.h"
#include "tests/bxr/lib/support/unixauth.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

// The waits between start attempts, counted instead of slept: this program's own sleep of the retry
// loops, taking the library's place at link time.
static std::vector<unsigned int> Waits;
void snooze(unsigned int seconds)
{
    // Returning at once lets a test run through a whole retry loop without delay and still check
    // how long it would have waited. The base fixture doesn't empty this list, so a test that
    // counts waits clears it first, as BqpBusy does.
    Waits.push_back(seconds);
}

namespace
{

// Global because the logging hook is a plain function pointer with no place for a context. SetUp
// empties it.
std::vector<std::string> Lines;
void capture(const char *line)
{
    Lines.push_back(line);
}
// Searches all lines kept since the last clear, so an older match counts too. Tests that repeat a
// call clear Lines first, or a message from an earlier case would satisfy the check.
bool logged(const std::string &part)
{
    for (const auto &l : Lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// The clock stands still at this second, which is why a start's save time can be compared with the
// fixed text "1700000000" and with a file name built from it.
time_t fake_now = 1700000000;
time_t clock_now()
{
    return fake_now;
}
void no_sleep() {}
void no_wait(unsigned int) {}

using kptest::no_session_key;
using kptest::unix_table;

// The code of a plug-in error (0 for none), freed.
int code_of(bqp_errinfo *e, std::string *text = nullptr)
{
    // A null e leaves *text as it was, so a string reused over several calls still holds the
    // former message after a success.
    if (e == nullptr) return 0;
    int c = e->code;
    // The message belongs to the error object, so it has to be copied before pfn_free releases it
    // on the next line.
    if (text != nullptr) *text = e->text != nullptr ? e->text : "";
    e->pfn_free(e);
    return c;
}

// The caller owns the returned list and gives it back through its own pfn_free, as TearDown does
// with params.
bqp_attr_list *plist(std::vector<std::pair<const char *, const char *>> pairs)
{
    bqp_attr_list *l = bqp_attr_list_new();
    for (auto &kv : pairs)
        l->pfn_set(l, kv.first, kv.second);
    return l;
}

struct BqpSession : ::testing::Test {
    void SetUp() override
    {
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        auth.route();
        set_global_auth_methods(&unix_table);
        krzm_authinit(nullptr, "bxrd", 1, nullptr);
        ASSERT_GT(bxrd.port, 0);
        ASSERT_GT(mmd.port, 0);
        populate_pmaps(BXRPROG, BXRVERS, 6, bxrd.port, 0);
        bxrd.approved = fake_now;
        bxr_session_set_clock(clock_now, no_sleep);
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        Lines.clear();
        bqp_set_logging(6, capture);
        // Kept in the fixture because input() stores just the pointer: the list has to outlive
        // each start made with it. The host, user, password and path come back in the device_info
        // of a started backup, and backup_device among the attributes sent to the server.
        params = plist({{"BXR_DFA_SI_ZQ_HOST", "zq1.example"},
                        {"BXR_DFA_SI_ZQ_USER", "bkuser"},
                        {"password", "secret"},
                        {"BXR_DFA_SI_DEVICE_PATH", "/su1/dev"},
                        {"backup_device", "Dovrel"}});
    }
    // The order matters. bxr_exit runs while the daemons still exist, then they are destroyed,
    // then the thread's RPC state, and the sockets are closed last. After the three resets the
    // references auth, bxrd and mmd dangle, so nothing below them may use these.
    void TearDown() override
    {
        params->pfn_free(params);
        bxr_exit();
        set_global_auth_methods(nullptr);
        bxr_session_set_clock(nullptr, nullptr);
        unsetenv("BXR_DIR_PATH");
        bxrd_.reset();
        mmd_.reset();
        auth_.reset();
        rpc_lib_t_clean_afteruse();
        for (int fd : socks)
            close(fd);
    }
    // Binds the thread to the daemon and gives it a media-daemon session on the stand-in.
    void connect()
    {
        // A failed ASSERT leaves just this function and not the test, which is why callers wrap
        // connect() in ASSERT_NO_FATAL_FAILURE.
        errinfo *e = bxr_init("localhost");
        ASSERT_EQ(e, nullptr) << e->text;
        bxr_sc *sc = &get_bxr_t_varp()->bxr_sc;
        // Makes repeated calls harmless. The end of a session closes the media handle, so tests
        // that open several backups call connect() before each one, and it builds a new handle
        // only when none is there.
        if (sc->bxr_mm_handle != nullptr) return;
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)mmd.port);
        // With -1 the create call opens a socket of its own and writes its number back here, from
        // where it goes into socks for TearDown.
        int sock = -1;
        mm_handle *h = (mm_handle *)calloc(1, sizeof *h);
        h->clnt =
            __krzm_clnttcp_create((struct sockaddr *)&sin, MMD_PROG, MMD_VERS, &sock, MMD_SENDSZ, MMD_RECVSZ);
        h->vers = MMD_VERS;
        ASSERT_NE(h->clnt, nullptr);
        // the peers of these cases take AUTH_UNIX alone
        AUTH_DESTROY(h->clnt->cl_auth);
        h->clnt->cl_auth = __krzm_authsys_create_default();
        sc->bxr_mm_handle = h;
        socks.push_back(sock);
    }
    // A valid request from which a test spoils or changes single fields. The texts are literals
    // and params is the fixture's list, so a copy of the struct shares them and nothing in it has
    // to be freed.
    bqp_backup_in_st input(uint32_t type = BQP_BACKUP_STANDARD_IF)
    {
        bqp_backup_in_st in{};
        in.server = "localhost";
        in.client = "client1";
        in.type = type;
        in.level = 1;
        in.pool = "Default";
        in.params = params;
        in.retention_time = 1800000000;
        return in;
    }
    // Returns a copy taken under the daemon's mutex, so callers compare without holding it.
    // Calling this while already holding mmd.mutex would lock the same std::mutex twice.
    std::vector<int> statuses()
    {
        std::lock_guard<std::mutex> g(mmd.mutex);
        return mmd.statuses;
    }
    struct names {
        names() { kptest::name_v6_loopback(); }
    } names_;
    kptest::tempdir dir;
    bqp_attr_list *params = nullptr;
    std::vector<int> socks; // their connections, closed after them
    // Held by pointer so that TearDown can destroy the daemons at a chosen point, before the
    // fixture's own destructor. The references further down are bound to the objects and must stay
    // declared after the pointers.
    std::unique_ptr<kptest::auth_standin> auth_{new kptest::auth_standin};
    std::unique_ptr<bxrtest::bxrd_standin> bxrd_{new bxrtest::bxrd_standin};
    std::unique_ptr<xferstandin::daemon> mmd_{new xferstandin::daemon};
    kptest::auth_standin &auth = *auth_;
    bxrtest::bxrd_standin &bxrd = *bxrd_;
    xferstandin::daemon &mmd = *mmd_;
};

TEST_F(BqpSession, BackupOpenedUpdatedAndEnded)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    bqp_backup_in_st in = input();
    bqp_backup_out_st *out = (bqp_backup_out_st *)1;
    ASSERT_EQ(code_of(bqp_backup_start(&in, &out)), 0) << (Lines.empty() ? "" : Lines.back());
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(kpui_is_notid(&get_bxr_t_varp()->bxr_sc.bxr_ssid))
        << "its end must still close the media handle";
    // The standard type fails this check, yet the start returned 0: the check writes its text to
    // the log and the start carries on.
    EXPECT_TRUE(logged("ASSERT(in->type == BQP_BACKUP_NDMP_IF) failed in bxr/libbqp/bqp_intf"))
        << "only written";
    EXPECT_STREQ(out->savetime, "1700000000");
    // The path joins the device path from params, the client name and the save time. The folder
    // _ts10k_170000 agrees with the save time divided by ten thousand: 1700000000 / 10000 =
    // 170000.
    const std::string path = "/su1/dev/client1/0/2.0/data_ss/_ts10k_170000/1700000000.ss";
    EXPECT_STREQ(out->out_params->pfn_get_value(out->out_params, "ssid_file"), path.c_str());
    EXPECT_STREQ(get_bxr_t_varp()->bbs_image_path, path.c_str()) << "block-based capture reads it there";
    EXPECT_STREQ(get_bxr_t_varp()->bbs_savetime_text, "1700000000");
    EXPECT_STREQ(out->device_info->host, "zq1.example");
    EXPECT_STREQ(out->device_info->user, "bkuser");
    EXPECT_STREQ(out->device_info->password, "secret");
    EXPECT_STREQ(out->device_info->path, "/su1/dev");
    EXPECT_EQ(bqp_is_backup_session(), 1u);
    EXPECT_STREQ(bqp_get_server(), "localhost");
    {
        // The block releases the daemon's mutex before the update and end calls below talk to that
        // daemon again.
        std::lock_guard<std::mutex> g(bxrd.mutex);
        EXPECT_EQ(bxrd.client, "client1");
        EXPECT_EQ(bxrd.start.expiry, 1800000000);
        EXPECT_STREQ(attrlist_getvalue(bxrd.start.attrs, "volume pool"), "Default");
        EXPECT_STREQ(attrlist_getvalue(bxrd.start.attrs, "bq_plugin_version"), "1.0");
        EXPECT_STREQ(attrlist_getvalue(bxrd.start.attrs, "backup_device"), "Dovrel");
    }
    // The result can be freed while the backup is open: the update and the end below work without
    // it.
    out->pfn_free(out);

    EXPECT_EQ(code_of(bqp_update_progress(4096, 8192, 1, 2, nullptr)), 0);
    bqp_attr_list *done = bqp_attr_list_new();
    // The first list would carry final attributes in, as the deviceless test does; the last one is
    // filled by the call with the save set's results.
    EXPECT_EQ(code_of(bqp_backup_end(nullptr, 8192, 2, done)), 0);
    EXPECT_STREQ(done->pfn_get_value(done, "first_clone_id_for_ssid"), "0");
    EXPECT_NE(done->pfn_get_value(done, "saveset_id"), nullptr);
    done->pfn_free(done);
    EXPECT_EQ(statuses(), (std::vector<int>{3, 3, 0})) << "first progress, the update, the final one";
    EXPECT_EQ(bqp_is_backup_session(), 0u);
    EXPECT_EQ(bqp_get_server(), nullptr);
    EXPECT_EQ(bqp_get_session_attrs(), nullptr);
    std::lock_guard<std::mutex> g(bxrd.mutex);
    // The same session number heads the progress rows of the deviceless test, so the end reached
    // the session that the start opened.
    EXPECT_EQ(bxrd.ended, 4711);
}

TEST_F(BqpSession, BackupAbortedAndASecondStartWhileOneIsOpen)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    bqp_backup_in_st in = input();
    bqp_backup_out_st *out = nullptr;
    ASSERT_EQ(code_of(bqp_backup_start(&in, &out)), 0);
    out->pfn_free(out);
    Lines.clear();
    // A null reason is accepted and logged as "reason - unspecified".
    EXPECT_EQ(code_of(bqp_backup_abort(nullptr)), 0);
    EXPECT_TRUE(logged("ABORT session operation successful. Reason for abort: reason - unspecified"));
    EXPECT_EQ(bqp_is_backup_session(), 0u);
    // The 3 is the first progress sent by the start; the 4 takes the place of the 0 that a normal
    // end sends.
    EXPECT_EQ(statuses(), (std::vector<int>{3, 4}));

    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_EQ(code_of(bqp_backup_start(&in, &out)), 0);
    out->pfn_free(out);
    std::string text;
    // The refused start has a side effect: it aborts the backup that was open, and it sets out to
    // null, which until here still held the pointer freed above. A backup start during an open
    // recover behaves differently and leaves the recover open.
    EXPECT_EQ(code_of(bqp_backup_start(&in, &out), &text), BQP_ERR_BACKUP_OPEN);
    EXPECT_EQ(text, "backup session is open");
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(bqp_is_backup_session(), 0u) << "the open backup was aborted";
    // The list covers the whole test: 3, 4 from the first backup and 3, 4 from the second, whose
    // abort came from the refused start. That start sent no progress of its own.
    EXPECT_EQ(statuses(), (std::vector<int>{3, 4, 3, 4}));
    EXPECT_EQ(code_of(bqp_backup_end(nullptr, 0, 0, nullptr), &text), BQP_ERR_BACKUP_NOT_OPEN);
    EXPECT_EQ(text, "backup session is not open");
}

TEST_F(BqpSession, ProgressNeedsAMediaSessionAndAnOpenSession)
{
    std::string text;
    // The three calls pin the order of the checks. Nothing is connected yet, but the negative
    // count is reported first; with valid counts the lack of a media handle is reported, and once
    // connected, the lack of a session.
    EXPECT_EQ(code_of(bqp_update_progress(-1, 10, 0, 0, nullptr), &text), BQP_ERR_INVALID_PARAMS);
    EXPECT_EQ(text, "wrong byte count passed in. bytes so far: '-1', bytes in total: '10'");
    EXPECT_EQ(code_of(bqp_update_progress(1, 10, 0, 0, nullptr), &text), BQP_ERR_FAILED);
    EXPECT_EQ(text, "failed, bxr_t_varp->bxr_mm_handle == NULL");
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(code_of(bqp_update_progress(1, 10, 0, 0, nullptr), &text), BQP_ERR_SESSION_NOT_OPEN);
    EXPECT_EQ(text, "backup/recover session is not open");
    EXPECT_TRUE(statuses().empty());
}

TEST_F(BqpSession, StartArgumentsAreChecked)
{
    bqp_backup_in_st good = input();
    // Each entry breaks one field of an otherwise valid request, so a rejection can only come from
    // that field. The policy entry keeps its pool, which leaves the empty policy name as the
    // reason.
    struct {
        const char *what;
        void (*spoil)(bqp_backup_in_st &);
    } cases[] = {
        {"level 16", [](bqp_backup_in_st &i) { i.level = 16; }},
        {"type 0", [](bqp_backup_in_st &i) { i.type = 0; }},
        {"type 4", [](bqp_backup_in_st &i) { i.type = 4; }},
        {"no server", [](bqp_backup_in_st &i) { i.server = ""; }},
        {"no client", [](bqp_backup_in_st &i) { i.client = nullptr; }},
        {"no params", [](bqp_backup_in_st &i) { i.params = nullptr; }},
        {"no pool", [](bqp_backup_in_st &i) { i.pool = ""; }},
        {"policy without name", [](bqp_backup_in_st &i) { i.use_policy = 1, i.policy = ""; }},
    };
    for (auto &c : cases) {
        bqp_backup_in_st in = good;
        // The copy shares the params list with the fixture; the "no params" case merely nulls the
        // copy's pointer, so TearDown still frees the list.
        c.spoil(in);
        // A non-null marker: the later check for null then proves that the failing start wrote to
        // out, and did not just leave it alone.
        bqp_backup_out_st *out = (bqp_backup_out_st *)1;
        Lines.clear();
        EXPECT_EQ(code_of(bqp_backup_start(&in, &out)), BQP_ERR_INVALID_PARAMS) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_TRUE(logged("ASSERT(okay) failed in bxr/libbqp/bqp_intf")) << c.what;
        EXPECT_EQ(bqp_is_backup_session(), 0u);
    }
    // Both pointers may be null; the call still returns an error object.
    EXPECT_EQ(code_of(bqp_backup_start(nullptr, nullptr)), BQP_ERR_INVALID_PARAMS);

    // Unlike the backup checks, which all log the same "ASSERT(okay)", the recover checks log the
    // failed condition itself. The check column has to match the wording of that condition, so
    // rewording it in bqp_intf changes what this table must hold. The inputs are filled by
    // position: server, client, type, save set ID, then the rest.
    struct {
        const char *what;
        bqp_recover_in_st in;
        const char *check;
    } recovers[] = {
        {"no ssid", {"localhost", "client1", 1, "", nullptr, nullptr, nullptr}, "VALID_STR(in->ssid_str)"},
        {"type 0",
         {"localhost", "client1", 0, "x", nullptr, nullptr, nullptr},
         "(in->type > BQP_RECOVER_TYPE_INVALID)"},
        {"type 4",
         {"localhost", "client1", 4, "x", nullptr, nullptr, nullptr},
         "(in->type < BQP_RECOVER_TYPE_MAX)"},
        {"no server", {nullptr, "client1", 1, "x", nullptr, nullptr, nullptr}, "VALID_STR(in->server)"},
    };
    for (auto &c : recovers) {
        bqp_recover_out_st *out = (bqp_recover_out_st *)1;
        Lines.clear();
        EXPECT_EQ(code_of(bqp_recover_start(&c.in, &out)), BQP_ERR_INVALID_PARAMS) << c.what;
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(logged(std::string("ASSERT(") + c.check + ")")) << c.what;
    }
    std::string text;
    EXPECT_EQ(code_of(bqp_recover_end(nullptr, 0, 0), &text), BQP_ERR_RECOVER_NOT_OPEN);
    EXPECT_EQ(text, "recover session is not open");

    bqp_value_list *values = bqp_value_list_new();
    void *p = nullptr;
    bqp_ndmp_query_st q{"localhost", "filer", ""};
    EXPECT_EQ(code_of(bqp_get_ndmp_app_info(&q, &p, values)), BQP_ERR_INVALID_PARAMS)
        << "the third text is needed";
    values->pfn_free(values);
    Lines.clear();
    EXPECT_EQ(bqp_log_message(0, 3, nullptr), nullptr);
    EXPECT_TRUE(logged(": message - unspecified"));
}

TEST(BqpRetry, WhichStartErrorsAreRetriedAndHowLongTheWaitGrows)
{
    struct {
        int code;
        int retried;
    } codes[] = {{20008, 1}, {24001, 1}, {13001, 1}, {-13, 1},
                 {20001, 0}, {15002, 0}, {55018, 0}, {34008, 0}};
    for (auto &c : codes) {
        errinfo e = {};
        e.code = c.code;
        EXPECT_EQ(okay_to_retry(&e), c.retried) << c.code;
    }
    // Without an error there is nothing to retry.
    EXPECT_EQ(okay_to_retry(nullptr), 0);
    // The next wait is 3/2 of the old one, rounded down, plus r modulo (wait + 1), capped at 600.
    // So 30 with r 30 gives 45 + 30 = 75, while r 31 wraps to 0 and gives 45; 45 with r 7 gives 67
    // + 7 = 74; 500 with r 3 would give 753 and is cut to 600.
    struct {
        unsigned wait, r, next;
    } waits[] = {{30, 0, 45}, {30, 30, 75}, {30, 31, 45}, {45, 7, 74}, {500, 3, 600}, {600, 0, 600}};
    for (auto &w : waits)
        EXPECT_EQ(bqp_next_start_wait(w.wait, w.r), w.next) << w.wait << " " << w.r;
}

} // namespace

namespace
{

// A recover session through the same daemons, its save set found in the media-database stand-in and
// its worker job kept by the jobs-daemon stand-in.
struct BqpRecover : BqpSession {
    void SetUp() override
    {
        // the thread's library set-up runs first, as at the first connection of a real thread: its
        // runtime set-up starts the port-mapper cache afresh (and asks no local daemon, so no waits)
        bxr_runtime_set_wait(no_wait);
        bqp_library_init("localhost");
        bxr_runtime_set_wait(nullptr);
        // Must follow bqp_library_init: this SetUp enters the backup daemon's port in the
        // port-mapper cache, and a library set-up run afterwards would start that cache afresh and
        // lose the entry.
        ASSERT_NO_FATAL_FAILURE(BqpSession::SetUp());
        unsetenv("BXR_STD_MSG_FD");
        jobd->serve_rpc();
        jobd->route();
        ASSERT_GT(mmdb.port, 0);
        // the thread's media-database connection, kept by the server connection of the same name
        ASSERT_TRUE(mmdb.connect());
        mif_t *m = get_mif_t_varp();
        AUTH_DESTROY(m->clnt->cl_auth);
        m->clnt->cl_auth = __krzm_authsys_create_default();
        // The field owns heap memory, which is why the old name is freed and the new one
        // duplicated; TearDown frees it again, so a literal must not be stored here.
        free(m->server);
        m->server = strdup("localhost");
    }
    void TearDown() override
    {
        mif_t *m = get_mif_t_varp();
        // Destroys the credentials made in SetUp and leaves valid empty ones in the handle, so
        // that the disconnect below doesn't meet a destroyed cl_auth.
        if (m->clnt != nullptr) {
            AUTH_DESTROY(m->clnt->cl_auth);
            m->clnt->cl_auth = __krzm_authnone_create();
        }
        mmdb.disconnect();
        free(m->server);
        m->server = nullptr;
        mif_cache_reset(m, 0);
        m->cache_size = 0;
        mmdb_control(0);
        job_channel_close(0);
        // The job channel is closed before its daemon goes, and the base TearDown comes last
        // because it cleans up the RPC state of the thread that the steps above still use.
        jobd.reset();
        mmdb_.reset();
        BqpSession::TearDown();
    }
    std::unique_ptr<kptest::jobd_standin> jobd{new kptest::jobd_standin};
    std::unique_ptr<mmdbtest::standin> mmdb_{new mmdbtest::standin};
    mmdbtest::standin &mmdb = *mmdb_;
};

TEST_F(BqpRecover, DevicelessSaveSetOpenedAndAborted)
{
    ss_t *s = mmdbtest::mkss(7, "client1", "vm:42:vc", 1700000000);
    // The attributes below are stored with and without a leading '*'. The recover start returns
    // them under the plain name, so "*backup_device" is looked up as "backup_device".
    attrlist_set(&s->ss_al, "Deviceless backup", "Yes");
    attrlist_set(&s->ss_al, "*backup_device", "peld");
    attrlist_set(&s->ss_al, "*vm_name", "web1");
    s->ss_size = 8192;
    {
        std::lock_guard<std::mutex> g(mmdb.mu);
        mmdb.ss.push_back(s);
    }
    // The same number 7 as in mkss above is what lets the start find this record; the plug-in
    // takes the ID as text.
    kpui_t id = mmdbtest::sid(7);
    char idtext[KPUI_STRING_SIZE];
    kpui_to_string(&id, idtext, 1);
    bqp_recover_in_st in{"localhost", "client1", BQP_RECOVER_STANDARD_IF, idtext, "", nullptr, nullptr};
    bqp_recover_out_st *out = nullptr;
    std::string text;
    ASSERT_EQ(code_of(bqp_recover_start(&in, &out), &text), 0) << text;
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->ss_name, "vm:42:vc");
    EXPECT_EQ(out->savetime, 1700000000);
    EXPECT_EQ(out->ss_size, 8192);
    EXPECT_STREQ(out->ss_attrs->pfn_get_value(out->ss_attrs, "backup_device"), "peld") << "names without '*'";
    // Kind 1 is also what a deviceless backup reports; here it follows from the attributes of the
    // save set, as the request doesn't name a device.
    EXPECT_EQ(bqp_get_target_kind(), 1);
    EXPECT_EQ(bqp_is_recover_session(), 1u);
    EXPECT_EQ(get_bxr_t_varp()->jobid, 5001u) << "the recover runs as a worker job";
    {
        std::lock_guard<std::mutex> g(bxrd.mutex);
        EXPECT_STREQ(attrlist_getvalue(bxrd.start.attrs, "Deviceless backup"), "Yes");
        EXPECT_STREQ(attrlist_getvalue(bxrd.start.attrs, "wyt_name"), "client1");
    }
    out->pfn_free(out);

    // a backup start while the recover is open fails and leaves it open
    bqp_backup_in_st b = input();
    bqp_backup_out_st *bout = nullptr;
    EXPECT_EQ(code_of(bqp_backup_start(&b, &bout), &text), BQP_ERR_RECOVER_OPEN);
    EXPECT_EQ(bqp_is_recover_session(), 1u);

    // The abort call of the backup side ends an open recover too, with the same log line.
    EXPECT_EQ(code_of(bqp_backup_abort("operator stop")), 0);
    EXPECT_TRUE(logged("ABORT session operation successful. Reason for abort: operator stop"));
    EXPECT_EQ(bqp_is_recover_session(), 0u);
    EXPECT_EQ(get_bxr_t_varp()->ssnchn, nullptr) << "the job ended with the session";
    ASSERT_TRUE(jobd->wait_closed(1));
    // Joins the fields of all messages so that the checks don't depend on which message carries a
    // text, and a failure prints the whole exchange.
    std::string all;
    for (auto &seen : jobd->seen())
        for (auto &f : seen.f)
            all += f + "\n";
    EXPECT_NE(all.find("destination host"), std::string::npos) << all;
    EXPECT_NE(all.find("failed"), std::string::npos) << all;
}

TEST_F(BqpRecover, UnknownSaveSetEndsTheStart)
{
    // No record with number 99 is put into the media database, so the lookup fails after the
    // session has been opened, and the start has to undo that itself.
    kpui_t id = mmdbtest::sid(99);
    char idtext[KPUI_STRING_SIZE];
    kpui_to_string(&id, idtext, 1);
    bqp_recover_in_st in{"localhost", "client1", BQP_RECOVER_STANDARD_IF, idtext, "", nullptr, nullptr};
    bqp_recover_out_st *out = (bqp_recover_out_st *)1;
    std::string text;
    EXPECT_EQ(code_of(bqp_recover_start(&in, &out), &text), BQP_ERR_FAILED);
    EXPECT_EQ(text, "failed, couldn't get cloneid from ssid because ss == NULL");
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(bqp_is_recover_session(), 0u) << "the failed start aborted its session";
}

} // namespace

namespace
{

// A backup start against a server that answers busy: the library set up first, as a real thread's
// first connection does, so that each new attempt connects afresh without waits of its own.
struct BqpBusy : BqpSession {
    void SetUp() override
    {
        bxr_runtime_set_wait(no_wait);
        bqp_library_init("localhost");
        bxr_runtime_set_wait(nullptr);
        ASSERT_NO_FATAL_FAILURE(BqpSession::SetUp());
        // Cleared last, so that waits made during set-up don't count.
        Waits.clear();
    }
};

TEST_F(BqpBusy, BusyServerIsAskedAgainAfterAGrowingWait)
{
    // The codes follow the retry rule tested in BqpRetry: 20008, 13001 and 24001 are retried,
    // 20001 is not. In the second case two retried answers lead to two waits and a third start,
    // whose 20001 ends it. When the attempts run out there is one wait fewer than starts, as none
    // follows the last, and the error changes to BQP_ERR_BACKUP_START.
    struct {
        const char *what;
        std::vector<int> busy; // the server's answers to the starts, in order
        int starts;            // start calls it gets
        size_t waits;          // waits in between
        int code;              // the plug-in error
        const char *text;
    } cases[] = {
        {"refused, not busy", {20001}, 1, 0, 1, "server busy"},
        {"busy, then refused", {13001, 24001, 20001}, 3, 2, 1, "server busy"},
        {"busy at every attempt", std::vector<int>(BQP_BACKUP_START_TRIES, 20008), BQP_BACKUP_START_TRIES,
         BQP_BACKUP_START_TRIES - 1, BQP_ERR_BACKUP_START, "BQ server very busy"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> g(bxrd.mutex);
            bxrd.busy = c.busy;
            bxrd.starts = 0;
        }
        Waits.clear();
        ASSERT_NO_FATAL_FAILURE(connect());
        bqp_backup_in_st in = input();
        bqp_backup_out_st *out = (bqp_backup_out_st *)1;
        std::string text;
        EXPECT_EQ(code_of(bqp_backup_start(&in, &out), &text), c.code);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(bqp_is_backup_session(), 0u) << "the failed start closed its session";
        {
            std::lock_guard<std::mutex> g(bxrd.mutex);
            EXPECT_EQ(bxrd.starts, c.starts);
            // An empty list shows that the server handed out all prepared answers, so the loop
            // didn't give up early.
            EXPECT_TRUE(bxrd.busy.empty());
        }
        ASSERT_EQ(Waits.size(), c.waits);
        // each wait half as long again as the one before and a random part at most as long, up to the ceiling
        for (size_t i = 0; i < Waits.size(); i++) {
            // The first wait has no random part. After a wait of 30 the next has to lie between 45
            // and 75: half as much again, plus at most the old wait. Both bounds are capped, so
            // once the ceiling is reached they are equal and the wait must stay there.
            unsigned int low =
                i == 0 ? BQP_START_WAIT : std::min(Waits[i - 1] * 3 / 2, (unsigned)BQP_START_WAIT_MAX);
            unsigned int high =
                i == 0 ? BQP_START_WAIT : std::min(Waits[i - 1] * 5 / 2, (unsigned)BQP_START_WAIT_MAX);
            EXPECT_GE(Waits[i], low) << i;
            EXPECT_LE(Waits[i], high) << i;
        }
        if (!Waits.empty()) {
            EXPECT_EQ(Waits[0], (unsigned)BQP_START_WAIT);
        }
        // Checked just for long runs, where the ceiling is sure to be reached: even without any
        // random part 30 grows through 45, 67, 100, 150, 225, 337 and 505 to 600 in eight steps.
        if (Waits.size() > 20) {
            EXPECT_EQ(Waits.back(), (unsigned)BQP_START_WAIT_MAX);
        }
    }
}

// The final update of a backup written to a save-set file reports the file's size, read from the file
// itself, and leaves the file's position at its end; a record of another save set or a file that
// cannot be read ends the update with the reason.
TEST_F(BqpSession, FinalUpdateReportsTheSaveSetFileSize)
{
    const std::string file = dir.path() + "/ss";
    {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // One byte written at offset 12344 makes the file 12345 bytes long. That differs from the
        // 4096 passed to the end call, so the check can tell which of the two was reported.
        ASSERT_EQ(pwrite(fd, "x", 1, 12344), 1);
        close(fd);
    }
    struct {
        const char *what;
        bool other_ssid;
        bool open_file;
        int code;
        const char *text;
        uint64_t reported; // bytes of the final status, when one is sent
    } cases[] = {
        {"the file's size", false, true, 0, "", 12345},
        {"another save set's record", true, true, BQP_ERR_FAILED, "unable to locate file offset for update.",
         0},
        {"a file that cannot be read", false, false, BQP_ERR_FAILED,
         "Unable to obtain file size for save-set ID: ", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(connect());
        bqp_backup_in_st in = input();
        bqp_backup_out_st *out = nullptr;
        ASSERT_EQ(code_of(bqp_backup_start(&in, &out)), 0);
        out->pfn_free(out);
        bxr_t *t = get_bxr_t_varp();
        aftdinfo local{};
        local.access_mode = AFTD_ACCESS_LOCAL;
        dfile_info_t dfi{};
        dfi.ssid = t->bxr_sc.bxr_ssid;
        // Flipping one bit gives an ID that is certain to differ from the session's.
        if (c.other_ssid) dfi.ssid.bytes[0] ^= 1;
        dfi.aftd = &local;
        dfi.fd = c.open_file ? open(file.c_str(), O_RDONLY) : -1;
        // A marker that is neither 0 nor the file's size: it shows whether the end moved the
        // position or, on an error, left it alone.
        dfi.pos = 100;
        t->dfa = 1;
        // This is where the end finds the record of the save-set file. dfi lives for one pass of
        // the loop, so the pointer is taken out again below; the checks in between are EXPECTs,
        // because an ASSERT would return with the pointer still set.
        t->bxr_sc.sc_xdrs.x_public = (char *)&dfi;
        {
            // Drops the first progress sent by the start, which leaves just what the end sends.
            std::lock_guard<std::mutex> g(mmd.mutex);
            mmd.statuses.clear();
            mmd.status_bytes.clear();
        }
        std::string text;
        EXPECT_EQ(code_of(bqp_backup_end(nullptr, 4096, 2, nullptr), &text), c.code);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        t->bxr_sc.sc_xdrs.x_public = nullptr;
        t->dfa = 0;
        if (dfi.fd >= 0) close((int)dfi.fd);
        // The session is closed even when the end returns an error, so the next case can start a
        // new backup.
        EXPECT_EQ(bqp_is_backup_session(), 0u);
        // Reads the members directly, since statuses() would lock this mutex again.
        std::lock_guard<std::mutex> g(mmd.mutex);
        if (c.code == 0) {
            EXPECT_EQ(mmd.statuses, std::vector<int>{0});
            EXPECT_EQ(mmd.status_bytes, std::vector<uint64_t>{c.reported}) << "not the 4096 bytes passed in";
            EXPECT_EQ(dfi.pos, c.reported);
        } else {
            EXPECT_TRUE(mmd.statuses.empty()) << "no final status without the file's size";
            EXPECT_EQ(dfi.pos, 100u);
        }
    }
}

} // namespace

namespace
{

// A backup started by policy: the dispatcher names its pool, group, browse and retention times, and they
// reach the server's session start with the policy's names among the session attributes.
TEST_F(BqpSession, PolicyBackupTakesItsSettingsFromTheDispatcher)
{
    disp_set_attempt_pause(1);
    kptest::disp_standin disp;
    disp.route();
    ASSERT_NO_FATAL_FAILURE(connect());
    bqp_backup_in_st in = input(BQP_BACKUP_STANDARD_IF);
    // Pool and retention are left out so that the values checked below can only come from the
    // dispatcher. Without a policy a start with no pool is refused.
    in.pool = nullptr;
    in.retention_time = 0;
    in.use_policy = 1;
    in.policy = "gold";
    in.jobid = "77";
    bqp_backup_out_st *out = nullptr;
    std::string text;
    ASSERT_EQ(code_of(bqp_backup_start(&in, &out), &text), 0) << text;
    out->pfn_free(out);
    {
        std::lock_guard<std::mutex> g(disp.mutex);
        ASSERT_EQ(disp.calls.size(), 1u);
        EXPECT_EQ(disp.calls[0].policy, "gold");
    }
    {
        std::lock_guard<std::mutex> g(bxrd.mutex);
        EXPECT_EQ(bxrd.start.expiry, 2000) << "the policy's retention";
        EXPECT_STREQ(attrlist_getvalue(bxrd.start.attrs, "volume pool"), "Default");
        EXPECT_STREQ(attrlist_getvalue(bxrd.start.attrs, "group"), "grp");
        EXPECT_STREQ(attrlist_getvalue(bxrd.start.attrs, "bq_plugin_policy_name"), "gold");
    }
    // Read before the end, after which the session has no attributes.
    attrlist sa = bqp_get_session_attrs();
    EXPECT_STREQ(attrlist_getvalue(sa, "policy name"), "gold");
    EXPECT_STREQ(attrlist_getvalue(sa, "bq_plugin_policy_name"), "gold");
    EXPECT_EQ(code_of(bqp_backup_end(nullptr, 0, 0, nullptr)), 0);
    for (int s = 1; s <= 6; s++)
        disp_drop_clnt("localhost", s);
}

} // namespace

namespace
{

// A backup to a deviceless device: its progress, its final update with the save set's attributes, or
// its abort go to the backup server's deviceless session, and nothing to a media daemon.
TEST_F(BqpSession, DevicelessBackupReportsToTheServerSession)
{
    // The start reports a row of zeros, the update passes its four counters on, and the end
    // repeats its own figures as done and total, 8192 of 8192 and 2 of 2, with the final flag set.
    // An abort sends no final row and is counted separately.
    struct {
        const char *what;
        bool abort;
        std::vector<std::vector<int64_t>> progress; // session, four counters, final flag
        int aborts;
    } cases[] = {
        {"ended",
         false,
         {{4711, 0, 0, 0, 0, 0}, {4711, 4096, 8192, 1, 2, 0}, {4711, 8192, 8192, 2, 2, 1}},
         0},
        {"aborted", true, {{4711, 0, 0, 0, 0, 0}, {4711, 4096, 8192, 1, 2, 0}}, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> g(bxrd.mutex);
            bxrd.deviceless_progress.clear();
            bxrd.deviceless_saveset.clear();
            bxrd.deviceless_aborts = 0;
        }
        bqp_attr_list *vm = plist({{"backup_device", "peld"},
                                   {"vm_name", "web1"},
                                   {"vm_uuid", "42"},
                                   {"vm_moref", "vm-42"},
                                   {"vcenter_hostname", "vc1"},
                                   {"proxy_hostname", "proxy1"},
                                   {"mmdb-oruvel-vqd-id", "7"},
                                   {"mmdb-oruvel-client-id", "8"},
                                   {"mmdb-oruvel-workorder-id", "9"}});
        ASSERT_NO_FATAL_FAILURE(connect());
        bqp_backup_in_st in = input(BQP_BACKUP_VMWARE_IF);
        in.params = vm;
        bqp_backup_out_st *out = nullptr;
        std::string text;
        // The code is kept so that the list can be freed before the ASSERT, which would otherwise
        // leak it on failure. The updates below work without the list, so the start has no further
        // need of it.
        int code = code_of(bqp_backup_start(&in, &out), &text);
        vm->pfn_free(vm);
        ASSERT_EQ(code, 0) << text;
        EXPECT_EQ(out->out_params->pfn_get_value(out->out_params, "ssid_file"), nullptr)
            << "no save-set file";
        out->pfn_free(out);
        EXPECT_EQ(bqp_get_target_kind(), 1);
        {
            std::lock_guard<std::mutex> g(bxrd.mutex);
            EXPECT_STREQ(attrlist_getvalue(bxrd.start.attrs, "Deviceless backup"), "Yes");
            // input() names the pool "Default", but a deviceless start doesn't pass it on.
            EXPECT_EQ(attrlist_getvalue(bxrd.start.attrs, "volume pool"), nullptr);
        }
        EXPECT_EQ(code_of(bqp_update_progress(4096, 8192, 1, 2, nullptr)), 0);
        if (c.abort) {
            EXPECT_EQ(code_of(bqp_backup_abort("operator stop")), 0);
        } else {
            bqp_attr_list *done = plist({{"wyt_backup", "yes"}});
            EXPECT_EQ(code_of(bqp_backup_end(done, 8192, 2, nullptr)), 0);
            done->pfn_free(done);
        }
        EXPECT_EQ(bqp_is_backup_session(), 0u);
        // connect() did open a media session, so an empty list means it was left unused, not that
        // there was none.
        EXPECT_TRUE(statuses().empty()) << "the media daemon heard nothing";
        std::lock_guard<std::mutex> g(bxrd.mutex);
        EXPECT_EQ(bxrd.deviceless_progress, c.progress);
        EXPECT_EQ(bxrd.deviceless_aborts, c.aborts);
        // The plug-in puts a '*' before the name given in the final list: wyt_backup arrives as
        // *wyt_backup. An abort takes no attributes, so there the name must be absent.
        EXPECT_EQ(std::find(bxrd.deviceless_saveset.begin(), bxrd.deviceless_saveset.end(), "*wyt_backup") !=
                      bxrd.deviceless_saveset.end(),
                  !c.abort)
            << "the final attributes reach the save set: "
            << ::testing::PrintToString(bxrd.deviceless_saveset);
    }
}

} // namespace
