// Why a mount namespace of a test's own, with private propagation, cannot be
// made here: the line a test that needs one skips with (as
// tests/support/private-ns-check says it for the shell tests).
#pragma once

#include <errno.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kptest
{

// Whether / is a mount point of this process's namespace: in a chroot (and in
// many containers) it is not, and only a mount point's propagation can change.
inline bool root_is_mount_point()
{
    std::ifstream f("/proc/self/mountinfo");
    for (std::string line; std::getline(f, line);) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, at;
        if (fields >> id >> parent >> devno >> root >> at && at == "/") return true;
    }
    return false;
}

// The reason for an errno value from unshare(CLONE_NEWNS) or from making / private.
inline std::string private_mounts_why(int error)
{
    if (error == EINVAL && !root_is_mount_point())
        return "/ is not a mount point here (a chroot?), so its mounts cannot be made private; bind the root on "
               "itself before entering it (mount --bind ROOT ROOT) and every test runs";
    if (error == EPERM && geteuid() != 0) return "needs root";
    return strerror(error);
}

// The same for a child that could not make its namespace and only says so by its exit code.
inline std::string private_mounts_why()
{
    return private_mounts_why(root_is_mount_point() ? EPERM : EINVAL);
}

// Empty where a private mount namespace can be made here, else why not: tried
// once, in a child, so that the caller's namespace is left as it is.
inline std::string no_private_mounts()
{
    static const std::string why = [] {
        pid_t pid = fork();
        if (pid < 0) return std::string("fork: ") + strerror(errno);
        if (pid == 0) {
            if (unshare(CLONE_NEWNS) != 0) _exit(errno);
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(errno);
            _exit(0);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status)) return std::string("the probe for one ended by a signal");
        return WEXITSTATUS(status) == 0 ? std::string() : private_mounts_why(WEXITSTATUS(status));
    }();
    return why;
}

} // namespace kptest

// For a test (in its body or its fixture's SetUp, before it enters its own process
// or namespace) that needs a private mount namespace: a skip with the reason where
// none can be made.
#define KP_SKIP_WITHOUT_PRIVATE_MOUNTS()                                                                     \
    if (std::string kp_why_ = kptest::no_private_mounts(); !kp_why_.empty())                                 \
    GTEST_SKIP() << "no private mount namespace here: " << kp_why_
