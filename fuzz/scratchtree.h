// A scratch folder of one fuzz target's own below TMPDIR, made once and
// removed when the process ends, and the helpers of the targets that restore
// into it: the names a folder holds, and the removal of a restored tree whose
// folders may have been left without any permission.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kpfuzz
{

// Restored folders may be left without any permission: opened up, then removed.
inline int scratch_openup(const char *p, const struct stat *st, int type, struct FTW *)
{
    if (type == FTW_D && !S_ISLNK(st->st_mode)) chmod(p, 0700);
    return 0;
}
inline int scratch_removeone(const char *p, const struct stat *, int, struct FTW *)
{
    remove(p);
    return 0;
}
inline void removeall(const std::string &p)
{
    chmod(p.c_str(), 0700);
    nftw(p.c_str(), scratch_openup, 16, FTW_PHYS);
    nftw(p.c_str(), scratch_removeone, 16, FTW_DEPTH | FTW_PHYS);
}

// The names in dir, without "." and "..", in the order the folder gives them.
inline std::vector<std::string> namesin(const std::string &dir)
{
    std::vector<std::string> r;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return r;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) r.push_back(e->d_name);
    closedir(d);
    return r;
}

// The scratch folder "fuzz_<name>.XXXXXX" below TMPDIR (or /tmp), made by the
// first call; it goes with the process. Called first in the handler, so that
// the name outlives what the handler's statics register later.
inline const std::string &scratchroot(const char *name)
{
    // Never destroyed: the removal at exit still reads it.
    static const std::string *r = [name] {
        const char *t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/fuzz_" + name + ".XXXXXX";
        std::vector<char> b(tmpl.begin(), tmpl.end());
        b.push_back(0);
        if (mkdtemp(b.data()) == nullptr) abort();
        return new std::string(b.data());
    }();
    static const bool removed = atexit([] { removeall(*r); }) == 0;
    (void)removed;
    return *r;
}

} // namespace kpfuzz
