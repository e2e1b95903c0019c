/*
** Clone and volume record lookups: status texts, companion clones, clones on
** volumes, scan skips, new clones, pool counts and list lookups.
*/
#include "bxr/lib/media/clonelookup.h"

#include "bxr/lib/media/clonechoice.h"
#include "bxr/lib/media/mmdb_clone.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_sss.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/media/mmpred.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

namespace
{

bool mirror(const ssclone_t *c)
{
    return (c->ssc_flag & SSI_MIRROR) != 0;
}

// The result points into the record's own clone array, so it is valid only as long as ss is. Null
// when no clone has that id; the first match wins.
const ssclone_t *clone_by_id(const ss_t *ss, int64_t id)
{
    for (uint32_t i = 0; i < ss->ss_clones.ss_clones_len; i++)
        if (ss->ss_clones.ss_clones_val[i].ssc_cloneid == id) return &ss->ss_clones.ss_clones_val[i];
    return nullptr;
}

// Skip messages need verbosity 2 or more, unless the debug level or trace bit 1 turns them on at
// any verbosity.
bool talkative(int verbosity)
{
    return verbosity > 1 || Debug > 0 || (KpTrace & 1);
}

// The form must take exactly one text argument, which is filled with the save set id of ss; ss
// must not be null.
void note(int code, const char *form, const ss_t *ss)
{
    char sid[KPUI_STRING_SIZE];
    msg_print(0, code, MSG_DEST_STDERR, form, STX_KIND_TEXT, kpui_to_string(&ss->ss_ssid, sid, 0));
}

// Message arguments are texts.
std::string num(int64_t n)
{
    return std::to_string((long long)n);
}

// The level picks both the debug threshold and the trace bit: trace_pool(4) is on from Debug 5 or
// with bit 0x10, trace_pool(8) from Debug 9 or with bit 0x100.
bool trace_pool(int level)
{
    return Debug > level || (KpTrace & (level > 4 ? 0x100 : 0x10));
}

} // namespace

// A length below 2 settles the answer before the array is touched. After that mirrors are left out
// of the count: an original and its mirror are two entries but give n = 1, so the result is 0.
int clone_exists(const ss_t *ss)
{
    if (ss == nullptr || ss->ss_clones.ss_clones_len < 2) return 0;
    int n = 0;
    for (uint32_t i = 0; i < ss->ss_clones.ss_clones_len; i++)
        if (!mirror(&ss->ss_clones.ss_clones_val[i])) n++;
    return n >= 2;
}

// Leaves buf empty when the save set has fewer than two non-mirror clones, so a caller can append
// the text without a test of its own. Otherwise count and the volume's media type choose between
// the short and the dated form.
void get_clone_status(char *buf, size_t size, const ss_t *ss, const ssclone_t *clone, int count,
                      const vol_t *vol)
{
    if (buf == nullptr || size == 0) return;
    buf[0] = '\0';
    if (ss == nullptr || clone == nullptr || !clone_exists(ss)) return;
    vol_t *fetched = nullptr;
    // A mirror never causes a fetch, so without a record from the caller its volume type stays
    // unknown and counts as not file-like. The fetched record is kept in its own variable because
    // only that one may be freed here, not the caller's.
    if (vol == nullptr && !mirror(clone) && clone->ssc_frag.ssc_frag_len > 0) {
        fetched = fetchvol_id(&clone->ssc_frag.ssc_frag_val[0].ssf_volid, 0);
        vol = fetched;
    }
    bool file_like = vol != nullptr && vol->v_mtype != nullptr &&
                     (strcasecmp(vol->v_mtype, "adv_file") == 0 || strcasecmp(vol->v_mtype, "objstr") == 0 ||
                      strcasecmp(vol->v_mtype, "file") == 0);
    char *text = nullptr;
    // With count 0 the short form is used for whatever volume. With count 1 it is used on an
    // adv_file, objstr or file volume, while a volume of another or unknown type gets the date.
    // From count 2 on the date is shown in each case.
    if (count <= 0 || (vol != nullptr && count <= 1 && file_like)) {
        text = mirror(clone) ? msg_xmlstr_create(65270, " RO has clones")
                             : msg_xmlstr_create(3871, " has clones");
    } else {
        char date[128];
        // The clone id doubles as the clone's creation time, so the date is made from the id and
        // no other field is read.
        i18n_long_time((time64_t)clone->ssc_cloneid, date, sizeof date);
        text = mirror(clone) ? msg_xmlstr_create(65271, " RO cloned on %s", STX_KIND_TIME, date)
                             : msg_xmlstr_create(65272, "  cloned on %s", STX_KIND_TIME, date);
    }
    // Fallback when the longer text could not be created: a mirror is still marked as read-only.
    // For a non-mirror clone buf then stays empty.
    if (text == nullptr && mirror(clone)) text = msg_xmlstr_create(3873, " RO");
    if (text != nullptr) kp_strlcpy(buf, text, size);
    free(text);
    if (fetched != nullptr) vol_free(fetched);
}

// Goes from the clone to the volume of its first fragment, from there to the companion volume's
// name and record, and then back to the clone of ss whose first fragment lies on that volume. On a
// 0 result *mirror_flag is 0 but *out is left untouched, so read *out only after a 1.
int find_companion_clone(const ss_t *ss, int64_t cloneid, int64_t *out, int *mirror_flag)
{
    if (mirror_flag != nullptr) *mirror_flag = 0;
    if (ss == nullptr) return 0;
    const ssclone_t *c = clone_by_id(ss, cloneid);
    if (c == nullptr || c->ssc_frag.ssc_frag_len == 0) return 0;
    vol_t *vol = nullptr;
    // Success is judged by the record, not by the error: the error is released at once and a null
    // vol ends the search below.
    errinfo *err = get_volume(&c->ssc_frag.ssc_frag_val[0].ssf_volid, &vol, 0, VOLUME_C_RETRY_SECS);
    if (err != nullptr) err_free(err);
    char name[COMPANION_NAME_BUF];
    int is_ro = 0;
    if (vol == nullptr || !get_companion_volname(vol, c, name, sizeof name, &is_ro)) {
        if (vol != nullptr) vol_free(vol);
        return 0;
    }
    vol_t *comp = nullptr;
    err = get_volume_byname(name, &comp, 0, VOLUME_C_RETRY_SECS);
    if (comp == nullptr) {
        if (Debug > 0)
            debugprintf("Failed getting companion clone volume: %s\n", err && err->text ? err->text : "");
        if (err != nullptr) err_free(err);
        vol_free(vol);
        return 0;
    }
    if (err != nullptr) err_free(err);
    int found = 0;
    // Just the first fragment of each clone is compared, matching the way the companion's name was
    // derived from the first fragment of the input clone. The loop ends at the first hit.
    for (uint32_t i = 0; i < ss->ss_clones.ss_clones_len && !found; i++) {
        const ssclone_t *o = &ss->ss_clones.ss_clones_val[i];
        if (o->ssc_frag.ssc_frag_len == 0 ||
            kpui_cmp(&o->ssc_frag.ssc_frag_val[0].ssf_volid, &comp->v_volid) != 0)
            continue;
        found = 1;
        if (out != nullptr) *out = o->ssc_cloneid;
        // The flag describes the companion, not the input: when the input is the mirror, the
        // companion is the writable clone and the flag is 0.
        int flag = mirror(c) ? 0 : 1;
        if (mirror_flag != nullptr) *mirror_flag = flag;
        if (Vflag > 3) {
            char sid[KPUI_STRING_SIZE], cid[32], oid[32];
            snprintf(cid, sizeof cid, "%" PRId64, cloneid);
            snprintf(oid, sizeof oid, "%" PRId64, o->ssc_cloneid);
            msg_print(86561, 0, MSG_DEST_STDERR,
                      "Found companion clone for input save-set ID '%s' or clone ID '%s'.\n", STX_KIND_TEXT,
                      kpui_to_string(&ss->ss_ssid, sid, 0), STX_KIND_TEXT, cid);
            msg_print(86562, 0, MSG_DEST_STDERR, "Found %s clone ID '%s' on volume '%s'.\n", STX_KIND_TEXT,
                      flag ? "RO" : "", STX_KIND_TEXT, oid, STX_KIND_VOLUME,
                      comp->v_name ? comp->v_name : "");
        }
    }
    vol_free(comp);
    vol_free(vol);
    return found;
}

// Example with one clone whose fragments lie on volumes A, B, A: for B the match is fragment 1, so
// *earlier is 1, and fragment 2 on A sets *elsewhere to 1. For A the match is fragment 0, so
// *earlier stays 0 and fragment 1 on B sets *elsewhere.
int64_t cloneid_for_volid(const ss_t *ss, int64_t cloneid, int *earlier, int *elsewhere, const kpui_t *volid)
{
    if (earlier != nullptr) *earlier = 0;
    if (elsewhere != nullptr) *elsewhere = 0;
    if (ss == nullptr || volid == nullptr) return 0;
    for (uint32_t i = 0; i < ss->ss_clones.ss_clones_len; i++) {
        const ssclone_t *c = &ss->ss_clones.ss_clones_val[i];
        if (cloneid != 0 && c->ssc_cloneid != cloneid) continue;
        for (uint32_t f = 0; f < c->ssc_frag.ssc_frag_len; f++) {
            if (kpui_cmp(&c->ssc_frag.ssc_frag_val[f].ssf_volid, volid) != 0) continue;
            if (earlier != nullptr && f > 0) *earlier = 1;
            // Looks at fragments after the match only; those before it are covered by *earlier.
            // The null test sits in the loop condition, so the scan is not run for a caller that
            // does not ask.
            for (uint32_t g = f + 1; elsewhere != nullptr && g < c->ssc_frag.ssc_frag_len; g++)
                if (kpui_cmp(&c->ssc_frag.ssc_frag_val[g].ssf_volid, volid) != 0) *elsewhere = 1;
            return c->ssc_cloneid;
        }
    }
    return 0;
}

// The tests run in order and the first that applies decides. A null record is skipped, and a set
// begun on a previous volume is dropped before the message about more volumes could be printed for
// it.
int check_ss_to_skip_cloneid(const ss_t *ss, const ssclone_t *clone, int64_t cloneid, int prevvol,
                             int crosses, int verbosity)
{
    if (ss == nullptr) return 1;
    if (prevvol) {
        if (talkative(verbosity)) note(0, "skipping save set %s initiated on a previous volume\n", ss);
        return 1;
    }
    // This is a notice and does not decide anything; the remaining tests still run. It already
    // appears at verbosity 1, where the skip messages need 2.
    if (crosses && (verbosity > 0 || Debug > 0 || (KpTrace & 1))) {
        char sid[KPUI_STRING_SIZE];
        msg_print(6228, 0, MSG_DEST_STDERR, "save set %s crosses volumes; requesting additional volumes.\n",
                  STX_KIND_TEXT, kpui_to_string(&ss->ss_ssid, sid, 0));
    }
    if (skip_clone(ss, clone, clone)) return 1;
    if (!kpui_is_zeroid(&ss->ss_prevssid)) {
        if (talkative(verbosity)) note(0, "skipping continuation save set %s\n", ss);
        return 1;
    }
    if (ss->ss_flags & SSF_CONTINUED_PIECE) {
        // The piece at hand does not tell the state of the continued save set, so its record is
        // fetched by id and the scanned clone is looked up there. If the record or the clone is
        // not found, the piece is not skipped.
        ss_t *whole = fetchsss_id(&ss->ss_ssid, 1);
        const ssclone_t *w = whole != nullptr ? clone_by_id(whole, cloneid) : nullptr;
        int skip = w != nullptr && (w->ssc_flag & SSI_INCOMPLETE) != 0;
        if (skip && talkative(verbosity)) {
            char sid[KPUI_STRING_SIZE], cid[32];
            kpui_to_string(&whole->ss_ssid, sid, 0);
            snprintf(cid, sizeof cid, "%" PRId64, cloneid);
            if (w->ssc_flag & SSI_ENDED)
                msg_print(0, 0, MSG_DEST_STDERR, "continued SS: skipping aborted save set %s cloneid %s\n",
                          STX_KIND_TEXT, sid, STX_KIND_TEXT, cid);
            else
                msg_print(0, 3000, MSG_DEST_STDERR,
                          "continued SS: skipping incomplete save set %s cloneid %s\n", STX_KIND_TEXT, sid,
                          STX_KIND_TEXT, cid);
        }
        // w points into this record, so it must be freed only after the messages above have used
        // w's flags; skip was computed beforehand.
        if (whole != nullptr) ss_free(whole);
        return skip;
    }
    return 0;
}

// A 0 result can come with an allocated array, namely when both records have clones but none is
// new, so the caller has to free *out whenever it is not null. The entries point into the newer
// record and must not outlive it. They are stored from the last clone to the first.
int get_new_cloneids(ss_lst *newer, ss_lst *older, ssclone_t ***out, int verbosity)
{
    if (out != nullptr) *out = nullptr;
    if (newer == nullptr || older == nullptr || newer->ss == nullptr || older->ss == nullptr ||
        out == nullptr)
        return 0;
    const ss_t *n = newer->ss, *o = older->ss;
    uint32_t nn = n->ss_clones.ss_clones_len, no = o->ss_clones.ss_clones_len;
    if (nn == 0 || no == 0) return 0;
    // Sized for the case that each clone of the newer record is new, so storing at arr[count]
    // needs no bounds check.
    ssclone_t **arr = (ssclone_t **)calloc(nn, sizeof(ssclone_t *));
    if (arr == nullptr) {
        msg_print(5890, 3000, MSG_DEST_STDERR, "Cannot allocate memory for new cloneid list.\n");
        return -1;
    }
    if (verbosity > 3) {
        msg_print(0, 0, MSG_DEST_STDERR, "clone_ids before:\n");
        for (uint32_t j = 0; j < no; j++)
            msg_print(0, 0, MSG_DEST_STDERR, "\t%lu\n", STX_KIND_LONG,
                      num(o->ss_clones.ss_clones_val[j].ssc_cloneid).c_str());
        msg_print(0, 0, MSG_DEST_STDERR, "clone_ids after:\n");
        for (uint32_t j = 0; j < nn; j++)
            msg_print(0, 0, MSG_DEST_STDERR, "\t%lu\n", STX_KIND_LONG,
                      num(n->ss_clones.ss_clones_val[j].ssc_cloneid).c_str());
    }
    int count = 0;
    for (uint32_t i = nn; i-- > 0;) {
        ssclone_t *c = &n->ss_clones.ss_clones_val[i];
        if (verbosity > 3)
            msg_print(0, 0, MSG_DEST_STDERR, "cloneid in new list = %lu\n", STX_KIND_LONG,
                      num(c->ssc_cloneid).c_str());
        bool is_new = true;
        // Relies on the old ids being in ascending order: walking from the end, the first old id
        // not above the new one decides. With old ids 10, 20, 40, the new id 30 passes 40, stops
        // at 20 and is new; the new id 20 passes 40, stops at 20 and is known. If all old ids are
        // larger, is_new keeps its initial true.
        for (uint32_t j = no; j-- > 0;) {
            int64_t oid = o->ss_clones.ss_clones_val[j].ssc_cloneid;
            if (oid > c->ssc_cloneid) continue;
            is_new = oid != c->ssc_cloneid;
            if (verbosity > 3)
                msg_print(0, 0, MSG_DEST_STDERR, "cloneid %lu in old list %s\n", STX_KIND_LONG,
                          num(oid).c_str(), STX_KIND_TEXT, is_new ? "did not match" : "matched");
            break;
        }
        if (!is_new || (c->ssc_flag & SSI_UNUSABLE_OR_MIRROR)) continue;
        arr[count] = c;
        if (verbosity > 3)
            msg_print(0, 0, MSG_DEST_STDERR, "i=%d, new cloneid= %lu\n", STX_KIND_INT, num(count).c_str(),
                      STX_KIND_LONG, num(c->ssc_cloneid).c_str());
        count++;
    }
    *out = arr;
    return count;
}

time64_t max_clone_retent_time(const ss_t *ss)
{
    if (ss == nullptr) return 0;
    attr *a = attrlist_find(ss->ss_al, "*ss clone retention");
    // The second attribute is a fallback also when the first exists but has no values. The two are
    // not merged.
    if (a == nullptr || a->values == nullptr) a = attrlist_find(ss->ss_al, "clone retention policy");
    if (a == nullptr) return 0;
    bool trace = Debug > 4 || (KpTrace & 0x10);
    time64_t latest = 0;
    for (const val *v = a->values; v != nullptr; v = v->next) {
        if (v->text[0] == '\0') continue;
        // The parser gets a private writable copy, so the text in the record stays unchanged.
        // Empty and unparsable values are passed over.
        std::string copy = v->text;
        int64_t cid = 0, base = 0;
        int32_t offset = 0;
        if (!cloneinfo_from_val(&copy[0], &cid, &base, &offset)) continue;
        time64_t abs = sstime_offset_to_absolute((uint32_t)offset, (time64_t)base);
        if (trace) {
            char when[128];
            debugprintf("\tcloneid:%" PRId64 " clone_abs_retent_time:%s\n", cid,
                        i18n_long_time(abs, when, sizeof when));
        }
        // As latest starts at 0, a record whose values all fail to parse gives the same 0 as one
        // without the attribute.
        if (abs > latest) latest = abs;
    }
    return latest;
}

int ss_clone_pool_count(htable *table, kp_mutex *lock, const ss_t *ss, const char *pool)
{
    bool t1 = trace_pool(4), t2 = trace_pool(8);
    if (t1) debugprintf("%s(): ENTER\n", __func__);
    // The -1 keeps a record without clone data apart from one whose clones simply do not match the
    // pool, which gives 0.
    if (ss == nullptr || ss->ss_clones.ss_clones_len == 0 || ss->ss_clones.ss_clones_val == nullptr) {
        if (t2) debugprintf("\tWARNING: Bypassing current ss ... bad clone info\n");
        return -1;
    }
    int cnt = 0;
    for (uint32_t i = 0; i < ss->ss_clones.ss_clones_len; i++) {
        const ssclone_t *c = &ss->ss_clones.ss_clones_val[i];
        if (t2)
            debugprintf("\tChecking clone#%d cloneid %lu ssc_flag 0x%.8x ...\n", (int)i + 1,
                        (unsigned long)c->ssc_cloneid, c->ssc_flag);
        if (c->ssc_flag & SSI_UNUSABLE) {
            if (t2)
                debugprintf(
                    "\tBypassing current clone ... SSI_INCOMPLETE|SSI_ELIGIBLE|SSI_SUSPECT|SSI_PURGED\n");
            continue;
        }
        if (c->ssc_flag & SSI_MIRROR) {
            if (t2) debugprintf("\tBypassing current clone ... SSI_MIRROR (AFTD RO)\n");
            continue;
        }
        if (c->ssc_frag.ssc_frag_len == 0 || c->ssc_frag.ssc_frag_val == nullptr) {
            if (t2) debugprintf("\tWARNING: Bypassing clone ... bad frag info\n");
            continue;
        }
        char vid[KPUI_STRING_SIZE];
        if (t2) {
            debugprintf("\tclone's volid = %s\n",
                        kpui_to_string(&c->ssc_frag.ssc_frag_val[0].ssf_volid, vid, 0));
            debugprintf("\tCalling get_volume_c() ...\n");
        }
        char name[VOLUME_C_BUF], vpool[VOLUME_C_BUF];
        // name and vpool are read only after a 0 result. A clone whose volume cannot be looked up
        // is left out of the count and does not fail the call.
        if (get_volume_c(table, lock, &c->ssc_frag.ssc_frag_val[0].ssf_volid, name, vpool) != 0) {
            if (t2)
                debugprintf("\tWARNING: get_volume_c() failed\n\tBypassing current clone ... can't get its "
                            "vol rec\n");
            continue;
        }
        if (t2) debugprintf("\tclone's volume name = %s\n\tclone's pool = %s\n", name, vpool);
        // Pool names are compared without regard to case. A null pool matches no clone, so the
        // count is then 0.
        if (pool == nullptr || strcasecmp(vpool, pool) != 0) {
            if (t2) debugprintf("\tBypassing current clone ... no pool match\n");
            continue;
        }
        cnt++;
        if (t2) debugprintf("\tClone pool match: cl_match_pool_cnt++=%d\n", cnt);
    }
    if (t1) debugprintf("\tReturning cl_match_pool_cnt=%d\nss_clone_pool_count(): EXIT\n", cnt);
    return cnt;
}

int list_volids(volid_list **anchor, const ssclone_t *clone)
{
    if (clone == nullptr) return 1;
    if (anchor == nullptr) return 0;
    for (uint32_t f = 0; f < clone->ssc_frag.ssc_frag_len; f++) {
        const kpui_t *id = &clone->ssc_frag.ssc_frag_val[f].ssf_volid;
        // tail is the address of the link to be filled, which lets an empty list and a filled one
        // share the same append. The walk goes on to the end even after a match, and since ids
        // added in earlier rounds are seen too, a volume holding several fragments is listed once.
        volid_list **tail = anchor;
        bool present = false;
        for (; *tail != nullptr; tail = &(*tail)->next)
            if (kpui_cmp(&(*tail)->vl_volid, id) == 0) present = true;
        if (present) continue;
        volid_list *n = (volid_list *)malloc(sizeof(volid_list));
        if (n == nullptr) {
            errno = ENOMEM;
            msg_print(86560, 15000 + ENOMEM, MSG_DEST_STDERR,
                      "Unable to allocate memory for creating a volume ID list entry: %s\n", STX_KIND_ERRTEXT,
                      strerror(ENOMEM));
            // Entries appended before the failure stay in the caller's list.
            return 0;
        }
        n->next = nullptr;
        n->vl_volid = *id;
        *tail = n;
    }
    return 1;
}

int find_vid_in_vol_lst(const kpui_t *volid, vol_lst *list, vol_t **vol, int *count, vol_lst **prev)
{
    if (vol == nullptr) {
        if (Debug > 0) debugprintf("%s: no place for the result\n", __func__);
        return 0;
    }
    *vol = nullptr;
    if (count != nullptr) *count = 0;
    if (prev != nullptr) *prev = nullptr;
    if (volid == nullptr) return 0;
    vol_lst *before = nullptr;
    // before trails n by one node, so it is still null when the match is the head of the list. The
    // count includes the matching node: a hit on the third node gives 3, and a miss gives the
    // length of the list.
    for (vol_lst *n = list; n != nullptr; before = n, n = n->next) {
        if (count != nullptr) (*count)++;
        if (n->vol != nullptr && kpui_cmp(&n->vol->v_volid, volid) == 0) {
            *vol = n->vol;
            if (prev != nullptr) *prev = before;
            return 1;
        }
    }
    return 0;
}

// A null volume counts as not holding the save set, which the device choice for clone requests
// relies on for devices without a volume.
int ssid_in_vol(const kpui_t *ssid, const vol_t *vol)
{
    if (ssid == nullptr || vol == nullptr) return 0;
    for (uint32_t i = 0; i < vol->v_ssids.ssids_t_len; i++)
        if (kpui_cmp(&vol->v_ssids.ssids_t_val[i], ssid) == 0) return 1;
    return 0;
}
