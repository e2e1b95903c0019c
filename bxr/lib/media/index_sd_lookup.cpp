/*
** The index daemon back end, continued: the lookups that ask about many keys
** or many times in one request (multikey_lookup_by_range), and the
** maintenance operations on a connection, purge among them.
*/
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/index_sd.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/resdb/serverhost.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_time.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <vector>

using mmdbxdr::thunk;

static const char *text_of(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

static void free_multi(bxrfx6_multi_lookup_res *r)
{
    __krzm_xdr_free(thunk<bxrfx6_multi_lookup_res, xdr_bxrfx6_multi_lookup_res>, r);
    memset(r, 0, sizeof *r);
}

static void free_recs(idxrec6a *a)
{
    __krzm_xdr_free(thunk<idxrec6a, xdr_idxrec6a>, a);
    a->idxrec6a_len = 0;
    a->idxrec6a_val = nullptr;
}

void index_key_results_clear(index_key_result *keys, uint32_t nkeys)
{
    if (keys == nullptr) return;
    for (uint32_t i = 0; i < nkeys; i++)
        free_recs(&keys[i].ikr_recs);
}

/* Appends the records of from to to (from emptied); 0 when the array cannot grow. */
static int append_recs(idxrec6a *to, idxrec6a *from)
{
    if (from->idxrec6a_len == 0) return 1;
    if (to->idxrec6a_val == nullptr) {
        *to = *from;
    } else {
        size_t n = (size_t)to->idxrec6a_len + from->idxrec6a_len;
        idxrec6p *grown = (idxrec6p *)realloc(to->idxrec6a_val, n * sizeof *grown);
        if (grown == nullptr) return 0;
        memcpy(grown + to->idxrec6a_len, from->idxrec6a_val, from->idxrec6a_len * sizeof *grown);
        free(from->idxrec6a_val);
        to->idxrec6a_val = grown;
        to->idxrec6a_len = (uint32_t)n;
    }
    from->idxrec6a_len = 0;
    from->idxrec6a_val = nullptr;
    return 1;
}

static uint32_t entries_with_records(const index_key_result *keys, uint32_t nkeys)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < nkeys; i++)
        if (keys[i].ikr_recs.idxrec6a_len > 0) n++;
    return n;
}

errinfo *index_lookup_by_multi_keys_sd(index_handle *h, bxrfx6_multi_query *q, bxrfx_last **cursor,
                                       bxrfx6_multi_lookup_res *res)
{
    if (h == nullptr || h->clnt == nullptr) return err_set(1, EBADF);
    if (q == nullptr || res == nullptr || q->qtimes.qtimes_len > BXRFX6_MAX_QTIMES) return err_set(1, EINVAL);
    bxrfx_handle b = {h->sess_word, (char *)h->sess_data};
    for (;;) {
        errinfo *e = nullptr;
        if (clntbxrfx_multikey_lookup_by_range_6_6(b, q, cursor != nullptr ? *cursor : nullptr, h->clnt,
                                                   res) == nullptr) {
            e = clnt_geterrinfo(h->clnt, nullptr);
        } else if (res->status != BXRSTATUS_OK) {
            e = err_dup(&res->err);
            free_multi(res);
        } else {
            if (cursor != nullptr) {
                free(*cursor);
                *cursor = res->last;
            } else {
                free(res->last);
            }
            res->last = nullptr;
            return nullptr;
        }
        if (!index_sd_retry_now(e)) return e;
    }
}

errinfo *index_get_last_rec6_sd(index_handle *h, int64_t savetime, idxrec6 **rec)
{
    if (rec == nullptr) return err_set(1, EINVAL);
    *rec = nullptr;
    bxr_t *t = get_bxr_t_varp();
    bxrfx6_qtime qt;
    memset(&qt, 0, sizeof qt);
    qt.match = BXRFX_TM_EQ;
    qt.time = savetime;
    bxrfx6_multi_query q;
    memset(&q, 0, sizeof q);
    q.appid = t != nullptr ? (uint32_t)t->appid : 0;
    q.keys.type = LOOKUP_TYPE_NOKEYS;
    q.max_recs = 1;
    q.qtimes.qtimes_len = 1;
    q.qtimes.qtimes_val = &qt;
    bxrfx6_multi_lookup_res res;
    errinfo *e = index_lookup_by_multi_keys_sd(h, &q, nullptr, &res);
    if (e != nullptr) return e;
    idxrec6a *got = nullptr;
    if (res.res.res_len > 0 && res.res.res_val[0].status == BXRSTATUS_OK) got = &res.res.res_val[0].recs;
    uint32_t n = got != nullptr ? got->idxrec6a_len : 0;
    time64_t when = savetime;
    if (n == 0) {
        e = msg_create(
            93899, 55000,
            "File index query returned no records while querying for last file with savetime %s.\n",
            STX_KIND_TIME, kp_ts_ctime(&when));
    } else if (n > 1) {
        char got_text[16];
        snprintf(got_text, sizeof got_text, "%u", n);
        e = msg_create(93900, 55000,
                       "File index returned too many records while querying for last file with savetime %s, "
                       "expected 1 received %u.\n",
                       STX_KIND_TIME, kp_ts_ctime(&when), STX_KIND_UINT, got_text);
    } else {
        *rec = got->idxrec6a_val[0];
        got->idxrec6a_val[0] = nullptr;
    }
    free_multi(&res);
    return e;
}

/* The time conditions of a time list, one of match 1 per time. */
static std::vector<bxrfx6_qtime> equal_times(const int64_t *times, uint32_t n)
{
    std::vector<bxrfx6_qtime> v(n);
    for (uint32_t i = 0; i < n; i++) {
        memset(&v[i], 0, sizeof v[i]);
        v[i].match = BXRFX_TM_EQ;
        v[i].time = times[i];
    }
    return v;
}

static bxrfx6_qtime range_time(int64_t first, int64_t last)
{
    bxrfx6_qtime qt;
    memset(&qt, 0, sizeof qt);
    qt.match = BXRFX_TM_RANGE;
    qt.range.first = first;
    qt.range.last = last;
    return qt;
}

/* A prefix lookup of key under the time conditions qt (n of them); its first result into key. */
static errinfo *prefix_lookup(index_handle *h, uint32_t appid, bxrfx6_qtime *qt, uint32_t n,
                              index_key_result *key, uint32_t level, int levelcmp, uint32_t max,
                              bxrfx_last **cursor)
{
    free_recs(&key->ikr_recs);
    bxrfx6_multi_query q;
    memset(&q, 0, sizeof q);
    q.appid = appid;
    q.keys.type = LOOKUP_TYPE_PREFIX;
    q.keys.level = level;
    q.keys.level_comp = levelcmp;
    q.keys.keys.keys_len = 1;
    q.keys.keys.keys_val = &key->ikr_key;
    q.max_recs = max;
    q.qtimes.qtimes_len = n;
    q.qtimes.qtimes_val = qt;
    bxrfx6_multi_lookup_res res;
    errinfo *e = index_lookup_by_multi_keys_sd(h, &q, cursor, &res);
    if (e != nullptr) return e;
    if (res.res.res_len > 0 && res.res.res_val[0].status == BXRSTATUS_OK) {
        key->ikr_recs = res.res.res_val[0].recs;
        res.res.res_val[0].recs.idxrec6a_len = 0;
        res.res.res_val[0].recs.idxrec6a_val = nullptr;
    }
    free_multi(&res);
    return nullptr;
}

static int prefix_args_ok(const index_key_result *key, uint32_t level, int levelcmp, uint32_t max)
{
    return key != nullptr && (level != 0 || levelcmp == 3) && max >= 1 && max <= INDEX_SD_MAX_PREFIX_RECS;
}

errinfo *index_lookup_by_prefix_in_timerange_sd(index_handle *h, uint32_t appid, int64_t first, int64_t last,
                                                index_key_result *key, uint32_t level, int levelcmp,
                                                uint32_t max, bxrfx_last **cursor)
{
    if (!prefix_args_ok(key, level, levelcmp, max)) return err_set(1, EINVAL);
    bxrfx6_qtime qt = range_time(first, last);
    errinfo *e = prefix_lookup(h, appid, &qt, 1, key, level, levelcmp, max, cursor);
    if (e != nullptr) err_print(e);
    return e;
}

errinfo *index_lookup_by_prefix_in_timelist_sd(index_handle *h, uint32_t appid, int64_t *times,
                                               uint32_t ntimes, index_key_result *key, uint32_t level,
                                               int levelcmp, uint32_t max, bxrfx_last **cursor)
{
    if (!prefix_args_ok(key, level, levelcmp, max) || times == nullptr || ntimes == 0 ||
        ntimes > BXRFX6_MAX_QTIMES)
        return err_set(1, EINVAL);
    std::vector<bxrfx6_qtime> qt = equal_times(times, ntimes);
    return prefix_lookup(h, appid, qt.data(), ntimes, key, level, levelcmp, max, cursor);
}

/*
** One request by a list of keys: the keys of the entries listed in which
** (their entries' records kept), result i appended to entry which[i].
*/
static errinfo *keys_lookup(index_handle *h, uint32_t appid, const std::vector<uint32_t> &which,
                            index_key_result *keys, int ret_type, uint32_t max, bxrfx6_qtime *qt,
                            uint32_t nqt, bxrfx_last **cursor)
{
    std::vector<bxrfx6_filter_key> fk(which.size());
    for (size_t i = 0; i < which.size(); i++)
        fk[i] = keys[which[i]].ikr_key;
    bxrfx6_multi_query q;
    memset(&q, 0, sizeof q);
    q.appid = appid;
    q.keys.type = LOOKUP_TYPE_KEYS;
    q.keys.keys.keys_len = (uint32_t)fk.size();
    q.keys.keys.keys_val = fk.data();
    q.keys.ret_type = ret_type;
    q.max_recs = max;
    q.qtimes.qtimes_len = nqt;
    q.qtimes.qtimes_val = qt;
    bxrfx6_multi_lookup_res res;
    errinfo *e = index_lookup_by_multi_keys_sd(h, &q, cursor, &res);
    if (e != nullptr) return e;
    // Only the results the reply carries, and never more than the keys sent.
    size_t n = res.res.res_len < which.size() ? res.res.res_len : which.size();
    for (size_t i = 0; i < n && e == nullptr; i++) {
        bxrfx6_one_lookup_res *one = &res.res.res_val[i];
        if (one->status != BXRSTATUS_OK) continue;
        if (!append_recs(&keys[which[i]].ikr_recs, &one->recs)) e = err_set(1, ENOMEM);
    }
    free_multi(&res);
    return e;
}

static std::vector<uint32_t> all_entries(uint32_t nkeys)
{
    std::vector<uint32_t> v(nkeys);
    for (uint32_t i = 0; i < nkeys; i++)
        v[i] = i;
    return v;
}

/* The time-range lookups by path names: every key in one request. */
static errinfo *pathnames_range(index_handle *h, uint32_t appid, int64_t first, int64_t last, uint32_t nkeys,
                                index_key_result *keys, uint32_t want, int ret_type, bxrfx_last **cursor,
                                uint32_t *found)
{
    for (uint32_t i = 0; i < nkeys; i++) {
        keys[i].ikr_want = want;
        free_recs(&keys[i].ikr_recs);
    }
    bxrfx6_qtime qt = range_time(first, last);
    errinfo *e = keys_lookup(h, appid, all_entries(nkeys), keys, ret_type, want, &qt, 1, cursor);
    if (e != nullptr && e->code % 1000 != 10) err_print(e);
    if (found != nullptr) *found = e == nullptr ? entries_with_records(keys, nkeys) : 0;
    return e;
}

errinfo *index_lookup_by_pathnames_in_timerange_sd(index_handle *h, uint32_t appid, int64_t first,
                                                   int64_t last, uint32_t nkeys, index_key_result *keys,
                                                   uint32_t max, bxrfx_last **cursor, uint32_t *found)
{
    if (found != nullptr) *found = 0;
    if (nkeys == 0 || keys == nullptr || max < 1 || max > INDEX_SD_MAX_PATH_RECS || cursor == nullptr)
        return err_set(1, EINVAL);
    return pathnames_range(h, appid, first, last, nkeys, keys, max, LOOKUP_RET_ALL, cursor, found);
}

errinfo *index_lookup_by_pathnames_latest_in_timerange_sd(index_handle *h, uint32_t appid, int64_t first,
                                                          int64_t last, uint32_t nkeys,
                                                          index_key_result *keys, uint32_t *found)
{
    if (found != nullptr) *found = 0;
    if (nkeys == 0 || keys == nullptr) return err_set(1, EINVAL);
    return pathnames_range(h, appid, first, last, nkeys, keys, 1, LOOKUP_RET_LATEST, nullptr, found);
}

errinfo *index_lookup_by_pathnames_in_timelist_sd(index_handle *h, uint32_t appid, int64_t *times,
                                                  uint32_t ntimes, uint32_t nkeys, index_key_result *keys,
                                                  uint32_t max, bxrfx_last **cursor, uint32_t *found)
{
    if (found != nullptr) *found = 0;
    if (times == nullptr || ntimes == 0 || nkeys == 0 || keys == nullptr || max < 1 ||
        max > INDEX_SD_MAX_PATH_RECS || cursor == nullptr)
        return err_set(1, EINVAL);
    for (uint32_t i = 0; i < nkeys; i++) {
        keys[i].ikr_want = max;
        free_recs(&keys[i].ikr_recs);
    }
    std::vector<uint32_t> every = all_entries(nkeys);
    for (uint32_t at = 0; at < ntimes; at += BXRFX6_MAX_QTIMES) {
        uint32_t n = ntimes - at < BXRFX6_MAX_QTIMES ? ntimes - at : BXRFX6_MAX_QTIMES;
        std::vector<bxrfx6_qtime> qt = equal_times(times + at, n);
        errinfo *e = keys_lookup(h, appid, every, keys, LOOKUP_RET_ALL, max, qt.data(), n, cursor);
        if (e != nullptr) {
            index_key_results_clear(keys, nkeys);
            return e;
        }
    }
    if (found != nullptr) *found = entries_with_records(keys, nkeys);
    return nullptr;
}

errinfo *index_lookup_by_pathnames_latest_in_timelist_sd(index_handle *h, uint32_t appid, int64_t *times,
                                                         uint32_t ntimes, uint32_t nkeys,
                                                         index_key_result *keys, uint32_t *found)
{
    if (found != nullptr) *found = 0;
    if (times == nullptr || ntimes == 0 || nkeys == 0 || keys == nullptr) return err_set(1, EINVAL);
    for (uint32_t i = 0; i < nkeys; i++) {
        keys[i].ikr_want = 1;
        free_recs(&keys[i].ikr_recs);
    }
    for (uint32_t at = 0; at < ntimes; at += BXRFX6_MAX_QTIMES) {
        std::vector<uint32_t> pending;
        for (uint32_t i = 0; i < nkeys; i++)
            if (keys[i].ikr_recs.idxrec6a_len == 0) pending.push_back(i);
        if (pending.empty()) break;
        uint32_t n = ntimes - at < BXRFX6_MAX_QTIMES ? ntimes - at : BXRFX6_MAX_QTIMES;
        std::vector<bxrfx6_qtime> qt = equal_times(times + at, n);
        errinfo *e = keys_lookup(h, appid, pending, keys, LOOKUP_RET_LATEST, 1, qt.data(), n, nullptr);
        if (e != nullptr) {
            index_key_results_clear(keys, nkeys);
            return e;
        }
    }
    if (found != nullptr) *found = entries_with_records(keys, nkeys);
    return nullptr;
}

/* ---- maintenance on a connection ---- */

/*
** A bxrstat request on a connection, repeated after 5 s while the daemon is
** busy and at once while its failure may be retried at once. busy_refused,
** when set, ends a busy wait with its error instead.
*/
template <typename F, typename B> static errinfo *maintain(CLIENT *clnt, F stub, B busy_refused)
{
    if (clnt == nullptr) return err_set(1, EBADF);
    for (;;) {
        bxrstat r;
        errinfo *e = nullptr;
        if (stub(&r) == nullptr) {
            e = clnt_geterrinfo(clnt, nullptr);
        } else if (r.status != BXRSTATUS_OK) {
            int busy = index_sd_busy(&r.err);
            e = err_dup(&r.err);
            __krzm_xdr_free(thunk<bxrstat, xdr_bxrstat>, &r);
            if (busy) {
                errinfo *refused = busy_refused();
                if (refused != nullptr) return refused;
                if (KP_DEBUG_ON(1)) debugprintf("Index busy. sleeping...\n");
                index_sd_pause(5);
                continue;
            }
        } else {
            __krzm_xdr_free(thunk<bxrstat, xdr_bxrstat>, &r);
            return nullptr;
        }
        if (!index_sd_retry_now(e)) return e;
    }
}

errinfo *index_rmhost_sd(CLIENT *clnt, const char *client)
{
    char *name = (char *)(client != nullptr ? client : "");
    return maintain(
        clnt, [&](bxrstat *r) { return clntbxrfx_delete_client_6_6(name, clnt, r); },
        [&]() -> errinfo * {
            const char *server = bxr_getserverhost();
            if (server != nullptr && strcasecmp(server, name) == 0)
                return msg_create(3974, 35017, "Use catrevive to recover the server's index");
            return nullptr;
        });
}

errinfo *index_crossck_sd(CLIENT *clnt, const char *client)
{
    char *name = (char *)(client != nullptr ? client : "");
    return maintain(
        clnt, [&](bxrstat *r) { return clntbxrfx_manage_6_6(name, BXRFXMANAGE_CROSSCHECK, clnt, r); },
        []() -> errinfo * { return nullptr; });
}

errinfo *index_info_sd(CLIENT *clnt, const char *client, uint32_t appid, bxrfx_query *q, bxrfx_stat *st)
{
    if (clnt == nullptr) return err_set(1, EBADF);
    if (q == nullptr || st == nullptr) return err_set(1, EINVAL);
    bxrfx6_query q6;
    memset(&q6, 0, sizeof q6);
    q6.path = q->name;
    q6.fid = q->fid;
    q6.appid = appid;
    q6.qtime.match = q->qtime.match;
    q6.qtime.time = q->qtime.time;
    char *name = (char *)(client != nullptr ? client : "");
    for (;;) {
        bxrfx6_info_res r;
        errinfo *e = nullptr;
        if (clntbxrfx_info_6_6(name, &q6, clnt, &r) == nullptr) {
            e = clnt_geterrinfo(clnt, nullptr);
        } else if (r.status != BXRSTATUS_OK) {
            int busy = index_sd_busy(&r.err);
            e = err_dup(&r.err);
            __krzm_xdr_free(thunk<bxrfx6_info_res, xdr_bxrfx6_info_res>, &r);
            if (busy) {
                if (KP_DEBUG_ON(1)) debugprintf("Index busy. sleeping...\n");
                index_sd_pause(5);
                continue;
            }
        } else {
            *st = r.stat;
            __krzm_xdr_free(thunk<bxrfx6_info_res, xdr_bxrfx6_info_res>, &r);
            return nullptr;
        }
        if (!index_sd_retry_now(e)) return e;
    }
}

errinfo *index_flush_sd(CLIENT *clnt, const char *client)
{
    if (clnt == nullptr) return err_set(1, EBADF);
    char *name = (char *)(client != nullptr ? client : "");
    for (;;) {
        if (clntbxrfx_flush_5(name, clnt)) return nullptr;
        errinfo *e = clnt_geterrinfo(clnt, nullptr);
        if (!index_sd_busy(e)) return e;
    }
}

/* Purges one client's run of nodes [first, end) over a fresh connection; 0 when the connection failed. */
static int purge_client(const char *host, purgelist_node *first, purgelist_node *end,
                        errinfo *(*connect)(const char *, CLIENT **, int))
{
    CLIENT *clnt = nullptr;
    errinfo *e = connect(host, &clnt, 3);
    if (e != nullptr) {
        msg_print(86788, e->code, MSG_DEST_STDERR, "Cannot connect to bxrindexd for purge: %s\n",
                  STX_KIND_ERRTEXT, text_of(e));
        clnt_destroy_with_auth(&clnt);
        return 0;
    }
    index_handle *h = nullptr;
    e = index_start_sd(clnt, first->name, 0, BXRFX_STYPE_PURGE, 1, &h);
    if (e != nullptr) {
        if (e->code / 10000 == 1 && e->code % 1000 == 2) {
            if (KP_DEBUG_ON(1)) debugprintf("index %s doesn't exist, skipping purge\n", first->name);
        } else {
            msg_print(86789, e->code, MSG_DEST_STDERR, "Cannot purge saveset from index '%s': %s\n",
                      STX_KIND_HOST, first->name, STX_KIND_ERRTEXT, text_of(e));
        }
    } else {
        errinfo *fail = nullptr;
        for (purgelist_node *n = first; n != end && fail == nullptr; n = n->next) {
            bxrfx_times times = {n->count, (int64_t *)n->items};
            fail = index_delete_ss_sd(h, times, 0);
        }
        if (fail != nullptr) {
            msg_print(86789, fail->code, MSG_DEST_STDERR, "Cannot purge saveset from index '%s': %s\n",
                      STX_KIND_HOST, first->name, STX_KIND_ERRTEXT, text_of(fail));
            (void)index_end_sd(h, BXRFX_ENDOP_FAILED);
        } else if ((e = index_end_sd(h, BXRFX_ENDOP_PURGE)) != nullptr) {
            msg_print(86790, e->code, MSG_DEST_STDERR, "Cannot commit purge to index '%s': %s\n",
                      STX_KIND_HOST, first->name, STX_KIND_ERRTEXT, text_of(e));
        }
    }
    clnt_destroy_with_auth(&clnt);
    return 1;
}

void index_purge_sd(const char *server, purgelist_node *list)
{
    if (list == nullptr) return;
    char host[65] = "";
    if (server != nullptr && *server != '\0')
        kp_strlcpy(host, server, sizeof host);
    else if (kp_gethostname(host, sizeof host) != 0)
        return;
    for (purgelist_node *n = list; n != nullptr;) {
        purgelist_node *end = n->next;
        while (end != nullptr && strcasecmp(end->name, n->name) == 0)
            end = end->next;
        if (!purge_client(host, n, end, index_sd_connector())) return;
        n = end;
    }
}
