// Appliance file operations through the wrapper on the stand-in: a file
// written by vector (in 1 MiB pieces) and read back by vector equals its
// source and the stand-in's own copy; write and read failures by library
// error; the status-checked delete; a directory rename the appliance refuses
// ends cloned at its new place; truncate, link, access, times and statistics.
#include "bxr/lib/storage/libzqp.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

namespace
{

#define OK(call)                                                                                             \
    do {                                                                                                     \
        errinfo *e_ = (call);                                                                                \
        ASSERT_EQ(e_, nullptr) << #call << ": " << (e_ && e_->text ? e_->text : "");                         \
    } while (0)

std::string pattern(size_t n, int seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

struct zq_files : ::testing::Test {
    kptest::tempdir dir;
    int cd = -1;
    void SetUp() override
    {
        kptest::standin_root(dir.path());
        OK(bq_zqcl_init_ex((std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0, nullptr));
        OK(bq_zqcl_connect_config(&cd, "zq1", "u", "pw", "su"));
    }
    void TearDown() override
    {
        if (cd >= 0) err_free(bq_zqcl_disconnect(cd));
        bq_zqcl_fini();
    }
    static void faults(const char *rules)
    {
        auto f = (int (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_faults");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f(rules), 0) << rules;
    }
    static long calls(const char *fn)
    {
        auto f = (long (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_calls");
        return f != nullptr ? f(fn) : -1;
    }
    std::string on_appliance(const std::string &p) { return dir.path() + "/zq1/" + p; }
    // Folders are made in the stand-in's own folder (the folder calls are a layer of their own).
    void mkdirs(const std::string &p)
    {
        ASSERT_EQ(system(("mkdir -p '" + on_appliance(p) + "'").c_str()), 0);
    }
};

using ZqFiles = zq_files;

TEST_F(ZqFiles, VectorWriteAndReadRoundTrip)
{
    std::string data = pattern(3 * 1048576 + 100, 1);
    mkdirs("su/dir1");
    int fd = -1;
    OK(bq_zqcl_open_ex_with_iflags(cd, "su/dir1/save.001", O_WRONLY | O_CREAT | O_TRUNC, 0640, &fd, 0, "0x10",
                                   ZQCL_TAG_NUMERIC));
    ASSERT_GE(fd, 0);
    long before = calls("zqp_write");
    struct iovec one = {(void *)data.data(), data.size()};
    uint64_t total = 0;
    OK(bq_zqcl_writev(fd, &one, 1, 0, &total));
    EXPECT_EQ(total, data.size());
    EXPECT_EQ(calls("zqp_write") - before, 4); // three of 1 MiB and the rest
    OK(bq_zqcl_fsync(fd));
    kpstat st;
    OK(bq_zqcl_fstat(fd, &st));
    EXPECT_EQ(st.kp_st_size64, data.size());
    OK(bq_zqcl_close(fd));

    std::string back(data.size(), '\0');
    OK(bq_zqcl_open(cd, "su/dir1/save.001", O_RDONLY, 0, &fd));
    struct iovec two[2] = {{&back[0], 1000000}, {&back[1000000], data.size() - 1000000}};
    total = 0;
    OK(bq_zqcl_readv(fd, two, 2, 0, 0, &total));
    EXPECT_EQ(total, data.size());
    EXPECT_TRUE(back == data);
    uint64_t got = 9;
    char b[8];
    OK(bq_zqcl_read(fd, b, sizeof b, data.size(), &got)); // at the end
    EXPECT_EQ(got, 0u);
    OK(bq_zqcl_close(fd));
    std::ifstream f(on_appliance("su/dir1/save.001"), std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(stored == data);

    OK(bq_zqcl_stat(cd, "su/dir1/save.001", &st));
    EXPECT_EQ(st.st.st_size, (off_t)data.size());
    EXPECT_TRUE(S_ISREG(st.st.st_mode));
    OK(bq_zqcl_open(cd, "su/dir1/save.001", O_RDWR, 0, &fd));
    OK(bq_zqcl_ftruncate(fd, 4096));
    uint64_t ws[6];
    OK(bq_zqcl_write_stat(fd, ws));
    OK(bq_zqcl_close(fd));
    OK(bq_zqcl_stat(cd, "su/dir1/save.001", &st));
    EXPECT_EQ(st.st.st_size, 4096);
    OK(bq_zqcl_access(cd, "su/dir1/save.001", 4));
    zqcl_utimes t = {1000000, 2000000};
    OK(bq_zqcl_utime(cd, "su/dir1/save.001", &t));
    OK(bq_zqcl_stat(cd, "su/dir1/save.001", &st));
    EXPECT_EQ(st.st.st_mtim.tv_sec, 2000000);
    OK(bq_zqcl_link(cd, "su/dir1/save.001", "su/dir1/save.link"));
    OK(bq_zqcl_unlink(cd, "su/dir1/save.link"));
}

TEST_F(ZqFiles, ReadAndWriteFailuresCarryTheirMessages)
{
    int fd = -1;
    OK(bq_zqcl_open(cd, "su/f", O_RDWR | O_CREAT, 0600, &fd));
    struct {
        const char *rule;
        bool write;
        int msgnum, code;
    } cases[] = {{"zqp_write=5194", true, 163542, 10022},  {"zqp_write=5005", true, 153003, 10022},
                 {"zqp_write=5519", true, 153004, 10022},  {"zqp_write=5040", true, 153005, 290040},
                 {"zqp_read=5004", false, 163972, 290004}, {"zqp_read=5519", false, 163971, 10022},
                 {"zqp_read=5034", false, 163972, 290034}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.rule);
        faults(c.rule);
        char b[16] = "0123456789";
        uint64_t n = 7;
        errinfo *e = c.write ? bq_zqcl_write(fd, b, 10, 0, &n) : bq_zqcl_read(fd, b, 10, 0, &n);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, c.msgnum);
        EXPECT_EQ(ERR_CODE_TYPE(e->code), c.code / 10000);
        EXPECT_EQ(ERR_CODE_NUMBER(e->code), c.code % 1000);
        EXPECT_EQ(n, 0u);
        err_free(e);
    }
    faults("");
    OK(bq_zqcl_close(fd));
    errinfo *e = bq_zqcl_open(cd, "su/missing/f", O_RDONLY, 0, &fd);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 107505);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), 2);
    EXPECT_EQ(fd, -1);
    err_free(e);
}

TEST_F(ZqFiles, StatusCheckedDeleteAndRefusedDirectoryRename)
{
    kpstat st;
    memset(&st, 0xff, sizeof st);
    OK(bq_zqcl_stat_unlink(cd, "su/none", &st, 1));
    EXPECT_EQ(st.kp_st_size64, 0u);
    errinfo *e = bq_zqcl_stat_unlink(cd, "su/none", &st, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 107489);
    err_free(e);

    int fd = -1;
    mkdirs("su/tree/a");
    OK(bq_zqcl_open(cd, "su/tree/a/file", O_WRONLY | O_CREAT, 0600, &fd));
    uint64_t n = 0;
    OK(bq_zqcl_write(fd, "abc", 3, 0, &n));
    OK(bq_zqcl_close(fd));
    faults("zqp_rename=5034");
    OK(bq_zqcl_rename(cd, "su/tree", "su/moved"));
    faults("");
    OK(bq_zqcl_stat(cd, "su/moved/a/file", &st));
    EXPECT_EQ(st.st.st_size, 3);
    e = bq_zqcl_stat(cd, "su/tree", &st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), 2);
    err_free(e);
    // A file refused the same way is not cloned.
    faults("zqp_rename=5034");
    e = bq_zqcl_rename(cd, "su/moved/a/file", "su/file2");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 107509);
    err_free(e);
    faults("");
    OK(bq_zqcl_stat_unlink(cd, "su/moved/a/file", &st, 0));
    EXPECT_EQ(st.st.st_size, 3);
}

// With the ignore-missing flag only "no such entry" counts as missing: a status that failed for another
// reason fails the delete with 107489 and the file stays where it was.
TEST_F(ZqFiles, StatusCheckedDeleteIgnoresOnlyAMissingEntry)
{
    struct row {
        const char *rule; // fault of the status call
        int missing_ok;
        int want_msg; // 0 for success
        bool file_stays;
    };
    const row rows[] = {
        {"zqp_stat=5004", 1, 0, true},      // reported missing: nothing to delete
        {"zqp_stat=5004", 0, 107489, true}, //
        {"zqp_stat=5034", 1, 107489, true}, // permission denied
        {"zqp_stat=5009", 1, 107489, true}, // input/output error
        {"zqp_stat=5100", 1, 107489, true}, // connection lost
        {"", 1, 0, false},                  // no fault: deleted
    };
    mkdirs("su/d");
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.rule) + (r.missing_ok ? " missing ok" : ""));
        int fd = -1;
        uint64_t n = 0;
        OK(bq_zqcl_open(cd, "su/d/f", O_WRONLY | O_CREAT, 0600, &fd));
        OK(bq_zqcl_write(fd, "abc", 3, 0, &n));
        OK(bq_zqcl_close(fd));
        kpstat st;
        memset(&st, 0xff, sizeof st);
        faults(r.rule);
        errinfo *e = bq_zqcl_stat_unlink(cd, "su/d/f", &st, r.missing_ok);
        faults("");
        EXPECT_EQ(e != nullptr ? e->stx.msgnum : 0, r.want_msg) << (e && e->text ? e->text : "");
        err_free(e);
        // A failed status leaves the record cleared; a delete that ran hands out the file's status.
        EXPECT_EQ(st.kp_st_size64, *r.rule != '\0' ? 0u : 3u);
        struct stat sb;
        EXPECT_EQ(stat(on_appliance("su/d/f").c_str(), &sb) == 0, r.file_stays);
    }
}

TEST(ZqFilesUninit, OperationsWithoutTheLibraryNameTheirState)
{
    int fd = 3;
    errinfo *e = bq_zqcl_open(1, "su/f", O_RDONLY, 0, &fd);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 79206);
    EXPECT_EQ(fd, -1);
    err_free(e);
    uint64_t n;
    char b[2];
    e = bq_zqcl_read(1, b, 2, 0, &n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 79210);
    err_free(e);
    e = bq_zqcl_comp_stats(1, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 83208);
    err_free(e);
}

} // namespace
