// Volume emitter threads against real children of a stand-in volume
// program: a child's completion and version are collected, it is released
// and reaped with its exit status; the child sees its volume arguments;
// a completion cut in two by the pipe is read across two polls; a child
// that ends before reporting fails its thread; a cancel list that
// names the volume starts no child; a cancelled thread stops its child and
// a queued one starts none. A save of several volumes runs them in children
// of a real save command, hands the appliance password over a file, and a
// SIGTERM during it stops the children and fails the save; the children's
// parent job; the wait for a list of threads.
#include "agentbase/agentbus/progress.h"
#include "bxr/save/volemit.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kpinit.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"
#include "tests/support/waiting.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <vector>

namespace
{

// Ties one volume's item to the thread that runs its emitter. The result starts at -2, a value
// none of the tests expect, and keeps it when the thread is cancelled before linux_spawn_emitter
// returns.
struct volume {
    saveset_info_item item = {};
    int rc = -2;
    pthread_t thread;

    volume(const char *path, const char *level, int64_t start, const char *task = "task-1")
    {
        // The level given here is "full", while the item's own level comes from the constructor.
        // The first test passes "incr" and expects the child to see "-l incr" and no "-l full".
        char *argv[] = {(char *)KP_VOLEMIT_PEER, (char *)"-s", (char *)"srv", (char *)"-l",
                        (char *)"full",          (char *)"-x"};
        item.emitter = new_emitter_data("srv", argv, 6);
        // The path is borrowed: the destructor does not free it, so it has to outlive the
        // emitter's run. A caller that passes a heap copy frees it itself.
        item.path = (char *)path;
        item.level_name = (char *)level;
        item.backup_start = start;
        save_list_add(&item.savelist, path, 0, 0);
        save_list_replace_item(item.savelist, 0, path);
        // Slot 0 already holds an identifier from save_list_add, so it is freed before a heap copy
        // of the wanted one takes its place.
        free(item.savelist->task_ids[0]);
        item.savelist->task_ids[0] = strdup(task);
    }
    // Does not join the thread. A started volume has to be joined first, because body works on
    // this object until it ends.
    ~volume()
    {
        free_emitter_data(item.emitter);
        free_save_list(item.savelist);
        attrlist_free(item.ssattrs);
    }
    static void *body(void *arg)
    {
        volume *v = (volume *)arg;
        v->rc = linux_spawn_emitter(&v->item);
        return nullptr;
    }
    // A failed ASSERT here returns from start() alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void start() { ASSERT_EQ(pthread_create(&thread, nullptr, body, this), 0); }
    // Gives nullptr when body ran to its end and PTHREAD_CANCELED when the thread was cancelled,
    // which is how the cancel test tells them apart.
    void *join()
    {
        void *ret = nullptr;
        pthread_join(thread, &ret);
        return ret;
    }
    std::string argv() const
    {
        std::string s;
        for (int i = 0; i < item.emitter->argc; i++)
            s += std::string(i ? " " : "") + item.emitter->argv[i];
        return s;
    }
};

// Starts the children one after another, because their behaviour comes from the environment of the
// whole process, then joins them all and compares what each thread collected with what the peer
// sent.
TEST(VolumeEmitter, CollectsEachChildsResultsAndReapsIt)
{
    kptest::tempdir dir;
    struct {
        const char *mode;
        int64_t start;
        int rc, status;
        // A start time of 0 adds no "*backup start time" argument. The "quit" child exits before
        // it waits for a release, so its text has no "released" line.
        const char *seen; // the child's arguments after its program
    } cases[] = {
        {"report:1", 0, 0, 1, "-Y fd -X fd -l incr -H Volume -s srv -x /vol0\nreleased\n"},
        {"report:0", 1700000000, 0, 0,
         "-a *backup start time=1700000000 -Y fd -X fd -l incr -H Volume -s srv -x /vol1\nreleased\n"},
        {"quit:3", 0, -1, 3, "-Y fd -X fd -l incr -H Volume -s srv -x /vol2\n"},
        {"split:0", 0, 0, 0, "-Y fd -X fd -l incr -H Volume -s srv -x /vol3\nreleased\n"},
    };
    const int n = sizeof cases / sizeof cases[0];
    // One slot for each case, so no thread has to wait for another one's child to end.
    create_emitter_semaphore(n);
    std::vector<std::unique_ptr<volume>> vols;
    for (int i = 0; i < n; i++) {
        std::string path = "/vol" + std::to_string(i);
        // The string dies with this loop pass while the item keeps the pointer, so the volume gets
        // a heap copy, freed after its checks.
        vols.emplace_back(new volume(strdup(path.c_str()), "incr", cases[i].start));
    }
    // Each child takes its behaviour from the environment it inherits when started.
    for (int i = 0; i < n; i++) {
        kp_putenv2((std::string("VOLEMIT_PEER=") + cases[i].mode).c_str());
        kp_putenv2(("VOLEMIT_ARGS=" + dir.path() + "/args" + std::to_string(i)).c_str());
        ASSERT_NO_FATAL_FAILURE(vols[i]->start());
        // The next pass changes VOLEMIT_PEER and VOLEMIT_ARGS, so it has to wait until this child
        // exists. The load is atomic because the emitter thread sets pid meanwhile.
        kptest::waituntil([&] { return __atomic_load_n(&vols[i]->item.emitter->pid, __ATOMIC_SEQ_CST) > 0; });
    }
    for (int i = 0; i < n; i++) {
        volume &v = *vols[i];
        v.join();
        SCOPED_TRACE(cases[i].mode);
        // The thread's result and the child's status are separate: "report:1" gives 0 with status
        // 1, since the child did report, while "quit:3" gives -1 with status 3.
        EXPECT_EQ(v.rc, cases[i].rc);
        EXPECT_EQ(v.item.emitter->exit_status, cases[i].status);
        std::string seen = kptest::slurp(dir.path() + "/args" + std::to_string(i));
        EXPECT_EQ(seen, cases[i].seen);
        // The child was given -X, yet the emitter's own argument list must not show it after the
        // run.
        EXPECT_EQ(v.argv().find(" -X"), std::string::npos) << v.argv();
        if (cases[i].rc == 0) {
            p_emitter_data *ed = v.item.emitter;
            // These are the peer's fixed figures: 4096, 2 and 7 in its completion, and 10 + i in
            // statistic i, so index 6 holds 16. For "split:0" they also show that the two halves
            // were put together again.
            EXPECT_EQ(ed->bytes, 4096u);
            EXPECT_EQ(ed->files, 2u);
            EXPECT_EQ(ed->third_total, 7u);
            EXPECT_EQ(ed->stats[0], 10u);
            EXPECT_EQ(ed->stats[6], 16u);
            EXPECT_STREQ(ed->natural_id, "nat-1");
            EXPECT_STREQ(ed->message, "saved the volume");
            EXPECT_NE(ed->ssid_text[0], '\0');
            EXPECT_EQ(ed->savetime, 1700000000);
        }
        free(v.item.path);
    }
    emitter_semaphore_free();
}

TEST(VolumeEmitter, ACancelListNamingTheVolumeStartsNoChild)
{
    create_emitter_semaphore(1);
    volume v("/vol", "full", 0, "task-7");
    attrlist_add(&v.item.ssattrs, "BXR_DFA_SI_CANCEL_LIST", "task-7");
    // A child started by mistake would report and exit with 0, so the -1 results and the pid of 0
    // below can't come from one.
    kp_putenv2("VOLEMIT_PEER=report:0");
    EXPECT_EQ(linux_spawn_emitter(&v.item), -1);
    EXPECT_EQ(v.item.emitter->pid, 0);
    EXPECT_EQ(v.item.emitter->exit_status, -1);
    emitter_semaphore_free();
}

// With a single slot, the first volume's hanging child keeps the second thread queued. The queued
// thread is cancelled first, while the slot is still taken, so its pid must stay 0.
TEST(VolumeEmitter, ACancelledThreadStopsItsChildAndAQueuedOneStartsNone)
{
    create_emitter_semaphore(1);
    kp_putenv2("VOLEMIT_PEER=hang");
    // Clears the file name an earlier test may have left in the environment; the peer treats an
    // empty value as no file.
    kp_putenv2("VOLEMIT_ARGS=");
    volume running("/vol0", "full", 0), queued("/vol1", "full", 0);
    kptest::tempdir dir;
    {
        // The started child is shown with its arguments.
        Vflag = 2;
        kptest::fdcapture err(2, dir.file("stderr"));
        ASSERT_NO_FATAL_FAILURE(running.start());
        kptest::waituntil([&] { return __atomic_load_n(&running.item.emitter->pid, __ATOMIC_SEQ_CST) > 0; });
        // The capture ends as soon as the pid is visible, so the spawn message has to be written
        // before that.
        err.finish();
        Vflag = 0;
        EXPECT_NE(kptest::slurp(dir.file("stderr")).find("spawn_emitter: spawn (" KP_VOLEMIT_PEER ", -Y, "),
                  std::string::npos);
    }
    ASSERT_NO_FATAL_FAILURE(queued.start());
    pthread_cancel(queued.thread);
    EXPECT_EQ(queued.join(), PTHREAD_CANCELED);
    EXPECT_EQ(queued.item.emitter->pid, 0);
    pid_t child = running.item.emitter->pid;
    pthread_cancel(running.thread);
    EXPECT_EQ(running.join(), PTHREAD_CANCELED);
    int status = 0;
    // This wait succeeds only if the cancelled thread has signalled the child without reaping it,
    // unlike a thread that runs to its end.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    emitter_semaphore_free();
}

// Names in a folder.
std::vector<std::string> entries(const std::string &path)
{
    std::vector<std::string> out;
    DIR *d = opendir(path.c_str());
    // Testing the handle first keeps readdir away from a null one, so a folder that can't be
    // opened gives an empty list. Names that start with a dot are skipped.
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
        if (e->d_name[0] != '.') out.push_back(e->d_name);
    if (d != nullptr) closedir(d);
    return out;
}

// An installation whose tmp folder takes the hand-over files, and a "kelsave" that is the volume child.
struct save_command {
    kptest::tempdir dir;
    save_command()
    {
        mkdir(dir.file("tmp").c_str(), 0700);
        mkdir(dir.file("bin").c_str(), 0755);
        mkdir(dir.file("args").c_str(), 0755);
        // The link gives the peer the name "kelsave", and command() puts this bin folder first in
        // PATH so that a lookup by name finds it.
        EXPECT_EQ(symlink(KP_VOLEMIT_PEER, dir.file("bin/kelsave").c_str()), 0);
    }
    // Builds a shell line that sets the environment for the save command and, through it, its
    // children. The slash after the args folder makes each child write a file of its own, "/v0"
    // becoming "_v0".
    std::string command(const char *mode, const std::string &args) const
    {
        return "env PATH=" + dir.file("bin") + ":$PATH BXR_DIR_PATH=" + dir.path() + " VOLEMIT_PEER=" + mode +
               " VOLEMIT_ARGS=" + dir.file("args") + "/ " + KP_VOLSAVE_PEER + " " + args;
    }
    std::string seen(const char *volume) const
    {
        return kptest::slurp(dir.file(std::string("args/") + volume));
    }
};

// Runs the save command twice. With a password argument of its own, the children get -j and the
// password from the save's attributes, and the argument itself is not passed on. Without one there
// is no -j, and the command's own JOB_ID replaces "job-9". The volume named without a task gets no
// TASK_ID.
TEST(VolumeSave, EveryVolumeRunsInItsChildWithTheJobsArgumentsAndThePasswordInAFile)
{
    struct {
        const char *own; // the save command's own arguments
        const char *v0, *v1;
    } cases[] = {
        {"-a DFA_SI_ZQ_PASSWORD=zq-arg -x",
         "-Y fd -X fd -l full -H Volume -x -j -a JOB_ID=job-9 -a log=/logs/save.log -a TASK_ID=task-0 /v0\n"
         "zq=zq-secret\nreleased\n",
         "-Y fd -X fd -l full -H Volume -x -j -a JOB_ID=job-9 -a log=/logs/save.log "
         "/v1\nzq=zq-secret\nreleased\n"},
        {"-a JOB_ID=mine",
         "-Y fd -X fd -l full -H Volume -a JOB_ID=mine -a log=/logs/save.log -a TASK_ID=task-0 "
         "/v0\nreleased\n",
         "-Y fd -X fd -l full -H Volume -a JOB_ID=mine -a log=/logs/save.log /v1\nreleased\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.own);
        save_command save;
        auto [rc, out] =
            kptest::command_result(save.command("report:0", std::string("2 /v0:task-0 /v1 -- ") + c.own));
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("/v0 1 0\n/v1 1 0\n"), std::string::npos) << out;
        EXPECT_EQ(save.seen("_v0"), c.v0);
        EXPECT_EQ(save.seen("_v1"), c.v1);
        // The hand-over files must be gone once the children have taken the password.
        EXPECT_EQ(entries(save.dir.file("tmp")), std::vector<std::string>{});
    }
}

TEST(VolumeSave, ASigtermStopsTheChildrenAndTheSaveFails)
{
    save_command save;
    // The shell prints its process number and then execs, and env execs in turn, so that number
    // belongs to the save command and the signal reaches it directly.
    std::string cmd =
        "echo $$; exec " + save.command("hang", "2 /v0:t0 /v1:t1 /v2:t2 -- -a DFA_SI_ZQ_PASSWORD=x");
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = "";
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pid_t pid = (pid_t)atoi(line);
    // Two children hold the two slots once each has taken its password.
    auto taken = [&] {
        int n = 0;
        for (const char *v : {"_v0", "_v1", "_v2"})
            n += save.seen(v).find("zq=zq-secret\n") != std::string::npos;
        return n;
    };
    // The children hang after writing their password line, so the count stays at two while the
    // third volume has no slot.
    kptest::waituntil([&] { return taken() == 2; });
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    std::string out;
    while (fgets(line, sizeof line, p) != nullptr)
        out += line;
    int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    // Each running child was ended by SIGTERM; the queued volume never started one.
    int stopped = 0, queued = 0;
    for (const char *v : {"/v0", "/v1", "/v2"}) {
        // Status 143 is 128 + 15, the child's end by SIGTERM. Which two volumes get the slots
        // isn't fixed, so the lines are counted over all three names.
        stopped += out.find(std::string(v) + " 1 143\n") != std::string::npos;
        queued += out.find(std::string(v) + " 0 -1\n") != std::string::npos;
    }
    EXPECT_EQ(stopped, 2) << out;
    EXPECT_EQ(queued, 1) << out;
    EXPECT_EQ(taken(), 2);
    // The queued volume's password file is not left behind.
    EXPECT_EQ(entries(save.dir.file("tmp")), std::vector<std::string>{});
}

// The job number from the attributes is taken only when it is not empty and the secondary
// attribute is "Yes"; the other cases fall back to parent_jobid, 77. The "55" case runs first, so
// the later ones also have to overwrite its value.
TEST(VolumeSave, ChildrenGetTheParentJob)
{
    struct {
        const char *sgr, *secondary, *want;
    } cases[] = {
        {"55", "Yes", "55"},
        {"55", "No", "77"},
        {"", "Yes", "77"},
        {nullptr, nullptr, "77"},
    };
    bxr_t b = {};
    b.parent_jobid = 77;
    for (const auto &c : cases) {
        attrlist attrs = nullptr;
        if (c.sgr != nullptr) attrlist_add(&attrs, "BXR_SGR_JOBID", c.sgr);
        if (c.secondary != nullptr) attrlist_add(&attrs, "BXR_CSV_SECONDARY", c.secondary);
        EXPECT_EQ(set_parent_jobid_env_for_child_process(&b, attrs), 0);
        EXPECT_STREQ(getenv("BXR_JOB_PARENT_JOBID"), c.want);
        // The variable has to be set and empty; an unset one would give a null pointer and fail
        // here.
        EXPECT_STREQ(getenv("BXR_STD_MSG_FD"), "");
        attrlist_free(attrs);
    }
}

uint64_t waits_on_pipe(void *arg)
{
    char c;
    // Blocks until the test writes a byte or the write end closes. One byte read gives 0, and end
    // of file or an error gives 9.
    return read(*(int *)arg, &c, 1) == 1 ? 0 : 9;
}

uint64_t ends_at_once(void *)
{
    return 5;
}

// The blocked thread is first in the list and the quick one second, so getting the quick one back
// shows that the order of ending counts, not the place in the list.
TEST(VolumeSave, WaitForThreadsHandsOutTheFirstToEndAndStopsAtQuit)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    kp_thread *held = kp_thread_new(waits_on_pipe, &fds[0]), *quick = kp_thread_new(ends_at_once, nullptr);
    kp_list *list = kp_list_new(nullptr, nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(kp_thread_start(held), 0u);
    ASSERT_EQ(kp_thread_start(quick), 0u);
    kp_list_append(list, nullptr, held);
    kp_list_append(list, nullptr, quick);
    kp_thread *joined = nullptr;
    // The quick thread itself returns 5, so this 0 is the outcome of the wait and not the thread's
    // value.
    EXPECT_EQ(wait_for_multiple_threads(list, &joined, 0, 0), 0u);
    EXPECT_EQ(joined, quick);
    Quit = 1;
    // The remaining thread is still blocked on the pipe, so without the Quit check this call would
    // not return. The thread stays in the list for a later wait.
    EXPECT_EQ(wait_for_multiple_threads(list, nullptr, 1, 0), (unsigned)EMITTER_WAIT_QUIT);
    EXPECT_EQ(kp_list_size(list), 1u);
    // Quit is shared by the whole process and would end the next wait too, so it is cleared before
    // the byte lets the thread finish.
    Quit = 0;
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(wait_for_multiple_threads(list, nullptr, 1, 0), 0u);
    EXPECT_EQ(kp_list_size(list), 0u);
    kp_list_destroy(list);
    kp_thread_destroy(held);
    kp_thread_destroy(quick);
    // The pipe is closed last, because the held thread reads from it until it has been waited for.
    close(fds[0]);
    close(fds[1]);
}

} // namespace
