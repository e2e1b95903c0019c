// Volume emitter threads against real children of a stand-in volume
// program: a child's completion and version are collected, it is released
// and reaped with its exit status; the child sees its volume arguments;
// a completion cut in two by the pipe is read across two polls; a child
// that ends before reporting fails its thread; a cancel list that
// names the volume starts no child; a cancelled thread stops its child and
// a queued one starts none.
#include "bxr/save/volemit.h"
#include "liblocal/kpinit.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"
#include "tests/support/waiting.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <vector>

namespace
{

struct volume {
    saveset_info_item item = {};
    int rc = -2;
    pthread_t thread;

    volume(const char *path, const char *level, int64_t start, const char *task = "task-1")
    {
        char *argv[] = {(char *)KP_VOLEMIT_PEER, (char *)"-s", (char *)"srv", (char *)"-l",
                        (char *)"full",          (char *)"-x"};
        item.emitter = new_emitter_data("srv", argv, 6);
        item.path = (char *)path;
        item.level_name = (char *)level;
        item.backup_start = start;
        save_list_add(&item.savelist, path, 0, 0);
        save_list_replace_item(item.savelist, 0, path);
        free(item.savelist->task_ids[0]);
        item.savelist->task_ids[0] = strdup(task);
    }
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
    void start() { ASSERT_EQ(pthread_create(&thread, nullptr, body, this), 0); }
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

TEST(VolumeEmitter, CollectsEachChildsResultsAndReapsIt)
{
    kptest::tempdir dir;
    struct {
        const char *mode;
        int64_t start;
        int rc, status;
        const char *seen; // the child's arguments after its program
    } cases[] = {
        {"report:1", 0, 0, 1, "-Y fd -X fd -l incr -H Volume -s srv -x /vol0\nreleased\n"},
        {"report:0", 1700000000, 0, 0,
         "-a *backup start time=1700000000 -Y fd -X fd -l incr -H Volume -s srv -x /vol1\nreleased\n"},
        {"quit:3", 0, -1, 3, "-Y fd -X fd -l incr -H Volume -s srv -x /vol2\n"},
        {"split:0", 0, 0, 0, "-Y fd -X fd -l incr -H Volume -s srv -x /vol3\nreleased\n"},
    };
    const int n = sizeof cases / sizeof cases[0];
    create_emitter_semaphore(n);
    std::vector<std::unique_ptr<volume>> vols;
    for (int i = 0; i < n; i++) {
        std::string path = "/vol" + std::to_string(i);
        vols.emplace_back(new volume(strdup(path.c_str()), "incr", cases[i].start));
    }
    // Each child takes its behaviour from the environment it inherits when started.
    for (int i = 0; i < n; i++) {
        kp_putenv2((std::string("VOLEMIT_PEER=") + cases[i].mode).c_str());
        kp_putenv2(("VOLEMIT_ARGS=" + dir.path() + "/args" + std::to_string(i)).c_str());
        vols[i]->start();
        kptest::waituntil([&] { return __atomic_load_n(&vols[i]->item.emitter->pid, __ATOMIC_SEQ_CST) > 0; });
    }
    for (int i = 0; i < n; i++) {
        volume &v = *vols[i];
        v.join();
        SCOPED_TRACE(cases[i].mode);
        EXPECT_EQ(v.rc, cases[i].rc);
        EXPECT_EQ(v.item.emitter->exit_status, cases[i].status);
        std::string seen = kptest::slurp(dir.path() + "/args" + std::to_string(i));
        EXPECT_EQ(seen, cases[i].seen);
        EXPECT_EQ(v.argv().find(" -X"), std::string::npos) << v.argv();
        if (cases[i].rc == 0) {
            p_emitter_data *ed = v.item.emitter;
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
    kp_putenv2("VOLEMIT_PEER=report:0");
    EXPECT_EQ(linux_spawn_emitter(&v.item), -1);
    EXPECT_EQ(v.item.emitter->pid, 0);
    EXPECT_EQ(v.item.emitter->exit_status, -1);
    emitter_semaphore_free();
}

TEST(VolumeEmitter, ACancelledThreadStopsItsChildAndAQueuedOneStartsNone)
{
    create_emitter_semaphore(1);
    kp_putenv2("VOLEMIT_PEER=hang");
    kp_putenv2("VOLEMIT_ARGS=");
    volume running("/vol0", "full", 0), queued("/vol1", "full", 0);
    running.start();
    kptest::waituntil([&] { return __atomic_load_n(&running.item.emitter->pid, __ATOMIC_SEQ_CST) > 0; });
    queued.start();
    pthread_cancel(queued.thread);
    EXPECT_EQ(queued.join(), PTHREAD_CANCELED);
    EXPECT_EQ(queued.item.emitter->pid, 0);
    pid_t child = running.item.emitter->pid;
    pthread_cancel(running.thread);
    EXPECT_EQ(running.join(), PTHREAD_CANCELED);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    emitter_semaphore_free();
}

} // namespace
