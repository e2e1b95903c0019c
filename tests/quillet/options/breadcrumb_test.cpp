#include "quillet/base/memman.h"
#include "quillet/base/unixuser.h"
#include "quillet/options/breadcrumb.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string readfile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string rendered(const breadcrumb &b)
{
    char buf[128];
    int n = b.render(buf, sizeof buf);
    EXPECT_EQ(n, (int)strlen(buf));
    return buf;
}

TEST(BreadcrumbRecordTest, NamesAndTextsAreCutToTheirFields)
{
    breadcrumb b;
    EXPECT_EQ(rendered(b), ":");
    b.set(std::string(20, 'n').c_str(), std::string(200, 't').c_str());
    EXPECT_EQ(std::string(b.name), std::string(15, 'n'));
    EXPECT_EQ(std::string(b.text), std::string(109, 't'));
    EXPECT_EQ(rendered(b).size(), 125u);
    b.set("fatal", nullptr);
    EXPECT_EQ(rendered(b), "fatal:");
}

TEST(BreadcrumbRecordTest, SignalsFailuresAndTexts)
{
    struct row {
        const char *input;
        bool nodefailed;
        const char *expected;
    } rows[] = {
        {"fatal:disk gone", false, "fatal:disk gone"},
        {"assertion:a:b", false, "assertion:a:b"},
        {"nocolon", false, "nocolon:"},
        {":lost name", false, "unknown:"},
        {":lost name", true, "node failed:"},
        {"", true, "node failed:"},
    };
    for (const row &r : rows) {
        breadcrumb b;
        b.settext(r.input, r.nodefailed);
        EXPECT_EQ(rendered(b), r.expected) << r.input;
    }
    breadcrumb b;
    b.setsignal(15);
    EXPECT_EQ(rendered(b), "sigterm:15 (Terminated)");
    b.setsignal(9);
    EXPECT_EQ(rendered(b), "sigterm:9 (Killed)");
    b.setsignal(11);
    EXPECT_EQ(rendered(b), "sigother:11 (Segmentation fault)");
    b.setfailed(false);
    EXPECT_EQ(rendered(b), "unknown:");
}

// The writer's switch, its once-a-run mark and its path belong to the
// process: each case starts from the state of a process that just started
// and leaves it so.
void reset_breadcrumbs()
{
    breadcrumb::enabled = 0;
    breadcrumb::written = 0;
    breadcrumb::setpath("");
}

class BreadcrumbFileTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        reset_breadcrumbs();
        path = dir.file("autorestart");
    }
    void TearDown() override { reset_breadcrumbs(); }
    void enablehere()
    {
        breadcrumb::enable(true);
        breadcrumb::setpath(path.c_str());
    }
    kptest::tempdir dir;
    std::string path;
};

TEST_F(BreadcrumbFileTest, NothingIsWrittenWhileDisabled)
{
    breadcrumb::setpath(path.c_str());
    breadcrumb b;
    b.setsignal(11);
    breadcrumb::write(b);
    EXPECT_FALSE(breadcrumb::access());
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(breadcrumb::written, 0);
}

TEST_F(BreadcrumbFileTest, FirstFatalEventIsWrittenOnceWithPrivateMode)
{
    enablehere();
    breadcrumb b;
    b.setsignal(15);
    breadcrumb::write(b);
    EXPECT_EQ(readfile(path), "sigterm:15 (Terminated)");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(breadcrumb::access());

    b.setsignal(11);
    breadcrumb::write(b);
    EXPECT_EQ(readfile(path), "sigterm:15 (Terminated)");
}

TEST_F(BreadcrumbFileTest, MemoryManagerFatalPathsReachTheWriter)
{
    enablehere();
    memman::breadcrumb("memory", "cannot allocate pool space");
    EXPECT_EQ(readfile(path), "memory:cannot allocate pool space");
}

TEST_F(BreadcrumbFileTest, FormattedTextIsCut)
{
    enablehere();
    memman::breadcrumb("fatal", "%s %d", std::string(150, 'x').c_str(), 7);
    EXPECT_EQ(readfile(path), "fatal:" + std::string(109, 'x'));
}

TEST_F(BreadcrumbFileTest, FailedOpenLeavesTheNextEventFree)
{
    breadcrumb::enable(true);
    breadcrumb::setpath(dir.file("missing/folder/autorestart").c_str());
    breadcrumb b;
    b.set("fatal", "first");
    breadcrumb::write(b);
    EXPECT_EQ(breadcrumb::written, 0);
    breadcrumb::setpath(path.c_str());
    b.set("fatal", "second");
    breadcrumb::write(b);
    EXPECT_EQ(readfile(path), "fatal:second");
}

TEST_F(BreadcrumbFileTest, LinkAtThePathIsNotFollowed)
{
    std::string target = dir.file("target");
    {
        std::ofstream t(target);
        t << "keep";
    }
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    enablehere();
    breadcrumb b;
    b.set("fatal", "x");
    breadcrumb::write(b);
    EXPECT_EQ(readfile(target), "keep");
    EXPECT_EQ(breadcrumb::written, 0);
}

TEST_F(BreadcrumbFileTest, RemoveDeletesTheFileOnlyWhenEnabled)
{
    enablehere();
    breadcrumb b;
    b.set("fatal", "x");
    breadcrumb::write(b);
    breadcrumb::enable(false);
    breadcrumb::remove();
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    EXPECT_FALSE(breadcrumb::access());
    breadcrumb::enable(true); // from off: the path is computed again
    breadcrumb::setpath(path.c_str());
    breadcrumb::remove();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_FALSE(breadcrumb::access());
    breadcrumb::remove(); // a missing file is only traced
}

TEST_F(BreadcrumbFileTest, EnableComputesThePathInAdminsHomeFolder)
{
    breadcrumb::setpath(path.c_str());
    EXPECT_FALSE(breadcrumb::enable(true));
    unixuser admin = unixuser::byname("admin");
    if (admin.found())
        EXPECT_STREQ(breadcrumb::getpath().c_str(), ustring::pathjoin(admin.dir, "autorestart").c_str());
    else
        EXPECT_STREQ(breadcrumb::getpath().c_str(), path.c_str()); // unknown user: the path stays
    EXPECT_TRUE(breadcrumb::enable(true));

    breadcrumb::setpath("~/crumbs/file");
    EXPECT_STREQ(breadcrumb::getpath().c_str(),
                 ustring::pathjoin(unixuser::current().dir, "crumbs/file").c_str());
    breadcrumb::setpath("~~root/x");
    EXPECT_STREQ(breadcrumb::getpath().c_str(), ustring::pathjoin(unixuser::byname("root").dir, "x").c_str());
}

TEST(BreadcrumbStartTest, UnknownAdminLeavesThePathEmptyAndTheWriteFailsSilently)
{
    if (unixuser::byname("admin").found()) GTEST_SKIP() << "this host has a user admin";
    // Proves the path a process starts with.
    if (!kptest::in_fresh_process()) return;
    breadcrumb::enable(true);
    EXPECT_TRUE(breadcrumb::getpath().empty());
    breadcrumb b;
    b.setsignal(11);
    breadcrumb::write(b);
    EXPECT_EQ(breadcrumb::written, 0);
    EXPECT_FALSE(breadcrumb::access());
}

} // namespace
