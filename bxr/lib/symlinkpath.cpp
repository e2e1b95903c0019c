/*
** In-place resolution of symbolic links.
*/
#include "bxr/lib/symlinkpath.h"

#include "liblocal/debug.h"
#include "liblocal/kp_file.h"

#include <errno.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

#define MAX_SYMLINKS 20
#define LINK_TARGET_SIZE 24576

int resolveSymlink(char *path, size_t size)
{
    std::string target(LINK_TARGET_SIZE, '\0');
    for (int links = 0;; links++) {
        kpstat st;
        if (kp_lstat(path, &st) != 0) {
            if (KP_DEBUG_ON(1)) debugprintf("fullpath could not lstat %s: %s\n", path, strerror(errno));
            return 0;
        }
        if (!S_ISLNK(st.st.st_mode)) {
            if (KP_DEBUG_ON(3)) debugprintf("fullpath follow_path returns `%s'\n", path);
            return 1;
        }
        if (links == MAX_SYMLINKS) {
            errno = ELOOP;
            if (KP_DEBUG_ON(1))
                debugprintf("fullpath too many symlink loops for %s: %s\n", path, strerror(errno));
            return 0;
        }
        ssize_t n = kp_readlink(path, target.data(), target.size());
        if (n < 0) {
            if (KP_DEBUG_ON(1)) debugprintf("fullpath could not kp_readlink %s: %s\n", path, strerror(errno));
            return 0;
        }
        const char *slash = strrchr(path, '/');
        size_t keep = target[0] == '/' || slash == nullptr ? 0 : (size_t)(slash - path) + 1;
        if (keep + (size_t)n >= size) {
            errno = ENAMETOOLONG;
            if (KP_DEBUG_ON(1))
                debugprintf("fullpath path name too long %.*s%s: %s\n", (int)keep, path, target.c_str(),
                            strerror(errno));
            return 0;
        }
        memcpy(path + keep, target.c_str(), (size_t)n + 1);
    }
}
