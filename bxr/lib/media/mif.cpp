/*
** Creation, release and cache reset of the media-database client state.
*/
#include "bxr/lib/media/mif.h"

#include "liblocal/kp_alloc.h"

#include <stdlib.h>

mif_t *mif_t_init(void)
{
    return (mif_t *)xcalloc(1, sizeof(mif_t));
}

/* Frees every entry of *head and its record, leaving the list empty. */
static void cache_empty(mif_cache_entry **head)
{
    mif_cache_entry *e = *head;
    *head = nullptr;
    while (e != nullptr) {
        mif_cache_entry *next = e->next;
        if (e->free_rec != nullptr)
            e->free_rec(e->rec);
        else
            free(e->rec);
        free(e);
        e = next;
    }
}

void mif_cache_reset(mif_t *m, uint32_t n)
{
    if (m == nullptr) return;
    m->cache_size = n < MIF_CACHE_MIN ? MIF_CACHE_MIN : n;
    cache_empty(&m->ss_cache);
    cache_empty(&m->vol_cache);
}

void mif_t_clean(mif_t *m)
{
    if (m == nullptr) return;
    clnt_destroy_with_auth(&m->clnt);
    free(m->server);
    attrlist_free(m->si_attrs);
    cache_empty(&m->ss_cache);
    cache_empty(&m->vol_cache);
    msg_free(&m->err);
    free(m);
}
