// The path half of the one file interface for every kind of target, each
// against its real back end: a local folder, the appliance stand-in (kinds 1,
// 3 and 5) and the cloud gateway stand-in. One table walks a folder tree
// through each kind (made, written, renamed, measured, removed) and checks
// the target's own folder (an NFS export of nfs-ganesha too, in namespaces of
// its own); copies between two handles compare byte for byte
// and leave no partial target when they fail; the operations a kind does not
// serve answer with their messages.
#include "bxr/lib/storage/fsys.h"
#include "bxr/lib/storage/libnm.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "libbqnfs/bq_nfs.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/bxr/lib/support/storedfiles.h"
#include "tests/libbqnfs/ganesha.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace
{

#define OK(call)                                                                                             \
    do {                                                                                                     \
        errinfo *e_ = (call);                                                                                \
        ASSERT_EQ(e_, nullptr) << #call << ": " << (e_ && e_->text ? e_->text : "");                         \
    } while (0)

#define ZQ_LIBRARY KP_PLATFORM_LIBDIR "/libQuoralink.so"
#define NM_LIBRARY KP_PLATFORM_LIBDIR "/libtallowfswrapper.so"

// The message number of e, and its text into *text (then freed); 0 for success.
int msgnum(errinfo *e, std::string *text = nullptr)
{
    if (e == nullptr) return 0;
    int n = e->stx.msgnum;
    if (text != nullptr) *text = e->text != nullptr ? e->text : "";
    err_free(e);
    return n;
}

// A file's content; one the stand-in serves is read through it.
std::string slurp(const std::string &p)
{
    return kptest::stored_bytes(p);
}

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

std::string pattern(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 131 + (i >> 9)) & 0xff);
    return s;
}

long zq_calls(const char *fn)
{
    auto f = (long (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_calls");
    return f != nullptr ? f(fn) : -1;
}

void put(fsys_handle *h, const std::string &path, const std::string &data);

// Every kind over its own back end, all in one case folder.
struct kinds : ::testing::Test {
    kptest::tempdir dir;
    std::string local;  // the file device's folder
    zqinfo z1, z5;      // appliance records of kinds 1 and 5 (pooled)
    zqinfo_ext z3;      // the kind-3 record, borrowing as owner
    int owner_identity; // what kind 3 borrows as
    aftdinfo a;
    nminfo n;
    fsys_handle h1, h3, h5, ha, hn;

    static void fill(zqinfo *z)
    {
        memset(z, 0, sizeof *z);
        z->cd = -1;
        z->host = strdup("zq1");
        z->device_path = strdup("su1/dev");
        z->user = strdup("backup");
        z->password = strdup("pw");
    }
    void SetUp() override
    {
        // Two appliances' names are compared through the resolver, whose start-up checks ::1.
        kptest::name_v6_loopback();
        kptest::standin_root(dir.path());
        for (const char *d :
             {"/zq1", "/zq1/su1", "/zq1/su1/dev", "/zq2", "/zq2/su1", "/zq2/su1/dev", "/local"})
            ASSERT_EQ(mkdir((dir.path() + d).c_str(), 0755), 0);
        local = dir.path() + "/local";
        fill(&z1);
        fill(&z5);
        memset(&z3, 0, sizeof z3);
        fill(&z3.zq);
        z3.owner = &owner_identity;
        zq_wrapper_init(63, 1, 0);
        OK(zq_connection_init(&z1, ZQ_LIBRARY, 0, -1, 0, 0, 0));
        OK(zq_connection_init(&z5, ZQ_LIBRARY, 0, -1, 0, 0, 0));
        OK(zq_connection_init_ext(&z3, ZQ_LIBRARY, 0, -1, 0, 0, 0));

        memset(&a, 0, sizeof a);
        a.access_mode = AFTD_ACCESS_LOCAL;
        a.dirsep = '/';
        a.nfs_cd = -1;

        unsetenv("NM_CACHE_LOCATION");
        unsetenv("NM_LOG_DIR_LOCATION");
        bq_nmcl_set_paths(NM_LIBRARY, dir.file("bxrnmconfig").c_str());
        OK(bq_nmcl_init());
        vallist o = vallist_build(("cacheLocation=" + dir.file("cache")).c_str(),
                                  ("log_dir=" + dir.file("log")).c_str(), nullptr);
        memset(&n, 0, sizeof n);
        errinfo *e = bq_nmcl_connect(&n.mount, dir.file("gw").c_str(), "user", "pw", o);
        vallist_free(o);
        OK(e);

        h1 = {DEV_TYPE_ZQ, &z1};
        h3 = {DEV_TYPE_ZQ_EXT, &z3};
        h5 = {DEV_TYPE_ZQ_CLONE, &z5};
        ha = {DEV_TYPE_AFTD, &a};
        hn = {DEV_TYPE_NM, &n};
    }
    void TearDown() override
    {
        err_free(bq_nmcl_disconnect(n.mount));
        err_free(zq_connection_fini_ext(&z3));
        err_free(zq_connection_fini(&z5));
        err_free(zq_connection_fini(&z1));
        xfree_zqinfo_ext(&z3);
        xfree_zqinfo(&z5);
        xfree_zqinfo(&z1);
    }
    std::string appliance(const char *host = "zq1") const { return dir.path() + "/" + host + "/su1/dev"; }
    std::string gateway() const { return dir.file("gw/cloud"); }
};

void put(fsys_handle *h, const std::string &path, const std::string &data)
{
    int fd = -1;
    OK(fsys_open(h, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0640, 0, &fd));
    ASSERT_EQ(fsys_write(h, fd, data.data(), (int)data.size(), 0), (int)data.size());
    OK(fsys_close(h, fd));
}

// Makes, writes, measures, renames and removes a folder tree below base through h, checking
// each step in disk, the folder where the target keeps base; modes are checked where kept.
void walk_tree(fsys_handle *h, const std::string &base, const std::string &disk, bool modes)
{
    const std::string data = pattern(10000);
    std::string t = base + "/t";
    OK(fsys_mkdirpath(h, (t + "/a/b").c_str(), 0750));
    EXPECT_TRUE(exists(disk + "/t/a/b"));
    ASSERT_NO_FATAL_FAILURE(put(h, t + "/a/b/f", data));
    EXPECT_EQ(slurp(disk + "/t/a/b/f"), data);

    kpstat st;
    OK(fsys_stat(h, (t + "/a/b/f").c_str(), &st));
    EXPECT_EQ(st.kp_st_size64, data.size());
    OK(fsys_access(h, (t + "/a/b/f").c_str(), 0));
    EXPECT_NE(fsys_access(h, (t + "/none").c_str(), 0), nullptr);
    uint64_t total = 0;
    EXPECT_EQ(fsys_diskusage(h, (t + "/a").c_str(), &total), 0);
    EXPECT_GE(total, data.size());
    EXPECT_EQ(fsys_diskusage(h, (t + "/none").c_str(), &total), -1);

    OK(fsys_rename(h, (t + "/a/b/f").c_str(), (t + "/a/g").c_str()));
    EXPECT_FALSE(exists(disk + "/t/a/b/f"));
    EXPECT_EQ(slurp(disk + "/t/a/g"), data);
    OK(fsys_chmod(h, (t + "/a/g").c_str(), 0600));
    OK(fsys_stat(h, (t + "/a/g").c_str(), &st));
    if (modes) {
        EXPECT_EQ(st.st.st_mode & 0777, 0600u);
    }

    OK(fsys_stat_unlink(h, (t + "/none").c_str(), &st, 1));
    EXPECT_NE(fsys_stat_unlink(h, (t + "/none").c_str(), &st, 0), nullptr);
    OK(fsys_stat_unlink(h, (t + "/a/g").c_str(), &st, 0));
    EXPECT_FALSE(exists(disk + "/t/a/g"));

    OK(fsys_mkdir(h, (t + "/c").c_str(), 0750));
    EXPECT_TRUE(exists(disk + "/t/c"));
    OK(fsys_rmdir(h, (t + "/c").c_str()));
    EXPECT_FALSE(exists(disk + "/t/c"));
    ASSERT_NO_FATAL_FAILURE(put(h, t + "/a/b/h", "h"));
    EXPECT_NE(fsys_unlink(h, (t + "/none").c_str()), nullptr);
    OK(fsys_unlink(h, (t + "/a/b/h").c_str()));
    EXPECT_FALSE(exists(disk + "/t/a/b/h"));
    ASSERT_NO_FATAL_FAILURE(put(h, t + "/a/b/h", "h"));
    OK(fsys_remove_path(h, t.c_str()));
    EXPECT_FALSE(exists(disk + "/t"));
}

TEST_F(kinds, EveryKindMakesMeasuresRenamesAndRemovesAFolderTree)
{
    struct {
        const char *name;
        fsys_handle *h;
        std::string base; // the path handed to the interface
        std::string disk; // where the target keeps it
        bool modes;       // the target keeps modes
    } cases[] = {
        {"file device", &ha, local, local, true},
        {"appliance", &h1, "/su1/dev", appliance(), true},
        {"appliance of an owner", &h3, "/su1/dev", appliance(), true},
        {"appliance cloning with flags", &h5, "/su1/dev", appliance(), true},
        {"gateway", &hn, "", gateway(), false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(walk_tree(c.h, c.base, c.disk, c.modes));
    }
}

// Runs under tests/support/netns-run (registered in tests/CMakeLists.txt for FsysNfsNetns.*).
TEST(FsysNfsNetns, PathOperationsOnAnExportReachTheServersFolder)
{
    if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
    if (system("command -v ganesha.nfsd >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nfs-ganesha is not installed";
    // The cases write through the client as root: the export keeps root root.
    nfstest::server srv{"Squash = No_Root_Squash;"};
    aftdinfo a;
    memset(&a, 0, sizeof a);
    a.access_mode = AFTD_ACCESS_NFS;
    a.dirsep = '/';
    a.nfs_cd = -1;
    fsys_handle h = {DEV_TYPE_AFTD, &a};
    // Without a server or a connection the path is not on an NFS server.
    EXPECT_EQ(msgnum(fsys_valid_dirsep(&h, srv.sys.c_str())), 96180);
    a.nfs_server = strdup("127.0.0.1");
    errinfo *ce = fsys_connect(&h, srv.sys.c_str());
    if (ce != nullptr) xfree_aftdinfo(&a);
    OK(ce);
    OK(fsys_valid_dirsep(&h, srv.sys.c_str()));

    ASSERT_NO_FATAL_FAILURE(walk_tree(&h, srv.sys, srv.sys, true));
    ASSERT_NO_FATAL_FAILURE(put(&h, srv.sys + "/owned", "o"));
    OK(fsys_chown(&h, (srv.sys + "/owned").c_str(), nullptr, nullptr));
    EXPECT_EQ(msgnum(fsys_mkdir(&h, (srv.sys + "/none/a").c_str(), 0750)), 96172);

    OK(fsys_disconnect(&h));
    bq_nfs_shutdown();
    xfree_aftdinfo(&a);
}

TEST_F(kinds, MarksOnAnApplianceWithACloudTierAreNoFailureTwiceButOnKindFive)
{
    // The stand-in's default appliance runs an OS that tiers to the cloud.
    ASSERT_NO_FATAL_FAILURE(put(&h1, "/su1/dev/t", "t"));
    ASSERT_NO_FATAL_FAILURE(put(&h1, "/su1/dev/u", "u"));
    OK(fsys_mark_for_tier_movement(&h1, "/su1/dev/t"));
    OK(fsys_mark_for_tier_movement(&h1, "/su1/dev/t"));
    OK(fsys_mark_for_tier_movement(&h5, "/su1/dev/u"));
    errinfo *e = fsys_mark_for_tier_movement(&h5, "/su1/dev/u");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code / 10000, 29);
    EXPECT_EQ(e->code % 1000, 9);
    err_free(e);
    int where = 0;
    OK(fsys_get_file_storage_tier_location(&h3, "/su1/dev/t", &where));
    EXPECT_EQ(where, 1);
}

TEST_F(kinds, AnApplianceWithoutACloudTierKeepsKindOneActiveAndTellsTheOthers)
{
    // An OS older than 6.0 has no cloud tier.
    ASSERT_EQ(mkdir((dir.path() + "/zq1/.zqpstub").c_str(), 0700), 0);
    std::ofstream(dir.path() + "/zq1/.zqpstub/facts") << "os_text=Dovrel OS 5.7.0.0-1\n";
    ASSERT_NO_FATAL_FAILURE(put(&h1, "/su1/dev/t", "t"));
    int where = 0;
    OK(fsys_get_file_storage_tier_location(&h1, "/su1/dev/t", &where));
    EXPECT_EQ(where, 1);
    EXPECT_EQ(msgnum(fsys_get_file_storage_tier_location(&h3, "/su1/dev/t", &where)), 164690);
    EXPECT_EQ(msgnum(fsys_mark_for_tier_movement(&h5, "/su1/dev/t")), 164010);
    EXPECT_EQ(msgnum(fsys_move_to_active_tier(&h3, "/su1/dev/t", nullptr)), 159503);
}

TEST_F(kinds, ReadOnlyRefusesKindsOneAndFiveButNotTheOwnersKind)
{
    ASSERT_NO_FATAL_FAILURE(put(&h1, "/su1/dev/f", "f"));
    z1.read_only = z5.read_only = z3.zq.read_only = 1;
    kpstat st;
    long before = zq_calls("zqp_unlink") + zq_calls("zqp_rmdir");
    EXPECT_EQ(msgnum(fsys_stat_unlink(&h1, "/su1/dev/f", &st, 0)), 184065);
    EXPECT_EQ(msgnum(fsys_unlink(&h5, "/su1/dev/f")), 184065);
    EXPECT_EQ(zq_calls("zqp_unlink") + zq_calls("zqp_rmdir"), before);
    EXPECT_TRUE(exists(appliance() + "/f"));
    OK(fsys_unlink(&h3, "/su1/dev/f"));
    EXPECT_FALSE(exists(appliance() + "/f"));
}

TEST_F(kinds, FileDeviceFailuresCarryTheirNumberedMessages)
{
    kpstat st;
    std::string text;
    std::string none = local + "/none";
    EXPECT_EQ(msgnum(fsys_stat(&ha, none.c_str(), &st)), 96165);
    EXPECT_EQ(msgnum(fsys_stat(&ha, "", &st), &text), 96165);
    EXPECT_NE(text.find("'?'"), std::string::npos) << text;
    EXPECT_EQ(msgnum(fsys_access(&ha, none.c_str(), 0)), 96175);
    EXPECT_EQ(msgnum(fsys_unlink(&ha, none.c_str())), 96171);
    EXPECT_EQ(msgnum(fsys_stat_unlink(&ha, none.c_str(), &st, 0)), 96171);
    EXPECT_EQ(msgnum(fsys_rename(&ha, none.c_str(), (local + "/x").c_str()), &text), 96179);
    EXPECT_NE(text.find(none), std::string::npos) << text;
    EXPECT_EQ(msgnum(fsys_mkdir(&ha, (none + "/a").c_str(), 0750)), 96172);
    EXPECT_EQ(msgnum(fsys_rmdir(&ha, none.c_str())), 96176);
    EXPECT_EQ(msgnum(fsys_chmod(&ha, none.c_str(), 0600)), 96177);
    EXPECT_EQ(msgnum(fsys_chown(&ha, none.c_str(), nullptr, nullptr)), 96178);
    errinfo *e = fsys_unlink(&ha, none.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code % 1000, 2) << "the system's number stays in the code";
    err_free(e);
}

TEST_F(kinds, OwnersChangeOnlyOnFileDevices)
{
    ASSERT_NO_FATAL_FAILURE(put(&ha, local + "/f", "f"));
    uid_t uid = 65534;
    // Null pointers leave both ids as they are.
    OK(fsys_chown(&ha, (local + "/f").c_str(), nullptr, nullptr));
    struct stat st;
    ASSERT_EQ(stat((local + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
    if (getuid() == 0) {
        OK(fsys_chown(&ha, (local + "/f").c_str(), &uid, nullptr));
        ASSERT_EQ(stat((local + "/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, getgid());
    }
    long before = zq_calls("zqp_chown");
    for (fsys_handle *h : {&h1, &h3, &h5, &hn})
        OK(fsys_chown(h, "/su1/dev/none", &uid, nullptr));
    EXPECT_EQ(zq_calls("zqp_chown"), before);
}

TEST_F(kinds, OperationsAKindDoesNotServeAreRefusedByName)
{
    struct utimbuf times = {1000000000, 1200000000};
    std::string text;
    struct {
        fsys_handle *h;
        const char *name;
    } unsupported_utime[] = {{&ha, "adv_file"}, {&hn, "Nimbrel"}};
    for (auto &c : unsupported_utime) {
        EXPECT_EQ(msgnum(fsys_utime(c.h, "/x", &times), &text), FSYS_MSG_UNSUPPORTED);
        EXPECT_NE(text.find(c.name), std::string::npos) << text;
    }
    struct {
        fsys_handle *h;
        const char *name;
    } no_flags[] = {{&h1, "Dovrel"}, {&h3, "Dovrel"}, {&ha, "adv_file"}, {&hn, "Nimbrel"}};
    for (auto &c : no_flags) {
        EXPECT_EQ(msgnum(fsys_file_clone_with_flags(c.h, "/x", "/y", 1, 2), &text), 163811);
        EXPECT_NE(text.find(c.name), std::string::npos) << text;
    }
    fsys_handle unknown = {9, &a};
    EXPECT_EQ(msgnum(fsys_file_clone_with_flags(&unknown, "/x", "/y", 1, 2), &text), 163811);
    EXPECT_NE(text.find("DEV_TYPE_UNKNOWN"), std::string::npos) << text;
    uint64_t total = 7;
    EXPECT_EQ(fsys_diskusage(&unknown, "/x", &total), -1);

    zqcl_su_stream_counts counts;
    EXPECT_EQ(msgnum(fsys_get_storage_unit_stream_counts(&ha, "su1", &counts)), FSYS_MSG_UNSUPPORTED);
    EXPECT_EQ(msgnum(fsys_get_storage_unit_stream_counts(&hn, "su1", &counts)), FSYS_MSG_UNSUPPORTED);
    for (fsys_handle *h : {&h1, &h3, &h5})
        OK(fsys_get_storage_unit_stream_counts(h, "su1", &counts));
    char v[16];
    EXPECT_EQ(msgnum(fsys_get_file_xattr_by_pathname(&h3, "/su1/dev/x", "user.k", v, sizeof v)),
              FSYS_MSG_UNSUPPORTED);
    fsys_compstat cs;
    EXPECT_EQ(msgnum(fsys_comp_stat(&h5, 3, &cs)), FSYS_MSG_UNSUPPORTED);
    int where = 0;
    EXPECT_EQ(msgnum(fsys_get_file_storage_tier_location(&ha, "/x", &where)), FSYS_MSG_UNSUPPORTED);
}

TEST_F(kinds, AppliancesSetTimesAndCheckTheirPaths)
{
    ASSERT_NO_FATAL_FAILURE(put(&h1, "/su1/dev/f", "f"));
    struct utimbuf times = {1000000000, 1200000000};
    OK(fsys_utime(&h1, "/su1/dev/f", &times));
    kpstat st;
    OK(fsys_stat(&h1, "/su1/dev/f", &st));
    EXPECT_EQ(st.st.st_mtime, 1200000000);

    aftdinfo nfs;
    memset(&nfs, 0, sizeof nfs);
    nfs.access_mode = AFTD_ACCESS_NFS;
    nfs.nfs_cd = -1;
    fsys_handle hnfs = {DEV_TYPE_AFTD, &nfs};
    aftdinfo nfs_named = nfs;
    nfs_named.nfs_server = (char *)"filer";
    fsys_handle hnamed = {DEV_TYPE_AFTD, &nfs_named};
    struct {
        fsys_handle *h;
        const char *path;
        int msg;
    } paths[] = {
        {&h1, "/su1/dev/f", 0},
        {&h1, " lead", 74940},
        {&h1, "a\\b", 74941},
        {&ha, "anything at all", 0},
        {&hnamed, "/export/x", 0},
        {&hnfs, "/export/x", 96180},
        {&h3, "/su1/dev/f", FSYS_MSG_UNSUPPORTED},
        {&h5, "/su1/dev/f", FSYS_MSG_UNSUPPORTED},
        {&hn, "/x", FSYS_MSG_UNSUPPORTED},
    };
    for (auto &c : paths)
        EXPECT_EQ(msgnum(fsys_valid_dirsep(c.h, c.path)), c.msg) << c.path;
}

TEST_F(kinds, ClonesAndCopiesInsideOneTarget)
{
    const std::string data = pattern(30000);
    ASSERT_NO_FATAL_FAILURE(put(&h5, "/su1/dev/src", data));
    OK(fsys_file_clone_with_flags(&h5, "/su1/dev/src", "/su1/dev/flagged", 0, 0));
    EXPECT_EQ(slurp(appliance() + "/flagged"), data);
    // Kind 5 clones only with flags: a plain clone fails, and a file of the target's name,
    // which the clone did not make, stays.
    ASSERT_NO_FATAL_FAILURE(put(&h5, "/su1/dev/stale", "stale"));
    EXPECT_EQ(msgnum(fsys_file_clone(&h5, "/su1/dev/src", "/su1/dev/stale", 0)), FSYS_MSG_UNSUPPORTED);
    EXPECT_EQ(slurp(appliance() + "/stale"), "stale");
    // An overwriting clone that fails before it starts leaves the target it would have replaced.
    ASSERT_NO_FATAL_FAILURE(put(&h3, "/su1/dev/kept", "kept"));
    EXPECT_NE(fsys_file_clone(&h3, "/su1/dev/none", "/su1/dev/kept", 1), nullptr);
    EXPECT_EQ(slurp(appliance() + "/kept"), "kept");
    OK(fsys_file_clone(&h3, "/su1/dev/src", "/su1/dev/cloned", 0));
    EXPECT_EQ(slurp(appliance() + "/cloned"), data);

    // A file device clones nothing and succeeds; the appliance copies nothing server-side.
    OK(fsys_file_clone(&ha, (local + "/none").c_str(), (local + "/y").c_str(), 0));
    EXPECT_FALSE(exists(local + "/y"));
    OK(fsys_server_side_copy(&h1, "/su1/dev/src", "/su1/dev/ssc"));
    EXPECT_FALSE(exists(appliance() + "/ssc"));

    OK(fsys_mkdirpath(&hn, "/g", 0750));
    ASSERT_NO_FATAL_FAILURE(put(&hn, "/g/src", data));
    OK(fsys_server_side_copy(&hn, "/g/src", "/g/copy"));
    EXPECT_EQ(slurp(gateway() + "/g/copy"), data);
    // The gateway does not clone: refused, and a file of the target's name stays.
    EXPECT_EQ(msgnum(fsys_file_clone(&hn, "/g/src", "/g/copy", 0)), 153808);
    EXPECT_EQ(slurp(gateway() + "/g/copy"), data);
}

TEST_F(kinds, CopiesBetweenHandlesRoundTripAndLeaveNoPartialTarget)
{
    const std::string data = pattern(20000); // three reads: 8192, 8192 and 3616 bytes
    std::ofstream(local + "/src", std::ios::binary) << data;
    aftdinfo b = a;
    fsys_handle hb = {DEV_TYPE_AFTD, &b};
    OK(fsys_file_copy(&ha, &hb, (local + "/src").c_str(), (local + "/dst").c_str()));
    EXPECT_EQ(slurp(local + "/dst"), data);
    struct stat st;
    ASSERT_EQ(stat((local + "/dst").c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask) << "created as 0640";

    // A target that takes no bytes: the short write is reported, and the name, which was
    // there before the copy, stays.
    ASSERT_EQ(symlink("/dev/full", (local + "/full").c_str()), 0);
    EXPECT_EQ(msgnum(fsys_file_copy(&ha, &hb, (local + "/src").c_str(), (local + "/full").c_str())), 86770);
    struct stat lst;
    EXPECT_EQ(lstat((local + "/full").c_str(), &lst), 0);
    // A copy onto the source itself is refused before anything is truncated or removed.
    ASSERT_EQ(symlink((local + "/src").c_str(), (local + "/alias").c_str()), 0);
    for (const char *target : {"/src", "/alias"}) {
        EXPECT_EQ(msgnum(fsys_file_copy(&ha, &hb, (local + "/src").c_str(), (local + target).c_str())),
                  86770);
        EXPECT_EQ(slurp(local + "/src"), data);
        EXPECT_TRUE(exists(local + target));
    }
    // A source that cannot be opened leaves an existing target alone.
    std::ofstream(local + "/kept") << "kept";
    EXPECT_NE(fsys_file_copy(&ha, &hb, (local + "/none").c_str(), (local + "/kept").c_str()), nullptr);
    EXPECT_EQ(slurp(local + "/kept"), "kept");

    // Between two appliances, each on a connection borrowed as its record, returned after.
    zqinfo z2;
    fill(&z2);
    free(z2.host);
    z2.host = strdup("zq2");
    OK(zq_connection_init(&z2, ZQ_LIBRARY, 0, -1, 0, 0, 0));
    fsys_handle h2 = {DEV_TYPE_ZQ, &z2};
    ASSERT_NO_FATAL_FAILURE(put(&h1, "/su1/dev/src", data));
    OK(fsys_file_copy(&h1, &h2, "/su1/dev/src", "/su1/dev/copy"));
    EXPECT_EQ(slurp(appliance("zq2") + "/copy"), data);
    zq_ccount cnt;
    zq_ctable_count_for(&z1, &cnt);
    EXPECT_EQ(cnt.inuse, 0);
    zq_ctable_count_for(&z2, &cnt);
    EXPECT_EQ(cnt.inuse, 0);
    ASSERT_NO_FATAL_FAILURE(put(&h2, "/su1/dev/partial", "old"));
    EXPECT_NE(fsys_file_copy(&h1, &h2, "/su1/dev/none", "/su1/dev/partial"), nullptr);
    EXPECT_EQ(slurp(appliance("zq2") + "/partial"), "old") << "a failed copy removes no file it did not make";
    err_free(zq_connection_fini(&z2));
    xfree_zqinfo(&z2);
    // The owner's kind copies on connections borrowed as its owner.
    OK(fsys_file_copy(&h3, &h3, "/su1/dev/src", "/su1/dev/owned"));
    EXPECT_EQ(slurp(appliance() + "/owned"), data);

    std::string text;
    EXPECT_EQ(msgnum(fsys_file_copy(&h1, &ha, "/su1/dev/src", (local + "/x").c_str()), &text), 75656);
    EXPECT_NE(text.find("`Dovrel' to device type `adv_file'"), std::string::npos) << text;
    EXPECT_EQ(msgnum(fsys_file_copy(&h5, &h5, "/su1/dev/src", "/su1/dev/x")), 75656);
    // The gateway has no copy between mounts: refused, and a target of that name stays.
    OK(fsys_mkdirpath(&hn, "/g", 0750));
    ASSERT_NO_FATAL_FAILURE(put(&hn, "/g/kept", "kept"));
    EXPECT_EQ(msgnum(fsys_file_copy(&hn, &hn, "/g/src", "/g/kept")), 153808);
    EXPECT_EQ(slurp(gateway() + "/g/kept"), "kept");
}

} // namespace

// The stand-in's file copies fail once they have started: what the copy made is removed.
struct failing_copies : kinds {
    void SetUp() override
    {
        // The stand-in reads its rules when it is first mapped.
        setenv("ZQPSTUB_FAULTS", "zqp_filecopy_status=5013", 1);
        kinds::SetUp();
    }
    void TearDown() override
    {
        kinds::TearDown();
        unsetenv("ZQPSTUB_FAULTS");
    }
};

TEST_F(failing_copies, AFailedCopyRemovesTheTargetItMadeAndNoOther)
{
    if (!kptest::in_fresh_process()) return;
    const std::string data = pattern(20000);
    ASSERT_NO_FATAL_FAILURE(put(&h1, "/su1/dev/src", data));
    EXPECT_NE(fsys_file_copy(&h1, &h1, "/su1/dev/src", "/su1/dev/fresh"), nullptr);
    EXPECT_FALSE(exists(appliance() + "/fresh")) << "the copy made it";
    ASSERT_NO_FATAL_FAILURE(put(&h1, "/su1/dev/there", "there"));
    EXPECT_NE(fsys_file_copy(&h1, &h1, "/su1/dev/src", "/su1/dev/there"), nullptr);
    EXPECT_TRUE(exists(appliance() + "/there")) << "the copy did not make it";
    EXPECT_EQ(slurp(appliance() + "/src"), data);
}
