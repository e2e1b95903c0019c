/*
** Snapshot routines of the storage access layer: process identity, the
** technology test, the snapshot program runner and the point-in-time query.
*/
#include "bxr/storage/lib/snapsubr.h"

#include "liblocal/kpinit.h"

#include <string.h>
#include <strings.h>

int am_i_zqmora_bxrfhd(void)
{
    char name[4096];
    if (kp_get_progname(name, sizeof name) == nullptr) return 0;
    return strcmp(name, "zqbsmd") == 0;
}

static const char *first_text(attrlist attrs, const char *name)
{
    attr *a = attrlist_find(attrs, name);
    return (a != nullptr && a->values != nullptr) ? a->values->text : nullptr;
}

static int is_rwl_tech(const char *t)
{
    return t != nullptr && (strcmp(t, "RWL_CDP") == 0 || strcmp(t, "RWL_CDPDD") == 0);
}

int isAmbrisolRWL(attrlist attrs)
{
    const char *type = first_text(attrs, "BXR_SNAP_TYPE");
    if (type == nullptr || strcasecmp(type, "ambrisol") != 0) return 0;
    const char *k = first_text(attrs, "BXR_SNAP_TECH");
    if (is_rwl_tech(k)) return 1;
    return is_rwl_tech(first_text(attrs, "*BXR_SNAP_TECH"));
}
