/*
** Marking, pruning and dropping entries of the browse tree.
*/
#include "bxr/browser/browsemark.h"

#include "bxr/browser/indexbrowse.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asmperm.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <string.h>

/* MSSQL and Exchange levels the marks treat apart. */
#define LEVEL_DATABASE 2
#define LEVEL_EXCH_SKIP_A 23
#define LEVEL_EXCH_SKIP_B 24

// The recursion runs through set_eflag, so these tests apply again at each level. A SQL child is
// flagged right here instead, and nothing below it is visited.
static void bits_on_children(entry *ep, uint32_t bits, int force)
{
    for (entry *c = ep->e_child; c != nullptr; c = c->e_next) {
        if (c->e_namespace == NS_MSSQL) {
            if ((bits & E_MARKED) && entry_get_level(c) == LEVEL_DATABASE && !(c->e_flags & E_FAKE))
                c->e_flags |= bits;
            continue;
        }
        if (c->e_namespace == NS_MSEXCH) {
            int32_t level = entry_get_level(c);
            if (level == LEVEL_EXCH_SKIP_A || level == LEVEL_EXCH_SKIP_B) continue;
        }
        // A mounted child is passed over unless it shares a Unix parent's file-system id, or the
        // bits include E_MARKED and the child is not Exchange. E_HASMARKS alone therefore stops at
        // a foreign mount.
        if (!force && (c->e_flags & E_MOUNTED)) {
            int same_fs = ep->e_namespace == NS_UNIX && entry_get_fsid(c) == entry_get_fsid(ep);
            int marks_outside_exch = c->e_namespace != NS_MSEXCH && (bits & E_MARKED);
            if (!same_fs && !marks_outside_exch) continue;
        }
        set_eflag(c, bits, force);
    }
}

void set_eflag(entry *ep, uint32_t bits, int force)
{
    if (ep == nullptr) return;
    bits_on_children(ep, bits, force);
    // Once the last unmarked database is set, the parent gets the bits too. With A and B marked
    // and C being set, the loop skips C, whose own flag comes later, and finds no unmarked
    // sibling. E_FAKE siblings do not hold the parent back.
    if (ep->e_namespace == NS_MSSQL && entry_get_level(ep) == LEVEL_DATABASE && ep->e_parent != nullptr &&
        !get_bxr_t_varp()->si_mode) {
        int all = 1;
        for (entry *s = ep->e_parent->e_child; s != nullptr; s = s->e_next)
            if (s != ep && !(s->e_flags & (E_MARKED | E_FAKE))) all = 0;
        if (all) ep->e_parent->e_flags |= bits;
    }
    ep->e_flags |= bits;
}

/* The Exchange folder whose mailboxes a clear always reaches. */
static const char Private_mailboxes[] = "Private Mailboxes";

// Unlike setting, clearing does not pass over Exchange levels 23 and 24, so a flag that reached
// such an entry another way is removed as well.
static void clr_on_children(entry *ep, uint32_t bits, int force)
{
    for (entry *c = ep->e_child; c != nullptr; c = c->e_next) {
        if (c->e_namespace == NS_MSSQL) {
            if ((bits & E_MARKED) && entry_get_level(c) == LEVEL_DATABASE && !(c->e_flags & E_FAKE))
                c->e_flags &= ~bits;
            continue;
        }
        // This test stands ahead of the mount test, so a mounted folder of this name is cleared
        // even without force.
        if (c->e_namespace == NS_MSEXCH && c->e_name != nullptr && strcmp(c->e_name, Private_mailboxes) == 0) {
            clr_eflag(c, bits, force);
            continue;
        }
        if (!force && (c->e_flags & E_MOUNTED)) {
            int same_fs = ep->e_namespace == NS_UNIX && entry_get_fsid(c) == entry_get_fsid(ep);
            int marks_outside_exch = c->e_namespace != NS_MSEXCH && (bits & E_MARKED);
            if (!same_fs && !marks_outside_exch) continue;
        }
        clr_eflag(c, bits, force);
    }
}

void clr_eflag(entry *ep, uint32_t bits, int force)
{
    if (ep == nullptr) return;
    clr_on_children(ep, bits, force);
    // set_eflag marks the parent when all its databases are marked, so clearing one of them ends
    // that. The same bits leave the parent, E_HASMARKS included when unmark_entry passes it.
    if (ep->e_namespace == NS_MSSQL && entry_get_level(ep) == LEVEL_DATABASE && ep->e_parent != nullptr &&
        (ep->e_parent->e_flags & E_MARKED))
        ep->e_parent->e_flags &= ~bits;
    ep->e_flags &= ~bits;
}

// Looks one level down only; E_HASMARKS on a child answers for whatever is marked deeper.
static int child_has_marks(const entry *ep)
{
    for (const entry *c = ep->e_child; c != nullptr; c = c->e_next)
        if (c->e_flags & (E_MARKED | E_HASMARKS)) return 1;
    return 0;
}

void clr_hasmarks(entry *ep)
{
    // The climb stops at the first entry with a marked child, because its flag and those above it
    // still lead to a mark.
    for (entry *p = ep; p != nullptr && !child_has_marks(p); p = p->e_parent)
        p->e_flags &= ~(uint32_t)E_HASMARKS;
}

void unmark_entry(entry *ep)
{
    if (ep == nullptr) return;
    entry *parent = ep->e_parent;
    clr_eflag(ep, E_MARKED | E_HASMARKS, 0);
    // ep has to be cleared before this call, or the parent would still count it as a marked child.
    clr_hasmarks(parent);
    /* A database takes its parent's marks with it; the trail to its still marked siblings must stay. */
    if (parent != nullptr && child_has_marks(parent)) {
        // set_parents_eflag begins above its argument, so the parent's own flag is set separately.
        parent->e_flags |= E_HASMARKS;
        set_parents_eflag(parent, E_HASMARKS);
    }
}

void unmark_all_child_entries(entry *ep)
{
    if (ep == nullptr) return;
    for (entry *c = ep->e_child; c != nullptr; c = c->e_next)
        unmark_all_child_entries(c);
    ep->e_flags &= ~(uint32_t)(E_MARKED | E_HASMARKS);
}

int any_marked_entries(entry *ep)
{
    return ep != nullptr && child_has_marks(ep);
}

int any_marked_parents(entry *ep)
{
    for (entry *p = ep != nullptr ? ep->e_parent : nullptr; p != nullptr; p = p->e_parent)
        if (p->e_flags & E_MARKED) return 1;
    return 0;
}

int any_marked_siblings(entry *ep)
{
    if (ep == nullptr) return 0;
    entry *parent = ep->e_parent;
    // An entry without a parent has no siblings to search, so its own mark decides.
    if (parent == nullptr) return (ep->e_flags & E_MARKED) != 0;
    for (entry *s = parent->e_child; s != nullptr; s = s->e_next)
        if ((s->e_flags & E_MARKED) &&
            (parent->e_namespace != NS_UNIX || entry_get_fsid(s) == entry_get_fsid(parent)))
            return 1;
    return 0;
}

void set_parents_eflag(entry *ep, uint32_t bits)
{
    for (entry *p = ep != nullptr ? ep->e_parent : nullptr; p != nullptr; p = p->e_parent)
        p->e_flags |= bits;
}

void mark_tree(entry *ep, int report, int force)
{
    if (ep == nullptr) return;
    switch (ep->e_namespace) {
    case NS_WIN:
    case NS_MSSQL:
    case NS_MSEXCH:
    case NS_NOTES:
    case NS_SYBASE:
    case NS_WIN2:
    case NS_MEDITECH:
        set_eflag(ep, E_MARKED, force);
        return;
    case NS_UNIX:
        break;
    default:
        return;
    }
    // A refusal ends the whole subtree: neither ep nor anything below it is marked. A refused
    // child does not keep its parent from being marked.
    if (recover_permission_check((uint32_t)ep->e_type, (uint32_t)entry_get_uid(ep), (uint32_t)ep->e_gid,
                                 (uint32_t)entry_get_mode(ep)) != 0) {
        if (report) {
            if (ep->e_type & ET_ACL)
                msg_print(6493, 2, MSG_DEST_STDERR, "%s: Permission denied (has acl)\n", STX_KIND_TEXT,
                          entry_path(ep));
            else
                msg_print(6494, 2, MSG_DEST_STDERR, "%s: Permission denied\n", STX_KIND_TEXT, entry_path(ep));
        }
        return;
    }
    for (entry *c = ep->e_child; c != nullptr; c = c->e_next)
        if (force || entry_get_fsid(c) == entry_get_fsid(ep) || !(c->e_flags & E_MOUNTED))
            mark_tree(c, report, force);
    ep->e_flags |= E_MARKED;
}

void mark_entry(entry *ep, int report, int force)
{
    if (ep == nullptr) return;
    if (Browseops.bo_mark != nullptr) Browseops.bo_mark(ep, report, force);
    // The routine may have refused ep, so the trail is laid only when the mark is really there.
    if (ep->e_flags & E_MARKED) set_parents_eflag(ep, E_HASMARKS);
}

int prune_entries(entry *dir)
{
    if (dir == nullptr) return 0;
    uint32_t keep = E_MARKED;
    if (dir->e_namespace == NS_UNIX || dir->e_namespace == NS_WIN) keep |= E_REQUESTED;
    int kept = 0;
    entry **l = &dir->e_child;
    while (*l != nullptr) {
        entry *c = *l;
        // The recursion comes first in the condition, so the subtree of a marked child is pruned
        // too. An unmarked directory survives through the recursion's result when something below
        // it is kept; E_HASMARKS is not consulted.
        if ((c->e_child != nullptr && prune_entries(c)) || (c->e_flags & keep)) {
            kept = 1;
            l = &c->e_next;
            continue;
        }
        *l = c->e_next;
        c->e_next = nullptr;
        free_entries(&c->e_child);
        freeentry(c);
        // The child list is now incomplete; E_PARTIAL makes the next walk or expand read the
        // directory again.
        dir->e_flags |= E_PARTIAL;
    }
    // The cached link may lie inside an entry that was just freed.
    dir->e_lastpos = nullptr;
    return kept || (dir->e_flags & keep) != 0;
}

void drop_unindexed_entry(entry *ep)
{
    if (ep == nullptr || ep->e_child != nullptr) return;
    char name[BROWSE_PATH_SIZE] = "";
    // The path is built from ep and its parents, so it has to be taken before ep is freed; the
    // message comes last.
    if (Vflag > 1) to_index_path(entry_path(ep), name);
    if (ep->e_parent != nullptr) {
        for (entry **l = &ep->e_parent->e_child; *l != nullptr; l = &(*l)->e_next)
            if (*l == ep) {
                *l = ep->e_next;
                break;
            }
        // The cached link may be ep's own e_next, which goes away with ep.
        ep->e_parent->e_lastpos = nullptr;
    }
    ep->e_next = nullptr;
    freeentry(ep);
    if (Vflag > 1) msg_print(16231, 2, MSG_DEST_STDERR, "%s: not in index, deleted\n", STX_KIND_TEXT, name);
}
