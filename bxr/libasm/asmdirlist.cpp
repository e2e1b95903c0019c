/*
** The walk state's folder entry list and the checkpoint-restart helpers:
** sorted folder reads and the comparison of an entry with the target.
*/
#include "bxr/libasm/asmdirlist.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmalias.h"
#include "bxr/libasm/asmfops.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <new>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

/* Bytes of the path copies of checkpoint_compare. */
#define CKPT_PATH_BUF 12288

// Keeps the list of folder entries in the walk state and supports restarting an interrupted save.
// The list is singly linked with a tail pointer that addresses the next field of the last entry,
// so createdirentry appends without a walk and asm_remove_direntry must keep that pointer right.
// For a restart, asm_read_sorted delivers a folder in byte order of its names and
// checkpoint_compare places each path against the target in that same order, while
// load_checkpoint_entries fills the entry list from the index.
static int error_mode(const asm_sv *sv)
{
    return sv->ctx != nullptr ? sv->ctx->error_mode : 0;
}

int createdirentry(asm_sv *sv, const char *name, unsigned long fileno)
{
    ndirentry *e = (ndirentry *)calloc(1, sizeof *e);
    size_t n = strlen(name);
    // Two spare bytes follow the name and its terminator: "ab" gets 5 bytes, so asm_add_dirsep can
    // append a separator in place. The null test below covers a failure of either allocation.
    char *copy = e != nullptr ? (char *)malloc(n + 3) : nullptr;
    if (copy == nullptr) {
        free(e);
        errno = ENOMEM;
        msg_print(87338, 15000 + ENOMEM, MSG_DEST_STDERR,
                  "Unable to allocate memory for creating directory entry during ASM save: %s\n",
                  STX_KIND_ERRTEXT, strerror(ENOMEM));
        job_report_indication(stderr, "libasm", error_mode(sv) == 1 ? 50 : 30, 127946,
                              "failed to allocate memory in direntry for %s\n", STX_KIND_PATH,
                              sv->sv_name != nullptr ? sv->sv_name : "");
        return error_mode(sv) == 1 ? 5 : 4;
    }
    memcpy(copy, name, n + 1);
    e->name = copy;
    e->fileno = fileno;
    // A tail not set yet starts at the list head, so the first append writes sv->entries itself.
    // The zeroed entry already ends the list.
    if (sv->entries_tail == nullptr) sv->entries_tail = &sv->entries;
    *sv->entries_tail = e;
    sv->entries_tail = &e->next;
    return 1;
}

/* The last entry of the list: the tail is the next field of that entry. */
static ndirentry *last_entry(asm_sv *sv)
{
    // A tail at the head means an empty list; it lies inside no entry, so the subtraction below
    // would give a bad pointer.
    if (sv->entries_tail == nullptr || sv->entries_tail == &sv->entries) return nullptr;
    return (ndirentry *)((char *)sv->entries_tail - offsetof(ndirentry, next));
}

ndirentry *asm_find_direntry(asm_sv *sv, const char *name)
{
    // The tail is tried first, which makes looking up the entry just added cheap. With duplicate
    // names this can return the last one, whereas asm_remove_direntry takes the first.
    ndirentry *last = last_entry(sv);
    if (last != nullptr && strcmp(last->name, name) == 0) return last;
    for (ndirentry *e = sv->entries; e != nullptr; e = e->next)
        if (strcmp(e->name, name) == 0) return e;
    return nullptr;
}

void asm_remove_direntry(asm_sv *sv, const char *name)
{
    // link addresses the pointer that leads to the current entry, so removing the first entry
    // needs no special case.
    for (ndirentry **link = &sv->entries; *link != nullptr; link = &(*link)->next) {
        ndirentry *e = *link;
        if (strcmp(e->name, name) != 0) continue;
        bool was_last = e->next == nullptr;
        if (Vflag >= 3) {
            if (was_last)
                msg_print(87339, 0, MSG_DEST_STDOUT, "Removing last directory entry for %s.\n", STX_KIND_PATH,
                          name);
            else
                msg_print(87341, 0, MSG_DEST_STDOUT, "Removing directory entry for %s.\n", STX_KIND_PATH,
                          name);
        }
        *link = e->next;
        // The tail would otherwise point into the freed entry. If the list is now empty, link is
        // &sv->entries, which last_entry takes as empty.
        if (was_last) sv->entries_tail = link;
        free(e->name);
        free(e);
        return;
    }
    if (Vflag >= 3)
        msg_print(87340, 0, MSG_DEST_STDOUT, "No directory entry to remove for %s.\n", STX_KIND_PATH, name);
}

void asm_free_direntries(ndirentry *first)
{
    // Only the chain is freed; a caller that passes sv's list must reset entries and entries_tail
    // itself.
    while (first != nullptr) {
        ndirentry *next = first->next;
        free(first->name);
        free(first);
        first = next;
    }
}

void print_direntries(const char *path, const ndirentry *first)
{
    msg_print(4596, 0, MSG_DEST_STDOUT, "directory contents for %s:\n", STX_KIND_PATH,
              path != nullptr && *path != '\0' ? path : "./");
    for (const ndirentry *e = first; e != nullptr; e = e->next)
        printf("`%s'\tfileid=%lu\n", e->name, e->fileno);
}

int asm_add_dirsep(asm_sv *sv, char *name, char sep)
{
    if (sv->sv_name != nullptr && *sv->sv_name != '\0') {
        long len = (long)strlen(sv->sv_name);
        // Checked before anything is written, so on a 0 return both the path and name are
        // unchanged.
        if (len > ASM_PATH_BUILD_MAX) {
            msg_print(
                87334, 12022, MSG_DEST_STDERR,
                "Path length of %ld is longer than the maximum [%d] allowed, directory not saved:\n%s\n",
                STX_KIND_LONG, std::to_string(len + 1).c_str(), STX_KIND_INT,
                std::to_string(ASM_CWD_SIZE).c_str(), STX_KIND_PATH, sv->sv_name);
            return 0;
        }
        // sv_ep points at the last character of the path, not at its terminator. With "/a" and
        // sv_ep at 'a', the separator goes to index 2 and sv_ep moves there. A null sv_ep falls
        // back to the end found by strlen.
        char *end = sv->sv_ep != nullptr ? sv->sv_ep + 1 : sv->sv_name + len;
        end[0] = sep;
        end[1] = '\0';
        sv->sv_ep = end;
    }
    if (name != nullptr) {
        size_t n = strlen(name);
        name[n] = sep;
        name[n + 1] = '\0';
    }
    return 1;
}

int direntry_name_cmp(const void *a, const void *b)
{
    // qsort passes the addresses of the array slots, hence the extra dereference. strcmp gives
    // byte order independent of locale, which checkpoint_compare relies on.
    const struct dirent *x = *(struct dirent *const *)a;
    const struct dirent *y = *(struct dirent *const *)b;
    if (x == nullptr || y == nullptr) return x == y ? 0 : x == nullptr ? 1 : -1;
    return strcmp(x->d_name, y->d_name);
}

void free_sorted_entries(struct dirent **array, int count)
{
    if (array == nullptr) return;
    for (int i = 0; i < count; i++)
        free(array[i]);
    free(array);
}

int asm_read_sorted(void *handle, struct dirent ***out)
{
    if (out == nullptr) return -1;
    *out = nullptr;
    int cap = 32, count = 0;
    struct dirent **array = (struct dirent **)calloc((size_t)cap, sizeof *array);
    struct dirent *buf = (struct dirent *)malloc(sizeof(struct dirent) + 256);
    if (array == nullptr || buf == nullptr) {
        free(array);
        free(buf);
        return -1;
    }
    for (;;) {
        struct dirent *de = nullptr;
        // Cleared so that the end of the folder, where errno stays 0, can be told from a read
        // error.
        errno = 0;
        if (!asm_readdir(handle, &de, buf) || de == nullptr) {
            // Saved before free, which may change errno.
            int e = errno;
            free(buf);
            if (e == 0) break;
            if (e == EOVERFLOW)
                job_report_indication(stderr, "libasm", 50, 4575,
                                      "readdir overflow error, backup of directory cannot continue\n");
            else
                job_report_indication(stderr, "libasm", 50, 127943, "readdir error: %s\n", STX_KIND_ERRTEXT,
                                      strerror(e));
            free_sorted_entries(array, count);
            return -2;
        }
        if (count == cap) {
            // Capacity doubles from 32 to 64, 128 and so on. The result goes to a separate pointer
            // because a failed realloc leaves the old array allocated, and its copies must still
            // be freed.
            struct dirent **grown = (struct dirent **)realloc(array, (size_t)cap * 2 * sizeof *array);
            if (grown == nullptr) {
                free(buf);
                free_sorted_entries(array, count);
                return -1;
            }
            array = grown;
            cap *= 2;
        }
        const char *name = asm_dirent_name(de);
        size_t n = strlen(name);
        // The block is sized for the actual name, so one longer than the declared d_name still
        // fits, but it is never smaller than struct dirent, so a copy can be handled as a whole
        // structure.
        size_t size = offsetof(struct dirent, d_name) + n + 1;
        if (size < sizeof(struct dirent)) size = sizeof(struct dirent);
        struct dirent *copy = (struct dirent *)calloc(1, size);
        if (copy == nullptr) {
            free(buf);
            free_sorted_entries(array, count);
            return -1;
        }
        // Only the fields before d_name are copied from the entry; name and inode number come from
        // the helper functions.
        memcpy(copy, de, offsetof(struct dirent, d_name));
        memcpy(copy->d_name, name, n + 1);
        copy->d_ino = (ino_t)asm_dirent_ino(de);
        array[count++] = copy;
    }
    // An empty folder gives count 0 with a non-null array, which the caller still has to free.
    qsort(array, (size_t)count, sizeof *array, direntry_name_cmp);
    *out = array;
    return count;
}

/* The components of a path between '/', trailing ones removed; false when there are none. */
static bool split(const char *path, std::vector<std::string> &parts)
{
    std::string s = path;
    // "/a//b/" gives "a" and "b", since empty components are dropped. "/" and the empty string
    // give none and return false.
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        if (j > i) parts.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return !parts.empty();
}

int checkpoint_compare(const char *entry, const char *target, int is_folder, int *cmp, int *equal)
{
    if (cmp == nullptr) {
        msg_print(87349, 52000, MSG_DEST_STDERR,
                  "Unable to determine checkpoint: the pointer for result value is missing.\n");
        return 5;
    }
    if (equal == nullptr) {
        msg_print(87350, 52000, MSG_DEST_STDERR,
                  "Unable to determine checkpoint: the target switch is missing.\n");
        return 5;
    }
    *equal = 0;
    *cmp = 0;
    // Both outputs are already zero here, so this error and the length error below leave defined
    // values, though neither prints a message.
    if (entry == nullptr || target == nullptr) return 5;
    // The comparison uses the alias path when there is one; the messages still name the original
    // entry.
    const char *mapped = asm_map_alias_path(entry);
    if (mapped == nullptr) mapped = entry;
    if (strlen(mapped) >= CKPT_PATH_BUF || strlen(target) >= CKPT_PATH_BUF) return 5;
    if (KP_DEBUG_ON(3) || (KpTrace & 4) != 0)
        debugprintf("original filename %s, changed filename %s, target %s\n", entry, mapped, target);
    std::vector<std::string> e, t;
    if (!split(mapped, e)) {
        if (KP_DEBUG_ON(1) || (KpTrace & 1) != 0) debugprintf("Could not tokenize file path. Dropping it.\n");
        return 5;
    }
    if (!split(target, t)) {
        if (KP_DEBUG_ON(1) || (KpTrace & 1) != 0)
            debugprintf("Could not tokenize target path. Dropping it.\n");
        return 5;
    }
    size_t i = 0;
    for (; i < e.size() && i < t.size(); i++) {
        // Components are compared one at a time because whole strings sort differently: '-' comes
        // before '/', so "/a/b-c" would precede "/a/b/c", although the folder read yields "b"
        // before "b-c".
        int c = strcmp(e[i].c_str(), t[i].c_str());
        if (c == 0) continue;
        *cmp = c;
        // In a sorted walk the folder itself is met before its contents. For target /a/m, entry
        // /a/z returns 3 with a positive *cmp, but /a/z/f means the walk went down past the
        // target, which is an error.
        if (c > 0 && i + 1 < e.size()) {
            msg_print(87351, 52000, MSG_DEST_STDERR, "Invalid depth of file '%s', target '%s'.\n",
                      STX_KIND_PATH, entry, STX_KIND_PATH, target);
            return 5;
        }
        return 3;
    }
    // All target components matched and the entry has more, as /a/b/c does for target /a/b.
    if (i < e.size()) return 0; /* inside the target folder: saved before the interruption */
    if (i == t.size()) {
        *equal = 1;
        return 3;
    }
    // The entry is a parent of the target, such as /a for /a/b. It returns 3 with *cmp and *equal
    // both 0, which tells it from the target itself.
    if (is_folder) return 3;
    msg_print(87352, 52000, MSG_DEST_STDERR, "Invalid file (used to be a directory?) '%s', target '%s'.\n",
              STX_KIND_PATH, entry, STX_KIND_PATH, target);
    return 5;
}

/* Frees an index record of a lookup reply. */
static void free_index_rec(saverec *r)
{
    if (r == nullptr) return;
    // XDR_FREE makes the XDR routine release what the record points to; the record itself is freed
    // separately.
    XDR x{};
    x.x_op = XDR_FREE;
    xdr_idxrec6(&x, r);
    free(r);
}

static void free_index_recs(idxrec6a *a)
{
    for (uint32_t i = 0; a->idxrec6a_val != nullptr && i < a->idxrec6a_len; i++)
        free_index_rec(a->idxrec6a_val[i]);
    free(a->idxrec6a_val);
    // Clearing pointer and length lets the same key result take the next batch without a second
    // free.
    a->idxrec6a_val = nullptr;
    a->idxrec6a_len = 0;
}

/* Adds the entry of one index record below the folder; the error, or null. */
static errinfo *add_index_entry(asm_sv *sv, saverec *r)
{
    if (r == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    std::string base = r->sr_filename != nullptr ? r->sr_filename : "";
    // "/data/x/" is reduced to "x". The path "/" ends up empty and is refused with ENOENT, a
    // missing name with EINVAL.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    size_t slash = base.rfind('/');
    if (slash != std::string::npos) base.erase(0, slash + 1);
    if (base.empty() || base == "/") {
        int err = r->sr_filename == nullptr ? EINVAL : ENOENT;
        return msg_create(87342, 15000 + err, "Unable to get base name from path '%s': %s", STX_KIND_PATH,
                          r->sr_filename != nullptr ? r->sr_filename : "<NULL>", STX_KIND_ERRTEXT,
                          strerror(err));
    }
    unsigned long fileno = 0;
    uca *u = CA(alloc)();
    // Without readable attributes the entry is still added, with file id 0 and no trailing '/'.
    if (u != nullptr && CA(get)(r, u)) {
        fileno = CA(fileid)(u);
        if (CA(is_dir)(u)) base += '/';
    }
    if (u != nullptr) CA(free)(u);
    if (createdirentry(sv, base.c_str(), fileno) != 1) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    return nullptr;
}

errinfo *load_checkpoint_entries(asm_sv *sv, const char *path)
{
    index_handle *h = nullptr;
    // The vector's own index session takes precedence over the thread's.
    if (sv != nullptr) h = sv->vec.index != nullptr ? sv->vec.index : get_bxr_t_varp()->bxr_sc.index_handle;
    if (sv == nullptr || path == nullptr || h == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);

    uint32_t n = sv->vec.sslist_len;
    std::vector<int64_t> times;
    try {
        // Reserving here keeps bad_alloc inside the try: the loop below never pushes more than n
        // times, so push_back does not allocate.
        times.reserve(n);
    } catch (const std::bad_alloc &) {
        return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    }
    for (asm_sslist *s = sv->vec.sslist; s != nullptr; s = s->next) {
        // Catches a list longer than its recorded length; the test after the loop catches a
        // shorter one. The length must match because the lookup gets the array and n separately.
        if (times.size() == n)
            return msg_create(74196, 2000, "Saveset list was modified while being processed.");
        times.push_back(s->ss_time);
    }
    if (times.size() != n) return msg_create(74196, 2000, "Saveset list was modified while being processed.");
    if (n == 0) return err_set(ERR_TYPE_SYSTEM, EINVAL);

    index_key_result key{};
    key.ikr_key.type = LOOKUP_KEY_PATH;
    key.ikr_key.path = const_cast<char *>(path);
    bxrfx_last *cursor = nullptr;
    errinfo *e = nullptr;
    uint32_t appid = (uint32_t)get_bxr_t_varp()->appid;
    do {
        // Each call returns one batch and moves cursor on; a null cursor ends the loop. The batch
        // is freed even when adding an entry failed, and entries added before the error stay in
        // sv's list.
        e = index_lookup_by_prefix_in_timelist(h, appid, times.data(), n, &key, 1, 1, 100, &cursor);
        for (uint32_t i = 0; e == nullptr && i < key.ikr_recs.idxrec6a_len; i++)
            e = add_index_entry(sv, key.ikr_recs.idxrec6a_val != nullptr ? key.ikr_recs.idxrec6a_val[i]
                                                                         : nullptr);
        free_index_recs(&key.ikr_recs);
    } while (e == nullptr && cursor != nullptr);
    // After an error the cursor may still be set, so it is released here for every way out of the
    // loop.
    free(cursor);
    return e;
}
