/*
** The backup level of one save point: the stream count of its previous
** backup against its own, and the start time and index time range from the
** chain of prior save sets that ends in a full.
*/
#include "bxr/save/splevel.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/sessopts.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/mmdb_ssupd.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/mmdb/csc.h"
#include "bxr/save/mbsconfig.h"
#include "liblocal/debug.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <time.h>
#include <vector>

// Decides whether a save point can be backed up at the level asked for or has to be promoted to a
// full, and from what time changes count. determine_backup_level_for_saveset first compares the
// stream count of the previous backup with the present one, then takes the start time from one of
// the lookups below it. Those go through the client's prior save sets from the newest backwards
// and accept a time only when the chain reaches a full. A time of 0 therefore means that no usable
// chain exists, and leads to a full.
#define SP_NAME_MAX 12288 /* bytes of a save-set name */
#define SP_RETRY 1200     /* seconds a name fetch is retried */
// Lookups turn this into the exclusive limit 11, so earlier incrementals at level 10 count as a
// base too.
#define SP_LEVEL_INCR 10
#define SP_LEVEL_INCR_SYNTH (-10)
#define SSF_NOBROWSE 0x200u
#define SSF_RECYCLED 0x400u

namespace
{

const char *value(const ss_t *ss, const char *name)
{
    return attrlist_getvalue(ss->ss_al, name);
}

int has_text(const char *v)
{
    return v != nullptr && *v != '\0';
}

int is_block(const ss_t *ss)
{
    const char *v = value(ss, "*BlockBasedBackup");
    return v != nullptr && strcasecmp(v, "Yes") == 0;
}

// q is an exclusive limit: a request for level 3 accepts levels 0 to 2, an incremental with q = 11
// accepts 0 to 10. The save set must have ended and be neither incomplete nor recycled, and its
// retention must not be the "forever" offset. With ckpt_aware set, the SSF_NOBROWSE flag no longer
// excludes it.
int qualifies(const ss_t *ss, int q, int ckpt_aware)
{
    uint32_t bad = SSF_INCOMPLETE | SSF_RECYCLED | (ckpt_aware ? 0 : SSF_NOBROWSE);
    return ss->ss_level >= 0 && ss->ss_level < q && (ss->ss_flags & SSF_ENDED) && !(ss->ss_flags & bad) &&
           !kp_is_forever_timeoffset((int32_t)ss->ss_retent);
}

// The as-of time of ss (a synthetic full's anchor) and its recorded start time.
time64_t asof_of(const ss_t *ss, time64_t *recorded)
{
    // The two results can differ. A synthetic full with ss_time 500, an anchor time of 400 and a
    // recorded start of 390 returns 400 and stores 390. If either attribute is missing, ss_time
    // takes its place.
    time64_t t = ss->ss_time;
    const char *sf = value(ss, "*Synthetic full");
    if (ss->ss_level == 0 && sf != nullptr && strcasecmp(sf, "Yes") == 0) {
        const char *a = value(ss, "*anchor save set time");
        if (has_text(a)) t = strtoll(a, nullptr, 10);
    }
    const char *b = value(ss, "*backup start time");
    *recorded = has_text(b) ? strtoll(b, nullptr, 10) : ss->ss_time;
    return t;
}

// A checkpoint-enabled save set stands for the first part of its sequence; null (printed) on error.
ss_t *first_part(ss_t *ss, ss_t **owned)
{
    *owned = nullptr;
    // The pointer returned may be ss itself or a newly fetched save set. Callers free only *owned,
    // which stays null in the first case, and never the returned pointer.
    if (!(ss->ss_flags & SSF_CHECKPOINT)) return ss;
    errinfo *e = get_first_cr_ss(ss, owned);
    if (e != nullptr) {
        err_print(e);
        err_free(e);
        return nullptr;
    }
    return *owned != nullptr ? *owned : ss;
}

// The walk of lookup_level_asof_time; *found (may be null) gets a copy of the first qualifying values of
// attr.
time64_t asof_walk(const char *client, const char *ssname, int level, time64_t bound, int ckpt_aware,
                   time64_t *recorded, int block, int *streams, const char *attrname, vallist *found)
{
    time64_t dummy;
    if (recorded == nullptr) recorded = &dummy;
    *recorded = 0;
    // One stream is the answer until a full is found that says otherwise.
    if (streams != nullptr) *streams = 1;
    if (level == -1) return time(nullptr);
    if (level == 0) return 0;
    // Level 5 looks for levels 0 to 4. An incremental may also build on another incremental, so
    // its limit is raised by one to 11.
    int q = level == SP_LEVEL_INCR ? SP_LEVEL_INCR + 1 : level;
    char matched[SP_NAME_MAX + 1] = "";
    int cover = 0, have = 0;
    time64_t asof = 0, rec = 0;
    vallist vals = nullptr;
    // Each round looks at the first save set of the answer and then lowers bound to move on to
    // older ones. The first round may find the name in another encoding; later rounds ask directly
    // with the form that matched.
    for (int first = 1;; first = 0) {
        ss_lst *l = first ? fetch_ss_byname_any_encoding(0, client, ssname, bound, q, matched, sizeof matched)
                          : fetchss_name_attr(0, client, matched, bound, q, nullptr, 0);
        if (l == nullptr || l->ss == nullptr) {
            ss_lst_free(l);
            break;
        }
        ss_t *ss = l->ss;
        time64_t ct = 0;
        if (has_text(value(ss, "*coverid")) && cover_set_savetime(ss, &ct)) {
            cover = 1;
            // The members of a cover set count as one backup, so the limit drops to the cover's
            // time at once. A bound of 0 stands for no limit and is replaced as well.
            if (ct < bound || bound == 0) bound = ct;
        }
        // A member of a cover set already seen: the next older save set; the bound always moves down.
        if (cover && (ss->ss_flags & SSF_SNAPSHOT)) {
            if (bound == 0 || bound > ss->ss_time) bound = ss->ss_time;
            ss_lst_free(l);
            continue;
        }
        int done = 0;
        // block 0 rejects block-based save sets and block 1 accepts nothing else; with another
        // value both kinds pass.
        if (qualifies(ss, q, ckpt_aware) && !(block == 0 && is_block(ss)) && !(block == 1 && !is_block(ss))) {
            ss_t *owned = nullptr;
            ss_t *part = first_part(ss, &owned);
            // If the first part of a checkpointed sequence cannot be read, the base is unknown.
            // The walk gives up with 0 and does not fall back to an older save set.
            if (part == nullptr) {
                ss_lst_free(l);
                vallist_free(vals);
                *recorded = 0;
                return 0;
            }
            // Only the newest qualifying save set supplies the time and the attribute values. The
            // rest of the walk merely proves that a full lies beneath it.
            if (!have) {
                have = 1;
                asof = asof_of(part, &rec);
                if (attrname != nullptr) {
                    attr *a = attrlist_find(ss->ss_al, attrname);
                    // Copied, because the list that owns the values is freed at the end of this
                    // round.
                    vals = a != nullptr ? vallist_dup(a->values) : nullptr;
                }
            }
            if (ss->ss_level == 0) {
                if (streams != nullptr) *streams = get_prior_mbs_num(ss);
                done = 1;
            } else {
                // From here on only a full is of interest. With an incremental at 300, another at
                // 200 and a full at 100, the first round keeps the time of 300, the next one goes
                // straight to the full at 100, and the time of 300 is returned.
                q = 1;
            }
            ss_free(owned);
        }
        // Once a cover set has been seen, its earlier time is kept if it already lies at or below
        // this save set's time.
        if (!cover || bound > ss->ss_time) bound = ss->ss_time;
        ss_lst_free(l);
        if (done) {
            *recorded = rec;
            if (found != nullptr)
                *found = vals;
            else
                vallist_free(vals);
            return asof;
        }
    }
    // No full was found: the values gathered are worthless without a complete chain, and *recorded
    // is still 0.
    vallist_free(vals);
    return 0;
}

const char *or_null(const char *s)
{
    return s != nullptr ? s : "<NULL>";
}

// args has to agree with the text in form: when set, form takes the client, the name and the two
// numbers; when 0, it takes only the client and the name, and a and b are ignored.
void promoted(int num, const char *form, const char *client, const char *ssname, int a, int b, int args)
{
    std::string ta = std::to_string(a), tb = std::to_string(b);
    if (args)
        msg_print(num, 1, MSG_DEST_STDERR, form, STX_KIND_TEXT, or_null(client), STX_KIND_TEXT,
                  or_null(ssname), STX_KIND_INT, ta.c_str(), STX_KIND_INT, tb.c_str());
    else
        msg_print(num, 1, MSG_DEST_STDERR, form, STX_KIND_TEXT, or_null(client), STX_KIND_TEXT,
                  or_null(ssname));
}

// Number and name are set together so that flags never shows a level name that disagrees with the
// level.
void set_level(save_flags *f, int level)
{
    f->level = level;
    f->level_name = (char *)leveltoname(level);
}

} // namespace

// The recorded stream count wins. Otherwise the dependents are counted and one is added for ss
// itself: three dependents make four streams. With neither attribute the backup had one stream.
int get_prior_mbs_num(const ss_t *ss)
{
    const char *c = value(ss, "*mbs stream count");
    if (has_text(c)) return atoi(c);
    attr *a = attrlist_find(ss->ss_al, "*mbs dependents");
    int n = a != nullptr ? vallist_count(a->values) : 0;
    return n > 0 ? n + 1 : 1;
}

int cover_set_savetime(const ss_t *ss, time64_t *time)
{
    *time = ss->ss_time;
    // *time already holds the save set's own time, so it is usable even when 0 is returned for a
    // missing or unreadable cover id or a cover that cannot be fetched. A cover at 190 for a save
    // set at 200 lowers it to 190.
    const char *c = value(ss, "*coverid");
    kpui_t id;
    if (!has_text(c) || !string_to_kpui(c, &id, nullptr)) return 0;
    ss_t *cvr = fetchcvr_id(&id, 0);
    if (cvr == nullptr) return 0;
    if (cvr->ss_time < *time) *time = cvr->ss_time;
    ss_free(cvr);
    return 1;
}

// Other encodings are tried only after an error; an answer without an error is returned as it is,
// even if empty. matched receives the form of the name that worked and is left alone when null is
// returned, so later queries can reuse it.
ss_lst *fetch_ss_byname_any_encoding(bool_t flag, const char *client, const char *name, time64_t bound,
                                     int level, char *matched, size_t size)
{
    if (name == nullptr || *name == '\0') return nullptr;
    ss_lst *out = nullptr;
    errinfo *e = get_ss_byname(0, client, name, bound, level, nullptr, &out, flag, SP_RETRY);
    if (e == nullptr) {
        snprintf(matched, size, "%s", name);
        return out;
    }
    if (Debug > 0) debugprintf("%s\n", e->text != nullptr ? e->text : "");
    err_free(e);
    // An ASCII name reads the same in these encodings, so another form could not match anything
    // new.
    if (is_ascii_string(name)) return nullptr;
    // Static to keep these large buffers off the stack, and per thread so that lookups running
    // side by side do not overwrite each other's names.
    static thread_local char mbs[SP_NAME_MAX + 1], other[3 * SP_NAME_MAX + 1];
    size_t len = 0;
    kp_utf8s_to_mbs(mbs, name, sizeof mbs, &len);
    if (containsMBT(name))
        kp_mbs_to_utf8s(other, mbs, sizeof other, &len);
    else
        kp_mbs_to_mbts(other, mbs, sizeof other, &len);
    for (const char *form : {(const char *)other, (const char *)mbs}) {
        out = nullptr;
        if ((e = get_ss_byname(0, client, form, bound, level, nullptr, &out, flag, SP_RETRY)) == nullptr) {
            snprintf(matched, size, "%s", form);
            return out;
        }
        if (Debug > 0) debugprintf("%s\n", e->text != nullptr ? e->text : "");
        err_free(e);
    }
    return nullptr;
}

time64_t lookup_level_asof_time(const char *client, const char *ssname, int level, time64_t bound,
                                int ckpt_aware, time64_t *recorded, int block, int *streams)
{
    return asof_walk(client, ssname, level, bound, ckpt_aware, recorded, block, streams, nullptr, nullptr);
}

// The values come from the newest qualifying save set, and only if the walk got down to a full;
// otherwise the result is null. The caller owns the list. Levels below 1 have no earlier save set
// to build on and return null without a query.
vallist lookup_vadp_cbt_ids(const char *client, const char *ssname, int level, time64_t bound, int ckpt_aware)
{
    vallist found = nullptr;
    if (level < 1) return nullptr;
    asof_walk(client, ssname, level, bound, ckpt_aware, nullptr, SPLEVEL_ANY_KIND, nullptr, "*VADP_CBT_ID",
              &found);
    return found;
}

time64_t get_stime_lookup_idx(const char *client, const char *ssname, int level, time64_t bound,
                              int ckpt_aware, int sorted, time64_t *recorded, time64_t *lo, time64_t *hi,
                              int block, int *streams)
{
    time64_t dummy;
    if (recorded == nullptr) recorded = &dummy;
    *recorded = *lo = *hi = 0;
    if (!has_text(client) || !has_text(ssname)) return 0;
    const char *name = strcmp(ssname, "*FULL*") == 0 ? "FULLVM" : ssname;
    // Without sorting this is the plain walk, and *lo and *hi stay 0.
    if (!sorted)
        return lookup_level_asof_time(client, name, level, bound, ckpt_aware, recorded, block, streams);
    int q = level == SP_LEVEL_INCR ? SP_LEVEL_INCR + 1 : level;
    char matched[SP_NAME_MAX + 1];
    ss_lst *l = fetch_ss_byname_any_encoding(0, client, name, 0, q, matched, sizeof matched);
    // The vector only borrows the save sets; l owns them and must not be freed until the loop has
    // ended.
    std::vector<ss_t *> all;
    for (ss_lst *p = l; p != nullptr; p = p->next)
        if (p->ss != nullptr) all.push_back(p->ss);
    // The loop relies on going from newest to oldest: the first match it meets is taken as the
    // newest.
    std::stable_sort(all.begin(), all.end(),
                     [](const ss_t *a, const ss_t *b) { return a->ss_time > b->ss_time; });
    time64_t asof = 0, low = 0, high = 0, cbound = 0;
    int cover = 0;
    for (ss_t *ss : all) {
        uint32_t f = ss->ss_flags;
        if (ss->ss_level < 0 || (f & (SSF_INCOMPLETE | SSF_NOBROWSE)) || !(f & SSF_ENDED) ||
            kp_is_forever_timeoffset((int32_t)ss->ss_retent))
            continue;
        time64_t ct = 0;
        if (has_text(value(ss, "*coverid")) && cover_set_savetime(ss, &ct)) {
            cover = 1;
            cbound = ct;
        }
        // Snapshot members at or after the cover's time belong to the cover set just seen and are
        // not a backup of their own.
        if (cover && (f & SSF_SNAPSHOT) && ss->ss_time >= cbound) continue;
        const char *bb = value(ss, "*BlockBasedBackup");
        if (block == 0 && is_block(ss)) continue;
        if (block == 1 && bb == nullptr) continue;
        if (ss->ss_level >= q) continue;
        ss_t *owned = nullptr;
        ss_t *part = first_part(ss, &owned);
        if (part == nullptr) {
            // Zeroing all three makes the range test below fail, so an unreadable checkpoint
            // sequence returns 0.
            asof = 0;
            low = 0;
            high = 0;
            break;
        }
        if (ss->ss_level > 0) {
            const char *r = value(ss, "*ss index lookup for renamed dir");
            // A save set above level 0 can set the time and the upper end only if it was made with
            // the renamed directory lookup enabled. With such an incremental at 300 and a full at
            // 100 the range is 100 to 300. Without the attribute both ends come from the full, 100
            // to 100.
            if (asof == 0 && ss->ss_level <= level && r != nullptr && strcmp(r, "Enabled") == 0) {
                asof = asof_of(part, recorded);
                high = ss->ss_time;
            }
            ss_free(owned);
            continue;
        }
        // The lower end uses the first part of a checkpointed full, so the range covers the whole
        // sequence.
        low = part->ss_time;
        if (asof == 0) asof = asof_of(part, recorded);
        if (high == 0) high = ss->ss_time;
        if (streams != nullptr) *streams = get_prior_mbs_num(ss);
        ss_free(owned);
        break;
    }
    ss_lst_free(l);
    // low is still 0 when no full was met, whatever the newer save sets supplied. *lo and *hi are
    // set only once the range has passed this test.
    if (low == 0 || high == 0 || low > high) {
        *recorded = 0;
        return 0;
    }
    *lo = low;
    *hi = high;
    return asof;
}

// Lets the server side expansion of the save set name pick the base. name is both input and output
// and must have room for SP_NAME_MAX bytes, because the name found may replace it. The caller gets
// the error to print and free, or null.
errinfo *get_incr_synth_full_savetime(const char *client, char *name, int level, time64_t *start,
                                      time64_t *lo, time64_t *hi, uint32_t flag, int *value,
                                      time64_t *level_start, int *level_out, int *status)
{
    *start = *lo = *hi = *level_start = 0;
    *value = *level_out = *status = 0;
    if (!has_text(client) || !has_text(name))
        return msg_create(134825, 5, "Unable to get savetime: Invalid parameters.\n");
    if (level != SP_LEVEL_INCR_SYNTH)
        return msg_create(
            189228, 2,
            "Unable to get savetime for client %s, backup %s: Requested level should be '%s' to use "
            "this function.\n",
            STX_KIND_TEXT, client, STX_KIND_TEXT, name, STX_KIND_TEXT, "incr_synth_full");
    csc_input in;
    memset(&in, 0, sizeof in);
    in.client = client;
    in.ss_name = name;
    in.flags = CSC_OP_CATCHUP | flag;
    in.level = level;
    csc_output out;
    errinfo *e = expand_pss_ss(&in, &out);
    if (e != nullptr) {
        // The output is released after a failure as well, since it may have been partly filled.
        free_pss_ss_list(&out);
        return e;
    }
    *status = out.status;
    *value = out.stream_count;
    *level_out = out.level;
    *level_start = out.time;
    if (out.ss_name != nullptr && strcmp(out.ss_name, name) != 0)
        snprintf(name, SP_NAME_MAX, "%s", out.ss_name);
    // For level 0 the start time and the range stay 0 with no error, which the caller takes as a
    // full.
    if (out.level != 0) {
        const char *b = attrlist_getvalue(out.attrs, "*backup start time");
        if (has_text(b)) *start = strtoll(b, nullptr, 10);
        const char *r = attrlist_getvalue(out.attrs, "*ss index time range");
        long l = 0, h = 0;
        // A range of "100:300" gives 100 and 300. A missing attribute or one without two numbers
        // is an error, and *start may already be set by then, so callers must look at the error
        // first.
        if (r != nullptr && sscanf(r, "%ld:%ld", &l, &h) == 2) {
            *lo = l;
            *hi = h;
        } else {
            e = msg_create(90532, 2,
                           "The format of the '%s' attribute in the check criteria result is not valid.\n",
                           STX_KIND_TEXT, "*ss index time range");
        }
    }
    free_pss_ss_list(&out);
    return e;
}

// On return flags holds the level to use, svp the time and range for the walk, and *start the
// as-of time, 0 for a full.
void determine_backup_level_for_saveset(saveops_walk *svp, save_flags *flags, const char *ssname,
                                        time64_t bound, time64_t *start, int streams)
{
    *start = 0;
    int n = streams > 0 ? streams : flags->emittercnt;
    // With streams 0 and emittercnt 4 the count is 4 under Is_VRNS and 1 without it; a count that
    // is not positive becomes 1.
    if (n <= 0 || (!Is_VRNS && n != 1)) n = 1;
    // Noted before the level is set, since flags->level becomes 10 here and no longer tells this
    // case from a plain incremental.
    int incr_synth = svp->sv_level != nullptr && nametolevel(svp->sv_level) == SP_LEVEL_INCR_SYNTH;
    if (svp->sv_level != nullptr) set_level(flags, incr_synth ? SP_LEVEL_INCR : nametolevel(svp->sv_level));
    const int si = get_bxr_t_varp()->si_mode != 0 && flags->server_independent != 0;
    const char *dflt = flags->default_client;
    const char *client = flags->client != nullptr ? flags->client : dflt;
    // full is 1 when the reason is settled and 2 when no previous backup could be found, which
    // prints its own message below. single means the previous backup counts as one stream.
    int full = 0, single = 0;
    if (si) {
        if (flags->level != SP_LEVEL_INCR)
            full = 1;
        else
            single = 1;
    } else if (ssname == nullptr || *ssname == '\0') {
        msg_print(104382, 5, MSG_DEST_STDERR, "get_stream_number: Incorrect input parameters.\n");
        full = 2;
    } else {
        // The previous backup: the save set that recorded the start time the newest qualifying one gives.
        time64_t s = 0;
        // Both kinds of backup are accepted here because only the stream count matters at this
        // point. The kind is compared later through block.
        lookup_level_asof_time(dflt, ssname, flags->level, time(nullptr), 0, &s, SPLEVEL_ANY_KIND, nullptr);
        char t[24];
        snprintf(t, sizeof t, "%lld", (long long)s);
        attrlist want = attrlist_build("*backup start time", t, nullptr, nullptr);
        ss_lst *l = s > 0 ? fetchss_name_attr(0, client, ssname, time(nullptr), 0, want, 0) : nullptr;
        attrlist_free(want);
        if (l == nullptr || l->ss == nullptr) {
            full = 2;
        } else {
            attr *a = attrlist_find(l->ss->ss_al, "*mbs dependents");
            // The save set itself is counted along with its dependents, as in get_prior_mbs_num.
            int p = a != nullptr && a->values != nullptr ? vallist_count(a->values) + 1 : 1;
            if (p == 1) {
                single = 1;
            } else if (p != n) {
                // Four streams before and four now keep the level. Four before and one now, or
                // four before and six now, force a full, each with its own message. One before and
                // four now is handled further down through single.
                if (n == 1)
                    promoted(138853,
                             "'%s:%s' is being reset/promoted to level 'Full' as the backup is changed from "
                             "previous "
                             "VRNS backup (save streams = %d) to currently traditional backup (save streams "
                             "= %d).\n",
                             client, ssname, p, 1, 1);
                else
                    promoted(140439,
                             "'%s:%s' is being reset/promoted to level 'Full' as the backup is changed from "
                             "previous "
                             "VRNS backup save streams = %d to current VRNS backup save streams = %d.\n",
                             client, ssname, p, n, 1);
                full = 1;
            }
        }
        ss_lst_free(l);
    }
    if (full == 2) {
        if (!si)
            promoted(138851, "'%s:%s' is being reset/promoted to level 'Full' as no backup is found.\n",
                     client, ssname, 0, 0, 0);
        full = 1;
    }
    if (single && n > 1) {
        promoted(138852,
                 "'%s:%s' is being reset/promoted to level 'Full' as the backup is changed from previous "
                 "traditional "
                 "backup (save streams = %d) to currently VRNS backup (save streams = %d).\n",
                 client, ssname, 1, n, 1);
        full = 1;
    }
    // A full needs no start time, so *start stays 0 and the old range is cleared before returning.
    if (full || flags->level == 0) {
        set_level(flags, 0);
        svp->sv_modified_asof = 0;
        svp->sv_idx_lookup_ren_dir = 1;
        svp->sv_timelo = svp->sv_timehi = 0;
        return;
    }
    // The lookups get the present kind of backup, so after a change between block-based and other
    // backups they find no matching chain, return 0 and cause the promotion at the end.
    const int block = flags->block_based ? 1 : 0;
    time64_t T = 0, S = 0, lo = 0, hi = 0;
    if (incr_synth) {
        // The lookup may write another name into its argument, so it works on a copy and ssname
        // stays unchanged.
        char name[SP_NAME_MAX + 1];
        snprintf(name, sizeof name, "%s", ssname);
        int value = 0, level = 0, status = 0;
        time64_t level_start = 0;
        errinfo *e = get_incr_synth_full_savetime(dflt, name, SP_LEVEL_INCR_SYNTH, &T, &lo, &hi, 0, &value,
                                                  &level_start, &level, &status);
        if (e != nullptr) {
            err_print(e);
            err_free(e);
            T = 0;
        } else {
            set_level(flags, level);
            S = T;
        }
    } else if (svp->sv_idx_lookup_ren_dir == 2) {
        T = get_stime_lookup_idx(dflt, ssname, flags->level, bound, 0, 1, &S, &lo, &hi, block, nullptr);
    } else if (si) {
        // No lookup takes place in this mode; a nonzero time keeps the test below from promoting
        // the incremental to a full.
        T = S = 1;
    } else {
        T = lookup_level_asof_time(dflt, ssname, flags->level, bound, 0, &S, block, nullptr);
    }
    if (T != 0) {
        // svp gets the recorded start time S, while the caller gets the as-of time T; for a
        // synthetic full or a save set with its own start attribute the two can differ.
        svp->sv_modified_asof = S;
        if (svp->sv_idx_lookup_ren_dir == 2) {
            svp->sv_timelo = lo;
            svp->sv_timehi = hi;
        }
    } else {
        promoted(138854,
                 "'%s:%s' is being reset/promoted to level 'Full' as last full backup is of different backup "
                 "type.\n",
                 client, ssname, 0, 0, 0);
        set_level(flags, 0);
        svp->sv_modified_asof = 0;
    }
    *start = T;
}
