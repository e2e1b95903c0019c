// The staging clone and the recovery of several backups. A clone is taken
// only when it is usable and its first volume lies in the named pool
// (a table over the media-database stand-in). The clone job against the
// jobs-daemon stand-in: the staging job and its command job with the
// quoted clone command, the job's output, completion by state 70 or by the
// daemon closing the channel, and a job that never answers, which the idle
// limit (set to 0, so nothing waits) or a pending quit ends as a failure.
// The child recovers are a stand-in kelrecover (or recover) first on PATH
// that records its arguments, its list and its environment: one child per
// backup with its own "-S" and "TASK_ID" and the same list, the password
// only in the environment, a list copied from standard input, a failed copy
// that starts no child, and children that fail, die, cannot start or are
// cancelled, each making the run fail.
#include "agent/recover/bbrestore/BbbStagingRecover.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/cloneflags.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/kp_base64.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/support/errcaught.h"
#include "tests/bxr/lib/jobs/jobd_standin.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/support/envscope.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using kptest::slurp;

namespace
{

std::string errText(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

// The clone job's failure: its message number and text; 0 and "" when it completed.
struct CloneResult {
    int msgnum = 0;
    std::string text;
};

CloneResult runCloneJob(const char *backupId, const char *pool)
{
    try {
        bbb_run_clone_job("localhost", backupId, pool);
    } catch (const errfailure &x) {
        return {x.info()->stx.msgnum, errText(x.info())};
    }
    return {};
}

// ---- clones on a pool ----

struct CloneOnPool : mmdbtest::StandinTest {
};

ssclone_t clone(int64_t id, uint32_t flags, uint32_t vol)
{
    ssclone_t c;
    memset(&c, 0, sizeof c);
    c.ssc_cloneid = id;
    c.ssc_flag = flags;
    c.ssc_frag.ssc_frag_len = 1;
    c.ssc_frag.ssc_frag_val = (ssfrag_t *)calloc(1, sizeof(ssfrag_t));
    c.ssc_frag.ssc_frag_val[0].ssf_volid = mmdbtest::vid(vol);
    return c;
}

TEST_F(CloneOnPool, TakesTheFirstUsableCloneWhoseFirstVolumeIsInThePool)
{
    const char *pools[] = {"Tape", "Disk", "Disk", "Disk", "Other"};
    for (uint32_t n = 1; n <= 5; n++) {
        vol_t *v = mmdbtest::mkvol(n, ("V" + std::to_string(n)).c_str());
        v->v_pool = strdup(pools[n - 1]);
        addvol(v);
    }
    struct Case {
        const char *what;
        std::vector<ssclone_t> clones;
        const char *pool;
        int found;
        int64_t id;
    } cases[] = {
        {"a tape clone, then incomplete and suspect disk clones, then a good one",
         {clone(11, 0, 1), clone(12, SSI_INCOMPLETE, 2), clone(13, SSI_SUSPECT, 3), clone(14, 0, 4)},
         "Disk",
         1,
         14},
        {"the pool name must match exactly", {clone(14, 0, 4)}, "disk", 0, 0},
        {"only an incomplete clone in the pool",
         {clone(11, 0, 1), clone(12, SSI_INCOMPLETE, 2)},
         "Disk",
         0,
         0},
        {"the first volume lies in another pool", {clone(15, 0, 5)}, "Disk", 0, 0},
        {"the tape pool itself", {clone(11, 0, 1), clone(14, 0, 4)}, "Tape", 1, 11},
        {"no clones", {}, "Disk", 0, 0},
    };
    for (Case &c : cases) {
        ss_t *ss = mmdbtest::mkss(7, "client1", "/data", 1000);
        ss->ss_clones.ss_clones_len = (uint32_t)c.clones.size();
        if (!c.clones.empty()) {
            ss->ss_clones.ss_clones_val = (ssclone_t *)calloc(c.clones.size(), sizeof(ssclone_t));
            for (size_t i = 0; i < c.clones.size(); i++)
                ss->ss_clones.ss_clones_val[i] = c.clones[i];
        }
        int64_t id = -1;
        EXPECT_EQ(bbb_find_clone_on_pool(ss, c.pool, &id), c.found) << c.what;
        if (c.found)
            EXPECT_EQ(id, c.id) << c.what;
        else
            EXPECT_EQ(id, -1) << c.what << ": nothing written";
        ss_free(ss);
    }
    EXPECT_EQ(bbb_find_clone_on_pool(nullptr, "Disk", nullptr), 0);
}

// ---- the clone job ----

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_SYSTEM, 12003, "no key daemon in the test");
}

void sendState(ssnchnl *ch, int state)
{
    kptest::send_job_state(ch, 5002, state, 0);
}

void sendOutput(ssnchnl *ch, uint32_t type, const std::string &text)
{
    kptest::send_job_output(ch, type, 5002, text);
}

void sendExit(ssnchnl *ch, int status)
{
    kptest::send_job_exit(ch, 5002, status);
}

// How the stand-in's job ends once the command job is created.
enum class JobEnd { Completed, ChannelClosed, Silent };

struct CloneJob : ::testing::Test {
    std::unique_ptr<kptest::auth_standin> auth;
    std::unique_ptr<kptest::jobd_standin> jobd;
    kptest::tempdir dir;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        unsetenv("BXR_STD_MSG_FD");
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        krzm_authinit(nullptr, nullptr, 7, nullptr);
        auth.reset(new kptest::auth_standin());
        auth->route();
        jobd.reset(new kptest::jobd_standin());
        Quit = 0;
    }
    void start(JobEnd end)
    {
        jobd->on_request = [end](ssnchnl *ch, const kptest::job_seen &s) {
            if (s.type != 30) return;
            if (end == JobEnd::Silent) return;
            sendState(ch, 10);
            sendState(ch, 30);
            sendOutput(ch, 21, "cloning to the disk pool\n");
            sendOutput(ch, 22, "clone warning\n");
            if (end == JobEnd::ChannelClosed) {
                shutdown(ch->fd, SHUT_RDWR);
                return;
            }
            sendExit(ch, 0);
            sendState(ch, 70);
        };
        jobd->serve_rpc();
        jobd->route();
    }
    void TearDown() override
    {
        Quit = 0;
        bbb_set_clone_idle_limit(BBB_CLONE_IDLE_LIMIT_DEFAULT);
        jobd.reset();
        auth.reset();
        rpc_lib_t_clean_afteruse();
    }
    // The staging job and the command job as the stand-in recorded them.
    void checkRequests(const std::string &command)
    {
        auto create = jobd->of(60);
        ASSERT_EQ(create.size(), 1u);
        EXPECT_EQ(create[0].f[1], "7") << "job type";
        EXPECT_EQ(create[0].f[3], "bbb_tape_clone_staging");
        auto cmd = jobd->of(30);
        ASSERT_EQ(cmd.size(), 1u);
        const auto &f =
            cmd[0].f; // type, host, name, text, command, flag, user, text, flag, parent, 0, 0, request
        EXPECT_EQ(f[0], "7");
        EXPECT_EQ(f[1], create[0].f[2]) << "both jobs for the local host";
        EXPECT_EQ(f[2], "clone_recover_cmd");
        EXPECT_EQ(f[4], command);
        EXPECT_EQ(f[5], "true");
        EXPECT_FALSE(f[6].empty()) << "the current user's name";
        EXPECT_EQ(f[9], "5001") << "the staging job is the parent";
    }
};

TEST_F(CloneJob, CompletesWithStateSeventyAfterTheJobsOutput)
{
    start(JobEnd::Completed);
    kptest::fdcapture out(1, dir.path() + "/out"), err(2, dir.path() + "/err");
    CloneResult e = runCloneJob("4026531840", "Disk Pool;rm");
    std::string o = out.finish(), r = err.finish();
    EXPECT_EQ(e.msgnum, 0) << e.text;
    // The retention argument and a pool with blanks and shell characters each stay one word.
    ASSERT_NO_FATAL_FAILURE(
        checkRequests("bxrclone -s localhost -y \"3 days\" -b \"Disk Pool;rm\" -S 4026531840"));
    EXPECT_NE(o.find("cloning to the disk pool\n"), std::string::npos) << o;
    EXPECT_NE(r.find("clone warning\n"), std::string::npos) << r;
    EXPECT_EQ(o.find("clone warning"), std::string::npos);
}

TEST_F(CloneJob, TheDaemonClosingTheChannelEndsTheWait)
{
    start(JobEnd::ChannelClosed);
    kptest::fdcapture err(2, dir.path() + "/err");
    CloneResult e = runCloneJob("77", "Disk");
    std::string r = err.finish();
    EXPECT_EQ(e.msgnum, 0) << e.text;
    EXPECT_NE(r.find("Session closed by bxrjobd\n"), std::string::npos) << r;
    checkRequests("bxrclone -s localhost -y \"3 days\" -b Disk -S 77");
}

TEST_F(CloneJob, AJobThatSendsNothingFailsAtTheIdleLimit)
{
    start(JobEnd::Silent);
    // the setting, over the built-in hour
    setenv("BXR_CLONE_IDLE_LIMIT", "0", 1);
    CloneResult e = runCloneJob("77", "Disk");
    unsetenv("BXR_CLONE_IDLE_LIMIT");
    EXPECT_EQ(e.msgnum, 203701);
    EXPECT_EQ(e.text, "The recover clone job sent no update for 0 seconds; it is taken as failed.\n");
    checkRequests("bxrclone -s localhost -y \"3 days\" -b Disk -S 77");
}

TEST_F(CloneJob, APendingQuitEndsTheWaitAsAFailure)
{
    start(JobEnd::Silent);
    Quit = 1; // the default idle limit of an hour: only the quit can end this wait
    CloneResult e = runCloneJob("77", "Disk");
    Quit = 0;
    EXPECT_EQ(e.msgnum, 203700);
    EXPECT_EQ(e.text, "The wait for the recover clone job was cancelled.\n");
}

TEST_F(CloneJob, ARefusedStagingJobIsAnError)
{
    jobd->error_code = 2;
    start(JobEnd::Completed);
    CloneResult e = runCloneJob("77", "Disk");
    EXPECT_EQ(e.msgnum, 95050);
    EXPECT_NE(e.text.find("Failed to get initialization response from bxrjobd: for recover clone job"),
              std::string::npos)
        << e.text;
    EXPECT_TRUE(jobd->of(30).empty()) << "no command job without the staging job";
}

// ---- the child recovers ----

// A stand-in child recover first on PATH, recording each run under its save-set id.
struct ChildRecovers : ::testing::Test {
    kptest::tempdir root;
    kptest::envscope keepPath{"PATH"}, keepDir{"BXR_DIR_PATH"};
    std::string bin = root.path() + "/bin", log = root.path() + "/log", tmp = root.path() + "/tmp";
    asm_t *module = nullptr;

    void SetUp() override
    {
        mkdir(bin.c_str(), 0755);
        mkdir(log.c_str(), 0700);
        mkdir(tmp.c_str(), 0700);
        setenv("BXR_DIR_PATH", root.path().c_str(), 1);
        kp_putenv2(("PATH=" + bin + ":" + getenv("PATH")).c_str()); // children take the library's copy
        Quit = 0;
        module = asm_t_current();
        if (module != nullptr) module->overwrite_answer = 'r';
        set_recover_attrs(nullptr);
    }
    void TearDown() override
    {
        Quit = 0;
        if (module != nullptr) module->overwrite_answer = 0;
        set_recover_attrs(nullptr);
        get_bxr_t_varp()->si_mode = 0;
        kp_putenv2(("PATH=" + std::string(getenv("PATH"))).c_str());
    }
    // The stand-in: records its arguments, its list and the password entry, writes one line on
    // each of its outputs, then runs tail (per save-set id: "fail" exits 1, "die" is killed, "wait"
    // waits for its signal).
    void child(const std::string &name)
    {
        std::string path = bin + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n"
                               "d="
                            << log
                            << "\n"
                               "id=$5\n"
                               "printf '%s\\n' \"$0\" \"$@\" > \"$d/args.$id\"\n"
                               "printf '%s' \"$BXR_DFA_SI_ZQ_PASSWORD\" > \"$d/env.$id\"\n"
                               "cat \"$7\" > \"$d/list.$id\" 2>/dev/null\n"
                               "echo \"out from $id\"\n"
                               "echo \"err from $id\" >&2\n"
                               "case \"$id\" in\n"
                               "fail*) exit 1 ;;\n"
                               "die*) kill -KILL $$ ;;\n"
                               "wait*) : > \"$d/started.$id\"; exec sleep 600 ;;\n"
                               "esac\n"
                               "exit 0\n";
        chmod(path.c_str(), 0755);
    }
    std::vector<std::string> argsOf(const std::string &id)
    {
        std::vector<std::string> out;
        std::istringstream in(slurp(log + "/args." + id));
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        if (!out.empty()) out[0] = out[0].substr(out[0].rfind('/') + 1);
        return out;
    }
    bool ran(const std::string &id) { return access((log + "/args." + id).c_str(), F_OK) == 0; }
    std::string listFile()
    {
        std::string path = root.path() + "/recover.list";
        std::ofstream(path) << "/data/a\n/data/b c\n";
        return path;
    }
    static vallist ids(std::initializer_list<const char *> list)
    {
        vallist v = nullptr;
        for (const char *s : list)
            vallist_add(&v, s);
        return v;
    }
    // The bbb* files left in the temporary folder.
    int leftovers()
    {
        int n = 0;
        const char *t = find_bxrtmpdir();
        DIR *d = t != nullptr ? opendir(t) : nullptr;
        for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
            if (strncmp(e->d_name, "bbb", 3) == 0) n++;
        if (d != nullptr) closedir(d);
        return n;
    }
};

TEST_F(ChildRecovers, ServerIndependentChildrenGetTheirOwnIdAndTaskAndThePasswordOnlyInTheEnvironment)
{
    child("kelrecover");
    get_bxr_t_varp()->si_mode = 1;
    set_recover_attr("BXR_DFA_SI", "Yes");
    set_recover_attr("BXR_DFA_SI_DEVICE_PATH", "/su1/dev");
    set_recover_attr("BXR_DFA_SI_USE_ZQ", "Yes");
    set_recover_attr("BXR_DFA_SI_ZQ_HOST", "appliance1");
    set_recover_attr("BXR_DFA_SI_ZQ_USER", "ostuser");
    set_recover_attr("BXR_DFA_SI_ZQ_PASSWORD", "s3cret pw");
    set_recover_attr("JOB_ID", "job-9");
    set_recover_attr("DFA only", "Yes");
    set_recover_attr("TASK_ID", "parent-task");
    attrlist tasks =
        attrlist_build("101", "task-a", nullptr, "102", "task-b", nullptr, "103", "task-c", nullptr, nullptr);
    vallist list = ids({"101", "102", "103"});
    std::string file = listFile();
    kptest::fdcapture out(1, root.path() + "/out"), err(2, root.path() + "/err");
    errinfo *e = kptest::caught(
        [&] { bbb_recover_multiple_backups("srv1", list, "/restore/here", file.c_str(), tasks); });
    std::string o = out.finish(), r = err.finish();
    EXPECT_EQ(e, nullptr) << errText(e);
    if (e != nullptr) err_free(e);
    const char *task[] = {"task-a", "task-b", "task-c"};
    char *b64 = nullptr;
    base64_enc("s3cret pw", &b64, 9, 0);
    int i = 0;
    for (const char *id : {"101", "102", "103"}) {
        std::vector<std::string> expect = {"kelrecover", "-a",
                                           "-c",         "srv1",
                                           "-S",         id,
                                           "-k",         file,
                                           "-i",         "r",
                                           "-h",         "BXR_DFA_SI=Yes",
                                           "-h",         "BXR_DFA_SI_DEVICE_PATH=/su1/dev",
                                           "-h",         "BXR_DFA_SI_USE_ZQ=Yes",
                                           "-h",         "BXR_DFA_SI_ZQ_HOST=appliance1",
                                           "-h",         "BXR_DFA_SI_ZQ_USER=ostuser",
                                           "-h",         std::string("TASK_ID=") + task[i++],
                                           "-h",         "JOB_ID=job-9",
                                           "-h",         "DFA only=Yes",
                                           "-d",         "/restore/here"};
        std::vector<std::string> got = argsOf(id);
        EXPECT_EQ(got, expect) << id;
        for (const std::string &a : got)
            EXPECT_EQ(a.find("s3cret"), std::string::npos) << "the password is never an argument";
        EXPECT_EQ(slurp(log + "/env." + id), b64) << "the password in Base64 in the environment";
        EXPECT_EQ(slurp(log + "/list." + id), "/data/a\n/data/b c\n");
        EXPECT_NE(o.find(std::string("out from ") + id), std::string::npos) << o;
        EXPECT_NE(r.find(std::string("err from ") + id), std::string::npos) << r;
        EXPECT_EQ(o.find(std::string("err from ") + id), std::string::npos) << "standard error kept apart";
    }
    free(b64);
    vallist_free(list);
    attrlist_free(tasks);
}

TEST_F(ChildRecovers, OutsideServerIndependentModeTheChildIsRecoverWithItsOutputsJoined)
{
    child("recover");
    set_recover_attr("BXR_DFA_SI_ZQ_HOST", "appliance1");
    vallist list = ids({"201"});
    std::string file = listFile();
    kptest::fdcapture out(1, root.path() + "/out"), err(2, root.path() + "/err");
    errinfo *e =
        kptest::caught([&] { bbb_recover_multiple_backups("srv1", list, nullptr, file.c_str(), nullptr); });
    std::string o = out.finish(), r = err.finish();
    EXPECT_EQ(e, nullptr) << errText(e);
    if (e != nullptr) err_free(e);
    std::vector<std::string> expect = {"recover", "-a", "-s", "srv1", "-S", "201", "-k", file, "-i", "r"};
    EXPECT_EQ(argsOf("201"), expect);
    EXPECT_EQ(slurp(log + "/env.201"), "") << "no password entry without the attribute";
    EXPECT_NE(r.find("out from 201"), std::string::npos) << r;
    EXPECT_NE(r.find("err from 201"), std::string::npos) << r;
    EXPECT_EQ(o.find("from 201"), std::string::npos) << o;
    vallist_free(list);
}

TEST_F(ChildRecovers, AListOnStandardInputIsCopiedForEveryChildAndRemovedAfter)
{
    child("recover");
    std::string file = listFile();
    int saved = dup(0);
    int in = open(file.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    dup2(in, 0);
    close(in);
    vallist list = ids({"301", "302"});
    kptest::fdcapture err(2, root.path() + "/err");
    errinfo *e =
        kptest::caught([&] { bbb_recover_multiple_backups("srv1", list, nullptr, "STDIN", nullptr); });
    std::string r = err.finish();
    dup2(saved, 0);
    close(saved);
    vallist_free(list);
    EXPECT_EQ(e, nullptr) << errText(e) << r;
    if (e != nullptr) err_free(e);
    std::vector<std::string> a = argsOf("301"), b = argsOf("302");
    ASSERT_GE(a.size(), 8u);
    ASSERT_GE(b.size(), 8u);
    EXPECT_EQ(a[7], b[7]) << "one list for every child";
    EXPECT_NE(a[7], "STDIN");
    EXPECT_EQ(a[7].rfind(std::string(find_bxrtmpdir()) + "/bbb", 0), 0u) << a[7];
    EXPECT_EQ(slurp(log + "/list.301"), "/data/a\n/data/b c\n");
    EXPECT_EQ(slurp(log + "/list.302"), "/data/a\n/data/b c\n");
    EXPECT_EQ(leftovers(), 0) << "the copy is removed at the end";
}

TEST_F(ChildRecovers, AFailedCopyOfStandardInputStartsNoChild)
{
    child("recover");
    int saved = dup(0);
    int in = open(root.path().c_str(), O_RDONLY | O_DIRECTORY); // read() of a folder fails
    ASSERT_GE(in, 0);
    dup2(in, 0);
    close(in);
    vallist list = ids({"401", "402"});
    kptest::fdcapture err(2, root.path() + "/err");
    errinfo *e =
        kptest::caught([&] { bbb_recover_multiple_backups("srv1", list, nullptr, "stdin", nullptr); });
    std::string r = err.finish();
    dup2(saved, 0);
    close(saved);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 103320);
    EXPECT_EQ(errText(e), "Encountered errors while doing recover operation.\n");
    err_free(e);
    EXPECT_FALSE(ran("401"));
    EXPECT_FALSE(ran("402"));
    EXPECT_NE(r.find("Unable to copy the recovery list from standard input"), std::string::npos) << r;
    EXPECT_EQ(leftovers(), 0) << "a partial copy is removed";
    vallist_free(list);
}

TEST_F(ChildRecovers, AnyChildThatDoesNotEndWithStatusZeroFailsTheRunAfterAllHaveRun)
{
    child("recover");
    struct Case {
        const char *what;
        const char *bad;
    } cases[] = {{"a child exits with status 1", "fail1"}, {"a child is killed by a signal", "die1"}};
    for (const Case &c : cases) {
        vallist list = ids({"501", c.bad, "503"});
        std::string file = listFile();
        kptest::fdcapture err(2, root.path() + "/err");
        errinfo *e = kptest::caught(
            [&] { bbb_recover_multiple_backups("srv1", list, nullptr, file.c_str(), nullptr); });
        err.finish();
        ASSERT_NE(e, nullptr) << c.what;
        EXPECT_EQ(e->stx.msgnum, 103320) << c.what;
        EXPECT_EQ(e->code, 55000) << c.what;
        err_free(e);
        EXPECT_TRUE(ran("501")) << c.what;
        EXPECT_TRUE(ran(c.bad)) << c.what;
        EXPECT_TRUE(ran("503")) << c.what << ": the others still ran";
        vallist_free(list);
    }
}

TEST_F(ChildRecovers, AChildThatCannotStartFailsTheRun)
{
    // No recover program on PATH at all.
    kp_putenv2(("PATH=" + bin).c_str());
    vallist list = ids({"601", "602"});
    std::string file = listFile();
    kptest::fdcapture err(2, root.path() + "/err");
    errinfo *e =
        kptest::caught([&] { bbb_recover_multiple_backups("srv1", list, nullptr, file.c_str(), nullptr); });
    std::string r = err.finish();
    kp_putenv2(("PATH=" + std::string(getenv("PATH"))).c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 103320);
    err_free(e);
    EXPECT_NE(r.find("Requested operation failed: cannot start recover"), std::string::npos) << r;
    vallist_free(list);
}

TEST_F(ChildRecovers, AQuitStopsEveryChildOnceAndFailsTheRun)
{
    child("recover");
    vallist list = ids({"wait1", "wait2", "wait3"});
    std::string file = listFile();
    // The quit comes once every child has started: a signal to this process, as a user's interrupt.
    std::thread quitter([this] {
        for (int i = 0; i < 60000; i++) {
            bool all = true;
            for (const char *id : {"wait1", "wait2", "wait3"})
                all = all && access((log + "/started." + id).c_str(), F_OK) == 0;
            if (all) break;
            usleep(1000);
        }
        kill(getpid(), SIGTERM);
    });
    kptest::fdcapture err(2, root.path() + "/err");
    errinfo *e =
        kptest::caught([&] { bbb_recover_multiple_backups("srv1", list, nullptr, file.c_str(), nullptr); });
    std::string r = err.finish();
    quitter.join();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 103320);
    err_free(e);
    EXPECT_EQ(Quit, 1);
    size_t n = 0;
    for (size_t at = r.find("Initiated cancel operation on the process "); at != std::string::npos;
         at = r.find("Initiated cancel operation on the process ", at + 1))
        n++;
    EXPECT_EQ(n, 3u) << r;
    vallist_free(list);
}

TEST(ChildRecoverArgs, TheVectorOutsideServerIndependentModeHasNoPairs)
{
    get_bxr_t_varp()->si_mode = 0;
    ChildRecoverArgs a = build_child_recover_args("srv", "", "/l");
    std::vector<std::string> expect = {"recover", "-a", "-s", "srv", "-S", "", "-k", "/l", "-i", "n"};
    EXPECT_EQ(a.args, expect) << "'n' when no answer was given, no -d for an empty relocation";
    EXPECT_EQ(a.taskSlot, 0u);
    std::vector<char *> v = a.argv();
    ASSERT_EQ(v.size(), expect.size() + 1);
    EXPECT_EQ(v.back(), nullptr);
}

} // namespace
