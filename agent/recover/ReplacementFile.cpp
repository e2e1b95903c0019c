// The unnamed file a restore writes to, and the one step that gives it its
// name over the entry it replaces or at a free name (see ReplacementFile.h).
#include "agent/recover/ReplacementFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

ReplacementFile::ReplacementFile(const std::string &target, int folder, bool foundFree)
{
    file.fd = file.keep = file.scratch.fd = -1;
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
        // A name that cannot be looked at is not written either.
        failure = errno;
        fresh = true;
        return;
    }
    if (kp_unnamed_open(folder, &file) == 0)
        made = true;
    else
        failure = errno;
}

ReplacementFile::~ReplacementFile()
{
    discard();
}

int ReplacementFile::release()
{
    const int descriptor = file.fd;
    file.fd = -1;
    return descriptor;
}

bool ReplacementFile::commit()
{
    if (!made) {
        errno = failure != 0 ? failure : ENOENT;
        return false;
    }
    made = false;
    return kp_unnamed_place(&file, leaf.c_str(), replaces ? KP_PLACE_REPLACE : KP_PLACE_FREE) == 0;
}

void ReplacementFile::discard()
{
    const int e = errno;
    if (made) kp_unnamed_drop(&file);
    made = false;
    errno = e;
}
