/*
** Save-set queries of the media-database client over the thread's
** connection: raw queries in the record-reply pattern, batches of ids and
** times, paged ranges, the time-limited get_ wrappers, the save-set cache and
** the record predicates.
*/
#include "bxr/lib/media/mmdb_ss.h"

#include "bxr/lib/media/mmdb_clnt.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/media/mmdb_ixname.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_si.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_msgprint.h"

#include <algorithm>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <vector>

namespace
{

char *mut(const char *s)
{
    return const_cast<char *>(s);
}

// Tests for a code from 20000 to 29999 whose last three digits are number: with number 10, the
// codes 20010 and 25010 match and 85010 does not. A null error matches nothing.
int is_rpc_number(const errinfo *e, int number)
{
    return e != nullptr && e->code >= 20000 && e->code <= 29999 && e->code % 1000 == number;
}

/* Server-independent when the switch is on or the connection is the appliance's. */
bool si_mode(mif_t *m)
{
    // The switch alone does not prove that the connection is the appliance's. Callers therefore
    // run krzm_mmdb_auth and then ask mmdb_on_appliance again; when that says no, they go on with
    // the ordinary server calls.
    return m->server_independent != 0 || mmdb_on_appliance(m);
}

/* Slices of at most MMDB_ID_BATCH values, appended in order; a failing slice voids the whole answer. */
template <typename T, typename F> ss_lst *sliced(uint32_t count, const T *vals, F one)
{
    // A count that fits one batch, zero included, goes straight through as a single call.
    if (count <= MMDB_ID_BATCH) return one(count, vals);
    mif_t *m = get_mif_t_varp();
    ss_lst *all = nullptr;
    for (uint32_t off = 0; off < count; off += MMDB_ID_BATCH) {
        // The last slice takes what is left: with a batch of B, a count of 2B + 5 is asked as B, B
        // and 5.
        uint32_t n = std::min<uint32_t>(MMDB_ID_BATCH, count - off);
        ss_lst *l = one(n, vals + off);
        if (l == nullptr) {
            // Null has two meanings here. With an error in m the records gathered so far are
            // dropped, so no caller takes a partial answer for a full one; without an error the
            // slice merely matched nothing and the next one is asked.
            if (mmdb_err_of(m) != nullptr) {
                ss_lst_free(all);
                return nullptr;
            }
            continue;
        }
        ss_lst_append(&all, l);
    }
    return all;
}

void sort_list(ss_lst **place, int (*cmp)(const ss_lst *, const ss_lst *))
{
    std::vector<ss_lst *> nodes;
    for (ss_lst *n = *place; n != nullptr; n = n->next)
        nodes.push_back(n);
    // The sort is stable, so nodes that cmp calls equal keep the order in which they arrived.
    std::stable_sort(nodes.begin(), nodes.end(), [cmp](ss_lst *a, ss_lst *b) { return cmp(a, b) < 0; });
    // The nodes are relinked in sorted order, and the last link must then be cut: the node that
    // ends up last may still point to one now before it, which would make a loop. An empty list
    // comes out as null.
    ss_lst **link = place;
    for (ss_lst *n : nodes) {
        *link = n;
        link = &n->next;
    }
    *link = nullptr;
}

const char *value(const ss_t *ss, const char *name)
{
    return ss != nullptr ? attrlist_getvalue(ss->ss_al, name) : nullptr;
}

// The comparison is exact: "yes" or "YES" does not count, nor does a missing attribute.
bool is_yes(const char *v)
{
    return v != nullptr && strcmp(v, "Yes") == 0;
}

// Gives ss_free the untyped signature that the cache entries keep in free_rec.
void cache_free_ss(void *p)
{
    ss_free((ss_t *)p);
}

} // namespace

/* ---- by id ---- */

ss_lst *fetchss_ids_internal(uint32_t count, const ssid_t *ids, bool_t flag, int cover)
{
    // The shared path of the four fetches by id: cover picks the cover-set call or the plain
    // save-set call, and everything else is the same for both.
    mif_t *m = get_mif_t_varp();
    if (si_mode(m)) {
        if (!krzm_mmdb_auth(m)) {
            char t[KPUI_STRING_SIZE];
            if (Debug > 0 || (KpTrace & 0x1) != 0)
                debugprintf("fetchss_ids_internal failed ssid %s len %u\n",
                            count > 0 && ids != nullptr ? kpui_to_string(&ids[0], t, 1) : "", count);
            return nullptr;
        }
        // This test has to follow krzm_mmdb_auth, since only then is the connection settled that
        // decides between the appliance's catalogue and the server.
        if (mmdb_on_appliance(m)) return si_fetchss_ids(m, count, ids);
    }
    // The retry pattern sits inside the slicing, so a reconnect repeats the slice that failed and
    // not the ones already fetched.
    return sliced(count, ids, [flag, cover](uint32_t n, const ssid_t *slice) {
        return mmdb_record_reply<ss_lst>([&](mif_t *mm) {
            // The argument borrows the caller's ids without copying them; they must stay in place
            // until the call returns.
            ssids_t arg = {n, const_cast<ssid_t *>(slice)};
            ss_rslt res;
            ss_rslt *r = cover ? clntmmdb_fetchcvr_id6_6({arg, flag}, mm->clnt, &res)
                               : clntmmdb_fetchss_id6_6({arg, flag}, mm->clnt, &res);
            return ss_rslt_to_sl(mm, r);
        });
    });
}

ss_lst *fetchss_ids(uint32_t count, const ssid_t *ids, bool_t flag)
{
    return fetchss_ids_internal(count, ids, flag, 0);
}

ss_t *fetchss_id(const ssid_t *id, bool_t flag)
{
    // At most one record is wanted, so the rest of the reply's list is freed here and the caller
    // owns just the record.
    return ss_lst_take_first(fetchss_ids_internal(1, id, flag, 0));
}

ss_lst *fetchcvr_ids(uint32_t count, const ssid_t *ids, bool_t flag)
{
    return fetchss_ids_internal(count, ids, flag, 1);
}

ss_t *fetchcvr_id(const ssid_t *id, bool_t flag)
{
    if (Debug > 1 || (KpTrace & 0x2) != 0) {
        char t[KPUI_STRING_SIZE];
        debugprintf("In fetchcvr_id func: fetching the details of save set ID %s\n",
                    id != nullptr ? kpui_to_string(id, t, 1) : "");
    }
    return ss_lst_take_first(fetchss_ids_internal(1, id, flag, 1));
}

namespace
{
struct id_ctx {
    char text[KPUI_STRING_SIZE];
};
errinfo *ss_notfound(void *c)
{
    return msg_create(86875, 85004, "Save-set ID '%s' is not in media database.", STX_KIND_TEXT,
                      ((id_ctx *)c)->text);
}
// The new error keeps the code of its cause, so callers can still decide by code. The cause stays
// with mmdb_timed_get, which frees it after this returns.
errinfo *ss_wrap(errinfo *e, void *c)
{
    return msg_create(145345, e->code, "Unable to query save set %s: %s", STX_KIND_TEXT, ((id_ctx *)c)->text,
                      STX_KIND_ERRINFO, e);
}
} // namespace

errinfo *get_ss(const ssid_t *id, ss_t **out, bool_t flag, int limit)
{
    if (id == nullptr)
        return msg_create(86873, 13022,
                          "Unable to get a save-set by save-set ID: the save-set ID is missing.");
    if (out == nullptr)
        return msg_create(86874, 13022,
                          "Unable to get a save-set by save-set ID: the save-set pointer is missing.");
    // The id is turned into text once, and that text serves the retry label and both messages. It
    // lives on this stack frame, which outlasts the callbacks.
    id_ctx c;
    kpui_to_string(id, c.text, 1);
    char label[MMDB_LABEL_MAX + 1];
    snprintf(label, sizeof label, "get_ss %s", c.text);
    *out = nullptr;
    // The 4 is the error number to pass through: a final error such as 85004 (between 80000 and
    // 89999, ending in 004) comes back unchanged, while others are wrapped with the save-set ID.
    // The query assigns *out on every try, so it is null whenever an error is returned.
    return mmdb_timed_get(
        label, limit, 4, [&] { return (*out = fetchss_id(id, flag)) != nullptr; },
        [&] { return ss_notfound(&c); }, [&](errinfo *e) { return ss_wrap(e, &c); });
}

/* ---- by client and name ---- */

namespace
{
ss_lst *call_name6(mif_t *m, int all, const char *client, const char *name, attrlist attrs, time64_t time,
                   int level, bool_t flag)
{
    ss_rslt res;
    return ss_rslt_to_sl(
        m, clntmmdb_fetchss_name6_6({all, mut(client), mut(name), attrs, time, level, flag}, m->clnt, &res));
}
} // namespace

ss_lst *fetchss_name_attr(int all, const char *client, const char *name, time64_t time, int level,
                          attrlist attrs, bool_t flag)
{
    // One call is enough once all is off or a client, name or time narrows the query. Attributes,
    // level and flag do not count as narrowing: a query with only those still goes client by
    // client below.
    if (!all || client != nullptr || name != nullptr || time != 0) {
        // The converted name is used again if the call is repeated, so it is freed only after
        // mmdb_record_reply has finished.
        char *conv = ix_ssname_to_id(name);
        ss_lst *l = mmdb_record_reply<ss_lst>(
            [&](mif_t *m) { return call_name6(m, all, client, conv, attrs, time, level, flag); });
        free(conv);
        return l;
    }
    // Without a filter the clients are listed first and then asked for one at a time, so each
    // reply holds the save sets of a single client. The whole walk is one attempt for the retry
    // pattern: a repetition starts again from the client list.
    return mmdb_record_reply<ss_lst>([&](mif_t *m) -> ss_lst * {
        ss_rslt res;
        ss_lst *clients = ss_rslt_to_sl(m, clntmmdb_enumss_name6_6({nullptr, nullptr}, m->clnt, &res));
        ss_lst *gathered = nullptr;
        for (ss_lst *n = clients; n != nullptr && n->ss != nullptr; n = n->next) {
            // An absent host arrives as the empty text, which would ask for every client again.
            if (n->ss->ss_host == nullptr || *n->ss->ss_host == '\0') {
                msg_print(114984, 82002, MSG_DEST_STDERR,
                          "Found the hostname missing in the save set while fetching the save sets from the "
                          "media database.\n");
                continue;
            }
            // A forced reconnect drops the connection only with an error: nothing partial is returned.
            ss_lst *l = m->clnt != nullptr ? call_name6(m, 1, n->ss->ss_host, nullptr, attrs, 0, level, flag)
                                           : nullptr;
            // A client without save sets gives null and no error, and the walk goes on. An error
            // or a lost connection drops everything gathered and leaves the decision on a
            // repetition to mmdb_record_reply.
            if (l == nullptr) {
                if (mmdb_err_of(m) != nullptr || m->clnt == nullptr) {
                    ss_lst_free(gathered);
                    gathered = nullptr;
                    break;
                }
                continue;
            }
            // The gathered list is hung behind the new one, so the append walks only the new
            // client's nodes and not the growing total. The result therefore runs backwards by
            // client: A, B, C come out as C, B, A.
            ss_lst_append(&l, gathered);
            gathered = l;
        }
        // The loop passes host names that belong to these records, so the client list may go only
        // after the last call.
        ss_lst_free(clients);
        return gathered;
    });
}

ss_lst *fetchss_name(int all, const char *client, const char *name, time64_t time, int level, bool_t flag)
{
    return fetchss_name_attr(all, client, name, time, level, nullptr, flag);
}

namespace
{
// Holds the caller's own pointers, either of which may be null; the message builders below check
// for that.
struct name_ctx {
    const char *client, *name;
};
errinfo *name_notfound(void *p)
{
    name_ctx *c = (name_ctx *)p;
    // The message names the narrowest criterion given: the save set first, then the client, else
    // neither.
    if (c->name != nullptr)
        return msg_create(86887, 82004, "Save-set '%s' is not in media database.", STX_KIND_TEXT, c->name);
    if (c->client != nullptr)
        return msg_create(101968, 82004, "Client '%s' is not in media database.", STX_KIND_TEXT, c->client);
    return msg_create(101969, 82004, "Media database query returned no results.");
}
errinfo *name_wrap(errinfo *e, void *p)
{
    name_ctx *c = (name_ctx *)p;
    return msg_create(145346, e->code, "Unable to query save set '%s:%s': %s", STX_KIND_TEXT,
                      c->client != nullptr ? c->client : "<NULL>", STX_KIND_TEXT,
                      c->name != nullptr ? c->name : "<NULL>", STX_KIND_ERRINFO, e);
}
} // namespace

errinfo *get_ss_byname(int all, const char *client, const char *name, time64_t time, int level,
                       attrlist attrs, ss_lst **out, bool_t flag, int limit)
{
    if (out == nullptr)
        return msg_create(86886, 13022,
                          "Unable to fetch the save-sets that match the given criteria: the pointer of the "
                          "save-set list is missing.");
    char label[MMDB_LABEL_MAX + 1];
    // A long name is cut to the label's size by snprintf; the messages use the full name from c.
    snprintf(label, sizeof label, "get_ss_byname %s", name != nullptr ? name : "<NULL>");
    name_ctx c = {client, name};
    *out = nullptr;
    return mmdb_timed_get(
        label, limit, 4,
        [&] { return (*out = fetchss_name_attr(all, client, name, time, level, attrs, flag)) != nullptr; },
        [&] { return name_notfound(&c); }, [&](errinfo *e) { return name_wrap(e, &c); });
}

/* ---- by save time ---- */

ss_lst *fetchss_times(const char *client, uint32_t count, const int64_t *times, bool_t flag)
{
    mif_t *m = get_mif_t_varp();
    // The appliance is tried first, as in the fetch by ids; if the connection turns out to be a
    // server's, the call goes on below.
    if (si_mode(m)) {
        if (!krzm_mmdb_auth(m)) return nullptr;
        if (mmdb_on_appliance(m)) return si_fetchss_times(m, client, count, times);
    }
    return sliced(count, times, [&](uint32_t n, const int64_t *slice) {
        return mmdb_record_reply<ss_lst>([&](mif_t *mm) {
            times64_t arg = {n, const_cast<int64_t *>(slice)};
            ss_rslt res;
            // An empty client name is treated like null: both ask for the times across all
            // clients.
            if (client != nullptr && *client != '\0')
                return ss_rslt_to_sl(mm, clntmmdb_fetchss_time6_6({mut(client), arg, flag}, mm->clnt, &res));
            ss_rslt *r = clntmmdb_fetchss_time_any_client_6({arg, nullptr, flag}, mm->clnt, &res);
            // No reply to the any-client call may mean that the server does not offer it. Only an
            // RPC error ending in 010 leads to the second call, which sends a null client. After
            // other failures r stays null, and ss_rslt_to_sl turns the handle's error into the
            // thread's.
            if (r == nullptr) {
                errinfo *e = clnt_geterrinfo(mm->clnt, nullptr);
                // The answer is kept in a flag because the error is freed before it is used.
                bool unavailable = is_rpc_number(e, 10);
                err_free(e);
                if (unavailable) r = clntmmdb_fetchss_time6_6({nullptr, arg, flag}, mm->clnt, &res);
            }
            return ss_rslt_to_sl(mm, r);
        });
    });
}

ss_t *fetchss_time(const char *client, time64_t time, bool_t flag)
{
    // Unlike fetchss_times, this needs a client. The refusal is put into the thread's error, since
    // the return value can only say null.
    if (client == nullptr || *client == '\0') {
        char t[64];
        errinfo *e = msg_create(145084, 13022,
                                "Cannot fetch a save set by savetime '%s': no client host name is specified.",
                                STX_KIND_TEXT, prntime(t, sizeof t, time));
        mmdb_set_err(get_mif_t_varp(), e);
        err_free(e);
        return nullptr;
    }
    // The batch call takes an array of int64_t, so the time is copied into one and its address is
    // passed with count 1.
    int64_t t = time;
    return ss_lst_take_first(fetchss_times(client, 1, &t, flag));
}

namespace
{
struct time_ctx {
    char text[64];
};
errinfo *time_notfound(void *p)
{
    return msg_create(31991, 85004, "savetime %s not in media db", STX_KIND_TEXT, ((time_ctx *)p)->text);
}
errinfo *time_wrap(errinfo *e, void *p)
{
    return msg_create(145347, e->code, "Unable to query save set time %s: %s", STX_KIND_TEXT,
                      ((time_ctx *)p)->text, STX_KIND_ERRINFO, e);
}
} // namespace

errinfo *get_ss_bytime(const char *client, time64_t time, ss_t **out, bool_t flag, int limit)
{
    if (out == nullptr)
        return msg_create(86888, 13022,
                          "Unable to fetch save-set by its save time: the save-set pointer is missing.");
    time_ctx c;
    // The printed time is kept for the label and for both messages, as with the ID in get_ss.
    prntime(c.text, sizeof c.text, time);
    char label[MMDB_LABEL_MAX + 1];
    snprintf(label, sizeof label, "get_ss_bytime (savetime: %s)", c.text);
    *out = nullptr;
    return mmdb_timed_get(
        label, limit, 4, [&] { return (*out = fetchss_time(client, time, flag)) != nullptr; },
        [&] { return time_notfound(&c); }, [&](errinfo *e) { return time_wrap(e, &c); });
}

ss_t *fetchss_prev(const ssid_t *id)
{
    // A null id is sent as the zero id, so the argument always points to a real one.
    ssid_t zero = Zero_kpui;
    return mmdb_record_reply<ss_t>([&](mif_t *m) {
        ss_rslt res;
        return ss_rslt_to_ss(
            m, clntmmdb_fetchss_prev6_6({const_cast<ssid_t *>(id != nullptr ? id : &zero)}, m->clnt, &res));
    });
}

/* ---- by range ---- */

void update_range_info(int more, const ss_lst *list, mmdb_range *range, ssid_t *start)
{
    // Finds the last node that holds a record, as the next page starts from there. Without one, or
    // with range or start missing, nothing is changed and the caller's position stays.
    const ss_t *last = nullptr;
    for (; list != nullptr; list = list->next)
        if (list->ss != nullptr) last = list->ss;
    if (last == nullptr || range == nullptr || start == nullptr) return;
    // With a last record at time 1000, "more after" resumes at 1001 with a zero id. "More at the
    // same time" resumes at 1000 and passes that record's id, so that the remaining save sets of
    // that second are not skipped. Other values of more leave range and start alone.
    if (more == MMDB_MORE_AFTER) {
        range->mr_start = last->ss_time + 1;
        *start = Zero_kpui;
    } else if (more == MMDB_MORE_SAMETIME) {
        range->mr_start = last->ss_time;
        *start = last->ss_ssid;
    }
}

ss_lst *fetchss_range(const char *client, const char *name, attrlist attrs, const mmdb_range *range,
                      int level, attrlist attrs2, const ssid_t *start, bool_t flag, int *more)
{
    mif_t *m = get_mif_t_varp();
    if (more != nullptr) *more = 0;
    // The position is kept in a local copy that moves from page to page; the caller's start is not
    // updated.
    ssid_t after = start != nullptr ? *start : Zero_kpui;
    mmdb_range zero = {0, 0, 0};
    // A null range becomes all zeros, and its count of 0 means no limit on the number of records.
    if (range == nullptr) range = &zero;
    if (si_mode(m)) {
        if (!krzm_mmdb_auth(m)) return nullptr;
        if (mmdb_on_appliance(m)) {
            ssr_rslt *r = si_fetchss_range(m, client, name, attrs, range);
            ss_lst *l = ssr_to_sl(m, r, more);
            // ssr_to_sl releases only what the reply holds, so the heap record itself is freed
            // here; it may be null.
            free(r);
            return l;
        }
    }
    // A count between 1 and the page size is answered by one call, and *more comes straight from
    // that reply. Zero and larger counts go through the paging loop below.
    if (range->mr_count >= 1 && range->mr_count <= MMDB_RANGE_PAGE) {
        return mmdb_record_reply<ss_lst>([&](mif_t *mm) {
            ssr_rslt res;
            // The call wants a pointer it could write through, so it gets a copy, made anew for
            // every attempt.
            mmdb_range r = *range;
            return ssr_to_sl(
                mm,
                clntmmdb_fetchss_range6_6({mut(client), mut(name), attrs, &r, level, attrs2, &after, flag},
                                          mm->clnt, &res),
                more);
        });
    }
    mmdb_range page = {range->mr_start, range->mr_end, MMDB_RANGE_PAGE};
    uint64_t remaining = range->mr_count;
    ss_lst *all = nullptr;
    int last = 0;
    for (;;) {
        int pm = 0;
        // The function calls itself with a count that is never 0 or above a page, so it takes the
        // single-page branch and goes no deeper. Each page thus has its own retry, and the pages
        // before it are kept.
        ss_lst *l = fetchss_range(client, name, attrs, &page, level, attrs2, &after, flag, &pm);
        if (l == nullptr) {
            // A failed page voids the pages already gathered, so null with an error never hides a
            // partial result.
            if (mmdb_err_of(m) != nullptr) {
                ss_lst_free(all);
                return nullptr;
            }
            // An empty page ends the fetch with what came before it.
            last = 0;
            break;
        }
        ss_lst_append(&all, l);
        last = pm;
        if (pm == MMDB_MORE_NONE) break;
        // The position is remembered so that the check after update_range_info can see whether the
        // page moved it.
        mmdb_range before = page;
        ssid_t before_id = after;
        // l is now the tail of all, so the walk from it covers just the newest page and ends at
        // its last record.
        update_range_info(pm, l, &page, &after);
        if (page.mr_start == before.mr_start && kpui_cmp(&after, &before_id) == 0) {
            // A server that names the same resume point again would be asked forever.
            errinfo *e = msg_create(0, 85002, "The media database repeated a page of a range query.");
            mmdb_set_err(m, e);
            err_free(e);
            ss_lst_free(all);
            return nullptr;
        }
        // With a page size of P and a count of P + 50, the first page lowers remaining to 50 and
        // the next one asks for 50, after which the loop ends. An unlimited range starts at 0 and
        // never enters this block.
        if (remaining != 0) {
            remaining -= std::min<uint64_t>(remaining, page.mr_count);
            // last still holds the indicator of this page, so a caller whose count is used up
            // learns whether more records exist.
            if (remaining == 0) break;
            if (remaining < page.mr_count) page.mr_count = remaining;
        }
    }
    if (more != nullptr) *more = last;
    return all;
}

ssr_rslt *old_fetchss_range(const char *client, const char *name, attrlist attrs, const mmdb_range *range,
                            int level, attrlist attrs2, const ssid_t *start, bool_t flag)
{
    mif_t *m = get_mif_t_varp();
    mmdb_range zero = {0, 0, 0};
    if (range == nullptr) range = &zero;
    // If authentication fails here, the code goes on to fetchss_range, which tries again and
    // leaves the reason in m->err.
    if (si_mode(m) && krzm_mmdb_auth(m) && mmdb_on_appliance(m))
        return si_fetchss_range(m, client, name, attrs, range);
    // The zeroed record gives an empty error and a null list, so the reply can be released
    // whichever arm is filled in below.
    ssr_rslt *r = (ssr_rslt *)calloc(1, sizeof *r);
    if (r == nullptr) {
        errinfo *e = err_set(ERR_TYPE_SYSTEM, ENOMEM);
        mmdb_set_err(m, e);
        err_free(e);
        return nullptr;
    }
    int more = 0;
    ss_lst *l = fetchss_range(client, name, attrs, range, level, attrs2, start, flag, &more);
    // Null alone is not a failure: a range that matches nothing gives a successful reply with an
    // empty list.
    if (l == nullptr && mmdb_err_of(m) != nullptr) {
        r->status = MMDB_STATUS_FAILED;
        // The reply gets its own copy of the error, so releasing the reply does not touch the
        // thread's.
        err_dup2(&m->err, &r->err);
    } else {
        r->status = MMDB_STATUS_OK;
        r->ss_list = l;
        r->more = more;
    }
    return r;
}

errinfo *get_ss_range(const char *client, const char *name, attrlist attrs, const mmdb_range *range,
                      int level, attrlist attrs2, const ssid_t *start, ss_lst **out, int *more, bool_t flag,
                      int limit)
{
    if (range == nullptr || out == nullptr || more == nullptr)
        return msg_create(
            144504, 13022,
            "Unable to get the save-sets that match the given criteria: a required parameter is "
            "missing.");
    // The loop is written out instead of using mmdb_timed_get because an empty range is a success
    // here, not a "not found" error.
    for (;;) {
        *out = fetchss_range(client, name, attrs, range, level, attrs2, start, flag, more);
        // The thread's error is asked for only when no list came back.
        errinfo *e = *out == nullptr ? mmdb_get_error() : nullptr;
        errinfo *w = nullptr;
        if (e != nullptr) {
            // The cause is wrapped before the retry rule sees it; the wrapper carries the same
            // code. It holds the cause's text as an argument, so the cause can be freed at once.
            w = msg_create(144505, e->code, "Unable to query save sets by range: %s", STX_KIND_ERRINFO, e);
            err_free(e);
        }
        // The rule is also called after a success, with a null error, as mmdb_timed_get does. When
        // it declines a repetition, w is the final answer, null for success.
        if (!mmdb_retry_timed("get_ss_range", w, limit)) return w;
        err_free(w);
    }
}

errinfo *old_get_ss_range(const char *client, const char *name, attrlist attrs, const mmdb_range *range,
                          int level, attrlist attrs2, const ssid_t *start, ssr_rslt **out, bool_t flag,
                          int limit)
{
    if (out == nullptr)
        return msg_create(
            86884, 82002,
            "Unable to get the save-sets that match the given criteria: the save-set list pointer "
            "is missing.");
    mmdb_range zero = {0, 0, 0};
    if (range == nullptr) range = &zero;
    // The reply is allocated before the query runs, so running out of memory here leaves no
    // fetched list to clean up.
    ssr_rslt *r = (ssr_rslt *)calloc(1, sizeof *r);
    if (r == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    ss_lst *l = nullptr;
    int more = 0;
    errinfo *e = get_ss_range(client, name, attrs, range, level, attrs2, start, &l, &more, flag, limit);
    // get_ss_range returns an error only when it has no list, so r is all there is to free.
    if (e != nullptr) {
        free(r);
        *out = nullptr;
        return e;
    }
    r->status = MMDB_STATUS_OK;
    r->ss_list = l;
    r->more = more;
    *out = r;
    return nullptr;
}

errinfo *client_has_savesets(const clientid_t *clientid, const char *client, int *out)
{
    if (clientid == nullptr && client == nullptr)
        return msg_create(
            86892, 82002,
            "Unable to determine the number of save-sets for the specified client: the client ID and "
            "the client name are missing.");
    if (out == nullptr)
        return msg_create(86893, 82002,
                          "Unable to determine the number of save-sets for the specified client: the result "
                          "pointer is missing.");
    *out = 0;
    char *found = nullptr;
    // A client name wins over the ID, which is looked up only when the name is null.
    if (client == nullptr) {
        errinfo *e = get_client_name_from_id(clientid, &found);
        if (e != nullptr) return e;
        client = found;
    }
    // One record is enough to answer the question, so the range covers all times with a count of
    // 1.
    mmdb_range r = {0, 0, 1};
    ss_lst *l = nullptr;
    int more = 0;
    errinfo *e = get_ss_range(client, nullptr, nullptr, &r, 0, nullptr, nullptr, &l, &more, 0, 0);
    // *out is a yes or no, 1 or 0, and not the number of save sets.
    if (e == nullptr && ss_lst_count(l) > 0) *out = 1;
    ss_lst_free(l);
    // client may point to found, so this waits until the query is over. It is null when the caller
    // gave the name.
    free(found);
    return e;
}

errinfo *new_ss_in_time_range(const ssid_t *id, time64_t from, time64_t to, const clientid_t *clientid,
                              const char *client, attrlist attrs, ss_t **out)
{
    if (out == nullptr) return msg_create(102671, 13022, "Invalid input to this function.\n");
    mif_t *m = get_mif_t_varp();
    // The ids are copied because the argument takes pointers that are not const; a null id or
    // client ID becomes the zero one.
    ssid_t sid = id != nullptr ? *id : Zero_kpui;
    clientid_t cid = clientid != nullptr ? *clientid : Zero_kpui;
    ss_t *r = mmdb_record_reply<ss_t>([&](mif_t *mm) {
        ss_rslt res;
        return ss_rslt_to_ss(mm, clntmmdb_new_ss6_in_time_range_v2_6(
                                     {&sid, from, to, &cid, mut(client), attrs}, mm->clnt, &res));
    });
    // An RPC error ending in 010 moves on to the next simpler call, and other errors end the
    // chain. The first call carries client name and attributes, the second only the client ID with
    // the time range, the third just the save-set ID and the start time.
    if (r == nullptr && is_rpc_number(mmdb_err_of(m), 10)) {
        // The second call has no field for a name, so a request by name alone is refused here;
        // sent on, it would go out without its client.
        if (kpui_is_zeroid(&cid) && client != nullptr && *client != '\0') {
            *out = nullptr;
            return msg_create(107156, 13022,
                              "This API only works with client ID and not with client name.\n");
        }
        r = mmdb_record_reply<ss_t>([&](mif_t *mm) {
            ss_rslt res;
            return ss_rslt_to_ss(
                mm, clntmmdb_new_ss6_in_time_range_6({&sid, from, to, &cid, nullptr}, mm->clnt, &res));
        });
        if (r == nullptr && is_rpc_number(mmdb_err_of(m), 10)) {
            r = mmdb_record_reply<ss_t>([&](mif_t *mm) {
                ss_rslt res;
                return ss_rslt_to_ss(mm, clntmmdb_new_ss6_6({&sid, from}, mm->clnt, &res));
            });
        }
    }
    *out = r;
    // Null with *out null means that the query worked and found nothing.
    return r != nullptr ? nullptr : mmdb_get_error();
}

/* ---- names and times ---- */

vallist enum_ss_names(const char *client, const char *text)
{
    ss_lst *l = mmdb_record_reply<ss_lst>([&](mif_t *m) {
        ss_rslt res;
        return ss_rslt_to_sl(m, clntmmdb_enumss_name6_6({mut(client), mut(text)}, m->clnt, &res));
    });
    // The vector holds pointers into the records of l, so l is freed only after the output list is
    // built.
    std::vector<const char *> names;
    for (ss_lst *n = l; n != nullptr; n = n->next) {
        if (n->ss == nullptr) continue;
        // With a client the answer lists its save-set names; without one it lists the host names.
        const char *v = client != nullptr ? n->ss->ss_name : n->ss->ss_host;
        if (v != nullptr && *v != '\0') names.push_back(v);
    }
    // Save-set names are compared with case, host names without: "Alpha" and "alpha" are two save
    // sets but one host. The same order serves the sort and the test for duplicates.
    auto cmp = [client](const char *a, const char *b) {
        return (client != nullptr ? strcmp(a, b) : strcasecmp(a, b)) < 0;
    };
    std::stable_sort(names.begin(), names.end(), cmp);
    vallist out = nullptr;
    val *tail = nullptr;
    const char *prev = nullptr;
    for (const char *v : names) {
        // Equal entries are neighbours after the sort, so comparing with the last one kept is
        // enough. Of several spellings of a host, the first to arrive stays, because the sort is
        // stable.
        if (prev != nullptr && !cmp(prev, v) && !cmp(v, prev)) continue;
        vallist_append(&out, &tail, v);
        prev = v;
    }
    ss_lst_free(l);
    return out;
}

int mmdb_savetimes(const char *client, time64_t **out)
{
    if (out == nullptr) return 0;
    *out = nullptr;
    if (client == nullptr) return 0;
    attrlist a = nullptr;
    attrlist_set(&a, "cover no mask", "Yes");
    ss_lst *l = fetchss_name_attr(1, client, nullptr, 0, 0, a, 0);
    attrlist_free(a);
    // The array starts with an entry of 0, so the result is never empty: a client without save
    // sets, or a failed fetch, yields a count of 1 and that single 0.
    std::vector<time64_t> t(1, 0);
    // A save set is left out only when both bits of 0x300 are set; one with just 0x100 or 0x200
    // still counts.
    for (ss_lst *n = l; n != nullptr; n = n->next)
        if (n->ss != nullptr && (n->ss->ss_flags & 0x300u) != 0x300u) t.push_back(n->ss->ss_time);
    ss_lst_free(l);
    std::sort(t.begin(), t.end());
    *out = (time64_t *)xcalloc(t.size(), sizeof(time64_t));
    std::copy(t.begin(), t.end(), *out);
    return (int)t.size();
}

/* ---- multi-streaming ---- */

errinfo *get_multistreaming_set(const char *client, const char *msid, const char *ssname, time64_t time,
                                ss_lst **out)
{
    if (client == nullptr || msid == nullptr || out == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    attrlist a = nullptr;
    attrlist_set(&a, "*multistream_id", msid);
    // The attribute list narrows the query to the given stream id; a null ssname takes in every
    // save set of the client that carries it.
    ss_lst *l = fetchss_name_attr(1, client, ssname, time, 0, a, 1);
    attrlist_free(a);
    sort_list(&l, mdb_cmp_sl_time_desc);
    *out = l;
    // The error is asked for even when a list came back, and an error then discards the list, so
    // the caller gets one or the other. Null for both means no match.
    errinfo *e = mmdb_get_error();
    if (e != nullptr) {
        ss_lst_free(l);
        *out = nullptr;
    }
    return e;
}

errinfo *get_other_ss_in_backup(const char *client, int *is_multi, int *count, ss_lst **out, const ssid_t *id)
{
    // The outputs are cleared before the arguments are checked, so each one that was passed holds
    // zero or null on every early return.
    if (is_multi != nullptr) *is_multi = 0;
    if (count != nullptr) *count = 0;
    if (out != nullptr) *out = nullptr;
    if (is_multi == nullptr || count == nullptr || out == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    bool dbg = Debug > 0 || (KpTrace & 0x1) != 0;
    ss_t *ss = nullptr;
    errinfo *e = get_ss(id, &ss, 0, 3);
    if (e != nullptr || ss == nullptr) {
        msg_print(117930, 0, MSG_DEST_STDERR, "Could not get saveset attributes using saveset ID.");
        return e;
    }
    if (dbg) debugprintf("%s: current saveset, name = %s \n", __func__, ss->ss_name ? ss->ss_name : "");
    const char *msid = value(ss, "*multistream_id");
    // A save set without a stream id is no failure: it returns null with the outputs still at 0,
    // and no list is fetched.
    if (msid == nullptr) {
        ss_free(ss);
        return nullptr;
    }
    if (dbg) debugprintf("%s: multistream_id='%s'\n", __func__, msid);
    ss_lst *l = nullptr;
    // The name passed here belongs to ss, and msid was read from its attributes, so ss is released
    // only after the last use of both.
    e = get_multistreaming_set(client, msid, ss->ss_name, 0, &l);
    if (e != nullptr || l == nullptr) {
        msg_print(117931, 0, MSG_DEST_STDERR, "Could not get list of savesets with multistream id '%s'.\n",
                  STX_KIND_TEXT, msid);
        ss_free(ss);
        return e;
    }
    if (dbg) debugprintf("%s: savesets in this multi-streaming backup:\n", __func__);
    // Nodes without a record are not counted. A single save set gives a count of 1 and is_multi 0;
    // two or more give is_multi 1. The list passes to the caller, who frees it.
    int n = 0;
    for (ss_lst *p = l; p != nullptr; p = p->next) {
        if (p->ss == nullptr) continue;
        n++;
        char t[KPUI_STRING_SIZE];
        if (dbg)
            debugprintf("       ssid for saveset #%d = '%s'  \n", n, kpui_to_string(&p->ss->ss_ssid, t, 1));
    }
    *count = n;
    *is_multi = n > 1;
    *out = l;
    if (dbg) debugprintf("%s: returning nsavesets=%d is_multi=%d\n", __func__, n, *is_multi);
    ss_free(ss);
    return nullptr;
}

/* ---- cache ---- */

ss_t *find_ss_cached(const char *client, time64_t time, const ssid_t *id)
{
    ssid_t sid = id != nullptr ? *id : Zero_kpui;
    // There are two ways to ask: a time with a client name and no id, or an id with time 0. Mixed
    // or incomplete keys give null without a query and without setting an error.
    if (time != 0) {
        if (!kpui_is_zeroid(&sid) || client == nullptr || *client == '\0') return nullptr;
    } else if (kpui_is_zeroid(&sid)) {
        return nullptr;
    }
    mif_t *m = get_mif_t_varp();
    // The first use on a thread sets the cache to its smallest size.
    if (m->cache_size == 0) mif_cache_reset(m, MIF_CACHE_MIN);
    mif_cache_entry *prev = nullptr;
    for (mif_cache_entry *e = m->ss_cache; e != nullptr; prev = e, e = e->next) {
        ss_t *ss = (ss_t *)e->rec;
        // Both keys are tried on each entry, so a record cached by its id is also found later by
        // client and time, and the other way round.
        bool match =
            kpui_cmp(&ss->ss_ssid, &sid) == 0 ||
            (time != 0 && ss->ss_host != nullptr && ss->ss_time == time && strcmp(ss->ss_host, client) == 0);
        if (!match) continue;
        // A hit moves one place forward by swapping the records of two neighbours while the nodes
        // stay put: with A, B, C a hit on C leaves A, C, B. Records asked for often drift to the
        // front, away from eviction.
        if (prev != nullptr) {
            e->rec = prev->rec;
            prev->rec = ss;
        }
        // The record still belongs to the cache. The caller must not free it, and the pointer ends
        // when a later miss evicts the entry.
        return ss;
    }
    ss_t *ss = kpui_is_zeroid(&sid) ? fetchss_time(client, time, 1) : fetchcvr_id(&sid, 1);
    // A failed lookup is not remembered, so the next call asks the database again.
    if (ss == nullptr) return nullptr;
    uint32_t n = 0;
    mif_cache_entry **last = &m->ss_cache;
    // Counts the entries before the new one is added.
    for (mif_cache_entry *e = m->ss_cache; e != nullptr; e = e->next)
        n++;
    mif_cache_entry *node = (mif_cache_entry *)xcalloc(1, sizeof *node);
    node->rec = ss;
    node->free_rec = cache_free_ss;
    node->next = m->ss_cache;
    m->ss_cache = node;
    // The new entry is already in front, so the one at the end is dropped: with a size of 10 and
    // 10 entries, the list grows to 11 and falls back to 10.
    if (n >= m->cache_size) {
        last = &m->ss_cache;
        while ((*last)->next != nullptr)
            last = &(*last)->next;
        cache_free_ss((*last)->rec);
        free(*last);
        *last = nullptr;
    }
    return ss;
}

ss_t *find_ss(const char *client, time64_t time)
{
    return find_ss_cached(client, time, &Zero_kpui);
}

ss_t *find_ss_by_ssid(const char *client, int, int, const ssid_t *id)
{
    // Only the id counts here: with time 0 the client is not compared, and the two unnamed numbers
    // are ignored.
    return find_ss_cached(client, 0, id);
}

/* ---- recover point ---- */

int get_mmdb_ssid(const char *name, time64_t time, ssid_t *out, const char *client)
{
    if (name == nullptr || client == nullptr || out == nullptr) return 0;
    // The first attempt asks with time + 1 and looks at the first record alone.
    ss_lst *l = fetchss_name(0, client, name, time + 1, 0, 0);
    // Neither 0x10000 (SSF_INCOMPLETE) nor 0x20000 may be set for the record to be taken.
    if (l != nullptr && l->ss != nullptr && (l->ss->ss_flags & 0x30000u) == 0) {
        *out = l->ss->ss_ssid;
        ss_lst_free(l);
        return 1;
    }
    ss_lst_free(l);
    // The second attempt fetches all save sets of that client and name and chooses among them
    // here.
    l = fetchss_name(1, client, name, 0, 0, 0);
    const ss_t *best = nullptr;
    for (ss_lst *n = l; n != nullptr; n = n->next) {
        const ss_t *s = n->ss;
        // Save sets later than the wanted time are passed over, as are those with 0x10000 or
        // 0x1000 set. For time 500 and save sets at 300, 450 and 600, the one at 450 wins.
        if (s == nullptr || s->ss_time > time || (s->ss_flags & 0x11000u) != 0) continue;
        // On equal times the later node in the list replaces the earlier one.
        if (best == nullptr || s->ss_time >= best->ss_time) best = s;
    }
    if (best != nullptr) {
        *out = best->ss_ssid;
        ss_lst_free(l);
        return 1;
    }
    ss_lst_free(l);
    msg_print(86908, 52000, MSG_DEST_STDERR, "Unable to recover save-set '%s' of client '%s'.", STX_KIND_TEXT,
              name, STX_KIND_TEXT, client);
    *out = Zero_kpui;
    return 0;
}

/* ---- predicates ---- */

int is_coverset(const ss_t *ss)
{
    // The flag alone is not enough: the "*coverset" attribute must be there too, and a container
    // set or one with a missing child is ruled out.
    if (ss == nullptr || (ss->ss_flags & SSF_COVERSET) == 0 || is_yes(value(ss, "*container set")) ||
        is_yes(value(ss, "*coverset child missing")) || value(ss, "*coverset") == nullptr)
        return 0;
    // The link to the connected save sets decides in the end; a set with the cover attribute but
    // no link counts as no cover set, with a note in the debug output.
    if (attrlist_find(ss->ss_al, "*connected savesets") != nullptr) return 1;
    if (Debug > 0 || (KpTrace & 0x1) != 0) {
        char t[KPUI_STRING_SIZE];
        debugprintf("saveset %s has cover attribute but no coverlink\n", kpui_to_string(&ss->ss_ssid, t, 1));
    }
    return 0;
}

int is_snapset(const ss_t *ss)
{
    // Needs both the flag and the attribute, so a snapshot record without "*snapset" gives 0.
    return ss != nullptr && (ss->ss_flags & SSF_SNAPSHOT) != 0 && value(ss, "*snapset") != nullptr;
}

int is_rollover_saveset(const ss_t *ss)
{
    // A save set with a cover id counts only if it is neither a snapshot itself nor marked as the
    // child of a cover set.
    return ss != nullptr && (ss->ss_flags & SSF_SNAPSHOT) == 0 && !is_yes(value(ss, "*coverset child")) &&
           value(ss, "*coverid") != nullptr;
}

int get_backup_time_from_ss(const ss_t *ss, int use_start, time64_t *out)
{
    if (out == nullptr) return 0;
    *out = 0;
    if (ss == nullptr) return 0;
    time64_t t = ss->ss_time;
    const char *v;
    // For a synthetic full at level 0 the anchor time replaces the save time, whatever use_start
    // says. If the attribute is missing, t becomes 0 and the call fails instead of falling back to
    // the save time.
    if (ss->ss_level == 0 && is_yes(value(ss, "*Synthetic full"))) {
        v = value(ss, "*anchor save set time");
        t = v != nullptr ? strtoll(v, nullptr, 10) : 0;
    } else if (use_start && (v = value(ss, "*backup start time")) != nullptr) {
        t = strtoll(v, nullptr, 10);
    }
    // strtoll gives 0 for text that is not a number, so a damaged attribute ends here too, with
    // *out left at 0.
    if (t <= 0) return 0;
    *out = t;
    return 1;
}
