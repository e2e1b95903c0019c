// The file-system table merged from configured and mounted tables (files in
// the tempdir, and the real mounted table of a private mount namespace),
// save-set name kinds, local file-system types, shell-style name patterns,
// and the remote mount with a recording runner and with real commands.
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_mount.h"
#include "tests/support/privatemounts.h"
#include "tests/support/privatens.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

struct MountTable : ::testing::Test {
    kptest::tempdir dir;
    std::string fstab = dir.file("fstab"), mtab = dir.file("mtab");
    void use(const char *mount_cmd = nullptr, kp_command_runner runner = nullptr)
    {
        kp_mount_methods m = {fstab.c_str(), mtab.c_str(), runner, nullptr, nullptr, mount_cmd, nullptr};
        kp_mount_config(&m);
        donefstab();
    }
    ~MountTable() override
    {
        donefstab();
        kp_mount_config(nullptr);
    }
};

std::vector<std::string> describe(const kp_fstab *e)
{
    std::vector<std::string> out;
    for (; e != nullptr; e = e->next)
        out.push_back(std::string(e->ent.mnt_fsname) + " " + e->ent.mnt_dir + " " + e->ent.mnt_type + " " +
                      e->ent.mnt_opts + (e->configured_dir ? std::string(" was ") + e->configured_dir : ""));
    return out;
}

TEST_F(MountTable, ConfiguredAndMountedEntriesAreMerged)
{
    write_file(fstab, "/dev/sda1 / ext4 defaults 0 1\n"
                      "/dev/sdb1 /data xfs defaults 0 2\n"
                      "/dev/sdc1 /gone ext4 defaults 0 2\n"
                      "# comment\n");
    write_file(mtab, "/dev/root / ext4 rw 0 0\n"
                     "/dev/sdb1 /mnt/elsewhere xfs rw,noatime 0 0\n"
                     "proc /proc proc rw 0 0\n");
    use();
    int err = -1;
    kp_fstab *t = getfstab(&err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(describe(t), (std::vector<std::string>{"/dev/root / ext4 rw",
                                                     "/dev/sdb1 /mnt/elsewhere xfs rw,noatime was /data",
                                                     "proc /proc proc rw"}));
    EXPECT_EQ(getfstab(nullptr), t); // kept
}

TEST_F(MountTable, DeviceReachedThroughALinkMatches)
{
    std::string link = dir.file("disk-by-label");
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    write_file(fstab, link + " /cfg ext4 defaults 0 0\n");
    write_file(mtab, "/dev/null /real ext4 rw 0 0\n");
    use();
    // The configured entry keeps its own device name, so the mounted one is listed as well.
    EXPECT_EQ(describe(getfstab(nullptr)),
              (std::vector<std::string>{link + " /real ext4 rw was /cfg", "/dev/null /real ext4 rw"}));
}

TEST_F(MountTable, UnreadableTablesGiveTheirErrors)
{
    write_file(mtab, "");
    use();
    int err = 0;
    EXPECT_EQ(getfstab(&err), nullptr);
    EXPECT_EQ(err, 20);
    write_file(fstab, "");
    unlink(mtab.c_str());
    EXPECT_EQ(getfstab(&err), nullptr);
    EXPECT_EQ(err, 21);
}

TEST_F(MountTable, RealMountsOfAPrivateNamespaceAreListed)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace: " << kptest::private_mounts_why(errno);
    std::string a = dir.file("a"), b = dir.file("b");
    mkdir(a.c_str(), 0700);
    mkdir(b.c_str(), 0700);
    if (mount("kptmpfs", a.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "tmpfs: " << strerror(errno);
    ASSERT_EQ(mount(a.c_str(), b.c_str(), nullptr, MS_BIND, nullptr), 0);
    write_file(fstab,
               "kptmpfs " + a + " tmpfs defaults 0 0\nkpother " + dir.file("c") + " ext4 defaults 0 0\n");
    kp_mount_methods m = {fstab.c_str(), "/proc/self/mounts", nullptr, nullptr, nullptr, nullptr, nullptr};
    kp_mount_config(&m);
    donefstab();
    int err = -1;
    kp_fstab *t = getfstab(&err);
    ASSERT_EQ(err, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t->ent.mnt_dir), a); // the configured entry comes first
    EXPECT_EQ(std::string(t->ent.mnt_type), "tmpfs");
    EXPECT_FALSE(is_local_saveset(t));
    int seen_b = 0, seen_c = 0;
    for (kp_fstab *e = t; e; e = e->next) {
        seen_b += std::string(e->ent.mnt_dir) == b;
        seen_c += std::string(e->ent.mnt_dir) == dir.file("c");
    }
    EXPECT_EQ(seen_b, 1);
    EXPECT_EQ(seen_c, 0);
    umount2(b.c_str(), MNT_DETACH);
    umount2(a.c_str(), MNT_DETACH);
}

// A root without /etc/mtab: the built-in table is the kernel's, which lists a mount made here.
TEST_F(MountTable, WithoutEtcMtabTheKernelsTableIsRead)
{
    std::string why = kptest::hide_etc_mtab();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string a = dir.file("a");
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    if (mount("kpramfs", a.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "ramfs: " << strerror(errno);
    write_file(fstab, "");
    kp_mount_methods m = {fstab.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    kp_mount_config(&m);
    donefstab();
    EXPECT_STREQ(kp_mount_mtab_path(), "/proc/self/mounts");
    int err = -1;
    int seen = 0;
    for (kp_fstab *e = getfstab(&err); e != nullptr; e = e->next)
        seen += std::string(e->ent.mnt_dir) == a && std::string(e->ent.mnt_fsname) == "kpramfs";
    EXPECT_EQ(err, 0);
    EXPECT_EQ(seen, 1);
    umount2(a.c_str(), MNT_DETACH);
}

TEST(MountKinds, LocalFileSystems)
{
    struct {
        const char *type, *opts;
        int local;
    } cases[] = {{"ext4", "rw,nobackups", 0}, {"NFS4", "rw", 0},  {"xfs", "defaults", 1},
                 {"ext4", "rw,bind", 0},      {"tmpfs", "rw", 0}, {"btrfs", "rw", 1}};
    for (auto &c : cases) {
        kp_fstab e = {};
        e.ent.mnt_type = (char *)c.type;
        e.ent.mnt_opts = (char *)c.opts;
        EXPECT_EQ(is_local_saveset(&e), c.local) << c.type << " " << c.opts;
    }
}

TEST(MountKinds, SaveSetNames)
{
    EXPECT_TRUE(is_ow_saveset("system state:"));
    EXPECT_TRUE(is_ow_saveset("ASR:x"));
    EXPECT_FALSE(is_ow_saveset(nullptr));
    EXPECT_TRUE(is_sow_saveset("vss system boot:"));
    EXPECT_TRUE(is_ossr_saveset("Disaster_Recovery"));
    EXPECT_TRUE(is_WRF_saveset("WINDOWS ROLES AND FEATURES:\\"));
    EXPECT_TRUE(is_snapvss_saveset("applications:\\x"));
    EXPECT_FALSE(is_snapvss_saveset("applications:"));
    EXPECT_FALSE(is_windows_saveset("C:"));
    EXPECT_TRUE(is_windows_saveset("C:\\"));
    EXPECT_TRUE(is_windows_saveset("\\\\host\\share"));
    EXPECT_FALSE(is_windows_saveset("/usr"));
    EXPECT_TRUE(is_sow_fake_path("/x/VSS OTHER/y"));
    EXPECT_FALSE(is_sow_fake_path("/x/vss other/y"));
    EXPECT_EQ(is_bbb_supported_os(), 1);
    EXPECT_EQ(get_num_processors(), (int)sysconf(_SC_NPROCESSORS_ONLN));
}

TEST(NamePattern, Cases)
{
    struct {
        const char *pattern, *name;
        int result;
    } cases[] = {
        {"*.c", "a.c", 1},
        {"*.c", ".a.c", 0},
        {"a*", "a/b", 0},
        {"[!a-c]x", "dx", 1},
        {"[!a-c]x", "bx", 0},
        {"a?c", "a/c", 0},
        {"a?c", "abc", 1},
        {"a?c",
         "a\xc3\xa9"
         "c",
         1},
        {"*/b", "a/b", 1},
        {"a/*", "a/.b", 0},
        {"a/.*", "a/.b", 1},
        {"[]]", "]", 0},
        {"[a", "a", 0},
        {"a\\", "a", 0},
        {"\\*", "*", 1},
        {"\\*", "x", 0},
        {"'a*'?", "a*b", 1},
        {"'a*'?", "axb", 0},
        {"'a?", "ax", -1},
        {"'a'", "'a'", 1},
        {"[\\]]", "]", 1},
        {"*", "", 1},
        {"x*y*z", "xaybz", 1},
        {"x*y*z", "xa/ybz", 0},
        {"?", ".", 0},
        {"[.]", ".", 0},
        {".?", ".a", 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(fmatch(c.pattern, c.name), c.result) << c.pattern << " ~ " << c.name;
    EXPECT_EQ(fmatch(nullptr, "a"), -1);
    EXPECT_EQ(fmatch("a", nullptr), -1);
    // Stars in a row against a long name: the work is bounded (this one would
    // otherwise try about 10^14 splits) and an unfinished match is no match.
    std::string many(80, 'a');
    EXPECT_EQ(fmatch("*a*a*a*a*a*a*a*a*a*a*a*a*b?", many.c_str()), 0);
    EXPECT_EQ(fmatch("*a*a*a*a*a*a*a*a*a*a*a*a?", many.c_str()), 1);
}

std::vector<std::vector<std::string>> calls;
int runner_fails;
errinfo *recording_runner(char *const argv[])
{
    std::vector<std::string> v;
    for (char *const *a = argv; *a; a++)
        v.push_back(*a);
    calls.push_back(v);
    return runner_fails ? msg_create(173270, 15001, "Command '%s' exited with code %d: %s", STX_KIND_TEXT,
                                     argv[0], STX_KIND_INT, "32", STX_KIND_TEXT, "denied")
                        : nullptr;
}

TEST_F(MountTable, RemoteMountRunsTheCommandWithoutAShell)
{
    use(nullptr, recording_runner);
    calls.clear();
    int err = -1;
    char *folder = nullptr;
    errinfo *e = mount_remote_path("/mnt/x", nullptr, nullptr, dir.path().c_str(), &err, &folder);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 173271);
    EXPECT_EQ(e->code, 54022);
    EXPECT_TRUE(calls.empty());

    e = mount_remote_path_prefix("/net/srv/export/a;b", nullptr, nullptr, dir.path().c_str(), "pre", &err,
                                 &folder);
    ASSERT_EQ(e, nullptr);
    EXPECT_EQ(err, 0);
    ASSERT_NE(folder, nullptr);
    std::string f = folder;
    EXPECT_EQ(f.rfind(dir.path() + "/pre." + std::to_string(getpid()) + ".", 0), 0u) << f;
    struct stat st;
    ASSERT_EQ(stat(folder, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/bin/mount", "-t", "nfs", "srv:/export/a;b", f}));

    EXPECT_EQ(unmount_remote_path(folder), nullptr);
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"/bin/umount", f}));
    EXPECT_NE(stat(folder, &st), 0);
    free(folder);

    runner_fails = 1;
    e = mount_remote_path("/net/srv/x", nullptr, nullptr, dir.path().c_str(), &err, &folder);
    runner_fails = 0;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 173273);
    EXPECT_EQ(e->code, 15001);
    EXPECT_NE(std::string(e->text).find("denied"), std::string::npos);
    EXPECT_EQ(folder, nullptr);
}

TEST_F(MountTable, BuiltInRunnerReportsExitCodeAndOutput)
{
    use("/bin/false");
    int err;
    char *folder = nullptr;
    errinfo *e = mount_remote_path("/net/srv/x", nullptr, nullptr, dir.path().c_str(), &err, &folder);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 173273);
    EXPECT_NE(std::string(e->text).find("exited with code 1"), std::string::npos) << e->text;
    use("/bin/true");
    ASSERT_EQ(mount_remote_path("/net/srv/x", nullptr, nullptr, dir.path().c_str(), &err, &folder), nullptr);
    free(folder);
    use(dir.file("no-such-command").c_str());
    e = mount_remote_path("/net/srv/x", nullptr, nullptr, dir.file("missing-root").c_str(), &err, &folder);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 173272);
}

} // namespace
