// The spare name a replacing restore writes to, and its rename over the entry
// it replaces; the unnamed file a restore to a free name writes to, and its
// link to that name (see ReplacementFile.h).
#include "agent/recover/ReplacementFile.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <random>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

// Whether an unnamed file can be given its name once it has its attributes:
// it is linked through /proc, and where hard links are protected, a file
// given to another owner is linked only with CAP_FOWNER (a process that
// cannot give files away keeps them its own, and may link them).
bool unnamedFilesLink()
{
    static const bool answer = [] {
        if (::access("/proc/self/fd", X_OK) != 0) return false;
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) != 0) return false;
        auto has = [&](int cap) { return (data[cap / 32].effective & (1u << (cap % 32))) != 0; };
        return has(CAP_FOWNER) || !has(CAP_CHOWN);
    }();
    return answer;
}

// The spare name: hidden, beside the entry, saying whose it is; the entry's
// name is cut so that the whole stays a legal name.
std::string spareFor(const std::string &leaf, uint32_t draw)
{
    char tail[32];
    snprintf(tail, sizeof(tail), ".kelrecover-%08x", draw);
    return "." + leaf.substr(0, 200) + tail;
}

} // namespace

ReplacementFile::ReplacementFile(const std::string &target, int folder, bool foundFree)
{
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos) return;
    leaf = target.substr(slash + 1);
    folderFd = folder;
    struct stat st;
    if (leaf.empty()) return;
    if (folder < 0) {
        failure = EBADF;
        return;
    }
    if (foundFree) {
        fresh = true;
    } else if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        replaces = true;
    } else if (errno == ENOENT) {
        fresh = true;
    } else {
        return;
    }
    // A file for a free name is made without a name and linked to it once
    // whole: a killed restore leaves nothing, and it costs no rename. A file
    // system without unnamed files gets a spare name.
    if (fresh && unnamedFilesLink()) {
        spare = ::openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (spare >= 0) {
            // The caller closes the descriptor it is handed before the link.
            unnamed = ::fcntl(spare, F_DUPFD_CLOEXEC, 0);
            if (unnamed >= 0) return;
            failure = errno;
            ::close(spare);
            spare = -1;
            return;
        }
    }
    // Seeded once a thread: a seed drawn for every file cost more than the file's own writes.
    thread_local std::mt19937 draw{std::random_device{}()};
    for (int tries = 0; tries < 16 && spare < 0; tries++) {
        const std::string name = spareFor(leaf, (uint32_t)draw());
        spare = ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (spare >= 0) {
            spareName = name;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (spare < 0) failure = errno;
}

ReplacementFile::~ReplacementFile()
{
    discard();
}

int ReplacementFile::release()
{
    const int descriptor = spare;
    spare = -1;
    return descriptor;
}

bool ReplacementFile::commit()
{
    if (unnamed >= 0) {
        char self[40];
        snprintf(self, sizeof(self), "/proc/self/fd/%d", unnamed);
        // A link fails when the name is taken.
        if (::linkat(AT_FDCWD, self, folderFd, leaf.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const int e = errno;
            discard();
            errno = e;
            return false;
        }
        ::close(unnamed);
        unnamed = -1;
        if (spare >= 0) ::close(spare);
        spare = -1;
        return true;
    }
    if (spareName.empty()) {
        errno = ENOENT;
        return false;
    }
    int rc;
    if (replaces) {
        rc = ::renameat(folderFd, spareName.c_str(), folderFd, leaf.c_str());
    } else {
        rc = ::renameat2(folderFd, spareName.c_str(), folderFd, leaf.c_str(), RENAME_NOREPLACE);
        // A file system without the exclusive rename: a link fails as well
        // when the name is taken.
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            rc = ::linkat(folderFd, spareName.c_str(), folderFd, leaf.c_str(), 0);
            if (rc == 0) ::unlinkat(folderFd, spareName.c_str(), 0);
        }
    }
    if (rc != 0) {
        const int e = errno;
        discard();
        errno = e;
        return false;
    }
    spareName.clear();
    if (spare >= 0) ::close(spare);
    spare = -1;
    return true;
}

void ReplacementFile::discard()
{
    const int e = errno;
    if (!spareName.empty()) ::unlinkat(folderFd, spareName.c_str(), 0);
    spareName.clear();
    if (unnamed >= 0) ::close(unnamed);
    unnamed = -1;
    if (spare >= 0) ::close(spare);
    spare = -1;
    errno = e;
}
