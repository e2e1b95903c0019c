// How many folders on the way from / down to a path are mount points: a save
// records each one it climbs through twice (the folder, and the mount point's
// stand-in of the file system below it), so that a count of the records above a
// tree depends on where the tree lies (a clone on a partition of its own, a
// bind mount) unless the test counts them too.
#pragma once

#include <dirent.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

namespace kptest
{

// The folders above path (not / and not path itself) that are mount points: a
// folder is one when its device differs from its parent's or its inode from the
// one its parent's listing names (a bind mount).
inline int mount_points_above(const std::string &path)
{
    int count = 0;
    for (size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
        std::string folder = path.substr(0, end);
        size_t slash = folder.rfind('/');
        std::string parent = slash == 0 ? "/" : folder.substr(0, slash), name = folder.substr(slash + 1);
        struct stat fst, pst;
        if (name.empty() || stat(folder.c_str(), &fst) != 0 || stat(parent.c_str(), &pst) != 0) continue;
        bool mount = fst.st_dev != pst.st_dev;
        if (DIR *d = mount ? nullptr : opendir(parent.c_str())) {
            while (struct dirent *e = readdir(d))
                if (strcmp(e->d_name, name.c_str()) == 0) {
                    mount = e->d_ino != fst.st_ino;
                    break;
                }
            closedir(d);
        }
        count += mount;
    }
    return count;
}

} // namespace kptest
