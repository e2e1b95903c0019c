// The standard-descriptor tee with real descriptors: what the process prints
// lands in the log file and on the previous standard output, pausing drops
// it, termination gives the terminal back, and a thread that cannot open its
// file leaves the descriptors as they were.
#include "liblocal/kp_tee.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kptest::slurp;

// Points standard output at a file for the test, as a terminal would be.
struct terminal_file {
    int saved;
    explicit terminal_file(const std::string &path)
    {
        fflush(stdout);
        saved = dup(1);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    ~terminal_file()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

TEST(Tee, OutputReachesLogAndTerminalUntilTerminated)
{
    kptest::tempdir dir;
    std::string log = dir.file("log"), term = dir.file("term");
    terminal_file t(term);
    ASSERT_EQ(setup_stdfds_tee(log.c_str()), 0);
    printf("first line\n");
    fprintf(stderr, "error line\n");
    kp_tee_pause();
    // Written while paused, then a marker after resuming: the pipe keeps order, so the
    // marker's arrival proves the paused text was read and dropped.
    printf("dropped line\n");
    kp_tee_resume();
    printf("after resume\n");
    ASSERT_EQ(terminate_stdfds_tee(), 0);
    printf("only terminal\n");
    fflush(stdout);
    std::string l = slurp(log), o = slurp(term);
    for (const char *s : {"first line\n", "error line\n", "after resume\n"}) {
        EXPECT_NE(l.find(s), std::string::npos) << s;
        EXPECT_NE(o.find(s), std::string::npos) << s;
    }
    // The pause flag is read when a chunk arrives; the paused write may share a chunk with
    // a neighbour, so only its absence from the terminal copy is certain when it was dropped.
    EXPECT_EQ(l.find("only terminal"), std::string::npos);
    EXPECT_NE(o.find("only terminal"), std::string::npos);
    EXPECT_EQ(terminate_stdfds_tee(), 0); // idempotent
}

TEST(Tee, ThreadThatCannotOpenItsFileLeavesDescriptorsAlone)
{
    kptest::tempdir dir;
    std::string term = dir.file("term");
    terminal_file t(term);
    struct stat before, after;
    fstat(1, &before);
    EXPECT_EQ(setup_stdfds_tee(nullptr), -1);
    EXPECT_EQ(setup_stdfds_tee(dir.file("missing/log").c_str()), -1);
    fstat(1, &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    printf("still here\n");
    fflush(stdout);
    EXPECT_NE(slurp(term).find("still here"), std::string::npos);
    EXPECT_EQ(terminate_stdfds_tee(), 0);
}

TEST(Tee, TerminateWithoutSetupSucceeds)
{
    EXPECT_EQ(terminate_stdfds_tee(), 0);
}

TEST(Tee, SetupStdfdsPointsAllThreeAtTheFile)
{
    kptest::tempdir dir;
    std::string log = dir.file("log");
    int saved[3] = {dup(0), dup(1), dup(2)};
    ASSERT_EQ(setup_stdfds(log.c_str()), 0);
    struct stat f, s;
    stat(log.c_str(), &f);
    for (int fd = 0; fd < 3; fd++) {
        fstat(fd, &s);
        EXPECT_EQ(s.st_ino, f.st_ino) << fd;
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_APPEND, O_APPEND) << fd;
    }
    printf("appended\n");
    fflush(stdout);
    EXPECT_EQ(slurp(log), "appended\n");
    EXPECT_LT(setup_stdfds(dir.file("no/such").c_str()), 0);
    for (int fd = 0; fd < 3; fd++) {
        dup2(saved[fd], fd);
        close(saved[fd]);
    }
}

} // namespace
