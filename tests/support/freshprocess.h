// Runs the current test again in a process of its own, for the cases that
// prove settings a library fixes once per process (environment variables
// read on first use, marker files looked at once): run with the rest of its
// test program, such a case would only see what an earlier case fixed.
//
//     if (!kptest::in_fresh_process()) return;
//
// In the first process the helper starts the program again with a filter
// that names only this test, waits for it and fails the test unless it
// passed; it then answers false. In the started process it answers true and
// the test goes on there.
//
// With a wrapper (a program that runs the command it is given, such as
// tests/support/netns-run) the new process is started through it, for cases
// that need a fresh kernel resource of their own rather than fresh globals.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace kptest
{

inline bool in_fresh_process(const char *wrapper = nullptr)
{
    const char *const marker = "KP_FRESH_PROCESS_TEST";
    const char *const told = "KP_FRESH_PROCESS_FD";
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const char *running = getenv(marker);
    if (running != nullptr && name == running) {
        // Tells the first process that the filter found the test, so that an empty run never passes.
        const char *fd = getenv(told);
        if (fd != nullptr && write(atoi(fd), "y", 1) != 1) ADD_FAILURE() << "cannot report the run";
        return true;
    }
    // The wrapper is a program of its own, so it is handed the path of this one.
    char self[4096] = "/proc/self/exe";
    if (wrapper != nullptr) {
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            ADD_FAILURE() << "readlink /proc/self/exe: " << strerror(errno);
            return false;
        }
        self[n] = 0;
    }
    int seen[2];
    if (pipe(seen) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return false;
    }
    std::string filter = "--gtest_filter=" + name;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(seen[0]);
        close(seen[1]);
        return false;
    }
    if (pid == 0) {
        close(seen[0]);
        setenv(marker, name.c_str(), 1);
        setenv(told, std::to_string(seen[1]).c_str(), 1);
        if (wrapper != nullptr)
            execl(wrapper, wrapper, self, filter.c_str(), (char *)nullptr);
        else
            execl(self, "fresh-process", filter.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(seen[1]);
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    char c = 0;
    ssize_t got = read(seen[0], &c, 1);
    close(seen[0]);
    EXPECT_EQ(waited, pid);
    EXPECT_TRUE(got == 1 && c == 'y') << name << " did not run in its own process";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << " failed in its own process (status " << status << ")";
    return false;
}

} // namespace kptest
