/*
** Creation, clearing and release of the per-thread client cache, and the
** XDR form of the cached client.
*/
#include "bxr/lib/media/clientcache.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/rap/resource.h"
#include "bxr/lib/resdb/resdb.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/xdr_kpui.h"
#include "rpc/lib/xdr_liblocal.h"

#include <stdlib.h>
#include <string.h>

// Keeps one client cache block per thread and converts its client part to and from XDR. The three
// variables here guard the one-time creation of the thread key; get_cc_t_varp hands them over
// through cc_key, together with the routines that make and release a block. Release, decoding and
// the XDR free direction share cc_t_clear, so a field added to the client part has to be emptied
// there too.
kp_threadstorage *Key_cc_t_varp = nullptr;
kp_once_t once_cc_t_varp = KP_ONCE_INIT;
int cc_t_needs_init = 1;

static void *cc_t_make(void)
{
    return cc_t_init();
}
static void cc_t_free(void *b)
{
    cc_t_clean((cc_t *)b);
}

static const bxr_varp_key cc_key = {
    &Key_cc_t_varp, &once_cc_t_varp, &cc_t_needs_init,
    cc_t_make,      cc_t_free,       "create_thread_key_cc: unable to create thread-local storage key.\n"};

static void cc_t_atexit(void)
{
    bxr_varp_key_atexit(&cc_key);
}
static void create_thread_key_cc(void)
{
    bxr_varp_key_create(&cc_key);
    kp_atexit(cc_t_atexit);
    // Stored last and with release order, so a thread that reads 0 with acquire order also sees
    // the finished key.
    __atomic_store_n(&cc_t_needs_init, 0, __ATOMIC_RELEASE);
}

cc_t *get_cc_t_varp(void)
{
    return (cc_t *)bxr_varp_key_get(&cc_key, create_thread_key_cc);
}

cc_t *cc_t_init(void)
{
    return (cc_t *)xcalloc(1, sizeof(cc_t));
}

void cc_t_clear(cc_t *cc, int lists)
{
    if (cc == nullptr) return;
    free(cc->cc_client);
    // Pointers are nulled as they are freed, so the block can be cleared again or filled anew.
    cc->cc_client = nullptr;
    free(cc->cc_index_path);
    cc->cc_index_path = nullptr;
    cc->cc_path_is_full = 0;
    free(cc->cc_ostype);
    cc->cc_ostype = nullptr;
    attrlist_free(cc->cc_aliases);
    cc->cc_aliases = nullptr;
    memset(&cc->cc_client_id, 0, sizeof cc->cc_client_id);
    // Without lists the policy answers and pool offsets survive, which lets a decode replace the
    // client and keep them.
    if (!lists) return;
    reslist_free(cc->cc_policies);
    cc->cc_policies = nullptr;
    for (policy_entry *p = cc->cc_policy_results; p != nullptr;) {
        policy_entry *next = p->next;
        free(p->client);
        free(p->group);
        free(p->ssname);
        free(p);
        p = next;
    }
    cc->cc_policy_results = nullptr;
    for (pool_offset_entry *p = cc->cc_pool_offsets; p != nullptr;) {
        pool_offset_entry *next = p->next;
        free(p->pool);
        free(p);
        p = next;
    }
    cc->cc_pool_offsets = nullptr;
}

void cc_t_clean(cc_t *cc)
{
    if (cc == nullptr) return;
    // A borrowed database belongs to the caller and stays open; the pending server name is freed
    // here because cc_t_clear leaves it alone.
    if (!cc->cc_db_borrowed) resdb_close(&cc->cc_indexpath_db);
    free(cc->cc_indexpath_server);
    cc_t_clear(cc, 1);
    free(cc);
}

/* An empty decoded text is no text, as the cache keeps it. */
static void none_when_empty(char **text)
{
    if (*text != nullptr && **text == '\0') {
        free(*text);
        *text = nullptr;
    }
}

bool_t xdr_client_cache(XDR *xdrs, cc_t *cc)
{
    if (xdrs == nullptr || cc == nullptr) return 0;
    if (xdrs->x_op == XDR_FREE) {
        cc_t_clear(cc, 0);
        return 1;
    }
    // Texts decode into fresh blocks only: a set pointer would be taken as room of the wire's length.
    if (xdrs->x_op == XDR_DECODE) cc_t_clear(cc, 0);
    // The flag travels through a local of the XDR boolean type: a nonzero field is sent as true,
    // and a decoded value reaches the field after the rest has succeeded.
    bool_t full = cc->cc_path_is_full != 0;
    bool_t ok = __krzm_xdr_string(xdrs, &cc->cc_client, ~0u) &&
                __krzm_xdr_string(xdrs, &cc->cc_index_path, ~0u) && __krzm_xdr_bool(xdrs, &full) &&
                __krzm_xdr_string(xdrs, &cc->cc_ostype, ~0u) && xdr_attrlist_p(xdrs, &cc->cc_aliases) &&
                xdr_kpui_t(xdrs, &cc->cc_client_id);
    if (xdrs->x_op != XDR_DECODE) return ok;
    // A failure midway may leave earlier texts allocated, for example the name and path when the
    // OS type fails, so the client part is emptied as a whole.
    if (!ok) {
        cc_t_clear(cc, 0);
        return 0;
    }
    cc->cc_path_is_full = full ? 1 : 0;
    none_when_empty(&cc->cc_client);
    none_when_empty(&cc->cc_index_path);
    none_when_empty(&cc->cc_ostype);
    return 1;
}
