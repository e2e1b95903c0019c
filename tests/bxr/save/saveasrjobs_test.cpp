// Remote saves of cluster shared volumes against the jobs-daemon stand-in on
// 127.0.0.1: the creator and command jobs, the directives sent when the remote
// save starts, its messages followed to its end, its results folded into the
// local save and reported on its creator job; connection and start failures;
// the pair list and the termination of secondary jobs; two remote saves on two
// threads at once. Also the job state set aside for another thread, ended by
// the abort of a volume save together with the thread's own job.
#include "agentbase/appcommon/LinuxCluster.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/save/saveasrjobs.h"
#include "bxr/save/savesessrun.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/jobs/jobd_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/support/loopback_names.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <condition_variable>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using kptest::job_seen;
using kptest::jobd_standin;

namespace
{

// Answers with an error whatever it is asked for. JobdPeer::SetUp installs it as the source of
// session keys, so no key can come from there during these tests.
errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

// The six job fields are given values, saved, overwritten with different ones and restored. The
// restore takes "job id" out of the saveset's attributes but leaves "group" in place, and the
// saved flag goes from 1 back to 0.
TEST(CsvJobState, SavedAndRestoredWithTheJobIdLeavingTheAttributes)
{
    bxr_t *t = get_bxr_t_varp();
    t->jobid = 41;
    t->parent_jobid = 7;
    t->jobd_seq = 1030;
    t->ssnchn_owned = 1;
    t->end_job_on_close = 0;
    t->jobd_version = 8100;
    csv_save_job_state();
    EXPECT_EQ(csv_job_state_saved, 1);
    // Each field gets a value other than the saved one, so a field that the restore skipped would
    // show in the checks below. For end_job_on_close that means 1 here against the 0 that was
    // saved.
    t->jobid = 0;
    t->parent_jobid = 0;
    t->jobd_seq = 0;
    t->ssnchn_owned = 0;
    t->end_job_on_close = 1;
    t->jobd_version = 0;
    saveset_state state{};
    attrlist_set(&state.attrs, "job id", "41");
    attrlist_set(&state.attrs, "group", "nightly");
    csv_restore_job_state(&state);
    EXPECT_EQ(csv_job_state_saved, 0);
    EXPECT_EQ(t->jobid, 41u);
    EXPECT_EQ(t->parent_jobid, 7u);
    EXPECT_EQ(t->jobd_seq, 1030u);
    EXPECT_EQ(t->ssnchn_owned, 1u);
    EXPECT_EQ(t->end_job_on_close, 0u);
    EXPECT_EQ(t->jobd_version, 8100u);
    EXPECT_EQ(attrlist_find(state.attrs, "job id"), nullptr);
    EXPECT_STREQ(attrlist_getvalue(state.attrs, "group"), "nightly");
    attrlist_free(state.attrs);
    csv_restore_job_state(nullptr); // no state: nothing to remove
    // Leaves the thread without a job id and with end_job_on_close set, because this state
    // outlives the test and later tests in the same process use it on the same thread.
    t->jobid = 0;
    t->end_job_on_close = 1;
}

// The stand-ins of the authentication service and the jobs daemon, reached from this thread.
struct JobdPeer : ::testing::Test {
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
        jobd->serve_rpc();
        jobd->route();
    }
    void TearDown() override
    {
        jobd.reset();
        auth.reset();
        rpc_lib_t_clean_afteruse();
    }
};

struct AbortEndsJobs : JobdPeer {
    // Runs the abort in a child after prepare; its exit status.
    template <class F> int abort_in_child(F prepare)
    {
        jobd->join_channels(); // the channels of an earlier child have ended: none is ending now
        // Output still buffered at the fork would be copied into the child and could be written
        // twice.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int rc = prepare();
            // A failed preparation leaves as 101 or 102, which cannot be mistaken for the status 1
            // that the tests expect from the abort itself.
            if (rc != 0) _exit(100 + rc);
            // the child of a threaded test holds the parent's memory: leave
            // with the abort's status before the leak check reads it
            on_exit([](int status, void *) { _exit(status); }, nullptr);
            // The child is expected to end inside this call; the lines after the block belong to
            // the parent.
            abort_linux_backup();
        }
        int status = 0;
        // The result -1 covers a failed fork, a failed wait and, on the next line, a child ended
        // by a signal. A child that left by itself gives its exit status.
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Turns each recorded end of a job into "id:status", for example "5001:1" for job 5001 ended
    // with status 1. A multiset ignores the order of the ends but still counts a job that was
    // ended twice.
    std::multiset<std::string> ended()
    {
        std::multiset<std::string> ids;
        for (auto &e : jobd->of(70))
            ids.insert(e.f[0] + ":" + e.f[1]);
        return ids;
    }
};

TEST_F(AbortEndsJobs, TheThreadsJobAndTheJobSetAsideBothEndFailed)
{
    int rc = abort_in_child([] {
        if (job_worker_init("127.0.0.1", "client1", 2, 0, "save /csv") != nullptr) return 1;
        csv_save_job_state(); // job 5001 is handed to another thread
        bxr_t *t = get_bxr_t_varp();
        // With the id and channel dropped here but not closed, the second job_worker_init opens a
        // channel of its own. The first job can then be reached only through the state set aside
        // above.
        t->jobid = 0;
        t->ssnchn = nullptr;
        if (job_worker_init("127.0.0.1", "client1", 2, 0, "save /csv part") != nullptr) return 2;
        return 0;
    });
    EXPECT_EQ(rc, 1);
    ASSERT_TRUE(jobd->wait_closed(2)); // each job on its own channel
    EXPECT_EQ(ended(), (std::multiset<std::string>{"5001:1", "5001:1"}));
}

TEST_F(AbortEndsJobs, AJobSetAsideAloneIsEndedAndTheSameJobOnlyOnce)
{
    int rc = abort_in_child([] {
        if (job_worker_init("127.0.0.1", "client1", 2, 0, "save /csv") != nullptr) return 1;
        csv_save_job_state();
        bxr_t *t = get_bxr_t_varp();
        t->jobid = 0; // this thread has no job of its own
        t->ssnchn = nullptr;
        return 0;
    });
    EXPECT_EQ(rc, 1);
    ASSERT_TRUE(jobd->wait_closed(1));
    EXPECT_EQ(ended(), (std::multiset<std::string>{"5001:1"}));

    // The record goes on growing across both children, so a new id is needed to tell the end of
    // the second child's job from that of the first.
    jobd->next_jobid = 5002;
    rc = abort_in_child([] {
        if (job_worker_init("127.0.0.1", "client1", 2, 0, "save /again") != nullptr) return 1;
        // Here the job set aside and the thread's current job are one and the same. The abort has
        // to notice that and end it once, which is why "5002:1" may appear a single time below.
        csv_save_job_state(); // the thread's own job, set aside and still held
        return 0;
    });
    EXPECT_EQ(rc, 1);
    // The count of closed channels runs from the start of the test: one from the first child and
    // one from the second.
    ASSERT_TRUE(jobd->wait_closed(2));
    EXPECT_EQ(ended(), (std::multiset<std::string>{"5001:1", "5002:1"}));
}

// ---- remote saves ----

const char *const Node = "node2.example";
const char *const Command = "bxrsave -s 127.0.0.1 -N /vol1 -f - /vol1";
const uint32_t Creator = 5001;   // the stand-in's first job id
const uint32_t Secondary = 6001; // and its first command job id

std::string text_of(uint32_t v)
{
    return std::to_string(v);
}

// "name=value;..." as the stand-in prints an attribute list, back as a list.
attrlist parse_attrs(const std::string &text)
{
    attrlist l = nullptr;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(';', at);
        // The last item has no semicolon after it and runs to the end of the text. The step to end
        // + 1 then moves past the size and finishes the loop.
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(at, end - at);
        // The first '=' divides name from value, and the value may be empty: "data size=5;level="
        // gives "data size" with "5" and "level" with an empty value. Names and values must not
        // hold a semicolon, and each item needs its '='.
        size_t eq = item.find('=');
        attrlist_set(&l, item.substr(0, eq).c_str(), item.substr(eq + 1).c_str());
        at = end + 1;
    }
    return l;
}

void forget_pairs()
{
    while (csv_job_list != nullptr) {
        csv_jobs *next = csv_job_list->next;
        csv_job_node_free(csv_job_list);
        csv_job_list = next;
    }
}

// A port on 127.0.0.1 that refuses connections, routed as the job daemon's.
struct dead_port : kptest::refusingport {
    void route() const { populate_pmaps(JOBD_PROG, JOBD_VERS, 6, port, 0); }
};

// What the remote save does once started: its attributes, exit message and end.
struct remote_job {
    attrlist attrs = nullptr;     // reported before the exit
    bool send_exit = true;        // an exit message at all
    int status = 0;               // its exit status
    bool valid = true;            // its valid flag
    bool wait_directives = false; // ends after the end of the data, not right after STARTED
    bool drop = false;            // the daemon closes the channel once the save has started
    std::function<void(ssnchnl *, uint32_t)> before_end; // more messages before the end
    // The job owns its attribute list. Tests hand it a list built with attrlist_build and do not
    // free it themselves.
    ~remote_job() { attrlist_free(attrs); }
    // Plays the end of the remote save on the channel. The order matters: the completed state sent
    // last is what ends the wait on the other side, so extra messages, attributes and exit status
    // have to go out before it.
    void finish(ssnchnl *ch, uint32_t id) const
    {
        if (before_end) before_end(ch, id);
        kptest::send_job_attrs(ch, id, attrs);
        if (send_exit) kptest::send_job_exit(ch, id, status, valid);
        kptest::send_job_state(ch, id, 70, 40);
    }
};

// Ties a save to the scripted behaviour of its remote end. A test fills in remote first and then
// calls run(); the handler installed in SetUp reads remote while the save is under way and plays
// the daemon's messages from it.
struct RemoteSave : JobdPeer {
    save_flags flags;
    saveset_state state{};
    uint32_t counter = 1;
    remote_job remote;
    kptest::tempdir dir;
    void SetUp() override
    {
        JobdPeer::SetUp();
        save_flags_init(&flags);
        // Allocated because TearDown frees it.
        state.name = strdup("/vol1");
        // The totals start above zero, so the tests can see that remote results are added and do
        // not replace them: a remote size of 2048 must give 2148.
        session_kbytes = 100;
        session_files = 1;
        bxr_t *t = get_bxr_t_varp();
        t->jobid = 0;
        t->ssnchn = nullptr;
        t->parent_jobid = 0;
        t->end_job_on_close = 1;
        csv_save_job_state(); // the saving thread has no job of its own here
        jobd->on_request = [this](ssnchnl *ch, const job_seen &s) {
            if (s.type == 30) {
                uint32_t id = (uint32_t)std::stoul(s.f.back());
                // Tells that the remote save has started, which is the moment when the directives
                // are sent.
                kptest::send_job_state(ch, id, 30, 20);
                if (remote.drop) {
                    // Ends the channel in place of any further message, so neither an exit status
                    // nor a completed state arrives for the job. The error that control may return
                    // belongs to the caller and is freed.
                    errinfo *e = ch->ops->control(ch, SSNCHNL_CTL_EXIT, (void *)(intptr_t)0);
                    if (e != nullptr) err_free(e);
                } else if (!remote.wait_directives) {
                    remote.finish(ch, id);
                }
            } else if (s.type == 24 && remote.wait_directives) {
                // Type 24 is the end of the directives, and its first field is the job they were
                // meant for. Ending the job here ensures that the whole file has been recorded
                // before the save returns.
                remote.finish(ch, (uint32_t)std::stoul(s.f[0]));
            }
        };
    }
    void TearDown() override
    {
        free(state.name);
        attrlist_free(state.attrs);
        forget_pairs();
        JobdPeer::TearDown();
    }
    // Runs one save of /vol1 with the current flags and state. Without an argument the request
    // carries no directive file, and then no directives and no end of data are sent.
    int run(const char *directive_file = nullptr)
    {
        csv_remote_save req = {"csv /vol1",    Command, "127.0.0.1", Node,
                               directive_file, &state,  &flags,      &counter};
        return csv_save_on_preferred_node(&req);
    }
    // Requests of a type seen since position from of the stand-in's record.
    std::vector<job_seen> since(size_t from, uint32_t type)
    {
        std::vector<job_seen> all = jobd->seen(), out;
        for (size_t i = from; i < all.size(); i++)
            if (all[i].type == type) out.push_back(all[i]);
        return out;
    }
};

// The file travels in chunks of 12288 bytes, and a chunk shorter than that is the last. A file of
// exactly two chunks therefore needs an empty third one, and an empty file sends a single empty
// chunk. A file that cannot be opened sends no chunk but still the end of the data.
TEST_F(RemoteSave, DirectivesReachTheRemoteSaveWhenItStartsInWholeChunksAndAShortLast)
{
    std::string missing = dir.path() + "/missing";
    struct {
        const char *name;
        long size; // -1: no file at the path; -2: no directive file
        std::vector<size_t> chunks;
    } cases[] = {
        {"empty file", 0, {0}},
        {"two whole chunks", 2 * 12288, {12288, 12288, 0}},
        {"one byte past a chunk", 12289, {12288, 1}},
        {"file that cannot be opened", -1, {}},
        {"no directive file", -2, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.path() + "/dirs-" + std::to_string(c.size);
        std::string content;
        // Lines of 64 characters filled from a 26 letter cycle. As 12288 is not a multiple of 26,
        // the second chunk starts at 'q' and not at 'a', so a chunk lost or sent twice changes the
        // text that is put together below.
        for (long i = 0; i < c.size; i++)
            content += i % 64 == 63 ? '\n' : (char)('a' + i % 26);
        if (c.size >= 0) std::ofstream(path, std::ios::binary) << content;
        // The end of the data comes for a file that cannot be opened too, so the remote job can
        // wait for it there. With no directive file it does not come at all, and a job waiting for
        // it would not end.
        remote.wait_directives = c.size != -2;
        size_t from = jobd->seen().size();
        testing::internal::CaptureStderr();
        int rc = run(c.size == -1 ? missing.c_str() : c.size == -2 ? nullptr : path.c_str());
        fflush(stderr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 0) << err;
        EXPECT_EQ(flags.status, 3);
        std::vector<job_seen> all = jobd->seen();
        std::vector<size_t> sizes;
        std::string got;
        size_t ends = 0;
        for (size_t i = from; i < all.size(); i++) {
            // Going through the record in order checks the sequence as well: the count of ends
            // must still be 0 at each chunk. Chunks and end must be addressed to the command job
            // and not to its creator.
            if (all[i].type == 23) {
                EXPECT_EQ(ends, 0u) << "a chunk after the end of the data";
                EXPECT_EQ(all[i].f[0], text_of(Secondary));
                sizes.push_back(all[i].f[1].size());
                got += all[i].f[1];
            } else if (all[i].type == 24) {
                EXPECT_EQ(all[i].f[0], text_of(Secondary));
                ends++;
            }
        }
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(got, content);
        EXPECT_EQ(ends, c.size == -2 ? 0u : 1u);
        if (c.size == -1) {
            EXPECT_NE(err.find("Unable to open directive file " + missing), std::string::npos) << err;
        }
        forget_pairs();
    }
}

TEST_F(RemoteSave, RemoteResultsAreFoldedIntoTheSaveAndEndTheCreatorJob)
{
    // Each attribute is a name and its values closed by a null pointer, and one more null ends the
    // list. That is why the last attribute is followed by two.
    remote.attrs = attrlist_build("completed savetime", "1767225600", nullptr, "data size", "2048", nullptr,
                                  "file count", "17", nullptr, "level", "incr", nullptr,
                                  "completion severity", "30", nullptr, nullptr);
    // Starts as another level than the remote one, so that taking over "incr" shows in both the
    // name and the number.
    flags.level_name = (char *)"full";
    testing::internal::CaptureStdout();
    int rc = run();
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    EXPECT_NE(out.find("Starting save on CSV preferred node 'node2.example'"), std::string::npos) << out;
    EXPECT_EQ(state.savetime, 1767225600);
    // The remote numbers are added to what the session had: 100 + 2048 kilobytes here and 1 + 17
    // files on the next line.
    EXPECT_EQ(session_kbytes, 2148u);
    EXPECT_EQ(session_files, 18u);
    EXPECT_STREQ(flags.level_name, "incr");
    EXPECT_EQ(flags.level, 10);
    // Completion severity 30 raises the status to 4, while the return value stays 0.
    EXPECT_EQ(flags.status, 4);

    auto creates = jobd->of(60);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].f[1], "10");        // a utility job
    EXPECT_EQ(creates[0].f[3], "csv /vol1"); // named by the request
    auto commands = jobd->of(30);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].f[0], "2"); // a save job
    EXPECT_EQ(commands[0].f[1], Node);
    EXPECT_EQ(commands[0].f[2], "save");
    EXPECT_EQ(commands[0].f[4], Command);
    EXPECT_EQ(commands[0].f[9], text_of(Creator)); // under the creator job

    // The creator job ends with the remote save's exit status and attributes.
    auto attrs = jobd->of(90), ends = jobd->of(70);
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(attrs[0].f[0], text_of(Creator));
    // The attributes are passed on unchanged in content but appear here by name: "completion
    // severity" was sent last and stands second.
    EXPECT_EQ(attrs[0].f[1], "completed savetime=1767225600;completion severity=30;data size=2048;file "
                             "count=17;level=incr");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].f[0], text_of(Creator));
    EXPECT_EQ(ends[0].f[1], "0");
    ASSERT_TRUE(jobd->wait_closed(1)); // the creator job's channel is closed with it

    // The pair stays listed after the save has ended, marked inactive and with its exit status,
    // because csv_jobs_failure judges the whole list later on.
    ASSERT_NE(csv_job_list, nullptr);
    EXPECT_EQ(csv_job_list->next, nullptr);
    csv_job *p = csv_job_list->job;
    EXPECT_EQ(p->creator_jobid, Creator);
    EXPECT_EQ(p->secondary_jobid, Secondary);
    EXPECT_EQ(p->active, 0);
    EXPECT_EQ(p->exit_status, 0);
    EXPECT_EQ(csv_jobs_failure(csv_job_list), nullptr);
}

// An exit status counts only if an exit message came with its valid flag set. In the first two
// cases the status would be 0, yet the pair keeps -1 and the volume fails like one whose remote
// save ended with 1.
TEST_F(RemoteSave, ASecondaryWithoutAValidExitStatusFailsTheVolume)
{
    struct {
        const char *name;
        bool send_exit;
        bool valid;
        int status;
        int exit_status; // what the pair and the creator job's end get
    } cases[] = {
        {"no exit message", false, true, 0, -1},
        {"valid flag clear", true, false, 0, -1},
        {"exit status 1", true, true, 1, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        remote.send_exit = c.send_exit;
        remote.valid = c.valid;
        remote.status = c.status;
        // The case before has left 5 here. Without the reset, the check for 5 would hold even if
        // the run did not touch the status.
        flags.status = 3;
        size_t from = jobd->seen().size();
        testing::internal::CaptureStderr();
        int rc = run();
        fflush(stderr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(flags.status, 5);
        EXPECT_NE(
            err.find("Unable to complete the backup of the Cluster Shared Volume /vol1 on the preferred "
                     "cluster node node2.example."),
            std::string::npos)
            << err;
        auto ends = since(from, 70);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].f[0], text_of(Creator));
        // The end of the creator job carries the status as an unsigned number, so -1 is expected
        // as "4294967295", while the pair keeps it signed.
        EXPECT_EQ(ends[0].f[1], text_of((uint32_t)c.exit_status));
        ASSERT_NE(csv_job_list, nullptr);
        EXPECT_EQ(csv_job_list->job->exit_status, c.exit_status);
        errinfo *f = csv_jobs_failure(csv_job_list);
        ASSERT_NE(f, nullptr);
        EXPECT_NE(std::string(f->text).find("Unable to complete the backup."), std::string::npos);
        err_free(f);
        forget_pairs();
    }
}

// Each case breaks one step between reaching the daemon and getting an id for the command job. A
// pair is listed only after that point, so the list must stay empty, the session totals unchanged,
// and the volume reported as failed.
TEST_F(RemoteSave, ConnectionAndStartFailuresFailTheVolumeWithoutAPair)
{
    dead_port nobody;
    ASSERT_NE(nobody.port, 0);
    struct {
        const char *name;
        std::function<void()> arrange;
        // Looked for in the error output letter by letter. The case without a job id expects
        // "daEmon" and the one without a daemon expects "daemon", so neither message can pass for
        // the other.
        const char *message;
    } cases[] = {
        {"creation refused", [&] { jobd->refuse_create = true; }, "Request failed."},
        {"reply to another request", [&] { jobd->older_reply_first = true; },
         "Invalid response received. Unknown response_id."},
        {"no job id", [&] { jobd->next_jobid = 0; }, "Failed to connect to jobs daEmon"},
        {"command refused", [&] { jobd->refuse_command = true; },
         "stand-in job daemon cannot run the command"},
        {"command job without an id", [&] { jobd->command_jobid = 0; }, "Could not start remote job."},
        {"no jobs daemon", [&] { nobody.route(); }, "Failed to connect to jobs daemon"}, // the route stays
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        flags.status = 3;
        size_t from = jobd->seen().size();
        testing::internal::CaptureStderr();
        int rc = run();
        fflush(stderr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(flags.status, 5);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find("Unable to complete the backup of the Cluster Shared Volume /vol1"),
                  std::string::npos)
            << err;
        EXPECT_EQ(csv_job_list, nullptr);
        EXPECT_TRUE(since(from, 70).empty()); // the creator job is not ended
        EXPECT_TRUE(since(from, 24).empty()); // nothing reached a remote save
        EXPECT_EQ(session_kbytes, 100u);
        jobd->refuse_create = jobd->older_reply_first = jobd->refuse_command = false;
        jobd->next_jobid = Creator;
        jobd->command_jobid = Secondary;
    }
}

TEST_F(RemoteSave, OutputOfAnotherJobIsPrintedAndItsOtherMessagesChangeNothing)
{
    remote.attrs = attrlist_build("data size", "10", nullptr, "completion severity", "10", nullptr, nullptr);
    // These messages arrive ahead of the remote save's own attributes and exit. If they were taken
    // without a look at the job id, the completed state of job 7777 would end the wait early and
    // its severity 50 would raise the status to 5.
    remote.before_end = [](ssnchnl *ch, uint32_t id) {
        const uint32_t other = 7777;
        kptest::send_job_output(ch, 21, other, "another job speaks\n");
        kptest::send_job_state(ch, other, 70, 40); // its end must not end the wait
        kptest::send_job_exit(ch, other, 9);
        attrlist a =
            attrlist_build("data size", "999", nullptr, "completion severity", "50", nullptr, nullptr);
        kptest::send_job_attrs(ch, other, a);
        attrlist_free(a);
        kptest::send_job_indication(ch, other, 50, "remote", "not ours");
        kptest::send_job_output(ch, 22, id, "the remote save speaks\n");
    };
    testing::internal::CaptureStderr();
    int rc = run();
    fflush(stderr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << err;
    EXPECT_NE(err.find("another job speaks"), std::string::npos) << err;
    EXPECT_NE(err.find("the remote save speaks"), std::string::npos) << err;
    EXPECT_EQ(flags.status, 3);
    // 100 + 10 from the remote save; the 999 of the other job is left out.
    EXPECT_EQ(session_kbytes, 110u);
    auto ends = jobd->of(70);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].f[1], "0"); // the wait lasted until the remote save's own end
}

// Two channels over a socketpair in this thread: messages sent on one are handled on the other.
struct channel_pair {
    ssnchnl *from = nullptr, *to = nullptr;
    channel_pair()
    {
        int sv[2];
        // When no pair of sockets can be had, both pointers stay null. The test has to check for
        // that before it uses a channel, and the destructor skips them.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
        from = ssnchnl_create_fd(sv[0], -1, -1);
        to = ssnchnl_create_fd(sv[1], -1, -1);
    }
    ~channel_pair()
    {
        if (from != nullptr) from->ops->destroy(from);
        if (to != nullptr) to->ops->destroy(to);
    }
};

bool_t xdr_jobid_only(XDR *x, void *p)
{
    // Handles the job id and nothing after it. Sent with the type of an attribute message, it
    // gives a body that stops where the list should begin.
    return __krzm_xdr_u_int(x, (unsigned int *)p);
}

TEST(CsvJobHandlers, FollowOnlyTheirJobAndRefuseADamagedBody)
{
    channel_pair ch;
    ASSERT_NE(ch.to, nullptr);
    csv_job_tracker tracker{};
    errinfo *bad = csv_register_job_handlers(nullptr, 42, &tracker);
    ASSERT_NE(bad, nullptr);
    EXPECT_NE(std::string(bad->text).find("Bad argument(s)"), std::string::npos);
    err_free(bad);
    ASSERT_EQ(csv_register_job_handlers(ch.to, 42, &tracker), nullptr);
    // Registering has changed these two from 0 to -1, so that "nothing received yet" differs from
    // a real status or severity of 0.
    EXPECT_EQ(tracker.exit_status, -1);
    EXPECT_EQ(tracker.indication_severity, -1);

    attrlist ours = attrlist_build("data size", "1", nullptr, nullptr);
    attrlist theirs = attrlist_build("data size", "2", nullptr, nullptr);
    // Everything is sent before anything is read, in a single thread, so the messages together
    // have to fit into the socket's buffer. Those for job 43 come after those for 42 and would
    // overwrite the tracker if the id were not compared.
    kptest::send_job_state(ch.from, 42, 40, 30);
    kptest::send_job_exit(ch.from, 42, 3);
    kptest::send_job_attrs(ch.from, 42, ours);
    kptest::send_job_indication(ch.from, 42, 30, "first text", "second text");
    kptest::send_job_state(ch.from, 43, 60, 40);
    kptest::send_job_exit(ch.from, 43, 7);
    kptest::send_job_attrs(ch.from, 43, theirs);
    kptest::send_job_indication(ch.from, 43, 50, "other", "other");
    kptest::send_job_exit(ch.from, 42, 5, 0); // a status not valid changes nothing but completion
    // One call handles one message, and nine were sent: four for job 42, four for job 43 and the
    // second exit of 42.
    for (int i = 0; i < 9; i++) {
        errinfo *e = ch.to->ops->process(ch.to);
        ASSERT_EQ(e, nullptr) << e->text;
    }
    EXPECT_EQ(tracker.state, 40);
    EXPECT_EQ(tracker.exit_status, 3);
    EXPECT_EQ(tracker.completed, 1);
    EXPECT_STREQ(attrlist_getvalue(tracker.attrs, "data size"), "1");
    EXPECT_EQ(tracker.indication_seen, 1);
    EXPECT_STREQ(tracker.indication_text, "first text");
    EXPECT_STREQ(tracker.indication_text2, "second text");
    EXPECT_EQ(tracker.indication_severity, 30);

    // An attribute message cut after its job id is an error of the handler and leaves the tracker.
    uint32_t id = 42;
    errinfo *e = ch.from->ops->send_msg(ch.from, 90, SSNCHNL_MESSAGE, &id, xdr_jobid_only);
    ASSERT_EQ(e, nullptr);
    e = ch.to->ops->process(ch.to);
    EXPECT_NE(e, nullptr);
    err_free(e);
    // The list from the earlier, complete message is still there: a body that cannot be read must
    // not replace or drop it.
    EXPECT_STREQ(attrlist_getvalue(tracker.attrs, "data size"), "1");
    // Releases what the tracker has gathered. The two lists built above remain the test's own, as
    // sending did not take them over.
    csv_job_tracker_clear(&tracker);
    attrlist_free(ours);
    attrlist_free(theirs);
}

TEST(CsvApplyRemoteResults, SeverityRaisesTheStatusAndTheLevelChangesOnlyByName)
{
    // Severity 10 leaves the status alone, 30 lifts it to 4 at least, and 20 and 50 set it to 5.
    // It is not lowered: a status of 5 stays 5 after severity 10 or 30.
    struct {
        const char *severity;
        int before, after;
    } cases[] = {{"10", 3, 3}, {"10", 4, 4}, {"10", 5, 5}, {"30", 3, 4},
                 {"30", 5, 5}, {"20", 3, 5}, {"20", 4, 5}, {"50", 3, 5}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.severity) + " after " + std::to_string(c.before));
        save_flags f;
        save_flags_init(&f);
        f.status = c.before;
        f.level_name = (char *)"full";
        saveset_state st{};
        csv_job_tracker t{};
        // The results are folded in only with a status of 0. With -1, as in the second half of
        // this test, the call returns an error and sets the status to 5.
        t.exit_status = 0;
        t.attrs =
            attrlist_build("completion severity", c.severity, nullptr, "level", "FULL", nullptr, nullptr);
        EXPECT_EQ(csv_apply_remote_results(&t, &st, &f, Node), nullptr);
        EXPECT_EQ(f.status, c.after);
        EXPECT_STREQ(f.level_name, "full"); // the same level but for case
        attrlist_free(t.attrs);
    }
    save_flags f;
    save_flags_init(&f);
    saveset_state st{};
    st.name = (char *)"/vol9";
    csv_job_tracker t{};
    t.exit_status = -1;
    errinfo *e = csv_apply_remote_results(&t, &st, &f, Node);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(
        std::string(e->text).find("Cluster Shared Volume /vol9 on the preferred cluster node node2.example"),
        std::string::npos)
        << e->text;
    EXPECT_EQ(f.status, 5);
    err_free(e);
}

TEST_F(JobdPeer, CompletionReportIsWhatTheOtherSideFoldsIn)
{
    // The reported severity follows from the save's status, the reverse of the way it is folded
    // in: 3 gives 10, 4 gives 30 and 5 gives 50. A missing level name is reported as an empty
    // value, and a failed save ends its job with -1, printed unsigned.
    struct {
        int succeeded, status;
        const char *level;
        const char *attrs, *end;
    } cases[] = {
        {1, 3, "full",
         "completed savetime=1767225600;completion severity=10;completion status=succeeded;data size=5;file "
         "count=3;level=full",
         "0"},
        {1, 4, "incr",
         "completed savetime=1767225600;completion severity=30;completion status=succeeded;data size=5;file "
         "count=3;level=incr",
         "0"},
        {0, 5, nullptr,
         "completed savetime=1767225600;completion severity=50;completion status=failed;data size=5;file "
         "count=3;level=",
         "4294967295"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.attrs);
        size_t from = jobd->seen().size();
        // The report ends the thread's job, so each case needs a new one.
        ASSERT_EQ(job_worker_init("127.0.0.1", "client1", 2, 0, "save /vol1"), nullptr);
        save_flags f;
        save_flags_init(&f);
        f.status = c.status;
        f.level_name = (char *)c.level;
        saveset_state st{};
        st.savetime = 1767225600;
        session_kbytes = 5;
        session_files = 3;
        csv_report_completion(&f, &st, c.succeeded);
        std::vector<job_seen> all = jobd->seen(), attrs, ends;
        for (size_t i = from; i < all.size(); i++) {
            if (all[i].type == 90) attrs.push_back(all[i]);
            if (all[i].type == 70) ends.push_back(all[i]);
        }
        ASSERT_EQ(attrs.size(), 1u);
        EXPECT_EQ(attrs[0].f[1], c.attrs);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].f[1], c.end);
        if (!c.succeeded) continue;
        // What a successful save reports, folded in by the side that started it, gives the same save.
        csv_job_tracker t{};
        t.exit_status = 0;
        t.attrs = parse_attrs(attrs[0].f[1]);
        save_flags g;
        save_flags_init(&g);
        saveset_state other{};
        // Folding adds to the totals. They are cleared first so that the 5 and 3 found below can
        // have come only from the reported attributes.
        session_kbytes = session_files = 0;
        EXPECT_EQ(csv_apply_remote_results(&t, &other, &g, Node), nullptr);
        EXPECT_EQ(other.savetime, st.savetime);
        EXPECT_EQ(session_kbytes, 5u);
        EXPECT_EQ(session_files, 3u);
        EXPECT_STREQ(g.level_name, c.level);
        EXPECT_EQ(g.status, c.status);
        attrlist_free(t.attrs);
    }
}

TEST_F(JobdPeer, ThePairListKeepsOrderDropsADuplicateAndTerminatesTheActiveSecondaries)
{
    std::vector<ssnchnl *> open;
    auto to_daemon = [&] {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        jobd->serve_channel(sv[1]);
        open.push_back(ssnchnl_create_fd(sv[0], -1, -1));
        return open.back();
    };
    int dead[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, dead), 0);
    close(dead[1]);
    ssnchnl *gone = ssnchnl_create_fd(dead[0], -1, -1); // its peer has gone: terminating on it fails
    ssnchnl *a = to_daemon(), *b = to_daemon(), *c = to_daemon();

    csv_jobs *list = nullptr;
    ASSERT_NE(csv_record_job_pair(&list, a, 30, 301), nullptr);
    ASSERT_NE(csv_record_job_pair(&list, gone, 10, 101), nullptr);
    ASSERT_NE(csv_record_job_pair(&list, b, 20, 201), nullptr);
    // The duplicate is refused by its creator id alone, even with another channel and secondary
    // job. The pair recorded first keeps its secondary 201, as the order check below confirms.
    EXPECT_EQ(csv_record_job_pair(&list, c, 20, 999), nullptr); // that creator job is listed already
    ASSERT_NE(csv_record_job_pair(&list, c, 40, 0), nullptr);   // no secondary job to terminate
    csv_job *done = csv_record_job_pair(&list, c, 50, 501);
    ASSERT_NE(done, nullptr);
    done->active = 0; // followed to its end already
    std::vector<uint32_t> order, secondaries;
    // The pairs were recorded as 30, 10, 20, 40, 50 and are read back in rising order of the
    // creator id.
    for (csv_jobs *n = list; n != nullptr; n = n->next) {
        order.push_back(n->job->creator_jobid);
        secondaries.push_back(n->job->secondary_jobid);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{10, 20, 30, 40, 50}));
    EXPECT_EQ(secondaries, (std::vector<uint32_t>{101, 201, 301, 0, 501}));

    testing::internal::CaptureStderr();
    // The pair with creator 10 comes first and its request fails. The failure is reported as a
    // message and the pass goes on, so 201 and 301 are still terminated.
    csv_terminate_secondary_jobs(&list);
    fflush(stderr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to terminate the CSV secondary job 101."), std::string::npos) << err;
    for (ssnchnl *ch : open)
        ch->ops->destroy(ch);
    gone->ops->destroy(gone);
    ASSERT_TRUE(jobd->wait_closed(3));
    std::set<std::string> terminated;
    for (auto &t : jobd->of(40)) {
        EXPECT_EQ(t.f[2], "CSV secondary save terminated on preferred server");
        terminated.insert(t.f[0]);
    }
    // No request is made for the pair without a secondary job or for 501, which was already marked
    // inactive.
    EXPECT_EQ(terminated, (std::set<std::string>{"201", "301"}));

    // The failure check names the last pair that did not end with status 0.
    for (csv_jobs *n = list; n != nullptr; n = n->next)
        n->job->channel = nullptr;
    EXPECT_EQ(csv_jobs_failure(list), nullptr);
    // The third node, with creator 30. One status other than 0 in the middle of the list, with
    // good pairs after it, is enough for the check to report a failure.
    list->next->next->job->exit_status = 3;
    errinfo *f = csv_jobs_failure(list);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(std::string(f->text).find("Check the save group log file"), std::string::npos);
    err_free(f);
    EXPECT_EQ(csv_jobs_failure(nullptr), nullptr);
    csv_jobs *empty = nullptr;
    csv_terminate_secondary_jobs(&empty); // nothing to reach
    while (list != nullptr) {
        csv_jobs *next = list->next;
        csv_job_node_free(list);
        list = next;
    }
}

TEST_F(RemoteSave, TwoRemoteSavesOnTwoThreadsEachFollowTheirOwnJob)
{
    // The two creator jobs need different ids: with the same one, the second pair would be dropped
    // from the list as a duplicate.
    jobd->count_jobids = true;
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    // Each remote save ends only once both have been started: the two are under way at once.
    jobd->on_request = [&](ssnchnl *ch, const job_seen &s) {
        if (s.type != 30) return;
        uint32_t id = (uint32_t)std::stoul(s.f.back());
        {
            std::unique_lock<std::mutex> g(m);
            started++;
            cv.notify_all();
            // The first request to arrive waits here until the second is in, so the two must be
            // handled on different threads. The limit of 120 seconds lets the test go on and fail
            // if the second save does not start.
            cv.wait_for(g, std::chrono::seconds(120), [&] { return started >= 2; });
        }
        // The results depend on the node that the command was sent to, so a thread that followed
        // the wrong job would end up with the other volume's savetime.
        bool a = s.f[1] == "node-a";
        attrlist l =
            attrlist_build("completed savetime", a ? "1000" : "2000", nullptr, "data size", a ? "100" : "200",
                           nullptr, "completion severity", "10", nullptr, nullptr);
        kptest::send_job_state(ch, id, 30, 20);
        kptest::send_job_attrs(ch, id, l);
        kptest::send_job_exit(ch, id, 0);
        kptest::send_job_state(ch, id, 70, 40);
        attrlist_free(l);
    };
    saveset_state sa{}, sb{};
    sa.name = (char *)"/vol-a";
    sb.name = (char *)"/vol-b";
    // The value -9 differs from both results of a save, 0 and -1, and would show that a thread had
    // stored nothing.
    int rc[2] = {-9, -9};
    auto one = [&](int i) {
        auth->route(); // the routes are the thread's own
        jobd->route();
        // Each thread has its own saveset state, while the flags, the counter and the session
        // totals are shared by both saves.
        csv_remote_save req = {i == 0 ? "csv /vol-a" : "csv /vol-b",
                               Command,
                               "127.0.0.1",
                               i == 0 ? "node-a" : "node-b",
                               nullptr,
                               i == 0 ? &sa : &sb,
                               &flags,
                               &counter};
        rc[i] = csv_save_on_preferred_node(&req);
    };
    std::thread ta(one, 0), tb(one, 1);
    ta.join();
    tb.join();
    EXPECT_EQ(rc[0], 0);
    EXPECT_EQ(rc[1], 0);
    EXPECT_EQ(started, 2);
    EXPECT_EQ(sa.savetime, 1000);
    EXPECT_EQ(sb.savetime, 2000);
    // 100 at the start, 100 from node-a and 200 from node-b: neither addition may be lost when
    // both threads fold in their results.
    EXPECT_EQ(session_kbytes, 400u);
    EXPECT_EQ(flags.status, 3);
    std::set<std::string> ended;
    for (auto &e : jobd->of(70)) {
        EXPECT_EQ(e.f[1], "0");
        ended.insert(e.f[0]);
    }
    EXPECT_EQ(ended, (std::set<std::string>{"5001", "5002"}));
    // Which thread gets which id is not fixed, so ids and pairs are compared as sets without
    // regard to order.
    std::set<std::pair<uint32_t, uint32_t>> pairs;
    for (csv_jobs *n = csv_job_list; n != nullptr; n = n->next) {
        EXPECT_EQ(n->job->active, 0);
        EXPECT_EQ(n->job->exit_status, 0);
        pairs.insert({n->job->creator_jobid, n->job->secondary_jobid});
    }
    EXPECT_EQ(pairs.size(), 2u);
    // each command job was made under its own thread's creator job
    std::set<std::string> parents;
    for (auto &c : jobd->of(30))
        parents.insert(c.f[9]);
    EXPECT_EQ(parents, (std::set<std::string>{"5001", "5002"}));
    EXPECT_TRUE(jobd->wait_closed(2)); // each creator job's channel has ended
}

TEST_F(JobdPeer, EstablishingTheSaveJobMakesItAndHasItMonitored)
{
    bxr_t *t = get_bxr_t_varp();
    t->jobid = 0;
    t->ssnchn = nullptr;
    ASSERT_EQ(csv_establish_save_job("127.0.0.1", "client1", "/vol1"), nullptr);
    EXPECT_NE(t->jobid, 0u);
    err_free(job_worker_end(0, nullptr)); // answered after everything sent before it was recorded
    bool named = false;
    // Both texts have to stand in the same field of one request; finding them in separate requests
    // would not do.
    for (auto &s : jobd->seen())
        for (auto &f : s.f)
            if (f.find("BQ Client name/id=client1") != std::string::npos &&
                f.find("saveset name=/vol1") != std::string::npos)
                named = true;
    EXPECT_TRUE(named);
    auto notes = jobd->of(190);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].f[2].find("job notification type=job monitor"), std::string::npos) << notes[0].f[2];
    EXPECT_NE(notes[0].f[2].find("client name=client1"), std::string::npos);

    dead_port nobody;
    nobody.route();
    int vflag = Vflag;
    // The warning about the missing job id is looked for with Vflag set. The flag is global, so
    // its old value is kept and put back before the checks.
    Vflag = 1;
    testing::internal::CaptureStderr();
    errinfo *e = csv_establish_save_job("127.0.0.1", "client1", "/vol1");
    fflush(stderr);
    std::string err = testing::internal::GetCapturedStderr();
    Vflag = vflag;
    EXPECT_NE(e, nullptr);
    err_free(e);
    EXPECT_NE(err.find("Warning: Could not determine job id:"), std::string::npos) << err;
    EXPECT_EQ(t->jobid, 0u);
}

TEST_F(RemoteSave, AChannelTheDaemonClosesEndsTheWaitAsAFailure)
{
    remote.drop = true;
    testing::internal::CaptureStderr();
    int rc = run();
    fflush(stderr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(flags.status, 5);
    EXPECT_NE(err.find("Unable to complete the backup of the Cluster Shared Volume /vol1"), std::string::npos)
        << err;
    EXPECT_TRUE(jobd->of(70).empty()); // no creator job left to end on a channel that is gone
    ASSERT_NE(csv_job_list, nullptr);
    EXPECT_EQ(csv_job_list->job->active, 0);
    EXPECT_EQ(csv_job_list->job->exit_status, -1);
    // The pointer to the channel is cleared in the pair as well as in the thread's state below, so
    // that terminating the listed jobs or ending the thread's job later cannot use a channel that
    // has gone.
    EXPECT_EQ(csv_job_list->job->channel, nullptr);
    bxr_t *t = get_bxr_t_varp();
    EXPECT_EQ(t->ssnchn, nullptr);
    EXPECT_EQ(t->jobid, 0u);
}

// The preferred node of the test's volumes: "node-" and the last component; none for /nowhere.
int test_node(const char *path, char *buf, size_t size)
{
    // Returning 0 means that the volume has no preferred node, and buf is left as it was.
    if (strcmp(path, "/nowhere") == 0) return 0;
    const char *last = strrchr(path, '/');
    // "/vol1" becomes "node-vol1" and "/data/vol 2; rm -rf x" becomes "node-vol 2; rm -rf x". A
    // path without a slash is used whole, and a result too long for buf is cut to its size.
    snprintf(buf, size, "node-%s", last != nullptr ? last + 1 : path);
    return 1;
}

TEST_F(RemoteSave, VolumesAreSavedOnTheirNodesUnderTheCallersJobWithOneDirectiveFile)
{
    std::string bxrdir = dir.path() + "/bxr";
    ASSERT_EQ(mkdir(bxrdir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((bxrdir + "/tmp").c_str(), 0755), 0);
    // Points the save at a private directory whose tmp starts empty. The listing at the end can
    // then show whether the directive file was removed.
    setenv("BXR_DIR_PATH", bxrdir.c_str(), 1);
    jobd->count_jobids = true;
    remote.wait_directives = true;
    remote.attrs = attrlist_build("data size", "7", nullptr, "completion severity", "10", nullptr, nullptr);
    ASSERT_EQ(job_worker_init("127.0.0.1", "client1", 2, 0, "save group"), nullptr); // the caller's job
    bxr_t *t = get_bxr_t_varp();
    // The creator jobs take over the thread's job state while the volumes are saved. The id and
    // channel are noted here to check that the same ones come back.
    uint32_t own = t->jobid;
    ssnchnl *own_channel = t->ssnchn;

    saveset_state s1{}, s2{}, s3{};
    s1.name = (char *)"/vol1";
    // A name with spaces and a semicolon must reach the remote command as one argument. The
    // expected command line puts it in double quotes in both places, while the plain /vol1 stays
    // unquoted.
    s2.name = (char *)"/data/vol 2; rm -rf x";
    s3.name = (char *)"/nowhere";
    csv_volume vols[] = {{"/vol1", &s1}, {"/data/vol 2; rm -rf x", &s2}, {"/nowhere", &s3}};
    flags.client = (char *)"client1";
    flags.level_name = (char *)"incr";
    const char *directives = "<< / >>\n+skip: *.tmp\n";
    testing::internal::CaptureStderr();
    int rc = csv_save_volumes("127.0.0.1", "bxrsave", &flags, vols, 3, directives, test_node);
    fflush(stderr);
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("BXR_DIR_PATH");
    EXPECT_EQ(rc, -1); // the volume without a preferred node
    EXPECT_EQ(flags.status, 5);
    EXPECT_NE(err.find("preferred cluster node of the volume /nowhere"), std::string::npos) << err;
    // 100 + 7 + 7: the volume without a node makes the whole call fail but adds nothing and takes
    // nothing away.
    EXPECT_EQ(session_kbytes, 114u); // both other volumes were saved

    auto commands = jobd->of(30);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].f[1], "node-vol1");
    EXPECT_EQ(commands[0].f[4], "bxrsave -s 127.0.0.1 -c client1 -N /vol1 -l incr -f - /vol1");
    EXPECT_EQ(commands[1].f[1], "node-vol 2; rm -rf x");
    EXPECT_EQ(commands[1].f[4], "bxrsave -s 127.0.0.1 -c client1 -N \"/data/vol 2; rm -rf x\" -l incr -f - "
                                "\"/data/vol 2; rm -rf x\"");
    std::vector<std::string> texts;
    for (auto &d : jobd->of(23))
        texts.push_back(d.f[1]);
    // Both remote saves get the complete text in one short chunk, so the shared file has to last
    // until the second volume has been sent.
    EXPECT_EQ(texts, (std::vector<std::string>{directives, directives}));
    EXPECT_EQ(jobd->of(24).size(), 2u);
    int creators = 0;
    for (auto &c : jobd->of(60)) {
        // The record of created jobs also holds the caller's own, which was made with type 2.
        // Skipping the others leaves the two creator jobs.
        if (c.f[1] != "10") continue;
        creators++;
        EXPECT_EQ(c.f[4], text_of(own)); // each creator job is a child of the caller's job
    }
    EXPECT_EQ(creators, 2);

    // The caller's job is the thread's again; the directive file is gone.
    EXPECT_EQ(t->jobid, own);
    EXPECT_EQ(t->ssnchn, own_channel);
    EXPECT_EQ(csv_job_state_saved, 0);
    EXPECT_EQ(kptest::command_output("ls -A '" + bxrdir + "/tmp'"), "");
    err_free(job_worker_end(0, nullptr));
    EXPECT_TRUE(jobd->wait_closed(3)); // the caller's channel and both creator jobs' have ended
}

TEST_F(RemoteSave, ARepeatedEndOfOneRemoteSaveDoesNotCutTheNextOneShort)
{
    jobd->count_jobids = true;
    remote.attrs = attrlist_build("data size", "5", nullptr, "completion severity", "10", nullptr, nullptr);
    // Type 90 carries the attributes reported on a creator job, which happens once the wait for
    // its remote save is over. The repeated completed state sent then arrives too late for that
    // save and must not be taken for the end of the next one.
    jobd->on_request = [this](ssnchnl *ch, const job_seen &s) {
        if (s.type == 30) {
            uint32_t id = (uint32_t)std::stoul(s.f.back());
            kptest::send_job_state(ch, id, 30, 20);
            remote.finish(ch, id);
        } else if (s.type == 90) {
            // while the creator job ends, the daemon tells once more that the remote save completed
            kptest::send_job_state(ch, Secondary, 70, 40);
        }
    };
    saveset_state s1{}, s2{};
    s1.name = (char *)"/vol1";
    s2.name = (char *)"/vol2";
    csv_volume vols[] = {{"/vol1", &s1}, {"/vol2", &s2}};
    int rc = csv_save_volumes("127.0.0.1", "bxrsave", &flags, vols, 2, nullptr, test_node);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(flags.status, 3);
    // 100 + 5 + 5. A second save cut short would miss its attributes and exit status, leaving 105
    // here and a status other than "0" below.
    EXPECT_EQ(session_kbytes, 110u);
    std::vector<std::string> ends;
    for (auto &e : jobd->of(70))
        ends.push_back(e.f[1]);
    EXPECT_EQ(ends, (std::vector<std::string>{"0", "0"}));
}

// The cluster's tools as scripts first on PATH: systemctl says the cluster
// services run, cibadmin answers each query with its canned XML.
struct ClusterTools : ::testing::Test {
    kptest::tempdir dir;
    std::string root, bin, oldpath;
    void SetUp() override
    {
        root = dir.path() + "/root";
        bin = dir.path() + "/bin";
        // Parents stand before their children in the list, because mkdir makes one level at a
        // time.
        for (const std::string &d :
             {root, root + "/etc", root + "/proc", root + "/proc/1", bin, bin + "/answers"})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
        std::ofstream(root + "/etc/os-release") << "ID=\"rhel\"\n";
        std::ofstream(root + "/proc/1/comm") << "systemd\n";
        libappcommon::set_linux_cluster_root(root);
        oldpath = getenv("PATH") != nullptr ? getenv("PATH") : "";
        // The scripts' directory is put in front, so they are found before real tools of the same
        // name. The old path stays behind it because the scripts themselves call head, tail and
        // dirname.
        setenv("PATH", (bin + ":" + oldpath).c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(script("systemctl", "echo active\n"));
        // Each file under answers holds a query on its first line and the reply after it. The
        // script compares its third argument with that line, prints the rest of the first file
        // that matches, and leaves with 6 when none does.
        script("cibadmin", "for f in \"$d\"/answers/*; do\n"
                           "  if [ \"$(head -n 1 \"$f\")\" = \"$3\" ]; then tail -n +2 \"$f\"; exit 0; fi\n"
                           "done\n"
                           "exit 6\n");
    }
    void TearDown() override
    {
        setenv("PATH", oldpath.c_str(), 1);
        libappcommon::set_linux_cluster_root("");
    }
    void script(const std::string &name, const std::string &body)
    {
        std::string path = bin + "/" + name;
        // The first lines are common to both scripts and set d to the directory the script lies
        // in, which is how cibadmin finds its answers.
        std::ofstream(path) << "#!/bin/sh\nd=$(dirname \"$0\")\n" << body;
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    // The name serves only as a file name and must differ between answers, or the later one
    // replaces the earlier. The query has to match what the caller passes character for character.
    void answer(const std::string &name, const std::string &xpath, const std::string &xml)
    {
        std::ofstream(bin + "/answers/" + name) << xpath << "\n" << xml << "\n";
    }
    // A file system resource with its mount point in the "directory" attribute, which is what the
    // path of a volume is matched against.
    static std::string primitive(const std::string &id, const std::string &dir)
    {
        return "<primitive id=\"" + id +
               "\" class=\"ocf\" provider=\"heartbeat\" type=\"Filesystem\">"
               "<instance_attributes id=\"" +
               id + "-ia\"><nvpair id=\"a\" name=\"device\" value=\"/dev/vg/" + id +
               "\"/><nvpair id=\"b\" name=\"directory\" value=\"" + dir +
               "\"/><nvpair id=\"c\" name=\"fstype\" value=\"xfs\"/></instance_attributes></primitive>";
    }
    // A node that is online and has the resource res with a successful last start, so that the
    // resource counts as active there.
    static std::string node_state(const std::string &id, const std::string &uname, const std::string &res)
    {
        return "<node_state id=\"" + id + "\" uname=\"" + uname +
               "\" crmd=\"online\" join=\"member\"><lrm id=\"" + id +
               "\"><lrm_resources><lrm_resource id=\"" + res + "\" type=\"Filesystem\"><lrm_rsc_op id=\"" +
               res + "_last_0\" operation_key=\"" + res +
               "_start_0\" operation=\"start\" rc-code=\"0\" "
               "op-status=\"0\"/></lrm_resource></lrm_resources></lrm>"
               "</node_state>";
    }
};

// The resource "shared" is active on n2 and n3, and the first of them in node order is expected.
// "one" runs on n1 alone, and no resource is mounted at /srv/none, so that path gives 0.
TEST_F(ClusterTools, ThePreferredNodeIsTheFirstTheVolumesFileSystemIsActiveOn)
{
    std::string nodes = "<nodes>";
    int i = 0;
    for (const char *n : {"n1", "n2", "n3"}) {
        std::string id = std::to_string(++i);
        nodes += "<node id=\"" + id + "\" uname=\"" + n + "\"></node>";
        answer(std::string("state-") + n, std::string("//status//node_state[@uname='") + n + "']",
               "<node_state id=\"" + id + "\" uname=\"" + n + "\" crmd=\"online\" join=\"member\"/>");
    }
    answer("nodes", "//configuration//nodes", nodes + "</nodes>");
    answer("clone", "//configuration/resources/clone//primitive[@type='Filesystem']",
           "<xpath-query>" + primitive("shared", "/srv/shared") + "</xpath-query>");
    answer("group", "//configuration/resources/group//primitive[@type='Filesystem']",
           "<xpath-query>" + primitive("one", "/srv/one") + "</xpath-query>");
    answer("all", "//status/node_state",
           "<xpath-query>" + node_state("1", "n1", "one") + node_state("2", "n2", "shared") +
               node_state("3", "n3", "shared") + "</xpath-query>");
    struct {
        const char *path;
        int found;
        const char *node;
    } cases[] = {{"/srv/shared", 1, "n2"}, {"/srv/one", 1, "n1"}, {"/srv/none", 0, ""}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Begins empty so that the last case can check that the buffer is still empty when no node
        // is found.
        char node[64] = "";
        EXPECT_EQ(csv_cluster_preferred_node(c.path, node, sizeof node), c.found);
        EXPECT_STREQ(node, c.node);
    }
}

} // namespace
