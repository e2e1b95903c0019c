/*
** Index browse lookups: the browse set-up and tear-down, the lookups of the
** file-system namespaces, the fill of entries from index records and the
** name converters, for the file systems and for the application namespaces
** (MSSQL, Exchange, NOTES, MEDITECH; SYBASE is not offered).
*/
#include "bxr/browser/indexbrowse.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/browser/browsemark.h"
#include "bxr/browser/direcho.h"
#include "bxr/browser/ndmpsaveset.h"
#include "bxr/browser/recoversession.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrrecover.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/bxrsvr/srlookup.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/objrec.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/direntry.h"
#include "bxr/lib/storage/dosattr.h"
#include "bxr/libasm/appobjrec.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmperm.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/xdr_untyped.h"

#include <ctype.h>
#include <errno.h>
#include <set>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <vector>

// Nonzero when the program name given to indexbr_init contains "retrieve" at any position, so a
// name with a leading directory path matches as well.
int Indexbr_retrieve;
// Called by report_marked for mode 2 of list_marked with the index form of each marked path; while
// it is null, mode 2 only counts. The text passed lies in path buffer 4 and is overwritten by the
// next report, so a collector that keeps it must copy it.
void (*List_marked_collect)(const char *path);

// Allocated by indexbr_init, freed and set to null by indexbr_entry_done. Each slot has a fixed
// use: 0 the index name of the running lookup, 2 the name kept for not-found messages, 3 a
// continuation name, 4 list_marked, 5 the base of a batch, 6 the not-found echo, 7 and 8 the MSSQL
// lookup. A new use needs a slot that no caller still holds.
static char **Pathbufs;

// One character less than a path buffer, so the terminating zero still fits behind the longest
// text.
#define PATH_CHARS (BROWSE_PATH_SIZE - 1)

/* ---- name converters ---- */

namespace
{

/* Writes into a converter's result, never past PATH_CHARS characters. */
struct out_text {
    // Must point to at least BROWSE_PATH_SIZE bytes, since no size is passed along.
    char *buf;
    size_t n = 0;
    // The result is emptied before the source is read. A converter given the same buffer as source
    // and result would therefore find an empty source, so the two must differ.
    explicit out_text(char *b) : buf(b) { buf[0] = '\0'; }
    // The terminator is rewritten after each call, so the buffer is a complete string at any
    // moment and the converters may return early. Characters beyond the limit are dropped without
    // a message.
    void put(char c)
    {
        if (n < PATH_CHARS) buf[n++] = c;
        buf[n] = '\0';
    }
    // Copies s and replaces the character from by to; with from left at 0 the text is copied as it
    // is.
    void puts(const char *s, char from = 0, char to = 0)
    {
        for (; *s != '\0'; s++)
            put(from != 0 && *s == from ? to : *s);
    }
    char last() const { return n > 0 ? buf[n - 1] : '\0'; }
};

// The converter for namespaces whose index names equal the browse names. A null text gives an
// empty result.
char *copy_bounded(const char *text, char *buf)
{
    out_text o(buf);
    if (text != nullptr) o.puts(text);
    return buf;
}

} // namespace

// Turns a Windows name into the slash form of the browse tree: "c:\Temp\a" becomes "/C/Temp/a",
// "c:" becomes "/C" and "c:dir" becomes "/C/dir". With a null buf the result lies in a static
// buffer that the next such call overwrites; a null name gives an empty text.
char *nt_to_browse(const char *name, char *buf)
{
    static char own[BROWSE_PATH_SIZE];
    out_text o(buf != nullptr ? buf : own);
    if (name == nullptr) return o.buf;
    if (is_unc_path(name)) {
        o.put('/');
        // The backslashes of the server and share part stay, because that part forms one component
        // of the tree. Only from the file path on, and only for object type 1, do they become
        // slashes.
        const char *file = get_unc_obj_type(name) == 1 ? get_unc_file_path(name) : nullptr;
        for (const char *p = name; *p != '\0'; p++)
            o.put(file != nullptr && p >= file && *p == '\\' ? '/' : *p);
        return o.buf;
    }
    // A UNC name that already has its leading browse slash passes unchanged, so converting it
    // twice does no harm.
    if (name[0] == '/' && is_unc_path(name + 1)) {
        o.puts(name);
        return o.buf;
    }
    const char *colon = strchr(name, ':');
    // Without a drive colon the name is relative or already in browse form, and only its
    // separators change: "/C/Temp" stays "/C/Temp".
    if (colon == nullptr) {
        o.puts(name, '\\', '/');
        return o.buf;
    }
    o.put('/');
    for (const char *p = name; p < colon; p++)
        o.put((char)toupper((unsigned char)*p));
    const char *rest = colon + 1;
    if (*rest == '\0') return o.buf;
    if (*rest != '/' && *rest != '\\') o.put('/');
    o.puts(rest, '\\', '/');
    return o.buf;
}

// The way back to the Windows form: "/c/Temp/a" becomes "C:\Temp\a", and "/c:/x" becomes "C:\x"
// because a colon already there is not doubled. A path without a leading slash only has its
// separators changed. The static buffer serves a null buf, as in nt_to_browse.
char *nt_to_index(const char *path, char *buf)
{
    static char own[BROWSE_PATH_SIZE];
    out_text o(buf != nullptr ? buf : own);
    if (path == nullptr) return o.buf;
    if (path[0] != '/') {
        o.puts(path, '/', '\\');
        return o.buf;
    }
    // The root of the tree has no drive and keeps "/" as its index name. Without this test the
    // drive branch below would turn it into ":\".
    if (strcmp(path, "/") == 0) {
        o.puts("/");
        return o.buf;
    }
    const char *p = path;
    while (*p == '/')
        p++;
    // The slashes before a UNC name belong to the browse form only. They are dropped, and the
    // slashes in its file part become backslashes again.
    if (is_unc_path(p)) {
        o.puts(p, '/', '\\');
        return o.buf;
    }
    for (; *p != '\0' && *p != '/' && *p != ':'; p++)
        o.put((char)toupper((unsigned char)*p));
    o.put(':');
    if (*p == ':') p++;
    o.puts(p, '/', '\\');
    // A drive on its own needs its root separator: "/c" has become "C:" here and ends as "C:\".
    if (o.last() == ':') o.put('\\');
    return o.buf;
}

// Picks the converter by the namespace of the client being browsed. indexbr_init installs it as a
// browse hook. Windows, MSSQL, Exchange and MEDITECH names are converted; the others, NOTES and
// NS_WIN2 among them, are copied. The result is not null for any namespace, even for a malformed
// name.
char *to_browse_path(const char *text, char *buf)
{
    static char own[BROWSE_PATH_SIZE];
    char *out = buf != nullptr ? buf : own;
    switch (get_client_namespace()) {
    case NS_WIN:
        return nt_to_browse(text, out);
    case NS_MSSQL:
        // the callers of the installed converter take its result as a text: a malformed name is empty
        if (mssql_to_browse(text, out) == nullptr) out[0] = '\0';
        return out;
    case NS_MSEXCH:
        return exch_to_browse(text, out);
    case NS_MEDITECH:
        return medi_to_browse(text, out);
    default:
        return copy_bounded(text, out);
    }
}

// The counterpart of to_browse_path, used for each name sent to the index. NOTES has a conversion
// in this direction only, and NS_WIN2 names go out unchanged. Callers that need a trailing
// separator add it themselves, through index_name or app_dirform.
char *to_index_path(const char *text, char *buf)
{
    static char own[BROWSE_PATH_SIZE];
    char *out = buf != nullptr ? buf : own;
    switch (get_client_namespace()) {
    case NS_WIN:
        return nt_to_index(text, out);
    case NS_MSSQL:
        return mssql_to_index(text, out);
    case NS_MSEXCH:
        return exch_to_index(text, out);
    case NS_NOTES:
        return notes_to_index(text, out);
    case NS_MEDITECH:
        return medi_to_index(text, out);
    default:
        return copy_bounded(text, out);
    }
}

// Goes by get_native_namespace and not by the client's namespace as to_browse_path does, so in one
// session the two may treat the same text differently. Anything but NS_WIN is copied.
char *native_to_browse(const char *text, char *buf)
{
    static char own[BROWSE_PATH_SIZE];
    if (get_native_namespace() == NS_WIN) return nt_to_browse(text, buf != nullptr ? buf : own);
    return copy_bounded(text, buf != nullptr ? buf : own);
}

char *native_to_index(const char *text, char *buf)
{
    static char own[BROWSE_PATH_SIZE];
    if (get_native_namespace() == NS_WIN) return nt_to_index(text, buf != nullptr ? buf : own);
    return copy_bounded(text, buf != nullptr ? buf : own);
}

/* ---- set-up and tear-down ---- */

/* SYBASE index names need the Sybase server's name, which this client is never given. */
static errinfo *no_sybase_browsing(void)
{
    // The message is printed here and also returned as an error. A caller that has no way to pass
    // the error on must free it, as indexbr_lookupname does.
    const char *client = recover_client != nullptr ? recover_client : "";
    msg_print(6550, 2, MSG_DEST_STDERR, "No browsable index found for client %s.\n", STX_KIND_HOST, client);
    return msg_create(6550, 2, "No browsable index found for client %s.\n", STX_KIND_HOST, client);
}

// Prepares the process for browsing: save modules in recover mode, browse time, path buffers and
// the hook table that the rest of the browse code calls through. Returns null, or an error that
// the caller owns. It may run again in the same process: existing path buffers are reused and the
// other settings are made afresh.
errinfo *indexbr_init(const char *progname)
{
    const char *prog = progname != nullptr ? progname : "";
    kp_set_progname(prog);
    Indexbr_retrieve = strstr(prog, "retrieve") != nullptr;

    *asm_mode_ptr() = 'r';
    Vflag = 1;
    asm_t *mod = asm_t_current();
    // Only an unset mode is changed; a value chosen before the set-up stays.
    if (mod->recover_mode == 0) mod->recover_mode = 1;
    // Browsing starts at the present time, so lookups without a parent time see the newest backups
    // until Browsetime is changed.
    Browsetime = kp_time(nullptr);
    asm_getpwd(asm_cwd_buf());
    ndmp_ss_list_free();

    if (Pathbufs == nullptr) {
        Pathbufs = kp_strvalloc(INDEXBR_PATHBUFS, BROWSE_PATH_SIZE);
        if (Pathbufs == nullptr) {
            // Taken before the tear-down, whose calls may change errno. ENOMEM stands in when the
            // failed allocation left errno at 0, so the message never carries an empty reason.
            int err = errno != 0 ? errno : ENOMEM;
            indexbr_entry_done();
            return msg_create(86198, err + 15000, "Unable to allocate path buffers for index lookups: %s",
                              STX_KIND_TEXT, kp_strerror(err));
        }
    }

    Browseops.bo_done = indexbr_entry_done;
    Browseops.bo_newentry = newentry;
    Browseops.bo_lookup = indexbr_lookupname;
    Browseops.bo_prune = prune_entries;
    Browseops.bo_mark = mark_tree;
    Browseops.bo_fill = indexbr_fillentry;
    Browseops.bo_to_browse_path = to_browse_path;
    Browseops.bo_to_index_path = to_index_path;

    // Reset on each set-up so that an earlier Windows session leaves no trace. It becomes 1 only
    // for NS_WIN and a program name that begins with "winclient" in any letter case; nt_fetch and
    // nt_lookupname then treat shadow-copy records differently.
    Browse_winclient = 0;
    switch (get_client_namespace()) {
    case NS_WIN:
        // The browse directory starts at the root of the client's tree, as a local directory has
        // no meaning there. For NOTES and the namespaces of the default case Cwd is left as it is.
        kp_strlcpy(Cwd, "/", sizeof Cwd);
        mod->overwrite_answer = 'r';
        Browse_winclient = strncasecmp(prog, "winclient", 9) == 0;
        break;
    case NS_MSSQL:
    case NS_MSEXCH:
    case NS_WIN2:
    case NS_MEDITECH:
        kp_strlcpy(Cwd, "/", sizeof Cwd);
        mod->overwrite_answer = 'r';
        break;
    case NS_NOTES:
        mod->overwrite_answer = 'r';
        break;
    case NS_SYBASE:
        return no_sybase_browsing();
    default:
        break;
    }
    return nullptr;
}

// Undoes indexbr_init: ends the session, goes back to the start directory, frees the tree and the
// path buffers and clears the hooks. The two name converters stay installed, since they work
// without the path buffers. indexbr_init also calls it when the buffers could not be allocated, so
// it must cope with Pathbufs being null.
void indexbr_entry_done(void)
{
    ctxstatus_v2 reply;
    memset(&reply, 0, sizeof reply);
    errinfo *e = bxr_end(&reply);
    // An error from ending the session is dropped, because this function reports nothing and the
    // remaining steps must run in any case.
    if (e != nullptr) err_free(e);
    return_to_start_dir();
    free_entries(&Root);
    kp_strvfree(Pathbufs);
    Pathbufs = nullptr;
    Browseops.bo_done = nullptr;
    Browseops.bo_newentry = nullptr;
    Browseops.bo_lookup = nullptr;
    Browseops.bo_prune = nullptr;
    Browseops.bo_mark = nullptr;
    Browseops.bo_fill = nullptr;
}

/* ---- shared steps of the lookups ---- */

namespace
{

/* Path buffer i of the set-up; a lookup made without the set-up works in buffers of its own. */
char *pathbuf(int i)
{
    // The spare buffers fold the slot number modulo 4, so 4 and 8 share with 0, 5 with 1, 6 with 2
    // and 7 with 3. Two slots that fold together must not be in use at the same time; the MSSQL
    // lookup, for example, is finished with slot 0 when it fills slot 8.
    static char spare[4][BROWSE_PATH_SIZE];
    if (Pathbufs != nullptr) return Pathbufs[i];
    return spare[i % 4];
}

// A child is looked up as of its directory's save time, so that the tree shows one consistent
// backup. Version entries and entries without a parent use Browsetime. For a parent whose save
// time is still 0 the result is 0, or Browsetime when nonzero_parent is set.
int64_t lookup_time(const entry *ep, int nonzero_parent)
{
    const entry *p = (ep->e_flags & E_VERSION) ? nullptr : ep->e_parent;
    if (p != nullptr && (!nonzero_parent || p->e_savetime != 0)) return p->e_savetime;
    return Browsetime;
}

int ends_with_slash(const char *path)
{
    size_t n = strlen(path);
    return n > 0 && path[n - 1] == '/';
}

/* The index name of path: its to-index form, with one separator (two for a hidden directory) when asked. */
void index_name(const char *path, char *out, int dirform, int hidden)
{
    // For a Unix name "/home/a" the directory form is "/home/a/" and the hidden form "/home/a//".
    // The double separator is what tells a directory covered by a mount from the file system
    // mounted on it. out must hold BROWSE_PATH_SIZE bytes; when it is full, the separator is left
    // off.
    to_index_path(path, out);
    if (!dirform && !hidden) return;
    char sep = bxr_dirsep();
    size_t n = strlen(out);
    // Trailing separators are removed first so that the right number can be added. A single "/"
    // and a drive root such as "C:\" are spared, because their separator is part of the name.
    while (n > 1 && (out[n - 1] == '/' || out[n - 1] == sep) && !(n == 3 && out[1] == ':'))
        out[--n] = '\0';
    if (n == 0 || (out[n - 1] != sep && out[n - 1] != '/')) {
        if (n < PATH_CHARS) out[n++] = sep;
    } else if (!hidden) {
        return;
    }
    if (hidden && n < PATH_CHARS) out[n++] = sep;
    out[n] = '\0';
}

/* A renewal of the session after an interrupt; 1 when it went, else 0. */
int renew_after_interrupt(void)
{
    // Without an interrupt there is nothing to renew and the answer is 1. On 0 the server session
    // is gone, so callers end the process or give up the lookup instead of asking the index again.
    if (!Quit) return 1;
    Quit = 0;
    errinfo *e = rebindbxr();
    if (e != nullptr) {
        err_free(e);
        return 0;
    }
    // The user's interrupt ends the expansion, not the browse: the session works again, but the
    // lookups list no further children and mark directories partial.
    Stopexpand = 1;
    return 1;
}

// Takes ep out of its parent's child list without freeing it; e_parent keeps its value. Version
// entries are left alone. The parent's e_lastpos is cleared here, as after each change of a child
// list, because it may refer to an entry that has moved.
void unlink_entry(entry *ep)
{
    entry *p = ep->e_parent;
    if (p == nullptr || (ep->e_flags & E_VERSION)) return;
    for (entry **l = &p->e_child; *l != nullptr; l = &(*l)->e_next)
        if (*l == ep) {
            *l = ep->e_next;
            break;
        }
    p->e_lastpos = nullptr;
    ep->e_next = nullptr;
}

// Ignores one trailing slash, so the covered directory "mnt/" and the mounted file system "mnt"
// count as the same name. A lone "/" is kept whole. Entries without a name match nothing.
int same_plain_name(const entry *a, const entry *b)
{
    if (a == nullptr || b == nullptr || a->e_name == nullptr || b->e_name == nullptr) return 0;
    size_t na = strlen(a->e_name), nb = strlen(b->e_name);
    if (na > 1 && a->e_name[na - 1] == '/') na--;
    if (nb > 1 && b->e_name[nb - 1] == '/') nb--;
    return na == nb && strncmp(a->e_name, b->e_name, na) == 0;
}

/* The not-found rule: the entry, or null when it was dropped or is left to its children. */
entry *not_found(entry *ep, int fsrule, const char *logform)
{
    // The order of the tests matters. After a stop the index may not have been asked properly, so
    // the entry stays and is marked partial. A directory that was looked up before keeps its old
    // data. An entry with children stays in the tree although null is returned.
    if (Stopexpand) {
        ep->e_flags |= E_PARTIAL;
        return ep;
    }
    if (entry_isdir(ep) && ep->e_savetime != 0) return ep;
    if (ep->e_child != nullptr) return nullptr;
    entry *next = ep->e_next;
    // The mounted entry stands directly in front of the hidden directory it covers. When the index
    // has nothing for the mounted one, the covered directory is uncovered, so that the name stays
    // visible after ep is freed.
    if (fsrule && next != nullptr && (next->e_flags & E_HIDDEN) && same_plain_name(ep, next)) {
        next->e_flags &= ~E_HIDDEN;
        if (KP_DEBUG_ON(2)) debugprintf("%s: mount point not in index\n", next->e_name);
    }
    char *name = pathbuf(2);
    // The path is copied because it is still printed after ep, from which it was built, has been
    // freed.
    kp_strlcpy(name, entry_path(ep), BROWSE_PATH_SIZE);
    if (logform != nullptr && KP_DEBUG_ON(3))
        debugprintf(logform, name, (unsigned long)entry_get_fsid(ep), (unsigned long)entry_get_fileid(ep));
    unlink_entry(ep);
    freeentry(ep);
    if (logform == nullptr && Vflag > 1)
        msg_print(16227, 2, MSG_DEST_STDERR, "%s: not in index, deleted\n", STX_KIND_TEXT, name);
    return nullptr;
}

/* Takes a not yet looked-up entry out of its run of same-named versions; its parent, or null. */
entry *take_out_version(entry *ep)
{
    // The fill will give ep a save time, and the versions of one name are kept newest first. So ep
    // leaves the list before the fill and put_back_version sorts it in afterwards. A null result
    // means that it stayed in place and must not be put back.
    if (ep->e_savetime != 0 || ep->e_next == nullptr || ep->e_parent == nullptr) return nullptr;
    if (!same_plain_name(ep, ep->e_next) || entry_ishidden(ep) != entry_ishidden(ep->e_next)) return nullptr;
    entry *parent = ep->e_parent;
    unlink_entry(ep);
    return parent;
}

/* Puts ep back in front of the first same-named sibling not newer than it; that sibling when it is the same.
 */
entry *put_back_version(entry *parent, entry *ep)
{
    // With versions saved at 300, 200 and 100, an ep of 250 goes in front of 200, an ep of 50 goes
    // behind 100, and an ep of 200 is a duplicate. A name without other versions goes to the end
    // of the list.
    entry **l = &parent->e_child;
    entry **after_run = nullptr;
    for (; *l != nullptr; l = &(*l)->e_next) {
        entry *s = *l;
        if (!same_plain_name(s, ep) || entry_ishidden(s) != entry_ishidden(ep)) {
            if (after_run != nullptr) break;
            continue;
        }
        after_run = &s->e_next;
        if (s->e_savetime <= ep->e_savetime) {
            if (s->e_savetime == ep->e_savetime) {
                // The version is already in the tree, so the new entry is freed and the old one is
                // the result. Callers must go on with the returned pointer and not with the one
                // they passed.
                freeentry(ep);
                return s;
            }
            break;
        }
    }
    if (*l == nullptr && after_run != nullptr) l = after_run;
    ep->e_next = *l;
    *l = ep;
    ep->e_parent = parent;
    parent->e_lastpos = nullptr;
    return ep;
}

/* A child array that grows to ((count * 1.5 / 100) + 1) * 100 slots whenever it is full. */
struct child_array {
    entry **v = nullptr;
    int count = 0;
    int cap = 0;
    bool grow_on_zero = false;
    bool push(entry *ep)
    {
        if (count == cap || (grow_on_zero && cap == 0)) {
            // Integer arithmetic gives 100 slots for a count of 0, 200 for 100, 400 for 200 and
            // 700 for 400. The multiplication is done in long long so that a large count does not
            // overflow.
            int ncap = (int)(((long long)count * 3 / 2 / 100) + 1) * 100;
            entry **nv = (entry **)realloc(v, (size_t)ncap * sizeof *nv);
            // A failed realloc leaves the old array valid, so it can still be used and must still
            // be released.
            if (nv == nullptr) {
                errno = ENOMEM;
                return false;
            }
            v = nv;
            cap = ncap;
        }
        v[count++] = ep;
        return true;
    }
    // Frees the array alone. The entries belong to the tree, or have been freed by free_new.
    void release() { free(v); }
};

/* Copies the existing children of dir into a; false when memory runs out. */
bool copy_existing(entry *dir, child_array &a)
{
    for (entry *c = dir->e_child; c != nullptr; c = c->e_next)
        if (!a.push(c)) return false;
    return true;
}

/* Replaces dir's child list by the sorted, merged array. */
void merge_children(entry *dir, child_array &a)
{
    // The array must hold all children of dir, the old ones included, because the old list is
    // replaced. The array itself stays with the caller.
    for (int i = 0; i < a.count; i++)
        a.v[i]->e_parent = dir;
    dir->e_child = sort_entries(a.v, a.count, 1);
    dir->e_lastpos = nullptr;
}

// Makes an entry for a listed name that has not been looked up yet, hence E_PARTIAL. It knows its
// parent but is not in the parent's list; the caller links or frees it. name need not end at len.
entry *new_child(entry *dir, const char *name, size_t len)
{
    entry *c = newentry();
    if (c == nullptr) return nullptr;
    // One byte for the terminator and one spare, which unix_children uses to append a slash to the
    // name of a covered directory.
    c->e_name = (char *)malloc(len + 2);
    if (c->e_name == nullptr) {
        freeentry(c);
        Stopexpand = 1;
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(c->e_name, name, len);
    c->e_name[len] = '\0';
    c->e_flags = E_PARTIAL;
    c->e_parent = dir;
    return c;
}

/* Frees the new children of a (those after the first keep), for a failed listing. */
void free_new(child_array &a, int keep)
{
    // The first keep entries are still linked in the tree and must survive. Only those behind them
    // were made by the failed listing.
    for (int i = keep; i < a.count; i++) {
        free_entries(&a.v[i]->e_child);
        freeentry(a.v[i]);
    }
    a.count = keep;
}

/* The record of a continuation of the directory listing of dirname (index form), or null. */
saverec_entry *fetch_continuation(const char *dirname, const char *name, int64_t when)
{
    // A continuation name brings its own leading separator, so those at the end of the directory
    // name are removed first: "/home/a/" and "/x" give "/home/a/x". The caller frees the returned
    // record.
    char *cont = pathbuf(3);
    kp_strlcpy(cont, dirname, BROWSE_PATH_SIZE);
    size_t n = strlen(cont);
    char sep = bxr_dirsep();
    while (n > 1 && (cont[n - 1] == '/' || cont[n - 1] == sep))
        cont[--n] = '\0';
    kp_strlcat(cont, name, BROWSE_PATH_SIZE);
    return getsrbyname_ex(cont, when, SRLOOKUP_AT_TIME, -1, -1, 0);
}

int fill_entry(idxrec6 *rec, uca *ca, entry *ep)
{
    // A marked entry that has been looked up stands for the version the user chose. Filling it
    // again could exchange that version for another, so it is left as it is and 0 is returned.
    if ((ep->e_flags & E_MARKED) && ep->e_savetime != 0) return 0;
    if (Browseops.bo_fill != nullptr)
        Browseops.bo_fill(rec, ca, ep);
    else
        indexbr_fillentry(rec, ca, ep);
    return 1;
}

/*
** A listed name that would walk elsewhere in the tree (empty, "." or ".."
** once its separators are taken off, or holding the browse separator) makes
** no entry.
*/
int usable_name(const char *name, size_t len)
{
    bool ok = len > 0 && !(len == 1 && name[0] == '.') && !(len == 2 && name[0] == '.' && name[1] == '.') &&
              memchr(name, '/', len) == nullptr;
    if (!ok && KP_DEBUG_ON(1)) debugprintf("skipping listed name `%s'\n", name);
    return ok;
}

// A listed name that begins with a separator is no child but the name of the record that holds the
// rest of the list. On Windows a UNC name begins the same way, which is why nt_children tests for
// that first.
int is_continuation(const char *name, int ns)
{
    return name[0] == '/' || (ns == NS_WIN2 && name[0] == '\\') || name[0] == bxr_dirsep();
}

} // namespace

/* ---- directory listings ---- */

namespace
{

/* One listed name with its file id (0 where the layout has none). */
struct listed {
    const char *name;
    unsigned long fileno;
};

/*
** The listing of a record as its attribute layout holds it: the Unix one
** with file ids, the Windows one without. The names stay in the record.
*/
bool listing_of(uca *ca, std::vector<listed> &out)
{
    // The result says whether fileno means anything: only after a true may a 0 be read as a mount
    // point. A layout that is not handled here gives an empty list and false. The names become
    // invalid as soon as the record behind ca is freed.
    out.clear();
    void *l = CA(direntry)(ca);
    if (ca->catype == UCA_UNIX || ca->catype == UCA_FSATTR) {
        for (ndirentry *d = (ndirentry *)l; d != nullptr; d = d->next)
            out.push_back({d->name, d->fileno});
        return true;
    }
    if (ca->catype == UCA_NT || ca->catype == UCA_NETWARE)
        for (dosdirentry *d = (dosdirentry *)l; d != nullptr; d = d->next)
            out.push_back({d->name, 0});
    return false;
}

} // namespace

/* ---- batched fill ---- */

/* Children of one directory asked of the index per request. */
#define BATCH_SIZE 50

/* Off for the rest of the process once the server turns out not to know the batched request. */
static int Batching = 1;

// Frees what the request allocated as well as the key paths that fill_children_batched built.
// Pointers are nulled and lengths zeroed, so a second call on the same keys does nothing.
static void free_batch_records(index_key_result *keys, int n)
{
    for (int i = 0; i < n; i++) {
        idxrec6a &ra = keys[i].ikr_recs;
        for (uint32_t j = 0; j < ra.idxrec6a_len; j++)
            if (ra.idxrec6a_val[j] != nullptr) {
                __krzm_xdr_free(xdr_untyped<saverec, xdr_saverec>, ra.idxrec6a_val[j]);
                free(ra.idxrec6a_val[j]);
            }
        free(ra.idxrec6a_val);
        ra.idxrec6a_val = nullptr;
        ra.idxrec6a_len = 0;
        free(keys[i].ikr_key.path);
        keys[i].ikr_key.path = nullptr;
    }
}

/* Sends one batch and fills the entries its records belong to; false once batching went off. */
static bool send_batch(entry *dir, const char *base, entry **batch, index_key_result *keys, int n, uca *ca)
{
    // Both ways out free the records and key paths of all n keys, so the caller only has to clear
    // the array before it reuses it.
    bxr_t *t = get_bxr_t_varp();
    uint32_t found = 0;
    // The upper end of the range is the directory's own save time. A child is thus filled with its
    // newest record that is not newer than the listing it came from.
    errinfo *e = index_lookup_by_pathnames_latest_in_timerange(t->bxr_sc.index_handle,
                                                               (uint32_t)t->bxr_sc.index_namespace, 0,
                                                               dir->e_savetime, (uint32_t)n, keys, &found);
    if (e != nullptr) {
        // The last three digits carry the reason: a code such as 5010 leaves 10, which is taken to
        // mean that the server does not know the request. The children then stay partial and can
        // be looked up one at a time.
        if (e->code % 1000 == 10) {
            if (KP_DEBUG_ON(1))
                debugprintf(
                    "clntbxrfx_multikey_lookup_by_range_6_6() RPC not available on server; most likely "
                    "recover is connected to a server older that 7.6.2\n");
            Batching = 0;
            err_free(e);
            free_batch_records(keys, n);
            return false;
        }
        // Other errors are only reported. Batching stays on, and any records that did arrive are
        // still used below.
        msg_print(86196, e->code, MSG_DEST_STDERR,
                  "Unable to perform batched lookup of index entries under '%s': %s\n", STX_KIND_TEXT, base,
                  STX_KIND_TEXT, e->text != nullptr ? e->text : "");
        err_free(e);
    }
    char sep = bxr_dirsep();
    bool stop = false;
    for (int i = 0; i < n && !stop; i++) {
        idxrec6a &ra = keys[i].ikr_recs;
        for (uint32_t j = 0; j < ra.idxrec6a_len && !stop; j++) {
            saverec *rec = ra.idxrec6a_val[j];
            if (rec == nullptr || rec->sr_filename == nullptr) continue;
            // The records are matched by the last component of their name, not by their position
            // in the reply. A record that fits no child of the batch is passed over.
            const char *last = strrchr(rec->sr_filename, sep);
            last = last != nullptr ? last + 1 : rec->sr_filename;
            entry *ep = nullptr;
            for (int k = 0; k < n && ep == nullptr; k++)
                if (strcmp(batch[k]->e_name, last) == 0) ep = batch[k];
            if (ep == nullptr) continue;
            if (!CA(get)(rec, ca)) {
                msg_print(
                    86197, errno + 15000, MSG_DEST_STDERR,
                    "Unable to gather client attributes from index record while creating browse entry for "
                    "'%s'\n",
                    STX_KIND_TEXT, rec->sr_filename);
                // When the attributes of one record cannot be read, the rest of this batch is left
                // unfilled. The result is still true, so later batches are sent.
                stop = true;
                break;
            }
            if (Browseops.bo_fill != nullptr)
                Browseops.bo_fill(rec, ca, ep);
            else
                indexbr_fillentry(rec, ca, ep);
            // The child is now as complete as a lookup of its own would have made it. Children
            // without a record keep E_PARTIAL.
            ep->e_flags &= ~E_PARTIAL;
            ep->e_parent = dir;
            if (entry_is_ndmp_ss(ep)) ep->e_flags |= E_NDMP;
        }
    }
    free_batch_records(keys, n);
    return true;
}

// Saves one index request per child by asking for the plain files of a directory in groups. A
// child that is not filled here loses nothing, because it stays partial and can still be looked up
// alone. With 120 suitable children, requests for 50, 50 and 20 are sent.
void fill_children_batched(entry *dir, const char *dirpath, entry **children, int count)
{
    if (!Batching || dir == nullptr || count <= 0) return;
    char *base = pathbuf(5);
    // The base ends in its separator, or in two for a hidden directory, so a key is simply the
    // base followed by the child's name.
    index_name(dirpath != nullptr ? dirpath : "/", base, 1, entry_ishidden(dir));
    uca *ca = CA(alloc)();
    if (ca == nullptr) {
        msg_print(
            86195, errno + 15000, MSG_DEST_STDERR,
            "Unable to allocate space for client attributes while expanding browse entries under '%s': %s\n",
            STX_KIND_TEXT, base, STX_KIND_TEXT, kp_strerror(errno));
        return;
    }
    entry *batch[BATCH_SIZE];
    index_key_result keys[BATCH_SIZE];
    memset(keys, 0, sizeof keys);
    int n = 0;
    bool on = true;
    for (int i = 0; i < count && on; i++) {
        entry *c = children[i];
        // Directories are left out because only a lookup of their own reads their listing.
        // new_child marks its entries partial, so fresh children are asked for only while dir
        // carries E_EXPANDING.
        if (entry_isdir(c) || ((c->e_flags & E_PARTIAL) && !(dir->e_flags & E_EXPANDING))) continue;
        size_t blen = strlen(base), nlen = strlen(c->e_name);
        if (blen + nlen > PATH_CHARS) continue;
        char *key = (char *)malloc(blen + nlen + 1);
        // The keys gathered before memory ran out are still sent after the loop.
        if (key == nullptr) break;
        memcpy(key, base, blen);
        memcpy(key + blen, c->e_name, nlen + 1);
        keys[n].ikr_key.type = LOOKUP_KEY_PATH;
        keys[n].ikr_key.path = key;
        keys[n].ikr_want = 1;
        batch[n++] = c;
        if (n == BATCH_SIZE) {
            on = send_batch(dir, base, batch, keys, n, ca);
            // send_batch has freed what the keys pointed to. Clearing them lets the next group
            // start from empty results.
            memset(keys, 0, sizeof keys);
            n = 0;
        }
    }
    if (n > 0 && on)
        send_batch(dir, base, batch, keys, n, ca);
    else
        free_batch_records(keys, n);
    CA(free)(ca);
}

/* ---- Unix-style lookup ---- */

/* Reads the children of a Unix directory from its record's listing. */
static void unix_children(entry *ep, const char *path, const char *dirname, uca *ca, int64_t when)
{
    // The array holds the existing children first and the newly listed ones behind them, with
    // existing as the border. On failure free_new can then drop exactly the new ones, and only the
    // new ones are batched. The tree itself changes only in merge_children.
    child_array a;
    if (!copy_existing(ep, a)) {
        msg_print(86199, errno + 15000, MSG_DEST_STDERR,
                  "Unable to preserve directory entries for '%s': %s\n", STX_KIND_TEXT, dirname,
                  STX_KIND_TEXT, kp_strerror(errno));
        Stopexpand = 1;
        ep->e_flags |= E_PARTIAL;
        a.release();
        return;
    }
    int existing = a.count;
    uint64_t fsid = entry_get_fsid(ep);
    saverec_entry *cont = nullptr;
    bool oom = false;
    std::vector<listed> list;
    bool fileids = listing_of(ca, list);
    for (size_t i = 0; i < list.size() && !oom; i++) {
        const char *name = list[i].name;
        unsigned long fileno = list[i].fileno;
        if (name == nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (is_continuation(name, NS_UNIX)) {
            if (i + 1 < list.size())
                msg_print(86200, 2, MSG_DEST_STDERR,
                          "supposed continued name '%s' not at end of list for '%s'\n", STX_KIND_TEXT, name,
                          STX_KIND_TEXT, dirname);
            // Cleared so that a Quit found after the fetch can only come from this request.
            Quit = 0;
            saverec_entry *next = fetch_continuation(dirname, name, when);
            if (Quit) {
                free_saverec_entry(next);
                if (!renew_after_interrupt()) exit(-1);
                Stopexpand = 1;
                ep->e_flags |= E_PARTIAL;
                break;
            }
            // name lies in the record held so far: it goes only once the next one is there
            if (next == nullptr) {
                msg_print(16236, 2, MSG_DEST_STDERR, "Could not find directory continuation %s\n",
                          STX_KIND_TEXT, name);
                break;
            }
            // the continued list replaces the rest
            fileids = listing_of(next->ca, list);
            free_saverec_entry(cont);
            cont = next;
            // The loop's increment wraps this to 0, so the continued list is read from its
            // beginning.
            i = (size_t)-1;
            continue;
        }
        // A trailing slash marks a directory: "src/" and "src//" both give the directory "src",
        // while "src" is a file. With three slashes only one is taken off, and usable_name then
        // refuses the name.
        size_t len = strlen(name);
        bool isdir = len > 1 && name[len - 1] == '/';
        if (len > 2 && name[len - 1] == '/' && name[len - 2] == '/' && !(len > 3 && name[len - 3] == '/'))
            len -= 2;
        else if (isdir)
            len -= 1;
        if (!usable_name(name, len)) continue;
        entry *c = new_child(ep, name, len);
        if (c == nullptr || !a.push(c)) {
            freeentry(c);
            oom = true;
            break;
        }
        entry_set_fileid(c, fileno);
        // The child takes the directory's file system id until its own record is read.
        // unix_lookupname uses both ids to find the right record.
        entry_set_fsid(c, fsid);
        if (isdir) c->e_type = ET_DIR;
        if (fileids && fileno == 0) {
            // a mount point: the covered directory, then the file system mounted on it
            size_t nl = strlen(c->e_name);
            // The covered directory becomes "mnt/" in the spare byte that new_child left, while
            // the mounted one stays "mnt". The mounted entry gets no ids, because those of the
            // covered directory would lead its lookup to the wrong file system.
            c->e_name[nl] = '/';
            c->e_name[nl + 1] = '\0';
            c->e_flags |= E_HIDDEN;
            entry *m = new_child(ep, name, len);
            if (m == nullptr || !a.push(m)) {
                freeentry(m);
                oom = true;
                break;
            }
            m->e_flags |= E_MOUNTED;
            m->e_type = c->e_type;
        }
    }
    free_saverec_entry(cont);
    if (oom) {
        // Memory shortage ends the process here, unlike in nt_children, which keeps the old
        // children and goes on.
        free_new(a, existing);
        a.release();
        msg_print(86201, ENOMEM + 15000, MSG_DEST_STDERR,
                  "System does not have enough memory to process this recover request; exiting...");
        exit(-1);
    }
    fill_children_batched(ep, path, a.v + existing, a.count - existing);
    merge_children(ep, a);
    a.release();
}

// Looks ep up in the index, fills it and, for a directory, adds its children. The result may be a
// different entry than ep, because put_back_version or the graft can replace it. It is null when
// ep was dropped or left to its children, so callers must use the result and not ep.
entry *unix_lookupname(char *path, entry *ep)
{
    int hidden = entry_ishidden(ep);
    int dir = entry_isdir(ep) || ends_with_slash(path);
    char *name = pathbuf(0);
    index_name(path, name, dir, hidden);

    long long fid, fsid;
    // A hidden directory is asked for with both ids 0, since the ids in the entry need not be
    // those of the covered directory. Otherwise a known id narrows the search and an unknown one,
    // stored as 0, is passed as -1. A marked directory that was looked up before is found by name
    // and time alone.
    if (hidden) {
        fid = 0;
        fsid = 0;
        if (KP_DEBUG_ON(3))
            debugprintf("lookup hidden dir `%s', fsid=0x%lx, fileid=%lu\n", name,
                        (unsigned long)entry_get_fsid(ep), (unsigned long)entry_get_fileid(ep));
    } else if ((ep->e_flags & E_MARKED) && dir && ep->e_savetime != 0) {
        fid = -1;
        fsid = -1;
    } else {
        fid = entry_get_fileid(ep) != 0 ? (long long)entry_get_fileid(ep) : -1;
        fsid = entry_get_fsid(ep) != 0 ? (long long)entry_get_fsid(ep) : -1;
        if ((fid == -1 || fsid == -1) && KP_DEBUG_ON(4))
            debugprintf("lookup `%s', fsid = 0x%lx, fid = %lu\n", name, (unsigned long)fsid,
                        (unsigned long)fid);
    }

    int64_t when = lookup_time(ep, 0);
    Quit = 0;
    errno = 0;
    saverec_entry *sre = getsrbyname_ex(name, when, SRLOOKUP_AT_TIME, fid, fsid, 1);
    // Read before the session is renewed, because that may change errno. A shortage of memory must
    // not look like a missing record, which would delete the entry.
    int nomem = sre == nullptr && errno == ENOMEM;
    if (Quit && !renew_after_interrupt()) exit(-1);

    if (sre == nullptr) {
        if (nomem) {
            Stopexpand = 1;
            ep->e_flags |= E_PARTIAL;
            return ep;
        }
        return not_found(ep, 1, "%s: <fsid=0x%lx, fileid=%lu> not in index, deleted\n");
    }

    entry *parent = take_out_version(ep);
    fill_entry(sre->rec, sre->ca, ep);
    if (CA(has_fileid)(sre->ca))
        ep->e_flags |= E_FILEID;
    else
        ep->e_flags &= ~E_FILEID;
    if (parent != nullptr) ep = put_back_version(parent, ep);

    entry *up = ep->e_parent;
    // The covered directory lies on the same file system as its parent, so the parent's id
    // replaces the one just filled in.
    if (hidden && up != nullptr) {
        entry_set_fsid(ep, entry_get_fsid(up));
        if (KP_DEBUG_ON(3))
            debugprintf("reset fsid of hidderdir `%s' to 0x%lx\n", ep->e_name,
                        (unsigned long)entry_get_fsid(up));
    }
    // A mounted entry with the same file system id as its parent is an ordinary directory after
    // all.
    if ((ep->e_flags & E_MOUNTED) && up != nullptr && entry_get_fsid(ep) == entry_get_fsid(up)) {
        ep->e_flags &= ~E_MOUNTED;
        if (KP_DEBUG_ON(3))
            debugprintf("reset MOUNTED for `%s', fsid 0x%lx, fileid %lu\n", ep->e_name,
                        (unsigned long)entry_get_fsid(ep), (unsigned long)entry_get_fileid(ep));
    }
    if (entry_is_ndmp_ss(ep)) ep->e_flags |= E_NDMP;

    // An entry made for a path typed in full has no parent yet. graft_ep links it into the tree,
    // and its result replaces ep. On failure both the entry and the record are freed here.
    if (ep->e_parent == nullptr && strcmp(ep->e_name != nullptr ? ep->e_name : "", "/") != 0 && ep != Root) {
        if (KP_DEBUG_ON(1)) debugprintf("grafting entry for `%s'\n", ep->e_name);
        errno = 0;
        entry *g = graft_ep(path, ep);
        if (g == nullptr) {
            if (errno == ENOMEM) Stopexpand = 1;
            freeentry(ep);
            free_saverec_entry(sre);
            return nullptr;
        }
        ep = g;
        entry *np = ep->e_parent;
        // Ids of 0 are unknown and prove nothing. Only two known and different ids show that the
        // grafted entry is the root of another file system.
        if (np != nullptr && entry_get_fsid(ep) != 0 && entry_get_fsid(np) != 0 &&
            entry_get_fsid(ep) != entry_get_fsid(np)) {
            ep->e_flags |= E_MOUNTED;
            if (KP_DEBUG_ON(3)) debugprintf("marking grafted entry `%s' as MOUNTED\n", ep->e_name);
        }
    }

    if (entry_isdir(ep)) {
        if (recover_permission_check((uint32_t)ep->e_type, (uint32_t)entry_get_uid(ep), (uint32_t)ep->e_gid,
                                     (uint32_t)entry_get_mode(ep)) != 0) {
            ep->e_flags |= E_PARTIAL;
        } else if ((ep->e_flags & E_EXPANDING) && sre->rec->sr_size > INDEXBR_DELAY_SIZE) {
            ep->e_flags |= E_PARTIAL;
            if (KP_DEBUG_ON(2))
                debugprintf("delay `%s' (size %llu)\n", ep->e_name, (unsigned long long)sre->rec->sr_size);
        } else if (!Stopexpand) {
            // The save time of the record is passed on, so that continuations come from the same
            // backup as the first part of the listing.
            unix_children(ep, path, name, sre->ca, sre->rec->sr_savetime);
        } else {
            ep->e_flags |= E_PARTIAL;
        }
    }
    free_saverec_entry(sre);
    return ep;
}

/* ---- Windows-style lookup ---- */

/* The save sets of one backup generation lie within a week of each other. */
#define GENERATION_ATTR "*BXR_BACKUP_GENERATIONID"
// Seven days in seconds, 7 * 24 * 3600. It is applied to both sides of the save time, so
// newer_generation searches fourteen days in all.
#define GENERATION_WINDOW 604800
// A save set with either of these flag bits set does not count in newer_generation.
#define GENERATION_SKIP (0x1000 | 0x10000)

/* The newest save time of the backup generation of the root record at when (Windows client mode), or 0. */
static int64_t newer_generation(int64_t when);

// Fetches the record of name at or before when, limited to the session's own save times if it has
// a list of them. For a shadow-copy record saved at 500 the next try asks for 499, and so on for
// at most 1000 tries. In Windows client mode the first record is taken as it is. The caller frees
// the result.
static saverec_entry *nt_fetch(const char *name, int64_t when)
{
    bxr_t *t = get_bxr_t_varp();
    for (int tries = 0; tries < 1000; tries++) {
        saverec_entry *sre =
            t->browse_savetimes != nullptr
                ? getsrbynameforsavetimes(name, when, -1, -1, 0, (kp_list *)t->browse_savetimes)
                : getsrbyname_ex(name, when, SRLOOKUP_AT_TIME, -1, -1, 0);
        if (sre == nullptr || Browse_winclient || !CA(is_vssextattr)(sre->ca)) return sre;
        // a shadow-copy record stands in front of the file's own: look behind it
        when = sre->rec->sr_savetime - 1;
        free_saverec_entry(sre);
        if (when <= 0) return nullptr;
    }
    return nullptr;
}

static void nt_children(entry *ep, const char *path, const char *dirname, uca *ca, int64_t when, int ns)
{
    child_array a;
    a.grow_on_zero = true;
    if (!copy_existing(ep, a)) {
        msg_print(86202, errno + 15000, MSG_DEST_STDERR,
                  "Unable to allocate directory listing while expanding entry %s: %s\n", STX_KIND_TEXT,
                  dirname, STX_KIND_TEXT, kp_strerror(errno));
        Stopexpand = 1;
        ep->e_flags |= E_PARTIAL;
        a.release();
        return;
    }
    int existing = a.count;
    char sep = bxr_dirsep();
    saverec_entry *cont = nullptr;
    bool oom = false;
    std::vector<listed> list;
    listing_of(ca, list);
    for (size_t i = 0; i < list.size() && !oom; i++) {
        const char *name = list[i].name;
        if (name == nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (is_continuation(name, ns) && !is_unc_path(name)) {
            // A Quit that was already set before the fetch is put back afterwards, so the caller's
            // walk still sees it. Only an interrupt during the fetch itself leads to a renewal of
            // the session.
            int quit_before = Quit;
            Quit = 0;
            saverec_entry *next = fetch_continuation(dirname, name, when);
            if (Quit) {
                free_saverec_entry(next);
                if (!renew_after_interrupt()) exit(-1);
                Stopexpand = 1;
                ep->e_flags |= E_PARTIAL;
                break;
            }
            Quit = quit_before;
            if (next == nullptr) {
                msg_print(16236, 2, MSG_DEST_STDERR, "Could not find directory continuation %s\n",
                          STX_KIND_TEXT, name);
                break;
            }
            listing_of(next->ca, list);
            free_saverec_entry(cont);
            cont = next;
            i = (size_t)-1;
            continue;
        }
        size_t len = strlen(name);
        uint32_t attra = 0, attrb = 0, flags = 0;
        // One trailing separator marks a directory and exactly two a mount point. These bits are
        // all that is known of the child until its own record is read, and nt_lookupname keeps
        // them after that.
        if (len > 1 && (name[len - 1] == sep || name[len - 1] == '/')) {
            attra |= NT_ATTR_DIRECTORY;
            attrb |= NT_OWN_DIRECTORY;
            len--;
            if (len > 1 && (name[len - 1] == sep || name[len - 1] == '/') &&
                !(len > 2 && (name[len - 2] == sep || name[len - 2] == '/'))) {
                len--;
                attrb |= NT_OWN_MOUNT;
            }
        }
        int unc = is_unc_path(name);
        if (unc && get_unc_obj_type(name) == 1) flags |= E_NTVOLUME;
        // A listed drive "C:" is stored as "C", which matches the component that nt_to_browse
        // makes of it.
        if (!unc && len > 0 && name[len - 1] == ':') len--;
        if (!usable_name(name, len)) continue;
        entry *c = new_child(ep, name, len);
        if (c == nullptr) {
            oom = true;
            break;
        }
        c->e_flags |= flags;
        entry_set_attra(c, attra);
        entry_set_attrb(c, attrb);
        if (attra & NT_ATTR_DIRECTORY) c->e_type = ET_DIR;
        bool placed = false;
        if (ns == NS_WIN2) {
            // Names in this namespace differ by more than letter case, so a listed name replaces a
            // child of the same spelling. With 3 existing children and a match at index 1,
            // existing drops to 2, the child at index 2 moves to 1 and the new one takes index 2:
            // old children in front, new ones behind, as the later steps expect.
            for (int i = 0; i < a.count && !placed; i++)
                if (strcasecmp(a.v[i]->e_name, c->e_name) == 0) {
                    free_entries(&a.v[i]->e_child);
                    freeentry(a.v[i]);
                    a.v[i] = c;
                    if (i < existing) {
                        // keep the existing children in front of the new ones
                        existing--;
                        a.v[i] = a.v[existing];
                        a.v[existing] = c;
                    }
                    placed = true;
                }
        }
        if (!placed && !a.push(c)) {
            freeentry(c);
            oom = true;
            break;
        }
        // Below a junction the flag is handed down and no pair is made. Elsewhere a mount point
        // becomes two entries of the same name, the hidden covered directory and the mounted
        // volume. Here E_HIDDEN alone tells them apart, with no slash added to the name.
        if (ep->e_flags & E_JUNCTIONKIDS) {
            c->e_flags |= E_JUNCTIONKIDS;
        } else if (attrb & NT_OWN_MOUNT) {
            c->e_flags |= E_HIDDEN;
            entry *m = new_child(ep, name, len);
            if (m == nullptr || !a.push(m)) {
                freeentry(m);
                oom = true;
                break;
            }
            m->e_flags |= E_MOUNTED | flags;
            entry_set_attra(m, attra);
            entry_set_attrb(m, attrb & ~NT_OWN_MOUNT);
            m->e_type = c->e_type;
        }
    }
    free_saverec_entry(cont);
    if (oom) {
        // Only the new children go. The directory keeps its old ones and is marked partial, so it
        // can be listed again later. The merge below still runs, because it relinks the children
        // that are left.
        free_new(a, existing);
        Stopexpand = 1;
        ep->e_flags |= E_PARTIAL;
        msg_print(0, 2, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, kp_strerror(ENOMEM));
    } else {
        fill_children_batched(ep, path, a.v + existing, a.count - existing);
    }
    merge_children(ep, a);
    a.release();
}

// The Windows counterpart of unix_lookupname, with the same rule for the result: it may be another
// entry or null, and ep must not be used afterwards. Records are found by name and time without
// file ids.
entry *nt_lookupname(char *path, entry *ep)
{
    int ns = get_client_namespace();
    int hidden = (ep->e_flags & E_HIDDEN) != 0;
    int isroot = strcmp(path, "/") == 0;
    int dir = isroot || entry_isdir(ep) || ends_with_slash(path);
    // With server_lookups set, the converted name goes out without added separators, for
    // directories and hidden entries too.
    int by_server = get_bxr_t_varp()->server_lookups != 0;
    char *name = pathbuf(0);
    index_name(path, name, dir && !by_server, hidden && !by_server);

    int64_t when = lookup_time(ep, 1);
    saverec_entry *sre = nt_fetch(name, when);
    if (Quit) {
        // left set for the caller, which stops its walk
        free_saverec_entry(sre);
        ep->e_flags |= E_PARTIAL;
        return ep;
    }
    if (sre != nullptr && Browse_winclient && isroot && CA(is_vssextattr)(sre->ca)) {
        int64_t newest = newer_generation(sre->rec->sr_savetime);
        if (newest > sre->rec->sr_savetime) {
            saverec_entry *again = nt_fetch(name, newest);
            if (again != nullptr) {
                free_saverec_entry(sre);
                sre = again;
                // The whole session moves to the newer generation, so that lookups made after the
                // root agree with it.
                Browsetime = sre->rec->sr_savetime;
            }
        }
    }

    if (isroot)
        ep->e_flags |= E_NTROOT;
    else if (dir)
        ep->e_flags |= E_NTVOLUME;

    if (sre == nullptr) {
        if (Stopexpand) {
            ep->e_flags |= E_PARTIAL;
            return ep;
        }
        if (isroot && ep->e_child != nullptr) return ep;
        // In Windows client mode a drive letter from A to Z stays in the tree without a record,
        // provided that E_NTVOLUME is its only flag. Any further flag sends it through the usual
        // not-found rule.
        if (Browse_winclient && ep->e_name != nullptr && strlen(ep->e_name) == 1 && ep->e_name[0] >= 'A' &&
            ep->e_name[0] <= 'Z' && ep->e_flags == E_NTVOLUME)
            return ep;
        return not_found(ep, 1, nullptr);
    }

    // The bits known from the parent's listing are saved because the fill overwrites them. They
    // are added back afterwards, so a directory or mount point stays one even if its record does
    // not say so.
    uint32_t attra = entry_get_attra(ep), attrb = entry_get_attrb(ep);
    entry *parent = take_out_version(ep);
    fill_entry(sre->rec, sre->ca, ep);
    entry_set_attra(ep, entry_get_attra(ep) | attra);
    entry_set_attrb(ep, entry_get_attrb(ep) | attrb);
    // The low byte of e_type is the file type; the bits above it are kept.
    if (entry_isdir(ep)) ep->e_type = (ep->e_type & ~(uint64_t)0xff) | ET_DIR;
    if (parent != nullptr) ep = put_back_version(parent, ep);
    if (entry_is_ndmp_ss(ep)) ep->e_flags |= E_NDMP;

    if (ep->e_parent == nullptr && !entry_isdir(ep) && !isroot && ep != Root) {
        errno = 0;
        entry *g = graft_ep(path, ep);
        if (g == nullptr) {
            if (KP_DEBUG_ON(1)) debugprintf("   exit nt_lookupname(%s): graft_ep returns NULL.\n", path);
            if (errno == ENOMEM) Stopexpand = 1;
            freeentry(ep);
            free_saverec_entry(sre);
            return nullptr;
        }
        ep = g;
    }

    if (entry_isdir(ep)) {
        // The delay limit depends on the namespace. As in unix_lookupname, it applies only while a
        // larger expansion runs.
        size_t limit = ns == NS_WIN2 ? INDEXBR_DELAY_SIZE_WIN2 : INDEXBR_DELAY_SIZE;
        if ((ep->e_flags & E_EXPANDING) && sre->rec->sr_size > limit) {
            ep->e_flags |= E_PARTIAL;
            if (KP_DEBUG_ON(2))
                debugprintf("delay `%s' (size %llu)\n", ep->e_name, (unsigned long long)sre->rec->sr_size);
        } else if ((ep->e_flags & E_JUNCTIONKIDS) && (CA(kpattr)(sre->ca) & NT_OWN_MOUNT)) {
            // a junction's target is listed where it lives
        } else if (!Stopexpand) {
            nt_children(ep, path, name, sre->ca, sre->rec->sr_savetime, ns);
        } else {
            ep->e_flags |= E_PARTIAL;
        }
    }
    free_saverec_entry(sre);
    return ep;
}

// Reads the generation attribute of the save set at when and looks for save sets with the same
// value around it. The result is 0 when there is no save set, no such attribute or no match. The
// caller takes only a time newer than the one it has, so 0 changes nothing. ss is freed last,
// since gen was read from it.
static int64_t newer_generation(int64_t when)
{
    const char *client = recover_client != nullptr ? recover_client : "";
    ss_t *ss = fetchss_time(client, when, 0);
    if (ss == nullptr) return 0;
    int64_t newest = 0;
    const char *gen = attrlist_getvalue(ss->ss_al, GENERATION_ATTR);
    if (gen != nullptr) {
        attrlist want = nullptr;
        attrlist_add(&want, GENERATION_ATTR, gen);
        mmdb_range range = {when - GENERATION_WINDOW, when + GENERATION_WINDOW, 0};
        ssr_rslt *res = old_fetchss_range(client, nullptr, want, &range, 0, nullptr, nullptr, 0);
        if (res != nullptr) {
            for (ss_lst *l = res->ss_list; l != nullptr; l = l->next)
                if (l->ss != nullptr && !(l->ss->ss_flags & GENERATION_SKIP) && l->ss->ss_time > newest)
                    newest = l->ss->ss_time;
            __krzm_xdr_free_pointer(xdr_untyped<ssr_rslt, xdr_ssr_rslt>, res);
        }
        attrlist_free(want);
    }
    ss_free(ss);
    return newest;
}

/* ---- application namespaces ---- */

/* Continuations one application listing may follow. */
#define APP_MAX_CONTINUATIONS 10000

/* Where the Exchange texts of the fill say they come from. */
#define EXCH_SOURCE "bxr/browser/indexbr"

namespace
{

/* A descriptor with its application metadata: got through get_app_meta first, then get_bsaattr. */
struct app_descriptor {
    bqbsa_objectdescriptor_t d;
    uint64_t meta[EXT_APPMETA_WORDS];
    // True only when d was decoded. The lookups treat a record without a descriptor as not found.
    bool have = false;
    app_descriptor()
    {
        memset(&d, 0, sizeof d);
        memset(meta, 0, sizeof meta);
    }
    ~app_descriptor()
    {
        // Freeing in the XDR direction needs nothing but x_op. As d starts zeroed, this also works
        // when nothing was decoded.
        XDR f;
        f.x_op = XDR_FREE;
        xdr_bqbsa_objectdescriptor_t(&f, &d);
    }
    // A copy would share the decoded pointers, and both destructors would free them.
    app_descriptor(const app_descriptor &) = delete;
    app_descriptor &operator=(const app_descriptor &) = delete;
};

// Reads n bytes, at most 8, with the highest first: 0x01 0x02 gives 0x0102.
uint64_t be_word(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

/*
** The descriptor of rec. An application-metadata record is unwrapped first
** (rec then holds the inner attributes) and its fixed fields kept as words:
** the carried word, the identifier in three words, the inner type and length.
*/
bool take_descriptor(saverec *rec, app_descriptor &a)
{
    if (rec == nullptr) return false;
    // get_app_meta changes rec to its inner type, hence the second look at sr_catype below. A
    // later call with the same record finds it unwrapped and leaves meta zeroed, so the words must
    // be kept from the first call.
    if (rec->sr_catype == CATYPE_APPMETA) {
        app_metadata_t m;
        memset(&m, 0, sizeof m);
        bool ok = get_app_meta(rec, &m);
        if (ok) {
            a.meta[0] = m.word;
            a.meta[1] = be_word(m.id.bytes, 8);
            a.meta[2] = be_word(m.id.bytes + 8, 8);
            a.meta[3] = be_word(m.id.bytes + 16, 4);
            a.meta[4] = m.catype;
            a.meta[5] = m.cattr_len;
        }
        XDR f;
        f.x_op = XDR_FREE;
        xdr_app_metadata_t(&f, &m);
        // only metadata around a backup-API object makes an entry
        if (!ok || rec->sr_catype != CATYPE_BSA) {
            memset(a.meta, 0, sizeof a.meta);
            return false;
        }
    }
    if (rec->sr_catype != CATYPE_BSA) return false;
    a.have = get_bsaattr(rec, &a.d) != 0;
    return a.have;
}

/* The DOS listing in len bytes at val, or null (dec 0) when they are no listing. */
dosdirentry *decode_listing(const char *val, uint32_t len, int *decoded)
{
    *decoded = 0;
    // *decoded separates two null results: 1 is a valid but empty listing, 0 is data that is no
    // listing. What a failed decode had already allocated is freed here.
    if (val == nullptr || len == 0) return nullptr;
    dosdirentry *list = nullptr;
    XDR x;
    __krzm_xdrmem_create(&x, (char *)val, len, XDR_DECODE);
    if (xdr_dosdirentry(&x, &list))
        *decoded = 1;
    else {
        XDR f;
        f.x_op = XDR_FREE;
        xdr_dosdirentry(&f, &list);
        list = nullptr;
    }
    xdr_destroy(&x);
    return list;
}

void free_listing(dosdirentry *list)
{
    XDR f;
    f.x_op = XDR_FREE;
    xdr_dosdirentry(&f, &list);
}

/* A listing that does not decode makes a directory partial only (its marks stay); a leaf keeps its flags. */
void listing_failed(entry *ep)
{
    if (entry_isdir(ep)) ep->e_flags = E_PARTIAL | (ep->e_flags & (E_MARKED | E_HASMARKS));
}

/* The browse path of an application lookup with one trailing slash. */
void app_dirform(const char *path, char *out)
{
    to_index_path(path, out);
    // Exactly one slash is left at the end: for Exchange "/a" gives "MSEXCH:/a/", and "/" gives
    // "MSEXCH:/" without a second slash.
    size_t n = strlen(out);
    while (n > 1 && out[n - 1] == '/' && out[n - 2] == '/')
        out[--n] = '\0';
    if ((n == 0 || out[n - 1] != '/') && n < PATH_CHARS) {
        out[n++] = '/';
        out[n] = '\0';
    }
}

int ends_with_ci(const char *s, const char *tail)
{
    size_t n = strlen(s), t = strlen(tail);
    return n >= t && strcasecmp(s + n - t, tail) == 0;
}

/* A record of the index at when, or 0; the interrupt rule applied: 0 with *gave_up when the renewal failed.
 */
int app_getlr(const char *name, int64_t when, mlookup_reply *reply, int *gave_up)
{
    *gave_up = 0;
    Quit = 0;
    int found = getlr(name, when, reply);
    // When the renewal works, the record that was found is still returned, but Stopexpand is now
    // set. The lookups then fill the entry and skip its children. When it fails, the reply is
    // freed here and the caller just leaves.
    if (Quit && !renew_after_interrupt()) {
        if (found) __krzm_xdr_free(xdr_untyped<mlookup_reply, xdr_mlookup_reply>, reply);
        memset(reply, 0, sizeof *reply);
        *gave_up = 1;
        return 0;
    }
    return found;
}

void free_reply(mlookup_reply *reply)
{
    __krzm_xdr_free(xdr_untyped<mlookup_reply, xdr_mlookup_reply>, reply);
    memset(reply, 0, sizeof *reply);
}

/* The not-found rule of the MSSQL and MEDITECH lookups: the entry, or null when it was dropped. */
entry *drop_not_found(entry *ep)
{
    if (Stopexpand) {
        ep->e_flags |= E_PARTIAL;
        return ep;
    }
    // A directory that was looked up earlier keeps its data when the index has no record for this
    // time. Anything else is dropped, and ep must not be used after a null.
    if (entry_isdir(ep) && ep->e_savetime != 0) return ep;
    drop_unindexed_entry(ep);
    return nullptr;
}

/* Grafts an entry without a parent under its path; null when that failed (the entry is freed). */
entry *app_graft(char *path, entry *ep)
{
    if (ep->e_parent != nullptr || ep == Root || strcmp(ep->e_name != nullptr ? ep->e_name : "", "/") == 0)
        return ep;
    errno = 0;
    entry *g = graft_ep(path, ep);
    if (g == nullptr) {
        if (errno == ENOMEM) Stopexpand = 1;
        freeentry(ep);
    }
    return g;
}

/* Whether name is the hidden Exchange container: "#QWX-cnt#\" or "#QWX-cnt#" + 4 hexadecimal digits + "\". */
int is_exch_container(const char *name)
{
    static const char head[] = "#QWX-cnt#";
    size_t h = sizeof head - 1;
    if (strncmp(name, head, h) != 0) return 0;
    const char *p = name + h;
    if (strcmp(p, "\\") == 0) return 1;
    // Stops at the first character that is no hexadecimal digit, the terminator included, so a
    // short name is not read past its end.
    for (int i = 0; i < 4; i++)
        if (!isxdigit((unsigned char)p[i])) return 0;
    return strcmp(p + 4, "\\") == 0;
}

/* The Exchange class of ep from its name, its parent's class and its resource type. */
int exch_class(entry *ep, const char *objpath, const char *restype)
{
    const char *name = ep->e_name != nullptr ? ep->e_name : "";
    if (ep->e_parent == nullptr && (strcmp(name, "/") == 0 || ep == Root)) return 0;
    if (is_exch_container(name)) {
        ep->e_flags |= E_HIDDEN;
        return 49;
    }
    if (ep->e_parent == nullptr) return -1;
    // The class of the parent decides, so parents must have been classified before their children.
    // For example, the root is 0, its child "Information Store" is 22, the groups below that are
    // 31, and a store below a group is 33, 34 or 32 by its resource type. An unknown combination
    // gives -1.
    int pc = entry_get_level(ep->e_parent);
    int dir = entry_isdir(ep);
    switch (pc) {
    case 0: {
        static const struct {
            const char *name;
            int cls;
        } top[] = {{"Information Store", 22},        {"Private Mailboxes", 23},
                   {"Public Folder Trees", 24},      {"Key Management Service", 25},
                   {"Site Replication Service", 26}, {"Snapshot", 28}};
        for (const auto &t : top)
            if (strcmp(name, t.name) == 0) return t.cls;
        return 27;
    }
    case 22:
    case 25:
    case 26:
    case 27:
    case 28:
        return 31;
    case 23:
        return 35;
    case 24:
        return 38;
    case 31:
        // The suffix goes before the resource type, so a log file inside a group is 48 whatever
        // its type says.
        if (ends_with_ci(objpath, ".log")) return 48;
        if (restype != nullptr && strcmp(restype, "DbPrivate") == 0) return 33;
        if (restype != nullptr && strcmp(restype, "DbPublic") == 0) return 34;
        return 32;
    case 32:
        if (ends_with_ci(objpath, ".edb")) return 45;
        if (ends_with_ci(objpath, ".stm")) return 46;
        if (ends_with_ci(objpath, ".pat")) return 47;
        return entry_get_level(ep);
    case 35:
    case 37:
        return dir ? 37 : 41;
    case 36:
        return dir ? 36 : 42;
    case 38:
        return 36;
    default:
        return -1;
    }
}

/* Whether a child of dir already stands for the listed name (len characters, slash kept when a directory). */
entry *listed_child(entry *dir, const char *name, size_t len, int isdir)
{
    for (entry *c = dir->e_child; c != nullptr; c = c->e_next) {
        if (c->e_name == nullptr) continue;
        size_t cl = strlen(c->e_name);
        if (cl == len && strncasecmp(c->e_name, name, len) == 0) return c;
        if (isdir && cl <= len && strncmp(c->e_name, name, cl) == 0) return c;
    }
    return nullptr;
}

/*
** The children of an application directory from the listing its record
** carries: a continuation is followed (the rest of the list read from its own
** record), "." and ".." are skipped, and a name some child already stands for
** makes none. For MSSQL, listed directories are skipped and a name that an
** entry not yet looked up already has is reported.
*/
void app_children(entry *ep, const char *dirpath, dosdirentry *list, int64_t when, int mssql)
{
    dosdirentry *cont = nullptr;
    // Holds the continuation names already read. A name that comes up twice, or one too many of
    // them, ends the listing and leaves the directory partial.
    std::set<std::string> followed;
    for (dosdirentry *d = list; d != nullptr;) {
        const char *name = d->name;
        if (name != nullptr && name[0] == '/' && name[1] != '/') {
            // an index whose continuations lead round in a circle must not hold the browse forever
            if (followed.size() >= APP_MAX_CONTINUATIONS || !followed.insert(name).second) {
                msg_print(16236, 2, MSG_DEST_STDERR, "Could not find directory continuation %s\n",
                          STX_KIND_TEXT, name);
                ep->e_flags |= E_PARTIAL;
                break;
            }
            // the rest of the list lies in the record of the continuation
            int was = Quit;
            Quit = 0;
            if (KP_DEBUG_ON(5)) debugprintf("bsa_lookupname #3 - set Quit=%s\n", was ? "TRUE" : "FALSE");
            dosdirentry *next = read_dir_continuation(dirpath, name, when);
            if (KP_DEBUG_ON(5)) debugprintf("bsa_lookupname #4 - set Quit=%s\n", Quit ? "TRUE" : "FALSE");
            if (Quit) {
                free_listing(next);
                if (!renew_after_interrupt()) exit(-1);
                Stopexpand = 1;
                ep->e_flags |= E_PARTIAL;
                break;
            }
            Quit = was;
            // Only lists read in this function are freed here; the first one stays with the
            // caller. name may lie in the list being freed, so it is not used after this line.
            free_listing(cont);
            cont = next;
            d = next;
            continue;
        }
        // Moved on before the tests below, so that each continue goes to the next name.
        d = d->next;
        if (name == nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        size_t len = strlen(name);
        int isdir = len > 1 && name[len - 1] == '/';
        size_t clen = isdir ? len - 1 : len;
        if (mssql && isdir) continue;
        entry *have = listed_child(ep, name, clen, isdir);
        if (have != nullptr) {
            if (mssql && have->e_savetime == 0 && Vflag > 1)
                msg_print(16230, 2, MSG_DEST_STDERR, "Found existing non-expanded entry for %s%s\n",
                          STX_KIND_TEXT, dirpath, STX_KIND_TEXT, name);
            continue;
        }
        if (!usable_name(name, clen)) continue;
        entry *c = new_child(ep, name, clen);
        if (c == nullptr) {
            msg_print(16229, 2, MSG_DEST_STDERR, "malloc of directory list failed\n");
            ep->e_flags |= E_PARTIAL;
            break;
        }
        if (isdir) {
            entry_set_attra(c, entry_get_attra(c) | NT_ATTR_DIRECTORY);
            entry_set_attrb(c, entry_get_attrb(c) | NT_OWN_DIRECTORY);
        }
        // Each child is inserted at its sorted place at once, so a listing that breaks off keeps
        // the children made so far.
        dirsortadd(ep, c);
    }
    free_listing(cont);
}

} // namespace

/* ---- application-namespace converters ---- */

char *mssql_to_browse(const char *text, char *buf)
{
    // Takes the text after the first colon, gives it a leading slash and puts a slash after each
    // dot that has none: "MSSQL:db.file" becomes "/db./file". Without a colon the result is null,
    // unlike in the other converters; to_browse_path turns that into an empty text.
    static char own[BROWSE_PATH_SIZE];
    out_text o(buf != nullptr ? buf : own);
    const char *colon = text != nullptr ? strchr(text, ':') : nullptr;
    if (colon == nullptr) {
        msg_print(16247, 2, MSG_DEST_STDERR, "Malformed MSSQL path\n");
        return nullptr;
    }
    const char *p = colon + 1;
    if (*p != '/') o.put('/');
    for (; *p != '\0'; p++) {
        o.put(*p);
        if (*p == '.' && p[1] != '/') o.put('/');
    }
    return o.buf;
}

char *mssql_to_index(const char *path, char *buf)
{
    // Slashes between components are written as "./": "/db/file" becomes "MSSQL:/db./file". The
    // first slash stays plain, and so does one before "<" or after ">": "/db/<x>/f" becomes
    // "MSSQL:/db/<x>/f". A null or empty path gives the prefix alone.
    static char own[BROWSE_PATH_SIZE];
    out_text o(buf != nullptr ? buf : own);
    o.puts("MSSQL:");
    if (path == nullptr || path[0] == '\0') return o.buf;
    o.put(path[0]);
    for (const char *p = path + 1; *p != '\0'; p++) {
        if (*p == '/' && p[1] != '<' && p[-1] != '>') {
            o.puts("./");
            continue;
        }
        o.put(*p);
    }
    return o.buf;
}

/* The text after the first ':', or "" with the message when there is none. */
static char *after_colon(const char *text, char *buf, int msgid, const char *form)
{
    // For Exchange, "MSEXCH:/a" gives "/a". The prefix itself is not checked, only that there is a
    // colon; a null text counts as malformed.
    out_text o(buf);
    const char *colon = text != nullptr ? strchr(text, ':') : nullptr;
    if (colon == nullptr) {
        msg_print(msgid, 2, MSG_DEST_STDERR, form);
        return o.buf;
    }
    o.puts(colon + 1);
    return o.buf;
}

static char *with_prefix(const char *prefix, const char *path, char *buf)
{
    // A null path gives the prefix alone. path must not be the result buffer, which is emptied
    // first.
    out_text o(buf);
    o.puts(prefix);
    if (path != nullptr) o.puts(path);
    return o.buf;
}

char *exch_to_browse(const char *text, char *buf)
{
    static char own[BROWSE_PATH_SIZE];
    return after_colon(text, buf != nullptr ? buf : own, 16246, "Malformed exchange path\n");
}

char *exch_to_index(const char *path, char *buf)
{
    static char own[BROWSE_PATH_SIZE];
    return with_prefix("MSEXCH:", path, buf != nullptr ? buf : own);
}

char *notes_to_index(const char *path, char *buf)
{
    static char own[BROWSE_PATH_SIZE];
    return with_prefix("NOTES:", path, buf != nullptr ? buf : own);
}

char *medi_to_browse(const char *text, char *buf)
{
    static char own[BROWSE_PATH_SIZE];
    return after_colon(text, buf != nullptr ? buf : own, 47428, "Malformed MEDITECH path\n");
}

char *medi_to_index(const char *path, char *buf)
{
    static char own[BROWSE_PATH_SIZE];
    return with_prefix("MEDI:", path, buf != nullptr ? buf : own);
}

/* ---- backup-API lookup (namespaces 6, 7 and 8) ---- */

entry *bsa_lookupname(char *path, entry *ep)
{
    if (path == nullptr || ep == nullptr) return nullptr;
    int ns = get_client_namespace();
    int exch_or_notes = ns == NS_MSEXCH || ns == NS_NOTES;
    char *name = pathbuf(0);
    app_dirform(path, name);
    // Exchange and NOTES entries are read as of their parent's save time, other namespaces at the
    // browse time.
    int64_t when = exch_or_notes ? lookup_time(ep, 0) : Browsetime;

    mlookup_reply reply;
    int gave_up = 0;
    int found = app_getlr(name, when, &reply, &gave_up);
    if (gave_up) return nullptr;
    if (!found && exch_or_notes && !Stopexpand) {
        char *echo = pathbuf(6);
        snprintf(echo, BROWSE_PATH_SIZE, "<*QC*>%s%s", msg_lit_create(16228, "Not found: "), path);
        expand_check(echo, ep);
    }
    app_descriptor a;
    if (found) take_descriptor(reply.rec, a);
    // A record without a backup-API descriptor counts as not found. After a stop the entry is not
    // dropped, since the missing answer may be due to the interrupt.
    if (!a.have) {
        free_reply(&reply);
        if (Stopexpand) {
            if (exch_or_notes) return nullptr;
            ep->e_flags |= E_PARTIAL;
            return ep;
        }
        return not_found(ep, 0, nullptr);
    }

    entry *parent = take_out_version(ep);
    fill_entry(reply.rec, nullptr, ep);
    if (parent != nullptr) ep = put_back_version(parent, ep);
    ep = app_graft(path, ep);
    if (ep == nullptr) {
        free_reply(&reply);
        return nullptr;
    }
    const char *objpath = a.d.objectname.path_name != nullptr ? a.d.objectname.path_name : "";
    // Comes after the graft because the class depends on the parent, which an entry without one
    // gets only there.
    if (ns == NS_MSEXCH) entry_set_level(ep, exch_class(ep, objpath, a.d.resourcetype));

    if (Stopexpand) {
        if (entry_isdir(ep)) ep->e_flags |= E_PARTIAL;
        free_reply(&reply);
        return ep;
    }
    int decoded = 0;
    dosdirentry *list = decode_listing(a.d.private_val, a.d.private_len, &decoded);
    if (decoded) {
        app_children(ep, path, list, reply.rec->sr_savetime, 0);
        free_listing(list);
    } else if (ns == NS_MSEXCH && a.d.private_len != 0 && !ends_with_slash(objpath)) {
        // an item's own opaque record, not a listing
    } else {
        listing_failed(ep);
        if (ns == NS_MSEXCH && KP_DEBUG_ON(2)) {
            if (a.d.description != nullptr)
                debugprintf("%s(%d) Error in MSEXCH index opaque data. len=%d\ndescription=%s\n type=%d\n",
                            EXCH_SOURCE, 2967, (int)a.d.private_len, a.d.description, (int)a.d.objecttype);
            else
                debugprintf("%s(%d) Error in MSEXCH index opaque data. len=%d\ndescription=NULL\n type=%d\n",
                            EXCH_SOURCE, 2970, (int)a.d.private_len, (int)a.d.objecttype);
        }
    }
    free_reply(&reply);
    return ep;
}

/* The root of an Exchange tree is shown by its product name, without its snapshots. */
static entry *exch_root_fixup(entry *ep)
{
    // Runs on each result of an Exchange lookup, null included, and changes only the root. The old
    // name is freed only once the new one exists, so a shortage of memory leaves the root as it
    // was.
    if (ep == nullptr || ep->e_name == nullptr) return ep;
    // a root looked up again has its shown name already
    if (strcmp(ep->e_name, "/") != 0 && !(ep == Root && strcmp(ep->e_name, "Microsoft Exchange Server") == 0))
        return ep;
    char *shown = strdup("Microsoft Exchange Server");
    if (shown == nullptr) return ep;
    free(ep->e_name);
    ep->e_name = shown;
    // When the first child is named "Directory", the whole child list is dropped. Otherwise only
    // children named "Snapshot" are removed.
    if (ep->e_child != nullptr && ep->e_child->e_name != nullptr &&
        strcmp(ep->e_child->e_name, "Directory") == 0) {
        free_entries(&ep->e_child);
        ep->e_lastpos = nullptr;
        return ep;
    }
    for (entry **l = &ep->e_child; *l != nullptr;) {
        entry *c = *l;
        if (c->e_name != nullptr && strcmp(c->e_name, "Snapshot") == 0) {
            *l = c->e_next;
            // Cut off from its siblings before it is freed, as those stay in the tree.
            c->e_next = nullptr;
            free_entries(&c->e_child);
            freeentry(c);
            ep->e_lastpos = nullptr;
        } else {
            l = &c->e_next;
        }
    }
    return ep;
}

/* ---- MSSQL lookup (namespace 5) ---- */

/* Components of a browse path plus one: the root 1, a database 2, the two levels below 3 and 4. */
static int mssql_level(const char *path)
{
    // "/" gives 1, "/db" gives 2 and "/db/fg/file" gives 4. Repeated and trailing slashes do not
    // count.
    int n = 0;
    for (const char *p = path; *p != '\0';) {
        while (*p == '/')
            p++;
        if (*p == '\0') break;
        n++;
        while (*p != '\0' && *p != '/')
            p++;
    }
    return n + 1;
}

// Works by the depth of the path: the root, databases and the level below them are directories,
// level 4 holds the files, and anything deeper is refused and dropped. Records are read at
// Browsetime, not at the parent's save time. The result may differ from ep or be null.
entry *mssql_lookupname(char *path, entry *ep)
{
    if (path == nullptr || ep == nullptr) return nullptr;
    int level = mssql_level(path);
    char *own = pathbuf(7);
    kp_strlcpy(own, path, BROWSE_PATH_SIZE);
    char *name = pathbuf(0);
    if (level == 1) {
        ep->e_flags |= E_NTROOT;
        entry_set_level(ep, 1);
        entry_set_attra(ep, entry_get_attra(ep) | NT_ATTR_DIRECTORY);
        entry_set_attrb(ep, entry_get_attrb(ep) | NT_OWN_DIRECTORY);
    } else if (level == 2 || level == 3) {
        size_t n = strlen(own);
        // The slash must go before the conversion, since mssql_to_index would write it as "./":
        // "/db/" would give "MSSQL:/db./" instead of "MSSQL:/db".
        if (n > 1 && own[n - 1] == '/') own[n - 1] = '\0';
    } else if (level != 4) {
        to_index_path(own, name);
        msg_print(16235, 2, MSG_DEST_STDERR, "Lookup of invalidate entry: %s\n", STX_KIND_TEXT, name);
        drop_unindexed_entry(ep);
        return nullptr;
    }
    to_index_path(own, name);
    int si = get_bxr_t_varp()->si_mode != 0;

    mlookup_reply reply;
    int gave_up = 0;
    int found = app_getlr(name, Browsetime, &reply, &gave_up);
    if (gave_up) return nullptr;
    app_descriptor a;
    if (found) take_descriptor(reply.rec, a);
    int fake = 0;
    saverec empty;
    memset(&empty, 0, sizeof empty);
    if (!a.have) {
        free_reply(&reply);
        if (Stopexpand) {
            ep->e_flags |= E_PARTIAL;
            return ep;
        }
        if (entry_isdir(ep) && ep->e_savetime != 0) return ep;
        // Without a record only level 3, and level 2 outside si mode, go on as a fake object. The
        // root, the files and databases in si mode need a record of their own and are dropped.
        if ((level == 2 && si) || level == 1 || level == 4) {
            drop_unindexed_entry(ep);
            return nullptr;
        }
        // a database or file group the index knows only by its listing: a fake object
        fake = 1;
        a.d.objectname.path_name = strdup(name);
    }

    saverec *rec = fake ? &empty : reply.rec;
    entry *parent = take_out_version(ep);
    if (fake) {
        ep->e_offset = ep->e_length = 0;
        ep->e_savetime = 0;
    } else {
        fill_entry(rec, nullptr, ep);
    }
    // The fill decodes the record a second time, after it has been unwrapped, and no longer sees
    // the metadata words. They are copied here from the first decode; for a fake object they are
    // all 0.
    if (entry_ext_whole(ep)) memcpy(ep->e_ext->ext_appmeta, a.meta, sizeof a.meta);
    entry_set_level(ep, level);
    if (level <= 3) {
        entry_set_attra(ep, entry_get_attra(ep) | NT_ATTR_DIRECTORY);
        entry_set_attrb(ep, entry_get_attrb(ep) | NT_OWN_DIRECTORY);
    }
    if (parent != nullptr) ep = put_back_version(parent, ep);
    ep = app_graft(path, ep);
    if (ep == nullptr) {
        free_reply(&reply);
        return nullptr;
    }

    // the listing of a database or file group is kept under its directory form
    mlookup_reply dirreply;
    memset(&dirreply, 0, sizeof dirreply);
    app_descriptor dirdesc;
    app_descriptor *listing = &a;
    if ((level == 2 && !si) || level == 3) {
        char *dirname = pathbuf(8);
        app_dirform(own, dirname);
        int dir_found = app_getlr(dirname, Browsetime, &dirreply, &gave_up);
        if (gave_up) {
            free_reply(&reply);
            return nullptr;
        }
        int dec = 0;
        if (dir_found && take_descriptor(dirreply.rec, dirdesc)) {
            // Decoded only to learn whether the directory record holds a usable listing, and freed
            // at once. The list is read again below from the descriptor chosen here; without a
            // usable one, the entry's own record is used.
            dosdirentry *probe = decode_listing(dirdesc.d.private_val, dirdesc.d.private_len, &dec);
            free_listing(probe);
        }
        if (dec) {
            listing = &dirdesc;
            if (fake) ep->e_flags |= E_FAKE;
            // A database takes over the mark of the root, so that marking the root also covers
            // databases listed after it.
            if (level == 2 && ep->e_parent != nullptr) ep->e_flags |= ep->e_parent->e_flags & E_MARKED;
        } else if (fake) {
            // Neither a record nor a listing exists, so the name stands for nothing in the index
            // and the fake entry is removed.
            free_reply(&dirreply);
            free_reply(&reply);
            drop_unindexed_entry(ep);
            return nullptr;
        }
    }

    if (Stopexpand) {
        if (entry_isdir(ep)) ep->e_flags |= E_PARTIAL;
    } else {
        int decoded = 0;
        dosdirentry *list = decode_listing(listing->d.private_val, listing->d.private_len, &decoded);
        if (decoded) {
            // A fake object has no save time of its own, so its continuations are looked up at the
            // browse time.
            app_children(ep, own, list, ep->e_savetime != 0 ? ep->e_savetime : Browsetime, 1);
            free_listing(list);
        } else {
            listing_failed(ep);
        }
    }
    free_reply(&dirreply);
    free_reply(&reply);
    return ep;
}

/* ---- MEDITECH lookup (namespace 11) ---- */

entry *medi_lookupname(char *path, entry *ep)
{
    if (path == nullptr || ep == nullptr) {
        fprintf(stderr, "medi_lookupname invalid arguments.\n");
        return nullptr;
    }
    // Differs from the backup-API lookups in that the listing and the object data come straight
    // from the record's attributes, without a descriptor around them.
    char *name = pathbuf(0);
    app_dirform(path, name);
    mlookup_reply reply;
    int gave_up = 0;
    int found = app_getlr(name, lookup_time(ep, 0), &reply, &gave_up);
    if (gave_up) return nullptr;
    if (!found) return drop_not_found(ep);

    saverec *rec = reply.rec;
    entry *parent = take_out_version(ep);
    fill_entry(rec, nullptr, ep);
    if (parent != nullptr) ep = put_back_version(parent, ep);
    ep = app_graft(path, ep);
    if (ep == nullptr) {
        free_reply(&reply);
        return nullptr;
    }
    // Renamed only after the fill, because medi_fillentry recognises the root, level 1, by the
    // name "/".
    if (ep->e_name != nullptr && strcmp(ep->e_name, "/") == 0) {
        char *shown = strdup("Coherency Groups");
        if (shown != nullptr) {
            free(ep->e_name);
            ep->e_name = shown;
        }
    }
    unsigned long magic = rec->sr_catype;
    if (magic == CATYPE_MEDI_DIR) {
        if (Stopexpand) {
            ep->e_flags |= E_PARTIAL;
        } else {
            int decoded = 0;
            dosdirentry *list = decode_listing(rec->clientattr_val, rec->clientattr_len, &decoded);
            if (decoded) {
                app_children(ep, path, list, rec->sr_savetime, 0);
                free_listing(list);
            } else {
                ep->e_flags |= E_PARTIAL;
            }
        }
    } else if (magic == CATYPE_MEDI_OBJ1 || magic == CATYPE_MEDI_OBJ2 || magic == CATYPE_MEDI_OBJ3) {
        medi_object *o = (medi_object *)calloc(1, sizeof *o);
        // A failed allocation and a failed decode are reported alike and leave the entry without
        // object data. On success the object is handed to the entry and not freed here.
        if (o == nullptr || !decode_magic_data(magic, rec->clientattr_val, rec->clientattr_len, o)) {
            free(o);
            msg_print(103558, 2, MSG_DEST_STDERR, "decode_magic_data failed\n");
        } else {
            entry_set_medi(ep, o);
        }
    }
    free_reply(&reply);
    return ep;
}

/* ---- fill branches of the application namespaces ---- */

void bsa_fillentry(idxrec6 *rec, entry *ep)
{
    if (rec == nullptr || ep == nullptr) return;
    app_descriptor a;
    // The record is decoded anew here, because the fill hook passes only the record and not the
    // descriptor that the lookup already has. A record that is no backup-API object leaves the
    // entry as it is.
    if (!take_descriptor(rec, a)) return;
    const bqbsa_objectdescriptor_t &d = a.d;
    int ns = bsa_decode_namespace(&d);
    // an owner this client does not know keeps the entry in the session's namespace
    if (ns != 0) ep->e_namespace = (uint32_t)ns;
    if (d.objecttype == 3) {
        entry_set_attra(ep, entry_get_attra(ep) | NT_ATTR_DIRECTORY);
        entry_set_attrb(ep, entry_get_attrb(ep) | NT_OWN_DIRECTORY);
    }
    // The size comes in two 32-bit halves; left 1 and right 0 give 4294967296. The cast must come
    // before the shift, or the upper half would be lost.
    ep->e_size = ((uint64_t)d.size.left << 32) | d.size.right;
    const char *objpath = d.objectname.path_name != nullptr ? d.objectname.path_name : "";
    // the MSSQL and Exchange records are kept in the whole extension
    entry_ext *x = (ns == NS_MSSQL || ns == NS_MSEXCH) && entry_ext_whole(ep) ? ep->e_ext : nullptr;
    if (ns == NS_MSSQL && x != nullptr) {
        bqbsa_copyid_t id = {0, 0};
        XDR xd;
        __krzm_xdrmem_create(&xd, rec->fileid_val != nullptr ? rec->fileid_val : (char *)"", rec->fileid_len,
                             XDR_DECODE);
        // A missing or undecodable copy id is stored as 0, so that half-read values do not reach
        // the entry.
        if (rec->fileid_val == nullptr || !xdr_bqbsa_copyid_t(&xd, &id)) id.left = id.right = 0;
        xdr_destroy(&xd);
        x->ext_copyid = ((uint64_t)id.left << 32) | id.right;
        entry_set_objinfo(ep, d.objectinfo);
        x->ext_copykind = d.copytype == 4 ? 2 : 1;
    }
    if (ns != NS_MSEXCH) return;
    if (KP_DEBUG_ON(5)) debugprintf("%s(%d) looking for opaque data %s \n", EXCH_SOURCE, 4983, objpath);
    if (d.private_len == 0 || d.private_val == nullptr) return;
    if (d.objecttype == 3 && d.description != nullptr) {
        MSEXCH_FolderProps *p = (MSEXCH_FolderProps *)calloc(1, sizeof *p);
        if (p == nullptr) {
            msg_print(0, 2, MSG_DEST_STDERR, "%s(%d) allocation for folder properties failed\n",
                      STX_KIND_TEXT, EXCH_SOURCE, STX_KIND_INT, "5004");
            return;
        }
        entry_set_folderprops(ep, p);
    } else if (d.objecttype == 4 || d.objecttype == 2) {
        // A path with a trailing slash names a container, so its data cannot be an item's record
        // and is refused before any decode.
        if (d.objecttype == 4 && ends_with_slash(objpath)) {
            msg_print(0, 2, MSG_DEST_STDERR, "%s(%d)xdr_MSEXCH_Opaque failed\n", STX_KIND_TEXT, EXCH_SOURCE,
                      STX_KIND_INT, "5052");
            return;
        }
        MSEXCH_Opaque *o = (MSEXCH_Opaque *)calloc(1, sizeof *o);
        if (o == nullptr) {
            msg_print(0, 2, MSG_DEST_STDERR, "%s(%d) malloc for opaque data failed\n", STX_KIND_TEXT,
                      EXCH_SOURCE, STX_KIND_INT, d.objecttype == 4 ? "4993" : "5035");
            return;
        }
        if (!decode_exch_opaque(d.private_val, d.private_len, o)) {
            free(o);
            msg_print(0, 2, MSG_DEST_STDERR, "%s(%d)xdr_MSEXCH_Opaque failed\n", STX_KIND_TEXT, EXCH_SOURCE,
                      STX_KIND_INT, "5052");
            return;
        }
        if (KP_DEBUG_ON(5))
            debugprintf("%s(%d) Processing opaque data success %s \n", EXCH_SOURCE, 5054, objpath);
        if (d.objecttype == 4) {
            entry_set_exchopaque(ep, o);
        } else {
            // a folder's record is only checked
            exch_opaque_clear(o);
            free(o);
        }
    }
}

void medi_fillentry(idxrec6 *rec, entry *ep)
{
    if (rec == nullptr || ep == nullptr) return;
    if (KP_DEBUG_ON(5)) debugprintf("%s(%s)\n", __func__, ep->e_name);
    if (rec->clientattr_len == 0 || rec->clientattr_val == nullptr) {
        fprintf(stderr, "medi_fillentry invalid arguments.\n");
        return;
    }
    // The extension is allocated in the size of this namespace. If that fails, expansion stops and
    // the entry keeps only what indexbr_fillentry had set before.
    if (ep->e_ext == nullptr) {
        ep->e_ext = (entry_ext *)calloc(1, entry_ext_size(NS_MEDITECH));
        if (ep->e_ext == nullptr) {
            Stopexpand = 1;
            return;
        }
    }
    ep->e_namespace = NS_MEDITECH;
    ep->e_size = rec->sr_size;
    ep->e_mtime = rec->sr_savetime;
    ep->e_ctime = 0;
    unsigned long magic = rec->sr_catype;
    // The level follows from the record type: 3 for an object, 1 for the root directory, 2 for
    // another directory and -1 for anything else.
    if (magic == CATYPE_MEDI_OBJ1 || magic == CATYPE_MEDI_OBJ2 || magic == CATYPE_MEDI_OBJ3) {
        entry_set_level(ep, 3);
    } else if (magic == CATYPE_MEDI_DIR) {
        entry_set_attra(ep, entry_get_attra(ep) | NT_ATTR_DIRECTORY);
        entry_set_attrb(ep, entry_get_attrb(ep) | NT_OWN_DIRECTORY);
        entry_set_level(ep, ep->e_name != nullptr && strcmp(ep->e_name, "/") == 0 ? 1 : 2);
    } else {
        entry_set_level(ep, -1);
    }
    if (KP_DEBUG_ON(5)) debugprintf("   exit medi_fillentry(%s)\n", ep->e_name);
}

/* ---- dispatch ---- */

entry *indexbr_lookupname(char *path, entry *ep)
{
    // The entry point of all lookups, installed as the lookup hook. The namespace of the session
    // chooses the function, not that of the entry. Callers must go on with the result, as ep may
    // have been freed or replaced; null means that there is no entry to show.
    if (ep == nullptr || path == nullptr) return nullptr;
    expand_check(path, ep);
    // The entry is taken to be complete from here on. Each lookup sets the flag again when it had
    // to leave something out.
    ep->e_flags &= ~E_PARTIAL;
    errno = 0;
    int ns = get_client_namespace();
    if (ns == NS_WIN && (ep->e_flags & E_NOLOOKUP)) {
        // Such an entry is not looked up at all. A volume that is not a mounted one stays partial,
        // which shows that its contents were not read.
        if ((ep->e_flags & (E_NTVOLUME | E_MOUNTED)) == E_NTVOLUME) ep->e_flags |= E_PARTIAL;
        return ep;
    }
    switch (ns) {
    case NS_UNIX:
        return unix_lookupname(path, ep);
    case NS_WIN:
    case NS_WIN2:
        return nt_lookupname(path, ep);
    case NS_MSSQL:
        return mssql_lookupname(path, ep);
    case NS_MSEXCH:
        return exch_root_fixup(bsa_lookupname(path, ep));
    case NS_NOTES:
        return bsa_lookupname(path, ep);
    case NS_SYBASE:
        // its index names need a server name that nothing here sets: not offered
        err_free(no_sybase_browsing());
        return nullptr;
    case NS_MEDITECH:
        return medi_lookupname(path, ep);
    default:
        return ep;
    }
}

/* ---- fill ---- */

static uint64_t unix_size(const uca *ca)
{
    // A 32-bit size of 0xffffffff means that it does not fit and the extension must be used. The
    // result is all ones when the size cannot be determined.
    const unixattr &ua = ca->u.ux.ua;
    if (ua.ext.exttype == 6) return ua.ext.size64;
    if (ua.ext.exttype == 8) {
        if (ua.size == 0xffffffffu) return ua.ext.size64;
        // The extension holds both halves of the size in either order, and the 32-bit size tells
        // which is the low one. With size 0x10, size64 0x10 and value 1 the result is 0x100000010.
        // If neither half matches, the size is unknown.
        uint32_t a = (uint32_t)ua.ext.size64, b = (uint32_t)ua.ext.value;
        if (a == ua.size) return ((uint64_t)b << 32) | ua.size;
        if (b == ua.size) return ((uint64_t)a << 32) | ua.size;
        return (uint64_t)-1;
    }
    if (ua.size == 0xffffffffu) return (uint64_t)-1;
    return ua.size;
}

/* Gives ep the whole extension record when the client namespace made it a short one or none. */
static int full_ext(entry *ep)
{
    // On 0 unix_fill and nt_fill return at once. The entry then has its offset, length and save
    // time from indexbr_fillentry but no file attributes.
    return entry_ext_whole(ep);
}

static void unix_fill(idxrec6 *rec, uca *ca, entry *ep)
{
    (void)rec;
    if (!full_ext(ep)) return;
    ep->e_namespace = NS_UNIX;
    const unixattr &ua = ca->u.ux.ua;
    ep->e_type = CA(type)(ca);
    ep->e_size = unix_size(ca);
    entry_set_mode(ep, CA(mode)(ca));
    entry_set_nlink(ep, CA(nlink)(ca));
    entry_set_uid(ep, CA(uid)(ca));
    entry_set_gid(ep, CA(gid)(ca));
    entry_set_blocks(ep, CA(blocks)(ca));
    ep->e_mtime = CA(mtime)(ca);
    ep->e_ctime = CA(ctime)(ca);
    entry_set_atime(ep, CA(atime)(ca));
    entry_set_fileid(ep, CA(fileid)(ca));
    // A file system id of 0 in the plain Unix layout means that none was recorded. The id that the
    // entry took over from its directory is then kept.
    if (ca->catype == UCA_FSATTR || ua.fsid != 0) entry_set_fsid(ep, CA(fsid)(ca));
    int ft = (int)(ep->e_type & 0xff);
    // For device nodes e_size carries the device number instead of a length.
    if (ft == ET_BLK || ft == ET_CHR) ep->e_size = CA(rdev)(ca);
    if (CA(exttype)(ca) == 2 || (ft == ET_LNK && CA(symlink_path)(ca) != nullptr)) {
        char *link = CA(symlink_path)(ca);
        if (link != nullptr) {
            free(ep->e_link);
            ep->e_link = link;
            // The link text now belongs to the entry. It is cleared in ca so that freeing the
            // record does not free it a second time.
            ca->u.ux.ua.ext.path = nullptr;
        }
    }
}

static void nt_fill(idxrec6 *rec, uca *ca, entry *ep)
{
    if (KP_DEBUG_ON(5)) debugprintf("nt_fillentry(%s)\n", ep->e_name);
    if (!full_ext(ep)) return;
    ep->e_namespace = NS_WIN;
    uint32_t attra = CA(ntattr)(ca), attrb = CA(kpattr)(ca);
    entry_set_attra(ep, attra);
    entry_set_attrb(ep, attrb);
    ep->e_size = CA(size)(ca);
    ep->e_mtime = CA(mtime)(ca);
    ep->e_ctime = CA(ctime)(ca);
    ep->e_type = (ep->e_type & ~(uint64_t)0xff) |
                 ((attra & NT_ATTR_DIRECTORY) || (attrb & NT_OWN_DIRECTORY) ? ET_DIR : ET_REG);
    unsigned long magic = rec->sr_catype;
    // These older record types name the save module that wrote the data, and the flags are taken
    // from that name. The newer ones carry the same facts as attribute bits.
    if (magic == CATYPE_ODOS_2 || magic == CATYPE_ODOS_3 || magic == CATYPE_ODOS_1) {
        const char *mod = rec->sr_ar != nullptr ? rec->sr_ar->ar_name : nullptr;
        if (mod != nullptr && strcmp(mod, "pw1") == 0) ep->e_flags |= E_PW1;
        if (mod != nullptr && strcmp(mod, "pw2") == 0) ep->e_flags |= E_PW2;
        if (mod != nullptr && strcmp(mod, "compressasm") == 0) ep->e_flags |= E_COMPRESSED;
    } else {
        if (attrb & NT_OWN_COMPRESSED) ep->e_flags |= E_COMPRESSED;
        if (attrb & NT_OWN_PW1) ep->e_flags |= E_PW1;
        if (attrb & NT_OWN_PW2) ep->e_flags |= E_PW2;
        if (attrb & NT_OWN_MOUNTED) ep->e_flags |= E_MOUNTED;
    }
    if (CA(exttype)(ca) == 1 || CA(exttype)(ca) == 3) {
        char *link = ca->u.nt.ext.path;
        if (link != nullptr && CA(exttype)(ca) == 1) {
            free(ep->e_link);
            ep->e_link = link;
            // The path has moved to the entry, so the record must not free it as well.
            ca->u.nt.ext.path = nullptr;
        }
    }
    // the shadow-copy and OSSR properties are kept as copies of their own
    if (CA(is_vssextattr)(ca)) {
        VSS_ext_attr *v = CA(vss_props)(ca);
        if (v != nullptr)
            entry_set_vssprops(ep, (VSS_opaque_props *)__krzm_xdr_dup(
                                       xdr_untyped<VSS_ext_attr, xdr_VSS_opaque_props>, v, sizeof *v));
    }
    if (CA(is_ossr_extattr)(ca) && ca->u.nt.ext.ossr != nullptr && ca->u.nt.ext.ossr->ossr != nullptr) {
        OSSR_ext_attr_v1 *o = ca->u.nt.ext.ossr->ossr->rec;
        if (o != nullptr)
            entry_set_ossrprops(ep, (OSSR_opaque_props *)__krzm_xdr_dup(
                                        xdr_untyped<OSSR_ext_attr_v1, xdr_OSSR_opaque_props>, o, sizeof *o));
    }
    const char *n = ep->e_name;
    // Two neighbours with the same UNC name are a covered directory and the volume mounted on it,
    // and the first of them is hidden. Names that begin with "\\." are excluded.
    if (n != nullptr && n[0] == '\\' && n[1] == '\\' && n[2] != '.' && ep->e_next != nullptr &&
        ep->e_next->e_name != nullptr && strcasecmp(n, ep->e_next->e_name) == 0)
        ep->e_flags |= E_HIDDEN;
    if (KP_DEBUG_ON(5)) debugprintf("   exit nt_fillentry(%s)\n", ep->e_name);
}

// Copies one index record into an entry and is installed as the fill hook. Position, length and
// save time are set for any record type; the rest depends on the type. Application records need no
// ca, so their lookups pass null. It does not check for marks; fill_entry does that before calling
// it.
void indexbr_fillentry(idxrec6 *rec, uca *ca, entry *ep)
{
    if (rec == nullptr || ep == nullptr) return;
    ep->e_offset = rec->sr_id;
    ep->e_length = rec->sr_size;
    ep->e_savetime = rec->sr_savetime;
    // the application records carry their own attributes, read from the record itself
    switch (rec->sr_catype) {
    case CATYPE_BSA:
    case CATYPE_APPMETA:
        bsa_fillentry(rec, ep);
        return;
    case CATYPE_MEDI_OBJ1:
    case CATYPE_MEDI_OBJ2:
    case CATYPE_MEDI_OBJ3:
    case CATYPE_MEDI_DIR:
        medi_fillentry(rec, ep);
        return;
    default:
        break;
    }
    if (ca == nullptr) return;
    switch (rec->sr_catype) {
    case CATYPE_UNIX_1:
    case CATYPE_UNIX_2:
    case CATYPE_UNIX_3:
    case CATYPE_FSATTR:
    case CATYPE_UNIX_4:
    case CATYPE_UNIX_5:
        // the attributes are read only in the layout they were decoded into
        if (ca->catype == UCA_UNIX || ca->catype == UCA_FSATTR) unix_fill(rec, ca, ep);
        break;
    case CATYPE_ODOS_1:
    case CATYPE_ODOS_2:
    case CATYPE_ODOS_3:
    case CATYPE_DOS_OBS:
    case CATYPE_DOS_5:
    case CATYPE_DOS_6:
    case CATYPE_NT:
    case CATYPE_NETWARE_1:
    case CATYPE_NETWARE_2:
        if (ca->catype == UCA_NT || ca->catype == UCA_NETWARE) nt_fill(rec, ca, ep);
        break;
    default:
        break;
    }
}

/* ---- tree helpers ---- */

void reset_expansion(entry *ep)
{
    // Makes the directories below ep be looked up again without freeing any entry. An unmarked
    // directory forgets its save time and, on Unix, its ids, so the next lookup finds it by name
    // alone. A marked one keeps them, since they identify the version that was chosen. Plain files
    // are not touched.
    if (ep == nullptr || !entry_isdir(ep)) return;
    ep->e_flags |= E_PARTIAL;
    if (!(ep->e_flags & E_MARKED)) {
        ep->e_savetime = 0;
        if (ep->e_namespace == NS_UNIX) {
            entry_set_fsid(ep, 0);
            entry_set_fileid(ep, 0);
        }
    }
    for (entry *c = ep->e_child; c != nullptr; c = c->e_next)
        if (entry_isdir(c)) reset_expansion(c);
}

static void report_marked(entry *ep, int mode)
{
    char *path = pathbuf(4);
    to_index_path(entry_path(ep), path);
    if (mode == 1) {
        // An NDMP save set's names are kept in the escaped multi-byte form: print them as the filer has them.
        std::vector<char> plain;
        const char *shown = path;
        if (Root != nullptr && (Root->e_flags & E_NDMP) && path[0] != '\0') {
            plain.assign(strlen(path) + 1, '\0');
            size_t length = 0;
            // When the conversion fails, the escaped form is printed instead of nothing.
            if (kp_mbts_to_mbs(plain.data(), path, plain.size(), &length) == 0) shown = plain.data();
        }
        char date[600];
        i18n_date_time(ep->e_savetime, date, sizeof date);
        msg_print(0, 1, MSG_DEST_STDOUT, "%s @ %s\n", STX_KIND_TEXT, shown, STX_KIND_TIME, date);
    } else if (mode == 2 && List_marked_collect != nullptr) {
        List_marked_collect(path);
    }
}

// Reports ep itself, then its marked files, then its directories one by one, and returns the
// number of marked entries. An interrupt ends the walk, and the count so far is returned. Any mode
// other than 1 and 2 only counts.
int list_marked(entry *ep, int mode)
{
    if (ep == nullptr || Quit) return 0;
    int count = 0;
    if (ep->e_flags & E_MARKED) {
        count++;
        report_marked(ep, mode);
    }
    for (entry *c = ep->e_child; c != nullptr && !Quit; c = c->e_next)
        if ((c->e_flags & E_MARKED) && !entry_isdir(c)) {
            count++;
            report_marked(c, mode);
        }
    for (entry *c = ep->e_child; c != nullptr && !Quit; c = c->e_next) {
        if (!entry_isdir(c)) continue;
        uint32_t mark = c->e_flags & E_MARKED;
        if (mark) {
            count++;
            report_marked(c, mode);
        }
        // The directory has just been counted, and the recursive call would count it again as its
        // own ep. So the mark is taken off for the call and put back afterwards, also after an
        // interrupt. A marked directory with one marked file thus adds 2.
        c->e_flags &= ~E_MARKED;
        count += list_marked(c, mode);
        c->e_flags |= mark;
    }
    return count;
}

/* ---- listing continuations in backup-API records ---- */

int reply_bsa_attrs(mlookup_reply *reply, bqbsa_objectdescriptor_t *descriptor)
{
    // The descriptor is filled with allocated data, which the caller frees in the XDR free
    // direction.
    if (reply == nullptr || reply->rec == nullptr || descriptor == nullptr) return 0;
    /* get_bsaattr reads through the application metadata of its wrapped form itself */
    return get_bsaattr(reply->rec, descriptor) ? 1 : 0;
}

// Reads the record of a continuation and returns its listing, which the caller frees. Null means
// that the record is missing or holds no listing.
dosdirentry *read_dir_continuation(const char *dirpath, const char *name, int64_t savetime)
{
    if (dirpath == nullptr || name == nullptr) return nullptr;
    char path[BROWSE_PATH_SIZE];
    kp_strlcpy(path, dirpath, sizeof path);
    size_t len = strlen(path);
    if (len >= 1 && len <= BROWSE_PATH_SIZE - 2 && path[len - 1] != '/') {
        path[len++] = '/';
        path[len] = '\0';
    }
    kp_strlcat(path, name, sizeof path);
    char index[BROWSE_PATH_SIZE];
    to_index_path(path, index);
    mlookup_reply reply;
    if (!getlr(index, savetime, &reply)) {
        // After an interrupt the record was not really looked for, so no message appears.
        // app_children sees Quit and renews the session.
        if (!Quit)
            msg_print(16236, 2, MSG_DEST_STDERR, "Could not find directory continuation %s\n", STX_KIND_TEXT,
                      index);
        return nullptr;
    }
    dosdirentry *list = nullptr;
    bqbsa_objectdescriptor_t d;
    // Zeroed because the free at the end runs even when nothing was decoded into it.
    memset(&d, 0, sizeof d);
    if (reply_bsa_attrs(&reply, &d) && d.private_len != 0 && d.private_val != nullptr) {
        XDR x;
        __krzm_xdrmem_create(&x, d.private_val, d.private_len, XDR_DECODE);
        if (!xdr_dosdirentry(&x, &list)) {
            /* a chain that does not decode is no listing: drop what was read of it */
            XDR f;
            f.x_op = XDR_FREE;
            xdr_dosdirentry(&f, &list);
            list = nullptr;
        }
        xdr_destroy(&x);
    }
    // The list was decoded into memory of its own, so it stays valid after the descriptor and the
    // reply are freed.
    XDR f;
    f.x_op = XDR_FREE;
    xdr_bqbsa_objectdescriptor_t(&f, &d);
    xdr_mlookup_reply(&f, &reply);
    return list;
}
