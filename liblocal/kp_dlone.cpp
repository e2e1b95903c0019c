#include "liblocal/kp_dlone.h"

#include "liblocal/kp_alloc.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_structext.h"

#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

const char *base_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

struct lookup {
    const char *base;
    char *found;
};

int visit(struct dl_phdr_info *info, size_t, void *data)
{
    lookup *l = static_cast<lookup *>(data);
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
    if (strcmp(base_of(info->dlpi_name), l->base) != 0) return 0;
    l->found = xstrdup(info->dlpi_name);
    return 1;
}

} // namespace

char *kp_dl_loaded_path(const char *name)
{
    if (name == nullptr || *name == '\0') return nullptr;
    lookup l{base_of(name), nullptr};
    dl_iterate_phdr(visit, &l);
    return l.found;
}

errinfo *kp_dl_check_one(const char *path)
{
    if (path == nullptr || strchr(path, '/') == nullptr) return nullptr;
    char *loaded = kp_dl_loaded_path(path);
    if (loaded == nullptr) return nullptr;
    struct stat a, b;
    bool same = stat(path, &a) == 0 && stat(loaded, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    errinfo *e = nullptr;
    // The loader's name may run through "..": the file is named as it lies.
    char *real = same ? nullptr : realpath(loaded, nullptr);
    if (real != nullptr) {
        free(loaded);
        loaded = real;
    }
    if (!same)
        e = msg_create(207020, 10002,
                       "The library '%s' is not the file '%s' this program was started with; a library is "
                       "loaded from one file only.",
                       STX_KIND_PATH, path, STX_KIND_PATH, loaded);
    free(loaded);
    return e;
}
