/*
** Release of an index session through its back end's table.
*/
#include "bxr/lib/media/index.h"

#include <stdlib.h>

void index_free_handle(index_handle *h)
{
    if (h == nullptr) return;
    /* A failed start leaves the handle its back end allocated but installs no table: free it, don't leak it.
     */
    if (h->funcs == nullptr || h->funcs->index_free_handle == nullptr) {
        free(h);
        return;
    }
    h->funcs->index_free_handle(h);
}
