// setidentity in a real set-uid start: copies of a probe program owned by
// root with mode 6755 (and copies missing a bit or not owned by root) are run
// by users created here, members and non-members of the owning group. The
// probe prints the identity setidentity leaves it with.
#include "tests/support/tempdir.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string run(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    int st = pclose(p);
    if (status != nullptr) *status = st;
    return out;
}

// The account tools refuse while another one holds the lock on the account files: try again.
bool admin(const std::string &cmd)
{
    for (int i = 0; i < 100; i++) {
        int st = 0;
        run(cmd, &st);
        if (st == 0) return true;
        usleep(100000);
    }
    return false;
}

// A group, users around it and the probe's copies; everything removed at the end.
struct accounts {
    std::string tag = "kpsi" + std::to_string((long)getpid());
    std::string group = tag + "g";   // owns the probe
    std::string member = tag + "m";  // supplementary member of group
    std::string primary = tag + "p"; // group is its primary group
    std::string other = tag + "o";   // not a member
    std::string namesake = group;    // a user named as the group, not a member
    bool ok = false;
    accounts()
    {
        ok = admin("groupadd " + group) &&
             admin("useradd -M -N -s /usr/sbin/nologin -G " + group + " " + member) &&
             admin("useradd -M -N -s /usr/sbin/nologin -g " + group + " " + primary) &&
             admin("useradd -M -N -s /usr/sbin/nologin " + other) &&
             admin("useradd -M -N -s /usr/sbin/nologin " + namesake);
    }
    ~accounts()
    {
        for (const std::string &u : {member, primary, other, namesake})
            if (getpwnam(u.c_str()) != nullptr) admin("userdel " + u);
        if (getgrnam(group.c_str()) != nullptr) admin("groupdel " + group);
    }
};

// The probe as user runs it: a set-uid start of path, argv[0] argv0 (default the path).
std::string as_user(const std::string &user, const std::string &path, const std::string &argv0 = "")
{
    struct passwd *pw = getpwnam(user.c_str());
    if (pw == nullptr) return "no user " + user;
    // The sanitizer's leak check cannot stop the threads of a process the kernel made undumpable.
    std::string env = "env ASAN_OPTIONS=detect_leaks=0 BXR_PRINT_SETIDENTITY=1 ";
    std::string exec = argv0.empty() ? "exec " + path : "exec -a " + argv0 + " " + path;
    return run(env + "setpriv --reuid=" + std::to_string((long)pw->pw_uid) +
               " --regid=" + std::to_string((long)pw->pw_gid) + " --init-groups bash -c '" + exec + "'");
}

// The effective user the probe reports. (A drop leaves the real user id at 0 by the design of
// set_nonprivileged, so that set_privileged can raise again; only the effective id is compared.)
std::string ids(uid_t, uid_t euid)
{
    return " euid=" + std::to_string((long)euid) + " ";
}

} // namespace

TEST(SetIdentity, KeepsPrivilegesOnlyForMembersOfTheOwningGroupOfARootProgram)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make set-uid programs and accounts";
    if (system("command -v setpriv useradd groupadd >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
    accounts acc;
    ASSERT_TRUE(acc.ok) << "cannot create the test accounts";
    kptest::tempdir dir{kptest::tempdir::reachable};
    gid_t gid = getgrnam(acc.group.c_str())->gr_gid;

    struct copy {
        const char *name;
        uid_t owner;
        mode_t mode;
    };
    const copy copies[] = {{"good", 0, 06755},
                           {"nosgid", 0, 04755},
                           {"nosuid", 0, 02755},
                           {"notroot", 65534, 06755},
                           {"plain", 0, 0755}};
    for (const copy &c : copies) {
        std::string p = dir.path() + "/" + c.name;
        ASSERT_EQ(system(("cp " KP_SETIDPROBE " " + p).c_str()), 0);
        ASSERT_EQ(chown(p.c_str(), c.owner, gid), 0);
        ASSERT_EQ(chmod(p.c_str(), c.mode), 0);
    }
    auto uid = [](const std::string &u) { return getpwnam(u.c_str())->pw_uid; };

    struct row {
        std::string user;
        const char *prog;
        bool keeps;
        const char *trace;
    };
    const row rows[] = {
        {acc.member, "good", true, "setidentity: match getgrpid"},
        {acc.primary, "good", true, "setidentity: match getgrpid"},
        {acc.other, "good", false, "setidentity: no match on"},
        // A login name equal to the group's name is no membership.
        {acc.namesake, "good", false, "setidentity: no match on"},
        {acc.member, "nosgid", false, "setidentity: no match on"},
    };
    for (const row &r : rows) {
        std::string out = as_user(r.user, dir.path() + "/" + r.prog);
        SCOPED_TRACE(r.user + " " + r.prog + ":\n" + out);
        EXPECT_NE(out.find("setidentity: saved uid " + std::to_string((long)uid(r.user)) + ", saved euid 0"),
                  std::string::npos);
        EXPECT_NE(out.find(r.trace), std::string::npos);
        EXPECT_NE(out.find(ids(uid(r.user), r.keeps ? 0 : uid(r.user))), std::string::npos);
        // The effective group is always the real one afterwards.
        EXPECT_NE(out.find("gid=" + std::to_string((long)getpwnam(r.user.c_str())->pw_gid) +
                           " egid=" + std::to_string((long)getpwnam(r.user.c_str())->pw_gid) + "\n"),
                  std::string::npos);
    }

    // Without the set-group-id bit, nothing is kept for a member either, and a copy
    // without the set-user-id bit is not a set-uid start at all.
    std::string out = as_user(acc.member, dir.path() + "/nosuid");
    EXPECT_NE(
        out.find("setidentity: not running setuid, euid = uid = " + std::to_string((long)uid(acc.member))),
        std::string::npos)
        << out;
    out = as_user(acc.member, dir.path() + "/plain");
    EXPECT_NE(out.find(ids(uid(acc.member), uid(acc.member))), std::string::npos) << out;

    // A program not owned by root has no privileged group: the member is not matched.
    out = as_user(acc.member, dir.path() + "/notroot");
    EXPECT_NE(out.find("setidentity: no match on"), std::string::npos) << out;
    EXPECT_EQ(out.find(" euid=0 "), std::string::npos) << out;

    // The program file is the running image, not what argv[0] names.
    out = as_user(acc.member, dir.path() + "/nosgid", dir.path() + "/good");
    EXPECT_NE(out.find("setidentity: no match on"), std::string::npos) << out;
    EXPECT_NE(out.find(ids(uid(acc.member), uid(acc.member))), std::string::npos) << out;
}

TEST(SetIdentity, NotSetuidChangesNothing)
{
    std::string out = run("env ASAN_OPTIONS=detect_leaks=0 BXR_PRINT_SETIDENTITY=1 " KP_SETIDPROBE);
    std::string me = std::to_string((long)getuid());
    EXPECT_NE(out.find("setidentity: not running setuid, euid = uid = " + me + "\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("uid=" + me + " euid=" + me + " "), std::string::npos) << out;
}
