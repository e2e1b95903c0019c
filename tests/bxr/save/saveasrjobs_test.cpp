// A job set aside for another thread: saved and restored with its channel and
// counters, and ended by the abort of a volume save together with the
// thread's own job (the jobs-daemon stand-in on 127.0.0.1 counts the ends).
#include "bxr/lib/bxr_auth.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/save/saveasrjobs.h"
#include "bxr/save/savesessrun.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/jobs/jobd_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using kptest::jobd_standin;

namespace
{

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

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
    t->jobid = 0;
    t->end_job_on_close = 1;
}

struct AbortEndsJobs : ::testing::Test {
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
    // Runs the abort in a child after prepare; its exit status.
    template <class F> int abort_in_child(F prepare)
    {
        jobd->join_channels(); // the channels of an earlier child have ended: none is ending now
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int rc = prepare();
            if (rc != 0) _exit(100 + rc);
            // the child of a threaded test holds the parent's memory: leave
            // with the abort's status before the leak check reads it
            on_exit([](int status, void *) { _exit(status); }, nullptr);
            abort_linux_backup();
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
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

    jobd->next_jobid = 5002;
    rc = abort_in_child([] {
        if (job_worker_init("127.0.0.1", "client1", 2, 0, "save /again") != nullptr) return 1;
        csv_save_job_state(); // the thread's own job, set aside and still held
        return 0;
    });
    EXPECT_EQ(rc, 1);
    ASSERT_TRUE(jobd->wait_closed(2));
    EXPECT_EQ(ended(), (std::multiset<std::string>{"5001:1", "5002:1"}));
}

} // namespace
