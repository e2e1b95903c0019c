// The save session's start against the stand-in backup server on 127.0.0.1:
// a busy server is retried with growing waits and the session starts once
// it answers; a server that keeps answering with a retried error is given
// up after the retry time limit, with its error reported. A volume child's
// session retries up to ten busy answers, and its volume falls back to a
// file-system save. The waits between tries run on the session's replaceable
// clock, so no retry sleeps.
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/glrom.h"
#include "bxr/save/mbsconfig.h"
#include "bxr/save/savesessrun.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/bxrsvr/bxrd_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/bxr/lib/support/unixauth.h"
#include "tests/support/loopback_names.h"
#include "tests/support/mountpoints.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

time_t fake_now;
std::vector<unsigned> waits;

time_t clock_now()
{
    return fake_now;
}
void fake_sleep(unsigned seconds)
{
    waits.push_back(seconds);
    fake_now += seconds;
}
void sleep_one()
{
    fake_now++;
}

using kptest::no_session_key;
using kptest::unix_table;

struct SaveSessionStart : ::testing::Test {
    struct names {
        names() { kptest::name_v6_loopback(); }
    } names_;
    kptest::tempdir dir;
    int server_type = 0;
    std::unique_ptr<kptest::auth_standin> auth_{new kptest::auth_standin};
    std::unique_ptr<bxrtest::bxrd_standin> bxrd_{new bxrtest::bxrd_standin};
    bxrtest::bxrd_standin &bxrd = *bxrd_;
    save_flags flags;
    saveset_state state{};
    asm_sv sv;
    asm_save_ctx ctx{};
    glr_om_state om;
    save_walk_ctx walk{};
    savelist_node *list = nullptr;
    int64_t limit_was = 0;
    int home = -1; // the folder the case started in: the walker moves through the tree

    void SetUp() override
    {
        home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        auth_->route();
        set_global_auth_methods(&unix_table);
        krzm_authinit(nullptr, "bxrd", 1, nullptr);
        ASSERT_GT(bxrd.port, 0);
        populate_pmaps(BXRPROG, BXRVERS, 6, bxrd.port, 0);
        fake_now = 1700000000;
        waits.clear();
        Quit = 0;
        bxr_session_set_clock(clock_now, sleep_one);
        save_session_set_clock(fake_sleep, clock_now);
        limit_was = Save_start_retry_limit;
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        server_type = bxr_backup_server_type_get();
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);

        mkdir(dir.file("tree").c_str(), 0755);
        std::ofstream(dir.file("tree/a")) << "alpha\n";
        ASSERT_EQ(save_list_add(&list, dir.file("tree").c_str(), 0, 0), nullptr);
        save_flags_init(&flags);
        flags.client = const_cast<char *>("hostA");
        flags.max_streams = 1;
        flags.verbose = 1;
        asm_sv_init(&sv);
        sv.ctx = &ctx;
        glr_om_init(&om);
        sv.sv_glr_om = &om;
        walk.sv = &sv;
        attrlist_set(&state.attrs, "De-duplication backup", "No");
        save_t *s = get_save_t_varp();
        s->svp = &sv;
        s->flags = &flags;
        s->walk_complete = 1;
    }
    void TearDown() override
    {
        free_save_list(list);
        free(state.name);
        attrlist_free(state.attrs);
        save_t *s = get_save_t_varp();
        s->savelist = nullptr;
        s->svp = nullptr;
        s->flags = nullptr;
        Save_start_retry_limit = limit_was;
        save_session_set_clock(nullptr, nullptr);
        bxr_backup_server_type_set(server_type);
        bxr_exit();
        set_global_auth_methods(nullptr);
        bxr_session_set_clock(nullptr, nullptr);
        Quit = 0;
        unsetenv("BXR_DIR_PATH");
        bxrd_.reset();
        auth_.reset();
        rpc_lib_t_clean_afteruse();
        // back out of the tree before it is removed, so the next case has a folder
        if (home >= 0) {
            EXPECT_EQ(fchdir(home), 0);
            close(home);
        }
    }
    int run(std::string &out)
    {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int r = run_save_session("localhost", &state, list, 1, &walk, &flags);
        out = testing::internal::GetCapturedStdout();
        out += testing::internal::GetCapturedStderr();
        return r;
    }
};

TEST_F(SaveSessionStart, ABusyServerIsRetriedWithGrowingWaits)
{
    bxrd.busy = {24010, 24010};
    std::string out;
    run(out);
    EXPECT_EQ(bxrd.starts, 3) << out;
    ASSERT_EQ(waits.size(), 2u) << out;
    EXPECT_EQ(waits[0], 30u);
    EXPECT_GE(waits[1], 30u);
    EXPECT_LE(waits[1], 59u);
    EXPECT_NE(out.find("waiting 30 seconds then retrying"), std::string::npos) << out;
    EXPECT_NE(out.find("successfully started"), std::string::npos) << out;
}

TEST_F(SaveSessionStart, RetriesEndAfterTheTimeLimitWithTheServersError)
{
    // severity 3 is retried without a count: only the time limit ends it, the built-in one or the setting's
    struct row {
        const char *setting;
        unsigned limit;
    } rows[] = {{nullptr, 3600}, {"600", 600}, {"later", 3600}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.setting != nullptr ? r.setting : "(no setting)");
        if (r.setting != nullptr)
            setenv("BXR_SAVE_START_RETRY_LIMIT", r.setting, 1);
        else
            unsetenv("BXR_SAVE_START_RETRY_LIMIT");
        bxrd.busy.assign(500, 23005);
        bxrd.starts = 0;
        waits.clear();
        Save_start_retry_limit = 3600;
        std::string out;
        EXPECT_EQ(run(out), -1);
        unsetenv("BXR_SAVE_START_RETRY_LIMIT");
        EXPECT_GT(bxrd.starts, 2);
        EXPECT_LT(bxrd.starts, 500);
        unsigned total = 0;
        for (unsigned w : waits)
            total += w;
        EXPECT_GE(total, r.limit);
        ASSERT_FALSE(waits.empty());
        EXPECT_LT(total, r.limit + waits.back() + 1);
        EXPECT_NE(out.find("Fail to initiate a"), std::string::npos) << out;
        EXPECT_NE(out.find("server busy"), std::string::npos) << out;
    }
}

TEST_F(SaveSessionStart, AFourthBusyAnswerEndsTheRetries)
{
    bxrd.busy.assign(10, 24010);
    Save_start_retry_limit = 0; // the count alone
    std::string out;
    EXPECT_EQ(run(out), -1);
    EXPECT_EQ(bxrd.starts, 4) << out;
    EXPECT_EQ(waits.size(), 3u);
    EXPECT_NE(out.find("server busy"), std::string::npos) << out;
}

TEST_F(SaveSessionStart, AVolumeWithoutBlockSupportIsSavedFileByFileOnAServer)
{
    // no block-save routines are installed here: every volume answers "not supported"
    walk.block_based = 1;
    std::string out;
    EXPECT_EQ(run(out), 0) << out;
    EXPECT_NE(out.find("A file system backup will be performed because volume"), std::string::npos) << out;
    EXPECT_EQ(out.find("Performing a block based backup"), std::string::npos) << out;
    EXPECT_STREQ(attrlist_getvalue(state.attrs, "*BlockBasedBackup"), "No");
    EXPECT_GE(session_files, 2u) << out; // the folder and its file, and the folders above it
}

// A volume child of a block-based save point (several streams) starts its own session: a busy answer is
// retried while the retries stay below ten, -13 and severity 3 without a count, each after a growing
// wait; ten busy answers end the volume's save with the server's error and zero totals.
TEST_F(SaveSessionStart, AVolumeChildRetriesABusyServerUpToTenTimes)
{
    flags.max_streams = 2;
    flags.vss_emitter = 1;
    Save_start_retry_limit = 0; // the counts alone
    struct row {
        std::vector<int> answers;
        int starts;
        bool saved;
    } rows[] = {
        {std::vector<int>(9, 24010), 10, true},       {std::vector<int>(10, 24010), 10, false},
        {std::vector<int>(12, -13), 13, true},        {std::vector<int>(12, 23005), 13, true},
        {{24010, -13, 24010, 23005, 24010}, 6, true},
    };
    for (const row &r : rows) {
        bxrd.busy = r.answers;
        bxrd.starts = 0;
        {
            std::lock_guard<std::mutex> g(bxrd.mutex);
            bxrd.bodies.clear();
        }
        waits.clear();
        session_files = session_kbytes = 0;
        free_save_list(list); // a save consumes its list
        list = nullptr;
        ASSERT_EQ(save_list_add(&list, dir.file("tree").c_str(), 0, 0), nullptr);
        std::string out;
        const int result = run(out);
        const std::string what =
            std::to_string(r.answers.size()) + " answers " + std::to_string(r.answers[0]);
        EXPECT_EQ(bxrd.starts, r.starts) << what << "\n" << out;
        ASSERT_EQ(waits.size(), size_t(r.starts - 1)) << what;
        EXPECT_EQ(waits[0], 30u);
        for (size_t i = 1; i < waits.size(); i++) {
            EXPECT_GE(waits[i], waits[i - 1]) << what;
            EXPECT_LE(waits[i], waits[i - 1] + 29) << what;
        }
        EXPECT_NE(out.find("waiting 30 seconds then retrying"), std::string::npos) << out;
        if (r.saved) {
            EXPECT_EQ(result, 0) << what << "\n" << out;
            EXPECT_NE(out.find("The emit backup '" + dir.file("tree") + "' succeeded."), std::string::npos)
                << out;
            EXPECT_NE(out.find("successfully started"), std::string::npos) << out;
            EXPECT_GE(session_files, 2u) << what;
        } else {
            EXPECT_EQ(result, 5) << out;
            EXPECT_NE(out.find("Cannot open"), std::string::npos) << out;
            EXPECT_NE(out.find("session with 'localhost': server busy"), std::string::npos) << out;
            EXPECT_NE(out.find("The emit backup '" + dir.file("tree") + "' failed."), std::string::npos)
                << out;
            EXPECT_EQ(session_files, 0u);
            EXPECT_EQ(session_kbytes, 0u);
            std::lock_guard<std::mutex> g(bxrd.mutex);
            EXPECT_TRUE(bxrd.bodies.empty()) << "nothing was saved";
        }
    }
}

// A volume child whose volume cannot be saved block by block saves it file by file in its session with
// the server, the folders above the volume's path included (a file-system save, though the volume was
// meant to be saved by blocks); its totals are what the server's close record counted, not zero. (The
// stand-in counts one file per request and keeps the first field of each, so the stream is not read back
// here: the file-system road's round trip is the one on the appliance.)
TEST_F(SaveSessionStart, AVolumeChildWithoutBlockSupportSavesFileByFileOnAServer)
{
    flags.max_streams = 2;
    flags.vss_emitter = 1;
    walk.block_based = 1;
    get_save_t_varp()->walk_complete = 0; // as the walker leaves it
    std::string out;
    EXPECT_EQ(run(out), 0) << out;
    EXPECT_NE(out.find("A file system backup will be performed because volume"), std::string::npos) << out;
    EXPECT_EQ(out.find("Performing a block based backup"), std::string::npos) << out;
    EXPECT_STREQ(attrlist_getvalue(state.attrs, "*BlockBasedBackup"), "No");
    EXPECT_NE(out.find("The emit backup '" + dir.file("tree") + "' succeeded."), std::string::npos) << out;
    std::lock_guard<std::mutex> g(bxrd.mutex);
    uint64_t bytes = 0;
    for (auto &b : bxrd.bodies)
        bytes += b.size();
    for (long id : bxrd.body_sessids)
        EXPECT_EQ(id, bxrd.sessid);
    EXPECT_EQ(bxrd.ended, bxrd.sessid) << "the session was ended";
    EXPECT_EQ(session_files, bxrd.bodies.size()) << out;
    EXPECT_EQ(session_kbytes, (bytes + 1023) / 1024) << out;
    const std::string tree = dir.file("tree");
    // A mount point above is two: the folder, and its file system's.
    EXPECT_EQ(bxrd.bodies.size(), 1u + (uint64_t)std::count(tree.begin(), tree.end(), '/') +
                                      (uint64_t)kptest::mount_points_above(tree))
        << "the walk, then each folder above the volume's path" << out;
}

// A scout only estimates: without the renamed-folder lookup it starts no
// session; with it, it authenticates to the index service with the process's
// key, and a refused index set-up fails the scout with the server named.
TEST_F(SaveSessionStart, AScoutEstimatesAndSetsUpTheIndexWhenItLooksUpRenamedFolders)
{
    flags.scout = 1;
    std::string out;
    EXPECT_EQ(run(out), 0) << out;
    EXPECT_EQ(bxrd.starts, 0) << out;

    const unsigned char key[32] = {'s', 'c', 'o', 'u', 't', '-', 'k', 'e', 'y'};
    krzm_authinit(nullptr, "bxrd", 1, key);
    sv.sv_idx_lookup = 2;
    kptest::auth_step refuse;
    refuse.status = 2;
    refuse.code = 22012;
    auth_->script(KRZM_AUTH, std::vector<kptest::auth_step>(20, refuse));
    EXPECT_EQ(run(out), -1) << out;
    EXPECT_EQ(bxrd.starts, 0) << out;
    EXPECT_NE(out.find("Parallel Save Streams index setup failed on Brellix server 'localhost'"),
              std::string::npos)
        << out;
    char *service = nullptr;
    int appid = 0;
    unsigned char now[32] = {};
    krzm_auth_get_service_info(nullptr, &service, &appid, now, sizeof now);
    EXPECT_STREQ(service, "bxrindexd");
    EXPECT_EQ(appid, 1);
    EXPECT_EQ(memcmp(now, key, sizeof key), 0);
    free(service);
}

// How often text occurs in out.
size_t occurrences(const std::string &out, const std::string &text)
{
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
        n++;
    return n;
}

TEST_F(SaveSessionStart, AScoutStartedWithEstimateEstimatesOnceAndNotesItsEndOnce)
{
    flags.scout = 1;
    asm_t *t = get_asm_t_varp();
    const int was = t->mbs_out_fd;
    off_t bytes[2] = {0, 0};
    for (int estimate : {0, 1}) {
        std::string notes = dir.file("notes" + std::to_string(estimate));
        int fd = open(notes.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        t->mbs_out_fd = fd;
        flags.estimate = estimate;
        std::string out;
        EXPECT_EQ(run(out), 0) << out;
        t->mbs_out_fd = was;
        close(fd);
        struct stat st;
        ASSERT_EQ(stat(notes.c_str(), &st), 0);
        bytes[estimate] = st.st_size;
        // the estimate's own lines, when it prints them, print once
        EXPECT_LE(occurrences(out, " estimated"), 1u) << out;
    }
    EXPECT_GT(bytes[0], 0) << "the scout notes its end to the save parent";
    EXPECT_EQ(bytes[1], bytes[0]) << "-E adds no second estimate and no second end note";
    EXPECT_EQ(bxrd.starts, 0);
}

TEST_F(SaveSessionStart, AFailedSavePointSchedulerNamesEveryFailedStreamAndFailsTheSession)
{
    mkdir(dir.file("tree2").c_str(), 0755);
    ASSERT_EQ(save_list_add(&list, dir.file("tree2").c_str(), 0, 0), nullptr);
    flags.server_independent = 1;
    get_bxr_t_varp()->si_mode = 1; // a full needs no prior save sets
    flags.emittercnt = 1;
    Is_VRNS = 1;
    VRNS_client_parallelism = 4;
    std::vector<const char *> own = {"kelsave", "-M", "#1", nullptr};
    get_save_t_varp()->argv = (char **)own.data();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // without a server the scheduler refuses to start: no stream ran, so every one failed
    int r = run_save_session(nullptr, &state, list, 1, &walk, &flags);
    std::string out = testing::internal::GetCapturedStdout();
    out += testing::internal::GetCapturedStderr();
    Is_VRNS = 0;
    VRNS_client_parallelism = -1;
    get_save_t_varp()->argv = nullptr;
    get_bxr_t_varp()->si_mode = 0;
    EXPECT_EQ(r, -1) << out;
    EXPECT_NE(out.find("save: Call to mbs_md_save is unsuccessful."), std::string::npos) << out;
    for (const char *path : {"tree", "tree2"})
        EXPECT_EQ(occurrences(out, "save: backup of " + dir.file(path) + " is unsuccessful."), 1u)
            << path << "\n"
            << out;
}

} // namespace
