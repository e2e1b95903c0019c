// The boot-configuration copy on this platform: the temporary folder is
// named from the local time, nothing is exported, and the clean-up removes
// the folder only when it exists.
#include "quillet/base/bcdutility.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace
{

TEST(BcdUtilityTest, TemporaryFolderNamingAndCleanUp)
{
    kptest::tempdir dir;
    CBackupBCDUtility &b = CBackupBCDUtility::instance();
    EXPECT_TRUE(b.tmppath.isempty());
    b.setTmpPath(dir.path().c_str());
    std::string path = b.tmppath.image('/').c_str();
    std::string prefix = dir.path() + "/fs_bcd_tmp-";
    ASSERT_EQ(path.size(), prefix.size() + 15) << path;
    EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
    std::string stamp = path.substr(prefix.size());
    for (size_t i = 0; i < stamp.size(); i++)
        EXPECT_TRUE(i == 8 ? stamp[i] == '_' : isdigit(stamp[i])) << stamp;

    EXPECT_FALSE(b.exportTmpBCD());
    EXPECT_FALSE(b.isExported());
    upath result;
    EXPECT_FALSE(b.convert2TempBCDPath(upath("/boot/BCD"), result));

    EXPECT_FALSE(b.clearTmpBCD());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_TRUE(b.clearTmpBCD());
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);

    // Once a copy exists its files are found under the folder.
    b.exported = true;
    EXPECT_TRUE(b.convert2TempBCDPath(upath("/boot/BCD"), result));
    EXPECT_EQ(std::string(result.image('/').c_str()), path + "/BCD");
}

TEST(BcdUtilityTest, BootStoreIssueNeedsTheBackslashTextAndExitCode6Or32)
{
    CBackupBCDUtility &b = CBackupBCDUtility::instance();
    struct {
        const char *path;
        int code;
        bool issue;
    } cases[] = {
        {"C:\\EFI\\Microsoft\\Boot\\BCD", 32, true},
        {"C:\\EFI\\Microsoft\\Boot\\BCD", 6, true},
        {"C:\\EFI\\Microsoft\\Boot\\BCD", 5, false},
        {"/mnt/efi\\microsoft\\boot\\bcd.log", 6, true},
        {"/EFI/Microsoft/Boot/BCD", 32, false}, // elements are joined with "/"
        {"/boot/efi", 32, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(b.isBCDBackupIssue(upath(c.path, upath::unixkind), c.code), c.issue)
            << c.path << " " << c.code;

    ustring folder("kept");
    EXPECT_FALSE(b.getTmpFolder(folder));
    EXPECT_EQ(std::string(folder.c_str()), "kept");
    b.setExported(true);
    EXPECT_TRUE(b.isExported());
    b.setExported(false);
    EXPECT_FALSE(b.isExported());
    b.tmppath = upath("/var/tmp/fs_bcd_tmp-x", upath::unixkind);
    EXPECT_EQ(std::string(b.tmpPath().image('/').c_str()), "/var/tmp/fs_bcd_tmp-x");
}

} // namespace
