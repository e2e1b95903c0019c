/*
** Creation, release and cache reset of the media-database client state, and
** its thread key.
*/
#include "bxr/lib/media/mif.h"

#include "bxr/lib/bxr_varp.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kpinit.h"

#include <stdlib.h>

kp_threadstorage *Key_mif_t_varp = nullptr;
kp_once_t once_mif_t_varp = KP_ONCE_INIT;
int mif_t_needs_init = 1;

static void *mif_t_make(void)
{
    return mif_t_init();
}
static void mif_t_free(void *b)
{
    mif_t_clean((mif_t *)b);
}

static const bxr_varp_key mif_key = {
    &Key_mif_t_varp, &once_mif_t_varp, &mif_t_needs_init,
    mif_t_make,      mif_t_free,       "create_thread_key_mif: unable to create thread-local storage key.\n"};

static void mif_t_atexit(void)
{
    bxr_varp_key_atexit(&mif_key);
}
static void create_thread_key_mif(void)
{
    bxr_varp_key_create(&mif_key);
    kp_atexit(mif_t_atexit);
    __atomic_store_n(&mif_t_needs_init, 0, __ATOMIC_RELEASE);
}

mif_t *get_mif_t_varp(void)
{
    return (mif_t *)bxr_varp_key_get(&mif_key, create_thread_key_mif);
}

mif_t *getMifVarp(void)
{
    return get_mif_t_varp();
}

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
