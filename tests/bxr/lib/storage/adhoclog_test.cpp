// The ad-hoc job log: a process that opens it, names its job and exits
// leaves everything it printed in "<adhoc logs>/<program>/<job id>.log" and
// no temporary file behind; without a job id, without an open log, under
// BXR_MAST, or when the move fails, the temporary file stays and says why.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/storage/adhoclog.h"
#include "liblocal/kpinit.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using kptest::slurp;

// A directory that cannot be opened gives an empty list, so a temporary folder that was not
// created counts as holding no files. Names that start with a dot are skipped, which drops "." and
// "..".
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
}

// Runs body in a child that then exits as a program does; its standard output and error go to errpath.
int run_child(const std::string &errpath, void (*body)(void))
{
    // Output still buffered in the parent would be copied by fork and written a second time when
    // the child's exit flushes it.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the flush and the exit handlers, and status 90 makes a failed redirection
        // show in the parent's check.
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(90);
        close(fd);
        kp_set_progname("adhocprog");
        body();
        // exit rather than _exit: buffered output must be flushed and exit handlers must run
        // before the parent looks at the logs.
        exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(AdhocLog, WhatAJobPrintedEndsInItsLogAndMessagesTellWhatWentWrong)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    // Set before the folder lookups below, because the temporary folder is expected under this
    // directory. The children inherit the setting through fork.
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    unsetenv("BXR_MAST");
    std::string temp = std::string(find_bxrtempadhoclogdir());
    std::string logs = std::string(find_bxradhoclogdir()) + "/adhocprog";
    ASSERT_EQ(temp, dir.path() + "/tmp/adhoc");
    mkdir((dir.path() + "/tmp").c_str(), 0755);
    mkdir((dir.path() + "/logs").c_str(), 0755);
    std::string err = dir.file("stderr");

    // The bodies capture nothing, so they convert to the plain function pointer that run_child
    // takes. What a body sets, such as jobid, changes only the child's copy and cannot reach the
    // next row.
    struct {
        const char *name;
        void (*body)(void);
        const char *message; // on standard error
        bool final_log;      // 77.log holds the printed line
        size_t temp_left;    // temporary files left
    } rows[] = {
        {"named job",
         [] {
             ASSERT_EQ(open_adhoc_log(nullptr, 0), 0);
             printf("job output line\n");
             get_bxr_t_varp()->jobid = 77;
             EXPECT_EQ(set_adhoc_output_path(0), 0);
         },
         "", true, 0},
        {"no job id",
         [] {
             ASSERT_EQ(open_adhoc_log(nullptr, 0), 0);
             printf("job output line\n");
             EXPECT_EQ(set_adhoc_output_path(0), -1);
         },
         "Failed to set Adhoc Job log file name: invalid Job Id. The temporary Adhoc Job log file '", false,
         1},
        {"never opened",
         [] {
             get_bxr_t_varp()->jobid = 78;
             EXPECT_EQ(set_adhoc_output_path(0), -1);
         },
         "Failed to set Adhoc Job log file name: not an Adhoc Job?\n", false, 0},
        {"BXR_MAST",
         [] {
             // This changes the environment of the child alone, so the row after it runs without
             // BXR_MAST again.
             setenv("BXR_MAST", "1", 1);
             EXPECT_EQ(open_adhoc_log(nullptr, 0), -1);
             get_bxr_t_varp()->jobid = 79;
             EXPECT_EQ(set_adhoc_output_path(0), -1);
         },
         "", false, 0},
        {"folder missing", [] { EXPECT_EQ(open_adhoc_log("/nonexistent-adhoc-folder", 0), -1); },
         "Failed to create the temporary Adhoc Job log file '/nonexistent-adhoc-folder/adhoc-job-", false, 0},
    };
    for (const auto &r : rows) {
        int status = run_child(err, r.body);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.name << " " << status;
        std::string said = slurp(err);
        if (*r.message == '\0')
            EXPECT_EQ(said.find("Failed"), std::string::npos) << r.name << ": " << said;
        else
            EXPECT_NE(said.find(r.message), std::string::npos) << r.name << ": " << said;
        std::string final_log = logs + "/77.log";
        // The comparison works both ways: a row with final_log false fails if the line does turn
        // up in 77.log.
        EXPECT_EQ(slurp(final_log).find("job output line\n") != std::string::npos, r.final_log) << r.name;
        if (r.final_log) {
            struct stat st;
            ASSERT_EQ(stat(logs.c_str(), &st), 0);
            // The mask keeps the special bits, so the folder must be exactly sticky and writable
            // by everyone (01777), with no bit taken away by a umask.
            EXPECT_EQ(st.st_mode & 07777, 01777u);
            // Removed so that the next row cannot find this row's log and take it for its own.
            unlink(final_log.c_str());
        }
        std::vector<std::string> left = names_in(temp);
        EXPECT_EQ(left.size(), r.temp_left) << r.name;
        for (const auto &n : left) {
            EXPECT_EQ(n.rfind("adhoc-job-", 0), 0u) << n;
            // "adhoc-job-" is 10 characters, so a length of 16 leaves a suffix of 6 characters
            // that differs from file to file.
            EXPECT_EQ(n.size(), 16u) << n;
            EXPECT_NE(slurp(temp + "/" + n).find("job output line\n"), std::string::npos) << r.name;
            // The next row counts files in the same folder, so each row has to leave it empty.
            unlink((temp + "/" + n).c_str());
        }
    }
}

TEST(AdhocLog, AFailedMoveKeepsTheTemporaryLogAndSaysSo)
{
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    unsetenv("BXR_MAST");
    mkdir((dir.path() + "/logs").c_str(), 0755);
    mkdir(find_bxradhoclogdir(), 0755);
    // The program's log folder is a file: the move cannot succeed.
    std::ofstream(std::string(find_bxradhoclogdir()) + "/adhocprog").put('x');
    kptest::tempdir own;
    // Static, because a lambda that captures nothing can still use it. It is filled before the
    // fork, so the child finds the path in its own copy.
    static std::string folder;
    folder = own.path();
    int status = run_child(dir.file("stderr"), [] {
        ASSERT_EQ(open_adhoc_log(folder.c_str(), 1), 0);
        printf("kept output\n");
        get_bxr_t_varp()->jobid = 5;
        // Naming the log succeeds even though the move cannot: the failure is only told later, in
        // the output read after the child has ended.
        EXPECT_EQ(set_adhoc_output_path(1), 0);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string said = slurp(dir.file("stderr"));
    // The message is checked in two pieces, around the varying temporary name and the errno value,
    // which the test leaves open.
    EXPECT_NE(said.find("Failed to move the Adhoc Job log file from '" + own.path() + "/adhoc-job-"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("/adhocprog/5.log'. errno = "), std::string::npos) << said;
    std::vector<std::string> left = names_in(own.path());
    // ASSERT, because left[0] is read next and would be out of bounds for an empty list.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(slurp(own.path() + "/" + left[0]).find("kept output\n"), std::string::npos);
}

} // namespace
