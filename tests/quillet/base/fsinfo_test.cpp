// File-system classification: the rule table, a load over an injected mount
// table (local, pseudo, unknown, network, unreadable and targeted mount
// points), the walker's decisions and the mount record, and a load over the
// real mount table of a private mount namespace with a tmpfs mount.
#include "quillet/base/fileref.h"
#include "quillet/base/fsinfo.h"
#include "quillet/base/upath.h"
#include "tests/quillet/base/tracelines.h"
#include "tests/support/privatens.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

std::string recordtext()
{
    ustring s;
    file_system_info::mountrecord().getdata(s);
    return s.c_str();
}

struct table {
    kptest::tempdir dir;
    std::string path;
    table(const std::vector<std::pair<std::string, std::string>> &mounts)
    {
        path = dir.file("mounts");
        FILE *f = fopen(path.c_str(), "w");
        for (auto &m : mounts) {
            std::string p = dir.file(m.first);
            if (m.first != "missing") mkdir(p.c_str(), 0700);
            fprintf(f, "dev_%s %s %s rw,mand,relatime 0 0\n", m.first.c_str(), p.c_str(), m.second.c_str());
        }
        fclose(f);
        file_system_info::setmounttable(path.c_str());
    }
    ~table() { file_system_info::setmounttable(ustring()); }
    std::string at(const std::string &name) { return dir.file(name); }
};

TEST(FileSystemInfo, StatusTexts)
{
    EXPECT_STREQ(file_system_info::statusname(5), "default_backup");
    EXPECT_STREQ(file_system_info::statusreason(6), "User specifically requested fstype traversal");
    EXPECT_STREQ(file_system_info::statusname(8), "UNKNOWN_STATUS");
    EXPECT_STREQ(file_system_info::statusreason(-1), "UNKNOWN REASON");
}

TEST(FileSystemInfo, LoadDecidesEachMountPoint)
{
    kptest::tracelines trace;
    table t({{"xfs", "xfs"},
             {"tmp", "tmpfs"},
             {"fuse", "fuse.sshfs"},
             {"nfs", "nfs"},
             {"both", "zzfs"},
             {"missing", "ext4"},
             {"target", "tmpfs"}});
    file_system_info info;
    EXPECT_TRUE(info.enter_rules(false, false, stringlist(std::vector<ustring>{"zzfs"}),
                                 stringlist(std::vector<ustring>{"zzfs"})));
    int32_t files = 0;
    double bytes = 0;
    stringlist targets(std::vector<ustring>{ustring((t.at("target") + "/").c_str())});
    file_system_info::avoidmounts().clear();
    info.load_system_mount_descriptions(false, false, files, bytes, &targets);
    std::string rec = recordtext();

    // Traversed and counted: xfs by default, the targeted tmpfs by request.
    EXPECT_NE(rec.find("mount: status=\"default_backup\" path=\"" + t.at("xfs") +
                       "\" hdev=\"dev_xfs\" kind=\"xfs\""),
              std::string::npos)
        << rec;
    EXPECT_NE(rec.find("mount: status=\"user_directed_backup\" path=\"" + t.at("target") + "\""),
              std::string::npos);
    EXPECT_GT(files, 0);
    EXPECT_GT(bytes, 0.0);
    // Avoided: the pseudo type, the type without a rule, the network mount and
    // the type in both lists (the ignore list wins).
    auto &avoid = file_system_info::avoidmounts();
    for (const char *name : {"tmp", "fuse", "nfs", "both"}) {
        EXPECT_EQ(avoid.count(ustring(t.at(name).c_str())), 1u) << name;
        EXPECT_NE(rec.find("mount: status=\"avoid_mount\" path=\"" + t.at(name) +
                           "\" force=0 istarget=0 do_mount=0"),
                  std::string::npos)
            << name;
    }
    EXPECT_EQ(avoid.count(ustring(t.at("xfs").c_str())), 0u);
    EXPECT_NE(rec.find("mount: status=\"failed_stat\" path=\"" + t.at("missing") + "\" errno=2"),
              std::string::npos);
    EXPECT_EQ(rec.back(), '\n');

    struct stat st;
    ASSERT_EQ(stat(t.at("xfs").c_str(), &st), 0);
    EXPECT_TRUE(info.ismandmount((uint32_t)st.st_dev));
    EXPECT_FALSE(info.getfstype((uint32_t)st.st_dev).empty());
    EXPECT_EQ(info.getfstype(ustring(t.at("xfs").c_str())), info.getfstype((uint32_t)st.st_dev));
    EXPECT_TRUE(info.getfstype(ustring(t.at("missing").c_str())).empty());

    ustring type, reason;
    EXPECT_TRUE(info.do_mount_point((uint32_t)st.st_dev, upath(ustring(t.at("xfs").c_str())), type, reason));
    EXPECT_STREQ(reason.c_str(), "Known file system type");
    EXPECT_TRUE(
        info.do_mount_point((uint32_t)st.st_dev, upath(ustring(t.at("target").c_str())), type, reason));
    EXPECT_STREQ(reason.c_str(), "User specifically requested fstype traversal");
    EXPECT_NE(recordtext().find("mount_decision: reason=\"user_directed_backup\""), std::string::npos);
    // A device the load never examined.
    EXPECT_FALSE(info.do_mount_point(0xFFFFFFF0u, upath(ustring("/nowhere")), type, reason));
    EXPECT_STREQ(reason.c_str(), "Not listed in mount table");
    debug::setinternalswitch(15, 131072);
    EXPECT_TRUE(info.do_mount_point(0xFFFFFFF0u, upath(ustring("/nowhere")), type, reason));
    debug::setinternalswitch(15, 0);
}

TEST(FileSystemInfo, UnknownTypesAndNetwork)
{
    kptest::tracelines trace;
    {
        // Forced: recorded and, with include-network, counted.
        table t({{"nfs", "nfs"}, {"-", "proc"}});
        file_system_info info;
        info.enter_rules(true, false, stringlist(), stringlist());
        int32_t files = 0;
        double bytes = 0;
        info.load_system_mount_descriptions(false, false, files, bytes, nullptr);
        EXPECT_GT(bytes, 0.0);
        EXPECT_NE(recordtext().find("status=\"default_backup\" path=\"" + t.at("nfs") + "\""),
                  std::string::npos);
    }
    table t({{"-", "proc"}, {"fuse", "fuse.sshfs"}});
    struct stat st;
    ASSERT_EQ(stat(t.at("fuse").c_str(), &st), 0);
    for (bool okay : {false, true}) {
        file_system_info info;
        info.enter_rules(false, false, stringlist(), stringlist());
        int32_t files = 0;
        double bytes = 0;
        info.load_system_mount_descriptions(true, okay, files, bytes, nullptr);
        EXPECT_EQ(bytes, 0.0);
        EXPECT_NE(recordtext().find("status=\"default_ignore\" path=\"" + t.at("fuse") + "\""),
                  std::string::npos);
        // The walker: the status at load is 0 and the type has no rule.
        ustring type, reason;
        EXPECT_EQ(
            info.do_mount_point((uint32_t)st.st_dev, upath(ustring(t.at("fuse").c_str())), type, reason),
            okay);
        EXPECT_STREQ(reason.c_str(),
                     okay ? "Unknown file system types okay" : "Unsupported file system type");
    }
}

// Mandatory locking is the mount option "mand" itself, not any option that
// contains the word; a device the load did not record has none.
TEST(FileSystemInfo, MandatoryLockingIsTheMandOption)
{
    kptest::tracelines trace;
    struct row {
        const char *options;
        bool mand;
    } rows[] = {{"rw,mand,relatime", true}, {"mand", true},         {"rw,relatime,mand", true},
                {"rw,nomand", false},       {"rw,relatime", false}, {"rw,mandatory", false}};
    for (const row &r : rows) {
        kptest::tempdir dir;
        std::string path = dir.file("mounts");
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "dev_x %s ext4 %s 0 0\n", dir.path().c_str(), r.options);
        fclose(f);
        file_system_info::setmounttable(path.c_str());
        file_system_info info;
        info.enter_rules(false, false, stringlist(), stringlist());
        int32_t files = 0;
        double bytes = 0;
        info.load_system_mount_descriptions(false, false, files, bytes, nullptr);
        file_system_info::setmounttable(ustring());
        struct stat st;
        ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
        EXPECT_EQ(info.has_mandatory_locking((uint32_t)st.st_dev), r.mand) << r.options;
        EXPECT_EQ(info.ismandmount((uint32_t)st.st_dev), r.mand) << r.options;
        EXPECT_FALSE(info.has_mandatory_locking((uint32_t)st.st_dev + 1)) << r.options;
    }
}

TEST(FileSystemInfo, NoMountTable)
{
    kptest::tracelines trace;
    file_system_info::setmounttable("/nonexistent/mounts");
    file_system_info info;
    int32_t files = 0;
    double bytes = 0;
    info.load_system_mount_descriptions(true, false, files, bytes, nullptr);
    EXPECT_EQ(recordtext(), "\n");
    EXPECT_EQ(files, 0);
    file_system_info::setmounttable(ustring());
    EXPECT_GT(file_system_info::gettotalbytes("/"), 0);
    EXPECT_GE(file_system_info::getfreebytes("/"), 0);
    EXPECT_EQ(file_system_info::gettotalbytes("/nonexistent"), -1);
    EXPECT_EQ(file_system_info::getfreebytes("/nonexistent"), -1);
}

// A real table: in a private mount namespace a tmpfs mounted on a folder and
// an ext4-like bind of another folder; the child reports the outcome.
TEST(FileSystemInfo, PrivateNamespaceMounts)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    kptest::tempdir dir;
    std::string mnt = dir.file("t");
    mkdir(mnt.c_str(), 0700);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0) _exit(77);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        if (mount("none", mnt.c_str(), "tmpfs", 0, nullptr) != 0) _exit(77);
        file_system_info info;
        info.enter_rules(false, false, stringlist(), stringlist());
        int32_t files = 0;
        double bytes = 0;
        file_system_info::avoidmounts().clear();
        info.load_system_mount_descriptions(false, false, files, bytes, nullptr);
        int bad = 0;
        if (file_system_info::avoidmounts().count(ustring(mnt.c_str())) != 1) bad |= 1;
        struct stat st;
        stat(mnt.c_str(), &st);
        if (file_system_info::systemtype((uint32_t)st.st_dev) != ustring("tmpfs")) bad |= 2;
        ustring type, reason;
        if (info.do_mount_point((uint32_t)st.st_dev, upath(ustring(mnt.c_str())), type, reason)) bad |= 4;
        umount(mnt.c_str());
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "mount namespace not available: " << kptest::private_mounts_why();
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
