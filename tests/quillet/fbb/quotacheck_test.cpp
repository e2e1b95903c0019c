// The quota pre-check over a real folder of sparse files: the limit table
// (no limits, soft only, hard below soft, exactly at the hard limit), files
// above the size limit, excluded folders with and without an include list,
// a mount the rules leave out, and a selection whose target cannot be
// examined.
#include "quillet/direlem/exclude.h"
#include "quillet/fbb/quotacheck.h"
#include "quillet/options/utar_flags_info.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputlines.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const int64_t MiB = 1048576;

class quota : public ::testing::Test
{
  protected:
    kptest::quietflags<utar_flags_info> flags;
    kptest::logcapture log;
    kptest::outputlines out;
    kptest::tempdir dir;
    backupselection sel;

    void SetUp() override
    {
        flags.maxfilesize = 104857600;
        sel.rootpath = dir.path().c_str();
    }
    // A sparse file of size bytes at name below the test folder.
    std::string file(const std::string &name, int64_t size)
    {
        std::string p = dir.file(name);
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, size), 0);
        close(fd);
        return p;
    }
    std::string folder(const std::string &name)
    {
        std::string p = dir.file(name);
        mkdir(p.c_str(), 0755);
        return p;
    }
    int64_t dirsize(const std::string &p)
    {
        struct stat st;
        EXPECT_EQ(lstat(p.c_str(), &st), 0);
        return st.st_size;
    }
};

TEST_F(quota, the_limits_decide_between_going_on_warning_and_stopping)
{
    sel.targets = {file("twenty", 20 * MiB).c_str()};
    struct {
        int64_t hard, soft;
        bool result, soft_out;
        int error;
        int64_t measured;
        const char *message;
    } cases[] = {
        {0, 0, true, false, 0, -1, nullptr},
        {0, 10 * MiB, true, true, 0, 20 * MiB,
         "<43667>: quotacheck::get_quota_check_result exceeds the quota soft limit"},
        {0, 30 * MiB, true, false, 0, 20 * MiB, nullptr},
        {10 * MiB, 20 * MiB, false, false, 152, -1,
         "<43665>: Value of quota-hard-limit should be greater than the value of quota-soft-limit"},
        {20 * MiB, 0, false, false, 184, 20 * MiB,
         "<43666>: quotacheck::get_quota_check_result exceeds the quota hard limit"},
        {20 * MiB + 1, 20 * MiB, true, true, 0, 20 * MiB, "<43667>"},
        {30 * MiB, 10 * MiB, true, true, 0, 20 * MiB, "<43667>"},
    };
    for (const auto &c : cases) {
        filesystem_quotacheck check(&sel, &flags, c.hard, c.soft);
        bool soft = !c.soft_out;
        int error = -1;
        EXPECT_EQ(check.get_quota_check_result(soft, error), c.result) << c.hard << " " << c.soft;
        EXPECT_EQ(soft, c.soft_out) << c.hard << " " << c.soft;
        EXPECT_EQ(error, c.error) << c.hard << " " << c.soft;
        EXPECT_EQ(check.size(), c.measured) << c.hard << " " << c.soft;
        if (c.message != nullptr) {
            EXPECT_TRUE(out.has(c.message)) << c.message;
        }
    }
}

TEST_F(quota, a_folder_counts_its_files_and_itself_but_not_files_above_the_size_limit)
{
    std::string top = folder("t");
    file("t/a", 3 * MiB);
    file("t/b", 2 * MiB);
    std::string sub = folder("t/sub");
    file("t/sub/c", 1 * MiB);
    folder("t/empty");
    sel.targets = {top.c_str()};
    filesystem_quotacheck check(&sel, &flags, 0, 100 * MiB);
    EXPECT_EQ(check.get_size(), 6 * MiB + dirsize(top) + dirsize(sub) + dirsize(dir.file("t/empty")));
    flags.maxfilesize = 2.5; // MiB
    filesystem_quotacheck limited(&sel, &flags, 0, 100 * MiB);
    EXPECT_EQ(limited.get_size(), 3 * MiB + dirsize(top) + dirsize(sub) + dirsize(dir.file("t/empty")));
}

TEST_F(quota, a_mount_the_rules_leave_out_counts_nothing)
{
    std::string top = folder("t");
    file("t/a", 1 * MiB);
    std::string mnt = folder("t/mnt");
    file("t/mnt/big", 5 * MiB);
    sel.targets = {top.c_str()};
    // As the mount descriptions enter a mount that is not to be walked.
    file_system_info::avoidmounts()[ustring(mnt.c_str())] = true;
    filesystem_quotacheck check(&sel, &flags, 0, 100 * MiB);
    int64_t size = check.get_size();
    file_system_info::avoidmounts().erase(ustring(mnt.c_str()));
    EXPECT_EQ(size, 1 * MiB + dirsize(top));
}

TEST_F(quota, excluded_folders_count_nothing_unless_an_include_list_reaches_into_them)
{
    std::string top = folder("t");
    file("t/keep", 1 * MiB);
    std::string skip = folder("t/skip");
    file("t/skip/big", 20 * MiB);
    file("t/skip/wanted", 2 * MiB);
    exclude ex(true, false), inc(false, false);
    ex.enter_single((skip).c_str(), 0, true);
    ex.enter_single((skip + "/big").c_str(), 0, true);
    ex.enter_single((skip + "/wanted").c_str(), 0, true);
    sel.targets = {top.c_str()};
    sel.excludes = &ex;
    sel.includes = &inc;
    filesystem_quotacheck check(&sel, &flags, 0, 100 * MiB);
    EXPECT_EQ(check.get_size(), 1 * MiB + dirsize(top));
    inc.enter_single((skip + "/wanted").c_str(), 0, true);
    filesystem_quotacheck included(&sel, &flags, 0, 100 * MiB);
    EXPECT_EQ(included.get_size(), 3 * MiB + dirsize(top) + dirsize(skip));
}

TEST_F(quota, a_target_that_cannot_be_examined_counts_nothing)
{
    sel.targets = {dir.file("missing").c_str(), file("one", MiB).c_str()};
    filesystem_quotacheck check(&sel, &flags, 0, 100 * MiB);
    EXPECT_EQ(check.get_size(), MiB);
}

} // namespace
