/*
** Release of a media-daemon connection handle.
*/
#include "bxr/lib/media/mmd.h"

#include <stdlib.h>

void mm_exit(mm_handle **slot)
{
    if (slot == nullptr || *slot == nullptr) return;
    mm_handle *h = *slot;
    *slot = nullptr;
    clnt_destroy_with_auth(&h->clnt);
    free(h->host);
    free(h);
}
