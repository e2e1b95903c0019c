// A test's own mount namespace without the other tests' mounts in it, or
// without the host's /etc/mtab.
#pragma once

#include "tests/support/privatens.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace kptest
{

// A new mount namespace copies every mount there is, other tests' ones below the
// temporary folders too; those tests unmount them and remove their folders when
// they like, and a copy whose folder is gone can no longer be queried. This
// detaches, in the caller's own (already private) namespace, every mount below
// TMPDIR and the system's temporary folder, deepest first, so that what the
// test lists is this machine's and its own. False when one cannot be detached.
inline bool detach_other_tests_mounts()
{
    std::vector<std::string> bases;
    for (const char *base : {(const char *)getenv("TMPDIR"), (const char *)P_tmpdir}) {
        if (base == nullptr || *base == 0) continue;
        char *real = realpath(base, nullptr);
        if (real == nullptr) continue;
        std::string b = real;
        free(real);
        if (b != "/") bases.push_back(b + "/");
    }
    // getmntent undoes the table's octal escapes of blanks in the folder names.
    std::vector<std::string> below;
    FILE *table = setmntent("/proc/self/mounts", "r");
    if (table == nullptr) return false;
    while (struct mntent *m = getmntent(table)) {
        std::string path = m->mnt_dir;
        for (const std::string &b : bases)
            if (path.compare(0, b.size(), b) == 0) {
                below.push_back(path);
                break;
            }
    }
    endmntent(table);
    std::sort(below.begin(), below.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    bool ok = true;
    for (const std::string &path : below)
        // A mount below one detached first is gone with it.
        if (umount2(path.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT) ok = false;
    return ok;
}

// Makes the caller's mount namespace its own with an /etc that has everything of
// the host's but /etc/mtab, as a root debootstrap made has it: a tmpfs over /etc
// whose entries link into the host's /etc through a descriptor this process keeps
// open (so that nothing of the host's /etc lies below a folder a test removes).
// Empty, or why not (the caller skips).
inline std::string hide_etc_mtab()
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "no private mount namespace: " + private_mounts_why(errno);
    int host = open("/etc", O_RDONLY | O_DIRECTORY);
    if (host < 0) return std::string("no /etc: ") + strerror(errno);
    if (mount("kpnoetc", "/etc", "tmpfs", 0, "mode=0755") != 0)
        return std::string("no tmpfs over /etc: ") + strerror(errno);
    DIR *d = fdopendir(dup(host));
    if (d == nullptr) return std::string("no listing of /etc: ") + strerror(errno);
    std::string via = "/proc/self/fd/" + std::to_string(host) + "/", failed;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == "mtab") continue;
        if (symlink((via + name).c_str(), ("/etc/" + name).c_str()) != 0) failed = name;
    }
    closedir(d);
    return failed.empty() ? "" : "no link /etc/" + failed + ": " + strerror(errno);
}

} // namespace kptest
