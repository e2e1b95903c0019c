/*
** Versions and hard links. Like the rest of the browse tree they are used
** by the one thread that drives the shell or the recover.
*/
#include "bxr/browser/recoverversions.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/ndmpsaveset.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrrecover.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/libasm/asmsaveops.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/xdr_untyped.h"

#include <algorithm>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Tells get_versions whether a name has bytes outside ASCII, the only case in which its spelling
// can depend on the character set.
static int has_multibyte(const char *s)
{
    // The cast matters where plain char is signed: byte 0xC3 would compare as -61 and never reach
    // 0x80.
    for (; *s != '\0'; s++)
        if ((unsigned char)*s >= 0x80) return 1;
    return 0;
}

// Frees what the reply points to, not the struct itself, which is a local of get_versions. Only
// x_op is set because a free pass uses no stream. Zeroing afterwards leaves an empty list behind.
static void free_reply(mversions_reply *r)
{
    XDR x;
    x.x_op = XDR_FREE;
    xdr_mversions_reply(&x, r);
    memset(r, 0, sizeof *r);
}

// Releases a list from get_versions. The next pointer is read before the entry goes, and
// e_location is freed here because version_entry took it over from the reply.
void free_version_list(entry *list)
{
    while (list != nullptr) {
        entry *next = list->e_next;
        free(list->e_location);
        list->e_location = nullptr;
        list->e_next = nullptr;
        freeentry(list);
        list = next;
    }
}

/* One version entry of name from a reply element, or null when it does not decode. */
static entry *version_entry(const char *path, mverlist *v, uca *ca)
{
    idxrec6 *rec = v->rec;
    if (rec == nullptr || !CA(get)(rec, ca)) return nullptr;
    entry *ep = newentry();
    if (ep == nullptr) return nullptr;
    // When direntname fails and leaves no name, the whole path serves as the name. If strdup fails
    // too, errno is ENOMEM, which is how get_versions tells lack of memory from a record that does
    // not decode.
    if (!direntname(path, ep) && ep->e_name == nullptr) ep->e_name = strdup(path);
    if (ep->e_name == nullptr) {
        freeentry(ep);
        return nullptr;
    }
    // The fill must come before the steps below: the save time it sets is the one used to look the
    // file up in the browse tree.
    if (Browseops.bo_fill != nullptr)
        Browseops.bo_fill(rec, ca, ep);
    else
        indexbr_fillentry(rec, ca, ep);
    if (entry_is_ndmp_ss(ep)) ep->e_flags |= E_NDMP;
    char look[BROWSE_PATH_SIZE];
    kp_strlcpy(look, path, sizeof look);
    // A version that is already marked in the tree at this same save time shows as marked in the
    // list too; the tree entry itself is not changed.
    entry *in_tree = lookupentry(look, ep->e_savetime, 0);
    if (in_tree != nullptr && (in_tree->e_flags & E_MARKED)) ep->e_flags |= E_MARKED;
    ep->e_flags |= E_VERSION;
    // Ownership of the volumes moves to the entry. Without the null on the next line free_reply
    // would free them as well, and e_location would dangle.
    ep->e_location = v->disp.volumes;
    v->disp.volumes = nullptr;
    return ep;
}

// Returns up to count versions of path, newest first, one per save time; the caller releases them
// with free_version_list. Null can also mean that records came but none decoded, so *nothing is
// set to 1 only when the replies held no element at all.
entry *get_versions(const char *path, time64_t when, uint32_t count, int *nothing)
{
    // Cleared before the requests, so that a stop left from an earlier command does not discard
    // this result at the Stopexpand test below.
    Stopexpand = 0;
    Quit = 0;
    if (nothing != nullptr) *nothing = 0;
    if (path == nullptr) return nullptr;
    char name[BROWSE_PATH_SIZE];
    bxr_sc *sc = bxr_getsc();
    if (sc != nullptr && sc->index_namespace == NS_NOTES_INDEX && strncmp(path, "NOTES:", 6) == 0)
        kp_strlcpy(name, path, sizeof name);
    else
        to_index_path(path, name);

    mversions_reply lists[3];
    memset(lists, 0, sizeof lists);
    int asked = 1, failed = 0;
    errinfo *first = bxr_versions(name, when, count, &lists[0]);
    if (first != nullptr) {
        failed++;
        // A failed reply is zeroed so that the totals, the sort, the merge and free_reply all see
        // an empty list.
        memset(&lists[0], 0, sizeof lists[0]);
    }
    // The index may hold the name in another spelling, so up to three are asked: as given, in the
    // local character set, and that one converted back to UTF-8. In a Latin-1 locale "é" is C3 A9
    // first, then E9; in a UTF-8 locale the conversion changes nothing and one request is enough.
    if (get_client_namespace() == NS_UNIX && has_multibyte(name)) {
        char mbs[BROWSE_PATH_SIZE], utf[BROWSE_PATH_SIZE];
        if (kp_utf8s_to_mbs(mbs, name, sizeof mbs, nullptr) == 0 && strcmp(mbs, name) != 0) {
            asked += 2;
            errinfo *e = bxr_versions(mbs, when, count, &lists[1]);
            if (e != nullptr) {
                failed++;
                memset(&lists[1], 0, sizeof lists[1]);
                if (first == nullptr)
                    first = e;
                else
                    err_free(e);
            }
            e = nullptr;
            // A failed conversion counts as a failed request but leaves e null, so there is no
            // error to free.
            if (kp_mbs_to_utf8s(utf, mbs, sizeof utf, nullptr) != 0 ||
                (e = bxr_versions(utf, when, count, &lists[2])) != nullptr) {
                failed++;
                memset(&lists[2], 0, sizeof lists[2]);
                if (e != nullptr) err_free(e);
            }
        }
    }
    /* a failed list counts as empty: the index answers an unknown name with a failure */
    uint32_t total = 0;
    for (auto &l : lists)
        total += l.versions_len;
    if (nothing != nullptr) *nothing = total == 0;
    // One request that succeeds is enough to go on. A stop during the requests drops even the
    // lists that arrived.
    if (failed == asked || Stopexpand) {
        if (Debug > 0)
            msg_print(43702, 2, MSG_DEST_STDERR, "Failed to find versions for %s: %s", STX_KIND_TEXT, path,
                      STX_KIND_TEXT, first != nullptr && first->text != nullptr ? first->text : "");
        err_free(first);
        for (auto &l : lists)
            free_reply(&l);
        return nullptr;
    }
    err_free(first);
    // The merge below wants each list newest first; the index does not promise an order.
    for (auto &l : lists)
        if (l.versions_val != nullptr)
            std::stable_sort(l.versions_val, l.versions_val + l.versions_len,
                             [](const mverlist &a, const mverlist &b) {
                                 // An element without a record gets the lowest possible time and
                                 // so sorts to the end of its list.
                                 int64_t x = a.rec != nullptr ? a.rec->sr_savetime : INT64_MIN;
                                 int64_t y = b.rec != nullptr ? b.rec->sr_savetime : INT64_MIN;
                                 return x > y;
                             });

    // The total still includes duplicates across the lists, so it is only an upper bound; the
    // merge may run out of elements first.
    uint32_t want = count < total ? count : total;
    uca *ca = total != 0 ? CA(alloc)() : nullptr;
    entry *head = nullptr, **tail = &head;
    uint32_t at[3] = {0, 0, 0}, taken = 0;
    int64_t last = 0;
    int have_last = 0;
    while (taken < want && ca != nullptr) {
        /* the newest head among the lists */
        int best = -1;
        for (int i = 0; i < 3; i++) {
            if (at[i] >= lists[i].versions_len) continue;
            idxrec6 *r = lists[i].versions_val[at[i]].rec;
            int64_t t = r != nullptr ? r->sr_savetime : INT64_MIN;
            if (best < 0) {
                best = i;
                continue;
            }
            idxrec6 *b = lists[best].versions_val[at[best]].rec;
            if (t > (b != nullptr ? b->sr_savetime : INT64_MIN)) best = i;
        }
        if (best < 0) break;
        mverlist *v = &lists[best].versions_val[at[best]++];
        int64_t t = v->rec != nullptr ? v->rec->sr_savetime : INT64_MIN;
        // Equal times come out of the merge one after another, so comparing with the last one is
        // enough. With lists 300, 200 and 300, 100 and a count of 2, the second 300 is skipped
        // without being counted and the result is 300, 200.
        if (have_last && t == last) continue;
        have_last = 1;
        last = t;
        // Reset so that an old ENOMEM is not taken for a failure of version_entry. Out of memory
        // ends the merge but keeps the versions found so far; any other failure skips just that
        // element.
        errno = 0;
        entry *ep = version_entry(path, v, ca);
        if (ep == nullptr) {
            if (errno == ENOMEM) {
                msg_print(0, 2, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, kp_strerror(ENOMEM));
                break;
            }
            continue;
        }
        *tail = ep;
        tail = &ep->e_next;
        taken++;
    }
    // The replies can be freed only now, since v and its record point into them during the merge.
    if (ca != nullptr) CA(free)(ca);
    for (auto &l : lists)
        free_reply(&l);
    return head;
}

/* ---- hard links ---- */

static const char *when_text(int64_t t, char *buf, size_t size)
{
    return i18n_date_time((time64_t)t, buf, size);
}

// Finds the entry that ep's link names, first in the tree at ep's save time, then through the
// browse lookup. Symbolic links are refused, as they carry a link text but are no hard links. The
// result was not made for the caller to free.
entry *resolve_hardlink(entry *ep)
{
    if (ep == nullptr || ep->e_link == nullptr || E_FTYPE(ep) == ET_LNK) return nullptr;
    char path[BROWSE_PATH_SIZE];
    to_browse_path(ep->e_link, path);
    entry *holder = lookupentry(path, ep->e_savetime, 0);
    if (holder == nullptr) {
        entry *made = newentry();
        if (made == nullptr) return nullptr;
        if (!direntname(path, made) && made->e_name == nullptr) made->e_name = strdup(path);
        if (ep->e_namespace == NS_UNIX) {
            entry_set_fsid(made, entry_get_fsid(ep));
            entry_set_fileid(made, entry_get_fileid(ep));
        }
        // The lookup takes no time argument, so the global browse time is moved to ep's save time
        // around it. No path may return before it is restored, or later browsing would run at the
        // wrong time.
        time64_t saved = Browsetime;
        Browsetime = ep->e_savetime;
        entry *existing = lookupentry(path, -1, 0);
        // An entry with a save time and a parent is kept, and the new one is added to the same
        // directory. Otherwise the existing entry is itself handed to the lookup and the new one
        // is freed.
        if (existing != nullptr && existing->e_savetime != 0 && existing->e_parent != nullptr) {
            made = dirsortadd(existing->e_parent, made);
        } else if (existing != nullptr) {
            freeentry(made);
            made = existing;
        }
        if (Browseops.bo_lookup != nullptr) {
            // Without a lookup function holder stays null, and the new entry is freed only if no
            // directory has taken it.
            holder = Browseops.bo_lookup(path, made);
        } else if (made != existing && made->e_parent == nullptr) {
            freeentry(made);
        }
        /* the lookup owns the made entry from here: it grafts it, or frees it when the index lacks it */
        Browsetime = saved;
    }
    // Two buffers, because the debug message formats two times in a single call.
    char t1[64], t2[64];
    if (holder == nullptr) {
        msg_print(16250, 2, MSG_DEST_STDERR, "Cannot find `%s' @ %s for hardlink from file `%s'\n",
                  STX_KIND_TEXT, path, STX_KIND_TIME, when_text(ep->e_savetime, t1, sizeof t1), STX_KIND_TEXT,
                  entry_path(ep));
        return nullptr;
    }
    // A matching path is not enough: the name may have been reused for another file, so both file
    // id and file system id must agree.
    if (entry_get_fileid(holder) != entry_get_fileid(ep) || entry_get_fsid(holder) != entry_get_fsid(ep)) {
        char hp[BROWSE_PATH_SIZE];
        entry_path_at(holder, hp, 0);
        char hdev[32], hino[32], ldev[32], lino[32];
        snprintf(hdev, sizeof hdev, "%lu", (unsigned long)entry_get_fsid(holder));
        snprintf(hino, sizeof hino, "%lu", (unsigned long)entry_get_fileid(holder));
        snprintf(ldev, sizeof ldev, "%lu", (unsigned long)entry_get_fsid(ep));
        snprintf(lino, sizeof lino, "%lu", (unsigned long)entry_get_fileid(ep));
        msg_print(16251, 2, MSG_DEST_STDERR, "`%s' @ %s (dev 0x%lx, inode %lu) has a different fid than\n",
                  STX_KIND_TEXT, hp, STX_KIND_TIME, when_text(holder->e_savetime, t1, sizeof t1),
                  STX_KIND_LONG, hdev, STX_KIND_LONG, hino);
        msg_print(0, 2, MSG_DEST_STDERR, "`%s' @ %s (dev 0x%lx, inode %lu)\n", STX_KIND_TEXT, entry_path(ep),
                  STX_KIND_TIME, when_text(ep->e_savetime, t2, sizeof t2), STX_KIND_LONG, ldev, STX_KIND_LONG,
                  lino);
        return nullptr;
    }
    // A holder from another save time is accepted once the ids match; the difference shows only in
    // debug output.
    if (holder->e_savetime != ep->e_savetime && KP_DEBUG_ON(1)) {
        char hp[BROWSE_PATH_SIZE];
        entry_path_at(holder, hp, 0);
        debugprintf("Using `%s' @ %s for hardlink from file `%s' @ %s\n", hp,
                    when_text(holder->e_savetime, t1, sizeof t1), entry_path(ep),
                    when_text(ep->e_savetime, t2, sizeof t2));
    }
    return holder;
}

// Appends ep to the chain of names that starts at its holder and returns the holder. A link that
// does not resolve is counted as unexpanded.
entry *link_hardlink(entry *ep)
{
    entry *holder = resolve_hardlink(ep);
    if (holder == nullptr) {
        Recover.n.unexpanded++;
        return nullptr;
    }
    entry **l = &holder->e_hlnext;
    // If ep is already on the chain, or is the holder itself, nothing is added; a second append
    // would close the chain into a loop.
    for (entry *h = holder; h != nullptr; h = h->e_hlnext)
        if (h == ep) return holder;
    while (*l != nullptr)
        l = &(*l)->e_hlnext;
    *l = ep;
    return holder;
}
