/*
** The browse tree: entry records, the sorted child lists, the path walk
** that reads directories through the installed lookup routine as it goes,
** and the version choice by save time.
*/
#include "bxr/browser/browsetree.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/browser/direcho.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/appobjrec.h"
#include "liblocal/debug.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

entry *Root;
// Relative names given to walk_to_entry are resolved against this directory.
char Cwd[BROWSE_PATH_SIZE] = "/";
// The upper bound for choosing among versions of a file: lookupentry and adjust_found step to
// older versions until one is no newer than this.
time64_t Browsetime;
// Stops a running expansion. It is raised when memory runs out or Quit is seen, and walk_to_entry
// and expand_subtree reset it to 0 before they start, so a stop lasts for one request.
int Stopexpand;
// When set, lookupentry searches the names that differ only in case for the exact spelling before
// it accepts another one.
int Browse_winclient;
// The installed routines. Without bo_newentry, newentry is used; without bo_lookup, nothing can be
// read and index lookups yield null.
browse_ops Browseops;

#define PATH_MAX_CHARS (BROWSE_PATH_SIZE - 1)

/* ---- namespaces and extension fields ---- */

static int ns_full_ext(uint32_t ns)
{
    // These namespaces carry the whole entry_ext record. NS_MEDITECH carries only the part before
    // ext_mode, and the others have no extension.
    return ns == NS_UNIX || ns == NS_WIN || ns == NS_MSSQL || ns == NS_MSEXCH || ns == NS_NOTES ||
           ns == NS_SYBASE || ns == NS_WIN2;
}

static int ns_winattrs(uint32_t ns)
{
    // NS_MEDITECH belongs here although its record is short, so ext_attra and ext_attrb must stay
    // ahead of ext_mode in entry_ext. The same holds for ext_level, ext_medi and ext_full, which
    // are also used on short records.
    return (ns_full_ext(ns) && ns != NS_UNIX) || ns == NS_MEDITECH;
}

static entry_ext *ext_unix(const entry *ep)
{
    return ep != nullptr && ep->e_namespace == NS_UNIX && ep->e_ext != nullptr && ep->e_ext->ext_full
               ? ep->e_ext
               : nullptr;
}

static entry_ext *ext_win(const entry *ep)
{
    return ep != nullptr && ns_winattrs(ep->e_namespace) ? ep->e_ext : nullptr;
}

static entry_ext *ext_ns2(const entry *ep)
{
    return ep != nullptr && ep->e_namespace == NS_WIN && ep->e_ext != nullptr && ep->e_ext->ext_full
               ? ep->e_ext
               : nullptr;
}

// Builds a getter and a setter that work on any entry. When getext finds no fitting extension, the
// getter returns 0 and the setter does nothing, so callers need not test the namespace first:
// entry_get_level on a Unix entry is 0 and matches no special level. A 0 therefore does not tell a
// missing field from a field that holds zero.
#define EXT_ACCESSORS(type, field, getext, getname, setname)                                                 \
    type getname(const entry *ep)                                                                            \
    {                                                                                                        \
        entry_ext *x = getext(ep);                                                                           \
        return x != nullptr ? x->field : 0;                                                                  \
    }                                                                                                        \
    void setname(entry *ep, type v)                                                                          \
    {                                                                                                        \
        entry_ext *x = getext(ep);                                                                           \
        if (x != nullptr) x->field = v;                                                                      \
    }

EXT_ACCESSORS(uint64_t, ext_mode, ext_unix, entry_get_mode, entry_set_mode)
EXT_ACCESSORS(uint64_t, ext_nlink, ext_unix, entry_get_nlink, entry_set_nlink)
EXT_ACCESSORS(uint64_t, ext_uid, ext_unix, entry_get_uid, entry_set_uid)
EXT_ACCESSORS(uint64_t, ext_blocks, ext_unix, entry_get_blocks, entry_set_blocks)
EXT_ACCESSORS(uint64_t, ext_fsid, ext_unix, entry_get_fsid, entry_set_fsid)
EXT_ACCESSORS(uint64_t, ext_fileid, ext_unix, entry_get_fileid, entry_set_fileid)
EXT_ACCESSORS(int64_t, ext_atime, ext_unix, entry_get_atime, entry_set_atime)
EXT_ACCESSORS(uint32_t, ext_attra, ext_win, entry_get_attra, entry_set_attra)
EXT_ACCESSORS(uint32_t, ext_attrb, ext_win, entry_get_attrb, entry_set_attrb)

static entry_ext *ext_level(const entry *ep)
{
    return ep != nullptr && (ep->e_namespace == NS_MSSQL || ep->e_namespace == NS_MSEXCH ||
                             ep->e_namespace == NS_MEDITECH)
               ? ep->e_ext
               : nullptr;
}
EXT_ACCESSORS(int32_t, ext_level, ext_level, entry_get_level, entry_set_level)

VSS_opaque_props *entry_get_vssprops(const entry *ep)
{
    entry_ext *x = ext_ns2(ep);
    return x != nullptr ? x->ext_vss : nullptr;
}

void entry_set_vssprops(entry *ep, VSS_opaque_props *p)
{
    // The entry takes p over and releases the pointer it held before, unless both are the same. On
    // an entry without a whole NS_WIN extension nothing is stored and p is left untouched. Passing
    // null just releases the old value, which is how freeentry uses this.
    entry_ext *x = ext_ns2(ep);
    if (x == nullptr) return;
    if (x->ext_vss != nullptr && x->ext_vss != p)
        __krzm_xdr_free_pointer(xdr_untyped<VSS_ext_attr, xdr_VSS_opaque_props>, x->ext_vss);
    x->ext_vss = p;
}

OSSR_opaque_props *entry_get_ossrprops(const entry *ep)
{
    entry_ext *x = ext_ns2(ep);
    return x != nullptr ? x->ext_ossr : nullptr;
}

void entry_set_ossrprops(entry *ep, OSSR_opaque_props *p)
{
    entry_ext *x = ext_ns2(ep);
    if (x == nullptr) return;
    if (x->ext_ossr != nullptr && x->ext_ossr != p)
        __krzm_xdr_free_pointer(xdr_untyped<OSSR_ext_attr_v1, xdr_OSSR_opaque_props>, x->ext_ossr);
    x->ext_ossr = p;
}

/* ep's extension when it is the whole record: the short one of namespace 11 ends before ext_mode. */
static entry_ext *ext_whole(const entry *ep)
{
    return ep != nullptr && ep->e_ext != nullptr && ep->e_ext->ext_full ? ep->e_ext : nullptr;
}

// Replaces a short or absent extension with a whole one. The shared head is copied byte for byte,
// so the pointers in it move to the new record and only the old block is freed. If memory runs
// out, the old record stays in place and Stopexpand is raised.
int entry_ext_whole(entry *ep)
{
    if (ep == nullptr) return 0;
    if (ep->e_ext != nullptr && ep->e_ext->ext_full) return 1;
    entry_ext *x = (entry_ext *)calloc(1, sizeof *x);
    if (x == nullptr) {
        Stopexpand = 1;
        return 0;
    }
    if (ep->e_ext != nullptr) memcpy(x, ep->e_ext, offsetof(entry_ext, ext_mode));
    // This has to follow the copy, which brings over the short record's 0.
    x->ext_full = 1;
    free(ep->e_ext);
    ep->e_ext = x;
    return 1;
}

medi_object *entry_get_medi(const entry *ep)
{
    return ep != nullptr && ep->e_ext != nullptr ? ep->e_ext->ext_medi : nullptr;
}

void entry_set_medi(entry *ep, medi_object *o)
{
    // The object is handed over in every case: without an extension to hold it, it is cleared and
    // freed at once, so the caller must not use it after the call unless it reads it back from the
    // entry.
    entry_ext *x = ep != nullptr ? ep->e_ext : nullptr;
    if (x == nullptr) {
        medi_object_clear(o);
        free(o);
        return;
    }
    if (x->ext_medi != nullptr && x->ext_medi != o) {
        medi_object_clear(x->ext_medi);
        free(x->ext_medi);
    }
    x->ext_medi = o;
}

MSEXCH_FolderProps *entry_get_folderprops(const entry *ep)
{
    entry_ext *x = ext_whole(ep);
    return x != nullptr ? x->ext_folder : nullptr;
}

void entry_set_folderprops(entry *ep, MSEXCH_FolderProps *p)
{
    // As with entry_set_medi, p is consumed even when the entry has no whole extension. Storing
    // the pointer that is already there changes nothing.
    entry_ext *x = ext_whole(ep);
    if (x == nullptr) {
        free(p);
        return;
    }
    if (x->ext_folder != p) free(x->ext_folder);
    x->ext_folder = p;
}

MSEXCH_Opaque *entry_get_exchopaque(const entry *ep)
{
    entry_ext *x = ext_whole(ep);
    return x != nullptr ? x->ext_exch : nullptr;
}

void entry_set_exchopaque(entry *ep, MSEXCH_Opaque *o)
{
    entry_ext *x = ext_whole(ep);
    if (x == nullptr) {
        exch_opaque_clear(o);
        free(o);
        return;
    }
    // The contents are cleared before the block is freed, and storing the same object again leaves
    // it alone.
    if (x->ext_exch != nullptr && x->ext_exch != o) {
        exch_opaque_clear(x->ext_exch);
        free(x->ext_exch);
    }
    x->ext_exch = o;
}

void entry_set_objinfo(entry *ep, const char *text)
{
    entry_ext *x = ext_whole(ep);
    if (x == nullptr) return;
    // The entry keeps its own copy, and null removes the text. The old string goes before the copy
    // is made, so text must not be the entry's own ext_objinfo.
    free(x->ext_objinfo);
    x->ext_objinfo = text != nullptr ? strdup(text) : nullptr;
}

// Forgets the pointers without freeing them, for a record whose pointers belong to another holder,
// such as a byte copy. The size tells how much of the record exists: in a short one only ext_medi
// may be written, because the other pointers lie past its end.
void entry_ext_detach(entry_ext *x, size_t size)
{
    if (x == nullptr) return;
    x->ext_medi = nullptr;
    if (size < sizeof *x) return;
    x->ext_vss = nullptr;
    x->ext_ossr = nullptr;
    x->ext_attrs = nullptr;
    x->ext_versions = nullptr;
    x->ext_objinfo = nullptr;
    x->ext_folder = nullptr;
    x->ext_exch = nullptr;
}

size_t entry_ext_size(uint32_t ns)
{
    // A result of 0 means the namespace has no extension, and newentry then leaves e_ext null.
    return ns_full_ext(ns) ? sizeof(entry_ext) : ns == NS_MEDITECH ? offsetof(entry_ext, ext_mode) : 0;
}

entry_version *entry_get_versions(const entry *ep)
{
    return ep != nullptr && ep->e_namespace == NS_MSSQL && ep->e_ext != nullptr && ep->e_ext->ext_full
               ? ep->e_ext->ext_versions
               : nullptr;
}

static void free_versions(entry_version *v, const entry_version *keep)
{
    // Stopping at keep lets entry_set_versions store the same list again or a tail of it. With an
    // old list A, B, C and a new list starting at B, only A is freed.
    while (v != nullptr && v != keep) {
        entry_version *n = v->next;
        free(v->level);
        free(v);
        v = n;
    }
}

void entry_set_versions(entry *ep, entry_version *list)
{
    if (ep == nullptr || ep->e_namespace != NS_MSSQL || ep->e_ext == nullptr || !ep->e_ext->ext_full) {
        free_versions(list, nullptr); /* the list was handed over */
        return;
    }
    free_versions(ep->e_ext->ext_versions, list);
    ep->e_ext->ext_versions = list;
}

attrlist entry_get_attrs(const entry *ep)
{
    entry_ext *x = ext_ns2(ep);
    return x != nullptr ? x->ext_attrs : nullptr;
}

void entry_set_attrs(entry *ep, attrlist list)
{
    entry_ext *x = ext_ns2(ep);
    if (x == nullptr) return;
    // The copy is made before the old list is freed, so list may even be the one the entry already
    // holds. The caller keeps its own list.
    attrlist copy = list != nullptr ? attrlist_dup(list) : nullptr;
    if (x->ext_attrs != nullptr) attrlist_free(x->ext_attrs);
    x->ext_attrs = copy;
}

void entry_set_gid(entry *ep, uint64_t gid)
{
    if (ep != nullptr) ep->e_gid = gid;
}

void entry_set_cloneid(entry *ep, uint64_t cloneid)
{
    // The clone id shares its field with the group id, so setting one overwrites the other.
    if (ep != nullptr) ep->e_gid = cloneid;
}

/* ---- tests ---- */

int entry_isdir(const entry *ep)
{
    if (ep == nullptr) return 0;
    if (ep->e_namespace == NS_UNIX) return E_FTYPE(ep) == ET_DIR;
    // Outside Unix a directory shows either by bit 0x10 of attra or by the container bit in attrb.
    // Namespaces without these fields have no directories.
    if (ns_winattrs(ep->e_namespace))
        return (entry_get_attra(ep) & 0x10) != 0 || (entry_get_attrb(ep) & EXT_B_CONTAINER) != 0;
    return 0;
}

int entry_ishidden(const entry *ep)
{
    if (ep == nullptr) return 0;
    if (ep->e_flags & E_HIDDEN) return 1;
    // A Unix entry counts as hidden when its file id is 0 while its file-system id is not.
    // sort_entries relies on this: it zeroes both ids of a mount point, which keeps that entry
    // visible.
    if (ep->e_namespace == NS_UNIX)
        return ep->e_ext != nullptr && entry_get_fileid(ep) == 0 && entry_get_fsid(ep) != 0;
    if (ep->e_namespace == NS_WIN) return (entry_get_attrb(ep) & EXT_B_HIDDEN) != 0;
    return 0;
}

int entry_iscontainer(const entry *ep)
{
    if (ep == nullptr) return 0;
    uint32_t ns = ep->e_namespace;
    if (ns != NS_WIN && ns != NS_MSSQL && ns != NS_MSEXCH && ns != NS_NOTES && ns != NS_SYBASE) return 0;
    return (entry_get_attrb(ep) & EXT_B_CONTAINER) != 0;
}

int entry_hasdirchild(const entry *ep)
{
    if (!entry_isdir(ep)) return 0;
    for (entry *c = ep->e_child; c != nullptr; c = c->e_next)
        if (entry_isdir(c)) return 1;
    return 0;
}

/* ---- entries ---- */

entry *newentry(void)
{
    entry *ep = (entry *)calloc(1, sizeof *ep);
    // The namespace is the client's current one; it fixes the size of the extension and, through
    // ext_full, which fields may be touched later.
    uint32_t ns = (uint32_t)get_client_namespace();
    size_t extsize = entry_ext_size(ns);
    if (ep != nullptr && extsize != 0) {
        ep->e_ext = (entry_ext *)calloc(1, extsize);
        if (ep->e_ext == nullptr) {
            free(ep);
            ep = nullptr;
        } else {
            ep->e_ext->ext_full = extsize == sizeof(entry_ext);
        }
    }
    if (ep == nullptr) {
        // Running out of memory here also ends an expansion in progress, since carrying on would
        // leave gaps in the tree.
        Stopexpand = 1;
        errno = ENOMEM;
        msg_print(0, 2, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, kp_strerror(ENOMEM));
        return nullptr;
    }
    ep->e_namespace = ns;
    return ep;
}

/* The installed new-entry routine, newentry when none is installed. */
static entry *alloc_entry(void)
{
    return Browseops.bo_newentry != nullptr ? Browseops.bo_newentry() : newentry();
}

void freeentry(entry *ep)
{
    // Frees ep alone. Its children are not freed and it is not taken out of its parent's list;
    // callers such as free_entries and prune_entries do both first.
    if (ep == nullptr) return;
    free(ep->e_name);
    free(ep->e_link);
    // A version entry owns its e_location. Any other entry resets its parent's cached position,
    // which could point into the memory being freed.
    if (ep->e_flags & E_VERSION)
        free(ep->e_location);
    else if (ep->e_parent != nullptr)
        ep->e_parent->e_lastpos = nullptr;
    if (ep->e_ext != nullptr) {
        // The setters release what the record owns. They check the namespace and ext_full, so they
        // have to run while ep and its extension are still intact.
        entry_set_vssprops(ep, nullptr);
        entry_set_ossrprops(ep, nullptr);
        entry_set_attrs(ep, nullptr);
        entry_set_versions(ep, nullptr);
        entry_set_medi(ep, nullptr);
        entry_set_folderprops(ep, nullptr);
        entry_set_exchopaque(ep, nullptr);
        entry_set_objinfo(ep, nullptr);
        free(ep->e_ext);
    }
    // The next walk then sees that there is no tree and builds a new root.
    if (ep == Root) Root = nullptr;
    free(ep);
}

void free_entries(entry **list)
{
    if (list == nullptr) return;
    while (*list != nullptr) {
        // Each entry is unlinked before it is freed, so the list head is valid at every step and
        // ends as null.
        entry *ep = *list;
        *list = ep->e_next;
        free_entries(&ep->e_child);
        freeentry(ep);
    }
}

/* Length of the name to compare: a hidden name's trailing "/" does not count. */
static size_t name_len(const char *name)
{
    size_t n = strlen(name);
    // The length test keeps the root's name "/" whole, while "etc/" counts as the three characters
    // of "etc".
    return n > 1 && name[n - 1] == '/' ? n - 1 : n;
}

int entry_namecmp(entry *ep, const char *text, int exact)
{
    // The result has the sign of a string comparison, with 0 for equal. An entry without a name
    // compares as greater than any text.
    if (ep == nullptr || ep->e_name == nullptr) return 1;
    const char *name = ep->e_name;
    size_t n = name_len(name);
    size_t tn = name_len(text);
    uint32_t ns = ep->e_namespace;
    // Without exact, case is ignored in the namespaces listed here. Unix and Notes names always
    // compare with their case.
    int nocase =
        !exact && (ns == NS_WIN || ns == NS_MSSQL || ns == NS_MSEXCH || ns == NS_SYBASE || ns == NS_WIN2);
    int folds = ns == NS_WIN || ns == NS_MSSQL || ns == NS_MSEXCH || ns == NS_SYBASE || ns == NS_WIN2;
    if (folds && ns != NS_WIN2 && (entry_get_attrb(ep) & EXT_B_CONTAINER) != 0) {
        const char *colon = (const char *)memchr(name, ':', n);
        // A container's name is compared only up to its colon, and what follows in text does not
        // count. For the container "C:" and the text "c", one character is compared: equal without
        // exact, different with it.
        if (colon != nullptr) {
            size_t k = (size_t)(colon - name);
            return nocase ? strncasecmp(name, text, k) : strncmp(name, text, k);
        }
    }
    size_t k = n < tn ? n : tn;
    int c = nocase ? strncasecmp(name, text, k) : strncmp(name, text, k);
    // When the common part is equal, the shorter name comes first, so "ab" sorts before "abc".
    if (c != 0 || n == tn) return c;
    return n < tn ? -1 : 1;
}

/* The entry's name without a hidden name's trailing "/", in buf. */
static const char *plain_name(const entry *ep, char *buf, size_t size)
{
    size_t n = name_len(ep->e_name);
    if (n >= size) n = size - 1;
    memcpy(buf, ep->e_name, n);
    buf[n] = '\0';
    return buf;
}

static int same_name(entry *a, const entry *b)
{
    char buf[BROWSE_PATH_SIZE];
    return a != nullptr && b != nullptr && entry_namecmp(a, plain_name(b, buf, sizeof buf), 1) == 0;
}

static int same_name(entry *a, const entry *b);

// Finds name in dir's sorted list and returns the link that points to it, so the caller can insert
// there. where is 0 for an exact match, -1 for a match that differs in case, and 1 for none, when
// the link is the place to insert. With the children "Data" and "data", "data" gives 0 and "DATA"
// gives -1 with the link to "Data". The link is valid only until the list changes.
entry **find_child(const char *name, entry *dir, int *where)
{
    entry **start = &dir->e_child;
    entry **cand = nullptr;
    entry **lp = dir->e_lastpos;
    if (lp != nullptr && *lp != nullptr) {
        int c = entry_namecmp(*lp, name, 0);
        if (c == 0) {
            int x = entry_namecmp(*lp, name, 1);
            if (x == 0) {
                *where = 0;
                return lp;
            }
            cand = lp;
            // The cached entry matches except for case. If it sorts before name, an exact match
            // can only follow it; otherwise the search starts again from the head.
            start = x < 0 ? &(*lp)->e_next : &dir->e_child;
        } else if (c < 0) {
            // The list is sorted, so everything up to a cached entry that is smaller than name can
            // be skipped. This makes lookups in ascending order cheap.
            start = &(*lp)->e_next;
        }
    }
    entry **l = start;
    // When the search starts behind the cached entry, that entry is the predecessor; the version
    // test below needs it.
    entry *prev = start == &dir->e_child ? nullptr : *lp;
    for (; *l != nullptr; prev = *l, l = &(*l)->e_next) {
        /* Only the first of a run of versions is cached: a cached hit must be the newest. */
        if (prev == nullptr || !same_name(*l, prev)) dir->e_lastpos = l;
        int c = entry_namecmp(*l, name, 0);
        if (c > 0) break;
        if (c == 0) {
            int x = entry_namecmp(*l, name, 1);
            if (x == 0) {
                *where = 0;
                return l;
            }
            if (cand == nullptr) cand = l;
            // Names equal but for case are ordered by exact comparison, so no exact match can
            // follow a greater one.
            if (x > 0) break;
        }
    }
    if (cand != nullptr) {
        *where = -1;
        return cand;
    }
    *where = 1;
    return l;
}

// The order that the child lists rely on: name without case, then exact name, visible before
// hidden, then save time with 0 first and newest next, and entries without children first.
// Versions with times 200, 0 and 300 come out as 0, 300, 200. find_child and the version steps
// depend on this order, so dirsortadd has to insert by compatible rules.
int entry_compare(const entry *a, const entry *b)
{
    char buf[BROWSE_PATH_SIZE];
    const char *bn = plain_name(b, buf, sizeof buf);
    int c = entry_namecmp((entry *)a, bn, 0);
    if (c == 0) c = entry_namecmp((entry *)a, bn, 1);
    if (c != 0) return c;
    int ha = entry_ishidden(a), hb = entry_ishidden(b);
    if (ha != hb) return ha - hb;
    if (a->e_savetime != b->e_savetime) {
        if (a->e_savetime == 0) return -1;
        if (b->e_savetime == 0) return 1;
        return a->e_savetime > b->e_savetime ? -1 : 1;
    }
    return (a->e_child != nullptr) - (b->e_child != nullptr);
}

static int compare_ptrs(const void *a, const void *b)
{
    return entry_compare(*(entry *const *)a, *(entry *const *)b);
}

// Sorts the array and links it from the back, so head is the part already built and ep is compared
// with its direct successor. With merge, entries of the same name may be dropped and freed, so
// afterwards only the returned list may be used, not the array.
entry *sort_entries(entry **array, int count, int merge)
{
    if (count <= 0) return nullptr;
    if (count == 1) return array[0];
    qsort(array, (size_t)count, sizeof *array, compare_ptrs);
    entry *head = array[count - 1];
    head->e_next = nullptr;
    for (int i = count - 2; i >= 0; i--) {
        entry *ep = array[i];
        // Save time 0 sorts first among versions, so an undated entry arrives here with a dated
        // one already at the head and can give way to it.
        if (merge && (ep->e_savetime == 0 || ep->e_savetime == head->e_savetime) &&
            strcmp(ep->e_name, head->e_name) == 0) {
            int dira = entry_isdir(ep), dirb = entry_isdir(head);
            // For two files with the same time the one already linked stays and takes over the
            // other's flags, so a mark on either is kept.
            if (!dira && !dirb && ep->e_savetime == head->e_savetime) {
                if (KP_DEBUG_ON(1)) debugprintf("freeing dup entry for %s\n", ep->e_name);
                head->e_flags |= ep->e_flags;
                free_entries(&ep->e_child);
                freeentry(ep);
                continue;
            }
            if (dira != dirb) {
                if (KP_DEBUG_ON(1)) debugprintf("a directory and a file for %s%s\n", ep->e_name, "");
            } else if (entry_ishidden(ep) == entry_ishidden(head)) {
                free_entries(&ep->e_child);
                freeentry(ep);
                continue;
            } else if (!entry_ishidden(ep) && entry_get_fileid(ep) != 0 && entry_ishidden(head)) {
                if (KP_DEBUG_ON(1)) debugprintf("adjusting entry for `%s'\n", ep->e_name);
                // A visible directory next to its hidden twin is taken as a mount point. With both
                // ids at 0 it cannot pass for hidden, and both entries stay in the list.
                ep->e_flags |= E_MOUNTED;
                entry_set_fsid(ep, 0);
                entry_set_fileid(ep, 0);
            }
        }
        ep->e_next = head;
        head = ep;
    }
    return head;
}

static void print_duplicate(entry *existing, entry *ep)
{
    char date[600];
    i18n_date_time(ep->e_savetime, date, sizeof date);
    msg_print(16212, 2, MSG_DEST_STDERR, "Duplicate entry for %s @ %s\n", STX_KIND_TEXT, entry_path(existing),
              STX_KIND_TIME, date);
}

static entry *link_at(entry **l, entry *ep)
{
    ep->e_next = *l;
    *l = ep;
    return ep;
}

// Links ep into dir by the order of entry_compare. The result may be an existing directory, in
// which case ep has been freed, so callers must go on with the returned entry and not with ep.
entry *dirsortadd(entry *dir, entry *ep)
{
    char buf[BROWSE_PATH_SIZE];
    const char *name = plain_name(ep, buf, sizeof buf);
    int where;
    entry **l = find_child(name, dir, &where);
    ep->e_parent = dir;
    if (where == 1) return link_at(l, ep);
    // Inserting into a run of versions can put a newer one ahead of the cached entry, and the
    // cache must point to the first of a run.
    dir->e_lastpos = nullptr;
    /* Names that differ only in case: the new one goes before the first greater one. */
    while (*l != nullptr && entry_namecmp(*l, name, 0) == 0 && entry_namecmp(*l, name, 1) < 0)
        l = &(*l)->e_next;
    if (*l == nullptr || entry_namecmp(*l, name, 1) != 0) return link_at(l, ep);
    for (;;) {
        entry *ex = *l;
        int more = ex->e_next != nullptr && same_name(ex->e_next, ex);
        if (entry_isdir(ep) && entry_isdir(ex)) {
            int hn = entry_ishidden(ep), hx = entry_ishidden(ex);
            // Two directories that are both visible or both hidden are one and the same, so the
            // existing one with its children wins.
            if (hn == hx) {
                if (KP_DEBUG_ON(1)) debugprintf("using existing dir entry for %s\n", ep->e_name);
                ep->e_parent = nullptr;
                free_entries(&ep->e_child);
                freeentry(ep);
                return ex;
            }
            // A visible directory goes before its hidden twin; lookupentry and adjust_found find
            // the twin by taking one step forward.
            if (!hn) {
                if (KP_DEBUG_ON(1)) debugprintf("new mount dir for %s\n", ep->e_name);
                return link_at(l, ep);
            }
            if (KP_DEBUG_ON(1)) debugprintf("new hidden dir for %s\n", ep->e_name);
            if (more) {
                l = &ex->e_next;
                continue;
            }
            return link_at(&ex->e_next, ep);
        }
        if (ep->e_savetime == ex->e_savetime) {
            if (ex->e_namespace != NS_MSEXCH) print_duplicate(ex, ep);
            return link_at(&ex->e_next, ep);
        }
        // Keeps the run newest first, with undated entries ahead. Adding 200 to 300, 100: 300 is
        // newer, so the loop moves on, and at 100 the new entry goes in between.
        if ((ep->e_savetime == 0) || (ex->e_savetime != 0 && ep->e_savetime > ex->e_savetime))
            return link_at(l, ep);
        if (!more) return link_at(&ex->e_next, ep);
        l = &ex->e_next;
    }
}

// Sets ep's name from the last component of path. One trailing "/" is ignored, while two ask for
// the hidden directory, whose name keeps a "/": "/a/b/" gives "b" and "/a/b//" gives "b/". The
// result is 0, with the old name kept, when no "/" remains in the path or memory runs out.
int direntname(const char *path, entry *ep)
{
    char copy[BROWSE_PATH_SIZE];
    kp_strlcpy(copy, path, sizeof copy);
    size_t n = strlen(copy);
    int hidden = 0;
    if (n > 1 && copy[n - 1] == '/') copy[--n] = '\0';
    if (n > 1 && copy[n - 1] == '/') {
        copy[--n] = '\0';
        hidden = 1;
    }
    char *slash = strrchr(copy, '/');
    if (slash == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("%s: malformed path %s\n", __func__, path);
        return 0;
    }
    // For "/" the only slash is also the first character, and the name is "/" itself, not an empty
    // string.
    const char *name = slash[1] == '\0' && slash == copy ? "/" : slash + 1;
    size_t len = strlen(name);
    // Two extra bytes leave room for the hidden mark and the terminator.
    char *out = (char *)malloc(len + 2);
    if (out == nullptr) return 0;
    memcpy(out, name, len + 1);
    if (hidden && strcmp(name, "/") != 0) {
        out[len] = '/';
        out[len + 1] = '\0';
    }
    free(ep->e_name);
    ep->e_name = out;
    return 1;
}

/* ---- paths ---- */

/* Appends ep's path at out[len..size); returns the new length (cut at size - 1). */
static size_t put_path(entry *ep, char *out, size_t len, size_t size)
{
    // Such a name is already a complete path, so the parents are not visited.
    if (ep->e_flags & E_FULLPATH) {
        kp_strlcpy(out + len, ep->e_name, size - len);
        return strlen(out);
    }
    entry *parent = (ep->e_flags & E_VERSION) ? nullptr : ep->e_parent;
    int isroot = parent == nullptr && strcmp(ep->e_name, "/") == 0;
    if (isroot) {
        kp_strlcpy(out + len, "/", size - len);
        return strlen(out);
    }
    if (parent != nullptr) len = put_path(parent, out, len, size);
    // A parent directory usually ends in "/" already, so the separator is added only where it is
    // missing. For "etc" and "hosts" below the root the text grows from "/" to "/etc/" to
    // "/etc/hosts".
    if (len == 0 || out[len - 1] != '/') kp_strlcat(out, "/", size);
    kp_strlcat(out, ep->e_name, size);
    // A hidden directory's name ends in "/" itself, so its path ends in "//", the form that
    // direntname and lookupentry read as a request for the hidden one.
    if (entry_isdir(ep) && ep->e_namespace != NS_MSSQL) kp_strlcat(out, "/", size);
    return strlen(out);
}

char *entry_path_at(entry *ep, char *buf, size_t offset)
{
    if (offset >= BROWSE_PATH_SIZE) return buf + offset;
    char *out = buf + offset;
    out[0] = '\0';
    // buf must hold BROWSE_PATH_SIZE bytes in all; only the room after offset is used. A null
    // entry gives an empty string.
    if (ep != nullptr) put_path(ep, out, 0, BROWSE_PATH_SIZE - offset);
    return out;
}

char *entry_path(entry *ep)
{
    // Each call overwrites the buffer, so a path that is needed longer has to be copied or built
    // with entry_path_at.
    static char buf[BROWSE_PATH_SIZE];
    return entry_path_at(ep, buf, 0);
}

const char *entry_display_name(entry *ep)
{
    static char buf[BROWSE_PATH_SIZE];
    if (ep == nullptr || ep->e_name == nullptr) return "";
    const char *name = ep->e_name;
    size_t n = strlen(name);
    // Outside Unix and NS_WIN2 a child of a root whose name begins with "/" is shown with a colon:
    // "C" becomes "C:", while "C:" stays as it is. The result is either ep's own name or the
    // static buffer, so it must not be kept or freed.
    if (Root != nullptr && ep->e_parent == Root && !(ep->e_flags & E_VERSION) && ep->e_namespace != NS_UNIX &&
        ep->e_namespace != NS_WIN2 && n > 0 && name[n - 1] != ':' && !is_unc_path(name) && name[0] != '.' &&
        Root->e_name != nullptr && Root->e_name[0] == '/') {
        kp_snprintf(buf, sizeof buf, "%s:", name);
        return buf;
    }
    return name;
}

/* ---- lookups in the tree ---- */

entry *lookupentry(char *name, int64_t savetime, uint32_t ignoreflags)
{
    if (name == nullptr || Root == nullptr) return nullptr;
    char path[BROWSE_PATH_SIZE];
    kp_strlcpy(path, name, sizeof path);
    size_t plen = strlen(path);
    int64_t bound = savetime != 0 ? savetime : Browsetime;
    if (ignoreflags != 0) bound += svc_time();
    int hiddenreq = plen > 2 && path[plen - 1] == '/' && path[plen - 2] == '/';
    int trailing = plen > 0 && path[plen - 1] == '/';
    entry *ep = Root;
    char *p = path;
    while (*p == '/')
        p++;
    while (*p != '\0') {
        char *end = strchr(p, '/');
        // A component followed by "//" at the very end asks for the hidden directory of that name.
        int hidcomp = end != nullptr && end[1] == '/' && end[2] == '\0';
        int last = end == nullptr || end[1] == '\0' || hidcomp;
        if (end != nullptr) *end = '\0';
        int where;
        entry **l = find_child(p, ep, &where);
        entry *cur = where == 1 ? nullptr : *l;
        if (cur != nullptr && Browse_winclient && !hiddenreq) {
            // find_child may have settled on a name that differs in case, so the run of such names
            // is searched for the exact spelling.
            for (entry *r = cur; r != nullptr && entry_namecmp(r, p, 0) == 0; r = r->e_next)
                if (entry_namecmp(r, p, 1) == 0) {
                    cur = r;
                    break;
                }
        }
        // The slash was cut out only for the comparison; the path is put back before any return.
        if (end != nullptr) *end = '/';
        if (cur == nullptr) return nullptr;
        if (hidcomp) {
            if (entry_ishidden(cur)) {
                if (KP_DEBUG_ON(3)) debugprintf("using this hidden entry %s\n", cur->e_name);
            } else if (cur->e_next != nullptr && same_name(cur->e_next, cur) && entry_ishidden(cur->e_next)) {
                cur = cur->e_next;
                if (KP_DEBUG_ON(3)) debugprintf("using next hidden entry %s\n", cur->e_name);
            } else {
                if (KP_DEBUG_ON(3)) debugprintf("fail on hidden entry %s\n", cur->e_name);
                return nullptr;
            }
        }
        if (last) {
            for (;;) {
                // Versions that carry none of the ignoreflags bits are passed over as long as
                // another version follows.
                if (!trailing && ignoreflags != 0)
                    while (!(cur->e_flags & ignoreflags) && cur->e_next != nullptr &&
                           same_name(cur->e_next, cur))
                        cur = cur->e_next;
                entry *nx = cur->e_next != nullptr && same_name(cur->e_next, cur) ? cur->e_next : nullptr;
                // Steps to older versions until one is dated within the bound. With the times 300,
                // 200 and 100 and a bound of 250, 300 is too new and 200 is taken. If none fits,
                // the last in the run is used.
                if (savetime == -1 || (cur->e_savetime != 0 && cur->e_savetime <= bound) || nx == nullptr)
                    break;
                if (nx->e_flags & E_HIDDEN) {
                    if (KP_DEBUG_ON(3)) debugprintf("using non-hidden entry for %s\n", cur->e_name);
                    break;
                }
                cur = nx;
            }
            ep = cur;
            break;
        }
        ep = cur;
        p = end + 1;
    }
    if (savetime != 0 && savetime != -1 && ep->e_savetime != savetime) return nullptr;
    return ep;
}

entry *find_entry(char *name, int64_t savetime, uint32_t ignoreflags)
{
    if (name == nullptr) return nullptr;
    bxr_sc *sc = bxr_getsc();
    if (sc != nullptr && sc->index_namespace == NS_NOTES_INDEX) {
        // With a Notes index the tree holds names without this prefix, so everything up to and
        // including it is skipped.
        char *n = strstr(name, "NOTES:");
        if (n != nullptr) name = n + strlen("NOTES:");
    }
    entry *ep = lookupentry(name, savetime, ignoreflags);
    if (ep != nullptr || get_client_namespace() != NS_UNIX) return ep;
    // On Unix a name may be stored in another character encoding than it was typed in, so the
    // multibyte form is tried next and then the UTF-8 form made from that.
    char mbs[BROWSE_PATH_SIZE], utf[BROWSE_PATH_SIZE];
    if (kp_utf8s_to_mbs(mbs, name, sizeof mbs, nullptr) != 0) return nullptr;
    ep = lookupentry(mbs, savetime, ignoreflags);
    if (ep != nullptr) return ep;
    if (kp_mbs_to_utf8s(utf, mbs, sizeof utf, nullptr) != 0) return nullptr;
    return lookupentry(utf, savetime, ignoreflags);
}

/* The installed lookup routine on (path, ep); none installed: no result. */
static entry *index_lookup_entry(char *path, entry *ep)
{
    return Browseops.bo_lookup != nullptr ? Browseops.bo_lookup(path, ep) : nullptr;
}

// Returns a filled-in entry for path. A complete entry in the tree is used again; otherwise the
// lookup routine is asked. An entry not yet in the tree is passed to that routine unlinked, with
// no parent.
entry *makeentry(char *path)
{
    entry *found = find_entry(path, 0, 0);
    // A directory will do with any save time, but a file only when its time equals Browsetime,
    // since another version might be the right one.
    if (found != nullptr && found->e_savetime != 0 && !(found->e_flags & E_PARTIAL) &&
        (entry_isdir(found) || found->e_savetime == Browsetime)) {
        if (KP_DEBUG_ON(3)) debugprintf("%s: %s found entry name %s\n", __func__, path, found->e_name);
        return found;
    }
    // An incomplete directory is filled in place, so its existing children and marks are not lost
    // to a second entry.
    if (found != nullptr && entry_isdir(found)) return index_lookup_entry(path, found);
    entry *ep = alloc_entry();
    if (ep == nullptr) return nullptr;
    if (!direntname(path, ep)) {
        freeentry(ep);
        return nullptr;
    }
    if (found != nullptr && found->e_parent != nullptr) {
        if (KP_DEBUG_ON(3)) debugprintf("%s: %s not found e_name %s\n", __func__, path, ep->e_name);
        // dirsortadd may free ep and hand back an existing entry, so its result replaces ep.
        ep = dirsortadd(found->e_parent, ep);
    }
    return index_lookup_entry(path, ep);
}

// fname must be a buffer of BROWSE_PATH_SIZE bytes, because a "/" may be appended to it, and the
// caller sees that change.
entry *tryfullname(const char *oname, char *fname)
{
    if (fname == nullptr || *fname == '\0') {
        if (KP_DEBUG_ON(3)) debugprintf("%s(): length of fname is 0\n", __func__);
        return nullptr;
    }
    if (oname == nullptr || *oname == '\0') {
        if (KP_DEBUG_ON(3)) debugprintf("%s(): length of oname is 0\n", __func__);
        return nullptr;
    }
    size_t on = strlen(oname), fn = strlen(fname);
    // Canonicalising has dropped the trailing slash of the user's name; it is put back so that a
    // directory is asked for.
    if (oname[on - 1] == '/' && fname[fn - 1] != '/' && fn < PATH_MAX_CHARS) strcat(fname, "/");
    entry *ep = makeentry(fname);
    fn = strlen(fname);
    // A name that is not found as it stands is tried once more as a directory.
    if (ep == nullptr && fname[fn - 1] != '/' && fn < PATH_MAX_CHARS) {
        strcat(fname, "/");
        ep = makeentry(fname);
    }
    return ep;
}

// Hangs ep into the tree at path and makes up the directories that are missing. In an empty tree,
// "/a/b/c" creates "/a/b/", then "/a/", then "/", which becomes Root. The made-up directories have
// save time 0, so expand reads them from the index when they are needed.
entry *graft_ep(char *path, entry *ep)
{
    char parent[BROWSE_PATH_SIZE];
    kp_strlcpy(parent, path, sizeof parent);
    size_t n = strlen(parent);
    if (n > 0 && parent[n - 1] == '/') parent[--n] = '\0';
    char *slash = strrchr(parent, '/');
    if (slash == nullptr) return nullptr;
    // The slash itself stays, so the parent is searched for and named as a directory.
    slash[1] = '\0';
    entry *dir = find_entry(parent, 0, 0);
    if (dir != nullptr) return dirsortadd(dir, ep);
    dir = alloc_entry();
    if (dir == nullptr) return nullptr;
    dir->e_type = ET_DIR;
    if (!direntname(parent, dir)) {
        freeentry(dir);
        return nullptr;
    }
    entry *r = dirsortadd(dir, ep);
    if (strcmp(parent, "/") == 0) {
        Root = dir;
        return r;
    }
    if (graft_ep(parent, dir) == nullptr) {
        if (KP_DEBUG_ON(3)) debugprintf("   parent graft on %s ep %s failed\n", parent, ep->e_name);
        /* The entry stays the caller's: take it back before the made-up directory goes. */
        dir->e_child = nullptr;
        ep->e_next = nullptr;
        ep->e_parent = nullptr;
        freeentry(dir);
        return nullptr;
    }
    return r;
}

/* ---- expansion ---- */

static int si_recover(void)
{
    bxr_t *b = get_bxr_t_varp();
    return b != nullptr && b->si_mode != 0;
}

// Reads ep when it is undated or partial, then goes down as kind says: 1 covers ep alone, 2 also
// its direct children, and the other kinds the whole subtree. Kind 4 stays within one file system.
// buf is scratch space of BROWSE_PATH_SIZE bytes shared by all levels; each level overwrites it,
// so its content does not outlast a recursive call. The result may differ from ep, because the
// lookup may return another entry.
entry *expand(entry *ep, int kind, char *buf, int mark_children)
{
    if (ep == nullptr) return nullptr;
    if (ep->e_savetime == 0 || (ep->e_flags & E_PARTIAL)) {
        entry_path_at(ep, buf, 0);
        if (KP_DEBUG_ON(3)) debugprintf("expanding %s\n", buf);
        if (kind == 1) ep->e_flags |= E_EXPANDING;
        if (ep->e_namespace == NS_MSEXCH) {
            char *marker = strstr(buf, "%23QWX-item%23");
            if (marker != nullptr) {
                // Drops the text between the last "/" before the marker and the marker itself:
                // "/box/abc%23QWX-item%23id" becomes "/box/%23QWX-item%23id".
                char *slash = marker;
                while (slash > buf && slash[-1] != '/')
                    slash--;
                memmove(slash, marker, strlen(marker) + 1);
            }
        }
        entry *r = index_lookup_entry(buf, ep);
        if (r == ep) ep->e_flags &= ~E_EXPANDING;
        if (r == nullptr) {
            if (KP_DEBUG_ON(3)) debugprintf("   %s(): Cannot create entry for %s\n", __func__, buf);
            return nullptr;
        }
        ep = r;
    }
    if (kind == 1) return ep;
    // Newly read children inherit the mark one level at a time; the recursion carries it further
    // down. NS_WIN and NS_MSSQL are left out.
    if (mark_children && (ep->e_flags & E_MARKED) && ep->e_namespace != NS_WIN &&
        ep->e_namespace != NS_MSSQL) {
        int exch = ep->e_namespace == NS_MSEXCH && entry_get_level(ep) == 1;
        for (entry *c = ep->e_child; c != nullptr; c = c->e_next) {
            int32_t lv = entry_get_level(c);
            if (exch && (lv == 23 || lv == 24)) continue;
            c->e_flags |= E_MARKED;
        }
    }
    // Another file system mounted on ep is not entered, though ep itself has been read.
    if (kind == 4 && ep->e_namespace == NS_UNIX && ep->e_parent != nullptr && (ep->e_flags & E_MOUNTED) &&
        entry_get_fsid(ep) != entry_get_fsid(ep->e_parent))
        return ep;
    if (ep->e_namespace == NS_MSSQL && si_recover() && kind != 6) return ep;
    // Kind 5 is kind 4 without the mount test for the starting entry: it enters a mounted
    // directory but does not cross the mounts below it.
    int ckind = kind == 2 ? 1 : kind == 5 ? 4 : kind;
    for (entry *c = ep->e_child;;) {
        // This is tested before the end of the list, so a stop raised by the last child also
        // leaves the directory partial, to be read again next time.
        if (Stopexpand) {
            if (entry_isdir(ep)) ep->e_flags |= E_PARTIAL;
            return nullptr;
        }
        if (c == nullptr) break;
        // Expanding c may replace or free it, so the successor is saved first. The returned
        // entry's e_next is used only if that entry still belongs to ep.
        entry *next = c->e_next;
        entry *r = expand(c, ckind, buf, mark_children);
        if (Quit) Stopexpand = 1;
        c = r != nullptr && r->e_parent == ep ? r->e_next : next;
    }
    return ep;
}

entry *expand_subtree(entry *ep, int kind, int mark_children)
{
    char buf[BROWSE_PATH_SIZE];
    Stopexpand = 0;
    entry *r = expand(ep, kind, buf, mark_children);
    expand_check("", nullptr);
    return r;
}

entry *expand_ep(entry *ep, int kind)
{
    return expand_subtree(ep, kind, 1);
}

/* ---- the walk ---- */

static void too_long(int msgid, const char *sofar, const char *added)
{
    msg_print(msgid, 2, MSG_DEST_STDERR, "resultant path too long:\n%s%s\n", STX_KIND_TEXT, sofar,
              STX_KIND_TEXT, added);
}

/* ep or its older same-named versions chosen for the browse time, or the hidden twin of a hidden request. */
static entry *adjust_found(entry *ep, int hiddenreq)
{
    if (!entry_isdir(ep)) {
        // Goes back to the first version that is not newer than Browsetime. If all are newer, the
        // oldest ends up being used.
        while (ep->e_savetime > Browsetime && ep->e_next != nullptr && same_name(ep->e_next, ep) &&
               ep->e_next->e_savetime < ep->e_savetime)
            ep = ep->e_next;
    } else if (hiddenreq) {
        if (!entry_ishidden(ep) && ep->e_next != nullptr && same_name(ep->e_next, ep)) ep = ep->e_next;
        if (!entry_ishidden(ep)) return nullptr;
    }
    return ep;
}

static entry *walk_to_entry(const char *name, int kind);

entry *createentries(const char *name, int kind)
{
    entry *ep = walk_to_entry(name, kind);
    expand_check("", nullptr);
    return ep;
}

// Follows name component by component from Root, reading what is missing, and returns the entry,
// expanded when kind is not 1. path may be rewritten on the way, for the stored spelling of a name
// or for a symbolic link's target; p always points to the rest still to be walked.
static entry *walk_to_entry(const char *name, int kind)
{
    if (Quit || name == nullptr) return nullptr;
    size_t nlen = strlen(name);
    int hiddenreq = nlen > 2 && name[nlen - 1] == '/' && name[nlen - 2] == '/';
    /* Canonicalised in a buffer wide enough for any input; the result must then fit a path buffer. */
    size_t wide = nlen + strlen(Cwd) + 4;
    char *canon = (char *)malloc(wide);
    if (canon == nullptr) return nullptr;
    canon[0] = '\0';
    fullcanon_dirsep(name, canon, Cwd, '/');
    /* Canonicalising drops the "//" that asks for a hidden directory. */
    if (hiddenreq && strcmp(canon, "/") != 0) strcat(canon, "//");
    if (strlen(canon) > PATH_MAX_CHARS) {
        too_long(31595, canon, "");
        free(canon);
        return nullptr;
    }
    char path[BROWSE_PATH_SIZE];
    kp_strlcpy(path, canon, sizeof path);
    free(canon);
    Stopexpand = 0;

    entry *ep = nullptr;
    if (Root == nullptr) {
        if (KP_DEBUG_ON(3)) debugprintf("initializing ROOT entry\n");
        char rootpath[] = "/";
        ep = makeentry(rootpath);
        // The lookup routine may have set Root itself; only otherwise does the new entry become
        // the root.
        if (Root == nullptr && ep != nullptr && ep->e_parent == nullptr) Root = ep;
        ep = Root;
    } else if (Root->e_flags & E_PARTIAL) {
        char rootpath[] = "/";
        ep = index_lookup_entry(rootpath, Root);
    } else {
        ep = Root;
    }
    if (strcmp(path, "/") != 0) {
        if (ep == nullptr) {
            ep = tryfullname(name, path);
        } else {
            if (need_mbs_conv(ep, path) && !(ep->e_flags & E_NDMP)) {
                char mbs[BROWSE_PATH_SIZE];
                if (kp_utf8s_to_mbs(mbs, path, sizeof mbs, nullptr) == 0) kp_strlcpy(path, mbs, sizeof path);
            }
            char *p = path + 1;
            // A partial entry cannot say that a child is missing, so the walk does not go below
            // one.
            while (!(ep->e_flags & E_PARTIAL) && *p != '\0') {
                if (Quit) return ep;
                char *end = strchr(p, '/');
                size_t clen = end != nullptr ? (size_t)(end - p) : strlen(p);
                char save = p[clen];
                p[clen] = '\0';
                int where;
                entry **l = find_child(p, ep, &where);
                entry *found = where == 1 ? nullptr : *l;
                p[clen] = save;
                if (found != nullptr && where == -1) {
                    char nbuf[BROWSE_PATH_SIZE];
                    const char *fixed = plain_name(found, nbuf, sizeof nbuf);
                    size_t flen = strlen(fixed);
                    if (strlen(path) - clen + flen > PATH_MAX_CHARS) {
                        p[0] = '\0';
                        too_long(31595, path, fixed);
                        return nullptr;
                    }
                    // The component takes on the stored spelling, and the tail moves when the
                    // lengths differ. With the container "C:", "/c/tmp" becomes "/C:/tmp", the
                    // tail shifting by one.
                    memmove(p + flen, p + clen, strlen(p + clen) + 1);
                    memcpy(p, fixed, flen);
                    clen = flen;
                    end = p[clen] == '/' ? p + clen : nullptr;
                }
                char prefix[BROWSE_PATH_SIZE];
                size_t plen = (size_t)(p - path) + clen;
                memcpy(prefix, path, plen);
                prefix[plen] = '\0';
                if (found != nullptr && (found->e_flags & E_PARTIAL)) {
                    if (end != nullptr && entry_isdir(found)) {
                        // The trailing "/" tells the lookup routine that a directory is meant.
                        prefix[plen] = '/';
                        prefix[plen + 1] = '\0';
                    }
                    if (KP_DEBUG_ON(3)) debugprintf("expanding partial entry for %s\n", prefix);
                    found = index_lookup_entry(prefix, found);
                } else if (found == nullptr) {
                    if (end != nullptr) {
                        prefix[plen] = '/';
                        prefix[plen + 1] = '\0';
                        if (KP_DEBUG_ON(3)) debugprintf("looking up entry for %s\n", prefix);
                        found = makeentry(prefix);
                        prefix[plen] = '\0';
                        // More path follows, so a directory was asked for first. A symbolic link
                        // is not found under that form, so the same name is tried without the
                        // slash.
                        if (found == nullptr && !Stopexpand) {
                            if (KP_DEBUG_ON(3)) debugprintf("looking for symlink for %s\n", prefix);
                            found = makeentry(prefix);
                        }
                    } else {
                        found = makeentry(prefix);
                    }
                }
                if (found == nullptr && !Stopexpand) {
                    if (KP_DEBUG_ON(3)) debugprintf("looking up full path for %s\n", path);
                    ep = tryfullname(name, path);
                    // The full path was tried as a whole, so p moves to the end and the check
                    // after the loop finds nothing left over.
                    p = path + strlen(path);
                    break;
                }
                if (Stopexpand) {
                    if (KP_DEBUG_ON(5)) debugprintf("   exit createentries(): Stopexpand is set\n");
                    return nullptr;
                }
                char *rest = end != nullptr ? end + 1 : p + clen;
                // A link in the middle of the path is resolved here, while a link at the end is
                // returned as it is. The "/" left over from a hidden request does not count as
                // more path.
                if (E_FTYPE(found) == ET_LNK && *rest != '\0' && strcmp(rest, "/") != 0) {
                    entry *t = follow_symlink(found);
                    if (t == nullptr || !entry_isdir(t)) return nullptr;
                    char rebuilt[BROWSE_PATH_SIZE];
                    // A directory's path ends in "/", so the rest can follow directly. For a link
                    // to "/data" and the rest "f", path becomes "/data/f" and the walk goes on at
                    // "f" below the target.
                    entry_path_at(t, rebuilt, 0);
                    size_t tl = strlen(rebuilt);
                    if (tl + strlen(rest) > PATH_MAX_CHARS) {
                        too_long(31595, rebuilt, rest);
                        return nullptr;
                    }
                    kp_strlcat(rebuilt, rest, sizeof rebuilt);
                    kp_strlcpy(path, rebuilt, sizeof path);
                    ep = t;
                    p = path + tl;
                    continue;
                }
                ep = found;
                p = rest;
                // The second slash of a hidden request is no component; without this step the loop
                // would search for an empty name.
                if (hiddenreq && strcmp(p, "/") == 0) p++;
            }
            // Something is left over only when the walk met a partial entry, so the name was not
            // resolved.
            if (ep != nullptr && *p != '\0') return nullptr;
        }
    }
    if (ep == nullptr) return nullptr;
    ep = adjust_found(ep, hiddenreq);
    if (ep == nullptr) return nullptr;
    // path has done its work and serves as expand's scratch buffer.
    if (kind != 1) ep = expand(ep, kind, path, 1);
    return ep;
}

entry *createentries_any(const char *path, int kind)
{
    entry *ep = createentries(path, kind);
    if (ep != nullptr || path == nullptr || get_client_namespace() != NS_UNIX) return ep;
    char mbs[BROWSE_PATH_SIZE], utf[BROWSE_PATH_SIZE], tag[BROWSE_PATH_SIZE];
    // On Unix the name is tried in further encodings: multibyte, UTF-8 made from that, and two
    // tagged forms made from multibyte and from UTF-8 input. The first that yields an entry wins,
    // and a failed conversion just skips its attempt.
    int have_mbs = kp_utf8s_to_mbs(mbs, path, sizeof mbs, nullptr) == 0;
    if (have_mbs && (ep = createentries(mbs, kind)) != nullptr) return ep;
    if (have_mbs && kp_mbs_to_utf8s(utf, mbs, sizeof utf, nullptr) == 0 &&
        (ep = createentries(utf, kind)) != nullptr)
        return ep;
    if (kp_mbs_to_mbts(tag, path, sizeof tag, nullptr) == 0 && (ep = createentries(tag, kind)) != nullptr)
        return ep;
    if (kp_utf8s_to_mbts(tag, path, sizeof tag, nullptr) == 0 && (ep = createentries(tag, kind)) != nullptr)
        return ep;
    return nullptr;
}

entry *createentries_follow(const char *path, int kind)
{
    entry *ep = createentries_any(path, kind);
    if (ep == nullptr || E_FTYPE(ep) != ET_LNK) return ep;
    ep = follow_symlink(ep);
    // Expansion waits until the link is resolved, so it is the target's children that are read.
    if (ep != nullptr && kind != 1) ep = expand_ep(ep, kind);
    return ep;
}

entry *follow_symlink(entry *ep)
{
    if (ep == nullptr || E_FTYPE(ep) != ET_LNK) return ep;
    entry *cur = ep;
    for (int hop = 1;; hop++) {
        if (cur->e_link == nullptr) return nullptr;
        char path[BROWSE_PATH_SIZE];
        if (cur->e_link[0] == '/') {
            if (strlen(cur->e_link) > PATH_MAX_CHARS) {
                too_long(16214, "", cur->e_link);
                return nullptr;
            }
            kp_strlcpy(path, cur->e_link, sizeof path);
        } else {
            // A relative link starts from the directory that holds it, not from Cwd.
            if (cur->e_parent != nullptr)
                entry_path_at(cur->e_parent, path, 0);
            else
                kp_strlcpy(path, "/", sizeof path);
            if (strlen(path) + strlen(cur->e_link) > PATH_MAX_CHARS) {
                too_long(16214, path, cur->e_link);
                return nullptr;
            }
            kp_strlcat(path, cur->e_link, sizeof path);
        }
        // Kind 1 looks up each link without expanding it.
        entry *next = createentries_any(path, 1);
        if (next == nullptr) return nullptr;
        // Ends cycles such as a link to itself. A chain of 19 links still resolves; the twentieth
        // hop fails whatever it finds.
        if (hop >= 20) {
            msg_print(16215, 2, MSG_DEST_STDERR, "Too many levels of symbolic links for %s\n", STX_KIND_TEXT,
                      entry_path(next));
            return nullptr;
        }
        if (E_FTYPE(next) != ET_LNK) return next;
        cur = next;
    }
}

int need_mbs_conv(entry *ep, const char *path)
{
    int trace = Debug >= 53 || (KpTrace & 0x100000) != 0;
    if (ep == nullptr || getenv("BXR_NDMP_RECOVER_DISABLE_CONV") != nullptr) return 0;
    if (ep->e_namespace != NS_UNIX || (ep->e_type & ET_MBSCONV) || !containsMBT(path) ||
        !containsMBT(ep->e_name))
        return 0;
    // The flag makes the answer 1 only once for an entry, so later walks from the same entry do
    // not convert again.
    ep->e_type |= ET_MBSCONV;
    if (trace) debugprintf("%s: %s needs conversion\n", __func__, ep->e_name);
    return 1;
}
