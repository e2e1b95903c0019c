// A private folder for one benchmark below $TMPDIR (else /tmp), removed with
// everything in it when the object goes.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>

namespace benchsupport
{

inline int remove_one(const char *p, const struct stat *, int, struct FTW *)
{
    return ::remove(p);
}

struct bench_folder {
    std::string folder;
    explicit bench_folder(const char *prefix)
    {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        folder = tmpl;
    }
    ~bench_folder() { nftw(folder.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS); }
};

} // namespace benchsupport
