// The jobs-daemon client against the jobs-daemon stand-in: a backup
// program's worker job from creation to its end over a new channel
// (program 390433) and over a channel inherited through BXR_STD_MSG_FD by a
// child process; replies for older requests, type-8 errors; the request
// checks, names, indications and request ids.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_client.h"
#include "liblocal/debug.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/jobs/jobd_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using kptest::job_seen;
using kptest::jobd_standin;

namespace
{

// Installed by SetUp as the source of session keys. It fails each time, so the tests need no key
// daemon.
errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

// Gives an empty string for a null error as well as for an error without text, so callers can
// search the result without checking first. The error is not freed.
std::string text(errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

ssid_t stats_ssid()
{
    ssid_t id;
    for (int i = 0; i < 20; i++)
        id.bytes[i] = (uint8_t)(i + 1);
    return id;
}

// The worker-job sequence of a backup program; 0 when every step succeeded, else the failing step.
int run_backup_job(const char *server, uint32_t owned)
{
    // Steps report through the return code and not through test assertions, because this also runs
    // in a forked child, of which the parent sees nothing but the exit status.
    if (job_worker_init(server, "client1", 2, 77, "save /data") != nullptr) return 1;
    if (get_bxr_t_varp()->jobid != 5001) return 2;
    // The expected flag is 1 for a channel this process made and 0 for one it inherited.
    if (get_bxr_t_varp()->ssnchn_owned != owned) return 6;
    job_set_level(0);
    // Each attribute is a name followed by its values and a null; one more null ends the whole
    // list.
    attrlist stats = attrlist_build("files", "12", nullptr, "bytes", "4096", nullptr, nullptr);
    ssid_t id = stats_ssid();
    errinfo *e = job_worker_send_backup_stats(get_bxr_t_varp()->jobid, stats, &id);
    // The list is released before the error is looked at, so the failing path releases it too.
    attrlist_free(stats);
    if (e != nullptr) return 3;
    // The status 3 has to arrive twice: in the end request (70) and as the exit status of the
    // channel itself.
    if (job_worker_end(3, nullptr) != nullptr) return 4;
    bxr_t *t = get_bxr_t_varp();
    // Ending the job must also drop the channel and clear the job id in the thread's state.
    if (t->jobid != 0 || t->ssnchn != nullptr) return 5;
    return 0;
}

// What the stand-in recorded of run_backup_job.
void check_recorded(jobd_standin &d, bool own_channel)
{
    // The sizes are asserted before any element is read, since indexing an empty result would
    // crash the test instead of failing it.
    auto create = d.of(60);
    ASSERT_EQ(create.size(), 1u);
    const auto &c = create[0].f; // job id, type, host, name, parent, 0, 0, request id
    EXPECT_EQ(c[0], "0");
    EXPECT_EQ(c[1], "2");
    EXPECT_EQ(c[2], "client1");
    EXPECT_EQ(c[3], "save /data");
    EXPECT_EQ(c[4], "77");
    auto query = d.of(230);
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(query[0].f[0], "job id=5001");
    EXPECT_EQ(query[0].f[1], "parent job id=");
    auto attrs = d.of(100);
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(attrs[0].f[0], "5001");
    EXPECT_EQ(attrs[0].f[1], "level=full");
    auto stats = d.of(330);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].f[0], "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20");
    EXPECT_EQ(stats[0].f[1], "5001");
    // The list was built with files first, yet arrives with bytes first, so the expected text
    // follows the order on the wire and not the order of building.
    EXPECT_EQ(stats[0].f[2], "bytes=4096;files=12");
    auto end = d.of(70);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].f[0], "5001");
    EXPECT_EQ(end[0].f[1], "3");
    EXPECT_EQ(d.exit_status(), 3);
    // The order a backup program reports in.
    std::vector<uint32_t> order;
    for (auto &s : d.seen())
        if (s.type != 1) order.push_back(s.type);
    // The channel start (7) is sent only on a channel this process made.
    std::vector<uint32_t> expect = {25, 60, 230, 100, 330, 70};
    if (own_channel) expect.insert(expect.begin(), 7);
    EXPECT_EQ(order, expect);
}

struct JobsNet : ::testing::Test {
    std::unique_ptr<kptest::auth_standin> auth;
    std::unique_ptr<jobd_standin> jobd;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        unsetenv("BXR_STD_MSG_FD");
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        krzm_authinit(nullptr, nullptr, 7, nullptr);
        auth.reset(new kptest::auth_standin());
        auth->route();
        jobd.reset(new jobd_standin());
    }
    void start()
    {
        // Serving comes before routing because the port is chosen when the listener is created,
        // and serve_rpc returns once it is known.
        jobd->serve_rpc();
        jobd->route();
    }
    void TearDown() override
    {
        job_channel_close(0);
        jobd.reset();
        auth.reset();
        rpc_lib_t_clean_afteruse();
    }
};

using JobsAcceptance = JobsNet;

TEST_F(JobsAcceptance, BackupJobOverANewChannel)
{
    start();
    ASSERT_EQ(run_backup_job("127.0.0.1", 1), 0);
    // The channel thread may still be recording when the client returns. Waiting for its end makes
    // the requests and the exit status complete before they are read.
    ASSERT_TRUE(jobd->wait_closed(1));
    auto startreq = jobd->of(1);
    ASSERT_EQ(startreq.size(), 1u);
    EXPECT_EQ(startreq[0].f[0], "1,433,1");
    // A failed ASSERT inside the helper returns from the helper alone; this wrapper makes it stop
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(check_recorded(*jobd, true));
    EXPECT_EQ(get_bxr_t_varp()->parent_jobid, 77u);
}

TEST_F(JobsAcceptance, BackupJobOverAnInheritedChannel)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The channel is served after the fork: a thread starting while the test forks could leave a lock
    // held in the child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child gives up the parent's end, so each process holds exactly one end of the pair.
        close(sv[0]);
        // The variable holds three descriptors separated by colons. Here one socket carries
        // everything and the other two are -1.
        std::string env = std::to_string(sv[1]) + ":-1:-1";
        setenv("BXR_STD_MSG_FD", env.c_str(), 1);
        // No network: an unreachable server name proves nothing is connected.
        int rc = run_backup_job("no-such-jobd.invalid", 0);
        // Leaves at once without running the parent's test teardown or exit handlers in the child.
        // The code is the number of the failing step, or 0.
        _exit(rc);
    }
    close(sv[1]);
    jobd->serve_channel(sv[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so a crash is told apart from a failed step
    // first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(jobd->wait_closed(1));
    EXPECT_TRUE(jobd->of(1).empty()) << "no session-channel start over RPC";
    check_recorded(*jobd, false);
}

TEST_F(JobsAcceptance, AChildJobForAHostStartsOnItsChannelOrSaysWhyNot)
{
    struct row {
        int error_code;
        int exit_code; // 0 the job, 1 the daemon's refusal
    } rows[] = {{0, 0}, {95012, 1}};
    for (const row &r : rows) {
        jobd.reset(new jobd_standin());
        jobd->error_code = r.error_code;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(sv[0]);
            setenv("BXR_STD_MSG_FD", (std::to_string(sv[1]) + ":-1:-1").c_str(), 1);
            errinfo *e = job_channel_open_and_start("no-such-jobd.invalid", "node2", 2, 77, "bxrsave");
            // The code 2 stays when neither expected outcome occurs, such as a wrong job id or an
            // error with another text, and so matches no row.
            int rc = 2;
            if (e == nullptr && get_bxr_t_varp()->jobid == 5001)
                rc = 0;
            else if (e != nullptr && text(e).find("refuses the job") != std::string::npos)
                rc = 1;
            err_free(e);
            job_channel_close(0);
            _exit(rc);
        }
        close(sv[1]);
        jobd->serve_channel(sv[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), r.exit_code) << r.error_code;
        ASSERT_TRUE(jobd->wait_closed(1));
        auto create = jobd->of(60); // job id, type, host, name, parent, ...
        ASSERT_EQ(create.size(), 1u) << r.error_code;
        EXPECT_EQ(create[0].f[1], "2");
        EXPECT_EQ(create[0].f[2], "node2");
        EXPECT_EQ(create[0].f[3], "bxrsave");
        EXPECT_EQ(create[0].f[4], "77");
    }
}

TEST_F(JobsNet, RepliesForOlderRequestsAreSkippedAndErrorsReturned)
{
    jobd->older_reply_first = true;
    start();
    ASSERT_EQ(job_channel_open("127.0.0.1"), nullptr);
    bxr_t *t = get_bxr_t_varp();
    EXPECT_EQ(t->ssnchn_owned, 1u);
    EXPECT_EQ(t->jobd_version, 8100u);
    // A second open leaves the held channel alone.
    ssnchnl *held = t->ssnchn;
    errinfo *e = job_channel_open("127.0.0.1");
    EXPECT_NE(text(e).find("already opened"), std::string::npos);
    EXPECT_EQ(t->ssnchn, held);
    ASSERT_EQ(job_worker_start(2, 0, "client1", "save"), nullptr);
    EXPECT_EQ(t->jobid, 5001u);

    jobd->older_reply_first = false;
    jobd->error_code = 95012;
    e = job_worker_start(2, 0, "client1", "save");
    EXPECT_NE(text(e).find("stand-in job daemon refuses the job"), std::string::npos) << text(e);
}

TEST_F(JobsNet, ADaemonThatNeverAnswersTheVersionRequest)
{
    jobd->answer_version = false;
    start();
    bxr_t *t = get_bxr_t_varp();
    // The steps of opening are made one by one so that the wait can have its own limit of one
    // second. The request and the wait must name the same id, 77.
    ASSERT_EQ(job_get_channel("127.0.0.1", &t->ssnchn, &t->ssnchn_owned), nullptr);
    ASSERT_EQ(job_version_request(t->ssnchn, 77), nullptr);
    struct timeval limit = {1, 0};
    uint32_t version = 0;
    errinfo *e = job_wait_version(t->ssnchn, &limit, 77, &version);
    EXPECT_NE(e, nullptr) << "the wait ends with an error";
    // The failed wait leaves the caller's version as it was, at 0.
    EXPECT_EQ(version, 0u);
    err_free(e);
    // The channel still closes, and the daemon sees its end.
    job_channel_close(0);
    EXPECT_EQ(t->ssnchn, nullptr);
    ASSERT_TRUE(jobd->wait_closed(1));
    EXPECT_EQ(jobd->exit_status(), 0);
}

TEST_F(JobsNet, OpeningAgainstASilentDaemonKeepsTheDefaultLevel)
{
    jobd->answer_version = false;
    start();
    errinfo *e = job_channel_open("127.0.0.1");
    EXPECT_NE(e, nullptr);
    bxr_t *t = get_bxr_t_varp();
    EXPECT_NE(t->ssnchn, nullptr) << "the channel stays open";
    EXPECT_EQ(t->jobd_version, 7300u);
    job_channel_close(0);
    ASSERT_TRUE(jobd->wait_closed(1));
}

TEST_F(JobsNet, JobCreationDefaultsFromTheEnvironment)
{
    start();
    ASSERT_EQ(job_channel_open("127.0.0.1"), nullptr);
    ssnchnl *ch = get_bxr_t_varp()->ssnchn;
    // Type -1 and parent 0 mean "not given", so the first creation takes both from the
    // environment: "save job" becomes 2 and the parent 41.
    setenv("BXR_JOB_TYPE_VALUE", "save job", 1);
    setenv("BXR_JOB_PARENT_JOBID", "41", 1);
    EXPECT_EQ(job_create(ch, 0, -1, "h", "n", 0, 0, 0, 11), nullptr);
    setenv("BXR_JOB_TYPE_VALUE", "no such type", 1);
    // A type name that isn't in the table leaves the type at -1, and the explicit parent 9 wins
    // over the 41 in the environment.
    EXPECT_EQ(job_create(ch, 0, -1, "h", "n", 9, 0, 0, 12), nullptr);
    // The environment belongs to the whole process, so the values are removed before they can
    // reach later tests.
    unsetenv("BXR_JOB_TYPE_VALUE");
    unsetenv("BXR_JOB_PARENT_JOBID");
    job_channel_close(0);
    // Waiting for the end of the channel ensures that both creations are recorded, as their
    // replies were not awaited.
    ASSERT_TRUE(jobd->wait_closed(1));
    auto c = jobd->of(60);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].f[1], "2");
    EXPECT_EQ(c[0].f[4], "41");
    EXPECT_EQ(c[1].f[1], "-1");
    EXPECT_EQ(c[1].f[4], "9");
}

TEST(JobRequests, ChecksBeforeSending)
{
    // The channel gets one end and the other stays a bare socket, so that any byte sent can be
    // noticed at the end of the test.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ssnchnl *ch = ssnchnl_create_fd(sv[0], -1, -1);
    ASSERT_NE(ch, nullptr);
    attrlist l = attrlist_build("a", "1", nullptr, nullptr);
    // The calls run while this table is being built; the loop below just examines their results.
    // An empty text matches any message, so the "no channel" row asks for nothing more than an
    // error.
    struct {
        const char *what;
        errinfo *e;
        const char *text;
    } cases[] = {
        {"100 without a list, job id 0", job_add_attrs(ch, 0, nullptr, 0),
         "Empty attribute list; Provide data"},
        {"90 with job id 0, no list", job_end_attrs(ch, 0, nullptr, 0), "Please pass a valid jobid"},
        {"60 without a host", job_create(ch, 0, 2, nullptr, "n", 0, 0, 0, 1), "A hostname was not specified"},
        {"60 without a name", job_create(ch, 0, 2, "h", nullptr, 0, 0, 0, 1), "A job name was not specified"},
        {"30 without a command",
         job_create_command(ch, 2, "h", "n", nullptr, nullptr, 1, nullptr, nullptr, 1, 0, 0, 0, 1),
         "A command was not specified"},
        {"160 without text", job_send_message(ch, 5, nullptr, 0), "Invalid argument: message is NULL"},
        {"190 without a list", job_send_notification(ch, 5, 0, nullptr, 0), "NULL attribute list"},
        {"230 without a query", job_query(ch, nullptr, l, 1, 1), "NULL query; Provide valid list"},
        {"290 without a name", get_latest_job_by_name(ch, "t", nullptr, l, 0, 0), "name is NULL"},
        {"420 operation 3", job_request_420(ch, 3, 1, 5, l, 0), "Unsupported operation '3'"},
        {"420 type bits 2", job_request_420(ch, 1, 2, 5, l, 0), "Unsupported type '0x2'"},
        {"no channel", job_end(nullptr, 5, 0, 1), ""},
        {"monitor without a save set", job_monitor(ch, 5, "", "c", "full", 0),
         "The save set name is missing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.e, nullptr);
        EXPECT_NE(text(c.e).find(c.text), std::string::npos) << text(c.e);
    }
    EXPECT_NE(job_control(ch, 5, 0, 0), nullptr);
    // Nothing of the refused requests reached the peer.
    char b;
    // The read doesn't block and returns -1 when nothing is there. It has to come before the
    // channel is destroyed, since a closed peer would give 0 instead.
    EXPECT_EQ(recv(sv[1], &b, 1, MSG_DONTWAIT), -1);
    attrlist_free(l);
    ch->ops->destroy(ch);
    close(sv[1]);
}

TEST(JobRequests, AttributeHelpers)
{
    // The whole value must be a number: "12abc" counts as 0 and not 12, while the 0x prefix is
    // read as hexadecimal, giving 31.
    struct {
        const char *value;
        uint32_t expect;
    } ctl[] = {{"12abc", 0}, {"0x1f", 31}, {"0", 0}, {"7", 7}};
    for (const auto &c : ctl) {
        attrlist l = attrlist_build("BXR_JOB_CTRL", c.value, nullptr, nullptr);
        EXPECT_EQ(job_ctrl_get(l), c.expect) << c.value;
        attrlist_free(l);
    }
    attrlist l = nullptr;
    // Setting 0 adds no attribute, so the list stays null; reading a missing attribute and reading
    // a 0 are then the same to the caller.
    job_ctrl_set(&l, 0);
    EXPECT_EQ(l, nullptr);
    job_ctrl_set(&l, 44);
    EXPECT_EQ(job_ctrl_get(l), 44u);
    // The hidden form is a separate list in which the name gets a leading asterisk. It needs its
    // own release at the end, as does note.
    attrlist hidden = job_hidden_attrs(l);
    EXPECT_STREQ(attrlist_getvalue(hidden, "*BXR_JOB_CTRL"), "44");
    attrlist note = nullptr;
    ASSERT_EQ(job_add_notification_attrs(l, "save", 2, 17, &note), nullptr);
    EXPECT_STREQ(attrlist_getvalue(note, "type"), "save job");
    EXPECT_STREQ(attrlist_getvalue(note, "job id"), "17");
    EXPECT_STREQ(attrlist_getvalue(note, "job notification type"), "job add");
    EXPECT_NE(job_add_notification_attrs(nullptr, "save", 2, 17, &note), nullptr);
    for (attrlist a : {l, hidden, note})
        attrlist_free(a);
}

TEST(JobNames, TablesBothWays)
{
    EXPECT_STREQ(job_type_names(2), "save job");
    EXPECT_STREQ(job_type_names(39), "unknown job");
    EXPECT_STREQ(job_type_names(42), "unknown job");
    // Names are compared with their letter case. An unknown type name gives -1, whereas an unknown
    // state name gives 0.
    EXPECT_EQ(job_type_from_name("save job"), 2);
    EXPECT_EQ(job_type_from_name("SAVE JOB"), -1);
    EXPECT_EQ(job_type_from_name(nullptr), -1);
    EXPECT_EQ(job_state_from_name("ACTIVE"), 40);
    EXPECT_EQ(job_state_from_name("active"), 0);
    EXPECT_STREQ(job_state_names(11), "UNKNOWN");
    EXPECT_EQ(job_severity_from_name("warning"), 30);
    EXPECT_STREQ(job_severity_names(5), "undefined");
    // Each name must lead back to its own number. Type 39 is left out because its name, "unknown
    // job", is also returned for 42 and so can't identify one type.
    for (int t = 0; t < JOB_TYPE_COUNT; t++)
        if (t != 39) {
            EXPECT_EQ(job_type_from_name(job_type_names(t)), t);
        }
}

TEST(JobIndications, AtMostThreeASecondUnlessThrottledOff)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ssnchnl *ch = ssnchnl_create_fd(sv[0], -1, -1);
    ASSERT_NE(ch, nullptr);
    bxr_t *t = get_bxr_t_varp();
    // A missing text, a negative severity and job id 0 are each refused before the limit is
    // tested.
    EXPECT_NE(job_send_indication(ch, 5, "save", 30, nullptr, 0), nullptr);
    EXPECT_NE(job_send_indication(ch, 5, "save", -1, "x", 0), nullptr);
    EXPECT_NE(job_send_indication(ch, 0, "save", 30, "x", 0), nullptr);
    // Four within one second: pin the second so the clock cannot move it.
    for (uint32_t level : {7300u, 7400u}) {
        t->jobd_version = level;
        t->indication_second = (int64_t)time(nullptr) + 1000;
        // The count restarts for each level, so the first three pass and the fourth is refused.
        // Below 7400 the message also says that the indication is discarded.
        t->indication_count = 0;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(job_send_indication(ch, 5, "save", 50, "x", 0), nullptr);
        errinfo *e = job_send_indication(ch, 5, "save", 50, "x", 0);
        EXPECT_EQ(text(e), level < 7400 ? "Too many indications attempted - discarding one"
                                        : "Too many indications attempted");
    }
    // The thread's state keeps the highest severity reported, 50 here.
    EXPECT_EQ(t->max_severity, 50);
    job_indication_throttle(0);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(job_send_indication(ch, 5, "save", 10, "x", 0), nullptr);
    // Throttling is turned on again so that the setting doesn't carry over to later tests.
    job_indication_throttle(1);
    EXPECT_NE(t->indication_second, 0);
    ch->ops->destroy(ch);
    close(sv[1]);
}

TEST(JobIndications, WithoutAChannelTheTextIsWrittenToTheStreamEachTime)
{
    // The rendered text belongs to the thread's render buffer: reporting twice must neither free it nor lose
    // it.
    bxr_t *t = get_bxr_t_varp();
    // The text goes to the stream only when the thread holds no channel, so this is checked before
    // anything is reported.
    ASSERT_EQ(t->ssnchn, nullptr);
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(job_report_indication(f, "save", 30, 0, "first indication\n"), nullptr);
    EXPECT_EQ(job_report_indication(f, "save", 30, 0, "second indication\n"), nullptr);
    // A stream open for both writing and reading has to be repositioned between the two; this also
    // returns to the first text.
    rewind(f);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), "first indication\nsecond indication\n");
}

TEST(WorkerJobs, RequestIdsJobIdsAndKeywords)
{
    // The ids count up from 1 without gaps, so these values hold only while the counter is still
    // at its start.
    EXPECT_EQ(job_make_requestid(), 1u);
    EXPECT_EQ(job_make_requestid(), 2u);
    EXPECT_EQ(job_make_requestid(), 3u);
    char buf[16];
    // The largest id is written as the signed number -1, and the parser below turns "-1" back into
    // 4294967295.
    EXPECT_TRUE(jobid_to_str(4294967295u, buf, sizeof buf));
    EXPECT_STREQ(buf, "-1");
    EXPECT_FALSE(jobid_to_str(5, buf, 0));
    uint32_t id = 0;
    EXPECT_TRUE(str_to_jobid("-1", &id));
    EXPECT_EQ(id, 4294967295u);
    // Leading blanks and trailing characters are tolerated here, unlike in the BXR_JOB_CTRL values
    // above. A buffer of size 0 and a null text are refused.
    EXPECT_TRUE(str_to_jobid(" 42x", &id));
    EXPECT_EQ(id, 42u);
    EXPECT_FALSE(str_to_jobid(nullptr, &id));
    // Letter case is ignored, a shorter prefix such as "dif" matches and a trailing newline does
    // no harm. Extra letters and an empty text fail.
    struct {
        const char *text;
        size_t n, m;
        bool ok;
    } kw[] = {{"FULL", 4, 4, true}, {"fullx", 5, 5, false}, {"full\n", 5, 5, true}, {"d", 1, 1, true},
              {"dif", 3, 3, true},  {"diffs", 5, 5, false}, {"", 0, 0, false}};
    for (const auto &k : kw) {
        const char *keyword = k.text[0] == 'd' ? "diff" : "full";
        EXPECT_EQ(match_keyword_prefix(k.text, k.n, keyword, k.m) != 0, k.ok) << k.text;
    }
    // Without a channel or a job the worker operations do nothing.
    bxr_t *t = get_bxr_t_varp();
    EXPECT_EQ(t->ssnchn, nullptr);
    EXPECT_EQ(job_worker_end(0, nullptr), nullptr);
    EXPECT_EQ(job_send_message_current("x"), nullptr);
    EXPECT_EQ(job_worker_send_backup_stats(5, nullptr, nullptr), nullptr);
    // Starting a job without a channel is an error, unlike the calls above, which return null and
    // leave nothing to report.
    EXPECT_NE(job_worker_start(2, 0, "h", "n"), nullptr);
}

} // namespace
