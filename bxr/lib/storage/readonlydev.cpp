/*
** Recognition and cut of read-only twin device paths.
*/
#include "bxr/lib/storage/readonlydev.h"

#include <string.h>

char *strip_readonly_suffix(char *path, int keep)
{
    if (path == nullptr) return nullptr;
    char *sep = strrchr(path, '/');
    if (sep == nullptr) sep = strrchr(path, '\\');
    if (sep == nullptr) return nullptr;
    if (strcmp(sep + 1, "_AF_readonly") != 0 && strcmp(sep + 1, "_OS_readonly") != 0) return nullptr;
    if (!keep) *sep = '\0';
    return sep;
}
