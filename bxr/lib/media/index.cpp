/*
** Release of an index session through its back end's table, and the
** helpers both back ends share: time matches, queries, purge lists, index
** types, namespaces and record sizes.
*/
#include "bxr/lib/media/index.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/index_sd.h"
#include "bxr/lib/media/index_zq.h"
#include "bxr/lib/media/zqconn.h"
#include "liblocal/kp_alloc.h"
#include "rpc/lib/xdr.h"
#include "rpc/lib/xdr_rec.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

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

/* ---- time matches ---- */

int index_time_matches(int match, int64_t t, int64_t c, int64_t d)
{
    if (match >= BXRFX_TM_EQ && match <= BXRFX_TM_LE2 && c == -1) return 1;
    switch (match) {
    case BXRFX_TM_EQ:
        return t == c;
    case BXRFX_TM_NE:
        return t != c;
    case BXRFX_TM_GT:
        return t > c;
    case BXRFX_TM_LT:
        return t < c;
    case BXRFX_TM_GE:
        return t >= c;
    case BXRFX_TM_LE:
    case BXRFX_TM_LE2:
        return t <= c;
    case BXRFX_TM_RANGE:
        return (c == -1 || t >= c) && (d == -1 || t <= d);
    default:
        return 1;
    }
}

int index_bucket_matches(int match, int64_t b, int64_t c, int64_t d)
{
    if (match >= BXRFX_TM_EQ && match <= BXRFX_TM_LE2 && c == -1) return 1;
    int64_t cs = c / 10000, ds = d / 10000;
    switch (match) {
    case BXRFX_TM_EQ:
        return b == cs;
    case BXRFX_TM_GT:
        return 10000 * b + 9999 > c;
    case BXRFX_TM_LT:
        return 10000 * b < c;
    case BXRFX_TM_GE:
        return b >= cs;
    case BXRFX_TM_LE:
    case BXRFX_TM_LE2:
        return b <= cs;
    case BXRFX_TM_RANGE:
        return (c == -1 || b >= cs) && (d == -1 || b <= ds);
    default:
        return 1;
    }
}

/* ---- queries ---- */

void index_setquery(index_lookup_key *key, const index_lookup_time *time, bxrfx_query *q)
{
    q->name = key->kind == 0 ? key->name : nullptr;
    q->fid = key->kind == 1 ? &key->fid : nullptr;
    q->qtime.match = time->kind == 2 ? BXRFX_TM_EQ : BXRFX_TM_LE2;
    q->qtime.time = time->time;
}

void index_init_query(bxrfx_query *q, char *name, int64_t time, int match)
{
    q->name = name;
    q->fid = nullptr;
    q->qtime.match = time == 0 ? 0 : match;
    q->qtime.time = time;
}

void index_init_query6(bxrfx6_query *q, char *path, uint32_t word, int64_t first, int64_t second, int match)
{
    memset(q, 0, sizeof *q);
    q->path = path;
    q->appid = word;
    if (match == BXRFX_TM_RANGE) {
        q->qtime.match = match;
        q->qtime.range.first = first;
        q->qtime.range.last = second;
    } else if (first != 0) {
        q->qtime.match = match;
        q->qtime.time = first;
    }
}

int idx_set_name_key(index_lookup_key *key, const char *name)
{
    if (key == nullptr || name == nullptr || *name == '\0') return 0;
    // Kind 1: the name's bytes become the key's file id.
    key->kind = 1;
    key->fid.fileid_val = xstrdup(name);
    key->fid.fileid_len = (uint32_t)strlen(name);
    return 1;
}

/* ---- purge lists ---- */

static purgelist_node *purgelist_new(const char *name, uint64_t item)
{
    purgelist_node *n = (purgelist_node *)calloc(1, sizeof *n);
    if (n == nullptr) return nullptr;
    n->name = strdup(name);
    if (n->name == nullptr) {
        free(n);
        return nullptr;
    }
    n->items[0] = item;
    n->count = 1;
    return n;
}

void index_purgelist(purgelist_node **head, const char *name, uint64_t item)
{
    purgelist_node **place = head;
    while (*place != nullptr && strcasecmp((*place)->name, name) != 0)
        place = &(*place)->next;
    if (*place != nullptr && (*place)->count < PURGELIST_ITEMS) {
        (*place)->items[(*place)->count++] = item;
        return;
    }
    purgelist_node *n = purgelist_new(name, item);
    if (n == nullptr) return;
    n->next = *place; // in front of the full node, or at the end
    *place = n;
}

void index_purgelist_free(purgelist_node *head)
{
    while (head != nullptr) {
        purgelist_node *next = head->next;
        free(head->name);
        free(head);
        head = next;
    }
}

/* ---- index types ---- */

static const struct {
    int n;
    const char *name;
} Index_types[] = {
    {0, "all"},     {1, "backup"},    {2, "migrated"},    {3, "archive"},    {4, "bxr"},
    {18, "ccmail"}, {13, "informix"}, {16, "msexch"},     {21, "msmail"},    {9999, "qmvarn"},
    {14, "mssql"},  {17, "notes"},    {20, "sapmssql"},   {19, "saporacle"}, {65, "saphana"},
    {15, "sybase"}, {27, "db2"},      {60, "mysql"},      {25, "oracle"},    {52, "actdir"},
    {61, "bbb"},    {67, "qwm"},      {68, "qwm_bbb"},    {71, "msapp_vz"},  {68, "msapp_bbb"},
    {75, "iq"},     {76, "msvmapp"},  {77, "oracle_asm"}, {78, "oapp"},      {-1, nullptr},
};

const char *itoitype(int n)
{
    for (int i = 0; Index_types[i].name != nullptr; i++)
        if (Index_types[i].n == n) return Index_types[i].name;
    return nullptr;
}

int itypetoi(const char *name)
{
    if (name == nullptr || *name == '\0' || strcasecmp(name, "backup") == 0) return 1;
    for (int i = 0; Index_types[i].name != nullptr; i++)
        if (strcmp(Index_types[i].name, name) == 0) return Index_types[i].n;
    return 0;
}

/* ---- namespaces ---- */

int bsa_decode_namespace(const bqbsa_objectdescriptor_t *d)
{
    static const struct {
        const char *owner;
        int ns;
    } owners[] = {{"INFORMIX", 9}, {"MSSQL", 5}, {"MSEXCH", 6}, {"SYBASE", 8}, {"IQ", 13}, {"NOTES", 7}};
    if (d == nullptr || d->owner.bsa_owner == nullptr) return 0;
    for (const auto &o : owners)
        if (strcmp(d->owner.bsa_owner, o.owner) == 0) return o.ns;
    return 0;
}

int get_namespace(const idxrec6 *r)
{
    if (r == nullptr) return 0;
    switch ((uint32_t)r->sr_catype) {
    case 0x01060286:
    case 0x03051892:
    case 0x05281983:
    case 0x12041952:
    case 0x92051804:
    case 0x92051805:
        return 1;
    case 0x02111688:
    case 0x11168802:
    case 0x11168803:
    case 0x11168804:
    case 0x11168805:
    case 0x11168806:
    case 0x11168807:
        return 2;
    case 0x56061903:
    case 0x56061904:
        return 4;
    case 0x08061966: {
        if (r->clientattr_val == nullptr) return 0;
        XDR x;
        __krzm_xdrmem_create(&x, r->clientattr_val, r->clientattr_len, XDR_DECODE);
        bqbsa_objectdescriptor_t d;
        memset(&d, 0, sizeof d);
        int ns = xdr_bqbsa_objectdescriptor_t(&x, &d) ? bsa_decode_namespace(&d) : 0;
        XDR fr;
        memset(&fr, 0, sizeof fr);
        fr.x_op = XDR_FREE;
        xdr_bqbsa_objectdescriptor_t(&fr, &d);
        xdr_destroy(&x);
        return ns;
    }
    default:
        return 0;
    }
}

int get_fs_namespace(const char *path)
{
    bxr_t *t = get_bxr_t_varp();
    index_handle *h = t != nullptr ? t->bxr_sc.index_handle : nullptr;
    if (h == nullptr || h->funcs == nullptr || h->funcs->get_fs_namespace == nullptr) return 0;
    return h->funcs->get_fs_namespace(path);
}

/* ---- record sizes ---- */

uint32_t index_rec6_length(const idxrec6 *r)
{
    if (r == nullptr) return 0;
    char *buf = (char *)xcalloc(1, INDEX_REC6_BUFSIZE);
    XDR x;
    __krzm_xdrmem_create(&x, buf, INDEX_REC6_BUFSIZE, XDR_ENCODE);
    unsigned int start = xdr_getpos(&x);
    (void)xdr_idxrec6(&x, (idxrec6 *)r);
    uint32_t n = xdr_getpos(&x) - start;
    xdr_destroy(&x);
    free(buf);
    return n;
}

uint32_t index_buffer_space_left(void)
{
    bxr_t *t = get_bxr_t_varp();
    index_handle *h = t != nullptr ? t->bxr_sc.index_handle : nullptr;
    if (h == nullptr || h->clnt == nullptr) return 0;
    XDR *xdrs = nullptr;
    if (!CLNT_CONTROL(h->clnt, CLGET_XDRS, &xdrs) || xdrs == nullptr) return 0;
    return xdrrec_buffer_space(xdrs);
}

uint32_t index_buffer_space_diff(uint32_t size)
{
    uint32_t d = size - index_buffer_space_left();
    return d < 16385 ? d : 0;
}

/* ---- connecting, starting and the dispatchers ---- */

errinfo *index_pconn(krzmsvc_parms *parms, void *creds, CLIENT **clnt)
{
    const char *v =
        parms != nullptr ? attrlist_getvalue(parms->ksp_attrs, "Server independent client direct") : nullptr;
    if (parms == nullptr || (v != nullptr && strcasecmp(v, "True") == 0))
        return index_pconn_zq(parms, creds, clnt);
    return index_pconn_sd(parms, creds, clnt);
}

errinfo *index_connect(const char *host, CLIENT **clnt, int retries)
{
    return index_connect_sd(host, clnt, retries);
}

errinfo *index_purge(const char *server, purgelist_node *list)
{
    index_purge_sd(server, list);
    return nullptr;
}

errinfo *index_start(CLIENT *clnt, const char *name, uint32_t appid, int startop, int wait, index_handle **h)
{
    if (!is_zq_connection(clnt)) {
        errinfo *e = index_start_sd(clnt, name, appid, startop, wait, h);
        if (e == nullptr) index_set_sd_funcs(&(*h)->funcs);
        return e;
    }
    errinfo *e = index_start_zq(clnt, name, appid, startop, wait, h);
    if (e == nullptr) index_set_zq_funcs(&(*h)->funcs);
    return e;
}

/* A slot the session's back end does not (yet) hold is refused, never called through null. */
static errinfo *no_slot(const char *op)
{
    return msg_create(0, 55000, "The index operation '%s' is not available for this session.\n",
                      STX_KIND_TEXT, op);
}

#define INDEX_DISPATCH(slot, ...)                                                                            \
    do {                                                                                                     \
        if (h == nullptr || h->funcs == nullptr || h->funcs->slot == nullptr) return no_slot(#slot);         \
        return h->funcs->slot(h, __VA_ARGS__);                                                               \
    } while (0)

errinfo *index_end(index_handle *h, int endop)
{
    if (h == nullptr) return msg_create(141627, 55022, "The index session handle is invalid.\n");
    INDEX_DISPATCH(index_end, endop);
}

errinfo *index_set(index_handle *h, attrlist attrs)
{
    INDEX_DISPATCH(index_set, attrs);
}

errinfo *index_hint(index_handle *h, int hint)
{
    INDEX_DISPATCH(index_hint, hint);
}

errinfo *index_store(index_handle *h, idxrec6 *rec, int wait)
{
    INDEX_DISPATCH(index_store, rec, wait);
}

errinfo *index_multi_store(index_handle *h, idxrec6a *recs, uint32_t *stored)
{
    INDEX_DISPATCH(index_multi_store, recs, stored);
}

errinfo *index_delete_ss(index_handle *h, bxrfx_times times, int wait)
{
    INDEX_DISPATCH(index_delete_ss, times, wait);
}

errinfo *index_delete_savetime(CLIENT *clnt, const char *name, uint32_t appid, int startop, int64_t t)
{
    index_handle *h = nullptr;
    errinfo *e = index_start(clnt, name, appid, startop, 1, &h);
    if (e != nullptr) return e;
    bxrfx_times times = {1, &t};
    e = index_delete_ss(h, times, 1);
    errinfo *saved = e != nullptr ? err_save(e) : nullptr;
    errinfo *end = index_end(h, 0);
    index_free_handle(h);
    e = saved != nullptr ? err_restore(saved) : end;
    if (saved != nullptr) err_free(end);
    return e;
}

errinfo *index_lookup(index_handle *h, bxrfx_last **cursor, bxrfx_query *q, uint32_t *count, idxrec6p **recs)
{
    INDEX_DISPATCH(index_lookup, cursor, q, count, recs);
}

errinfo *index_lookup_1(index_handle *h, bxrfx_query *q, idxrec6 **rec)
{
    INDEX_DISPATCH(index_lookup_1, q, rec);
}

errinfo *index_lookup_6(index_handle *h, bxrfx_last **cursor, bxrfx6_query *q, uint32_t *count,
                        idxrec6p **recs)
{
    INDEX_DISPATCH(index_lookup_6, cursor, q, count, recs);
}

errinfo *index_search_6(index_handle *h, bxrfx_last **cursor, bxrfx6_search *s, uint32_t *count,
                        idxrec6p **recs)
{
    INDEX_DISPATCH(index_search_6, cursor, s, count, recs);
}

errinfo *index_xdr_flush(index_handle *h)
{
    if (h == nullptr || h->funcs == nullptr || h->funcs->index_xdr_flush == nullptr)
        return no_slot("index_xdr_flush");
    return h->funcs->index_xdr_flush(h);
}

errinfo *index_get_last_rec6(index_handle *h, int64_t savetime, idxrec6 **rec)
{
    INDEX_DISPATCH(index_get_last_rec6, savetime, rec);
}

errinfo *index_lookup_by_prefix_in_timerange(index_handle *h, uint32_t appid, int64_t first, int64_t last,
                                             index_key_result *key, uint32_t level, int levelcmp,
                                             uint32_t max, bxrfx_last **cursor)
{
    INDEX_DISPATCH(index_lookup_by_prefix_in_timerange, appid, first, last, key, level, levelcmp, max,
                   cursor);
}

errinfo *index_lookup_by_prefix_in_timelist(index_handle *h, uint32_t appid, int64_t *times, uint32_t ntimes,
                                            index_key_result *key, uint32_t level, int levelcmp, uint32_t max,
                                            bxrfx_last **cursor)
{
    INDEX_DISPATCH(index_lookup_by_prefix_in_timelist, appid, times, ntimes, key, level, levelcmp, max,
                   cursor);
}

errinfo *index_lookup_by_pathnames_latest_in_timerange(index_handle *h, uint32_t appid, int64_t first,
                                                       int64_t last, uint32_t nkeys, index_key_result *keys,
                                                       uint32_t *found)
{
    INDEX_DISPATCH(index_lookup_by_pathnames_latest_in_timerange, appid, first, last, nkeys, keys, found);
}

errinfo *index_lookup_by_pathnames_in_timerange(index_handle *h, uint32_t appid, int64_t first, int64_t last,
                                                uint32_t nkeys, index_key_result *keys, uint32_t max,
                                                bxrfx_last **cursor, uint32_t *found)
{
    INDEX_DISPATCH(index_lookup_by_pathnames_in_timerange, appid, first, last, nkeys, keys, max, cursor,
                   found);
}

errinfo *index_lookup_by_pathnames_latest_in_timelist(index_handle *h, uint32_t appid, int64_t *times,
                                                      uint32_t ntimes, uint32_t nkeys, index_key_result *keys,
                                                      uint32_t *found)
{
    INDEX_DISPATCH(index_lookup_by_pathnames_latest_in_timelist, appid, times, ntimes, nkeys, keys, found);
}

errinfo *index_lookup_by_pathnames_in_timelist(index_handle *h, uint32_t appid, int64_t *times,
                                               uint32_t ntimes, uint32_t nkeys, index_key_result *keys,
                                               uint32_t max, bxrfx_last **cursor, uint32_t *found)
{
    INDEX_DISPATCH(index_lookup_by_pathnames_in_timelist, appid, times, ntimes, nkeys, keys, max, cursor,
                   found);
}

errinfo *index_lookup_by_multi_keys(index_handle *h, bxrfx6_multi_query *q, bxrfx_last **cursor,
                                    bxrfx6_multi_lookup_res *res)
{
    INDEX_DISPATCH(index_lookup_by_multi_keys, q, cursor, res);
}

/* ---- connection-level operations ---- */

errinfo *index_rmhost(CLIENT *clnt, const char *client)
{
    return is_zq_connection(clnt) ? index_rmhost_zq() : index_rmhost_sd(clnt, client);
}

errinfo *index_crossck(CLIENT *clnt, const char *client)
{
    return is_zq_connection(clnt) ? index_crossck_zq() : index_crossck_sd(clnt, client);
}

errinfo *index_info(CLIENT *clnt, const char *client, uint32_t appid, bxrfx_query *q, bxrfx_stat *st)
{
    return is_zq_connection(clnt) ? index_info_zq() : index_info_sd(clnt, client, appid, q, st);
}

errinfo *index_flush(CLIENT *clnt, const char *client)
{
    return is_zq_connection(clnt) ? index_flush_zq() : index_flush_sd(clnt, client);
}

namespace
{
// The thread block's index session is released here when its thread ends.
void index_slot_destroy(bxr_t *t)
{
    index_free_handle(t->bxr_sc.index_handle);
    t->bxr_sc.index_handle = nullptr;
}
const bool index_slot_registered = (bxr_register_slot(BXR_SLOT_INDEX, {nullptr, index_slot_destroy}), true);
} // namespace
