/*
** Volume save-set id lists, the cross-check of a volume against its save-set
** records, and the synchronisation of replica volumes.
*/
#include "bxr/lib/media/mmdb_volsync.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmdb_clone.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/mmdb_ssupd.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_msgprint.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The id comparison of the media database (kpui_cmp) as a test of equality. */
static bool same_id(const kpui_t *a, const kpui_t *b)
{
    // Every equality test here goes through the same comparison that orders the lists, so sorting,
    // searching and duplicate removal agree on what counts as one id.
    return kpui_cmp(a, b) == 0;
}

// nanosleep writes the unslept time back into ts when a signal interrupts it, so the loop sleeps
// only the remainder and the full wait is kept.
static void real_wait(unsigned int seconds)
{
    struct timespec ts = {(time_t)seconds, 0};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Process-wide hook that reread calls between a failed store and the next read. mdb_sync_set_wait
// can replace it, and passing null there restores real_wait, so the pointer is never null.
static void (*Wait)(unsigned int) = real_wait;

void mdb_sync_set_wait(void (*wait)(unsigned int seconds))
{
    Wait = wait != nullptr ? wait : real_wait;
}

// Has the signature qsort needs. sort_ids, floor_index and the merge walks must all use this one
// order, or a search would miss ids that are present.
int comp_kpui(const void *a, const void *b)
{
    return kpui_cmp((const kpui_t *)a, (const kpui_t *)b);
}

// Sorts in place. The length test also keeps a null array of an empty list away from qsort.
static void sort_ids(ssids_t *l)
{
    if (l->ssids_t_len > 1) qsort(l->ssids_t_val, l->ssids_t_len, sizeof(kpui_t), comp_kpui);
}

/* Index of the last id not greater than id, or -1. */
static long floor_index(const ssids_t *l, const kpui_t *id)
{
    // Binary search over an ascending list. For 10,20,20,30 and id 20 it returns 2, the last of
    // the equal entries; for id 5 it returns -1. An empty list starts with hi = -1, so the array
    // is not touched.
    long lo = 0, hi = (long)l->ssids_t_len - 1, at = -1;
    while (lo <= hi) {
        long mid = lo + (hi - lo) / 2;
        if (comp_kpui(&l->ssids_t_val[mid], id) <= 0) {
            at = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return at;
}

// Sets *where to the floor index even when the id is not found. On an unsorted list it can miss an
// id that is there, but a hit is real because the entry itself is compared, which is why add_ssid
// and drop_ssid have a second step after a miss.
static bool find_sorted(const ssids_t *l, const kpui_t *id, long *where)
{
    long at = floor_index(l, id);
    *where = at;
    return at >= 0 && comp_kpui(&l->ssids_t_val[at], id) == 0;
}

// Needs v's list to be ascending already. Returns 1 when the id was inserted, 0 when it was
// present or v is null, and -1 when memory runs out, in which case the list is unchanged.
int add_ssid_sorted(vol_t *v, const kpui_t *id)
{
    if (v == nullptr) return 0;
    ssids_t *l = &v->v_ssids;
    long at;
    if (l->ssids_t_len > 0 && find_sorted(l, id, &at)) return 0;
    at = l->ssids_t_len > 0 ? floor_index(l, id) : -1;
    // The larger array is built completely before the old one is freed. Inserting 30 into 10,20,40
    // gives at = 1 and head = 2: two ids are copied, 30 goes to index 2 and 40 follows it.
    kpui_t *a = (kpui_t *)malloc((l->ssids_t_len + 1) * sizeof *a);
    if (a == nullptr) return -1;
    size_t head = (size_t)(at + 1);
    if (head > 0) memcpy(a, l->ssids_t_val, head * sizeof *a);
    a[head] = *id;
    if (l->ssids_t_len > head)
        memcpy(a + head + 1, l->ssids_t_val + head, (l->ssids_t_len - head) * sizeof *a);
    free(l->ssids_t_val);
    l->ssids_t_val = a;
    l->ssids_t_len++;
    return 1;
}

// Same results as add_ssid_sorted, but it also recognises an id that the binary search missed
// because the list was out of order.
int add_ssid(vol_t *v, const kpui_t *id)
{
    if (v == nullptr) return 0;
    long at;
    if (find_sorted(&v->v_ssids, id, &at)) return 0;
    for (uint32_t i = 0; i < v->v_ssids.ssids_t_len; i++)
        if (same_id(&v->v_ssids.ssids_t_val[i], id)) {
            // The id was found only by the linear scan, so the list is not ascending; sorting it
            // now lets the next binary search succeed.
            sort_ids(&v->v_ssids);
            return 0;
        }
    return add_ssid_sorted(v, id);
}

// Merges two lists into a new ascending one without repeats; the caller frees out's array. Both
// inputs are sorted in place as a side effect. Returns 1 on success, including two empty lists
// with a null array, and 0 with out empty when memory runs out. For example 3,1 and 3,5 give
// 1,3,5.
int ssids_union(ssids_t *a, ssids_t *b, ssids_t *out)
{
    memset(out, 0, sizeof *out);
    // Widened before adding so that the sum of two 32-bit lengths does not wrap where size_t is 64
    // bits. It is the upper bound for k, so r needs no growth in the loop.
    size_t n = (size_t)a->ssids_t_len + b->ssids_t_len;
    if (n == 0) return 1;
    sort_ids(a);
    sort_ids(b);
    kpui_t *r = (kpui_t *)malloc(n * sizeof *r);
    if (r == nullptr) return 0;
    uint32_t i = 0, j = 0, k = 0;
    while (i < a->ssids_t_len || j < b->ssids_t_len) {
        // A list that is used up compares as the greater one, so the rest of the other list is
        // taken without reading past either end.
        int c = i == a->ssids_t_len   ? 1
                : j == b->ssids_t_len ? -1
                                      : comp_kpui(&a->ssids_t_val[i], &b->ssids_t_val[j]);
        kpui_t next;
        if (c < 0) {
            next = a->ssids_t_val[i++];
        } else if (c > 0) {
            next = b->ssids_t_val[j++];
        } else {
            next = a->ssids_t_val[i++];
            j++;
        }
        /* a list from the wire may repeat an id: the union holds it once */
        if (k == 0 || !same_id(&r[k - 1], &next)) r[k++] = next;
    }
    out->ssids_t_val = r;
    out->ssids_t_len = k;
    return 1;
}

// Replaces b's list with the union, while a is only sorted. b's old array is freed after the union
// exists, so a failure (0) leaves b with its ids.
int merge_ssids(ssids_t *a, ssids_t *b)
{
    ssids_t u;
    if (!ssids_union(a, b, &u)) return 0;
    free(b->ssids_t_val);
    *b = u;
    return 1;
}

// The direction matters: b receives a's ids. A null volume gives 0, the same result as a failed
// allocation.
int merge_vol_ssids(vol_t *a, vol_t *b)
{
    return a != nullptr && b != nullptr ? merge_ssids(&a->v_ssids, &b->v_ssids) : 0;
}

// Removes one occurrence of id and does nothing when it is absent. The list may come back sorted,
// so indexes a caller holds into v_ssids are not valid afterwards.
void drop_ssid(vol_t *v, const kpui_t *id)
{
    if (v == nullptr || id == nullptr) return;
    ssids_t *l = &v->v_ssids;
    long at;
    // A miss may only mean that the list is unsorted, so it is sorted and searched once more
    // before the id is taken as absent.
    if (!find_sorted(l, id, &at)) {
        sort_ids(l);
        if (!find_sorted(l, id, &at)) return;
    }
    // Closes the gap: with 4 ids and at = 1, the 2 ids behind it move down. The array keeps its
    // size and only the length shrinks.
    memmove(&l->ssids_t_val[at], &l->ssids_t_val[at + 1], (l->ssids_t_len - (size_t)at - 1) * sizeof(kpui_t));
    l->ssids_t_len--;
}

// Reconciles v's id list and recycle time with the given save-set records, in memory only. Returns
// 1 when v was changed, 0 when it was not or when memory ran out. A non-zero check_only keeps the
// id list as it is, but v_recycletime can still be set.
int crosscheckvol(vol_t *v, ss_lst *records, int check_only)
{
    uint32_t n = v->v_ssids.ssids_t_len;
    // Working copy of the ids not yet matched by a record. It has to be separate because drop_ssid
    // may reorder and shorten v's own list during the walk.
    kpui_t *open = (kpui_t *)malloc((n > 0 ? n : 1) * sizeof *open);
    if (open == nullptr) return 0;
    if (n > 0) memcpy(open, v->v_ssids.ssids_t_val, n * sizeof *open);
    int changed = 0;
    time64_t latest = 0;
    for (ss_lst *r = records; r != nullptr; r = r->next) {
        ss_t *ss = r->ss;
        if (ss == nullptr) continue;
        kpui_t *vols = nullptr;
        int nv = ss_to_vols(ss, &vols);
        // A record that names volumes, none of them v, does not belong in v's list. When
        // ss_to_vols reports no volumes there is nothing to judge by, so this step drops nothing.
        if (nv > 0 && !check_only) {
            bool on = false;
            for (int i = 0; i < nv && !on; i++)
                on = same_id(&vols[i], &v->v_volid);
            if (!on) {
                // drop_ssid returns nothing, so comparing the length before and after shows
                // whether an id was really removed.
                uint32_t before = v->v_ssids.ssids_t_len;
                drop_ssid(v, &ss->ss_ssid);
                if (v->v_ssids.ssids_t_len != before) changed = 1;
            }
        }
        free(vols);
        for (uint32_t i = 0; i < n; i++) {
            // Cover sets do not contribute to the recycle time, nor do clones flagged expired or
            // incomplete; among the rest the latest time wins.
            if ((ss->ss_flags & SSF_COVERSET) == 0) {
                ssclone_t *c = volid_clone_find(ss, &v->v_volid);
                if (c != nullptr && (c->ssc_flag & (SSCF_EXPIRED | SSCF_INCOMPLETE)) == 0) {
                    time64_t t = get_clone_rtime(ss, c);
                    if (t > latest) latest = t;
                }
            }
            if (same_id(&open[i], &ss->ss_ssid)) {
                // Removes a matched id by moving the last one into its place, since the order of
                // open does not matter. With n = 4 and i = 1, open[3] goes to index 1 and n
                // becomes 3.
                open[i] = open[--n];
                break;
            }
        }
    }
    // What is left in open had no record, so it is dropped from v. With records null that is every
    // id, so a caller must not pass a failed fetch as an empty list unless check_only is set.
    for (uint32_t i = 0; i < n && !check_only; i++) {
        uint32_t before = v->v_ssids.ssids_t_len;
        drop_ssid(v, &open[i]);
        if (v->v_ssids.ssids_t_len != before) changed = 1;
    }
    free(open);
    // Zero means that no clone supplied a time, and the stored one is kept. Otherwise the time is
    // replaced, which can move it back as well as forward.
    if (latest != 0 && latest != v->v_recycletime) {
        v->v_recycletime = latest;
        changed = 1;
    }
    return changed;
}

// Gives ss a clone on dst modelled on its clone on src, in memory only; the caller stores ss.
// *cloneid carries the wanted id in (0 picks a default). The result is 1 with the new id, 0 with
// the existing id when dst already has a clone, or 0 with *cloneid 0 when nothing could be made.
int mdb_replicate_clone_by_volid(ss_t *ss, int64_t *cloneid, const kpui_t *src, const kpui_t *dst,
                                 time64_t retention, int second)
{
    ssclone_t *have = volid_clone_find(ss, dst);
    if (have != nullptr) {
        *cloneid = have->ssc_cloneid;
        return 0;
    }
    // The wanted id is saved and *cloneid cleared first, so each failure return below reports 0,
    // which add_phase tells apart from a clone that already exists.
    int64_t id = *cloneid;
    *cloneid = 0;
    ssclone_t *from = volid_clone_find(ss, src);
    if (from == nullptr) return 0;
    if (id == 0) id = second ? 1 : 2;
    ssclone_t nc;
    memset(&nc, 0, sizeof nc);
    nc.ssc_cloneid = id;
    nc.ssc_flag = from->ssc_flag;
    // Read before add_clone changes ss, because from was looked up in that record; the retention
    // lookup below needs this id.
    int64_t from_id = from->ssc_cloneid;
    for (uint32_t f = 0; f < from->ssc_frag.ssc_frag_len; f++) {
        // Only fragments lying on src are copied. A clone that spans several volumes is replicated
        // only for its part on src, with the volume id changed to dst.
        if (!same_id(&from->ssc_frag.ssc_frag_val[f].ssf_volid, src)) continue;
        ssfrag_t fr = from->ssc_frag.ssc_frag_val[f];
        fr.ssf_volid = *dst;
        if (!add_frag(&nc, &fr, 1)) {
            free(nc.ssc_frag.ssc_frag_val);
            return 0;
        }
    }
    // The fragment array is freed here only when add_clone fails; after a success it must not be
    // freed by this function.
    if (!add_clone(ss, &nc)) {
        free(nc.ssc_frag.ssc_frag_val);
        return 0;
    }
    // A positive retention is an absolute time and is turned into an offset from now. Otherwise
    // the source clone's retention is looked up; that call stands first in its condition because
    // it fills t and off and must run whether or not debugging is on.
    int64_t t = 0;
    int32_t off = 0;
    if (retention > 0) {
        t = kp_time(nullptr);
        off = (int32_t)sstime_absolute_to_offset(retention, t);
    } else if (!get_clone_rtime_from_ss(ss, from_id, &t, &off) && (Debug > 1 || (KpTrace & 0x2) != 0)) {
        char a[KPUI_STRING_SIZE];
        debugprintf("%s(): Unable to find clone retention time for ssid %s, cloneid "
                    "%" PRId64 ".\n",
                    __func__, kpui_to_string(&ss->ss_ssid, a, 2), from_id);
    }
    if (t > 0 && off != 0) append_clone_retention_info(&ss->ss_al, id, t, off);
    *cloneid = id;
    return 1;
}

/* Appends id to *l of capacity *cap, growing by half the missing room plus 10. */
static bool push(ssids_t *l, uint32_t *cap, const kpui_t *id, uint32_t want)
{
    if (l->ssids_t_len == *cap) {
        // With a capacity of 4 and 10 wanted, the list grows by (10 - 4) / 2 + 10 = 13 to 17. Once
        // the capacity reaches want it grows by 10 at a time.
        uint32_t more = (want > *cap ? (want - *cap) / 2 : 0) + 10;
        kpui_t *a = (kpui_t *)realloc(l->ssids_t_val, (size_t)(*cap + more) * sizeof *a);
        // After a failed realloc the old array is still valid and still held by l, so the caller
        // can free it.
        if (a == nullptr) return false;
        l->ssids_t_val = a;
        *cap += more;
    }
    l->ssids_t_val[l->ssids_t_len++] = *id;
    return true;
}

// Finds the ids only src has (added) and, when full is set, those only dst has (removed); the
// caller frees both arrays. It also changes dst's list in memory: to a copy of src's when full,
// otherwise to the union. On an error both results are empty and dst keeps its ids, possibly
// reordered.
errinfo *diff_vol_ssids(vol_t *src, vol_t *dst, ssids_t *added, ssids_t *removed, int full)
{
    memset(added, 0, sizeof *added);
    memset(removed, 0, sizeof *removed);
    ssids_t *s = &src->v_ssids, *d = &dst->v_ssids;
    bool ok = true;
    // With nothing in dst, every source id is new. The list is copied as it stands, without
    // sorting or removing repeats.
    if (d->ssids_t_len == 0) {
        if (s->ssids_t_len > 0) {
            added->ssids_t_val = (kpui_t *)malloc(s->ssids_t_len * sizeof(kpui_t));
            ok = added->ssids_t_val != nullptr;
            if (ok) {
                memcpy(added->ssids_t_val, s->ssids_t_val, s->ssids_t_len * sizeof(kpui_t));
                added->ssids_t_len = s->ssids_t_len;
            }
        }
    } else {
        /*
        ** The walk below needs both lists ascending; a daemon's list may come
        ** unsorted or with repeats, and taken as it is a full comparison would
        ** remove save sets the source still holds.
        */
        sort_ids(s);
        sort_ids(d);
        // Starting capacities only; push grows them if needed. With 100 source and 90 destination
        // ids, added starts with 100 + 10 + 10 - 90 = 30 places. removed starts with dst's full
        // length, which it cannot exceed.
        uint32_t acap = s->ssids_t_len, rcap = d->ssids_t_len;
        if (d->ssids_t_len <= s->ssids_t_len) {
            uint64_t want = (uint64_t)s->ssids_t_len + s->ssids_t_len / 10 + 10;
            acap = (uint32_t)(want > d->ssids_t_len ? want - d->ssids_t_len : 0);
        }
        added->ssids_t_val = acap > 0 ? (kpui_t *)malloc(acap * sizeof(kpui_t)) : nullptr;
        removed->ssids_t_val = rcap > 0 ? (kpui_t *)malloc(rcap * sizeof(kpui_t)) : nullptr;
        ok = (acap == 0 || added->ssids_t_val != nullptr) && (rcap == 0 || removed->ssids_t_val != nullptr);
        if (!ok) acap = rcap = 0;
        uint32_t i = 0, j = 0;
        while (ok && (i < s->ssids_t_len || j < d->ssids_t_len)) {
            int c = i == s->ssids_t_len   ? 1
                    : j == d->ssids_t_len ? -1
                                          : comp_kpui(&s->ssids_t_val[i], &d->ssids_t_val[j]);
            // Repeats are skipped before c is used. For source 1,2,2,4 and destination 2,3 the
            // walk adds 1, matches 2, skips the second 2, removes 3 if full, and adds 4. Without
            // the skip the second 2 would be reported as added.
            if (i > 0 && i < s->ssids_t_len && same_id(&s->ssids_t_val[i], &s->ssids_t_val[i - 1])) {
                i++;
            } else if (j > 0 && j < d->ssids_t_len && same_id(&d->ssids_t_val[j], &d->ssids_t_val[j - 1])) {
                j++;
            } else if (c < 0) {
                ok = push(added, &acap, &s->ssids_t_val[i++], s->ssids_t_len);
            } else if (c > 0) {
                // Ids that only dst holds are passed over when the comparison is not full, so
                // removed stays empty.
                if (full) ok = push(removed, &rcap, &d->ssids_t_val[j], d->ssids_t_len);
                j++;
            } else {
                i++;
                j++;
            }
        }
    }
    if (ok) {
        if (full) {
            // The copy is made before dst's array is freed, so a failed allocation does not lose
            // the list. An empty source leaves dst empty.
            kpui_t *copy = s->ssids_t_len > 0 ? (kpui_t *)malloc(s->ssids_t_len * sizeof(kpui_t)) : nullptr;
            ok = s->ssids_t_len == 0 || copy != nullptr;
            if (ok) {
                if (copy != nullptr) memcpy(copy, s->ssids_t_val, s->ssids_t_len * sizeof(kpui_t));
                free(d->ssids_t_val);
                d->ssids_t_val = copy;
                d->ssids_t_len = s->ssids_t_len;
            }
        } else if (added->ssids_t_len > 0) {
            ok = merge_ssids(added, d) != 0;
        }
    }
    if (!ok) {
        free(added->ssids_t_val);
        free(removed->ssids_t_val);
        memset(added, 0, sizeof *added);
        memset(removed, 0, sizeof *removed);
        return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    }
    // An empty result holds no array, even if capacity was reserved for it.
    if (added->ssids_t_len == 0) {
        free(added->ssids_t_val);
        added->ssids_t_val = nullptr;
    }
    if (removed->ssids_t_len == 0) {
        free(removed->ssids_t_val);
        removed->ssids_t_val = nullptr;
    }
    return nullptr;
}

static const char *vname(const vol_t *v)
{
    return v != nullptr && v->v_name != nullptr && *v->v_name != '\0' ? v->v_name : "?";
}

/* Reads ss again after a failed store: 1 with *ss replaced, 0 (printed) when the read fails. */
static int reread(ss_t **ss)
{
    // Pauses before reading again, giving a competing update time to finish. On failure *ss stays
    // valid for the caller's message; on success the old record is freed, and every clone pointer
    // taken from it is dead.
    Wait(1);
    ss_t *fresh = nullptr;
    errinfo *e = get_ss(&(*ss)->ss_ssid, &fresh, 1, 2);
    if (e != nullptr || fresh == nullptr) {
        if (e != nullptr) err_print(e);
        err_free(e);
        if (fresh != nullptr) ss_free(fresh);
        return 0;
    }
    ss_free(*ss);
    *ss = fresh;
    return 1;
}

/* The records of ids (united first); null with *err set when none could be had. */
static ss_lst *fetch_union(ssids_t *a, ssids_t *b, vol_t *src, vol_t *dst, int merge_code, errinfo **err)
{
    ssids_t u;
    if (!ssids_union(a, b, &u)) {
        *err = msg_create(66459, merge_code,
                          "Unable to merge saveset list for sync operation between volume %s and %s.\n",
                          STX_KIND_VOLUME, vname(src), STX_KIND_VOLUME, vname(dst));
        err_print(*err);
        return nullptr;
    }
    // The ids are needed only for this call, so u is freed before the result is examined.
    ss_lst *l = fetchcvr_ids(u.ssids_t_len, u.ssids_t_val, 1);
    free(u.ssids_t_val);
    if (l == nullptr) {
        *err = mmdb_get_error();
        if (*err == nullptr)
            *err =
                msg_create(66460, 85002,
                           "Unable to fetch saveset records for sync operation between volume %s and %s.\n",
                           STX_KIND_VOLUME, vname(src), STX_KIND_VOLUME, vname(dst));
        err_print(*err);
    }
    return l;
}

static void print_failed(int count, int code)
{
    // The message takes its arguments as text, so the number is formatted first; 16 bytes hold any
    // 32-bit int with its sign.
    char n[16];
    snprintf(n, sizeof n, "%d", count);
    msg_print(66463, code, MSG_DEST_STDERR, "Unable to update %d saveset record.\n", STX_KIND_INT, n);
}

/* Removal phase: drops the dst (and dst2) clones of the removed save sets. */
static errinfo *remove_phase(vol_t *src, vol_t *dst, vol_t *dst2, ssids_t *r1, ssids_t *r2)
{
    errinfo *err = nullptr;
    ss_lst *recs = fetch_union(r1, r2, src, dst, 55000, &err);
    if (recs == nullptr) return err;
    // n counts the records handled and failed those not stored. If 3 of 5 fail, the count is
    // printed and null returned, so the synchronisation goes on; only when all 5 fail is an error
    // returned.
    int n = 0, failed = 0;
    for (ss_lst *l = recs; l != nullptr; l = l->next) {
        if (l->ss == nullptr) continue;
        n++;
        bool dropped = false;
        ssclone_t *c = volid_clone_find(l->ss, &dst->v_volid);
        if (c != nullptr) {
            drop_clone(l->ss, c);
            dropped = true;
        }
        // Both destination clones are dropped from the same record before it is stored, so one
        // update covers the pair.
        if (dst2 != nullptr && (c = volid_clone_find(l->ss, &dst2->v_volid)) != nullptr) {
            drop_clone(l->ss, c);
            dropped = true;
        }
        if (!dropped) continue;
        bool ok = false;
        for (int attempt = 0; attempt < 2 && !ok; attempt++) {
            errinfo *e = update_ss(l->ss);
            if (e == nullptr) {
                ok = true;
                break;
            }
            err_free(e);
            // The store may have raced another update: read again, drop again, store once more.
            if (!reread(&l->ss)) break;
            // The clones must be looked up again, because c pointed into the record that reread
            // has freed. Either may already be gone from the fresh copy.
            if ((c = volid_clone_find(l->ss, &dst->v_volid)) != nullptr) drop_clone(l->ss, c);
            if (dst2 != nullptr && (c = volid_clone_find(l->ss, &dst2->v_volid)) != nullptr)
                drop_clone(l->ss, c);
        }
        if (!ok) {
            char id[KPUI_STRING_SIZE];
            msg_print(86910, 52000, MSG_DEST_STDERR,
                      "Cannot remove clone instance on volume '%s' from save-set ID '%s'.\n", STX_KIND_VOLUME,
                      vname(dst), STX_KIND_TEXT, kpui_to_string(&l->ss->ss_ssid, id, 2));
            failed++;
        }
    }
    ss_lst_free(recs);
    if (failed > 0) print_failed(failed, 85002);
    if (failed > 0 && failed == n)
        return msg_create(66463, 85002, "Unable to update %d saveset record.\n", STX_KIND_INT, "all");
    return nullptr;
}

/* Addition phase: replica clones on dst (and dst2); *copied1/2 the bytes counted for each. */
static errinfo *add_phase(vol_t *src, vol_t *dst, vol_t *src2, vol_t *dst2, ssids_t *a1, ssids_t *a2,
                          time64_t retention, uint64_t *copied1, uint64_t *copied2)
{
    errinfo *err = nullptr;
    ss_lst *recs = fetch_union(a1, a2, src, dst, 85002, &err);
    if (recs == nullptr) return err;
    bool pair2 = src2 != nullptr && dst2 != nullptr;
    time64_t keep = retention > 0 ? retention : 0;
    int n = 0, failed = 0;
    for (ss_lst *l = recs; l != nullptr; l = l->next) {
        if (l->ss == nullptr) continue;
        n++;
        // Up to two attempts for each record. The loop ends early when nothing was added, when the
        // store succeeds or when the record cannot be read again.
        for (int attempts = 2; attempts > 0;) {
            ss_t *ss = l->ss;
            // Wanted clone id going in, actual id coming out of each mdb_replicate_clone_by_volid
            // call. It is reset for each attempt, as a fresh record may hold different clones.
            int64_t place = 2;
            int added1 = 0, added2 = 0;
            bool missing1 = false, missing2 = false;
            uint64_t had1 = 0, had2 = 0;
            if (volid_clone_find(ss, &src->v_volid) != nullptr) {
                added1 = mdb_replicate_clone_by_volid(ss, &place, &src->v_volid, &dst->v_volid, keep, 0);
                // Nothing added but a non-zero id means dst already had the clone; its size still
                // counts toward the amount.
                if (!added1 && place != 0) had1 = ss->ss_size;
                // The second clone gets the id one below the first: 2 gives 1, an existing 5 gives
                // 4. After a failure (0) or an existing id of 1 the second volume is skipped,
                // since going down to 0 would ask for the default id.
                if (pair2 && place > 1) {
                    if (volid_clone_find(ss, &src2->v_volid) != nullptr) {
                        place--;
                        added2 =
                            mdb_replicate_clone_by_volid(ss, &place, &src2->v_volid, &dst2->v_volid, keep, 1);
                        if (!added2 && place != 0) had2 = ss->ss_size;
                    } else {
                        missing2 = true;
                    }
                }
            } else {
                missing1 = true;
            }
            *copied1 += had1;
            *copied2 += had2;
            if (missing1 || missing2) {
                char id[KPUI_STRING_SIZE], vid[KPUI_STRING_SIZE];
                const kpui_t *v = missing1 ? &src->v_volid : &src2->v_volid;
                msg_print(86911, 52000, MSG_DEST_STDERR,
                          "Save-set ID '%s' did not have a clone instance on volume ID '%s'.\n",
                          STX_KIND_TEXT, kpui_to_string(&ss->ss_ssid, id, 2), STX_KIND_TEXT,
                          kpui_to_string(v, vid, 2));
            }
            // The record is unchanged, so there is nothing to store; sizes counted for clones
            // already present stay counted.
            if (!added1 && !added2) break;
            errinfo *e = update_ss(ss);
            if (e == nullptr) {
                // New clones count only after the store has succeeded, so a retry does not count
                // them twice.
                if (added1) *copied1 += ss->ss_size;
                if (added2) *copied2 += ss->ss_size;
                break;
            }
            char id[KPUI_STRING_SIZE];
            msg_print(86912, e->code, MSG_DEST_STDERR, "Unable to update save-set ID '%s': %s\n",
                      STX_KIND_TEXT, kpui_to_string(&ss->ss_ssid, id, 2), STX_KIND_ERRTEXT,
                      e->text != nullptr ? e->text : "");
            err_free(e);
            // Undo what this attempt counted toward the written amount.
            *copied1 -= had1;
            *copied2 -= had2;
            if (!reread(&l->ss)) break;
            if (--attempts == 0) failed++;
        }
    }
    ss_lst_free(recs);
    if (failed > 0) print_failed(failed, 55000);
    if (failed > 0 && failed == n)
        return msg_create(66463, 55000, "Unable to update %d saveset record.\n", STX_KIND_INT, "all");
    return nullptr;
}

// Makes dst match src, and dst2 match src2 when both are given. With retention 0 or less the
// comparison is full and also removes clones dst should no longer have; a positive retention only
// adds save sets, with that retention. Save-set records are stored first and the volumes last, so
// a failed phase leaves the volumes unstored.
errinfo *mdb_sync_volumes(vol_t *src, vol_t *dst, vol_t *src2, vol_t *dst2, time64_t retention)
{
    if (src == nullptr || dst == nullptr) return mdb_assert_err("mdb_sync_vols");
    bool full = retention <= 0;
    bool pair2 = src2 != nullptr && dst2 != nullptr;
    ssids_t add1, rem1, add2, rem2;
    memset(&add2, 0, sizeof add2);
    memset(&rem2, 0, sizeof rem2);
    errinfo *err = diff_vol_ssids(src, dst, &add1, &rem1, full);
    if (err != nullptr) return err;
    // diff_vol_ssids leaves its own results empty on an error, so only the first pair's arrays
    // need freeing.
    if (pair2 && (err = diff_vol_ssids(src2, dst2, &add2, &rem2, full)) != nullptr) {
        free(add1.ssids_t_val);
        free(rem1.ssids_t_val);
        return err;
    }
    uint64_t copied1 = 0, copied2 = 0;
    if (add1.ssids_t_len + rem1.ssids_t_len + add2.ssids_t_len + rem2.ssids_t_len == 0) {
        msg_print(66723, 81000, MSG_DEST_STDERR,
                  "There are no new savesets to be added to the destination volume %s.\n", STX_KIND_VOLUME,
                  vname(dst));
    } else {
        if (full && rem1.ssids_t_len + rem2.ssids_t_len > 0)
            err = remove_phase(src, dst, pair2 ? dst2 : nullptr, &rem1, &rem2);
        if (err == nullptr && add1.ssids_t_len + add2.ssids_t_len > 0)
            err = add_phase(src, dst, pair2 ? src2 : nullptr, pair2 ? dst2 : nullptr, &add1, &add2,
                            full ? 0 : retention, &copied1, &copied2);
        if (err == nullptr) {
            bool store = true;
            if (full) {
                dst->v_amount2 = src->v_amount2;
                if (dst2 != nullptr) dst2->v_amount2 = src->v_amount2;
            } else if (copied1 > 0) {
                // Rounds bytes up to units of 1024: 1 and 1024 both give 1, 1025 gives 2.
                uint64_t kb = (copied1 + 1023) / 1024;
                dst->v_amount2 += kb;
                if (dst2 != nullptr) dst2->v_amount2 += kb;
            } else {
                store = false;
            }
            if (store) {
                // diff_vol_ssids has already put the new id list into dst, so this stores the list
                // and the amount together. dst2 is stored only if dst was.
                err = update_volume(dst);
                if (err == nullptr && dst2 != nullptr) err = update_volume(dst2);
            }
        } else {
            // The phase's own error is replaced by one that names both volumes. An error from
            // update_volume above is returned as it is, without being printed here.
            err_free(err);
            err =
                msg_create(66458, 82002, "Synchronization between volume %s and %s completed with errors.\n",
                           STX_KIND_VOLUME, vname(src), STX_KIND_VOLUME, vname(dst));
            err_print(err);
        }
    }
    (void)copied2;
    free(add1.ssids_t_val);
    free(rem1.ssids_t_val);
    free(add2.ssids_t_val);
    free(rem2.ssids_t_val);
    return err;
}

// Puts nodes in front of *list, which the caller must have set to null or to an existing list.
// Records 1,2,3 therefore come out as 3,2,1. With all zero only the first record is looked at, and
// if that has no save set nothing is added.
void create_ssid_lst(ss_lst *records, ssid_lst **list, int all)
{
    if (records == nullptr) return;
    if (Debug > 13 || (KpTrace & 0x2000) != 0) debugprintf("Enter create_ssid_lst\n");
    for (ss_lst *r = records; r != nullptr; r = all ? r->next : nullptr) {
        if (r->ss == nullptr) continue;
        ssid_lst *node = (ssid_lst *)xcalloc(1, sizeof *node);
        node->sl_ssid = r->ss->ss_ssid;
        node->next = *list;
        *list = node;
    }
    if (Debug > 14 || (KpTrace & 0x4000) != 0) debugprintf("Exit create_ssid_lst\n");
}

uint32_t filter_sync_bits(uint32_t flags)
{
    // Clears bits 0x1, 0x2 and 0x8 and sets 0x100; the top byte goes only if 0x10000000 was set.
    // So 0x1000000B becomes 0x100, while 0x2000000F becomes 0x20000104.
    uint32_t r = (flags & ~(0x1u | 0x2u | 0x8u)) | 0x100u;
    if ((flags & 0x10000000u) != 0) r &= 0x00FFFFFFu;
    return r;
}
