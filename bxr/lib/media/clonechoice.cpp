/*
** Clone choice for recovery and cloning: clone scores and their comparison,
** skip rules, source-pool and source-volume tests, the volume table and the
** volume-id arrays.
*/
#include "bxr/lib/media/clonechoice.h"

#include "bxr/lib/media/mmdb_clone.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/mmdb_sss.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

// A linear search, enough for the short id arrays built here; a null vids gives false whatever n
// says, so callers need no check of their own.
bool has_vid(const kpui_t *vids, uint32_t n, const kpui_t *id)
{
    for (uint32_t i = 0; vids != nullptr && i < n; i++)
        if (kpui_cmp(&vids[i], id) == 0) return true;
    return false;
}

// clone_first must agree with the order of the two %s in form, since both arguments are passed as
// plain text and a swap would print the ids the wrong way round. A null c prints clone id 0.
void clone_msg(int msgid, const char *form, const ss_t *ss, const ssclone_t *c, bool clone_first)
{
    char sid[KPUI_STRING_SIZE], cid[32];
    kpui_to_string(&ss->ss_ssid, sid, 0);
    snprintf(cid, sizeof cid, "%" PRId64, c != nullptr ? c->ssc_cloneid : (int64_t)0);
    if (clone_first)
        msg_print(msgid, 3000, MSG_DEST_STDERR, form, STX_KIND_TEXT, cid, STX_KIND_TEXT, sid);
    else
        msg_print(msgid, 3000, MSG_DEST_STDERR, form, STX_KIND_TEXT, sid, STX_KIND_TEXT, cid);
}

void ssid_msg(int msgid, const char *form, const ss_t *ss)
{
    char sid[KPUI_STRING_SIZE];
    kpui_to_string(&ss->ss_ssid, sid, 0);
    msg_print(msgid, 3000, MSG_DEST_STDERR, form, STX_KIND_TEXT, sid);
}

// The recovery choice on ss.
ssclone_t *pick_from(ss_t *ss, const kpui_t *vids, uint32_t nvids, int unfinished, attrlist al)
{
    attr *req = attrlist_find(al, "required pools");
    vallist pools = req != nullptr ? req->values : nullptr;
    // Presence of the attribute is kept apart from its values, so a "required pools" without
    // values still puts the fragments through the pool test.
    bool restricted = req != nullptr;
    clone_candidate best = {};
    bool have_best = false;
    for (uint32_t i = 0; i < ss->ss_clones.ss_clones_len; i++) {
        ssclone_t *c = &ss->ss_clones.ss_clones_val[i];
        clone_candidate cand = {};
        cand.clone = c;
        cand.nfrags = (int32_t)c->ssc_frag.ssc_frag_len;
        if (c->ssc_flag & SSI_SUSPECT) cand.penalty = 1;
        // With checkpoint restart enabled, an unfinished clone is taken like a finished one:
        // neither skipped nor penalised.
        if ((c->ssc_flag & (SSI_INCOMPLETE | SSI_ABORTED)) && !(ss->ss_flags & SSF_CHECKPOINT_RESTART)) {
            if (!unfinished) continue;
            // Penalties add up, so the ranking is clean 0, suspect 1, unfinished 2, both 3; a
            // suspect but finished clone is preferred to an unfinished one.
            cand.penalty += 2;
        }
        bool usable = true;
        int64_t media = 0, state = 0;
        for (uint32_t f = 0; f < c->ssc_frag.ssc_frag_len && usable; f++) {
            const ssfrag_t *fr = &c->ssc_frag.ssc_frag_val[f];
            const vol_t *v = find_vol(&fr->ssf_volid);
            // A clone is readable only as a whole, so one fragment on an unknown volume, or below
            // on a volume outside the required pools, rules out the entire clone.
            if (v == nullptr) {
                usable = false;
                break;
            }
            if (restricted && (v->v_pool == nullptr || vallist_find(pools, v->v_pool) == nullptr)) {
                usable = false;
                break;
            }
            // Without a list of mounted ids each fragment counts as unmounted, which makes the
            // state score decisive in select_best_rec_vol.
            if (nvids == 0 || !has_vid(vids, nvids, &fr->ssf_volid)) cand.unmounted_frags++;
            media += clone_media_score(v);
            state += clone_state_score(v);
        }
        if (!usable) continue;
        // Sums become means so that clones with different fragment counts compare fairly. Division
        // truncates toward zero: state scores -60, 10 and 10 add up to -40 and give -13.
        if (cand.nfrags > 1) {
            media /= cand.nfrags;
            state /= cand.nfrags;
        }
        cand.media_score = (int32_t)media;
        cand.state_score = (int32_t)state;
        if (!have_best) {
            best = cand;
            have_best = true;
        } else if (select_best_rec_vol(&best, &cand) != &best) {
            best = cand;
        }
    }
    return have_best ? best.clone : nullptr;
}

int vid_cmp(const void *a, const void *b)
{
    return kpui_cmp((const kpui_t *)a, (const kpui_t *)b);
}

// Hashes the raw bytes of the id, so two ids that vid_cmp calls equal must also be identical byte
// for byte, or a search would look in the wrong bucket. The unsigned arithmetic may wrap; the mask
// then keeps the result non-negative as an int.
int vid_hash(const void *key)
{
    const unsigned char *p = (const unsigned char *)key;
    unsigned h = 0;
    for (size_t i = 0; i < sizeof(kpui_t); i++)
        h = h * 31 + p[i];
    return (int)(h & 0x7fffffff);
}

void vol_release(void *v)
{
    vol_free((vol_t *)v);
}

// dst must have room for VOLUME_C_BUF bytes, that is 63 characters and the terminator; a null src
// becomes an empty string.
void copy_cut(char *dst, const char *src)
{
    kp_strlcpy(dst, src != nullptr ? src : "", VOLUME_C_BUF);
}

// The volume lookup; the lock, when given, is held by the caller.
vol_t *lookup(htable *table, const kpui_t *id, bool *owned)
{
    *owned = false;
    // A hit stays the table's property, hence *owned remains false and the caller must not free
    // it.
    if (table != nullptr) {
        vol_t *hit = (vol_t *)htable_search(table, id);
        if (hit != nullptr) return hit;
    }
    vol_t *v = nullptr;
    // Failures are printed here and reported as null. Nothing is entered in the table for them, so
    // the next lookup of the same id asks the database again.
    errinfo *err = get_volume(id, &v, 1, VOLUME_C_RETRY_SECS);
    if (err != nullptr) {
        err_print(err);
        err_free(err);
        if (v != nullptr) vol_free(v);
        return nullptr;
    }
    if (v == nullptr) return nullptr;
    // Once added, the record belongs to the table. Without a table, or when the add fails, the
    // record is still returned but *owned tells the caller that nobody else will free it.
    if (table != nullptr && htable_add(table, &v->v_volid, v) == 0) return v;
    *owned = true;
    return v;
}

} // namespace

// Higher is better. The type is compared first, ignoring case, and the family counts only for
// types not listed: "objstr" scores 25 even in family "cloud", while an unlisted type of that
// family scores 10. The rest, a null volume included, gets 30.
int32_t clone_media_score(const vol_t *v)
{
    const char *t = v != nullptr ? v->v_mtype : nullptr;
    if (t != nullptr) {
        if (strcasecmp(t, "ZQ Cloud Tier") == 0) return 10;
        if (strcasecmp(t, "adv_file") == 0) return 50;
        if (strcasecmp(t, "Dovrel") == 0) return 35;
        if (strcasecmp(t, "objstr") == 0) return 25;
        if (strcasecmp(t, "file") == 0) return 40;
    }
    return v != nullptr && v->v_family != nullptr && strcmp(v->v_family, "cloud") == 0 ? 10 : 30;
}

int32_t clone_state_score(const vol_t *v)
{
    if (v == nullptr) return 10;
    // The order of the tests sets the precedence: a location bit hides VF_SCORE_LAST, so a volume
    // with both VLF_SCORE_20 and VF_SCORE_LAST scores 20, not -60.
    if (v->v_locflags & (VLF_SCORE_30A | VLF_SCORE_30B)) return 30;
    if (v->v_locflags & VLF_SCORE_20) return 20;
    if (v->v_flags & VF_SCORE_LAST) return -60;
    return 10;
}

// Compares by strict precedence: penalty, then whether every fragment is mounted, then state, then
// media. A later criterion never outweighs an earlier one: a fully mounted clone with media score
// 10 beats a partly mounted one with 50.
const clone_candidate *select_best_rec_vol(const clone_candidate *a, const clone_candidate *b)
{
    if (a->penalty != b->penalty) return a->penalty < b->penalty ? a : b;
    bool a_all = a->unmounted_frags == 0, b_all = b->unmounted_frags == 0;
    if (a_all != b_all) return a_all ? a : b;
    // State matters only when neither clone is fully mounted; at this point both are or both are
    // not. How many fragments are unmounted is not compared, so one missing volume weighs the same
    // as five.
    if (!a_all && a->state_score != b->state_score) return a->state_score > b->state_score ? a : b;
    return b->media_score > a->media_score ? b : a;
}

ssclone_t *pick_one_clone(ss_t *ss, const kpui_t *vids, uint32_t nvids, int unfinished, attrlist al)
{
    if (ss == nullptr) return nullptr;
    if (ss->ss_flags & SSF_CONTINUED_PIECE) {
        ss_t *whole = fetchsss_id(&ss->ss_ssid, 1);
        if (whole != nullptr) {
            // The choice points into whole, which is freed below, so it is translated by clone id
            // into ss's own entry first. The result is null when this piece has no clone with that
            // id.
            ssclone_t *w = pick_from(whole, vids, nvids, unfinished, al);
            ssclone_t *mine = w != nullptr ? find_clone(ss, w->ssc_cloneid) : nullptr;
            ss_free(whole);
            return mine;
        }
        // Without the assembled chain the piece cannot show whether the clone is complete. A
        // caller that wants finished clones gets none; one that admits unfinished clones gets a
        // choice based on this piece alone.
        if (!unfinished) return nullptr;
    }
    return pick_from(ss, vids, nvids, unfinished, al);
}

// The result points into ss's clone array and is valid only as long as ss is. Should an id occur
// twice, the first entry wins.
ssclone_t *find_clone(ss_t *ss, int64_t cloneid)
{
    for (uint32_t i = 0; ss != nullptr && i < ss->ss_clones.ss_clones_len; i++)
        if (ss->ss_clones.ss_clones_val[i].ssc_cloneid == cloneid) return &ss->ss_clones.ss_clones_val[i];
    return nullptr;
}

int skip_clone(const ss_t *ss, const ssclone_t *tested, const ssclone_t *reported)
{
    if (ss == nullptr || tested == nullptr) return 0;
    uint32_t f = tested->ssc_flag;
    // SSI_INCOMPLETE is decided first, with SSI_ENDED telling still running from aborted. Flags
    // 0x10000 are skipped even with checkpoint restart; 0x10004 are skipped as aborted unless
    // checkpoint restart is enabled, in which case the clone is accepted without reaching the
    // tests below.
    if (f & SSI_INCOMPLETE) {
        if (!(f & SSI_ENDED)) {
            clone_msg(32359, "skipping incomplete save set %s cloneid %s\n", ss, reported, false);
            return 1;
        }
        if (ss->ss_flags & SSF_CHECKPOINT_RESTART) return 0;
        clone_msg(32358, "skipping aborted save set %s cloneid %s\n", ss, reported, false);
        return 1;
    }
    if (f & SSI_ABORTED) {
        clone_msg(32358, "skipping aborted save set %s cloneid %s\n", ss, reported, false);
        return 1;
    }
    if (f & SSI_SUSPECT) {
        clone_msg(73954, "skipping suspect save set %s cloneid %s\n", ss, reported, false);
        return 1;
    }
    return 0;
}

// Three routes: no source limits, a given clone id checked against the limits, or a search for the
// first clone within them. Failures to find a clone are not errors: the result is null and *skip
// is 1. *out may be set even then, so callers must look at *skip before using it.
errinfo *find_clone_in_ss(htable *table, kp_mutex *lock, ss_t *ss, vallist pools, vallist volumes,
                          int64_t cloneid, const kpui_t *vids, uint32_t nvids, ssclone_t **out, int *skip)
{
    if (ss == nullptr || out == nullptr || skip == nullptr)
        return msg_create(0, 0, "Incorrect parms to bthr_find_clone_in_ss\n");
    *out = nullptr;
    *skip = 0;
    ssclone_t *c = nullptr;
    if (pools == nullptr && volumes == nullptr) {
        if (cloneid != 0) {
            c = find_clone(ss, cloneid);
            if (c == nullptr) {
                ssclone_t want = {};
                want.ssc_cloneid = cloneid;
                clone_msg(78267, "Invalid cloneid %s for ssid %s, skipping \n", ss, &want, true);
                *skip = 1;
                return nullptr;
            }
        } else {
            // The one route that uses the mounted ids and the scores. A suspect clone can still
            // win here when nothing better exists; the skip_clone call at the end then rejects it.
            c = pick_one_clone(ss, vids, nvids, 0, nullptr);
            if (c == nullptr) {
                ssid_msg(78268, "Failed to find a clone instance for ssid %s, skipping\n", ss);
                *skip = 1;
                return nullptr;
            }
        }
    } else if (cloneid != 0) {
        c = find_clone(ss, cloneid);
        if (c == nullptr) {
            ssclone_t want = {};
            want.ssc_cloneid = cloneid;
            clone_msg(78267, "Invalid cloneid %s for ssid %s, skipping \n", ss, &want, true);
            *skip = 1;
            return nullptr;
        }
        *out = c;
        // With a clone id given, volumes takes precedence and pools is not consulted when both
        // lists are present; the search below applies both.
        if (volumes != nullptr) {
            if (!clone_in_pools(table, lock, c, volumes, 0)) {
                clone_msg(104852, "cloneid %s for ssid %s not in source volume specified, skipping \n", ss, c,
                          true);
                *skip = 1;
                return nullptr;
            }
            if (Debug > 0) debugprintf("%s: Source volume set\n", __func__);
        } else {
            if (!clone_in_pools(table, lock, c, pools, 1)) {
                clone_msg(79361, "cloneid %s for ssid %s not in source pool specified, skipping \n", ss, c,
                          true);
                *skip = 1;
                return nullptr;
            }
            if (Debug > 0) debugprintf("%s: Source volume NOT set\n", __func__);
        }
    } else {
        ss_t *whole = (ss->ss_flags & SSF_CONTINUED_PIECE) ? fetchsss_id(&ss->ss_ssid, 1) : nullptr;
        // A chain without clones offers no flags to judge, so it is dropped and the piece's own
        // flags are used.
        if (whole != nullptr && whole->ss_clones.ss_clones_len == 0) {
            ss_free(whole);
            whole = nullptr;
        }
        for (uint32_t i = 0; i < ss->ss_clones.ss_clones_len && *out == nullptr; i++) {
            ssclone_t *mine = &ss->ss_clones.ss_clones_val[i];
            // A continued piece is judged by the flags of the assembled chain. Entries are paired
            // by position, not by clone id, so both arrays must list the clones in the same order.
            // If the chain has two clones and the piece three, the third is judged by its own
            // flags.
            const ssclone_t *tested = whole != nullptr && i < whole->ss_clones.ss_clones_len
                                          ? &whole->ss_clones.ss_clones_val[i]
                                          : mine;
            // The flags are tested before the volume lookups, which may have to go to the
            // database. As a result a message can appear for a clone that lies outside the
            // requested sources.
            if (skip_clone(ss, tested, mine)) continue;
            if (volumes != nullptr && !clone_in_pools(table, lock, mine, volumes, 0)) continue;
            if (pools != nullptr && !clone_in_pools(table, lock, mine, pools, 1)) continue;
            *out = mine;
        }
        // Freed only after the loop because tested points into it; *out points into ss and stays
        // valid.
        if (whole != nullptr) ss_free(whole);
        if (*out == nullptr) {
            ssid_msg(79360, "Failed to find a clone for ssid %s in source pool specified, skipping \n", ss);
            *skip = 1;
        }
        return nullptr;
    }
    *out = c;
    // The search route returned earlier, having tested flags per clone; this covers the routes
    // that picked a clone without doing so.
    if (skip_clone(ss, c, c)) *skip = 1;
    return nullptr;
}

int clone_in_pools(htable *table, kp_mutex *lock, const ssclone_t *clone, vallist names, int which)
{
    if (clone == nullptr) return 0;
    // Comes before the null-list test, so a clone without fragments is refused even when no names
    // limit the choice. It also guards the access to the first fragment below.
    if (clone->ssc_frag.ssc_frag_len == 0 || clone->ssc_frag.ssc_frag_val == nullptr) {
        if (Debug > 0)
            debugprintf("Skipping lookup of cloneid=%" PRId64
                        " without fragments, ssc_flag=0x%x, ssc_frag_len=%u\n",
                        clone->ssc_cloneid, clone->ssc_flag, clone->ssc_frag.ssc_frag_len);
        return 0;
    }
    if (names == nullptr) return 1;
    char name[VOLUME_C_BUF], pool[VOLUME_C_BUF];
    if (get_volume_c(table, lock, &clone->ssc_frag.ssc_frag_val[0].ssf_volid, name, pool) != 0) return 0;
    return vallist_find(names, which == 1 ? pool : name) != nullptr;
}

int get_volume_c(htable *table, kp_mutex *lock, const kpui_t *id, char *name, char *pool)
{
    // Both buffers are emptied before anything can fail, so after -1 they hold empty strings
    // rather than old contents.
    if (name != nullptr) name[0] = '\0';
    if (pool != nullptr) pool[0] = '\0';
    if (id == nullptr) return -1;
    if (lock != nullptr) kp_mutex_lock(lock);
    bool owned = false;
    vol_t *v = lookup(table, id, &owned);
    if (v != nullptr) {
        // Copied while the lock is still held, since the record may belong to the shared table.
        // The lock also covers the database read, so other users of the table wait for a slow
        // lookup.
        if (name != nullptr) copy_cut(name, v->v_name);
        if (pool != nullptr) copy_cut(pool, v->v_pool);
        if (owned) vol_free(v);
    }
    if (lock != nullptr) kp_mutex_unlock(lock);
    return v != nullptr ? 0 : -1;
}

vol_t *get_volume_c_ext(htable *table, kp_mutex *lock, const kpui_t *id)
{
    if (id == nullptr) return nullptr;
    if (lock != nullptr) kp_mutex_lock(lock);
    bool owned = false;
    vol_t *v = lookup(table, id, &owned);
    if (lock != nullptr) kp_mutex_unlock(lock);
    // The pointer is used after the lock is released, so a record from the table may be read only
    // while the table still exists.
    return v;
}

htable *volume_cache_new(void)
{
    return htable_new(vid_hash, vol_release, nullptr, vid_cmp, sizeof(kpui_t), HTABLE_MIN_BUCKETS);
}

// *vids must be null or a heap block on entry, because the first add_vid replaces and frees it. A
// failed query is silent and leaves *count at 0.
void get_mounted_vols(resdb *db, kpui_t **vids, uint32_t *count)
{
    if (count == nullptr || vids == nullptr) return;
    *count = 0;
    attrlist q = attrlist_build("type", "BXR device", nullptr, nullptr);
    attrlist w = attrlist_build("volume name", nullptr, nullptr);
    reslist *l = nullptr;
    errinfo *err;
    if (db != nullptr) {
        err = resdb_query(db, q, w, 0x7ffffff, &l);
    } else {
        char host[256];
        kp_getlocalhost(host, sizeof host);
        err = bxr_resdb_query_count(host, q, w, 0x7ffffff, &l);
    }
    attrlist_free(q);
    attrlist_free(w);
    if (err != nullptr) {
        err_free(err);
        return;
    }
    for (reslist *r = l; r != nullptr; r = r->next) {
        attr *a = attrlist_find(r->rl_attrs, "volume name");
        if (a == nullptr || a->values == nullptr || a->values->text[0] == '\0') continue;
        vol_lst *vl = fetchvol_name(a->values->text, 0);
        int ok = 1;
        // A name the media database does not know is passed over with ok still 1. The id is copied
        // into the array, so the record can be freed right after.
        if (vl != nullptr && vl->vol != nullptr) ok = add_vid(&vl->vol->v_volid, vids, count);
        vol_lst_free(vl);
        // Out of memory ends the scan; the ids gathered so far remain usable.
        if (!ok) break;
    }
    reslist_free(l);
}

int add_vid(const kpui_t *id, kpui_t **vids, uint32_t *count)
{
    if (id == nullptr || vids == nullptr || count == nullptr) return 0;
    if (has_vid(*vids, *count, id)) return 1;
    // Capacity is not stored but inferred from the count: an even count means full. Count 0
    // allocates two slots, 1 fills the second, 2 allocates four and copies two. Arrays passed in
    // must therefore have been grown by this function, otherwise an odd count could write past the
    // end.
    if (*count % 2 == 0) {
        kpui_t *bigger = (kpui_t *)calloc((size_t)*count + 2, sizeof(kpui_t));
        // The old block is freed only after a successful copy, which is what keeps the caller's
        // array intact on failure.
        if (bigger == nullptr) return 0;
        if (*count > 0) memcpy(bigger, *vids, *count * sizeof(kpui_t));
        free(*vids);
        *vids = bigger;
    }
    (*vids)[(*count)++] = *id;
    return 1;
}

int vallist_to_vidarray(vallist values, kpui_t **vids, uint32_t *count)
{
    // Counting starts at 0 whatever *count held, so the first add frees the block in *vids; it
    // must be null or from the heap. If no text parses, *vids is left as it was and *count becomes
    // 0.
    uint32_t n = 0;
    for (const val *v = values; v != nullptr; v = v->next) {
        kpui_t id;
        if (string_to_kpui(v->text, &id, nullptr) < 0) continue;
        if (!add_vid(&id, vids, &n)) break;
    }
    *count = n;
    return 1;
}

int vidarray_to_vallist(const kpui_t *vids, uint32_t count, vallist *values)
{
    for (uint32_t i = 0; i < count; i++) {
        char buf[KPUI_STRING_SIZE];
        vallist_add(values, kpui_to_string(&vids[i], buf, 1));
    }
    return 1;
}

int get_ss_volid_list(const ssid_t *ssid, int64_t *cloneid, const kpui_t *vids, uint32_t nvids, int *nvols,
                      kpui_t **vols, ss_t **ss)
{
    if (ssid == nullptr || cloneid == nullptr || nvols == nullptr || vols == nullptr || ss == nullptr)
        return 0;
    *ss = fetchcvr_id(ssid, 1);
    if (*ss == nullptr) return 0;
    if (*cloneid == 0) {
        // Passing 0 for unfinished keeps incomplete and aborted clones out unless checkpoint
        // restart is enabled.
        ssclone_t *c = pick_one_clone(*ss, vids, nvids, 0, nullptr);
        if (c == nullptr) {
            ss_free(*ss);
            *ss = nullptr;
            return 0;
        }
        *cloneid = c->ssc_cloneid;
    }
    *nvols = ss_clone_to_vols(*ss, *cloneid, vols);
    // When the volume list fails, *ss stays set and the caller still has to free it, unlike the
    // failures above.
    return *nvols != -1;
}
