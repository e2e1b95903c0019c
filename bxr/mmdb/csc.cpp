/*
** The save-set dependency checks: candidates from the media database, the
** newest eligible save set, the walk of its anchor chain and the level and
** attributes of the backup that builds on it.
*/
#include "bxr/mmdb/csc.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/sessopts.h"
#include "bxr/lib/media/dedupss.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "liblocal/debug.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_vallist.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Stands in for an end_time of 0 in expand_pss_ss. It lies one below CSC_TIME_MAX, the value
// window_upper returns when it finds no later save set.
#define CSC_END_DEFAULT 0x7ffffffe
#define CSC_TIME_MAX 0x7fffffff
#define CSC_PSS_MAX 7         /* dependents of a parallel-save-stream master at most */
#define CSC_WINDOW_PAGE 100   /* save sets a page of the synthetic-full window query */
// Holds two bits, so test it with (flags & SS_ABORTED) == SS_ABORTED. A plain non-zero test would
// also be true for a save set with just one of them. expand_pss_ss_range compares the masked value
// with SSF_ENDED to get "finished but not incomplete".
#define SS_ABORTED 0x10004u   /* finished and incomplete together */
#define SS_NOBROWSE 0x200u    /* no longer browsable */
#define SS_RECOVERABLE 0x100u /* recoverable: a rehydration source */
// One set bit is enough to rule a clone out; find_matching_cloneid then answers 0 instead of the
// clone's id.
#define CLONE_UNUSABLE 0x31200u
// One set bit in a dependent's record makes expand_dependents refuse the whole chain.
#define PSS_BAD_FLAGS 0x11200u

namespace
{

// Debug lines: above a debug level, or with a trace bit.
bool traced(int above, int bit)
{
    // With bit 0 the trace mask cannot match, so traced(0, 0) depends on the debug level alone.
    return Debug > above || (KpTrace & bit) != 0;
}

const char *value(const ss_t *ss, const char *name)
{
    // Null means no record or no such attribute. Callers that compare the text go through has_text
    // or check for null first.
    return ss != nullptr ? attrlist_getvalue(ss->ss_al, name) : nullptr;
}

int has_text(const char *v)
{
    return v != nullptr && *v != '\0';
}

int is_yes(const ss_t *ss, const char *name)
{
    // A missing attribute counts as "no", and so does a null record.
    const char *v = value(ss, name);
    return v != nullptr && strcasecmp(v, "Yes") == 0;
}

int is_synth(const ss_t *ss)
{
    return is_yes(ss, "*Synthetic full");
}

int is_aborted_synth(const ss_t *ss)
{
    // Reads ss_flags directly, so unlike is_yes this needs a non-null record.
    return (ss->ss_flags & SS_ABORTED) == SS_ABORTED && is_synth(ss);
}

vallist values(const ss_t *ss, const char *name)
{
    // The returned list is still part of the record's attributes. It must not be freed by the
    // caller and is gone once the record is freed.
    attr *a = ss != nullptr ? attrlist_find(ss->ss_al, name) : nullptr;
    return a != nullptr ? a->values : nullptr;
}

int holds_time(const ss_t *ss, const char *name, time64_t t)
{
    // Compares numbers and not text, so "0300" and "300" both match 300.
    for (val *v = values(ss, name); v != nullptr; v = v->next)
        if (strtoll(v->text, nullptr, 10) == t) return 1;
    return 0;
}

time64_t first_time(const ss_t *ss, const char *name)
{
    vallist v = values(ss, name);
    // Answers 0 both for a missing attribute and for a value that is not a number, which is why
    // callers test the result with > 0 before using it.
    return v != nullptr ? strtoll(v->text, nullptr, 10) : 0;
}

// Time as decimal text in a buffer of the caller.
const char *dec(char *buf, size_t size, time64_t t)
{
    // A 64-bit time needs at most 20 characters and the terminator, so the 24-byte buffers of the
    // callers never cut it. Two times in one message need two buffers, because the buffer itself
    // is returned.
    snprintf(buf, size, "%lld", (long long)t);
    return buf;
}

// What every message of one check names.
struct names {
    char client[CSC_CLIENT_MAX + 1];
    char *name; // heap, up to CSC_NAME_MAX bytes
};

const char *ssid_text(const ss_t *ss, char *buf)
{
    return kpui_to_string(&ss->ss_ssid, buf, 0);
}

// "%s (%s:%s)" messages: the save set's id, the client and the name.
errinfo *ss_error(int num, int code, const char *form, const ss_t *ss, const names *nm)
{
    // form must take exactly three texts in the order id, client, name. The id lives in a local
    // buffer, so the message has to be complete before this returns.
    char id[KPUI_STRING_SIZE];
    return msg_create(num, code, form, STX_KIND_TEXT, ssid_text(ss, id), STX_KIND_TEXT, nm->client,
                      STX_KIND_TEXT, nm->name);
}

void ss_print(int num, int code, const char *form, const ss_t *ss, const names *nm)
{
    char id[KPUI_STRING_SIZE];
    msg_print(num, code, MSG_DEST_STDERR, form, STX_KIND_TEXT, ssid_text(ss, id), STX_KIND_TEXT, nm->client,
              STX_KIND_TEXT, nm->name);
}

errinfo *criteria_not_met(const names *nm)
{
    return msg_create(84549, 2, "Synthetic full client %s, saveset %s: Synthetic full criteria not met.\n",
                      STX_KIND_TEXT, nm->client, STX_KIND_TEXT, nm->name);
}

// The backup time of ss, or 0 (85405 printed) when it has none.
time64_t backup_time(const ss_t *ss, const names *nm)
{
    // 0 doubles as the failure value, so callers must test for it before using the time. In
    // expand_pss_ss it leads to criteria_not_met.
    time64_t b = 0;
    if (get_backup_time_from_ss(ss, 1, &b)) return b;
    ss_print(85405, 2, "saveset %s (%s:%s) contains invalid backup time attribute.\n", ss, nm);
    return 0;
}

time64_t node_time(const void *p)
{
    // p points to an array element that is itself a node pointer, hence the double indirection.
    // The sort comparators share this convention.
    const csc_node *n = *(const csc_node *const *)p;
    return n->ss->ss_time;
}

int count_dependents(const ss_t *ss)
{
    return vallist_count(values(ss, "*mbs dependents"));
}

void free_ssr(ssr_rslt *r)
{
    // Frees the decoded reply with the save sets still hanging on it. Code that keeps a record
    // must set its ss pointer in the reply to null first, as expand_pss_ss does.
    if (r != nullptr) __krzm_xdr_free_pointer(mmdbxdr::thunk<ssr_rslt, xdr_ssr_rslt>, r);
}

} // namespace

int cmp_ss_time_asc(const void *a, const void *b)
{
    time64_t x = node_time(a), y = node_time(b);
    // Compares instead of subtracting, because a 64-bit difference may not fit the int result.
    // Times 100 and 200 give -1, equal times give 0.
    return x < y ? -1 : x > y;
}

int cmp_ss_time_desc(const void *a, const void *b)
{
    // Swapping the arguments reverses the order and still gives 0 for equal times.
    return cmp_ss_time_asc(b, a);
}

int cmp_ss_client_name_time(const void *a, const void *b)
{
    const ss_t *x = (*(const csc_node *const *)a)->ss, *y = (*(const csc_node *const *)b)->ss;
    // A missing host or name sorts like an empty one, so strcmp never sees null. The time decides
    // only between save sets of the same host and name.
    int c = strcmp(x->ss_host != nullptr ? x->ss_host : "", y->ss_host != nullptr ? y->ss_host : "");
    if (c == 0) c = strcmp(x->ss_name != nullptr ? x->ss_name : "", y->ss_name != nullptr ? y->ss_name : "");
    return c != 0 ? (c < 0 ? -1 : 1) : cmp_ss_time_asc(a, b);
}

// Pass free_records as 0 when the records belong to somebody else; only the nodes are freed then.
void free_csc_chain(csc_node *list, int free_records)
{
    while (list != nullptr) {
        csc_node *next = list->next;
        // The record may be null here: expand_pss_ss clears ss in nodes whose record has moved to
        // the result.
        if (free_records) ss_free(list->ss);
        free(list);
        list = next;
    }
}

// Empties a result but does not free out itself. The records in valid_ss_list go too, so a record
// owned elsewhere must be taken out of its node first. The final memset leaves no dangling
// pointers, and a second call finds nothing to free.
void free_pss_ss_list(csc_output *out)
{
    if (out == nullptr) return;
    free_csc_chain(out->valid_ss_list, 1);
    free(out->ss_name);
    attrlist_free(out->attrs);
    memset(out, 0, sizeof *out);
}

// For results on the heap; one on the stack takes free_pss_ss_list. Null is accepted, since both
// calls below tolerate it.
void free_csc_output(csc_output *out)
{
    free_pss_ss_list(out);
    free(out);
}

// Returns null when ss may take part in a chain, otherwise the reason as an error. *anchor
// receives the time of the save set that this one builds on, and stays 0 for a full that is not
// synthetic and for a rehydration. first marks the newest part of a checkpoint group, strict adds
// the renamed-directories demand.
errinfo *check_ss_eligible(const ss_t *ss, int strict, time64_t *anchor, int first, int rehydrate)
{
    names nm;
    memset(&nm, 0, sizeof nm);
    snprintf(nm.client, sizeof nm.client, "%s", ss->ss_host != nullptr ? ss->ss_host : "");
    // Borrowed from the record or a literal, unlike the heap name in expand_pss_ss, so it must not
    // be freed here.
    nm.name = ss->ss_name != nullptr ? ss->ss_name : (char *)"";
    *anchor = 0;
    // Only the newest part of a checkpoint group has to be complete. The older parts were
    // interrupted, and the walk in expand_pss_ss even requires them to be flagged incomplete.
    if (first && (ss->ss_flags & SSF_INCOMPLETE))
        return ss_error(90893, 2, "Saveset %s (%s:%s) is invalid for this operation: saveset incomplete.\n",
                        ss, &nm);
    // A rehydration passes without the browse and anchor checks, and its *anchor stays 0.
    if (rehydrate) return nullptr;
    if (ss->ss_flags & SS_NOBROWSE)
        return ss_error(90894, 2, "Saveset %s (%s:%s) is invalid for this operation: no longer browsable.\n",
                        ss, &nm);
    // An ordinary full starts a chain and needs no anchor. A synthetic full is also level 0 but
    // goes on, because it must name the save set it was built up to.
    if (ss->ss_level == 0 && !is_synth(ss)) return nullptr;
    const char *a = value(ss, "*anchor save set time");
    if (!has_text(a))
        return ss_error(
            90895, 2,
            "Saveset %s (%s:%s) is invalid for this operation: non-full backup index entry missing "
            "anchor time.\n",
            ss, &nm);
    *anchor = strtoll(a, nullptr, 10);
    const char *r = value(ss, "*ss index lookup for renamed dir");
    // The value must be exactly "Enabled", case included, and a missing attribute fails as well.
    // Level 0 save sets are exempt.
    if (strict && ss->ss_level > 0 && (r == nullptr || strcmp(r, "Enabled") != 0)) {
        char id[KPUI_STRING_SIZE];
        return msg_create(
            90896, 2,
            "Saveset %s (%s:%s) is invalid for this operation: '%s' attribute is not enabled. Ensure "
            "that attribute '%s' is set for all clients using Synthetic Full, and perform a Full "
            "backup as a basis for future Synthetic Full backups. \n",
            STX_KIND_TEXT, ssid_text(ss, id), STX_KIND_TEXT, nm.client, STX_KIND_TEXT, nm.name,
            STX_KIND_LITERAL, "67501:Backup renamed directories", STX_KIND_LITERAL,
            "67501:Backup renamed directories");
    }
    return nullptr;
}

// Moves *pos from a rehydrated save set that is no longer browsable to an older save set that can
// replace it, or leaves it alone. The list must run newest first. Example: *pos is at 500 with
// source time 300 and the list goes on with 400 and 300. 400 is passed, and 300 is taken if it is
// recoverable, browsable and complete.
void skip_to_rehydration_source(csc_node **pos)
{
    if (pos == nullptr || *pos == nullptr) return;
    const ss_t *ss = (*pos)->ss;
    if (!(ss->ss_flags & SS_NOBROWSE) || !is_yes(ss, "*Rehydrated") || is_synth(ss)) return;
    vallist src = values(ss, "*source saveset times");
    if (src == nullptr) return;
    time64_t t = strtoll(src->text, nullptr, 10);
    for (csc_node *x = (*pos)->next; x != nullptr; x = x->next) {
        // A synthetic full built from the same source holds its data too, so it is accepted before
        // the source itself is reached.
        if (is_synth(x->ss) && holds_time(x->ss, "*source saveset times", t)) {
            *pos = x;
            return;
        }
        // Times only fall from here on, so nothing further down can have save time t. If this
        // record is older than t, or its flags do not fit, *pos stays where it was.
        if (x->ss->ss_time <= t) {
            uint32_t f = x->ss->ss_flags;
            if (x->ss->ss_time == t && (f & SS_RECOVERABLE) && !(f & (SS_NOBROWSE | SSF_INCOMPLETE)))
                *pos = x;
            return;
        }
    }
}

// Adds node to members and checks that its index time range fits the newer members seen so far.
// Call it from newest to oldest with the same st. A range "start:end" names the full at its start
// and the save set built on at its end. Example: a full at 100, then 200 with "100:100", then 300
// with "100:200". Member 300 sets range_start 100 and next_link 200, member 200 fits and moves
// next_link to 100, and the full at 100 equals range_start.
errinfo *link_ss_index_range(csc_node *node, csc_link_state *st, int strict_last, int strict_first,
                             csc_node **members)
{
    const ss_t *ss = node->ss;
    names nm;
    memset(&nm, 0, sizeof nm);
    snprintf(nm.client, sizeof nm.client, "%s", ss->ss_host != nullptr ? ss->ss_host : "");
    nm.name = ss->ss_name != nullptr ? ss->ss_name : (char *)"";
    // Happens before the checks, so a node that fails is already counted. members needs room for
    // one entry per call since st->count was last 0.
    members[st->count++] = node;
    st->level = ss->ss_level;
    time64_t b = 0;
    if (!get_backup_time_from_ss(ss, 1, &b))
        return ss_error(85405, 85000, "saveset %s (%s:%s) contains invalid backup time attribute.\n", ss,
                        &nm);
    if (st->count == 1) st->first_btime = b;
    if (ss->ss_level > 0) {
        long s = 0, e = 0;
        const char *r = value(ss, "*ss index time range");
        if (has_text(r) && str_to_timerange(r, &s, &e)) {
            // The newest member with a range sets the terms: older ones must share its start, and
            // the next must have its end as save time.
            if (!st->have_range) {
                st->have_range = 1;
                st->range_start = s;
                st->range_end = e;
                st->next_link = e;
                return nullptr;
            }
            // Parts of a checkpoint group after the newest one are accepted without a link check
            // and leave next_link unchanged.
            if (!strict_first) return nullptr;
            time64_t src = first_time(ss, "*source saveset times");
            // A rehydrated copy has a save time of its own, so the time of its source may stand in
            // for it in the link.
            if (s == st->range_start && (ss->ss_time == st->next_link ||
                                         (is_yes(ss, "*Rehydrated") && src > 0 && src == st->next_link))) {
                st->next_link = e;
                return nullptr;
            }
            // The broken link makes this node the first member of a new chain with its own range,
            // and the error is returned all the same.
            members[0] = node;
            st->count = 1;
            st->range_start = s;
            st->range_end = e;
            char id[KPUI_STRING_SIZE];
            return msg_create(84538, 2,
                              "Saveset index attribute '%s' not correctly linked to saveset %s (%s:%s).\n",
                              STX_KIND_TEXT, "*ss index time range", STX_KIND_TEXT, ssid_text(ss, id),
                              STX_KIND_TEXT, nm.client, STX_KIND_TEXT, nm.name);
        }
        // With strict_last set, which the walk does for the oldest part of a group, a missing or
        // unreadable range is an error. The other parts may lack one.
        if (!strict_last) return nullptr;
        char id[KPUI_STRING_SIZE];
        return msg_create(
            86446, 2,
            "Saveset %s (%s:%s) has missing or invalid index attribute '%s'. Ensure client attribute "
            "'%s' is enabled for this saveset.\n",
            STX_KIND_TEXT, ssid_text(ss, id), STX_KIND_TEXT, nm.client, STX_KIND_TEXT, nm.name, STX_KIND_TEXT,
            "*ss index time range", STX_KIND_LITERAL, "67501:Backup renamed directories");
    }
    if (ss->ss_level == 0 && strict_last && !is_synth(ss)) {
        // No newer member recorded a range, so the full's own save time becomes the start.
        if (!st->have_range) {
            st->have_range = 1;
            st->range_start = ss->ss_time;
            return nullptr;
        }
        time64_t src = first_time(ss, "*source saveset times");
        // Refused only when both the full's save time and its recorded source time differ from the
        // range start. A rehydrated full can thus match through its source.
        if (ss->ss_time != st->range_start && src > 0 && src != st->range_start) {
            char id[KPUI_STRING_SIZE];
            return msg_create(
                90897, 85000,
                "Saveset %s (%s:%s) is invalid for Synthetic Full: Non-full saveset index attribute "
                "'%s' not correctly linked to this saveset.\n",
                STX_KIND_TEXT, ssid_text(ss, id), STX_KIND_TEXT, nm.client, STX_KIND_TEXT, nm.name,
                STX_KIND_TEXT, "*ss index time range");
        }
    }
    return nullptr;
}

namespace
{

// One range query of client's save sets named name (null: all); 0 with *r set, else the error.
errinfo *range_query(const char *client, const char *name, time64_t start, time64_t end, ssr_rslt **r)
{
    mmdb_range rg = {start, end, 0};
    *r = nullptr;
    errinfo *e = old_get_ss_range(client, name, nullptr, &rg, 0, nullptr, nullptr, r, 0, 0);
    if (e != nullptr) {
        // The new message takes text from e, so it has to be made before e is freed. The same goes
        // for the reply's error text further down. After any failure *r is null and the caller has
        // nothing to free.
        errinfo *w = msg_create(89845, 85000, "get_ss_range failed mdb error '%s'\n", STX_KIND_TEXT,
                                e->text != nullptr ? e->text : "");
        err_free(e);
        free_ssr(*r);
        *r = nullptr;
        return w;
    }
    // A reply without save sets is a success; callers have to look at ss_list themselves.
    if (*r == nullptr) return msg_create(89846, 85000, "get_ss_range failed mdb error.\n");
    if ((*r)->status == MMDB_STATUS_FAILED) {
        errinfo *w = msg_create(83598, 85000, "get_ss_range failed with error: %s; check server's status\n",
                                STX_KIND_TEXT, (*r)->err.text != nullptr ? (*r)->err.text : "?");
        free_ssr(*r);
        *r = nullptr;
        return w;
    }
    return nullptr;
}

int name_matches(const char *recorded, const char *want)
{
    return recorded != nullptr && strncasecmp(recorded, want, CSC_NAME_MAX) == 0;
}

} // namespace

// Finds the save sets of a client by name in up to three passes: the name as given, the name
// without a trailing separator, and with fallback all of the client's save sets filtered by name.
// On success the caller owns *result and must free() *matched. On error both are null and
// *latest_full is 0. name must be writable memory, because a removed separator is written back
// into it.
errinfo *expand_pss_ss_range(const char *client, char *name, time64_t start, time64_t end, int consolidate,
                             int fallback, time64_t *latest_full, char **matched, ssr_rslt **result)
{
    *result = nullptr;
    *matched = nullptr;
    *latest_full = 0;
    // These buffers are shared by successive calls on one thread. found may point into them, so
    // the name handed out has to be a copy.
    static thread_local char given[CSC_NAME_MAX + 1], mbs[CSC_NAME_MAX + 1], mbts[3 * CSC_NAME_MAX + 1];
    snprintf(given, sizeof given, "%s", name != nullptr ? name : "");
    size_t len = 0;
    // If the conversion fails, the given text is used unconverted.
    if (kp_utf8s_to_mbs(mbs, given, sizeof mbs, &len) != 0) snprintf(mbs, sizeof mbs, "%s", given);
    if (kp_mbs_to_mbts(mbts, mbs, sizeof mbts, &len) == 1)
        return msg_create(89844, 55000, "Save set name %s is too long\n", STX_KIND_TEXT, given);
    size_t glen = strlen(given);
    char removed = '\0';
    const char *found = nullptr;
    ssr_rslt *r = nullptr;
    errinfo *e = nullptr;
    for (int pass = 1; pass <= 3 && found == nullptr; pass++) {
        if (pass == 2) {
            // Without a trailing separator a second pass would repeat the first, so the loop goes
            // on to pass 3. "/data/" is searched again as "/data".
            if (glen == 0 || (given[glen - 1] != '/' && given[glen - 1] != '\\')) continue;
            removed = given[glen - 1];
            given[glen - 1] = '\0';
            kp_utf8s_to_mbs(mbs, given, sizeof mbs, &len);
            kp_mbs_to_mbts(mbts, mbs, sizeof mbts, &len);
        }
        if (pass == 3) {
            // Leaves found at null, which ends in the "no save set called" error below.
            if (!fallback) break;
            free_ssr(r);
            r = nullptr;
            if ((e = range_query(client, nullptr, start, end, &r)) != nullptr) {
                if (removed != '\0') name[glen - 1] = removed;
                return e;
            }
            if (r->ss_list == nullptr) break;
            // Keep the save sets of the name without case, the removed separator either way.
            char with[CSC_NAME_MAX + 2];
            snprintf(with, sizeof with, "%s%c", given, removed);
            ss_lst **link = &r->ss_list;
            while (*link != nullptr) {
                // A node without a record matches no name and goes.
                const char *n = (*link)->ss != nullptr ? (*link)->ss->ss_name : nullptr;
                // Tries the given and both converted forms. If pass 2 removed a separator, the
                // name with it counts too, so "/Data" and "/DATA/" both match a request for
                // "/data/".
                if (name_matches(n, given) || name_matches(n, mbts) || name_matches(n, mbs) ||
                    (removed != '\0' && name_matches(n, with))) {
                    // Points into a record that stays in the list, and must be copied before that
                    // list is filtered again.
                    if (found == nullptr) found = n;
                    link = &(*link)->next;
                    continue;
                }
                ss_lst *gone = *link;
                *link = gone->next;
                // ss_lst_free frees a whole list, so the node is cut off first; otherwise the rest
                // of the reply would go with it.
                gone->next = nullptr;
                ss_lst_free(gone);
            }
            if (found == nullptr) {
                free_ssr(r);
                if (removed != '\0') name[glen - 1] = removed;
                return msg_create(87812, 81004,
                                  "Unable to find latest full save set called '%s' for client '%s'.\n",
                                  STX_KIND_TEXT, name, STX_KIND_TEXT, client);
            }
            break;
        }
        // The converted forms are tried only when the name has characters that need them. The
        // first form that yields save sets wins.
        const char *forms[3] = {given, containsMBT(mbts) ? mbts : nullptr, containsMBT(mbts) ? mbs : nullptr};
        for (int f = 0; f < 3 && found == nullptr; f++) {
            if (forms[f] == nullptr) continue;
            // The previous form may have left an empty reply, and range_query overwrites the
            // pointer.
            free_ssr(r);
            if ((e = range_query(client, forms[f], start, end, &r)) != nullptr) {
                if (removed != '\0') name[glen - 1] = removed;
                return e;
            }
            if (r->ss_list != nullptr) found = forms[f];
        }
    }
    if (name != nullptr && removed != '\0') name[glen - 1] = removed;
    if (found == nullptr) {
        free_ssr(r);
        return msg_create(87811, 81004, "There is no save set called '%s' for client '%s'.\n", STX_KIND_TEXT,
                          name, STX_KIND_TEXT, client);
    }
    // Must come before the filter below, which may free the very record that found points into.
    char *copy = strdup(found);
    int si = get_bxr_t_varp()->si_mode != 0;
    ss_t *full = nullptr;
    for (ss_lst **link = &r->ss_list; *link != nullptr;) {
        ss_t *ss = (*link)->ss;
        // Nodes without a record and snapshots are dropped. They can neither be the latest full
        // nor reach the caller.
        if (ss == nullptr || (ss->ss_flags & SSF_SNAPSHOT)) {
            ss_lst *gone = *link;
            *link = gone->next;
            gone->next = nullptr;
            ss_lst_free(gone);
            continue;
        }
        const char *bl = value(ss, "*BBB_LEVEL");
        // Overwrites the level in the record itself, so the test for a full below and later users
        // of the list see the replaced level. It has to stay ahead of that test.
        if (si && has_text(bl)) ss->ss_level = atoi(bl);
        // Accepts finished, complete level 0 save sets and keeps the newest. An aborted one has
        // both bits of the mask set and fails the comparison.
        if (ss->ss_level == 0 && (ss->ss_flags & SS_ABORTED) == SSF_ENDED &&
            (full == nullptr || ss->ss_time > full->ss_time))
            full = ss;
        link = &(*link)->next;
    }
    if (full == nullptr) {
        free(copy);
        free_ssr(r);
        return msg_create(87812, 81004, "Unable to find latest full save set called '%s' for client '%s'.\n",
                          STX_KIND_TEXT, name, STX_KIND_TEXT, client);
    }
    *latest_full = full->ss_time;
    if (consolidate) {
        if (traced(0, 0)) debugprintf("Saveset %s:%s participating in consolidation:\n", client, copy);
        for (ss_lst **link = &r->ss_list; *link != nullptr;) {
            ss_t *ss = (*link)->ss;
            // Keeps the latest full and the non-full save sets after it. With fulls at 100 and 300
            // and incrementals at 200 and 400, 300 and 400 remain.
            if (ss == full || (ss->ss_level > 0 && ss->ss_time > full->ss_time)) {
                if (traced(0, 0))
                    debugprintf("\tss_time=%lld, ss_level=%d, ss_flags=0x%x\n", (long long)ss->ss_time,
                                ss->ss_level, ss->ss_flags);
                link = &(*link)->next;
                continue;
            }
            ss_lst *gone = *link;
            *link = gone->next;
            gone->next = nullptr;
            ss_lst_free(gone);
        }
    }
    *matched = copy;
    *result = r;
    return nullptr;
}

namespace
{

// Pairs clones by position, since a dependent's clone ids differ from the master's. If the master
// has clones 11 and 12 and the dependent 21 and 22, cloneid 12 gives 22. Different clone counts,
// an unknown id or an unusable clone give 0, the default.
int64_t find_matching_cloneid(const ss_t *master, const ss_t *dep, int64_t cloneid)
{
    if (dep == nullptr || cloneid < 0) {
        if (traced(0, 0)) debugprintf("Bad input, using default.\n");
        return 0;
    }
    if (cloneid == 0 || master->ss_clones.ss_clones_len != dep->ss_clones.ss_clones_len) return 0;
    for (uint32_t i = 0; i < master->ss_clones.ss_clones_len; i++)
        if (master->ss_clones.ss_clones_val[i].ssc_cloneid == cloneid) {
            const ssclone_t *c = &dep->ss_clones.ss_clones_val[i];
            return (c->ssc_flag & CLONE_UNUSABLE) ? 0 : c->ssc_cloneid;
        }
    return 0;
}

// The dependents of every member after it, newest first; null or the error.
errinfo *expand_dependents(csc_output *out, const names *nm)
{
    if (traced(6, 0x40)) debugprintf("expand_pss_ss(): ENTER\n");
    errinfo *e = nullptr;
    // m moves on to the old successor at the end of each turn, so inserted dependents are not
    // expanded themselves.
    for (csc_node *m = out->valid_ss_list; m != nullptr && e == nullptr;) {
        vallist deps = values(m->ss, "*mbs dependents");
        int n = vallist_count(deps);
        // The caller starts this only when the newest member has dependents; from then on each
        // member must have some.
        if (n == 0) {
            e = msg_create(103798, 55000, "Mixed PSS & non-PSS chain.\n");
            break;
        }
        // Also keeps the writes to ids within its CSC_PSS_MAX entries.
        if (n > CSC_PSS_MAX) {
            e = ss_error(103799, 55000, "PSS saveset %s (%s:%s) Excess number of dependents.\n", m->ss, nm);
            break;
        }
        ssid_t ids[CSC_PSS_MAX];
        int k = 0;
        for (val *v = deps; v != nullptr; v = v->next) {
            // An unreadable id still takes its slot, so k remains the number of recorded
            // dependents that the reply is measured against.
            if (!string_to_kpui(v->text, &ids[k], nullptr)) memset(&ids[k], 0, sizeof ids[k]);
            k++;
        }
        ss_lst *got = fetchss_ids((uint32_t)k, ids, 0);
        if (got == nullptr || got->ss == nullptr) {
            ss_lst_free(got);
            e = ss_error(103800, 55000, "PSS saveset %s (%s:%s) Bad mmdb query results.\n", m->ss, nm);
            break;
        }
        int cnt = 0;
        // The whole reply is checked before a record is moved, so on error the list can be freed
        // in one piece.
        for (ss_lst *g = got; g != nullptr; g = g->next, cnt++)
            if (g->ss == nullptr || (g->ss->ss_flags & PSS_BAD_FLAGS)) {
                e = ss_error(103801, 55000,
                             "PSS saveset %s (%s:%s) Invalid dependent save set record returned.\n", m->ss,
                             nm);
                break;
            }
        if (e == nullptr && cnt != k)
            e = ss_error(103802, 55000,
                         "PSS saveset %s (%s:%s) Invalid number of dependent saveset records returned.\n",
                         m->ss, nm);
        if (e != nullptr) {
            ss_lst_free(got);
            break;
        }
        csc_node *head = nullptr;
        for (ss_lst *g = got; g != nullptr; g = g->next) {
            csc_node *d = (csc_node *)calloc(1, sizeof *d);
            d->ss = g->ss;
            // The record now belongs to d. Without this, ss_lst_free would free it a second time.
            g->ss = nullptr;
            d->cloneid = find_matching_cloneid(m->ss, d->ss, m->cloneid);
            d->next = head;
            head = d;
            char id[KPUI_STRING_SIZE];
            if (traced(6, 0x40))
                debugprintf("Processing %s:%s ssid=%s, ss_time=%lld, cloneid=%lld\n", nm->client, nm->name,
                            ssid_text(d->ss, id), (long long)d->ss->ss_time, (long long)d->cloneid);
        }
        ss_lst_free(got);
        size_t c = (size_t)cnt;
        head = (csc_node *)list_sort(head, c, cmp_ss_time_desc);
        csc_node *tail = head;
        // head cannot be null, because an empty reply was refused above.
        while (tail->next != nullptr)
            tail = tail->next;
        csc_node *after = m->next;
        // Puts the dependents between their master and the next older member. The nodes are linked
        // into out from here on, so a later error leaves the cleanup to expand_pss_ss.
        m->next = head;
        tail->next = after;
        out->valid_ss_cnt += cnt;
        m = after;
    }
    if (e == nullptr) {
        int cnt = 0;
        // Save times must fall strictly over the whole list. Master 500 with dependents 499 and
        // 498 before a member at 300 passes; a dependent also at 500 fails.
        for (csc_node *x = out->valid_ss_list; x != nullptr; x = x->next, cnt++)
            if (x->next != nullptr && x->next->ss->ss_time >= x->ss->ss_time && e == nullptr)
                e = msg_create(103803, 55000, "Bad csc_output saveset_list order.\n");
        if (e == nullptr && cnt != out->valid_ss_cnt)
            e = msg_create(103804, 55000, "Bad expanded csc_output saveset_list count.\n");
    }
    if (e == nullptr)
        attrlist_setlist(&out->attrs, "*mbs dependents", values(out->valid_ss_list->ss, "*mbs dependents"));
    if (traced(6, 0x40)) debugprintf("expand_pss_ss(): EXIT err=%s\n", e != nullptr ? "ERROR" : "null");
    return e;
}

// The save time of the client's first save set from low on that is no bootstrap or index, or CSC_TIME_MAX.
time64_t window_upper(const char *client, time64_t low)
{
    attrlist want = attrlist_build("cover no mask", "Yes", nullptr, nullptr);
    mmdb_range rg = {low, CSC_TIME_MAX, CSC_WINDOW_PAGE};
    ssid_t after;
    memset(&after, 0, sizeof after);
    time64_t upper = CSC_TIME_MAX;
    // Reads page by page and stops at the first usable save set, at an empty page or when no more
    // is announced.
    for (int done = 0; !done;) {
        int more = 0;
        ss_lst *page = fetchss_range(client, nullptr, want, &rg, 0, nullptr, &after, 0, &more);
        for (ss_lst *p = page; p != nullptr && !done; p = p->next) {
            if (p->ss == nullptr) continue;
            const char *n = p->ss->ss_name != nullptr ? p->ss->ss_name : "";
            // Save sets named "bootstrap" or containing "index:" do not limit the window, whatever
            // their case.
            if (strcasecmp(n, "bootstrap") == 0 || strcasestr(n, "index:") != nullptr) continue;
            upper = p->ss->ss_time;
            done = 1;
        }
        if (!done && (page == nullptr || more == MMDB_MORE_NONE)) done = 1;
        // Works from the current page to set up the next query, so it has to run before the page
        // is freed.
        if (!done) update_range_info(more, page, &rg, &after);
        ss_lst_free(page);
    }
    attrlist_free(want);
    // The result is an exclusive limit: the caller ends its window at the value minus 1. With low
    // 501 and the next save set at 900 the window is 501 to 899.
    return upper < low ? low : upper;
}

// The link time of ss and whether it continues a checkpoint-restart sequence.
time64_t link_time(const ss_t *ss, int *partial, time64_t *ckpt_time)
{
    const char *id = value(ss, "*checkpoint_id");
    const char *seq = value(ss, "*checkpoint_seq");
    *partial = 0;
    // The checkpoint id is read as the save time of the sequence's first part. Part 3, saved at
    // 300 with id 100, gives 100 with *partial set and *ckpt_time 300. Part 1 gives the id with
    // *partial 0.
    if (!has_text(id)) return ss->ss_time;
    if (ckpt_time != nullptr) *ckpt_time = ss->ss_time;
    *partial = has_text(seq) && strcmp(seq, "1") != 0;
    return strtoll(id, nullptr, 10);
}

} // namespace

// Collects the candidates, picks the newest eligible one at attempt, walks its anchors down to a
// full, and fills out with time, level and attributes for the next backup. A broken chain is final
// for a synthetic full; the other operations go back to attempt with older candidates. Returns
// null on success. On error out is empty except for its status.
errinfo *expand_pss_ss(const csc_input *in, csc_output *out)
{
    // Clears without freeing, so out must not hold an earlier result.
    memset(out, 0, sizeof *out);
    const int op = (int)(in->flags & CSC_OP_MASK);
    const int rehyd = (in->flags & CSC_REHYDRATE) != 0;
    const int synth = op == CSC_OP_SYNTH_FULL;
    const int strict = op != CSC_OP_LEVEL && !rehyd;
    const time64_t end = in->end_time != 0 ? in->end_time : CSC_END_DEFAULT;
    if (end < in->start_time) return msg_create(73915, 2, "End time must be later than start time.\n");

    names nm;
    memset(&nm, 0, sizeof nm);
    csc_node *list = nullptr;
    // Tells whether the records in list are ours, from the query, or the caller's. It decides what
    // the cleanup at done may free.
    int owned = 0;
    char *matched = nullptr;
    if (in->ss_list == nullptr) {
        if (!has_text(in->client) || !has_text(in->ss_name))
            return msg_create(73916, 2, "Specify client and saveset, or SSIDs.\n");
        // expand_pss_ss_range may write to its name, so it gets a copy.
        char *name = strndup(in->ss_name, CSC_NAME_MAX);
        time64_t latest = 0;
        ssr_rslt *r = nullptr;
        // in->end_time is not passed to the query. It is applied at attempt, which needs to see
        // the newer save sets to find the time just after the chosen one.
        errinfo *e = expand_pss_ss_range(in->client, name, in->start_time, 0, 0, in->name_fallback, &latest,
                                         &matched, &r);
        if (e == nullptr && (r == nullptr || r->ss_list == nullptr))
            e = msg_create(73914, 2, "No savesets found.\n");
        free(name);
        if (e != nullptr) {
            free(matched);
            free_ssr(r);
            // For a catch-up a failed lookup is no error: the answer is level 0, so a full is run.
            // attrs and ss_name stay null in this case.
            if (op != CSC_OP_CATCHUP) return e;
            err_free(e);
            out->status = CSC_CHAIN;
            out->level = 0;
            return nullptr;
        }
        owned = 1;
        csc_node **tail = &list;
        for (ss_lst *l = r->ss_list; l != nullptr; l = l->next) {
            if (l->ss == nullptr) continue;
            int block = is_yes(l->ss, "*BlockBasedBackup");
            // Mode 0 drops block-based save sets and mode 1 the others; a different mode keeps
            // both. Dropped records stay in the reply and are freed with it.
            if ((in->backup_mode == 0 && block) || (in->backup_mode == 1 && !block)) {
                char id[KPUI_STRING_SIZE];
                if (traced(0, 0))
                    debugprintf(in->backup_mode == 0
                                    ? "Incompatible saveset %s (%s:%s) with backup mode "
                                      "'BlockBasedBackup' is identified. Skipping the save set.\n"
                                    : "Incompatible saveset %s (%s:%s) with backup mode 'filesystem' "
                                      "is identified. Skipping the save set.\n",
                                ssid_text(l->ss, id), in->client, matched);
                continue;
            }
            csc_node *n = (csc_node *)calloc(1, sizeof *n);
            n->ss = l->ss;
            // Takes the record out of the reply, which is freed right after the loop.
            l->ss = nullptr;
            *tail = n;
            tail = &n->next;
        }
        free_ssr(r);
        snprintf(nm.client, sizeof nm.client, "%s", in->client);
        nm.name = matched;
    } else {
        csc_node **tail = &list;
        for (csc_node *g = in->ss_list; g != nullptr; g = g->next) {
            const char *a = in->ss_list->ss->ss_name != nullptr ? in->ss_list->ss->ss_name : "";
            const char *b = g->ss->ss_name != nullptr ? g->ss->ss_name : "";
            if (strncmp(a, b, CSC_NAME_MAX) != 0) {
                free_csc_chain(list, 0);
                const char *c = in->ss_list->ss->ss_host != nullptr ? in->ss_list->ss->ss_host : "";
                return msg_create(
                    91104, 52000,
                    "Synthetic full client %s: Inconsistent saveset paths: %s and %s. All savesets in "
                    "a synthetic full must have the samesave set path.\n",
                    STX_KIND_TEXT, c, STX_KIND_TEXT, a, STX_KIND_TEXT, b);
            }
            // New nodes are used so that sorting and relinking do not disturb the caller's list.
            // The records themselves are shared.
            csc_node *n = (csc_node *)calloc(1, sizeof *n);
            n->ss = g->ss;
            n->cloneid = g->cloneid;
            *tail = n;
            tail = &n->next;
        }
        snprintf(nm.client, sizeof nm.client, "%s",
                 in->ss_list->ss->ss_host != nullptr ? in->ss_list->ss->ss_host : "");
        matched = strndup(in->ss_list->ss->ss_name != nullptr ? in->ss_list->ss->ss_name : "", CSC_NAME_MAX);
        nm.name = matched;
    }

    errinfo *e = nullptr;
    size_t n = 0;
    for (csc_node *x = list; x != nullptr; x = x->next)
        n++;
    csc_node **mem = nullptr;
    csc_link_state ls;
    memset(&ls, 0, sizeof ls);
    // A requested level from 1 to 10 is kept and another becomes 10: 3 stays 3, 12 gives 10. Later
    // steps replace this default when a chain breaks or no full is found.
    int level = op == CSC_OP_CATCHUP ? 10
                : op == CSC_OP_LEVEL ? (in->level >= 1 && in->level <= 10 ? in->level : 10)
                                     : 0;
    // restart marks a search resumed after a broken chain, and retake asks the walk to take t and
    // B from the next group's oldest part. lowest is the lowest non-full level walked so far, and
    // it survives a restart.
    int restart = 0, have_later = 0, retake = 0, lowest = 10, msft = 0, single_full = 0;
    time64_t later = 0, t = 0, B = 0, ckpt = 0, L = 0, U = CSC_TIME_MAX;
    csc_node *first_valid = nullptr, *base = nullptr, *aborted = nullptr, *pos = nullptr;
    // Happens when the backup mode filter dropped every candidate.
    if (n == 0) {
        e = msg_create(84543, 2,
                       "Internal error: Synthetic full client %s, saveset %s: Saveset list sort error.\n",
                       STX_KIND_TEXT, nm.client, STX_KIND_TEXT, nm.name);
        goto done;
    }
    // Newest first is assumed by everything below: the search at attempt, the checkpoint groups,
    // the anchor search and skip_to_rehydration_source.
    list = (csc_node *)list_sort(list, n, cmp_ss_time_desc);
    mem = (csc_node **)calloc(n, sizeof *mem);
    pos = list;

// Entered with pos at the newest candidate still in play, and again from restart_at with an older
// one. If pos is null the search ends in error 84545.
attempt:
    for (;;) {
        // The newest eligible save set from pos on.
        csc_node *N = pos;
        int partial = 0;
        for (; N != nullptr; N = N->next) {
            // After a broken chain, level 10 save sets are not considered as a new starting point.
            if (restart && N->ss->ss_level == 10) continue;
            // Works on a copy, so a candidate that is passed over does not change ckpt.
            time64_t ckp = ckpt;
            t = link_time(N->ss, &partial, &ckp);
            if (t <= end && (rehyd || N->ss->ss_level >= 0)) {
                ckpt = ckp;
                break;
            }
            // Overwritten on each turn, so it ends as the link time of the last candidate passed
            // over, the one next to the chosen save set.
            later = t;
            have_later = 1;
        }
        if (N == nullptr) {
            e = msg_create(
                84545, 2,
                "Synthetic full client %s, saveset %s: No eligible savesets found in specified time range.\n",
                STX_KIND_TEXT, nm.client, STX_KIND_TEXT, nm.name);
            goto done;
        }
        // A new save set needs a free second between its neighbours: between 500 and 501 there is
        // none, between 500 and 502 there is 501.
        if (have_later && later == N->ss->ss_time + 1) {
            char a[24], b[24], c[24];
            e = msg_create(
                84544, 2,
                "(%s:%s): Not enough time between exsiting save times %s and %s to create a synthetic full "
                "saveset using end time %s\n.",
                STX_KIND_TEXT, nm.client, STX_KIND_TEXT, nm.name, STX_KIND_TEXT,
                dec(a, sizeof a, N->ss->ss_time), STX_KIND_TEXT, dec(b, sizeof b, later), STX_KIND_TEXT,
                dec(c, sizeof c, end));
            goto done;
        }
        // With no newer neighbour the chosen save set's own link time serves. It is also the lower
        // bound of the already-rehydrated check at completion.
        if (!have_later) {
            later = t;
            have_later = 1;
        }
        if ((B = backup_time(N->ss, &nm)) == 0) {
            e = criteria_not_met(&nm);
            goto done;
        }
        if (partial) {
            // t is the time of the sequence's first part here, and B must not lie before it.
            // retake then has the walk read both anew from that first part.
            if (t < B) B = t;
            retake = 1;
        }
        if (N->ss->ss_level == 0) {
            if (is_aborted_synth(N->ss)) {
                // The newest aborted synthetic full is remembered, because the time window must
                // begin after it. A second one only brings a warning, and the search goes on with
                // older candidates.
                if (aborted == nullptr) {
                    aborted = N;
                } else {
                    char a[24], b[24], ia[KPUI_STRING_SIZE], ib[KPUI_STRING_SIZE];
                    msg_print(
                        89865, 52000, MSG_DEST_STDERR,
                        "Savesets at savetimes %s and %s for saveset %s:%s represent aborted synthetic full "
                        "savesets. A valid save time may not be available to generate a new synthetic full "
                        "saveset, so we recommend deleting these aborted savesets %s and %s to ensure a "
                        "valid "
                        "save time is available.\n",
                        STX_KIND_TEXT, dec(a, sizeof a, N->ss->ss_time), STX_KIND_TEXT,
                        dec(b, sizeof b, aborted->ss->ss_time), STX_KIND_TEXT, nm.client, STX_KIND_TEXT,
                        nm.name, STX_KIND_TEXT, ssid_text(N->ss, ia), STX_KIND_TEXT,
                        ssid_text(aborted->ss, ib));
                }
                base = N;
                pos = N->next;
                continue;
            }
            time64_t anchor = 0;
            if ((e = check_ss_eligible(N->ss, 0, &anchor, 1, 0)) != nullptr) goto done;
            if (!synth) {
                // For the other operations a full is a complete chain by itself, so the walk is
                // skipped and out->status keeps its initial 0.
                if ((e = link_ss_index_range(N, &ls, strict, 0, mem)) != nullptr) goto done;
                out->stream_count = 1 + count_dependents(N->ss);
                // After a broken chain the level follows the levels already seen: lowest 5 gives
                // 5, and 10 gives 9.
                if (restart) level = lowest == 10 ? 9 : lowest;
                single_full = 1;
                goto completion;
            }
            if (!is_dedupss(N->ss)) {
                // This status survives the cleanup at done, so the caller can tell "nothing to do"
                // from a broken chain.
                out->status = CSC_FULL_NEWEST;
                e = ss_error(
                    84546, 2,
                    "Most recent saveset %s (%s:%s) in time range is full, synthetic full unnecessary.\n",
                    N->ss, &nm);
                goto done;
            }
            base = N;
        }
        pos = N;
        // May move pos to an older save set, so the walk can start below N while t and B still
        // come from N.
        skip_to_rehydration_source(&pos);
        ls.count = 0;
        break;
    }

    // The chain walk from pos.
    for (csc_node *W = pos; W != nullptr;) {
        char wid[KPUI_STRING_SIZE];
        if (traced(0, 0))
            debugprintf("check criteria validating saveset %s, level %d.\n", ssid_text(W->ss, wid),
                        W->ss->ss_level);
        int gsz = 1;
        time64_t A = 0;
        csc_node *last = W;
        const char *cid = value(W->ss, "*checkpoint_id");
        if (has_text(cid)) {
            const char *seq = value(W->ss, "*checkpoint_seq");
            if (!has_text(seq)) {
                char id[KPUI_STRING_SIZE];
                e = msg_create(84540, 2, "Saveset %s (%s:%s) Checkpoint ID %s sequence invalid.\n",
                               STX_KIND_TEXT, ssid_text(W->ss, id), STX_KIND_TEXT, nm.client, STX_KIND_TEXT,
                               nm.name, STX_KIND_TEXT, cid);
                goto done;
            }
            // The newest part's sequence number is also the number of parts. With 3, the next two
            // candidates must carry the same id, be incomplete and have numbers 2 and 1. A list
            // that ends too early is caught in the member loop below.
            gsz = atoi(seq);
            csc_node *x = W->next;
            for (int k = 1; k < gsz && x != nullptr; k++, x = x->next) {
                const char *xid = value(x->ss, "*checkpoint_id"), *xs = value(x->ss, "*checkpoint_seq");
                if (xid == nullptr || strcmp(xid, cid) != 0 || xs == nullptr || atoi(xs) != gsz - k ||
                    !(x->ss->ss_flags & SSF_INCOMPLETE)) {
                    char id[KPUI_STRING_SIZE];
                    e = msg_create(84540, 2, "Saveset %s (%s:%s) Checkpoint ID %s sequence invalid.\n",
                                   STX_KIND_TEXT, ssid_text(x->ss, id), STX_KIND_TEXT, nm.client,
                                   STX_KIND_TEXT, nm.name, STX_KIND_TEXT, cid);
                    goto done;
                }
            }
        }
        if (gsz > 0) {
            csc_node *m = W;
            for (int k = 0; k < gsz; k++, m = m->next) {
                if (m == nullptr) {
                    // The last member checked, with the number still expected, itself included.
                    char left[24];
                    e = msg_create(91105, 83009,
                                   "Saveset %s (%s:%s) checkpoint restart sequence %d invalid.\n",
                                   STX_KIND_TEXT, ssid_text(last->ss, wid), STX_KIND_TEXT, nm.client,
                                   STX_KIND_TEXT, nm.name, STX_KIND_INT, dec(left, sizeof left, gsz - k + 1));
                    goto done;
                }
                // A is overwritten for each part, so after the loop it holds the anchor of the
                // group's oldest part, the one the walk follows.
                e = check_ss_eligible(m->ss, strict, &A, k == 0, rehyd);
                if (e == nullptr)
                    e = link_ss_index_range(m, &ls, strict && k == gsz - 1, strict && k == 0, mem);
                if (e != nullptr) {
                    // An aborted synthetic full is stepped over; the walk goes on with the next
                    // older candidate and not with an anchor.
                    if (is_aborted_synth(m->ss)) {
                        err_free(e);
                        e = nullptr;
                        W = m->next;
                        goto next_w;
                    }
                    if (synth) goto done;
                    err_free(e);
                    e = nullptr;
                    csc_node *below = m;
                    // Goes down to the oldest part of the failed group, so the new attempt starts
                    // below the whole group. With 3 parts and a failure at the newest this takes
                    // two steps.
                    for (int j = k; j < gsz - 1 && below != nullptr; j++)
                        below = below->next;
                    pos = below != nullptr ? below->next : nullptr;
                    goto restart_at;
                }
                last = m;
            }
        }
        W = last;
        if (retake) {
            t = W->ss->ss_time;
            if ((B = backup_time(W->ss, &nm)) == 0) {
                e = criteria_not_met(&nm);
                goto done;
            }
            retake = 0;
        }
        if (restart) {
            // Runs for the first group after a restart. If the broken chain reached level 5 and W
            // has level 3, the next backup gets level 4 on top of W. If W is not lower, t and B
            // are taken from the next group instead.
            if (W->ss->ss_level < lowest) {
                level = W->ss->ss_level + 1;
                first_valid = W;
            } else {
                retake = 1;
            }
        }
        // One member with this attribute is enough to mark the new synthetic full.
        if (synth && !msft && is_yes(W->ss, "*MSFT_OPTIMIZED_DEDUP_ENABLED")) msft = 1;
        // A full ends the chain; nothing older is needed.
        if (W->ss->ss_level == 0) {
            out->status = CSC_CHAIN;
            base = W;
            break;
        }
        if (W->ss->ss_level < lowest) lowest = W->ss->ss_level;
        if (first_valid == nullptr && !synth) first_valid = W;
        {
            // Searches the older candidates for the save set whose time is A. The backup time
            // counts first, then the save time, then a synthetic full that includes A among its
            // sources, and last a checkpoint sequence that began at A.
            csc_node *X = W->next, *match = nullptr;
            while (X != nullptr) {
                skip_to_rehydration_source(&X);
                int xsf = X->ss->ss_level == 0 && is_synth(X->ss);
                time64_t xb = backup_time(X->ss, &nm);
                if (xb == 0) {
                    e = criteria_not_met(&nm);
                    goto fail_anchor;
                }
                if (A == xb) {
                    match = X;
                } else if (A == X->ss->ss_time) {
                    if (traced(0, 0))
                        debugprintf(
                            "Anchor time macthes ss_time, not backup time for saveset=%s:%s ss_time=%lld "
                            "backup_time=%lld level=%d flags=0x%x\n",
                            nm.client, nm.name, (long long)X->ss->ss_time, (long long)xb, X->ss->ss_level,
                            X->ss->ss_flags);
                    match = X;
                } else if (xsf && holds_time(X->ss, "*source saveset times", A)) {
                    match = X;
                } else if (!xsf) {
                    const char *xid = value(X->ss, "*checkpoint_id"), *xs = value(X->ss, "*checkpoint_seq");
                    // X is the finished last part of a sequence. If its first part was backed up
                    // at A, X is the match, not the first part, so that the walk then checks the
                    // whole group from its newest part down.
                    if ((X->ss->ss_flags & SSF_CHECKPOINT) && !(X->ss->ss_flags & SSF_INCOMPLETE) &&
                        has_text(xid) && has_text(xs) && strcmp(xs, "1") != 0) {
                        time64_t first = strtoll(xid, nullptr, 10);
                        for (csc_node *Y = X->next; Y != nullptr; Y = Y->next)
                            if (Y->ss->ss_time == first) {
                                time64_t yb = backup_time(Y->ss, &nm);
                                if (yb == 0) {
                                    e = criteria_not_met(&nm);
                                    goto fail_anchor;
                                }
                                if (yb == A) match = X;
                                break;
                            }
                    }
                    // Backup times already lie below A, so the anchor is taken as missing. This is
                    // not applied to a synthetic full, and the search goes on past it.
                    if (match == nullptr && xb < A) {
                        char a[24];
                        e = msg_create(86447, 2,
                                       "Anchor saveset time %s (%s:%s) not found in media database.\n",
                                       STX_KIND_TEXT, dec(a, sizeof a, A), STX_KIND_TEXT, nm.client,
                                       STX_KIND_TEXT, nm.name);
                        goto fail_anchor;
                    }
                }
                if (match != nullptr) break;
                X = X->next;
                continue;
            fail_anchor:
                if (synth) goto done;
                err_free(e);
                e = nullptr;
                // X itself was not judged as a starting point yet, so the new attempt begins with
                // it and not below it.
                pos = X;
                goto restart_at;
            }
            // The candidates ran out without a match. What this means is decided after the walk,
            // by whether base was set.
            if (match == nullptr) break;
            // The chain holds again from here, so the level is no longer adjusted.
            restart = 0;
            W = match;
        }
        continue;
    next_w:
        continue;
    }

    // End of the walk.
    if (ls.count == 1 && rehyd) {
        out->status = CSC_SINGLE;
    } else if (base == nullptr) {
        if (synth) {
            e = msg_create(84548, 2,
                           "Synthetic full client %s, saveset %s: operation must include one full save.\n",
                           STX_KIND_TEXT, nm.client, STX_KIND_TEXT, nm.name);
            goto done;
        }
        // Without a full underneath, the next backup has to be a full itself.
        level = 0;
    } else if (synth) {
        // The window starts one second after the latest of link time, checkpoint part and aborted
        // synthetic full. With 500, 520 and 530 it starts at 531.
        L = t;
        if (ckpt > L) L = ckpt;
        if (aborted != nullptr && aborted->ss->ss_time > L) L = aborted->ss->ss_time;
        L += 1;
        U = window_upper(nm.client, L);
    }
    // Without a computed window, as for a single rehydration, the start is the link time and U
    // keeps CSC_TIME_MAX.
    if (!synth || L == 0) L = t;

completion:
    // A level backup builds on the newest valid chain member, so its times replace those found on
    // the way down.
    if (op == CSC_OP_LEVEL && first_valid != nullptr) {
        t = first_valid->ss->ss_time;
        if ((B = backup_time(first_valid->ss, &nm)) == 0) {
            e = criteria_not_met(&nm);
            goto done;
        }
    }
    // Looks through the newer end of the list for a copy whose source is the newest member; a
    // second rehydration of the same save set is refused.
    if (rehyd && ls.count > 0)
        for (csc_node *x = list; x != nullptr && x->ss->ss_time >= later; x = x->next)
            if (is_yes(x->ss, "*Rehydrated") &&
                holds_time(x->ss, "*source saveset times", mem[0]->ss->ss_time)) {
                char a[24], id[KPUI_STRING_SIZE];
                e = msg_create(
                    84541, 2,
                    "Oruvel deduplication saveset with save time %s is already rehydrated as saveset %s.\n",
                    STX_KIND_TEXT, dec(a, sizeof a, mem[0]->ss->ss_time), STX_KIND_TEXT,
                    ssid_text(x->ss, id));
                goto done;
            }
    out->time = B;
    out->level = synth ? 0 : level;
    {
        char a[24], b[24], r[64];
        attrlist al = nullptr;
        if (synth) {
            snprintf(r, sizeof r, "%s:%s", dec(a, sizeof a, L), dec(b, sizeof b, U - 1));
            attrlist_set(&al, "time range sstime", r);
            if (out->status != CSC_SINGLE) attrlist_set(&al, "*Synthetic full", "Yes");
            if (out->status != CSC_SINGLE || base == nullptr)
                attrlist_set(&al, "*anchor save set time", dec(a, sizeof a, B));
            if (out->status != CSC_SINGLE && msft) attrlist_set(&al, "*MSFT_OPTIMIZED_DEDUP_ENABLED", "Yes");
            if (ls.count == 1 && rehyd) attrlist_set(&al, "*backup start time", dec(a, sizeof a, B));
        } else {
            attrlist_set(&al, "*anchor save set time", dec(a, sizeof a, B));
            // The save set to build on cannot be older than the start of its own index range. al
            // is not yet part of out, so it must be freed here.
            if (ls.have_range && t < ls.range_start) {
                msg_print(147228, 5, MSG_DEST_STDERR,
                          "Failed to run catchup-incremental backup. The saveset %s (%s:%s) contains invalid "
                          "anchor "
                          "save set time attribute.\n",
                          STX_KIND_TEXT, ssid_text(mem[0]->ss, r), STX_KIND_TEXT, nm.client, STX_KIND_TEXT,
                          nm.name);
                attrlist_free(al);
                e = criteria_not_met(&nm);
                goto done;
            }
            // The new backup's range runs from the full to the save set it builds on, which is
            // what link_ss_index_range later checks. A full at 100 with an incremental at 200
            // gives "100:200"; a lone full at 500 gives "500:500".
            time64_t s = ls.count <= 1 || !ls.have_range ? t : ls.range_start;
            snprintf(r, sizeof r, "%s:%s", dec(a, sizeof a, s), dec(b, sizeof b, t));
            attrlist_set(&al, "*ss index time range", r);
            if (op == CSC_OP_CATCHUP || (ls.count == 1 && rehyd))
                attrlist_set(&al, "*backup start time", dec(a, sizeof a, B));
        }
        // Taken from the newest candidate, chain member or not. This has to come before members
        // move to the result, since that empties their nodes.
        vallist feat = values(list->ss, "saveset features");
        if (feat != nullptr && has_text(feat->text)) attrlist_setlist(&al, "saveset features", feat);
        out->attrs = al;
        out->ss_name = matched;
        // out owns the name now, and nm.name still points to it for later messages. Without the
        // null, done would free it under both.
        matched = nullptr;
        if (!single_full) out->stream_count = 0;
    }
    if (synth) {
        int block = 0, other = 0;
        // Looks at all candidates, not just the members. It must run before the move below,
        // because a node without a record would count as not block-based.
        for (csc_node *x = list; x != nullptr; x = x->next)
            (is_yes(x->ss, "*BlockBasedBackup") ? block : other) = 1;
        if (block && other) {
            e = msg_create(
                102541, 53000,
                "Synthetic full saveset (%s:%s) cannot include both block-based and non-block-based backup "
                "types.\n",
                STX_KIND_TEXT, nm.client, STX_KIND_TEXT, nm.name);
            goto done;
        }
        // The members move to the result; the other candidates are freed.
        csc_node **tail = &out->valid_ss_list;
        for (int i = 0; i < ls.count; i++) {
            csc_node *m = (csc_node *)calloc(1, sizeof *m);
            m->ss = mem[i]->ss;
            m->cloneid = mem[i]->cloneid;
            // Keeps the final cleanup of list away from the moved record. With a caller-given
            // list, in->ss_list still points to the same records as out, so only one side may free
            // them.
            mem[i]->ss = nullptr;
            *tail = m;
            tail = &m->next;
        }
        out->valid_ss_cnt = ls.count;
        if (ls.count == 0) {
            e = msg_create(84550, 2, "Synthetic full client %s, saveset %s: No valid savesets found.\n",
                           STX_KIND_TEXT, nm.client, STX_KIND_TEXT, nm.name);
            goto done;
        }
        // The newest member decides whether this is a parallel-save-stream chain;
        // expand_dependents then demands dependents of the others too.
        if (has_text(value(out->valid_ss_list->ss, "*mbs dependents")) &&
            (e = expand_dependents(out, &nm)) != nullptr)
            goto done;
    }
    goto done;

// Resets members and index range, which belong to the broken chain. lowest, level, first_valid and
// later are kept, because the new attempt derives its level from them.
restart_at:
    restart = 1;
    ls.count = 0;
    ls.have_range = 0;
    ls.range_start = ls.range_end = ls.next_link = 0;
    goto attempt;

// Common exit for success and failure. On success only the work arrays and the candidates that
// were not handed over are freed.
done:
    if (e != nullptr) {
        // The loop below takes the caller's records out of the result before it is freed.
        // Dependents fetched by expand_dependents are not in in->ss_list and are freed with it.
        if (out->status != CSC_FULL_NEWEST) out->status = CSC_NO_CHAIN;
        // Records of a caller-given list stay the caller's, also on failure.
        for (csc_node *m = out->valid_ss_list; m != nullptr && !owned; m = m->next)
            for (csc_node *g = in->ss_list; g != nullptr; g = g->next)
                if (g->ss == m->ss) m->ss = nullptr;
        // free_pss_ss_list zeroes the whole struct, so the status is carried across it.
        int fs = out->status;
        free_pss_ss_list(out);
        out->status = fs;
    }
    free(mem);
    free(matched);
    free_csc_chain(list, owned);
    return e;
}
