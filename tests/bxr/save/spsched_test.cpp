// Save points of a multi-stream save: the save operations and argument
// vector each one gets, the checks of its creation, and the scheduler
// running save points with real emitter and scout children of the save
// command over one pool of the client's streams: a save point starts with
// the free streams, a later one waits for a running one to end, every save
// point is saved, and a quit (before or during the save) interrupts the
// save, waits for its save points and is never reported as a success.
// Each save point reports to the jobs daemon (a stand-in on 127.0.0.1) as a
// worker job of its own with its results.
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/save/mbsconfig.h"
#include "bxr/save/spsched.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/jobs/jobd_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Each row runs one old operations string through the builder. Entries under the save point's own
// names are dropped whatever their case, the rest keep their order, and the new entries follow in
// a fixed order: as-of time, renamed directories, lookup range. A null old string counts as empty,
// and the spare semicolons of "A:b=1;;" collapse to one.
TEST(SavePointOps, OwnEntriesAreReplacedAndTheRestKept)
{
    // A zero asof, mode or lo leaves out its entry: the fourth row has hi 20 but lo 0, so no
    // BACKUPTIME entry appears. The size counts the terminator, so 12 bytes leave room for 11
    // characters and the result is cut to "A:b=1;MODIF".
    struct {
        const char *old;
        int64_t asof;
        int mode;
        int64_t lo, hi;
        size_t size;
        const char *want;
    } cases[] = {
        {"PSS:timeout_mins=30;MODIFIED_ASOF_TIME:timeval=5;X:y=1", 100, 0, 0, 0, 12288,
         "PSS:timeout_mins=30;X:y=1;MODIFIED_ASOF_TIME:timeval=100;"},
        {"modified_asof_time:timeval=5;Renamed_Directories:index_lookup=off;backuptime:lookup_range=1:2", 0,
         0, 0, 0, 12288, ""},
        {"A:b=1;;", 7, 2, 10, 20, 12288,
         "A:b=1;MODIFIED_ASOF_TIME:timeval=7;RENAMED_DIRECTORIES:index_lookup=on;BACKUPTIME:lookup_range=10:"
         "20;"},
        {nullptr, 0, 2, 0, 20, 12288, "RENAMED_DIRECTORIES:index_lookup=on;"},
        {"A:b=1", 100, 0, 0, 0, 12, "A:b=1;MODIF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        // Filling the buffer with 'x' makes the builder's own terminator matter. In zeroed memory,
        // the row that expects an empty string would pass even if nothing had been written.
        std::vector<char> out(c.size, 'x');
        build_saveops_for_savepoint(c.old, c.asof, c.mode, c.lo, c.hi, out.data(), out.size());
        EXPECT_STREQ(out.data(), c.want);
    }
    EXPECT_TRUE(is_savepoint_saveop("backupTime:lookup_range=1:2"));
    EXPECT_FALSE(is_savepoint_saveop("BACKUP:x=1"));
    EXPECT_FALSE(is_savepoint_saveop(nullptr));
}

// Copies the first n arguments for comparison. The closing null pointer must stay outside n,
// because a std::string cannot be built from null.
std::vector<std::string> vec(char **v, int n)
{
    return std::vector<std::string>(v, v + n);
}

// Checks that the old -t, -N, -o and -l go together with their values, while -x and the path /data
// keep their order behind the new options.
TEST(SavePointArgs, TheLevelPathStartAndOperationsComeFirst)
{
    sd_param *p = (sd_param *)calloc(1, sizeof *p);
    // This entry supplies two results: its path becomes the -N value, and its time 100 becomes the
    // timeval in the operations.
    ASSERT_EQ(save_list_add(&p->savelist, "/data", 100, 0), nullptr);
    // The vector and its strings are on the heap because sd_param_free releases the whole
    // parameter at the end. The zeroed slots also put a null behind the eleven arguments.
    p->argv = (char **)calloc(32, sizeof(char *));
    for (const char *a : {"kelsave", "-x", "-t", "5", "-N", "old", "-o",
                          "PSS:timeout_mins=30;MODIFIED_ASOF_TIME:timeval=5", "-l", "full", "/data"})
        p->argv[p->argc++] = strdup(a);
    p->flags.level_name = (char *)"incr";
    // Differs from the entry's 100 on purpose: -t must show 90 and MODIFIED_ASOF_TIME 100, so
    // swapping the two would be noticed.
    p->level_start = 90;
    prepare_savepoint_args(p);
    EXPECT_EQ(
        vec(p->argv, p->argc),
        (std::vector<std::string>{"kelsave", "-l", "incr", "-N", "/data", "-t", "90", "-o",
                                  "PSS:timeout_mins=30;MODIFIED_ASOF_TIME:timeval=100;", "-x", "/data"}));
    EXPECT_EQ(p->argv[p->argc], nullptr);

    // Nothing left of the operations, no start and no level name: only -N is added.
    for (int i = 0; i < p->argc; i++)
        free(p->argv[i]);
    p->argc = 0;
    for (const char *a : {"kelsave", "-o", "MODIFIED_ASOF_TIME:timeval=5", "-l", "full"})
        p->argv[p->argc++] = strdup(a);
    // The slots from index 5 on still hold pointers freed above, so the shorter vector needs its
    // terminator written by hand.
    p->argv[p->argc] = nullptr;
    p->savelist->asof = 0;
    p->flags.level_name = nullptr;
    p->level_start = 0;
    prepare_savepoint_args(p);
    // With no new level name the old "-l full" stays where it was. The -o goes with its value,
    // since its only entry was one of the save point's own and the as-of time is now zero.
    EXPECT_EQ(vec(p->argv, p->argc), (std::vector<std::string>{"kelsave", "-N", "/data", "-l", "full"}));
    sd_param_free(p);
}

// A save command whose "kelsave" is the emitter and scout child of the director's tests.
struct SavePoints : ::testing::Test {
    kptest::tempdir dir;
    // Read when the fixture is constructed, before SetUp puts the bin folder in front, so TearDown
    // can put back the real value.
    std::string old_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    // The save state only points into this vector, so it has to live as long as the test and end
    // in null. TearDown clears that pointer before the vector is destroyed.
    std::vector<const char *> own = {"kelsave", "-M", "3", nullptr};
    save_flags flags;
    saveops_walk walk = {};
    kp_list *list = nullptr;

    void SetUp() override
    {
        kptest::name_v6_loopback(); // the cluster check names this host
        mkdir(dir.file("bin").c_str(), 0755);
        // The link and the PATH set next make a child started by the name "kelsave" resolve to the
        // test's peer program.
        ASSERT_EQ(symlink(KP_MBS_PEER, dir.file("bin/kelsave").c_str()), 0);
        kp_putenv2(("PATH=" + dir.file("bin") + ":" + old_path).c_str());
        kp_putenv2(("MBS_PEER_DIR=" + dir.path()).c_str());
        names("2 0 /data/a\n2 0 /data/b\n");
        save_t *s = get_save_t_varp();
        s->argv = (char **)own.data();
        // The save state holds a heap copy here, so the previous one is freed first and TearDown
        // frees this one.
        free(s->directive_file);
        s->directive_file = strdup("/etc/dirs.txt");
        save_flags_init(&flags);
        flags.client = (char *)"mars";
        flags.server_independent = 1;
        flags.emittercnt = 3;
        get_bxr_t_varp()->si_mode = 1; // a full needs no prior save sets
        // Size of the stream pool that the scheduling tests count against.
        VRNS_client_parallelism = 4;
        // No grace period on abort, which is also why the expected interruption message says
        // "within the next 0 seconds".
        vrns_abort_grace_seconds = 0;
        PSS_timeout = 1;
        Quit = 0;
        list = kp_list_new(nullptr, nullptr, nullptr, nullptr, 0);
    }
    // Runs even when an assertion in SetUp failed, hence the checks for a list that was never
    // made. The globals outlive the fixture, so they are reset here for the next test.
    void TearDown() override
    {
        void *v = nullptr;
        while (list != nullptr && kp_list_pop(list, &v) == 0)
            sd_param_free((sd_param *)v);
        if (list != nullptr) kp_list_destroy(list);
        kp_putenv2(("PATH=" + old_path).c_str());
        save_t *s = get_save_t_varp();
        s->argv = nullptr;
        free(s->directive_file);
        s->directive_file = nullptr;
        get_bxr_t_varp()->si_mode = 0;
        VRNS_client_parallelism = -1;
        vrns_abort_grace_seconds = 180;
        Quit = 0;
    }
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // children started later read the complete text.
    void names(const std::string &text) { std::ofstream(dir.file("names")) << text; }
    // Makes a save point and queues it for run(); a refused one returns null and is not queued.
    // The stream count passes through the shared flags, but each save point keeps its own copy, so
    // later calls do not change earlier ones. The list's parameters are freed by TearDown.
    sd_param *point(const char *path, int streams)
    {
        flags.emittercnt = streams;
        sd_param *p = new_sdthreadparam_from_path(path, &walk, &flags, 1700000000);
        if (p != nullptr) kp_list_append(list, nullptr, p);
        return p;
    }
    // Captures descriptor 2 itself, so output written by the children is included too. Returns
    // null on success; otherwise the caller frees the error.
    errinfo *run(std::string *err_out)
    {
        kptest::fdcapture err(2, dir.file("stderr"));
        errinfo *e = mbs_md_save("srv", nullptr, &flags, 1700000500, list);
        *err_out = err.finish();
        return e;
    }
};

TEST_F(SavePoints, ACreatedSavePointCarriesItsStreamsLevelAndVector)
{
    sd_param *p = point("/data", 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->max_streams, 3);
    EXPECT_EQ(p->flags.emittercnt, 3);
    EXPECT_STREQ(p->flags.level_name, "full");
    EXPECT_EQ(p->status, -1);
    // One slot more than there are streams: index 0 plus one for each of the 3 emitters. -1 means
    // not started.
    for (int i = 0; i <= 3; i++)
        EXPECT_EQ(p->pids[i], -1);
    EXPECT_STREQ(p->directive_file, "/etc/dirs.txt");
    // Still the command's own vector: the level and path options are added only when the save
    // point is run.
    EXPECT_EQ(vec(p->argv, p->argc), (std::vector<std::string>{"kelsave", "-M", "3"}));
    ASSERT_NE(p->savelist, nullptr);
    EXPECT_STREQ(p->savelist->items[0], "/data");
    // Creation was given the time 1700000000, but a full save has no as-of time, so the entry
    // holds 0.
    EXPECT_EQ(p->savelist->asof, 0);

    // A user's stream count for the path replaces the emitter count.
    Is_VRNS = 1;
    max_per_sp_vl = vallist_new_from_csv("2,/home*");
    testing::internal::CaptureStderr();
    sd_param *h = point("/home", 3);
    std::string said = testing::internal::GetCapturedStderr();
    // The globals are put back before the first ASSERT, which would leave the test early and let
    // the pattern affect later tests.
    vallist_free(max_per_sp_vl);
    max_per_sp_vl = nullptr;
    Is_VRNS = 0;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->max_streams, 2);
    EXPECT_NE(said.find("A 'PSS:streams_per_ss=' configuration match is changing the number of streams for "
                        "path /home from 3 to 2"),
              std::string::npos)
        << said;
}

// Each row breaks one condition and keeps the others valid: fewer client streams than asked for (2
// against 3), a parallelism of zero, and a null path.
TEST_F(SavePoints, ASavePointTheClientCannotRunIsRefused)
{
    struct {
        int parallelism, streams;
        const char *path;
        const char *said;
    } cases[] = {
        {2, 3, "/data", "The PSS client parallelism 2 is less than the number of streams 3 for path /data"},
        {0, 1, "/data", "new_sdthreadparam_from_path: Invalid client parallelism parameter."},
        {4, 1, nullptr, "new_sdthreadparam_from_path: Incorrect input parameters."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        VRNS_client_parallelism = c.parallelism;
        flags.emittercnt = c.streams;
        testing::internal::CaptureStderr();
        EXPECT_EQ(new_sdthreadparam_from_path(c.path, &walk, &flags, 0), nullptr);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
}

// The first three rows each withhold one argument and share a message number; the last passes all
// of them with an empty list and gets a number of its own.
TEST_F(SavePoints, ASchedulingWithoutServerOptionsOrSavePointsIsRefused)
{
    struct {
        const char *server;
        bool with_flags, with_list;
        int msgnum;
    } cases[] = {
        {nullptr, true, true, 113702},
        {"srv", false, true, 113702},
        {"srv", true, false, 113702},
        {"srv", true, true, 113703}, // the list is empty
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msgnum);
        errinfo *e =
            mbs_md_save(c.server, nullptr, c.with_flags ? &flags : nullptr, 0, c.with_list ? list : nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, c.msgnum);
        err_free(e);
    }
}

TEST_F(SavePoints, SavePointsShareTheClientsStreamsAndAreAllSaved)
{
    // Together they ask for 3 + 3 + 2 = 8 streams from a pool of 4, so they cannot all start at
    // full width.
    sd_param *a = point("/data", 3), *b = point("/home", 3), *c = point("/srv", 2);
    ASSERT_TRUE(a && b && c);
    std::string err;
    errinfo *e = run(&err);
    EXPECT_EQ(e, nullptr) << (e != nullptr && e->text ? e->text : "") << err;
    err_free(e);
    // The first takes 3 of the 4 streams, the second the one left, the third waits for one of them.
    EXPECT_EQ(a->initially_active, 3);
    EXPECT_EQ(b->initially_active, 1);
    // A range, because the count depends on how many streams are free when the third gets its
    // turn; it never exceeds the 2 it asked for.
    EXPECT_GE(c->initially_active, 1);
    EXPECT_LE(c->initially_active, 2);
    for (sd_param *p : {a, b, c}) {
        SCOPED_TRACE(p->savelist->items[0]);
        EXPECT_EQ(p->status, 0);
        EXPECT_EQ(p->total_files, 2u);
        EXPECT_EQ(p->total_bytes, 20u);
        EXPECT_NE(p->primary_ssid, nullptr);
        EXPECT_EQ(p->thread, nullptr);
        EXPECT_STREQ(p->server, "srv");
        EXPECT_STREQ(p->client, "mars");
        // This is the time passed to the save, not the 1700000000 given at creation.
        EXPECT_EQ(p->start_time, 1700000500);
        for (int i = 0; i <= p->emitter_count; i++)
            EXPECT_GT(p->pids[i], 0) << i;
        // Its children were given its path.
        std::vector<std::string> v = vec(p->argv, p->argc);
        // Has to be fatal: the iterator range below would run past the end of a shorter vector.
        ASSERT_GE(v.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(v.begin(), v.begin() + 5),
                  (std::vector<std::string>{"kelsave", "-l", "full", "-N", p->savelist->items[0]}));
    }
    EXPECT_EQ(err.find("Backups have been interrupted"), std::string::npos) << err;
}

TEST_F(SavePoints, AQuitInterruptsTheSaveAndIsNeverASuccess)
{
    // Before any save point started.
    sd_param *a = point("/data", 1), *b = point("/home", 1);
    ASSERT_TRUE(a && b);
    Quit = 1;
    std::string err;
    errinfo *e = run(&err);
    ASSERT_NE(e, nullptr) << err;
    EXPECT_EQ(e->stx.msgnum, 133079);
    err_free(e);
    EXPECT_NE(err.find("Backups have been interrupted and are being aborted within the next 0 seconds"),
              std::string::npos)
        << err;
    // The values from creation are untouched, which shows that neither save point got a stream or
    // a child.
    for (sd_param *p : {a, b}) {
        EXPECT_EQ(p->initially_active, 0);
        EXPECT_EQ(p->pids[0], -1);
        EXPECT_EQ(p->status, -1);
    }

    // While names flow: the scouts send the save a SIGTERM, which sets Quit as the save command's handler
    // does.
    Quit = 0;
    void *v = nullptr;
    // Frees the save points of the first half, so a and b dangle until they are assigned again
    // below.
    while (kp_list_pop(list, &v) == 0)
        sd_param_free((sd_param *)v);
    a = point("/data", 2);
    b = point("/home", 2);
    ASSERT_TRUE(a && b);
    names("2 0 /data/a\n99 0 -\n2 0 /data/b\n2 0 /data/c\n");
    // Without a handler, the default action of SIGTERM would end the test program itself. The old
    // action is restored right after the run, before an assertion can return.
    struct sigaction quit = {}, was;
    quit.sa_handler = [](int) { Quit = 1; };
    sigaction(SIGTERM, &quit, &was);
    e = run(&err);
    sigaction(SIGTERM, &was, nullptr);
    ASSERT_NE(e, nullptr) << err;
    EXPECT_EQ(e->stx.msgnum, 133079);
    err_free(e);
    EXPECT_NE(err.find("Backups have been interrupted"), std::string::npos) << err;
    // The first save point ran and failed; none is left running.
    EXPECT_EQ(a->status, -1);
    EXPECT_GT(a->pids[0], 0);
    for (sd_param *p : {a, b}) {
        EXPECT_EQ(p->thread, nullptr);
        for (int i = 0; i <= p->emitter_count; i++)
            if (p->pids[i] > 0) {
                // Signal 0 only tests whether the process exists. An ended child that nobody
                // waited for would still be found, so -1 shows it was reaped as well.
                EXPECT_EQ(kill(p->pids[i], 0), -1) << i;
            } // reaped
    }
}

// A key source that always fails, so the test needs no key daemon.
errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

// The save points' threads reach the jobs daemon stand-in through the exported port map.
struct SavePointJobs : SavePoints {
    std::unique_ptr<kptest::auth_standin> auth;
    std::unique_ptr<kptest::jobd_standin> jobd;
    void SetUp() override
    {
        // A fatal failure inside the base SetUp only returns from that function; this wrapper
        // stops the derived one as well.
        ASSERT_NO_FATAL_FAILURE(SavePoints::SetUp());
        unsetenv("BXR_STD_MSG_FD");
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        krzm_authinit(nullptr, nullptr, 7, nullptr);
        auth.reset(new kptest::auth_standin());
        auth->route();
        jobd.reset(new kptest::jobd_standin());
        jobd->serve_rpc();
        jobd->route();
        // Every new thread loads its port map from the environment.
        add_pamp_to_env(JOBD_PROG, JOBD_VERS);
        add_pamp_to_env(KRZM_AUTH_PROG, KRZM_AUTH_VERS);
    }
    void TearDown() override
    {
        jobd.reset();
        auth.reset();
        unsetenv("BXRENV_PMAPS");
        rpc_lib_t_clean_afteruse();
        SavePoints::TearDown();
    }
};

TEST_F(SavePointJobs, EverySavePointIsAWorkerJobWithItsResults)
{
    get_bxr_t_varp()->parent_jobid = 77;
    // Needs 2 + 1 = 3 of the 4 streams, so both can run at the same time.
    sd_param *a = point("/data", 2), *b = point("/home", 1);
    ASSERT_TRUE(a && b);
    kptest::fdcapture err(2, dir.file("stderr"));
    errinfo *e = mbs_md_save("127.0.0.1", nullptr, &flags, 1700000500, list);
    std::string said = err.finish();
    EXPECT_EQ(e, nullptr) << said;
    err_free(e);
    ASSERT_TRUE(jobd->wait_closed(2)) << said;
    auto created = jobd->of(180); // type, host, name, parent, ...
    ASSERT_EQ(created.size(), 2u) << said;
    // The two threads may report in either order, so the names are compared without order; a
    // multiset still shows a duplicate.
    std::multiset<std::string> names;
    for (auto &c : created) {
        EXPECT_EQ(c.f[0], "2");
        EXPECT_EQ(c.f[1], "mars");
        EXPECT_EQ(c.f[3], "77");
        names.insert(c.f[2]);
    }
    EXPECT_EQ(names, (std::multiset<std::string>{"/data", "/home"}));
    std::string attrs;
    for (auto &r : jobd->of(100))
        attrs += r.f[1] + "\n";
    EXPECT_NE(attrs.find("BQ Client name/id=mars;saveset name=/data"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find("BQ Client name/id=mars;saveset name=/home"), std::string::npos) << attrs;
    auto running = jobd->of(50);
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0].f[1], "50");
    auto stats = jobd->of(330);
    ASSERT_EQ(stats.size(), 2u);
    // The size of 20 matches the total_bytes that the same two names give each save point in the
    // scheduling test.
    for (auto &s : stats)
        EXPECT_EQ(s.f[2], "Saveset size on client=20;Success status=succeeded");
    EXPECT_EQ(jobd->of(70).size(), 2u);
    for (sd_param *p : {a, b})
        EXPECT_EQ(p->status, 0);
}

} // namespace
