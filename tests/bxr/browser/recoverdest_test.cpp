// The relocation directory of a recover: made with its parents when
// missing and removed again when this recover made it and another one is
// chosen, relative paths put under the browse directory, the original
// locations chosen by an empty path, paths kept as given where no local
// folder is entered, and a directory where no file can be created refused.
#include "bxr/browser/browsetree.h"
#include "bxr/browser/recoverdest.h"
#include "bxr/lib/bxr_varp.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

bool is_dir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string here()
{
    char buf[4096];
    return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

class Relocation : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    std::string start;
    void SetUp() override
    {
        start = here();
        get_bxr_t_varp()->si_mode = 1; // no server is asked about the client's type
        set_client_namespace(NS_UNIX);
        Dest[0] = '\0';
        Recover.dest_created = 0;
        Directed_recover = 0;
        snprintf(Cwd, sizeof Cwd, "%s", dir.path().c_str());
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(start.c_str()), 0);
        get_bxr_t_varp()->si_mode = 0;
        Dest[0] = '\0';
        Recover.dest_created = 0;
        Directed_recover = 0;
        strcpy(Cwd, "/");
    }
};

TEST_F(Relocation, DirectoriesMadeEnteredAndRemovedAgain)
{
    std::string a = dir.path() + "/new/deep/a";
    ASSERT_EQ(set_relocation(a.c_str()), 0);
    EXPECT_EQ(std::string(Dest), a);
    EXPECT_EQ(Recover.dest_created, 1);
    EXPECT_TRUE(is_dir(a));
    EXPECT_EQ(here(), a); // the recover writes from there
    // no test file is left behind
    EXPECT_EQ(rmdir(a.c_str()), 0);
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);

    // another directory: the one this recover made goes again
    ASSERT_EQ(set_relocation("rel/../b//c/"), 0);
    std::string b = dir.path() + "/b/c";
    EXPECT_EQ(std::string(Dest), b);
    EXPECT_FALSE(is_dir(a));
    EXPECT_TRUE(is_dir(dir.path() + "/new/deep"));
    EXPECT_TRUE(is_dir(b));
    EXPECT_EQ(Recover.dest_created, 1);

    // an existing directory is entered, not made, and is never removed
    ASSERT_EQ(set_relocation(dir.path().c_str()), 0);
    EXPECT_EQ(std::string(Dest), dir.path());
    EXPECT_EQ(Recover.dest_created, 0);
    EXPECT_FALSE(is_dir(b));
    ASSERT_EQ(set_relocation(b.c_str()), 0);
    EXPECT_TRUE(is_dir(dir.path()));

    // the original locations
    for (const char *p : {"", (const char *)nullptr}) {
        ASSERT_EQ(set_relocation(p), 0);
        EXPECT_STREQ(Dest, "");
    }
}

TEST_F(Relocation, RefusedDestinations)
{
    std::string file = dir.path() + "/plain";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(set_relocation(dir.path().c_str()), 0);
    // below a file nothing can be made: Dest stays as it was
    EXPECT_EQ(set_relocation((file + "/sub").c_str()), -1);
    EXPECT_EQ(std::string(Dest), dir.path());

    // ten stale test files of this process leave no name to test with
    std::string full = dir.path() + "/full";
    ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    for (int n = 0; n < 10; n++) {
        std::string t = full + "/.bxr." + std::to_string(getpid()) + "." + std::to_string(n);
        int fd = open(t.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    EXPECT_EQ(enter_destination(full.c_str()), -1);
    EXPECT_EQ(set_relocation(full.c_str()), -1);
    unlink((full + "/.bxr." + std::to_string(getpid()) + ".9").c_str());
    EXPECT_EQ(enter_destination(full.c_str()), 0);
    EXPECT_EQ(access((full + "/.bxr." + std::to_string(getpid()) + ".9").c_str(), F_OK), -1);
}

TEST_F(Relocation, PathsKeptAsGivenWhereNothingIsEntered)
{
    struct {
        int directed;
        int ns;
        const char *path, *dest;
    } rows[] = {
        {1, NS_UNIX, "/far//away/", "/far/away"},
        {1, NS_UNIX, "", ""},
        {0, NS_WIN, "/C/restore/./here", "/C/restore/here"},
        {0, NS_MSSQL, "/db//copy", "/db/copy"},
    };
    for (const auto &r : rows) {
        Directed_recover = r.directed;
        set_client_namespace(r.ns);
        EXPECT_EQ(set_relocation(r.path), 0) << r.path;
        EXPECT_STREQ(Dest, r.dest) << r.path;
        EXPECT_EQ(Recover.dest_created, 0) << r.path;
        EXPECT_EQ(here(), start) << r.path;
    }
    EXPECT_FALSE(is_dir("/far"));
    set_client_namespace(NS_UNIX);
}

} // namespace
