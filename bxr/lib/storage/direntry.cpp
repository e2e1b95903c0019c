/*
** The native client namespace of a thread block.
*/
#include "bxr/lib/storage/direntry.h"

#include "bxr/lib/bxr_varp.h"

void set_native_namespace(struct bxr_t *t)
{
    if (t != nullptr) t->client_namespace = BXR_NATIVE_NAMESPACE;
}

int get_native_namespace(void)
{
    return BXR_NATIVE_NAMESPACE;
}
