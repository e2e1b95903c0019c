// A test's own mount namespace without the other tests' mounts in it.
#pragma once

#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace kptest {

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

} // namespace kptest
