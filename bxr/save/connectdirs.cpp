/*
** The connecting directories: the direntry cache, the climbing order of the
** saved paths' folders, the entry of each saved path's child, and the save
** of each folder above the saved paths.
*/
#include "bxr/save/connectdirs.h"

#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/bxrsvr/srlookup.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/saveops.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmconndir.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmselect.h"
#include "bxr/libasm/asmwalk.h"
#include "bxr/libasm/asmxlate.h"
#include "bxr/save/simconnect.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_untyped.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

/* Length of name without its trailing separators; a separator at position 0 stays. */
size_t stem_len(const char *name)
{
    // Stopping at one character keeps the root from becoming empty: "a//" gives 1, "/" and "//"
    // give 1, and "" gives 0.
    size_t n = strlen(name);
    while (n > 1 && name[n - 1] == '/')
        n--;
    return n;
}

/*
** The buckets' own order: by the name without its trailing separators, then
** by how many there are. Exact equality is strcmp's, and it sorts every
** spelling of one name together, so the separator-blind look-up of a child
** cannot stop short at a name such as "a.b" that strcmp puts before "a/".
*/
int key_cmp(const void *a, const void *b)
{
    int rc = direl_cache_name_cmp(a, b);
    if (rc != 0) return rc;
    // The stems are equal here, so the lengths differ only in separators: "a/" with 2 sorts before
    // "a//" with 3.
    size_t la = strlen((const char *)a), lb = strlen((const char *)b);
    return la < lb ? -1 : la > lb;
}

// The table owns its keys, which direl_cache_add copies for it. The entries are borrowed from the
// walk state's list, so destroying the table leaves them alive.
htable *cache_new()
{
    return htable_new(direl_cache_hash, nullptr, free, key_cmp, 0, DIREL_CACHE_BUCKETS);
}

/* The last entry of sv's list, or null when it is empty. */
ndirentry *last_entry(asm_sv *sv)
{
    // The tail points at the next field of the last entry, and stepping back by that field's
    // offset gives the entry itself. In an empty list it points at sv->entries, which is inside no
    // entry, so that case must be caught first.
    if (sv->entries == nullptr || sv->entries_tail == nullptr || sv->entries_tail == &sv->entries)
        return nullptr;
    return (ndirentry *)((char *)sv->entries_tail - offsetof(ndirentry, next));
}

} // namespace

// Hashes the stem only, so "a", "a/" and "a//" share a bucket and a search that ignores separators
// can find each of them. For "a" the sum is 5381 * 33 + 97 = 177670 before the modulo. It has to
// ignore the same bytes as direl_cache_name_cmp.
int direl_cache_hash(const void *key)
{
    const unsigned char *p = (const unsigned char *)key;
    uint64_t h = 5381;
    for (size_t i = 0, n = stem_len((const char *)key); i < n; i++)
        h = h * 33 + p[i];
    return (int)(h % DIREL_CACHE_BUCKETS);
}

// Compares the common bytes of both stems, then their lengths. "a/" and "a//" are equal, while
// "a.b" sorts after "a/" because its stem is 3 long against 1.
int direl_cache_name_cmp(const void *a, const void *b)
{
    const char *x = (const char *)a, *y = (const char *)b;
    size_t lx = stem_len(x), ly = stem_len(y);
    int rc = memcmp(x, y, lx < ly ? lx : ly);
    if (rc != 0) return rc;
    return lx < ly ? -1 : lx > ly;
}

// Files the entry under a copy of its current name. A 5 from the table is treated as the name
// being there already: the copy is freed and the call succeeds. Other non-zero results tell the
// caller that the cache no longer mirrors the list.
int direl_cache_add(htable *cache, ndirentry *entry)
{
    if (cache == nullptr || entry == nullptr || entry->name == nullptr) return 31;
    char *key = strdup(entry->name);
    if (key == nullptr) return 53;
    int rc = htable_add(cache, key, entry);
    if (rc == 5) {
        free(key);
        rc = 0;
    }
    return rc;
}

// Finds the entry by the name it has now, so this must run before that name is changed or freed.
int direl_cache_remove(htable *cache, ndirentry *entry)
{
    if (cache == nullptr) return 49;
    if (entry == nullptr || entry->name == nullptr) return 31;
    return htable_remove(cache, entry->name, entry);
}

// Frees the whole list, taking each entry out of the cache while its name still exists. It works
// without a cache too, because the result of the removal is ignored.
void direl_cache_remove_list(htable *cache, ndirentry *list)
{
    while (list != nullptr) {
        ndirentry *next = list->next;
        direl_cache_remove(cache, list);
        free(list->name);
        free(list);
        list = next;
    }
}

// Giving up the cache loses no data, since the entries stay in the walk state's list. The null
// pointer left behind is what makes the look-ups fall back to that list.
void discard_direl_cache(htable **cache)
{
    if (cache == nullptr || *cache == nullptr) return;
    htable_destroy(*cache);
    *cache = nullptr;
    if (KP_DEBUG_ON(1)) debugprintf("%s: The directory entry cache has been discarded.\n", __func__);
}

void add_direntry_list_to_cache(htable **cache, ndirentry *list)
{
    if (cache == nullptr || *cache == nullptr) return;
    for (; list != nullptr; list = list->next) {
        int rc = direl_cache_add(*cache, list);
        if (rc != 0) {
            // The cache is complete or absent. With one entry missing, a search would report an
            // existing name as new, and it would be listed twice.
            if (KP_DEBUG_ON(1)) debugprintf("%s: Discarding direntry cache. (rc=%d)\n", __func__, rc);
            discard_direl_cache(cache);
            return;
        }
    }
}

// Belongs directly after a successful walk_add_entry, because it files whichever entry is last in
// the list.
void add_direntry(asm_sv *sv)
{
    if (sv->sv_direl_cache == nullptr) return;
    int rc = direl_cache_add(sv->sv_direl_cache, last_entry(sv));
    if (rc != 0) {
        if (KP_DEBUG_ON(1)) debugprintf("%s: Discarding direntry cache. (rc=%d)\n", __func__, rc);
        discard_direl_cache(&sv->sv_direl_cache);
    }
}

// Replaces the cache by one made from the present list. If no table can be made, the filling step
// returns at once and the walk goes on without a cache.
void direl_cache_rebuild(asm_sv *sv)
{
    discard_direl_cache(&sv->sv_direl_cache);
    sv->sv_direl_cache = cache_new();
    add_direntry_list_to_cache(&sv->sv_direl_cache, sv->entries);
}

// Takes pointers to the strings, as qsort does. The greater depth sorts first, so a folder comes
// before the folders above it; equal depths go by name.
int pathdepth_cmp(const void *a, const void *b)
{
    const char *x = *(const char *const *)a, *y = *(const char *const *)b;
    int dx = getpathdepth(x), dy = getpathdepth(y);
    if (dx != dy) return dx > dy ? -1 : 1;
    return strcmp(x, y);
}

/* ---- placing the saved paths' children and saving the folders ---- */

int Conndir_name_override = 1;

namespace
{

/* Longest entry name kept before its separators (the three add up to 1539 bytes). */
const size_t NameCut[3] = {1539, 1538, 1537};

void cut_name(std::string &name, int kind)
{
    // The cut leaves room for the separators: for kind 2 the name keeps 1537 bytes and two slashes
    // bring it to 1539. kind indexes the table and must be 0, 1 or 2.
    if (name.size() > NameCut[kind]) name.resize(NameCut[kind]);
}

std::string with_kind(std::string name, int kind)
{
    // kind is also the number of slashes added: 0 for a plain entry, 1 for a directory, 2 for a
    // mount point. "usr" becomes "usr", "usr/" or "usr//".
    cut_name(name, kind);
    return name + std::string((size_t)kind, '/');
}

/* What a connecting folder's save callback is handed. */
struct save_arg {
    asm_sv *sv;
    void *st;
    // Starts false and turns true only at the end of the callback, so a session that never runs it
    // does not pass for a success.
    bool ok;
};

/* Writes the end of one request's records unless the session saves directly. */
bool end_records(XDR *out)
{
    if (get_asm_t_varp()->direct_save) return true;
    // A false flag tells the reader of the stream that no further record follows.
    bool_t no_more = 0;
    if (__krzm_xdr_bool(out, &no_more)) return true;
    msg_print(6682, 25001, MSG_DEST_STDERR, "xdr failed\n");
    return false;
}

/* bxr_save's body: the folder of arg's walk state with arg's status, then the end of the records. */
bool_t save_folder_cb(XDR *out, void *p)
{
    save_arg *a = (save_arg *)p;
    asm_save_ctx *ctx = a->sv->ctx;
    // The walk writes to the session's stream only during this call. The earlier stream is put
    // back before the result is looked at, so failures restore it too.
    XDR *was = ctx->xdrs;
    ctx->xdrs = out;
    int r = save_file(a->sv, a->st);
    ctx->xdrs = was;
    // Results 4 and 5 of save_file are the failures; after other results the records are still
    // closed properly.
    a->ok = r != 4 && r != 5;
    if (!a->ok) return 0;
    a->ok = end_records(out);
    return a->ok;
}

/* Saves sv's folder (its path and entry list) with status st through the session; 1 or 0. */
int save_folder(asm_sv *sv, void *st)
{
    // Both answers have to be good: the session's error is printed and freed here, and a failure
    // inside the callback shows only in a.ok.
    save_arg a = {sv, st, false};
    errinfo *e = bxr_save((xdrproc_t)save_folder_cb, &a);
    if (e != nullptr) {
        err_print(e);
        err_free(e);
        return 0;
    }
    return a.ok ? 1 : 0;
}

/* The calling thread's current folder stat while a connecting folder is built. */
thread_local const void *Folder_st = nullptr;

/* Empties sv's entry list, each entry leaving the cache. */
void drop_entries(asm_sv *sv)
{
    direl_cache_remove_list(sv->sv_direl_cache, sv->entries);
    sv->entries = nullptr;
    // An empty list must have its tail on its own head; walk_add_entry and last_entry depend on
    // that.
    sv->entries_tail = &sv->entries;
}

void fix_tail(asm_sv *sv)
{
    // Needed after a list was taken over whole, since the old tail does not belong to it. The walk
    // ends on the next field that is null, where a new entry is to be linked.
    sv->entries_tail = &sv->entries;
    while (*sv->entries_tail != nullptr)
        sv->entries_tail = &(*sv->entries_tail)->next;
}

/* One saved path on its climb: the folder reached ("" is the root) and its child on the way down. */
struct climb {
    std::string path;
    std::string child;
};

bool climb_order(const climb &a, const climb &b)
{
    // Puts the deepest folder first, paths of one folder side by side and equal children next to
    // each other. scan_list relies on all three to form its groups and to skip duplicates.
    const char *x = a.path.c_str(), *y = b.path.c_str();
    int rc = pathdepth_cmp(&x, &y);
    if (rc != 0) return rc < 0;
    return a.child < b.child;
}

/* The parent of path with "/" as the empty root; false when it has none. */
bool step_up(climb &c)
{
    // "/usr/lib" becomes folder "/usr" with child "lib", and the next step gives the empty root
    // with child "usr". c changes only after both parts have been obtained.
    char child[SAVE_PATH_SIZE], parent[SAVE_PATH_SIZE];
    if (getpathchild(c.path.c_str(), child, sizeof child) == nullptr ||
        getpathparent(c.path.c_str(), parent, sizeof parent) == nullptr) {
        errno = ENOMEM;
        return false;
    }
    c.child = child;
    c.path = strcmp(parent, "/") == 0 ? "" : parent;
    return true;
}

bool is_stop(const std::string &path, const char *stop)
{
    // No stop path means nothing stops the climb. Otherwise the translated path is compared
    // without regard to case, with the empty root spelled "/", so stop has to be in translated
    // form.
    if (stop == nullptr || *stop == '\0') return false;
    std::string p = path.empty() ? "/" : path;
    return strcasecmp(asm_translate_path(p.c_str()), stop) == 0;
}

/*
** The checkpoint-restart switch of folder buf: false when the restart path
** pending in sv has not been passed yet (it is this folder, or below it).
*/
bool restart_allows(asm_sv *sv, const char *buf)
{
    if (sv->ctx == nullptr || !sv_cr_enabled((attrlist)sv->ctx->attrs) || sv->sv_ckpt_target == nullptr)
        return true;
    std::string xl = asm_translate_path(buf);
    std::string r = sv->sv_ckpt_target;
    // The restart path is this very folder: it is not saved again, but the cleared target lets the
    // folders after it through.
    if (r == xl) {
        sv->sv_ckpt_target = nullptr;
        return false;
    }
    size_t n = 0;
    while (r.size() > 1 && r.back() == '/') {
        r.pop_back();
        n++;
    }
    // Lengths decide whether the climb has passed the target. With "/a/b" pending, folder
    // "/a/b/c/" is longer (7 against 4) and is held back; with "/a/b/c" pending, folder "/a/" is
    // shorter and is saved. A target ending in exactly two slashes also holds the folder back.
    if (n == 2 || r.size() < xl.size()) return false;
    sv->sv_ckpt_target = nullptr;
    return true;
}

/* Status of path into st; false after message msgnum. */
bool status_of(const char *path, void *st, int msgnum, const char *shown)
{
    if (asm_lstat(path, st) == 0) return true;
    // errno is copied before the message call, which may change it. The message carries 15000 plus
    // that value, so 2 is reported as 15002.
    int e = errno;
    msg_print(msgnum, 15000 + e, MSG_DEST_STDERR, "Could not stat %s: %s\n", STX_KIND_PATH, shown,
              STX_KIND_ERRTEXT, strerror(e));
    return false;
}

/*
** Reads the folder sv's path names (the process is in it) into sv's entry
** list and cache; false when the child cannot be placed (the list is then
** given up by the caller).
*/
bool read_folder(asm_sv *sv, const void *fst)
{
    direl_cache_rebuild(sv);
    char *buf = sv->sv_name;
    // Copied because sv_name points into the shared path buffer, which does not stay fixed while
    // the ancestors are walked.
    std::string folder = buf;
    /* A folder above it that cannot be entered abandons this child, not the save. */
    if (initda(sv) != 0) {
        dap_reset(&sv->sv_dap, sv->sv_dap.plus);
        return false;
    }
    /* the directive machinery walks the folder's ancestors */
    if (asm_chdir(folder.c_str()) != 0) {
        int e = errno;
        msg_print(6680, 15000 + e, MSG_DEST_STDERR, "Cannot change directory to %s: %s\n", STX_KIND_PATH,
                  folder.c_str(), STX_KIND_ERRTEXT, strerror(e));
        return false;
    }
    void *handle = nullptr;
    // The dot here and the bare names given to asm_lstat below are relative, so both depend on the
    // change of directory just made.
    if (!asm_opendir(".", &handle)) {
        int e = errno;
        msg_print(32453, 15000 + e, MSG_DEST_STDERR, "Could not open directory %s: %s\n", STX_KIND_PATH,
                  folder.c_str(), STX_KIND_ERRTEXT, strerror(e));
        dap_reset(&sv->sv_dap, sv->sv_dap.plus);
        return false;
    }
    void *st = asm_stat_alloc();
    bool ok = st != nullptr;
    struct dirent entbuf, *de = nullptr;
    while (ok && asm_readdir(handle, &de, &entbuf) && de != nullptr) {
        const char *n = asm_dirent_name(de);
        // Only the entry for the folder itself is left out. The one for its parent stays in the
        // list, with the number readdir gave and no separator.
        if (n == nullptr || strcmp(n, ".") == 0) continue;
        std::string name = n;
        unsigned long fid = (unsigned long)asm_dirent_ino(de);
        const asmproto *m = nullptr;
        const idlist *ids = nullptr;
        bool mount = false;
        if (isnewasm(sv, n, &m, &ids) && m != nullptr) {
            // A matching directive can drop the entry, or, with the other flag, have it recorded
            // as a mount point without looking at its status.
            if (m->w[6] == 1) continue;
            mount = m->w[8] == 1;
        }
        if (mount) {
            name = with_kind(name, 2);
            fid = 0;
        } else if (name != "..") {
            if (asm_lstat(n, st) != 0) {
                int e = errno;
                if (!(Vflag < 2 && (e == ENOENT || e == ESTALE)))
                    msg_print(6684, 15000 + e, MSG_DEST_STDERR, "Could not stat %s: %s\n", STX_KIND_PATH,
                              (folder + name).c_str(), STX_KIND_ERRTEXT, strerror(e));
                // The entry vanished between readdir and the status call, so it is left out. After
                // other errors the name is still listed, with file id 0.
                if (e == ENOENT) continue;
                fid = 0;
            } else if (!asm_stat_is_dir(st)) {
                fid = (unsigned long)asm_stat_get_ino(st);
            } else if (asm_stat_get_dev(st) != asm_stat_get_dev(fst) ||
                       !asm_ino_equal(asm_stat_get_ino(st), (uint64_t)fid)) {
                name = with_kind(name, 2);
                fid = 0;
            } else {
                name = with_kind(name, 1);
                fid = (unsigned long)asm_stat_get_ino(st);
            }
        }
        int r = walk_add_entry(sv, name.c_str(), fid);
        if (r != 1) {
            // A partial list must not be saved as the folder's content, so reading stops and the
            // caller drops what was gathered.
            ok = false;
            break;
        }
        add_direntry(sv);
    }
    asm_stat_free(st);
    asm_closedir(handle);
    dap_reset(&sv->sv_dap, sv->sv_dap.plus);
    return ok;
}

/* Replaces sv's list by the entries of the folder's previous record; false when there is none. */
bool entries_from_index(asm_sv *sv, const void *fst, int64_t when)
{
    // Device and file number take part in the check only where file ids are dependable; then the
    // record must also carry a file id of its own.
    int check = asm_fileid_reliable() ? 1 : 0;
    saverec_entry *e = getsrbyname_ex(sv->sv_name, when, SRLOOKUP_AT_TIME, (long long)asm_stat_get_ino(fst),
                                      (long long)asm_stat_get_dev(fst), check);
    bool got = false;
    if (e != nullptr && e->ca != nullptr && e->ca->catype == UCA_UNIX &&
        (!check || (e->rec != nullptr && e->rec->fileid_len > 0))) {
        unixattr *ua = &e->ca->u.ux.ua;
        if (ua->ext.exttype == 4) {
            // The list moves from the record to the walk state. The record's pointer is cleared so
            // that free_saverec_entry does not free the same entries. sv's list must be empty
            // beforehand, because it is overwritten and not freed.
            sv->entries = ua->ext.ndir;
            ua->ext.ndir = nullptr;
            // Runs before the tail and the cache are set, because it can change the list both of
            // them describe.
            expand_continuations(&sv->entries, sv->sv_name, when);
            fix_tail(sv);
            direl_cache_rebuild(sv);
            got = true;
        }
    }
    free_saverec_entry(e);
    return got;
}

/* The entry of name in sv's list: through the cache by its stem, else the first whose exact name it is. */
ndirentry *find_exact(asm_sv *sv, const char *name)
{
    if (sv->sv_direl_cache != nullptr) return (ndirentry *)htable_search(sv->sv_direl_cache, name);
    for (ndirentry *e = sv->entries; e != nullptr; e = e->next)
        if (strcmp(e->name, name) == 0) return e;
    return nullptr;
}

/*
** Places child c in sv's folder (status fst): its entry gets the child's
** kind and file id, or is added. False when the child is given up.
*/
bool place_child(asm_sv *sv, const void *fst, const std::string &folder, const std::string &c,
                 const char *name_override)
{
    void *cst = asm_stat_alloc();
    if (cst == nullptr) return false;
    std::string full = folder + c;
    if (!status_of(full.c_str(), cst, 6684, full.c_str())) {
        asm_stat_free(cst);
        return true; /* skipped; the folder is still saved */
    }
    std::string name = c;
    if (Conndir_name_override && name_override != nullptr && *name_override != '\0') {
        // Only the part after the last slash replaces the child's name, "/x/data" giving "data",
        // while the status still comes from the real path. A value without a slash switches the
        // override off for the later calls as well.
        const char *slash = strrchr(name_override, '/');
        if (slash == nullptr)
            Conndir_name_override = 0;
        else
            name = slash + 1;
    }
    char out[NameCut[0] + 8];
    bool updated = false;
    if (sv->sv_direl_cache != nullptr) {
        // The comparison that ignores separators is passed in because the child's kind may have
        // changed since the entry was made: "usr" has to find "usr/" as well as "usr//".
        ndirentry *e = (ndirentry *)htable_search_cmp(sv->sv_direl_cache, name.c_str(), direl_cache_name_cmp);
        if (e != nullptr) {
            updated = update_direntry(sv, fst, name.c_str(), cst, e, nullptr, out, sizeof out) == 1;
            if (updated && KP_DEBUG_ON(3)) debugprintf("scandirlist: Found direl_cache item dde(%s)\n", out);
        }
    } else {
        // Without a cache each entry is offered in turn; update_direntry refuses those whose stem
        // is not the child's.
        for (ndirentry *e = sv->entries; e != nullptr && !updated; e = e->next)
            updated = update_direntry(sv, fst, name.c_str(), cst, e, nullptr, out, sizeof out) == 1;
    }
    bool ok = true;
    if (!updated) {
        uint64_t fid = 0;
        int kind;
        if (is_mount_point(fst, cst, folder.c_str(), c.c_str(), &fid))
            kind = 2;
        else
            kind = asm_stat_is_dir(cst) ? 1 : 0;
        if (kind != 2) fid = asm_stat_get_ino(cst);
        std::string entry = with_kind(name, kind);
        // The mount point gets a record of its own before its entry joins the list. If that record
        // fails, the child is given up.
        if (kind == 2 && !save_mountpoint_dir(folder.c_str(), entry.c_str(), sv)) ok = false;
        // The name may be in the list already in this exact spelling, and a second entry for it
        // must not be added.
        if (ok && find_exact(sv, entry.c_str()) == nullptr) {
            int r = walk_add_entry(sv, entry.c_str(), (unsigned long)fid);
            if (r == 1)
                add_direntry(sv);
            else
                ok = false;
        }
    }
    asm_stat_free(cst);
    return ok;
}

/* The walk state a list's folders are built in: the caller's session, the thread's path buffer. */
struct own_walk {
    asm_sv sv;
    asm_save_ctx ctx;
    own_walk(const asm_sv *caller)
    {
        asm_sv_init(&sv);
        // The session context is copied, so the stream swaps made during the climb do not reach
        // the caller's. sv.ctx points at the member beside it, which is why this object must not
        // be copied or moved.
        ctx = caller->ctx != nullptr ? *caller->ctx : asm_save_ctx{};
        sv.ctx = &ctx;
        sv.vec = caller->vec;
        sv.vec.save_routine = asm_save_file;
        sv.sv_ckpt_target = caller->sv_ckpt_target;
        sv.sv_name = get_asm_t_varp()->pathbuf;
    }
    ~own_walk()
    {
        // Entries leave the cache one by one while it still exists; only then is the table
        // destroyed.
        drop_entries(&sv);
        discard_direl_cache(&sv.sv_direl_cache);
        dap_release(&sv);
    }
};

/* One list of scandirlist; 1 done, 0 failed. */
int scan_list(savelist_node *list, asm_sv *svp, int use_index, char *name_override, const char *stop,
              int64_t when, bool *announced)
{
    // Climbs from the deepest folder to the root and saves each folder once, after its children
    // are placed. For "/a/b/c" and "/a/d", folder "/a/b" comes first with child "c". It then steps
    // up to "/a" with child "b", joins child "d" there, and "/a" is saved with both. Finally the
    // root is saved with child "a".
    std::vector<climb> paths;
    for (uint32_t i = 0; i < list->count; i++)
        paths.push_back({list->items[i], ""});
    std::sort(paths.begin(), paths.end(), climb_order);
    if (Vflag > 1 && !*announced) {
        msg_print(6679, 0, MSG_DEST_STDOUT, "Connecting directories...\n");
        *announced = true;
    }
    // Turns each saved path into its folder and child. The root has no parent to step to, so
    // drop_unclimbed must have removed it from the list before.
    for (climb &c : paths)
        if (!step_up(c)) {
            msg_print(0, 15012, MSG_DEST_STDERR, "%s\n", STX_KIND_ERRTEXT, strerror(ENOMEM));
            return 0;
        }
    std::sort(paths.begin(), paths.end(), climb_order);

    asm_t *t = get_asm_t_varp();
    save_t *s = get_save_t_varp();
    void *fst = asm_stat_alloc();
    if (fst == nullptr) {
        msg_print(0, 15012, MSG_DEST_STDERR, "%s\n", STX_KIND_ERRTEXT, strerror(ENOMEM));
        return 0;
    }
    own_walk own(svp);
    asm_sv *was = s->svp;
    int result = 1;
    for (;;) {
        const std::string p = paths[0].path;
        if (!p.empty() && is_stop(p, stop)) break; /* the stop path is not saved */
        // The order puts all paths of the deepest folder at the front, so counting equal
        // neighbours from index 0 finds the whole group.
        size_t group = 1;
        while (group < paths.size() && paths[group].path == p)
            group++;
        // The closing slash makes the empty root "/" and "/a" into "/a/". place_child appends the
        // child's name to this form directly.
        snprintf(t->pathbuf, sizeof t->pathbuf, "%s/", p.c_str());
        const std::string folder = t->pathbuf;
        own.sv.sv_name = t->pathbuf;
        if (asm_chdir(folder.c_str()) != 0) {
            int e = errno;
            msg_print(6680, 15000 + e, MSG_DEST_STDERR, "Cannot change directory to %s: %s\n", STX_KIND_PATH,
                      folder.c_str(), STX_KIND_ERRTEXT, strerror(e));
            result = 0;
            break;
        }
        if (!status_of(".", fst, 6681, folder.c_str())) {
            result = 0;
            break;
        }
        // Asked once per folder, because the call may use up the restart target. The remaining
        // target goes back to the caller's state so that the next list continues from it.
        bool save_on = restart_allows(&own.sv, folder.c_str());
        svp->sv_ckpt_target = own.sv.sv_ckpt_target;
        // The session refers to the local walk state only while this folder is handled. The former
        // pointer must be back before the function returns, or it would outlive that state.
        s->svp = &own.sv;
        Folder_st = fst;

        bool gave_up = false;
        for (size_t i = 0; i < group; i++) {
            // Several saved paths can have climbed into the same child; equal ones are neighbours
            // and need placing only once.
            if (i > 0 && paths[i].child == paths[i - 1].child) continue;
            // The first child fills the list and the later ones work on it. After a child was
            // given up the list is empty again, so the next child starts with a fresh one.
            if (own.sv.entries == nullptr) {
                // The previous record is tried first when the caller asks for it, and for the root
                // in any case. Without a usable record the folder is read from disk.
                bool built = (use_index || p.empty()) && entries_from_index(&own.sv, fst, when);
                if (!built && !read_folder(&own.sv, fst)) {
                    drop_entries(&own.sv);
                    gave_up = true;
                    continue;
                }
            }
            snprintf(t->pathbuf, sizeof t->pathbuf, "%s", folder.c_str());
            if (!place_child(&own.sv, fst, folder, paths[i].child, name_override)) {
                drop_entries(&own.sv);
                gave_up = true;
            }
            // sv_name shares this buffer, and placing a child may write to it, so the folder's
            // path is put back for the next child and for the save.
            snprintf(t->pathbuf, sizeof t->pathbuf, "%s", folder.c_str());
        }
        /* a folder is never recorded empty only because one child could not be placed */
        if (gave_up && own.sv.entries == nullptr && asm_chdir(folder.c_str()) == 0 &&
            !read_folder(&own.sv, fst))
            drop_entries(&own.sv);
        snprintf(t->pathbuf, sizeof t->pathbuf, "%s", folder.c_str());

        // A folder held back by a pending restart is not written, but its paths climb on all the
        // same.
        if (save_on) {
            int ok = save_folder(&own.sv, fst);
            if (!ok) result = 0;
        }
        drop_entries(&own.sv);
        discard_direl_cache(&own.sv.sv_direl_cache);
        Folder_st = nullptr;
        s->svp = was;
        if (result == 0) break;

        // Nothing lies above the root, so the climb ends once it is done.
        if (p.empty()) break;
        for (size_t i = 0; i < group; i++)
            if (!step_up(paths[i])) {
                msg_print(0, 15012, MSG_DEST_STDERR, "%s\n", STX_KIND_ERRTEXT, strerror(ENOMEM));
                result = 0;
                break;
            }
        if (result == 0) break;
        // Paths that stepped up may now share a folder with others that were waiting, and a new
        // sort brings them together.
        std::sort(paths.begin(), paths.end(), climb_order);
    }
    Folder_st = nullptr;
    s->svp = was;
    asm_stat_free(fst);
    // A finished list is emptied so that its paths are not handled twice. After a failure the
    // remaining paths stay in it, still owned by the list.
    if (result == 1) {
        for (uint32_t i = 0; i < list->count; i++) {
            free(list->items[i]);
            list->items[i] = nullptr;
            if (list->task_ids != nullptr) {
                free(list->task_ids[i]);
                list->task_ids[i] = nullptr;
            }
        }
        list->count = 0;
    }
    return result;
}

/* Drops the paths of list that are the root or the stop path (the last path takes each one's place). */
void drop_unclimbed(savelist_node *list, const char *stop)
{
    for (uint32_t i = 0; i < list->count;) {
        std::string p = list->items[i];
        if (p == "/" || is_stop(p, stop)) {
            // The last path moves into the gap and i stays put, so the moved path is tested next.
            // The order of the list is not kept. When i is itself the last index, the assignment
            // of null clears the pointer just freed.
            uint32_t last = list->count - 1;
            free(list->items[i]);
            list->items[i] = list->items[last];
            list->items[last] = nullptr;
            if (list->task_ids != nullptr) {
                free(list->task_ids[i]);
                list->task_ids[i] = list->task_ids[last];
                list->task_ids[last] = nullptr;
            }
            list->count--;
        } else {
            i++;
        }
    }
}

struct sim_arg {
    const char *path;
    asm_sv *sv;
    int result;
};

bool_t simulated_cb(XDR *out, void *p)
{
    sim_arg *a = (sim_arg *)p;
    asm_save_ctx *ctx = a->sv->ctx;
    XDR *was = ctx->xdrs;
    ctx->xdrs = out;
    // Its result is what decides: the callback reports success only for 1, and only if the end of
    // the records could be written too.
    a->result = open_conn_dir_data_file(a->path, a->sv);
    ctx->xdrs = was;
    if (a->result != 1) return 0;
    if (!end_records(out)) a->result = 0;
    return a->result == 1;
}

} // namespace

// Tells whether a directory is the root of another mount, and gives the child's number in *fileid
// only when its entry was found and is not one. child must be a bare name, as it is compared with
// what readdir returns. A folder that cannot be opened counts as holding no mount point.
int is_mount_point(const void *folder_st, const void *child_st, const char *folder, const char *child,
                   uint64_t *fileid)
{
    if (fileid != nullptr) *fileid = 0;
    if (!asm_stat_is_dir(child_st)) return 0;
    if (asm_stat_get_dev(child_st) != asm_stat_get_dev(folder_st)) return 1;
    void *handle = nullptr;
    if (!asm_opendir(folder != nullptr && *folder != '\0' ? folder : "/", &handle)) return 0;
    int flag = 0;
    struct dirent entbuf, *de = nullptr;
    while (asm_readdir(handle, &de, &entbuf) && de != nullptr) {
        const char *n = asm_dirent_name(de);
        if (n == nullptr || strcmp(n, child) != 0) continue;
        uint64_t ino = asm_stat_get_ino(child_st);
        // The device is the same, so only the numbers can show a mount: the folder's own entry and
        // the child's status disagree when something is mounted over it.
        flag = !asm_ino_equal(asm_dirent_ino(de), ino);
        if (fileid != nullptr) *fileid = flag ? 0 : ino;
        break;
    }
    asm_closedir(handle);
    return flag;
}

// Records a mount point as an empty directory with a made-up status, without reading what is
// mounted there. The two names are joined as they are, so folder must end in a slash: "/a/" and
// "mnt//" give "/a/mnt//".
int save_mountpoint_dir(const char *folder, const char *name, asm_sv *sv)
{
    asm_t *t = get_asm_t_varp();
    save_t *s = get_save_t_varp();
    const std::string path = std::string(folder != nullptr ? folder : "") + (name != nullptr ? name : "");
    // The caller's walk state may point into the same path buffer. Its content is set aside here
    // and restored before the return, and path was composed first because folder may lie in that
    // buffer too.
    char *kept = asm_save_pathbuf();
    if (kept == nullptr) return 0;
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s", path.c_str());
    asm_sv mp;
    asm_sv_init(&mp);
    asm_save_ctx ctx = sv != nullptr && sv->ctx != nullptr ? *sv->ctx : asm_save_ctx{};
    mp.ctx = &ctx;
    if (sv != nullptr) mp.vec = sv->vec;
    mp.vec.save_routine = asm_save_file;
    mp.sv_name = t->pathbuf;
    asm_sv *was = s->svp;
    s->svp = &mp;
    int ok = 0;
    void *st = asm_stat_alloc();
    if (st != nullptr) {
        // File number 0 matches the file id 0 that entries of mount points carry. The remaining
        // values describe an ordinary small directory: mode 0755, two links and 512 bytes in one
        // block.
        asm_stat_clear(st);
        asm_stat_set_ino(st, 0);
        asm_stat_set_mode(st, S_IFDIR | 0755);
        asm_stat_set_nlink(st, 2);
        asm_stat_set_size(st, 512);
        asm_stat_set_blocks(st, 1);
        ok = save_folder(&mp, st);
        asm_stat_free(st);
    }
    asm_sv_free_entries(&mp);
    s->svp = was;
    asm_restore_pathbuf(kept, 1);
    return ok;
}

// Brings e up to date when it is the entry of child: 1 when it was, 0 when e belongs to another
// name or is unusable. out receives the name with its separators, or an empty string when the
// entry does not match.
int update_direntry(asm_sv *sv, const void *folder_st, const char *child, const void *child_st, ndirentry *e,
                    const char *handled, char *out, size_t size)
{
    if (size > 0) out[0] = '\0';
    if (e == nullptr || e->name == nullptr || child == nullptr) return 0;
    size_t len = strlen(e->name), stem = stem_len(e->name);
    // child is compared at its full length with the entry's stem, so it must come without trailing
    // slashes: "usr" matches "usr//".
    if (stem != strlen(child) || memcmp(e->name, child, stem) != 0) return 0;
    (void)len;
    const void *fst = folder_st != nullptr ? folder_st : Folder_st;
    /* a copy: the mount point's save writes the path buffer sv_name points into */
    const std::string dirpath = sv->sv_name != nullptr ? sv->sv_name : "/";
    const char *folder = dirpath.c_str();
    uint64_t fid = 0;
    int kind;
    if (fst != nullptr && is_mount_point(fst, child_st, folder, child, &fid)) {
        kind = 2;
        e->fileno = 0;
    } else {
        kind = asm_stat_is_dir(child_st) ? 1 : 0;
        e->fileno = (unsigned long)asm_stat_get_ino(child_st);
    }
    std::string name = with_kind(child, kind);
    snprintf(out, size, "%s", name.c_str());
    // handled names a mount point the caller has dealt with already, so its record is not written
    // again.
    if (handled != nullptr && strcmp(handled, out) == 0) {
        if (KP_DEBUG_ON(1)) debugprintf("%s: Skipping mntentry name '%s'\n", __func__, out);
    } else if (kind == 2) {
        save_mountpoint_dir(folder, out, sv);
    }
    if (strcmp(e->name, out) == 0) return 1;
    // The name is the cache key, so the entry is taken out under the old name before the new one
    // replaces it.
    int rc = direl_cache_remove(sv->sv_direl_cache, e);
    char *renamed = strdup(out);
    if (renamed == nullptr) return 1; /* the entry keeps its old name */
    if (rc != 0 && sv->sv_direl_cache != nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("%s: Discarding direntry cache. (rc=%d dde='%s' dnp='%s')\n", __func__, rc, e->name,
                        out);
        // An entry that could not be removed would stay filed under a name it no longer has. The
        // cache is dropped and the list serves the later look-ups.
        discard_direl_cache(&sv->sv_direl_cache);
    }
    free(e->name);
    e->name = renamed;
    if (sv->sv_direl_cache != nullptr && direl_cache_add(sv->sv_direl_cache, e) != 0)
        discard_direl_cache(&sv->sv_direl_cache);
    return 1;
}

// Handles the lists one after the other; a list that fails does not keep the next from being
// tried. Paths equal to the root or the stop path are dropped first, and a list left empty by that
// is passed over.
int scandirlist(savelist_node *lists, asm_sv *svp, int check, int use_index, int allow_simulated,
                char *name_override, const char *stop_path)
{
    (void)check;
    asm_archive_list *archive = asm_archive_list_get();
    archive->suppress = 1; /* the walker notes no saved files for the archive list from here on */
    set_DisableCattrMess(1);
    // Taken once, so that the look-ups of previous records for all lists refer to the same moment.
    int64_t when = (int64_t)time(nullptr);
    // The climb changes the process's directory again and again. An open descriptor leads back to
    // the start even if its path has been renamed; when it cannot be opened, the way back is left
    // out.
    int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int result = 1;
    bool announced = false;
    std::string stop = stop_path != nullptr ? stop_path : "";
    for (savelist_node *list = lists; list != nullptr; list = list->next) {
        drop_unclimbed(list, stop_path != nullptr ? stop.c_str() : nullptr);
        if (list->count == 0) continue;
        // With translated paths in use, one simulated record of the session's own path takes the
        // place of the climb, and the list's paths stay in the list.
        if (allow_simulated && asm_translate_count() > 0 && svp != nullptr && svp->ctx != nullptr &&
            svp->sv_name != nullptr && *svp->sv_name != '\0') {
            std::string own = asm_translate_path(svp->sv_name);
            sim_arg a = {own.c_str(), svp, 0};
            errinfo *e = bxr_save((xdrproc_t)simulated_cb, &a);
            if (e != nullptr) {
                err_print(e);
                err_free(e);
                a.result = 0;
            }
            result = a.result;
            continue;
        }
        if (svp == nullptr) {
            msg_print(91974, 3, MSG_DEST_STDERR, "Received an invalid parameter for save_vars\n");
            result = 0;
            continue;
        }
        if (scan_list(list, svp, use_index, name_override, stop_path != nullptr ? stop.c_str() : nullptr,
                      when, &announced) != 1)
            result = 0;
    }
    if (home >= 0) {
        if (fchdir(home) != 0 && KP_DEBUG_ON(1))
            debugprintf("%s: cannot return to the folder it started in: %s\n", __func__, strerror(errno));
        close(home);
    }
    set_DisableCattrMess(0);
    return result;
}
