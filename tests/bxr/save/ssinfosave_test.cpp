// The save of a block-based save point with several volumes, each in a real
// volume child of the save command: in a server-independent save every
// path's state takes its child's outcome (done, cancelled, failed with a
// coded alert whose error text is the child's message, or the generic text
// when it sent none), any failed child fails the whole save, a user's
// two-stream configuration lowers the save's stream count, a save without
// server independence leaves the states alone, and a save stopped before its
// children ran gives every path the "ABF0024" alert. A save command whose
// multi-volume save is cancelled while its children run (by SIGTERM, or by a
// "Cancel" of its session on the agent bus) stops them and exits with a
// failure, never 0.
#include "agent/backup/main/ErrorAlert.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/save/mbsconfig.h"
#include "bxr/save/ssinfosave.h"
#include "liblocal/kpinit.h"
#include "tests/agentbase/agentbus/busfixture.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"
#include "tests/support/waiting.h"

#include <gtest/gtest.h>
#include <map>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string alert_arg(const ErrorAlert *a, const char *name)
{
    for (uint64_t i = 0; a != nullptr && i < a->count; i++)
        if (strcmp(a->arguments[i].argumentName, name) == 0) return a->arguments[i].argumentValue;
    return "(none)";
}

std::string errtext(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

// A save command whose "kelsave" is the volume child, with one folder per volume.
struct VolumeSaveSet : ::testing::Test {
    kptest::tempdir dir;
    std::string old_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    std::vector<std::string> vols;
    std::vector<const char *> own = {"kelsave", "-x", nullptr};
    save_flags flags;
    saveset_state ss = {};
    saveops_walk walk = {};
    savelist_node *list = nullptr;

    void SetUp() override
    {
        kptest::name_v6_loopback(); // the server look-ups name this host
        mkdir(dir.file("bin").c_str(), 0755);
        mkdir(dir.file("args").c_str(), 0755);
        ASSERT_EQ(symlink(KP_VOLEMIT_PEER, dir.file("bin/kelsave").c_str()), 0);
        // The children get the library's copy of this environment.
        kp_putenv2(("PATH=" + dir.file("bin") + ":" + old_path).c_str());
        kp_putenv2(("VOLEMIT_ARGS=" + dir.file("args") + "/").c_str());
        kp_putenv2("VOLEMIT_PEER=report:0");
        get_save_t_varp()->argv = (char **)own.data();
        save_flags_init(&flags);
        flags.block_based = 1;
        flags.server_independent = 1;
        flags.max_streams = 4;
        flags.client = (char *)"mars";
        ss.savetime = 1700000000;
        Quit = 0;
    }
    void TearDown() override
    {
        for (const std::string &v : vols)
            unsetenv(env_of(v).c_str());
        kp_putenv2(("PATH=" + old_path).c_str());
        kp_putenv2("VOLEMIT_PEER=");
        kp_putenv2("VOLEMIT_ARGS=");
        get_save_t_varp()->argv = nullptr;
        free_save_list(list);
        attrlist_free(ss.attrs);
        free_savepath_states(Savepath_states);
        Savepath_states = nullptr;
        bxr_t *b = get_bxr_t_varp();
        b->si_mode = b->dfa = 0;
        Quit = 0;
    }
    static std::string env_of(const std::string &vol)
    {
        std::string e = "VOLEMIT_PEER_" + vol;
        for (size_t i = sizeof "VOLEMIT_PEER_" - 1; i < e.size(); i++)
            if (e[i] == '/') e[i] = '_';
        return e;
    }
    // A volume folder with what its child does and its task; its path.
    std::string volume(const char *name, const char *mode, const char *task)
    {
        std::string v = dir.file(name);
        mkdir(v.c_str(), 0755);
        vols.push_back(v);
        kp_putenv2((env_of(v) + "=" + mode).c_str());
        EXPECT_EQ(save_list_add(&list, v.c_str(), 0, 0), nullptr);
        free(list->task_ids[list->count - 1]);
        list->task_ids[list->count - 1] = strdup(task);
        return v;
    }
    // The per-path states of the volumes, as the front end makes them.
    void states()
    {
        std::vector<char *> argv = {(char *)"kelsave"};
        for (const std::string &v : vols)
            argv.push_back((char *)v.c_str());
        Savepath_states = make_savepath_states(1, (int)argv.size(), argv.data());
    }
    savepath_state *state(const std::string &vol) { return find_savepath_state_entry(vol.c_str()); }
    errinfo *run(std::string *err_out)
    {
        kptest::fdcapture err(2, dir.file("stderr"));
        errinfo *e = ossr_create_saveset_info_item("srv", &ss, &walk, &flags, list);
        *err_out = err.finish();
        return e;
    }
};

TEST_F(VolumeSaveSet, EachPathTakesItsChildsOutcomeAndAFailedChildFailsTheSave)
{
    bxr_t *b = get_bxr_t_varp();
    b->si_mode = b->dfa = 1;
    std::string ok = volume("v0", "report:0", "t0");
    std::string said = volume("v1", "report:1", "t1"); // reports, then exits with 1
    std::string silent = volume("v2", "quit:3", "t2"); // ends without a word
    std::string gone = volume("v3", "report:0", "t3"); // its task is cancelled before it starts
    attrlist_add(&ss.attrs, AGENTBUS_CANCEL_LIST_ATTR, "t3");
    states();
    std::string err;
    errinfo *e = run(&err);
    ASSERT_NE(e, nullptr) << err;
    EXPECT_EQ(e->stx.msgnum, 199482) << errtext(e);
    EXPECT_NE(err.find("Could not perform a save operation. Unable to perform backup: cannot obtain emitter "
                       "status."),
              std::string::npos)
        << err;
    err_free(e);
    for (const std::string &v : {ok, said, silent, gone})
        EXPECT_NE(err.find("Backup level for mars:" + v + " = full."), std::string::npos) << err;
    EXPECT_NE(err.find("The backup of '" + ok + "' succeeded."), std::string::npos) << err;
    EXPECT_NE(err.find("Backup of '" + said + "' is unsuccessful."), std::string::npos) << err;
    EXPECT_NE(err.find("Backup of '" + silent + "' is unsuccessful."), std::string::npos) << err;
    EXPECT_NE(err.find("Backup of '" + gone + "' canceled."), std::string::npos) << err;

    savepath_state *s0 = state(ok);
    ASSERT_NE(s0, nullptr);
    EXPECT_EQ(s0->status, 1);
    EXPECT_EQ(s0->size, 4096u);
    EXPECT_EQ(s0->savetime, 1700000000);
    EXPECT_STREQ(s0->task_id, "t0");
    EXPECT_STREQ(s0->natural_id, "nat-1");
    EXPECT_EQ(s0->counters[0], 10u);
    EXPECT_EQ(s0->counters[3], 13u);
    EXPECT_EQ(s0->incremental, 14);
    EXPECT_EQ(s0->start_time, 15);
    EXPECT_EQ(s0->end_time, 16);
    EXPECT_TRUE(s0->alert == nullptr || s0->alert->errorCode[0] == '\0');

    struct {
        const std::string &vol;
        std::string text;
    } failed[] = {
        {said, "saved the volume"},
        {silent, "Unable to perform block-based backup for saveset: " + silent + "."},
    };
    for (const auto &f : failed) {
        SCOPED_TRACE(f.vol);
        savepath_state *s = state(f.vol);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->status, 0);
        ASSERT_NE(s->alert, nullptr);
        EXPECT_STREQ(s->alert->errorCode, "ABF0001");
        EXPECT_EQ(alert_arg(s->alert, "assetName"), f.vol);
        EXPECT_EQ(alert_arg(s->alert, "errString"), f.text);
    }
    savepath_state *s3 = state(gone);
    ASSERT_NE(s3, nullptr);
    EXPECT_EQ(s3->status, 2);
    EXPECT_TRUE(s3->alert == nullptr || s3->alert->errorCode[0] == '\0');
    // Only the child that ran saw its volume, once.
    EXPECT_NE(kptest::slurp(dir.file("args/" + env_of(ok).substr(13))).find(" -H Volume "),
              std::string::npos);
    EXPECT_EQ(access(dir.file("args/" + env_of(gone).substr(13)).c_str(), F_OK), -1);
    EXPECT_EQ(Saveset_info_items, nullptr);
}

TEST_F(VolumeSaveSet, WithoutServerIndependenceTheStatesStayAndATwoStreamPathLowersTheStreams)
{
    // Server independent, but not client-direct.
    get_bxr_t_varp()->si_mode = 1;
    std::string a = volume("a", "report:0", "ta");
    std::string bad = volume("b", "report:1", "tb");
    states();
    Is_VRNS = 1;
    max_per_sp_vl = vallist_new_from_csv(("2," + bad).c_str());
    std::string err;
    errinfo *e = run(&err);
    vallist_free(max_per_sp_vl);
    max_per_sp_vl = nullptr;
    Is_VRNS = 0;
    ASSERT_NE(e, nullptr) << err;
    EXPECT_EQ(e->stx.msgnum, 199482);
    err_free(e);
    EXPECT_EQ(flags.max_streams, 2);
    EXPECT_EQ(err.find("succeeded"), std::string::npos) << err;
    EXPECT_EQ(err.find("unsuccessful"), std::string::npos) << err;
    for (const std::string &v : {a, bad}) {
        savepath_state *s = state(v);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->status, 0);
        EXPECT_EQ(s->task_id, nullptr);
        EXPECT_EQ(s->alert, nullptr);
    }
}

TEST_F(VolumeSaveSet, ASaveStoppedBeforeItsChildrenRanAlertsEveryPath)
{
    bxr_t *b = get_bxr_t_varp();
    b->si_mode = b->dfa = 1;
    std::string a = volume("a", "report:0", "ta");
    std::string c = volume("c", "report:0", "tc");
    states();
    Quit = 1;
    std::string err;
    errinfo *e = run(&err);
    ASSERT_NE(e, nullptr) << err;
    EXPECT_NE(err.find("Unable to perform do_mbs_save()."), std::string::npos) << err;
    for (const std::string &v : {a, c}) {
        SCOPED_TRACE(v);
        savepath_state *s = state(v);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->status, 0);
        ASSERT_NE(s->alert, nullptr);
        EXPECT_STREQ(s->alert->errorCode, "ABF0024");
        EXPECT_EQ(alert_arg(s->alert, "assetName"), v);
        EXPECT_EQ(alert_arg(s->alert, "errString"), errtext(e));
        EXPECT_EQ(access(dir.file("args/" + env_of(v).substr(13)).c_str(), F_OK), -1);
    }
    err_free(e);
}

// A save command of three volumes whose children hang until stopped, two at a time.
struct CancelledSave : ::testing::Test {
    kptest::tempdir dir;
    std::vector<std::string> vols;
    FILE *out = nullptr;
    pid_t pid = -1;

    void SetUp() override
    {
        mkdir(dir.file("bin").c_str(), 0755);
        mkdir(dir.file("args").c_str(), 0755);
        ASSERT_EQ(symlink(KP_VOLEMIT_PEER, dir.file("bin/kelsave").c_str()), 0);
        for (const char *v : {"v0", "v1", "v2"}) {
            vols.push_back(dir.file(v));
            mkdir(vols.back().c_str(), 0755);
        }
    }
    void start(const std::string &env)
    {
        std::string cmd = "echo $$; exec env PATH=" + dir.file("bin") +
                          ":$PATH VOLEMIT_PEER=hang VOLEMIT_ARGS=" + dir.file("args") + "/ " + env + " " +
                          KP_SSINFO_PEER + " 2";
        for (size_t i = 0; i < vols.size(); i++)
            cmd += " " + vols[i] + ":t" + std::to_string(i);
        out = popen(cmd.c_str(), "r");
        ASSERT_NE(out, nullptr);
        char line[256] = "";
        ASSERT_NE(fgets(line, sizeof line, out), nullptr);
        pid = (pid_t)atoi(line);
    }
    // The volume children that have started (each writes its arguments first).
    int running()
    {
        int n = 0;
        for (const std::string &v : vols) {
            std::string f = v;
            for (char &c : f)
                if (c == '/') c = '_';
            n += access(dir.file("args/" + f).c_str(), F_OK) == 0;
        }
        return n;
    }
    std::string line()
    {
        char buf[4096] = "";
        return fgets(buf, sizeof buf, out) != nullptr ? buf : "";
    }
    // The rest of the output and the exit status.
    std::pair<int, std::string> finish()
    {
        std::string rest;
        for (std::string l; !(l = line()).empty();)
            rest += l;
        int status = pclose(out);
        out = nullptr;
        return {status, rest};
    }
    void expect_failed(const std::pair<int, std::string> &r)
    {
        ASSERT_TRUE(WIFEXITED(r.first)) << r.second;
        EXPECT_EQ(WEXITSTATUS(r.first), 1) << r.second;
        // No volume is recorded as done.
        for (const std::string &v : vols) {
            EXPECT_NE(r.second.find(v + " "), std::string::npos) << r.second;
            EXPECT_EQ(r.second.find(v + " 1\n"), std::string::npos) << r.second;
        }
    }
};

TEST_F(CancelledSave, ASigtermStopsTheChildrenAndTheSaveFails)
{
    ASSERT_NO_FATAL_FAILURE(start(""));
    kptest::waituntil([&] { return running() == 2; });
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    expect_failed(finish());
    // The queued volume never started a child.
    EXPECT_EQ(running(), 2);
}

TEST_F(CancelledSave, ACancelOfTheSessionOnTheBusStopsTheChildrenAndTheSaveFails)
{
    bustest::peer pub(ZMQ_XPUB);
    ASSERT_NO_FATAL_FAILURE(start("SSINFO_BUS_PORT=" + pub.port + " SSINFO_SESSION=S1"));
    EXPECT_EQ(line(), "subscribed\n");
    bustest::await_subscription(pub, "Cancel");
    kptest::waituntil([&] { return running() == 2; });
    // The whole session is cancelled while two of its volumes are being saved.
    pub.send({"Cancel", R"({"cancelMsgContainer":{"cancelMsg":[{"sessionId":"S1"}]}})"});
    expect_failed(finish());
    EXPECT_EQ(running(), 2);
}

} // namespace
