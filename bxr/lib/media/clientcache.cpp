/*
** Creation, clearing and release of the per-thread client cache.
*/
#include "bxr/lib/media/clientcache.h"

#include "bxr/lib/rap/resource.h"
#include "bxr/lib/resdb/resdb.h"
#include "liblocal/kp_alloc.h"

#include <stdlib.h>
#include <string.h>

cc_t *cc_t_init(void)
{
    return (cc_t *)xcalloc(1, sizeof(cc_t));
}

void cc_t_clear(cc_t *cc, int lists)
{
    if (cc == nullptr) return;
    free(cc->cc_client);
    cc->cc_client = nullptr;
    free(cc->cc_index_path);
    cc->cc_index_path = nullptr;
    cc->cc_path_is_full = 0;
    free(cc->cc_ostype);
    cc->cc_ostype = nullptr;
    attrlist_free(cc->cc_aliases);
    cc->cc_aliases = nullptr;
    memset(&cc->cc_client_id, 0, sizeof cc->cc_client_id);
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
    if (!cc->cc_db_borrowed) resdb_close(&cc->cc_indexpath_db);
    free(cc->cc_indexpath_server);
    cc_t_clear(cc, 1);
    free(cc);
}
