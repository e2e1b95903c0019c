/*
** The deduplicated-save-set test of the media-database records.
*/
#include "bxr/lib/media/dedupss.h"

#include <string.h>

int is_dedupss(const ss_t *ss)
{
    const char *v = ss != nullptr ? attrlist_getvalue(ss->ss_al, "*De-duplication") : nullptr;
    return v != nullptr && strcmp(v, "Yes") == 0;
}
