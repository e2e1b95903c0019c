// User and group look-ups checked against getent, the cache (negative
// answers, letter case, small buffers) with a counting stand-in for the
// system, and impersonation: one thread becomes nobody while the others keep
// their ids and groups.
#include "liblocal/kp_user.h"
#include "tests/support/freshprocess.h"

#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(UserLookup, EntriesMatchGetent)
{
    struct passwd *pw = kp_getpwnam("root");
    ASSERT_NE(pw, nullptr);
    std::string line = std::string(pw->pw_name) + ":x:" + std::to_string(pw->pw_uid) + ":" +
                       std::to_string(pw->pw_gid) + ":";
    std::string getent = run("getent passwd root");
    EXPECT_EQ(getent.compare(0, line.size(), line), 0) << getent;
    EXPECT_EQ(getent.substr(getent.rfind(':') + 1), pw->pw_shell);
    struct passwd *byid = kp_getpwuid(65534);
    ASSERT_NE(byid, nullptr);
    EXPECT_EQ(run("getent passwd 65534").substr(0, strlen(byid->pw_name) + 1),
              std::string(byid->pw_name) + ":");

    struct group *g = kp_getgrgid(0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(run("getent group 0").substr(0, strlen(g->gr_name) + 1), std::string(g->gr_name) + ":");

    // A group with members, when the machine has one, keeps them in order.
    std::string withmembers = run("getent group | awk -F: '$4!=\"\"' | head -1");
    if (!withmembers.empty()) {
        std::string name = withmembers.substr(0, withmembers.find(':'));
        std::string members = withmembers.substr(withmembers.rfind(':') + 1);
        for (int round = 0; round < 2; round++) { // the second answer comes from the cache
            struct group grp, *res = nullptr;
            char buf[4096];
            ASSERT_EQ(kp_getgrnam_r(name.c_str(), &grp, buf, sizeof buf, &res), 0);
            ASSERT_NE(res, nullptr);
            std::string joined;
            for (char **m = res->gr_mem; *m != nullptr; m++)
                joined += (joined.empty() ? "" : ",") + std::string(*m);
            EXPECT_EQ(joined, members);
        }
    }
}

int pw_calls = 0;
int counting_getpwnam_r(const char *name, struct passwd *pwd, char *buf, size_t size, struct passwd **result)
{
    pw_calls++;
    return getpwnam_r(name, pwd, buf, size, result);
}

class UserCache : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        kp_user_methods m = {counting_getpwnam_r, nullptr, nullptr, nullptr};
        kp_user_config(&m);
        pw_calls = 0;
    }
    void TearDown() override { kp_user_config(nullptr); }
};

TEST_F(UserCache, UnknownUserIsAskedOnce)
{
    struct passwd pwd, *res = &pwd;
    char buf[256];
    EXPECT_EQ(kp_getpwnam_r("no-such-user-kp", &pwd, buf, sizeof buf, &res), 0);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(pwd.pw_uid, (uid_t)-1);
    res = &pwd;
    EXPECT_EQ(kp_getpwnam_r("No-Such-User-KP", &pwd, buf, sizeof buf, &res), 0);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(pw_calls, 1);
}

TEST_F(UserCache, OtherCaseAndSmallBuffersAreServedFromTheCache)
{
    if (!kptest::in_fresh_process()) return; // the user cache lives as long as the process
    struct passwd pwd, *res = nullptr;
    char buf[1024];
    ASSERT_EQ(kp_getpwnam_r("root", &pwd, buf, sizeof buf, &res), 0);
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(kp_getpwnam_r("ROOT", &pwd, buf, sizeof buf, &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_STREQ(res->pw_name, "root");
    EXPECT_EQ(res->pw_uid, 0u);
    EXPECT_EQ(pw_calls, 1);
    char tiny[4];
    EXPECT_EQ(kp_getpwnam_r("root", &pwd, tiny, sizeof tiny, &res), ERANGE);
    EXPECT_EQ(res, nullptr);
    ASSERT_NE(kp_getpwnam("root"), nullptr);
    EXPECT_EQ(pw_calls, 1);
}

TEST(UserNames, AdminAndContexts)
{
    char buf[64];
    int type = 0;
    EXPECT_EQ(get_admin_name_and_type(buf, sizeof buf, &type), 0);
    EXPECT_STREQ(buf, "root");
    EXPECT_EQ(type, 1);
    EXPECT_STREQ(getadminname(buf, sizeof buf), "root");
    getusername(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), run("id -un"));

    spawn_user_context *nobody = build_spawn_user_context(nullptr, (uid_t)-1, 0, nullptr, nullptr);
    ASSERT_NE(nobody, nullptr);
    EXPECT_STREQ(nobody->pw->pw_name, "nobody");
    EXPECT_EQ(nobody->ngroups, 0);
    char *names[] = {(char *)"root", (char *)"no-such-group-kp", nullptr};
    spawn_user_context *named = build_spawn_user_context("root", (uid_t)-1, 2, nullptr, names);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->ngroups, 1);
    EXPECT_EQ(named->groups[0], 0u);
    spawn_user_context *copy = duplicate_spawn_user_context(named);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->ngroups, 1);
    EXPECT_EQ(build_spawn_user_context("no-such-user-kp", (uid_t)-1, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, 0);
    free_spawn_user_context(nobody);
    free_spawn_user_context(named);
    free_spawn_user_context(copy);
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe_for_select(fds), 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(kp_impersonation_setup(""), nullptr);
    EXPECT_EQ(errno, EINVAL);
    kp_impersonation_end(nullptr);
}

// A status line ("Uid:", "Gid:", "Groups:") of the calling thread.
std::string thread_status(const char *key)
{
    std::ifstream in("/proc/thread-self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, strlen(key), key) == 0) return line;
    return "";
}

TEST(Impersonation, OnlyTheCallingThreadBecomesTheUser)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // A folder of our own that nobody can reach (the checkout may sit below a 0700 folder).
    char tmpl[] = "/tmp/kpimp.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string base = tmpl;
    chmod(base.c_str(), 0755);
    std::string theirs = base + "/nobody";
    mkdir(theirs.c_str(), 0755);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);

    std::string main_uid = thread_status("Uid:"), main_groups = thread_status("Groups:");
    std::promise<void> ready_to_ask;
    std::promise<void> answered;
    std::future<void> asked = ready_to_ask.get_future();
    std::string other_uid, other_groups;
    std::thread other([&] {
        asked.wait();
        other_uid = thread_status("Uid:");
        other_groups = thread_status("Groups:");
        answered.set_value();
    });
    std::string as_uid, as_name;
    int created_theirs = -1, created_ours = -1, err_ours = 0, after = -1;
    std::thread worker([&] {
        spawn_user_context *ctx = kp_impersonation_setup("nobody");
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(kp_impersonate(ctx), 0);
        as_uid = thread_status("Uid:");
        char who[64];
        geteusername(who, sizeof who);
        as_name = who;
        created_theirs = open((theirs + "/f").c_str(), O_CREAT | O_WRONLY, 0644);
        created_ours = open((base + "/f").c_str(), O_CREAT | O_WRONLY, 0644);
        err_ours = errno;
        // A thread that was already running, and the main thread, keep root.
        ready_to_ask.set_value();
        answered.get_future().wait();
        spawn_user_context *again = kp_impersonation_setup("nobody");
        EXPECT_EQ(set_effective_user(again), -1) << "non-root to non-root";
        EXPECT_EQ(errno, EPERM);
        free_spawn_user_context(again);
        kp_impersonation_end(&ctx);
        EXPECT_EQ(ctx, nullptr);
        after = open((base + "/g").c_str(), O_CREAT | O_WRONLY, 0644);
        if (created_theirs >= 0) close(created_theirs);
        if (created_ours >= 0) close(created_ours);
        if (after >= 0) close(after);
    });
    worker.join();
    other.join();
    EXPECT_NE(as_uid.find("65534"), std::string::npos) << as_uid;
    EXPECT_EQ(as_name, "nobody");
    EXPECT_GE(created_theirs, 0);
    EXPECT_EQ(created_ours, -1);
    EXPECT_EQ(err_ours, EACCES);
    EXPECT_GE(after, 0);
    EXPECT_EQ(other_uid.find("65534"), std::string::npos) << other_uid;
    EXPECT_EQ(other_groups, main_groups);
    EXPECT_EQ(thread_status("Uid:"), main_uid);
    EXPECT_EQ(thread_status("Groups:"), main_groups);
    struct stat st;
    ASSERT_EQ(stat((theirs + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    run("rm -rf " + base);
}

} // namespace
