/*
** Save-set verification and dependent marking over the media database
** client.
*/
#include "bxr/mmdb/ssverify.h"

#include "bxr/lib/bxrsvr/sessopts.h"
#include "bxr/lib/media/mmdb_clone.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/mmdb_ssupd.h"
#include "liblocal/debug.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

// The value of this attribute is a time as decimal text. find_anchor_ss compares that text with
// the "*backup start time" of other save sets, and converts it to a number only for its range
// check and the fallback lookup.
const char *const ANCHOR = "*anchor save set time";
const char *const RANGE = "*ss index time range";

const char *nz(const char *s)
{
    return s != nullptr ? s : "";
}

// Treats an empty attribute value like a missing one, so callers need a single null test. The
// result points into the attribute list of ss and lives no longer than that.
const char *value(const ss_t *ss, const char *name)
{
    const char *v = attrlist_getvalue(ss->ss_al, name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// The save set's id, client, name and save time as message arguments.
struct desc {
    // Message arguments are passed as pointers, so the id text and the time string are kept here;
    // the desc has to outlive the msg_create or msg_print call that uses them.
    char id[KPUI_STRING_SIZE];
    std::string time;
    const ss_t *ss;
    explicit desc(const ss_t *s) : ss(s)
    {
        kpui_to_string(&s->ss_ssid, id, 1);
        time = std::to_string((long long)s->ss_time);
    }
};

// form needs four %s in this order: id, client, save-set name, save time. Null client and name are
// replaced by "" before they reach the formatter.
errinfo *fail(int msgnum, const char *form, const ss_t *ss)
{
    desc d(ss);
    return msg_create(msgnum, 55000, form, STX_KIND_TEXT, d.id, STX_KIND_TEXT, nz(ss->ss_host),
                      STX_KIND_SAVESET, nz(ss->ss_name), STX_KIND_TEXT, d.time.c_str());
}

// Like fail, with a fifth argument for form. It is passed as text, so a caller with a number
// formats it first, as verify_ss_basic does with its mask.
errinfo *fail1(int msgnum, const char *form, const ss_t *ss, const char *extra)
{
    desc d(ss);
    return msg_create(msgnum, 55000, form, STX_KIND_TEXT, d.id, STX_KIND_TEXT, nz(ss->ss_host),
                      STX_KIND_SAVESET, nz(ss->ss_name), STX_KIND_TEXT, d.time.c_str(), STX_KIND_TEXT, extra);
}

void progress(int verbose, int msgnum, const char *form, const ss_t *ss)
{
    if (verbose <= 0) return;
    desc d(ss);
    msg_print(msgnum, 2, MSG_DEST_STDOUT, form, STX_KIND_TEXT, d.id);
}

bool is_synthetic(const ss_t *ss)
{
    const char *v = attrlist_getvalue(ss->ss_al, "*Synthetic full");
    return v != nullptr && strcmp(v, "Yes") == 0;
}

// Prints and frees an update error instead of returning it. *failed is only ever raised, never
// reset, so one variable can collect the outcome of several writes; the caller sets it to false
// beforehand.
void write_back(ss_t *ss, bool *failed)
{
    errinfo *e = update_ss(ss);
    if (e != nullptr) {
        err_print(e);
        err_free(e);
        if (failed != nullptr) *failed = true;
    }
}

// Returns a pointer into the record's own clone array: a flag changed through it becomes part of
// ss and is stored by the next write_back of ss.
ssclone_t *clone_of(ss_t *ss, int64_t id)
{
    for (uint32_t i = 0; i < ss->ss_clones.ss_clones_len; i++)
        if (ss->ss_clones.ss_clones_val[i].ssc_cloneid == id) return &ss->ss_clones.ss_clones_val[i];
    return nullptr;
}

// Wraps a fetched list in csc_node elements for list_sort and mark_dependents. The records are
// borrowed: they stay the property of l, so the nodes are freed with free_records 0 and l
// separately. Entries without a record are left out, which lets the loops over the result use
// n->ss unchecked.
csc_node *to_nodes(ss_lst *l)
{
    csc_node *head = nullptr, **tail = &head;
    for (; l != nullptr; l = l->next) {
        if (l->ss == nullptr) continue;
        csc_node *n = (csc_node *)calloc(1, sizeof *n);
        if (n == nullptr) break;
        n->ss = l->ss;
        *tail = n;
        tail = &n->next;
    }
    return head;
}

size_t count_nodes(const csc_node *n)
{
    size_t c = 0;
    for (; n != nullptr; n = n->next)
        c++;
    return c;
}

// The presence of the attribute decides, whatever its value. mark_dependents uses this to keep
// block based and other backups in separate chains.
bool bbb(const ss_t *ss)
{
    return attrlist_find(ss->ss_al, "*BlockBasedBackup") != nullptr;
}

} // namespace

// Resolves the anchor in two steps: first a save set of the same client and name whose backup
// start time equals the anchor text, then one found by save time. A missing, empty, zero or
// negative anchor time is an error before the database is asked. On success the caller owns
// *anchor; on failure it is null, provided anchor itself was not.
errinfo *find_anchor_ss(const ss_t *ss, ss_t **anchor)
{
    if (anchor != nullptr) *anchor = nullptr;
    if (ss == nullptr || anchor == nullptr) return err_set(ERR_TYPE_SYSTEM, 22);
    const char *t = value(ss, ANCHOR);
    if (t == nullptr)
        return fail1(85408,
                     "Saveset %s (%s:%s) at time %s does not have the attribute '%s' or its value is empty.",
                     ss, ANCHOR);
    long long when = atoll(t);
    if (when <= 0)
        return fail1(84364, "Saveset %s (%s:%s) at time %s has corrupted value for the attribute '%s'.", ss,
                     ANCHOR);
    attrlist q = attrlist_build("*backup start time", t, nullptr, nullptr);
    ss_lst *l = fetchss_name_attr(0, ss->ss_host, ss->ss_name, 0, 0, q, 1);
    attrlist_free(q);
    for (ss_lst *n = l; n != nullptr && *anchor == nullptr; n = n->next) {
        const char *bst = n->ss != nullptr ? attrlist_getvalue(n->ss->ss_al, "*backup start time") : nullptr;
        // The text is compared exactly, so the query result alone does not decide. The loop stops
        // at the first match.
        if (bst != nullptr && strcmp(bst, t) == 0) {
            *anchor = n->ss;
            // Takes the record out of the list, because ss_lst_free below would otherwise free the
            // anchor handed to the caller.
            n->ss = nullptr;
        }
    }
    ss_lst_free(l);
    // The anchor time may also be a save time, so it is tried as one on the same client when no
    // start time matched.
    if (*anchor == nullptr) *anchor = fetchss_time(ss->ss_host, when, 1);
    if (*anchor != nullptr) return nullptr;
    desc d(ss);
    return msg_create(
        84366, 55000,
        "Saveset %s (%s:%s) at time %s was anchored on a saveset with save time %s. The saveset at "
        "time %s is missing from media database.",
        STX_KIND_TEXT, d.id, STX_KIND_TEXT, nz(ss->ss_host), STX_KIND_SAVESET, nz(ss->ss_name), STX_KIND_TEXT,
        d.time.c_str(), STX_KIND_TEXT, t, STX_KIND_TEXT, t);
}

// Without follow one step is made; with follow the walk goes on until an anchor of level 0. An
// anchor above level 0 that lacks the anchor attribute ends the walk with the error of
// find_anchor_ss. Times collected before an error remain in *times, which the caller frees.
errinfo *walk_anchor_chain(const ss_t *ss, int follow, vallist *times)
{
    const ss_t *at = ss;
    ss_t *held = nullptr;
    errinfo *e = nullptr;
    for (;;) {
        ss_t *anchor = nullptr;
        e = find_anchor_ss(at, &anchor);
        if (e != nullptr) break;
        if (times != nullptr) vallist_addsort(times, std::to_string((long long)anchor->ss_time).c_str());
        // The previous anchor can be freed only now: at pointed to it while find_anchor_ss was
        // reading it. The record of the caller, ss, is never put in held and so is not freed here.
        ss_free(held);
        held = anchor;
        at = anchor;
        if (!follow || anchor->ss_level == 0) break;
    }
    ss_free(held);
    return e;
}

errinfo *verify_ss_basic(const ss_t *ss, uint32_t mask, int follow, int verbose)
{
    progress(verbose, 84356, "Verifying basic flags and attributes of saveset %s.\n", ss);
    if ((ss->ss_flags & SSF_ENDED) == 0)
        return fail(84357, "Saveset %s (%s:%s) at time %s is in progress.", ss);
    // An incomplete save set passes when it was check pointed, because its backup may have been
    // continued by other save sets of the same checkpoint id; verify_ss_checkpointed looks at
    // those.
    if ((ss->ss_flags & SSF_INCOMPLETE) && !(ss->ss_flags & SSF_CHECKPOINT))
        return fail(84358, "Saveset %s (%s:%s) at time %s was aborted and not check pointed.", ss);
    if (ss->ss_flags & mask) {
        // Eight hex digits and the terminator fit a 32-bit mask. The text shows the mask tested,
        // not the flags found: SSF_NOBROWSE gives "200".
        char m[16];
        snprintf(m, sizeof m, "%x", mask);
        return fail1(84360, "Saveset %s (%s:%s) at time %s has %x flags set.", ss, m);
    }
    // Only the direct anchor is looked up, and a save set without the attribute passes here,
    // although find_anchor_ss itself would report the attribute as missing.
    if (follow && ss->ss_level >= 0 && attrlist_find(ss->ss_al, ANCHOR) != nullptr)
        return walk_anchor_chain(ss, 0, nullptr);
    return nullptr;
}

// Checks that the save sets sharing the checkpoint id have the level of ss, and runs the level
// checks on them. ss itself is skipped, since the calling level check has already dealt with it.
errinfo *verify_ss_checkpointed(const ss_t *ss, int verbose)
{
    progress(verbose, 84353, "Verifying check pointed saveset %s.\n", ss);
    const char *cid = attrlist_getvalue(ss->ss_al, "*checkpoint_id");
    if (cid == nullptr)
        return fail1(84354,
                     "Saveset %s (%s:%s) at time %s was check pointed but does not have the attribute '%s'.",
                     ss, "*checkpoint_id");
    ss_lst *seq = nullptr;
    // seq is owned here and freed at the end. A successful call with an empty list still counts as
    // an error, as at least ss should be found under its own id.
    errinfo *e = get_cr_sequence(ss->ss_host, cid, &seq, nullptr);
    if (e == nullptr && seq == nullptr)
        e = msg_create(83642, 2, "No savesets with checkpoint id '%s' found in media database.",
                       STX_KIND_TEXT, cid);
    for (ss_lst *n = e == nullptr ? seq : nullptr; n != nullptr; n = n->next) {
        const ss_t *m = n->ss;
        if (m == nullptr || kpui_cmp(&m->ss_ssid, &ss->ss_ssid) == 0) continue;
        if (m->ss_level != ss->ss_level) {
            desc d(ss), o(m);
            e = msg_create(
                84355, 55000,
                "Saveset (%s:%s) at time %s was check pointed using id %s, but the levels do not match "
                "between savesets %s and %s.",
                STX_KIND_TEXT, nz(ss->ss_host), STX_KIND_SAVESET, nz(ss->ss_name), STX_KIND_TEXT,
                d.time.c_str(), STX_KIND_TEXT, cid, STX_KIND_TEXT, d.id, STX_KIND_TEXT, o.id);
            break;
        }
        err_free(e);
        // follow is 0 on purpose: with it set, a check-pointed member would start this sequence
        // check again, and the members would call each other without end.
        e = m->ss_level > 0 ? verify_ss_level(m, 0, verbose) : verify_ss_level0(m, 0, verbose);
    }
    ss_lst_free(seq);
    return e;
}

// Two kinds of full are told apart. A synthetic full must be browsable and, with follow, needs an
// anchor chain down to a full and a non-empty "*source saveset times". Another full must have no
// anchor at all, since it starts a chain itself.
errinfo *verify_ss_level0(const ss_t *ss, int follow, int verbose)
{
    if (verbose > 0) {
        desc d(ss);
        msg_print(84351, 2, MSG_DEST_STDOUT, "Verifying saveset %s at level 0.\n", STX_KIND_TEXT, d.id);
    }
    if (is_synthetic(ss)) {
        // verify_ss sends only level 0 here, but the function is public and can be called directly
        // with another level.
        if (ss->ss_level != 0) {
            std::string lv = std::to_string(ss->ss_level);
            desc d(ss);
            return msg_create(84342, 55000, "Saveset %s (%s:%s) at time %s is at level %d instead of 0.",
                              STX_KIND_TEXT, d.id, STX_KIND_TEXT, nz(ss->ss_host), STX_KIND_SAVESET,
                              nz(ss->ss_name), STX_KIND_TEXT, d.time.c_str(), STX_KIND_INT, lv.c_str());
        }
        // follow is 0 because the walk below covers the direct anchor as well as the ones behind
        // it.
        errinfo *e = verify_ss_basic(ss, SSF_NOBROWSE, 0, verbose);
        if (e != nullptr || !follow) return e;
        vallist times = nullptr;
        e = walk_anchor_chain(ss, 1, &times);
        vallist_free(times);
        if (e == nullptr && value(ss, "*source saveset times") == nullptr)
            e = fail1(
                136144,
                "Saveset %s (%s:%s) at time %s does not have the correct values for the attribute '%s'.", ss,
                "*source saveset times");
        return e;
    }
    errinfo *e = verify_ss_basic(ss, 0, 0, verbose);
    if (e != nullptr) return e;
    if (attrlist_find(ss->ss_al, ANCHOR) != nullptr)
        return fail1(
            84352,
            "Saveset %s (%s:%s) at time %s has the attribute '%s' which is not expected for a level 0 "
            "saveset.",
            ss, ANCHOR);
    if (follow && (ss->ss_flags & SSF_CHECKPOINT)) return verify_ss_checkpointed(ss, verbose);
    return nullptr;
}

errinfo *verify_ss_level(const ss_t *ss, int follow, int verbose)
{
    if (verbose > 0) {
        desc d(ss);
        std::string lv = std::to_string(ss->ss_level);
        msg_print(84350, 2, MSG_DEST_STDOUT, "Verifying saveset %s at level %d.\n", STX_KIND_TEXT, d.id,
                  STX_KIND_INT, lv.c_str());
    }
    errinfo *e = verify_ss_basic(ss, 0, follow, verbose);
    if (e != nullptr || !follow) return e;
    if (verbose > 0) {
        desc d(ss);
        msg_print(84361, 2, MSG_DEST_STDOUT, "Verifying '%s' attribute of saveset %s.\n", STX_KIND_TEXT,
                  RANGE, STX_KIND_TEXT, d.id);
    }
    const char *lookup = attrlist_getvalue(ss->ss_al, "*ss index lookup for renamed dir");
    // The time range is required only above level 0 and only when the lookup attribute is exactly
    // "Enabled"; otherwise a missing or odd range is no error.
    if (ss->ss_level > 0 && lookup != nullptr && strcmp(lookup, "Enabled") == 0) {
        const char *range = value(ss, RANGE);
        long low = 0, high = 0;
        if (range == nullptr || !str_to_timerange(range, &low, &high)) {
            desc d(ss);
            return msg_create(
                86448, 55000,
                "Saveset %s (%s:%s) at time %s has the attribute %s, but the attribute '%s' is missing "
                "or invalid.",
                STX_KIND_TEXT, d.id, STX_KIND_TEXT, nz(ss->ss_host), STX_KIND_SAVESET, nz(ss->ss_name),
                STX_KIND_TEXT, d.time.c_str(), STX_KIND_TEXT, "*ss index lookup for renamed dir",
                STX_KIND_TEXT, RANGE);
        }
        // The range must end before the save time and must not run backwards. With save time 1000,
        // 400 to 999 passes; 400 to 1000 fails and the message gives 400:999 as expected; a high
        // of 300 with a low of 400 fails too.
        if (!(high < ss->ss_time && high >= low)) {
            desc d(ss);
            std::string lo = std::to_string(low), hi = std::to_string((long long)ss->ss_time - 1);
            return msg_create(
                84362, 55000,
                "Saveset %s (%s:%s) at time %s has %s values '%s' that do not fit within expected "
                "range %s:%s.\n",
                STX_KIND_TEXT, d.id, STX_KIND_TEXT, nz(ss->ss_host), STX_KIND_SAVESET, nz(ss->ss_name),
                STX_KIND_TEXT, d.time.c_str(), STX_KIND_TEXT, RANGE, STX_KIND_TEXT, range, STX_KIND_TEXT,
                lo.c_str(), STX_KIND_TEXT, hi.c_str());
        }
    }
    if (ss->ss_flags & SSF_CHECKPOINT) return verify_ss_checkpointed(ss, verbose);
    return nullptr;
}

errinfo *verify_ss(const ss_t *ss, int follow, int verbose)
{
    if (ss == nullptr) return err_set(ERR_TYPE_SYSTEM, 22);
    desc d(ss);
    if (verbose > 0)
        msg_print(84369, 2, MSG_DEST_STDOUT, "Saveset %s (%s:%s) is being verified\n", STX_KIND_TEXT, d.id,
                  STX_KIND_TEXT, nz(ss->ss_host), STX_KIND_SAVESET, nz(ss->ss_name));
    // Save sets with a negative level count as verified without a check, and no closing message is
    // printed for them.
    if (ss->ss_level < 0) return nullptr;
    errinfo *e =
        ss->ss_level == 0 ? verify_ss_level0(ss, follow, verbose) : verify_ss_level(ss, follow, verbose);
    if (verbose > 0) {
        if (e == nullptr)
            msg_print(84370, 2, MSG_DEST_STDOUT, "Saveset %s (%s:%s) has been verified successfully\n",
                      STX_KIND_TEXT, d.id, STX_KIND_TEXT, nz(ss->ss_host), STX_KIND_SAVESET, nz(ss->ss_name));
        else
            msg_print(84371, 2, MSG_DEST_STDOUT, "Saveset %s (%s:%s) has failed verification. Error : %s\n",
                      STX_KIND_TEXT, d.id, STX_KIND_TEXT, nz(ss->ss_host), STX_KIND_SAVESET, nz(ss->ss_name),
                      STX_KIND_TEXT, nz(e->text));
    }
    return e;
}

// Finds the next dependant among the later nodes, recurses into it, and updates its own record
// afterwards. For levels 0, 3, 5, 10 in time order, a call on the 0 reaches 3, then 5, then 10,
// and the records are written as 10, 5, 3, 0. The nodes must be sorted oldest first, as the level
// rules rely on it.
void mark_dependents(csc_node *node, uint32_t set, uint32_t clear, purgelist_node **purge)
{
    if (node == nullptr || node->ss == nullptr) return;
    ss_t *s = node->ss;
    // A save set that already has every bit of set and none of clear ends the call, and its later
    // nodes are not searched either.
    if ((s->ss_flags & set) == set && (s->ss_flags & clear) == 0) return;
    int d = s->ss_level;
    // A save set with a negative level has no dependants; only its own flags are changed.
    if (d >= 0) {
        for (csc_node *n = node->next; n != nullptr; n = n->next) {
            const ss_t *x = n->ss;
            if (x == nullptr || bbb(x) != bbb(s) || x->ss_level < 0) continue;
            // A level 0 starts a new chain, so nothing from there on belongs to s.
            if (x->ss_level == 0) break;
            if (d == 10 && x->ss_level != 10) break;
            // After a level 3, a level 5 depends on it, while a level 3 or lower ends the search.
            // After a level 10, the line above lets only another level 10 through.
            if (d > 0 && d < 10 && x->ss_level <= d) break;
            // Such a save set is stepped over, not taken as the end: the search continues with the
            // node after it.
            if ((x->ss_flags & SSF_DEPMARK) && (x->ss_flags & set)) continue;
            if (purge != nullptr && x->ss_host != nullptr)
                index_purgelist(purge, x->ss_host, (uint64_t)x->ss_time);
            mark_dependents(n, set, clear, purge);
            break;
        }
    }
    // The flags are changed on a newly fetched record, so the write starts from the current
    // database state and not from the copy in the list. If the save set is gone, nothing is
    // written.
    ss_t *fresh = fetchss_id(&s->ss_ssid, 1);
    if (fresh == nullptr) return;
    if ((fresh->ss_flags & set) != set || (fresh->ss_flags & clear) != 0) {
        if (Debug > 4 || (KpTrace & 0x10) != 0) {
            char id[KPUI_STRING_SIZE];
            debugprintf("%s:%d mark_dependents(): saveset %s is being updated.\n", __FILE__, __LINE__,
                        kpui_to_string(&fresh->ss_ssid, id, 1));
        }
        // The clear bits are removed last, so a bit given in both set and clear ends up cleared.
        fresh->ss_flags = (fresh->ss_flags | set) & ~clear;
    }
    errinfo *e = update_ss(fresh);
    err_free(e);
    ss_free(fresh);
}

// Has two separate paths. Clearing SSF_EXPIRING changes just the save sets named in ids, or their
// clones. Every other request goes through mark_dependents, after the given clones have been
// expired when SSF_EXPIRING is being set. Nothing is returned; write errors of the save sets in
// ids are printed.
void mark_ssids_dependents_purge(uint32_t count, const ssid_t *ids, int64_t clone1, int64_t clone2,
                                 uint32_t set, uint32_t clear, purgelist_node **purge)
{
    if (count == 0 || ids == nullptr) return;
    ss_lst *fetched = fetchss_ids(count, ids, 1);
    if (fetched == nullptr) return;
    csc_node *list = to_nodes(fetched);
    // The sort brings save sets of one client and name together, which the run test further down
    // depends on.
    list = (csc_node *)list_sort(list, count_nodes(list), cmp_ss_client_name_time);
    if (clear & SSF_EXPIRING) {
        for (csc_node *n = list; n != nullptr; n = n->next) {
            ss_t *c = n->ss;
            bool changed = false;
            // With a clone given, only clone flags change and the save set's own flags stay.
            // clone2 is considered only together with clone1, and the record is written only after
            // each requested clone was found.
            if (clone1 != 0) {
                ssclone_t *k1 = clone_of(c, clone1);
                if (k1 == nullptr) continue;
                changed = (k1->ssc_flag & SSCF_EXPIRED) != 0;
                k1->ssc_flag &= ~SSCF_EXPIRED;
                if (clone2 != 0) {
                    ssclone_t *k2 = clone_of(c, clone2);
                    if (k2 == nullptr) continue;
                    changed = changed || (k2->ssc_flag & SSCF_EXPIRED) != 0;
                    k2->ssc_flag &= ~SSCF_EXPIRED;
                }
            } else if (c->ss_flags & SSF_EXPIRING) {
                c->ss_flags = (c->ss_flags | set) & ~clear;
                changed = true;
            }
            if (changed) write_back(c, nullptr);
        }
    } else {
        const ss_t *run = nullptr;
        csc_node *same = nullptr;
        ss_lst *runlist = nullptr;
        for (csc_node *n = list; n != nullptr; n = n->next) {
            ss_t *c = n->ss;
            if (set & SSF_EXPIRING) {
                // A save set already marked is passed over together with its clones and
                // dependants.
                if (c->ss_flags & SSF_EXPIRING) continue;
                ssclone_t *k1 = nullptr;
                bool failed = false, changed = false;
                if (clone1 != 0) {
                    if ((k1 = clone_of(c, clone1)) == nullptr) continue;
                    if (!(k1->ssc_flag & SSCF_EXPIRED)) k1->ssc_flag |= SSCF_EXPIRED, changed = true;
                }
                bool written = false;
                if (clone2 != 0) {
                    ssclone_t *k2 = clone_of(c, clone2);
                    if (k2 == nullptr) continue;
                    if (!(k2->ssc_flag & SSCF_EXPIRED)) {
                        k2->ssc_flag |= SSCF_EXPIRED;
                        // This one write stores the change made to the first clone as well, hence
                        // written. If the second clone was expired before, the write after this
                        // block stores the first.
                        write_back(c, &failed);
                        written = true;
                    }
                }
                if (!written && changed) write_back(c, &failed);
                // The save set and its dependants are marked only when the clone change was stored
                // and no other clone is reported as recoverable.
                if (failed || other_recoverable_clones(c, k1)) continue;
            }
            // One query for each run of save sets of the same client and name.
            if (run == nullptr || cmp_ss_client_name_time(&n, &same) != 0 ||
                strcmp(nz(run->ss_host), nz(c->ss_host)) != 0 ||
                strcmp(nz(run->ss_name), nz(c->ss_name)) != 0) {
                free_csc_chain(same, 0);
                ss_lst_free(runlist);
                runlist = fetchss_name(1, c->ss_host, c->ss_name, c->ss_time, 0, 1);
                same = to_nodes(runlist);
                same = (csc_node *)list_sort(same, count_nodes(same), cmp_ss_time_asc);
                // run stays valid for the whole loop, because its record belongs to fetched, which
                // is freed last.
                run = c;
            }
            csc_node *at = same;
            while (at != nullptr && at->ss->ss_time < c->ss_time)
                at = at->next;
            // mark_dependents needs a node that is followed by the later save sets of its name, so
            // c is located in same by its save time. Without an equal time nothing is marked.
            if (at != nullptr && at->ss->ss_time == c->ss_time) mark_dependents(at, set, clear, purge);
        }
        free_csc_chain(same, 0);
        ss_lst_free(runlist);
    }
    free_csc_chain(list, 0);
    ss_lst_free(fetched);
}

void mark_ssids_dependents(uint32_t count, const ssid_t *ids, int64_t clone1, int64_t clone2, uint32_t set,
                           uint32_t clear)
{
    // The null purge pointer makes mark_dependents collect no index entries.
    mark_ssids_dependents_purge(count, ids, clone1, clone2, set, clear, nullptr);
}

int parse_ssid_string(const char *text, kpui_t *id)
{
    kpui_t got;
    char *end = nullptr;
    // Null or empty text gets type -1 without being parsed. got then stays unset, and ok keeps it
    // from being read below.
    int type = text != nullptr && *text != '\0' ? string_to_kpui(text, &got, &end) : -1;
    bool ok = type == KPUI_TYPE_NUMBER || type == KPUI_TYPE_OLD_VOLUME || type == KPUI_TYPE_VOLUME;
    if (ok) {
        // Only blanks may follow the id: "123  " can pass, "123x" cannot. Zero and the all-ones id
        // are refused even when well formed, so the failure value is never returned as a success.
        while (end != nullptr && *end == ' ')
            end++;
        ok = end != nullptr && *end == '\0' && !kpui_is_zeroid(&got) && !kpui_is_notid(&got);
    }
    if (id != nullptr) *id = ok ? got : Not_kpui;
    return ok ? 1 : 0;
}
