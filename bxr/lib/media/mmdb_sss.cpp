/*
** Assembly of continued save sets: the earlier pieces are followed through
** their continuation links, the later ones through fetchss_prev, and the
** clones' fragment lists of all pieces are merged.
*/
#include "bxr/lib/media/mmdb_sss.h"

#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <algorithm>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace
{

// Rounds up without adding to size first, so sizes near the 64-bit limit cannot wrap: 1025 gives
// 2, 1024 gives 1 and 0 gives 0.
uint64_t kib(uint64_t size)
{
    return size / 1024 + (size % 1024 != 0);
}

// The pieces met so far: a chain that runs into a piece twice is damaged, not endless.
bool seen_before(std::vector<kpui_t> &seen, const kpui_t *id)
{
    for (const kpui_t &s : seen)
        if (kpui_cmp(&s, id) == 0) return true;
    // A new id is recorded by the very test that looks for it, so each piece may be tested just
    // once.
    seen.push_back(*id);
    return false;
}

void append_node(ss_lst **head, ss_lst *node)
{
    ss_lst **tail = head;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = node;
}

// Out of memory: the pieces list released and its slot emptied, errno ENOMEM, the system text; false.
bool fetchsss_nomem(ss_lst **pieces)
{
    // Callers free the same list again on failure, so the slot has to be null afterwards or the
    // nodes would be freed twice.
    ss_lst_free(*pieces);
    *pieces = nullptr;
    errno = ENOMEM;
    msg_print(0, 15000 + ENOMEM, MSG_DEST_STDERR, "%s\n", STX_KIND_ERRTEXT, strerror(ENOMEM));
    return false;
}

// Appends ss; false (ss and the list released) when the node cannot be allocated.
bool append(ss_lst **head, ss_t *ss)
{
    ss_lst *node = (ss_lst *)calloc(1, sizeof(ss_lst));
    if (node == nullptr) {
        ss_free(ss);
        return fetchsss_nomem(head);
    }
    node->ss = ss;
    append_node(head, node);
    return true;
}

// R without its name, host and attribute list, taking R's clone table over.
ss_t *piece_copy(ss_t *r)
{
    ss_t *c = (ss_t *)calloc(1, sizeof(ss_t));
    if (c == nullptr) return nullptr;
    *c = *r;
    // The copy is shallow, so the pointers still owned by r are cleared here; freeing the copy
    // with the pieces would otherwise free r's strings too.
    c->ss_word = 0;
    c->ss_name = nullptr;
    c->ss_host = nullptr;
    c->ss_al = nullptr;
    // The clone table now has one owner, the copy. r stays without clones until merge_fragments
    // builds the joined table.
    r->ss_clones.ss_clones_len = 0;
    r->ss_clones.ss_clones_val = nullptr;
    return c;
}

// Folds the earlier pieces into r by walking ss_prevssid back to the piece that has none. With
// flag set, pieces collects them oldest first, ending with a copy of r. False means out of memory;
// a broken chain still gives true, with SSF_INCOMPLETE set.
bool fetchsss_earlier(ss_t *r, bool_t flag, ss_lst **pieces, std::vector<kpui_t> &seen)
{
    if (flag) {
        ss_t *copy = piece_copy(r);
        ss_lst *node = copy != nullptr ? (ss_lst *)calloc(1, sizeof(ss_lst)) : nullptr;
        if (node == nullptr) {
            // errno is saved before free and the message call can change it.
            int e = errno;
            free(copy);
            msg_print(
                86909, 15000 + e, MSG_DEST_STDERR,
                "Unable to allocate memory while setting up save-set for continued save-set handling: %s\n",
                STX_KIND_ERRTEXT, strerror(e));
            return false;
        }
        node->ss = copy;
        *pieces = node;
    }
    // The flag records that ss_size is already in units of 1024, so the size is converted once
    // only.
    if (!(r->ss_flags & SSF_FOLDED_KB)) {
        r->ss_flags |= SSF_FOLDED_KB;
        r->ss_size = kib(r->ss_size);
    }
    // One file is taken off for each joint between pieces: pieces of 3, 4 and 5 files give 3 + (4
    // - 1) + (5 - 1) = 10.
    if (!kpui_is_zeroid(&r->ss_prevssid) && r->ss_nfiles > 0) r->ss_nfiles -= 1;
    kpui_t cur = r->ss_prevssid;
    while (!kpui_is_zeroid(&cur)) {
        ss_t *p = seen_before(seen, &cur) ? nullptr : fetchss_id(&cur, flag);
        if (p == nullptr) {
            r->ss_flags |= SSF_INCOMPLETE;
            break;
        }
        r->ss_size += kib(p->ss_size);
        bool first = kpui_is_zeroid(&p->ss_prevssid);
        if (!first) {
            r->ss_nfiles += p->ss_nfiles > 0 ? p->ss_nfiles - 1 : 0;
            cur = p->ss_prevssid;
        } else {
            r->ss_nfiles += p->ss_nfiles;
            // The names are swapped, not copied: r takes the oldest piece's name, and r's former
            // name is released along with p.
            char *n = r->ss_name;
            r->ss_name = p->ss_name;
            p->ss_name = n;
        }
        if (flag) {
            ss_lst *node = (ss_lst *)calloc(1, sizeof(ss_lst));
            if (node == nullptr) {
                ss_free(p);
                return fetchsss_nomem(pieces);
            }
            // Putting each older piece in front keeps the list oldest first, the order in which
            // merge_fragments joins the fragments.
            node->ss = p;
            node->next = *pieces;
            *pieces = node;
        } else {
            ss_free(p);
        }
        // cur still holds the id just read, so another round would find it in seen and mark a
        // whole set incomplete.
        if (first) break;
    }
    return true;
}

// Gives r a clone table with one entry per clone of the oldest piece; clone ids found only in
// other pieces are left out. Fragments are counted first and copied second, in list order.
bool merge_fragments(ss_t *r, ss_lst **slot)
{
    ss_lst *pieces = *slot;
    if (pieces == nullptr || pieces->ss == nullptr) return true;
    const ss_t *head = pieces->ss;
    uint32_t n = head->ss_clones.ss_clones_len;
    ssclone_t *table = n > 0 ? (ssclone_t *)calloc(n, sizeof(ssclone_t)) : nullptr;
    if (n > 0 && table == nullptr) return fetchsss_nomem(slot);
    for (uint32_t i = 0; i < n; i++) {
        ssclone_t *e = &table[i];
        e->ssc_cloneid = head->ss_clones.ss_clones_val[i].ssc_cloneid;
        e->ssc_flag = head->ss_clones.ss_clones_val[i].ssc_flag;
        // A 64-bit sum of 32-bit lengths; a total too large for ssc_frag_len is handled as out of
        // memory.
        uint64_t total = 0;
        for (ss_lst *p = pieces; p != nullptr; p = p->next)
            for (uint32_t j = 0; p->ss != nullptr && j < p->ss->ss_clones.ss_clones_len; j++)
                if (p->ss->ss_clones.ss_clones_val[j].ssc_cloneid == e->ssc_cloneid)
                    total += p->ss->ss_clones.ss_clones_val[j].ssc_frag.ssc_frag_len;
        if (total > 0) {
            e->ssc_frag.ssc_frag_val =
                total <= UINT32_MAX ? (ssfrag_t *)calloc(total, sizeof(ssfrag_t)) : nullptr;
            if (e->ssc_frag.ssc_frag_val == nullptr) {
                for (uint32_t k = 0; k < i; k++)
                    free(table[k].ssc_frag.ssc_frag_val);
                free(table);
                return fetchsss_nomem(slot);
            }
        }
        for (ss_lst *p = pieces; p != nullptr; p = p->next)
            for (uint32_t j = 0; p->ss != nullptr && j < p->ss->ss_clones.ss_clones_len; j++) {
                const ssclone_t *c = &p->ss->ss_clones.ss_clones_val[j];
                if (c->ssc_cloneid != e->ssc_cloneid) continue;
                // Only these two bits are gathered from all pieces; the other flag bits come from
                // the oldest piece alone.
                e->ssc_flag |= c->ssc_flag & 0x30000u;
                if (c->ssc_frag.ssc_frag_len > 0)
                    memcpy(e->ssc_frag.ssc_frag_val + e->ssc_frag.ssc_frag_len, c->ssc_frag.ssc_frag_val,
                           c->ssc_frag.ssc_frag_len * sizeof(ssfrag_t));
                // The length doubles as the write position: after a piece with 2 fragments, the
                // next piece's 3 go in from index 2 and the length ends at 5.
                e->ssc_frag.ssc_frag_len += c->ssc_frag.ssc_frag_len;
            }
    }
    r->ss_clones.ss_clones_len = n;
    r->ss_clones.ss_clones_val = table;
    return true;
}

// Adds the pieces after id, then merges the fragments if flag is set. It must be called even with
// a zero id, because the merge happens here.
bool fetchsss_later(ss_t *r, bool_t flag, ss_lst **pieces, std::vector<kpui_t> &seen, kpui_t id)
{
    while (!kpui_is_zeroid(&id)) {
        ss_t *p = fetchss_prev(&id);
        // The next piece's id is known only once it is fetched, so the loop check comes after the
        // call.
        if (p != nullptr && seen_before(seen, &p->ss_ssid)) {
            ss_free(p);
            p = nullptr;
        }
        if (p == nullptr) {
            r->ss_flags |= SSF_INCOMPLETE;
            break;
        }
        r->ss_size += kib(p->ss_size);
        r->ss_nfiles += p->ss_nfiles > 0 ? p->ss_nfiles - 1 : 0;
        if (p->ss_flags & SSF_CONTINUED)
            id = p->ss_ssid;
        else
            memset(&id, 0, sizeof id);
        if (!flag)
            ss_free(p);
        else if (!append(pieces, p))
            return false;
    }
    if (!flag) return true;
    bool ok = merge_fragments(r, pieces);
    ss_lst_free(*pieces);
    *pieces = nullptr;
    return ok;
}

} // namespace

ss_t *fetchsss_id(const ssid_t *id, bool_t flag)
{
    ss_t *ss = fetchss_id(id, flag);
    if (ss == nullptr) return nullptr;
    // A save set in one piece is returned as fetched, without SSF_FOLDED_KB being set or its size
    // converted here.
    if (kpui_is_zeroid(&ss->ss_prevssid) && !(ss->ss_flags & SSF_CONTINUED)) return ss;
    ss_lst *pieces = nullptr;
    // Starting with the set's own id catches a chain that leads back to it.
    std::vector<kpui_t> seen(1, ss->ss_ssid);
    kpui_t start;
    memset(&start, 0, sizeof start);
    if (ss->ss_flags & SSF_CONTINUED) start = ss->ss_ssid;
    if (!fetchsss_earlier(ss, flag, &pieces, seen) || !fetchsss_later(ss, flag, &pieces, seen, start)) {
        ss_lst_free(pieces);
        ss_free(ss);
        return nullptr;
    }
    return ss;
}

ss_lst *fetchsss_ids(uint32_t count, const ssid_t *ids, bool_t flag)
{
    ss_lst *list = fetchss_ids(count, ids, flag);
    if (list == nullptr) return nullptr;
    std::vector<ss_lst *> nodes;
    for (ss_lst *n = list; n != nullptr; n = n->next)
        nodes.push_back(n);
    // Only nodes after q are searched for later pieces below, so this order decides which ones can
    // be folded from the answer.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const ss_lst *a, const ss_lst *b) { return mdb_cmp_sl_time_name(a, b) < 0; });
    for (size_t i = 0; i < nodes.size(); i++)
        nodes[i]->next = i + 1 < nodes.size() ? nodes[i + 1] : nullptr;
    list = nodes[0];
    for (ss_lst *q = list; q != nullptr; q = q->next) {
        ss_t *r = q->ss;
        if (r == nullptr || (kpui_is_zeroid(&r->ss_prevssid) && !(r->ss_flags & SSF_CONTINUED))) continue;
        ss_lst *pieces = nullptr;
        std::vector<kpui_t> seen(1, r->ss_ssid);
        bool ok = fetchsss_earlier(r, flag, &pieces, seen);
        kpui_t id;
        memset(&id, 0, sizeof id);
        if (r->ss_flags & SSF_CONTINUED) id = r->ss_ssid;
        // Later pieces already in the answer are folded in from there.
        while (ok && !kpui_is_zeroid(&id)) {
            // at points to the link itself, so a node can be taken out without tracking its
            // predecessor.
            ss_lst **at = &q->next;
            while (*at != nullptr && ((*at)->ss == nullptr || kpui_cmp(&(*at)->ss->ss_prevssid, &id) != 0))
                at = &(*at)->next;
            if (*at == nullptr || seen_before(seen, &(*at)->ss->ss_ssid)) break;
            ss_lst *n = *at;
            ss_t *p = n->ss;
            r->ss_size += kib(p->ss_size);
            r->ss_nfiles += p->ss_nfiles > 0 ? p->ss_nfiles - 1 : 0;
            if (p->ss_flags & SSF_CONTINUED)
                id = p->ss_ssid;
            else
                memset(&id, 0, sizeof id);
            *at = n->next;
            // The node is cut off first, since ss_lst_free and append_node would otherwise take
            // the rest of the answer with it.
            n->next = nullptr;
            if (flag)
                append_node(&pieces, n);
            else
                ss_lst_free(n);
        }
        // id is where the search in the answer stopped, so fetchsss_later fetches only what
        // follows; it is zero if the last piece was already folded in.
        if (!ok || !fetchsss_later(r, flag, &pieces, seen, id)) {
            ss_lst_free(pieces);
            ss_lst_free(list);
            return nullptr;
        }
    }
    return list;
}
