/*
** Clones and fragments of save-set records, their retention and dedup
** statistics attributes, and the media-database calls on clones.
*/
#include "bxr/lib/media/mmdb_clone.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/mmdb_clnt.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_cover.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/mmdb_ssupd.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/media/mmdb_volsync.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

/* The id comparison of the media database (kpui_cmp) as a test of equality. */
static bool same_id(const kpui_t *a, const kpui_t *b)
{
    return kpui_cmp(a, b) == 0;
}

// The buffer is the caller's and must have room for KPUI_STRING_SIZE characters, as the one in
// clone_expired has.
static const char *id_text(const kpui_t *id, char *buf)
{
    return kpui_to_string(id, buf, 2);
}

/* The appliance pseudo-client would report a change it never made: refused there. */
static errinfo *refuse_on_appliance(const char *op)
{
    mif_t *m = get_mif_t_varp();
    // The tests run left to right, so the appliance question is asked only for a
    // server-independent connection that has been authenticated. Null means go on: a failed
    // authentication also ends up there and is left to the call that follows.
    if (m->server_independent && krzm_mmdb_auth(m) && mmdb_on_appliance(m)) return mmdb_not_in_mode(op, 1);
    return nullptr;
}

errinfo *mmdb_add_fragment(const kpui_t *ssid, int64_t cloneid, ssfrag_t *frag)
{
    mif_t *m = get_mif_t_varp();
    errinfo *refused = refuse_on_appliance("mmdb_add_fragment");
    if (refused != nullptr) return refused;
    // Once the server has been found not to know the procedure, later calls get the same kind of
    // error without network traffic. RPC_PROCUNAVAIL is 10, so the code is 20010.
    if (!m->fragment_proc_ok) return err_set(ERR_TYPE_RPC, 20000 + RPC_PROCUNAVAIL);
    // The request record wants a pointer to a non-const id, so a local copy is passed; it lives
    // until the lambda has run.
    kpui_t id = *ssid;
    errinfo *e = mmdb_plain_status([&](CLIENT *c, errinfo *r) {
        return clntmmdb_add_fragment_6({&id, cloneid, frag}, c, r);
    });
    // RPC failures occupy 20000 to 29999 with the RPC status in the last three digits. 20010 gives
    // 10 and clears the flag; a code of 30010 has the same remainder but lies outside the range
    // and does not.
    if (e != nullptr && e->code >= 20000 && e->code <= 29999 && e->code % 1000 == RPC_PROCUNAVAIL)
        m->fragment_proc_ok = 0;
    return e;
}

// Returns 1, or 0 when memory runs out, in which case the clone is untouched. The fragment is
// copied by value, and pointers into the former fragment array are no longer valid after success.
int add_frag(ssclone_t *clone, const ssfrag_t *frag, int keep_sorted)
{
    uint32_t n = clone->ssc_frag.ssc_frag_len;
    ssfrag_t *a = (ssfrag_t *)malloc((n + 1) * sizeof *a);
    if (a == nullptr) return 0;
    if (n > 0) memcpy(a, clone->ssc_frag.ssc_frag_val, n * sizeof *a);
    a[n] = *frag;
    // One insertion pass from the end, which needs the existing fragments to be in offset order
    // already. The strict comparison keeps equal offsets in order of arrival: adding 100 to 0,
    // 100, 200 passes the 200 and stops behind the old 100.
    if (keep_sorted)
        for (uint32_t i = n; i > 0 && a[i].ssf_offset < a[i - 1].ssf_offset; i--) {
            ssfrag_t t = a[i];
            a[i] = a[i - 1];
            a[i - 1] = t;
        }
    // The old array is released only after its contents have been copied, and both it and the new
    // one belong to the malloc family.
    free(clone->ssc_frag.ssc_frag_val);
    clone->ssc_frag.ssc_frag_val = a;
    clone->ssc_frag.ssc_frag_len = n + 1;
    return 1;
}

// The clone is copied shallowly, so on success the save set holds the same fragment array as the
// argument; drop_clone will free it, and the caller must not. On 0 nothing has changed and the
// fragments are still the caller's.
int add_clone(ss_t *ss, ssclone_t *clone)
{
    uint32_t n = ss->ss_clones.ss_clones_len;
    ssclone_t *a = (ssclone_t *)malloc((n + 1) * sizeof *a);
    if (a == nullptr) return 0;
    if (n > 0) memcpy(a, ss->ss_clones.ss_clones_val, n * sizeof *a);
    a[n] = *clone;
    // Keeps the clones in ascending id order, given that they were so before. The move to a new
    // array also means that ssclone_t pointers obtained earlier from this save set are stale.
    for (uint32_t i = n; i > 0 && a[i].ssc_cloneid < a[i - 1].ssc_cloneid; i--) {
        ssclone_t t = a[i];
        a[i] = a[i - 1];
        a[i - 1] = t;
    }
    free(ss->ss_clones.ss_clones_val);
    ss->ss_clones.ss_clones_val = a;
    ss->ss_clones.ss_clones_len = n + 1;
    return 1;
}

// Prefers a clone that begins on the volume to one that merely continues there. With clone 10 on
// V2 and clone 20 on V1 then V2, a search for V2 returns clone 10, although the scan starts from
// the end and meets clone 20 first.
ssclone_t *volid_clone_find(ss_t *ss, const kpui_t *volid)
{
    if (ss == nullptr || volid == nullptr) return nullptr;
    for (uint32_t i = ss->ss_clones.ss_clones_len; i-- > 0;) {
        ssclone_t *c = &ss->ss_clones.ss_clones_val[i];
        if (c->ssc_frag.ssc_frag_len > 0 && same_id(&c->ssc_frag.ssc_frag_val[0].ssf_volid, volid)) return c;
    }
    for (uint32_t i = ss->ss_clones.ss_clones_len; i-- > 0;) {
        ssclone_t *c = &ss->ss_clones.ss_clones_val[i];
        // Starts at 1 because the first pass has already compared fragment 0 of every clone.
        for (uint32_t f = 1; f < c->ssc_frag.ssc_frag_len; f++)
            if (same_id(&c->ssc_frag.ssc_frag_val[f].ssf_volid, volid)) return c;
    }
    return nullptr;
}

int clone_has_vol(const ssclone_t *clone, const kpui_t *volid)
{
    if (clone == nullptr || volid == nullptr) return 0;
    for (uint32_t f = 0; f < clone->ssc_frag.ssc_frag_len; f++)
        if (same_id(&clone->ssc_frag.ssc_frag_val[f].ssf_volid, volid)) return 1;
    return 0;
}

// The array must have room for one more id, as no capacity is passed in. Order of first appearance
// is kept, and the count grows only when the id is new.
void add_unique_volid(kpui_t *ids, int *count, const kpui_t *id)
{
    for (int i = *count; i-- > 0;)
        if (same_id(&ids[i], id)) return;
    ids[(*count)++] = *id;
}

// Returns the number of distinct volumes, 0 when there are none or the clone is unknown, and -1
// when memory runs out. An array is handed out only with a positive count, and the caller frees
// it.
int ss_clone_to_vols(const ss_t *ss, int64_t cloneid, kpui_t **out)
{
    *out = nullptr;
    if (ss == nullptr) return 0;
    uint32_t first = 0, last = ss->ss_clones.ss_clones_len;
    // Clone id 0 selects all clones. Any other id narrows the range first to last down to the
    // single matching element.
    if (cloneid != 0) {
        for (first = 0; first < last && ss->ss_clones.ss_clones_val[first].ssc_cloneid != cloneid; first++) {
        }
        if (first == last) return 0;
        last = first + 1;
    }
    // The fragment count is an upper bound for distinct volumes, so add_unique_volid can never run
    // past the array: clones with 3 and 2 fragments get 5 slots even if all lie on one volume.
    size_t nfrag = 0;
    for (uint32_t i = first; i < last; i++)
        nfrag += ss->ss_clones.ss_clones_val[i].ssc_frag.ssc_frag_len;
    if (nfrag == 0) return 0;
    kpui_t *ids = (kpui_t *)malloc(nfrag * sizeof *ids);
    if (ids == nullptr) return -1;
    int n = 0;
    for (uint32_t i = first; i < last; i++) {
        const ssclone_t *c = &ss->ss_clones.ss_clones_val[i];
        for (uint32_t f = 0; f < c->ssc_frag.ssc_frag_len; f++)
            add_unique_volid(ids, &n, &c->ssc_frag.ssc_frag_val[f].ssf_volid);
    }
    *out = ids;
    return n;
}

int ss_to_vols(const ss_t *ss, kpui_t **out)
{
    return ss_clone_to_vols(ss, 0, out);
}

// One expired clone with a fragment on the volume is enough, even if another clone there is still
// good. The loop does not stop at the first hit, so that each expired clone is traced.
int clone_expired(const kpui_t *volid, const ss_t *ss)
{
    if (volid == nullptr || ss == nullptr || kpui_is_zeroid(volid) || ss->ss_clones.ss_clones_len == 0)
        return 0;
    int expired = 0;
    for (uint32_t i = 0; i < ss->ss_clones.ss_clones_len; i++) {
        const ssclone_t *c = &ss->ss_clones.ss_clones_val[i];
        if (clone_has_vol(c, volid) && (c->ssc_flag & SSCF_EXPIRED) != 0) {
            if (Debug > 2 || (KpTrace & 0x4) != 0) {
                char a[KPUI_STRING_SIZE];
                debugprintf("clone %s/%" PRId64 " expired\n", id_text(&ss->ss_ssid, a), c->ssc_cloneid);
            }
            expired = 1;
        }
    }
    return expired;
}

int other_recoverable_clones(const ss_t *ss, const ssclone_t *clone)
{
    if (ss == nullptr || clone == nullptr) return 0;
    for (uint32_t i = ss->ss_clones.ss_clones_len; i-- > 0;) {
        const ssclone_t *c = &ss->ss_clones.ss_clones_val[i];
        // The clone is left out by address, not by id, so the argument must point into this save
        // set's own array; a copy would count as another clone.
        if (c != clone && (c->ssc_flag & SSCF_EXPIRED) == 0) return 1;
    }
    return 0;
}

// The clone must be an element of this save set's array. The attributes go first because
// ssc_cloneid is needed for them, and after the memmove the same pointer refers to the next clone
// or to the slot past the end.
void drop_clone(ss_t *ss, ssclone_t *clone)
{
    if (ss == nullptr || clone == nullptr) return;
    mdb_remove_clone_policy_stats_attr(&ss->ss_al, clone->ssc_cloneid);
    mdb_remove_clone_zq_stats_attr(&ss->ss_al, clone->ssc_cloneid);
    uint32_t n = ss->ss_clones.ss_clones_len;
    ssclone_t *a = ss->ss_clones.ss_clones_val;
    for (uint32_t i = 0; i < n; i++) {
        if (&a[i] != clone) continue;
        free(a[i].ssc_frag.ssc_frag_val);
        // For the last clone n - i - 1 is 0 and nothing moves. The array is not reallocated, only
        // its length shrinks, so clones before this one keep their addresses.
        memmove(&a[i], &a[i + 1], (n - i - 1) * sizeof *a);
        ss->ss_clones.ss_clones_len = n - 1;
        return;
    }
}

// Takes the save set off the volume of each fragment, then drops the clone from the record in
// memory. A volume that cannot be updated is traced and passed over, and the caller gets no error
// for it.
void delete_clone(ss_t *ss, ssclone_t *clone)
{
    if (ss == nullptr || clone == nullptr) return;
    for (uint32_t f = 0; f < clone->ssc_frag.ssc_frag_len; f++) {
        errinfo *e = nullptr;
        int attempt;
        // Every attempt fetches the volume afresh, so a retry works on the current record and not
        // on the one whose update has just failed. After three failures attempt is 3 and e holds
        // the last error.
        for (attempt = 0; attempt < 3; attempt++) {
            vol_t *v = nullptr;
            err_free(e);
            e = get_volume(&clone->ssc_frag.ssc_frag_val[f].ssf_volid, &v, 1, 120);
            if (e == nullptr && v != nullptr) {
                drop_ssid(v, &ss->ss_ssid);
                e = update_volume(v);
            } else if (e == nullptr) {
                // A lookup that succeeds without a volume is turned into an error, so that it is
                // retried and reported like any other failure.
                e = err_set(ERR_TYPE_MDB, 5);
            }
            vol_free(v);
            if (e == nullptr) break;
        }
        if (e == nullptr && attempt > 0 && (Debug > 3 || (KpTrace & 0x8) != 0))
            debugprintf("%s(): Update volume succeeded after %d retries.\n", __func__, attempt);
        if (e != nullptr && (Debug > 1 || (KpTrace & 0x2) != 0))
            debugprintf("%s(): Failed to update volume after %d retries. Error %s\n", __func__, 3,
                        e->text != nullptr ? e->text : "");
        err_free(e);
    }
    // Has to come after the loop, which still reads the fragment array that drop_clone frees.
    drop_clone(ss, clone);
}

/* Procedure delete_clones with the retry-once rule; *res is the decoded reply on null. */
static errinfo *call_delete_clones(ss_clone_del_lst *list, ssid_rslt *res)
{
    mif_t *m = get_mif_t_varp();
    // Clears the reply before the refusal test, so that res has a defined content on every return.
    memset(res, 0, sizeof *res);
    errinfo *refused = refuse_on_appliance("delete_clones");
    if (refused != nullptr) return refused;
    for (;;) {
        errinfo *err = nullptr;
        // A second attempt must not start from what a failed first one may have left in the
        // buffer.
        memset(res, 0, sizeof *res);
        if (!krzm_mmdb_auth(m)) {
            err = mmdb_get_error();
        } else if (clntmmdb_delete_clones_6({list}, m->clnt, res) == nullptr) {
            err = mmdb_check_rpc_error(m->clnt);
            // From here on err is not null, even when the handle reports no cause. Without this
            // the retry decision and the return below could treat a missing reply as success.
            if (err == nullptr) err = err_setstr(ERR_TYPE_SYSTEM, EIO, "no reply from the media database");
        } else {
            return nullptr;
        }
        // mmdb_retry_once decides whether the loop goes round again. If not, the error passes to
        // the caller; if so, it is freed before the next attempt.
        if (!mmdb_retry_once(m->retry_since, &m->reconnected, nullptr, err)) return err;
        err_free(err);
    }
}

errinfo *delete_clones(const kpui_t *ssid, const times64_t *cloneids, const volids_t *volids)
{
    ss_clone_del_lst req;
    // A null cloneids or volids leaves an empty list in the request. The lists given are copied
    // shallowly, so they stay the caller's and are not freed here.
    memset(&req, 0, sizeof req);
    req.scd_ssid = *ssid;
    if (cloneids != nullptr) req.scd_cloneids = *cloneids;
    if (volids != nullptr) req.scd_volids = *volids;
    ssid_rslt res;
    errinfo *err = call_delete_clones(&req, &res);
    if (err != nullptr) return err;
    // An overall failure is reported first; otherwise the first failed entry stands for them all.
    // Both errors lie inside the reply, so they are duplicated before the reply is freed.
    if (res.status != MMDB_STATUS_OK)
        err = err_dup(&res.err);
    else if (res.failed != nullptr)
        err = err_dup(&res.failed->sel_err);
    __krzm_xdr_free(mmdbxdr::thunk<ssid_rslt, xdr_ssid_rslt>, &res);
    return err;
}

// A null return means that the request as a whole was accepted, while single clones may still have
// failed: those are in *failed, which the caller then owns. A caller that passes no failed pointer
// does not learn of them.
errinfo *delete_ss_clones(ss_clone_del_lst *list, ss_err_lst **failed)
{
    if (failed != nullptr) *failed = nullptr;
    ssid_rslt res;
    errinfo *err = call_delete_clones(list, &res);
    if (err != nullptr) return err;
    if (res.status == MMDB_STATUS_OK) {
        if (failed != nullptr) {
            *failed = res.failed;
            // Detaching the list keeps the release of the reply below from freeing what the caller
            // has just been given.
            res.failed = nullptr;
        }
    } else {
        err = err_dup(&res.err);
    }
    __krzm_xdr_free(mmdbxdr::thunk<ssid_rslt, xdr_ssid_rslt>, &res);
    return err;
}

// Despite its name this does not stop the program: it prints the error and also returns it, so a
// caller that prints it again shows it twice. A null or empty name appears as a question mark.
errinfo *mdb_assert_err(const char *name)
{
    errinfo *e = msg_create(0, 85001, "%s: assertion, invalid parameters or code segment\n", STX_KIND_TEXT,
                            name != nullptr && *name != '\0' ? name : "?");
    err_print(e);
    return e;
}

errinfo *clnt_get_clone_pool(const ssclone_t *clone, char **pool)
{
    if (clone == nullptr || pool == nullptr) return mdb_assert_err("clnt_get_clone_pool");
    *pool = nullptr;
    // The first fragment alone decides the pool. A clone without fragments, or with a zero volume
    // id there, skips the lookup and ends in the no-pool error.
    if (clone->ssc_frag.ssc_frag_len > 0 && !kpui_is_zeroid(&clone->ssc_frag.ssc_frag_val[0].ssf_volid)) {
        vol_t *v = nullptr;
        errinfo *e = get_volume(&clone->ssc_frag.ssc_frag_val[0].ssf_volid, &v, 0, 120);
        if (e != nullptr) {
            // The lookup error is printed and released here, because what the caller receives is
            // the general no-pool message.
            err_print(e);
            err_free(e);
        } else if (v != nullptr) {
            *pool = v->v_pool;
            // The string moves to the caller, who frees it; clearing the field keeps vol_free from
            // releasing it as well.
            v->v_pool = nullptr;
        }
        vol_free(v);
    }
    if (*pool != nullptr) return nullptr;
    return msg_create(4156, 82002, "No pool found for this clone instance\n");
}

/* Replaces "Operate Devices and Jukeboxes..." in e's text by the monitoring privilege's name. */
static void rename_privilege(errinfo *e)
{
    const char *phrase = "Operate Devices and Jukeboxes";
    char *at = e->text != nullptr ? strstr(e->text, phrase) : nullptr;
    if (at == nullptr) return;
    size_t head = (size_t)(at - e->text);
    // The literal is the new name plus the tail that the format adds, and its sizeof includes the
    // closing zero, so the buffer fits exactly. Whatever followed the phrase in the old text is
    // dropped.
    size_t size = head + sizeof "Monitor Brellix' privilege";
    char *t = (char *)xmalloc(size);
    snprintf(t, size, "%.*s%s' privilege", (int)head, e->text, "Monitor Brellix");
    // The old text may go only now, since the snprintf above still copies its head.
    free(e->text);
    e->text = t;
}

// Finds the first clone with a fragment on a volume of the given pool. The save set and the volume
// list are optional: whichever is null is fetched here, and only what was fetched here is freed at
// the end. An empty pool succeeds with clone id 0.
errinfo *get_pool_cloneid(const char *client, const char *server, time64_t savetime, const char *pool,
                          ss_t *ss, vol_lst *vols, int64_t *cloneid)
{
    if (client == nullptr || *client == '\0' || server == nullptr || *server == '\0')
        return msg_create(83050, 2, "Invalid client or server name provided.");
    if (cloneid == nullptr)
        return msg_create(77242, 2, "The pointer required to return the clone ID is NULL.");
    if (pool == nullptr || *pool == '\0') {
        *cloneid = 0;
        return nullptr;
    }
    resdb *db = nullptr;
    char *name = nullptr;
    errinfo *dberr = bxr_resdb_net(server, &db);
    if (dberr == nullptr && db != nullptr) {
        // The database is installed for clientname() and has to stay open until it is taken out
        // again at the end of the function.
        set_clientname_db(db);
        name = clientname(client);
    }
    // Failing to open the resource database is not fatal: its error is discarded and the client
    // name is used as it was given.
    err_free(dberr);
    // Duplicated so that name is heap memory on either path and can be freed in one place.
    if (name == nullptr) name = xstrdup(client);

    errinfo *err = nullptr;
    ss_t *own_ss = nullptr;
    vol_lst *own_vols = nullptr;
    char tbuf[32];
    snprintf(tbuf, sizeof tbuf, "%lld", (long long)savetime);
    if (ss == nullptr) {
        // -1 is the mark for no save time, which is acceptable only when the caller brings the
        // save set.
        if (savetime == -1) {
            err = msg_create(83051, 2, "A save time or a saveset must be specified.");
        } else if (*name == '\0') {
            err = msg_create(82991, 2, "Client hostname is not set.");
        } else {
            err = get_ss_bytime(name, savetime, &own_ss, 1, 0);
            // The lookup may return a save set of another time. Asked for 1000 and given one of
            // 990, the code drops it and takes 1000 as the time of a cover save set instead.
            if (err == nullptr && own_ss != nullptr && own_ss->ss_time != savetime) {
                ss_free(own_ss);
                own_ss = fetchcvr_given_cvrtime(server, name, savetime, 1);
                if (own_ss == nullptr)
                    err = msg_create(38672, 2, "The cover save set for time %lu could not be found.",
                                     STX_KIND_LONG, tbuf);
            } else if (err == nullptr && own_ss == nullptr) {
                err = msg_create(83066, 2, "Query for saveset with time %lu failed.", STX_KIND_LONG, tbuf);
            }
        }
        // Null is possible here only together with an error, so the blocks below may use ss freely
        // once they have tested err.
        ss = own_ss;
    }
    if (err == nullptr && vols == nullptr) {
        if (ss->ss_clones.ss_clones_len == 0) {
            err = msg_create(83067, 2, "Query for volume IDs in pool %s failed.", STX_KIND_TEXT, pool);
        } else {
            // tail points at the link to fill next, so volumes are appended in clone and fragment
            // order without a special case for the first node.
            vol_lst **tail = &own_vols;
            for (uint32_t i = 0; err == nullptr && i < ss->ss_clones.ss_clones_len; i++) {
                const ssclone_t *c = &ss->ss_clones.ss_clones_val[i];
                for (uint32_t f = 0; err == nullptr && f < c->ssc_frag.ssc_frag_len; f++) {
                    const kpui_t *vid = &c->ssc_frag.ssc_frag_val[f].ssf_volid;
                    // Only the preceding fragment is compared, which saves a lookup for a run on
                    // one volume. A volume met again later is fetched and listed twice, which does
                    // not affect the match below.
                    if (f > 0 && same_id(vid, &c->ssc_frag.ssc_frag_val[f - 1].ssf_volid)) continue;
                    vol_t *v = nullptr;
                    err = get_volume(vid, &v, 1, 0);
                    if (err != nullptr) {
                        rename_privilege(err);
                        // Leaves the inner loop only; the outer one ends because its condition
                        // tests err too.
                        break;
                    }
                    // A volume the database does not return is skipped; it becomes an error only
                    // if the list is still empty at the end.
                    if (v == nullptr) continue;
                    vol_lst *node = (vol_lst *)xcalloc(1, sizeof *node);
                    node->vol = v;
                    *tail = node;
                    tail = &node->next;
                }
            }
            if (err == nullptr && own_vols == nullptr)
                err = msg_create(83067, 2, "Query for volume IDs in pool %s failed.", STX_KIND_TEXT, pool);
            vols = own_vols;
        }
    }
    if (err == nullptr && ss->ss_clones.ss_clones_val == nullptr)
        err = msg_create(82996, 2, "The clones_list input parameter is NULL.");
    if (err == nullptr) {
        bool found = false;
        // Clones are tried in array order, and the first fragment that matches by volume id and by
        // exact, case-sensitive pool name settles the answer. Volumes without a pool never match.
        for (uint32_t i = 0; !found && i < ss->ss_clones.ss_clones_len; i++) {
            const ssclone_t *c = &ss->ss_clones.ss_clones_val[i];
            for (uint32_t f = 0; !found && f < c->ssc_frag.ssc_frag_len; f++)
                for (vol_lst *v = vols; !found && v != nullptr; v = v->next)
                    if (v->vol != nullptr &&
                        same_id(&c->ssc_frag.ssc_frag_val[f].ssf_volid, &v->vol->v_volid) &&
                        v->vol->v_pool != nullptr && strcmp(v->vol->v_pool, pool) == 0) {
                        *cloneid = c->ssc_cloneid;
                        found = true;
                    }
        }
        if (!found) {
            *cloneid = 0;
            err = msg_create(83000, 2, "No backups in the recover pool '%s' can be found.", STX_KIND_TEXT,
                             pool);
        }
    }
    ss_free(own_ss);
    while (own_vols != nullptr) {
        vol_lst *next = own_vols->next;
        vol_free(own_vols->vol);
        free(own_vols);
        own_vols = next;
    }
    if (db != nullptr) {
        // The installed database is withdrawn before it is closed, so that clientname() is not
        // left with a closed handle.
        set_clientname_db(nullptr);
        resdb_close(&db);
    }
    free(name);
    return err;
}

/* ---- clone retention ---- */

int cloneinfo_from_val(char *text, int64_t *cloneid, int64_t *time, int32_t *offset)
{
    // Parses "cloneid:time:offset", with leading blanks allowed in each part. The text must be
    // writable: both colons become zeros during the parse and are put back before either return
    // that follows. The outputs are set only on success.
    if (text == nullptr || cloneid == nullptr || time == nullptr || offset == nullptr) return 0;
    char *c1 = strchr(text, ':');
    if (c1 == nullptr) return 0;
    char *c2 = strchr(c1 + 1, ':');
    if (c2 == nullptr) return 0;
    *c1 = *c2 = '\0';
    char *end1, *end2;
    const char *p1 = text, *p2 = c1 + 1;
    while (*p1 == ' ')
        p1++;
    while (*p2 == ' ')
        p2++;
    // strtoll sets errno on overflow but never clears it, so it is reset before each number to
    // keep an old error from being taken for a new one.
    errno = 0;
    long long id = strtoll(p1, &end1, 10);
    bool ok1 = end1 != p1 && *end1 == '\0' && errno == 0;
    errno = 0;
    long long t = strtoll(p2, &end2, 10);
    bool ok2 = end2 != p2 && *end2 == '\0' && errno == 0;
    const char *p3 = c2 + 1;
    while (*p3 == ' ')
        p3++;
    // The offset is read leniently, unlike the other two parts: "5:100:7x" gives 7, and an offset
    // without digits gives 0.
    long off = strtol(p3, nullptr, 10);
    *c1 = *c2 = ':';
    if (!ok1 || !ok2) return 0;
    *cloneid = id;
    *time = t;
    *offset = (int32_t)off;
    return 1;
}

void append_clone_retention_info(attrlist *al, int64_t cloneid, int64_t time, int32_t offset)
{
    char id[24], tm[24], value[64];
    snprintf(id, sizeof id, "%" PRId64, cloneid);
    snprintf(tm, sizeof tm, "%" PRId64, time);
    // Fixed widths make every ordinary value 52 characters, well inside the buffer. Right
    // alignment also lets a plain text comparison of non-negative ids follow their numeric order,
    // where bare "10" would come before "9".
    snprintf(value, sizeof value, "%20s:%20s:%10d", id, tm, (int)offset);
    attr *a = attrlist_find(*al, CLONE_RETENTION_ATTR);
    if (a == nullptr) {
        attrlist_add(al, CLONE_RETENTION_ATTR, value);
        return;
    }
    for (val *v = a->values; v != nullptr; v = v->next) {
        int64_t cid, t;
        int32_t o;
        char copy[64];
        // The parser writes into its text, so it works on a copy and leaves the list value intact
        // for the deletion below.
        kp_strlcpy(copy, v->text, sizeof copy);
        if (cloneinfo_from_val(copy, &cid, &t, &o) && cid == cloneid) {
            if (Debug > 2 || (KpTrace & 0x4) != 0)
                debugprintf("cloneid:%s removing duplicate retention '%s'.\n", id, v->text);
            vallist_delete(&a->values, v->text);
            // The node under v has just been deleted, so the loop must not step on from it.
            break;
        }
    }
    if (!vallist_addsort(&a->values, value) && (Debug > 2 || (KpTrace & 0x4) != 0))
        debugprintf("cloneid:%s retention info already added\n", id);
}

int get_clone_expiry_offset(const ss_t *ss, int64_t cloneid, const char *name, int64_t *time, int32_t *offset)
{
    if (ss == nullptr || time == nullptr || offset == nullptr) return 0;
    *time = 0;
    *offset = 0;
    attr *a = name != nullptr ? attrlist_find(ss->ss_al, name) : nullptr;
    if (a == nullptr) return 0;
    for (val *v = a->values; v != nullptr; v = v->next) {
        if (v->text[0] == '\0') continue;
        int64_t cid, t;
        int32_t o;
        // The value itself is passed, not a copy, so the text in the record changes for a moment
        // and is restored, although ss is const.
        if (cloneinfo_from_val(v->text, &cid, &t, &o) && cid == cloneid) {
            *time = t;
            *offset = o;
            return 1;
        }
    }
    return 0;
}

int get_clone_rtime_from_ss(const ss_t *ss, int64_t cloneid, int64_t *time, int32_t *offset)
{
    if (ss == nullptr || cloneid == 0) return 0;
    attr *a = attrlist_find(ss->ss_al, SS_CLONE_RETENTION_ATTR);
    // This return leaves time and offset untouched. Past it both are written, as zeros when the
    // attribute has no entry for the clone.
    if (a == nullptr || a->values == nullptr) return 0;
    int64_t t;
    int32_t o;
    int r = get_clone_expiry_offset(ss, cloneid, SS_CLONE_RETENTION_ATTR, &t, &o);
    if (time != nullptr) *time = t;
    if (offset != nullptr) *offset = o;
    return r;
}

time64_t get_clone_rtime(const ss_t *ss, const ssclone_t *clone)
{
    if (ss == nullptr || clone == nullptr) return 0;
    int64_t t;
    int32_t o;
    // A clone with its own retention entry uses that; any other falls back on the offset and base
    // time of the save set as a whole.
    if (get_clone_rtime_from_ss(ss, clone->ssc_cloneid, &t, &o))
        return sstime_offset_to_absolute((uint32_t)o, t);
    return sstime_offset_to_absolute(ss->ss_retent, ss->ss_basetime);
}

/* ---- dedup statistics ---- */

int parse_colon_numbers(const char *text, uint64_t *nums, int *count)
{
    // Returns -1 for missing arguments or empty text, 0 for a malformed list and 1 for a good one.
    // "12:7:3" gives 1 with three numbers; "12:x" and "12:" give 0 with a count of 1.
    if (text == nullptr || nums == nullptr || count == nullptr || *text == '\0') return -1;
    int n = 0;
    const char *p = text;
    // nums must hold CLONE_STATS_NUMBERS_MAX entries. When the limit is reached the rest of the
    // text is not read and the result is still 1.
    while (n < CLONE_STATS_NUMBERS_MAX) {
        while (*p == ' ')
            p++;
        char *end;
        errno = 0;
        // The digit test comes before strtoull because that function would accept a sign and turn
        // "-1" into a huge unsigned number.
        if (*p < '0' || *p > '9') {
            *count = n;
            return 0;
        }
        unsigned long long v = strtoull(p, &end, 10);
        if (errno != 0 || (*end != ':' && *end != '\0')) {
            *count = n;
            return 0;
        }
        nums[n++] = v;
        if (*end == '\0') break;
        p = end + 1;
    }
    *count = n;
    return 1;
}

/* The clone id of a "v1:id:..." value, or -1. */
static int64_t stats_cloneid(const char *text, int *numbers)
{
    // Once the two characters match, index 2 lies inside the string or on its closing zero, so a
    // bare "v1" is rejected without reading beyond it.
    if (strncmp(text, "v1", 2) != 0 || text[2] != ':') return -1;
    uint64_t nums[CLONE_STATS_NUMBERS_MAX];
    int n = 0;
    if (parse_colon_numbers(text + 3, nums, &n) != 1 || n < 1) return -1;
    if (numbers != nullptr) *numbers = n;
    return (int64_t)nums[0];
}

// Replaces the value of a clone in place, deletes it when value is null or empty, or adds a new
// one. The position returned counts non-empty values only.
int set_clone_stats_value(vallist *list, int64_t cloneid, const char *value)
{
    if (list == nullptr || cloneid == 0) return -1;
    int pos = 0;
    for (val *v = *list; v != nullptr; v = v->next) {
        if (v->text[0] == '\0') continue;
        pos++;
        if (stats_cloneid(v->text, nullptr) != cloneid) continue;
        // The position among all values, empty ones included, for the insert.
        int at = 1;
        // Two counts are needed: with "", "v1:5:1:1:1", "v1:9:1:1:1" and clone 9, pos is 2 but the
        // insert position is 3, because the insert counts the empty value as well.
        for (val *w = *list; w != v; w = w->next)
            at++;
        // The text to delete is copied first so that the argument does not lie inside the node
        // being removed.
        char *old = xstrdup(v->text);
        vallist_delete(list, old);
        free(old);
        if (value != nullptr && *value != '\0') vallist_pos_insert(list, value, at);
        return pos;
    }
    if (value != nullptr && *value != '\0') {
        vallist_addsort(list, value);
        pos++;
    }
    return pos;
}

int mdb_get_clone_zq_stats_from_ss(const ss_t *ss, int64_t cloneid, uint64_t *a, uint64_t *b, uint64_t *c)
{
    if (ss == nullptr || cloneid == 0) return 0;
    attr *at = attrlist_find(ss->ss_al, SS_DEDUP_STATS_ATTR);
    for (val *v = at != nullptr ? at->values : nullptr; v != nullptr; v = v->next) {
        if (strncmp(v->text, "v1", 2) != 0 || v->text[2] != ':') continue;
        uint64_t nums[CLONE_STATS_NUMBERS_MAX];
        int n = 0;
        // Exactly four numbers are required, the clone id and three statistics; shorter or longer
        // values are passed over. The outputs are written only on a match, and each may be null.
        if (parse_colon_numbers(v->text + 3, nums, &n) != 1 || n != 4 || (int64_t)nums[0] != cloneid)
            continue;
        if (a != nullptr) *a = nums[1];
        if (b != nullptr) *b = nums[2];
        if (c != nullptr) *c = nums[3];
        return 1;
    }
    return 0;
}

int mdb_build_clone_zq_stats_attr(attrlist *al, int64_t cloneid, uint64_t a, uint64_t b, uint64_t c)
{
    if (al == nullptr || cloneid == 0) return 0;
    char value[128];
    // Four numbers of at most 20 digits, three colons and the prefix come to 86 characters, so 128
    // suffice. The id is printed unsigned and cast back when read, which returns a negative id
    // unchanged.
    snprintf(value, sizeof value, "v1:%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%" PRIu64, (uint64_t)cloneid, a, b,
             c);
    attr *at = attrlist_find(*al, SS_DEDUP_STATS_ATTR);
    if (at != nullptr && at->values != nullptr) {
        if (set_clone_stats_value(&at->values, cloneid, value) <= 0 && (Debug > 1 || (KpTrace & 0x2) != 0))
            debugprintf("%s(): Unable to update deduplication statistics data for "
                        "cloneid %" PRId64 ".\n",
                        __func__, cloneid);
    } else {
        attrlist_set(al, SS_DEDUP_STATS_ATTR, value);
    }
    return 1;
}

int mdb_add_clone_zq_stats_to_ss(ss_t *ss, int64_t cloneid, uint64_t a, uint64_t b, uint64_t c)
{
    return ss != nullptr ? mdb_build_clone_zq_stats_attr(&ss->ss_al, cloneid, a, b, c) : 0;
}

int mdb_remove_clone_zq_stats_attr(attrlist *al, int64_t cloneid)
{
    if (al == nullptr || cloneid == 0) return 0;
    attr *at = attrlist_find(*al, SS_DEDUP_STATS_ATTR);
    if (at == nullptr || at->values == nullptr) return 0;
    int pos = set_clone_stats_value(&at->values, cloneid, nullptr);
    // Removes the attribute once its list is gone or starts with an empty value, so that no hollow
    // attribute stays on the save set.
    if (at->values == nullptr || at->values->text[0] == '\0') attr_delete(al, SS_DEDUP_STATS_ATTR);
    return pos > 0;
}

/* ---- policy attributes ---- */

int remove_cloneid_from_policy_values(vallist *list, int64_t cloneid)
{
    if (list == nullptr) return 0;
    char id[24];
    snprintf(id, sizeof id, "%" PRId64, cloneid);
    for (val *v = *list; v != nullptr; v = v->next) {
        // Skips the leading name up to the first colon or blank, so that only the ids after it are
        // counted as tokens.
        const char *p = v->text + strcspn(v->text, ": ");
        if (*p == ':') p++;
        int tokens = 0;
        bool has = false;
        for (const char *t = p; *t != '\0';) {
            t += strspn(t, " ");
            size_t len = strcspn(t, " ");
            if (len == 0) break;
            tokens++;
            // The length is compared as well, so clone 12 is not taken to be present because of a
            // token 123.
            if (len == strlen(id) && strncmp(t, id, len) == 0) has = true;
            t += len;
        }
        if (!has) continue;
        if (Debug > 1) debugprintf("policy values before: %s\n", v->text);
        std::string text = v->text;
        std::string needle = std::string(" ") + id;
        size_t at = text.find(needle);
        if (at != std::string::npos) text.erase(at, needle.size());
        char *old = xstrdup(v->text);
        vallist_delete(list, old);
        free(old);
        // A value that listed other clones goes back without this one: "backup: 5 7" less 5
        // becomes "backup: 7". If the id was the only token, the value stays deleted.
        if (tokens > 1) vallist_add(list, text.c_str());
        if (Debug > 1) debugprintf("policy values after: %s\n", tokens > 1 ? text.c_str() : "");
        return 1;
    }
    return 0;
}

int mdb_remove_clone_policy_stats_attr(attrlist *al, int64_t cloneid)
{
    if (al == nullptr || cloneid == 0) return 0;
    static const char *const names[] = {"*policy name", "*policy workflow name", "*policy action name"};
    int result = 0;
    for (const char *name : names) {
        attr *a = attrlist_find(*al, name);
        if (a == nullptr || a->values == nullptr || a->values->text[0] == '\0') continue;
        // The address of the list head is passed because deleting the first value changes the
        // head.
        result = remove_cloneid_from_policy_values(&a->values, cloneid);
        if (result && (Debug > 2 || (KpTrace & 0x4) != 0))
            debugprintf("Cloneid '%" PRId64 "' was successfully removed from '%s' attribute.\n", cloneid,
                        name);
        // An attribute that lost its last value is deleted too; a is not used after this point.
        if (a->values == nullptr) attr_delete(al, name);
    }
    return result;
}
