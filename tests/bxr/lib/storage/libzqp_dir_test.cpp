// Appliance folders through the wrapper on the stand-in: whole paths made
// from their missing parts, streams read to their end and repositioned, trees
// removed (entries beginning with two dots are never touched), disk usage,
// file-system statistics, and the failures of each call by library error and
// without an instance (one table).
#include "tests/bxr/lib/storage/zqstub_fixture.h"

#include <functional>
#include <string.h>
#include <sys/stat.h>
#include <vector>

namespace
{

using ZqDirs = kptest::zqstub;
using kptest::msgnum;

bool is_dir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST_F(ZqDirs, MkdirpathCreatesTheMissingTailAndRefusesAFilePrefix)
{
    mkdirs("su/a/b");
    long before = calls("zqp_mkdir");
    ZQ_OK(bq_zqcl_mkdirpath(cd, "/su/a/b/c/d", 0755));
    EXPECT_EQ(calls("zqp_mkdir") - before, 2);
    EXPECT_TRUE(is_dir(on_appliance("su/a/b/c/d")));

    before = calls("zqp_mkdir");
    ZQ_OK(bq_zqcl_mkdirpath(cd, "/su/a/b/c/d", 0755));
    ZQ_OK(bq_zqcl_mkdirpath(cd, "", 0755));
    EXPECT_EQ(calls("zqp_mkdir") - before, 0);

    put("su/f/x", "");
    ASSERT_EQ(system(("rm -rf '" + on_appliance("su/f") + "'").c_str()), 0);
    put("su/f", "file");
    errinfo *e = bq_zqcl_mkdirpath(cd, "/su/f/g/h", 0755);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 79180);
    EXPECT_TRUE(kptest::same_code(e->code, 10020)) << e->code;
    EXPECT_NE(strstr(e->text, "/su/f exists"), nullptr) << e->text;
    err_free(e);
    EXPECT_EQ(msgnum(bq_zqcl_mkdirpath(cd, "/su/f", 0755)), 79179);
}

TEST_F(ZqDirs, ReadPastTheEndSetsTheEndFlagAndPositionsReplay)
{
    put("su/d/one", "1");
    put("su/d/two", "22");
    zqcl_dir d = 0;
    ZQ_OK(bq_zqcl_opendir(cd, "/su/d", &d));
    ASSERT_NE(d, 0u);
    zqcl_dirent *ent = new zqcl_dirent;
    std::vector<std::string> names;
    int64_t second = -1;
    for (;;) {
        int end = 0;
        ZQ_OK(bq_zqcl_readdir(d, ent, &end));
        if (end) {
            EXPECT_EQ(ent->d_name[0], '\0');
            EXPECT_EQ(ent->d_namlen, 0);
            break;
        }
        EXPECT_EQ(ent->d_namlen, strlen(ent->d_name));
        names.push_back(ent->d_name);
        if (names.size() == 1) ZQ_OK(bq_zqcl_telldir(d, &second));
    }
    ASSERT_EQ(names.size(), 4u);
    int end = 0;
    ZQ_OK(bq_zqcl_seekdir(d, second));
    ZQ_OK(bq_zqcl_readdir(d, ent, &end));
    EXPECT_EQ(std::string(ent->d_name), names[1]);
    ZQ_OK(bq_zqcl_rewinddir(d));
    ZQ_OK(bq_zqcl_readdir(d, ent, &end));
    EXPECT_EQ(std::string(ent->d_name), names[0]);
    ZQ_OK(bq_zqcl_closedir(d));
    delete ent;
}

TEST_F(ZqDirs, RemovePathWalksTheTreeButLeavesDoubleDotNames)
{
    put("su/t/a", "a");
    put("su/t/sub/b", "bb");
    ZQ_OK(bq_zqcl_remove_path(cd, "/su/t"));
    EXPECT_FALSE(is_dir(on_appliance("su/t")));

    put("su/u/plain", "p");
    put("su/u/..hidden", "h");
    errinfo *e = bq_zqcl_remove_path(cd, "/su/u");
    EXPECT_EQ(msgnum(e), 107487);
    EXPECT_TRUE(is_dir(on_appliance("su/u")));
    struct stat st;
    EXPECT_EQ(stat(on_appliance("su/u/..hidden").c_str(), &st), 0);
    EXPECT_NE(stat(on_appliance("su/u/plain").c_str(), &st), 0);

    int not_empty = 0;
    EXPECT_EQ(msgnum(bq_zqcl_rmdir_rf(cd, "/su/u", 0, &not_empty)), 107487);
    EXPECT_EQ(not_empty, 1);
    ZQ_OK(bq_zqcl_rmdir_rf(cd, "/su/u", 1, &not_empty));
    EXPECT_FALSE(is_dir(on_appliance("su/u")));
}

TEST_F(ZqDirs, DiskUsageCountsFilesAndSubfoldersButNotTheTopFolder)
{
    put("su/du/ten", "0123456789");
    uint64_t total = 1;
    ZQ_OK(bq_zqcl_diskusage(cd, "/su/du", &total));
    EXPECT_EQ(total, 10u);
    put("su/du/sub/five", "01234");
    kpstat st;
    ZQ_OK(bq_zqcl_stat(cd, "/su/du/sub", &st));
    ZQ_OK(bq_zqcl_diskusage(cd, "/su/du", &total));
    EXPECT_EQ(total, 15u + st.kp_st_size64);
    ZQ_OK(bq_zqcl_diskusage(cd, "/su/du/ten", &total));
    EXPECT_EQ(total, 10u);

    errinfo *e = bq_zqcl_diskusage(cd, "/su/none", &total);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 79653);
    EXPECT_NE(strstr(e->text, "/su/none"), nullptr) << e->text;
    err_free(e);
    EXPECT_EQ(total, 0u);

    kpstatvfs vfs;
    ZQ_OK(bq_zqcl_statfs(cd, &vfs));
    EXPECT_GT(vfs.f_bsize, 0u);
    EXPECT_GT(vfs.f_blocks, 0u);
    EXPECT_EQ(vfs.f_fsid, 0u);
}

TEST_F(ZqDirs, FailuresByLibraryErrorAndWithoutInstance)
{
    mkdirs("su/e");
    struct row {
        const char *rule;
        int msgnum, code;
        std::function<errinfo *()> call;
    };
    zqcl_dir d = 0;
    std::vector<row> rows = {
        {"zqp_mkdir=5034", 107504, 290034, [&] { return bq_zqcl_mkdir(cd, "/su/e/x", 0700); }},
        {"zqp_mkdir=5005", 107486, 10022, [&] { return bq_zqcl_mkdirpath(cd, "/su/e/y/z", 0700); }},
        {"zqp_stat=5040", 107486, 290040, [&] { return bq_zqcl_mkdirpath(cd, "/su/e/w", 0700); }},
        {"zqp_rmdir=5034", 107487, 290034, [&] { return bq_zqcl_rmdir(cd, "/su/e"); }},
        {"zqp_rmdir_rf=5034", 107488, 290034, [&] { return bq_zqcl_rmdir_rf(cd, "/su/e", 1, nullptr); }},
        {"zqp_open_dir=5004", 107506, 10002, [&] { return bq_zqcl_opendir(cd, "/su/e", &d); }},
        {"zqp_statfs=5040", 107513, 290040,
         [&] {
             kpstatvfs v;
             return bq_zqcl_statfs(cd, &v);
         }},
    };
    for (const row &r : rows) {
        faults(r.rule);
        errinfo *e = r.call();
        ASSERT_NE(e, nullptr) << r.rule;
        EXPECT_EQ(e->stx.msgnum, r.msgnum) << r.rule;
        EXPECT_TRUE(kptest::same_code(e->code, r.code)) << r.rule << " " << e->code << ": " << e->text;
        err_free(e);
    }
    faults("zqp_readdir=5040");
    ZQ_OK(bq_zqcl_opendir(cd, "/su/e", &d));
    zqcl_dirent *ent = new zqcl_dirent;
    int end = 0;
    EXPECT_EQ(msgnum(bq_zqcl_readdir(d, ent, &end)), 107508);
    faults("");
    ZQ_OK(bq_zqcl_closedir(d));
    err_free(bq_zqcl_disconnect(cd));
    cd = -1;
    bq_zqcl_fini();
    EXPECT_EQ(msgnum(bq_zqcl_mkdir(3, "/su/x", 0700)), 79204);
    EXPECT_EQ(msgnum(bq_zqcl_mkdirpath(3, "/su/x", 0700)), 79178);
    EXPECT_EQ(msgnum(bq_zqcl_rmdir(3, "/su/x")), 79218);
    EXPECT_EQ(msgnum(bq_zqcl_remove_path(3, "/su/x")), 79182);
    EXPECT_EQ(msgnum(bq_zqcl_opendir(3, "/su/x", &d)), 79208);
    EXPECT_EQ(msgnum(bq_zqcl_readdir(1, ent, &end)), 79212);
    EXPECT_EQ(msgnum(bq_zqcl_closedir(1)), 79190);
    EXPECT_EQ(msgnum(bq_zqcl_telldir(1, nullptr)), 79226);
    uint64_t t;
    EXPECT_EQ(msgnum(bq_zqcl_diskusage(3, "/su/x", &t)), 79176);
    delete ent;
    ZQ_OK(bq_zqcl_init_ex((std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0, nullptr));
}

TEST(ZqDirPaths, BuildFullPathReportsTheLengthItNeeds)
{
    char buf[8];
    EXPECT_EQ(bq_zqcl_build_full_path("/su/dir", "name", buf, sizeof buf), 12);
    EXPECT_STREQ(buf, "/su/dir");
    EXPECT_TRUE(zqcl_skip_name("."));
    EXPECT_TRUE(zqcl_skip_name(".."));
    EXPECT_TRUE(zqcl_skip_name("..x"));
    EXPECT_FALSE(zqcl_skip_name(".x"));
    EXPECT_FALSE(zqcl_skip_name("x"));
}

} // namespace
