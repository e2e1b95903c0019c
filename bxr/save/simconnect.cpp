/*
** The guard and data files shared by the snapshot saves of one client's
** paths, their locking and their removal by the last process to end; and
** the simulated connecting directories built from the data file.
*/
#include "bxr/save/simconnect.h"

#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrindex.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/direntry.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmconndir.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmxlate.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <fcntl.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Lets several save processes of one client record the folders above their paths together. Each
// process holds a shared lock on a guard file, appends its translated paths to a common data file,
// then climbs from the absolute paths found there, and from its own, up to the root. The folders
// met gather in Pending with their child entries and are written through the save routine once the
// own climb reaches the root. The order is guard lock, update, building, cleanup: the update sets
// Conndir_data_file, the building reads it, and the cleanup empties it again.
const int LineMax = 12288;

/* The data file this process appended to, "" before. */
char Conndir_data_file[LineMax];

// The client's name is part of the file name, so processes saving the same client meet on one
// guard file while another client's processes use a different one.
void guard_path(const char *client, char *buf, size_t size)
{
    snprintf(buf, size, "%s%c%s-%s.lck", find_bxrtmpdir(), '/', client, "save_cdir_guard");
}

void data_path(const char *client, char *buf, size_t size)
{
    snprintf(buf, size, "%s%c%s-%s.dat", find_bxrtmpdir(), '/', client, "save_cdir_ents");
}

} // namespace

int sim_lock_file(int fd, int exclusive)
{
    if (fd == -1) {
        if (KP_DEBUG_ON(3)) debugprintf("%s(): Invalid file FD\n", __func__);
        return -1;
    }
    const char *kind = exclusive ? "EXCLUSIVE" : "SHARED";
    if (KP_DEBUG_ON(3)) debugprintf("Trying %s lock for fd [%d]\n", kind, fd);
    for (;;) {
        int rv = kp_lockfile(fd, exclusive ? KP_LOCK_EXCLUSIVE : KP_LOCK_SHARED);
        if (rv == 0) return 0;
        // errno is copied at once, because the debug output below may change it before the EAGAIN
        // test.
        int err = errno;
        if (KP_DEBUG_ON(7))
            debugprintf("Unable to take %s lock for fd [%d], failed with rv=%d, err=%s\n", kind, fd, rv,
                        strerror(err));
        // Only a lock held elsewhere is worth waiting for; another error would come back on each
        // try. The number of tries has no limit, so the caller blocks for as long as the other
        // holder keeps its lock.
        if (err != EAGAIN) return rv;
        sleep(1);
    }
}

// The caller keeps the returned descriptor open for the whole save and hands it to
// simulated_conndir_cleanup. When the lock is refused the descriptor is closed here, and the -1
// returned makes the cleanup do nothing.
int simulated_conndir_lock_guard_file(const char *client)
{
    char path[LineMax];
    guard_path(client, path, sizeof path);
    int fd = open(path, O_CREAT | O_RDWR, 0644);
    if (fd < 0) {
        debugprintf("%s(): Failed to open %s\n", __func__, path);
        return -1;
    }
    if (sim_lock_file(fd, 0) != 0) {
        msg_print(101245, 12000, MSG_DEST_STDERR,
                  "Couldn't not take shared lock of file [%s], connecting dirs may not be saved",
                  STX_KIND_PATH, path);
        close(fd);
        return -1;
    }
    return fd;
}

// One exclusive lock covers the whole batch, so the lines of two processes do not mix. A path that
// cannot be written sets the result to -1 but does not stop the others. If the open or the lock
// fails, the remembered name is left as it was, and a process that had none builds only its own
// folders later.
int simulated_conndir_update(const char *client, savelist_node *lists)
{
    if (KP_DEBUG_ON(9)) debugprintf("%s(): Entering..\n", __func__);
    char path[LineMax];
    data_path(client, path, sizeof path);
    // O_APPEND puts each write behind the lines other processes have already added.
    int fd = open(path, O_APPEND | O_CREAT | O_RDWR, 0644);
    if (fd < 0) {
        msg_print(101246, 12000, MSG_DEST_STDERR,
                  "Couldn't not open file [%s], connecting dirs may not be saved properly", STX_KIND_PATH,
                  path);
        return -1;
    }
    int lrc = sim_lock_file(fd, 1);
    if (lrc != 0) {
        msg_print(101247, 12000, MSG_DEST_STDERR,
                  "Couldn't not take exclusive lock of file [%s], connecting dirs may not be saved properly",
                  STX_KIND_PATH, path);
        close(fd);
        return lrc;
    }
    int rc = 0;
    char line[LineMax];
    for (savelist_node *n = lists; n != nullptr; n = n->next) {
        for (uint32_t i = 0; i < n->count; i++) {
            if (KP_DEBUG_ON(9)) debugprintf("Adding path=%s", n->items[i]);
            // snprintf returns the length the full line would need, without the closing null. A
            // translated path of 12286 bytes gives 12287 with its newline and just fits; one of
            // 12287 bytes gives 12288 and is left out.
            int len = snprintf(line, sizeof line, "%s\n", asm_translate_path(n->items[i]));
            if (len >= (int)sizeof line) {
                /* A cut line would name another folder: the path is left out. */
                errno = ENAMETOOLONG;
                msg_print(101248, 15000 + errno, MSG_DEST_STDERR,
                          "Couldn't not write %d bytes to %s; connecting dir %s may not be saved properly",
                          STX_KIND_INT, std::to_string(len).c_str(), STX_KIND_PATH, path, STX_KIND_PATH,
                          n->items[i]);
                rc = -1;
                continue;
            }
            const char *p = line;
            int left = len;
            // write may take only part of the line, so the loop goes on from the first byte not
            // yet written. An interrupted call is repeated and loses nothing.
            while (left > 0) {
                ssize_t w = write(fd, p, (size_t)left);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    // A write of 0 bytes sets no errno, so EIO is put there to give the message
                    // number and its error a defined value.
                    if (w == 0) errno = EIO;
                    msg_print(
                        101248, 15000 + errno, MSG_DEST_STDERR,
                        "Couldn't not write %d bytes to %s; connecting dir %s may not be saved properly",
                        STX_KIND_INT, std::to_string(left).c_str(), STX_KIND_PATH, path, STX_KIND_PATH, line);
                    rc = -1;
                    break;
                }
                p += w;
                left -= (int)w;
            }
        }
    }
    // The lock is released only after the last line is written and synced, so the next holder does
    // not meet a batch still being appended.
    kp_fsync(fd);
    kp_unlockfile(fd);
    close(fd);
    // The name is remembered even when some paths failed: the lines that did get in are still read
    // later, and the cleanup needs the name to remove the file.
    snprintf(Conndir_data_file, sizeof Conndir_data_file, "%s", path);
    return rc;
}

// The own shared lock is dropped first, then a single exclusive attempt tells whether other savers
// remain. With two processes, the first to end is refused by the other's shared lock and leaves
// both files; the second gets the lock and removes them. For -1 it returns at once and the
// remembered name stays.
void simulated_conndir_cleanup(int guard_fd, const char *client)
{
    if (guard_fd == -1) {
        if (KP_DEBUG_ON(3)) debugprintf("%s(): Invalid conndir guard file's fd\n", __func__);
        return;
    }
    char guard[LineMax];
    guard_path(client, guard, sizeof guard);
    if (KP_DEBUG_ON(5)) debugprintf("Trying to remove %s & condir file\n", guard);
    kp_unlockfile(guard_fd);
    if (kp_trylockfile(guard_fd, KP_LOCK_EXCLUSIVE) == 0) {
        if (KP_DEBUG_ON(5))
            debugprintf("%s(): No other processes using condir temp files, removing..\n", __func__);
        // The name is empty when this process appended nothing; then only the guard is removed
        // here.
        if (Conndir_data_file[0] != '\0') {
            if (unlink(Conndir_data_file) == 0) {
                if (KP_DEBUG_ON(9)) debugprintf("Removed conndir file [%s]\n", Conndir_data_file);
            } else if (KP_DEBUG_ON(5)) {
                debugprintf("Unable to remove conndir data file %s, err=%s\n", Conndir_data_file,
                            strerror(errno));
            }
        }
        unlink(guard);
        kp_unlockfile(guard_fd);
    } else if (KP_DEBUG_ON(5)) {
        debugprintf("%s(): Couldn't get exclusive lock, not removing condir files\n", __func__);
    }
    close(guard_fd);
    Conndir_data_file[0] = '\0';
}

/* ---- the simulated connecting directories ---- */

namespace
{

/* A folder met while the simulated records are built, written at the end. */
struct pending_folder {
    // Also the key by which add_conn_dir_node finds a folder again: the comparison is exact, so
    // the separator at the end has to be there each time.
    std::string path;   /* the folder with its separator */
    uca attrs;          /* its attributes, without entries */
    ndirentry *entries; /* its entry list (owned) */
};

/* The folders met, in the order met; one thread of the process builds them. */
std::vector<pending_folder *> Pending;

// The attributes must be zeroed or filled before this runs, since the XDR free follows the
// pointers inside them. The entry list is freed separately because add_conn_dir_node detaches it
// from the attributes.
void free_pending(pending_folder *f)
{
    direntry_list_free(f->entries);
    __krzm_xdr_free(xdr_unixattr_proc, &f->attrs.u.ux.ua);
    delete f;
}

void drop_pending()
{
    for (pending_folder *f : Pending)
        free_pending(f);
    Pending.clear();
}

/*
** The attribute fetch of a simulated folder. A thread with its own
** operation table would hand the record to a fetch that reads a file status:
** such a thread gets the simulated fetch directly.
*/
int fetch_attrs(asm_sv *sv, uca *record, uca *u)
{
    if (get_asm_t_varp()->fops != nullptr) return simulated_fill_attrs(sv, record, u);
    return asm_fill_attrs(sv, record, u);
}

/* Makes path (a folder with its separator) sv's current path in the thread's path buffer. */
void set_path(asm_sv *sv, const std::string &path)
{
    // For "/a/b/", sv_name points at the start, sv_ep at the closing separator, and sv_fname at
    // "b/". The search for the last component begins at n - 2 to step over that closing separator.
    // For "/" alone all three pointers are the start of the buffer.
    char *buf = get_asm_t_varp()->pathbuf;
    snprintf(buf, ASM_PATHBUF_SIZE, "%s", path.c_str());
    sv->sv_name = buf;
    size_t n = strlen(buf);
    sv->sv_ep = n > 0 ? buf + n - 1 : buf;
    size_t last = n > 1 ? n - 2 : 0;
    while (last > 0 && buf[last] != '/')
        last--;
    sv->sv_fname = buf + (buf[last] == '/' && n > 1 ? last + 1 : last);
}

// The list passes to sv, and whatever sv held before is overwritten without being freed, so
// callers empty sv first. The tail ends on the last null link, which is the head itself for an
// empty list.
void take_list(asm_sv *sv, ndirentry *list)
{
    sv->entries = list;
    sv->entries_tail = &sv->entries;
    while (*sv->entries_tail != nullptr)
        sv->entries_tail = &(*sv->entries_tail)->next;
}

// Ownership moves to the caller. sv is left with an empty list and a valid tail, so entries can be
// added again at once.
ndirentry *give_list(asm_sv *sv)
{
    ndirentry *l = sv->entries;
    sv->entries = nullptr;
    sv->entries_tail = &sv->entries;
    return l;
}

/* True for an entry name of name (without separators) in list. */
bool has_entry(const ndirentry *list, const std::string &name)
{
    for (; list != nullptr; list = list->next) {
        // Entries carry a closing separator and the name sought does not: "b/" is cut to "b"
        // before the comparison. At least one character is kept, so "/" stays as it is.
        size_t n = strlen(list->name);
        while (n > 1 && list->name[n - 1] == '/')
            n--;
        if (n == name.size() && memcmp(list->name, name.data(), n) == 0) return true;
    }
    return false;
}

/*
** One folder level: the previous record's entries merged in, then the
** folder recorded. own: the record found is kept in *last (for the process's
** own path), else freed at once.
*/
int level_step(asm_sv *sv, bool own, saverec_entry **last)
{
    // Switched on at each level and ended once, by flush_pending or by the branch that abandons
    // the own climb.
    use_simulated_attrs();
    saverec_entry *prev = fetch_prev_record(sv);
    if (prev != nullptr) {
        // The merge has to come before add_conn_dir_node, which moves sv's entry list into the
        // pending folder and leaves sv empty.
        if (merge_prev_entries(sv, prev->ca)) bxrdmpix_set_tape_position(0, 0);
        if (own) {
            free_saverec_entry(*last);
            *last = prev;
        } else {
            free_saverec_entry(prev);
        }
    }
    return add_conn_dir_node(sv);
}

/*
** A path the other savers wrote: absolute, each component a name (not
** empty, "." or ".."), so that its climb names only folders of the save.
*/
bool sane_sibling(const std::string &line, char sep)
{
    // Together with the next test this accepts only lines that begin with '/'. The caller has
    // already skipped empty lines, so line[0] is a real character.
    bool absolute = line[0] == sep || line[0] == '/' || (line.size() > 2 && line[1] == '/' && line[2] == sep);
    if (!absolute || line[0] != '/') return false;
    std::string p = line.size() > 1 && line.back() == '/' ? line.substr(0, line.size() - 1) : line;
    // "/a/b/" loses its last separator and passes with the components "a" and "b". "/a//b" fails
    // on its empty component and "/a/../b" on "..". "/" yields one empty component and is let
    // through as the root, which climb_sibling then ends without recording a folder.
    for (size_t i = 1; i <= p.size();) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string c = p.substr(i, j - i);
        if (c.empty() || c == "." || c == "..") return p == "/" ? true : false;
        i = j + 1;
    }
    return true;
}

/* Climbs from a sibling's path to the root, recording each folder with its child; false when abandoned. */
bool climb_sibling(asm_sv *sv, const std::string &line)
{
    std::string cur = line;
    saverec_entry *none = nullptr;
    for (;;) {
        // Each level starts with an empty list, so a folder gets only the child on this path and
        // not the entries of the level below.
        direntry_list_free(give_list(sv));
        char child[SAVE_PATH_SIZE], parent[SAVE_PATH_SIZE];
        if (getpathchild_dirsep(cur.c_str(), child, sizeof child, '/') == nullptr ||
            getpathparent(cur.c_str(), parent, sizeof parent) == nullptr) {
            msg_print(101244, 2, MSG_DEST_STDERR,
                      "No memory for getting parent directory, dir [%s] is not saved; err=%s\n",
                      STX_KIND_PATH, cur.c_str(), STX_KIND_ERRTEXT, strerror(ENOMEM));
            return false;
        }
        // An empty child means the root has been reached and there is no folder above it to
        // record.
        if (child[0] == '\0') return true;
        std::string folder = parent;
        if (folder != "/") folder += '/';
        set_path(sv, folder);
        // For "/a/b" the first round adds "b/" to the folder "/a/" and the second adds "a/" to
        // "/", where the climb ends. If an entry cannot be added the climb stops, but the folders
        // already recorded stay in Pending.
        if (walk_add_entry(sv, (std::string(child) + "/").c_str(), 2) != 1) return false;
        level_step(sv, false, &none);
        // add_conn_dir_node has normally taken the list; it is still here only when no new pending
        // folder could be allocated.
        direntry_list_free(give_list(sv));
        if (folder == "/") return true;
        cur = parent;
    }
}

/* Reads the data file; the relative lines' entries go to *rel. */
void read_siblings(asm_sv *sv, ndirentry **rel)
{
    // "a+" keeps the existing lines and opens for writing as well as reading; a write lock on a
    // record needs a descriptor open for writing.
    FILE *f = fopen(Conndir_data_file, "a+");
    if (f == nullptr) {
        if (KP_DEBUG_ON(3)) {
            debugprintf("open_conn_dir_data_file(): Failed to open %s, connecting dirs may not be correct\n",
                        Conndir_data_file);
            debugprintf("Couldn't open conndir data file, assuming no conndirs\n");
        }
        return;
    }
    if (sim_lock_file(fileno(f), 1) != 0) {
        msg_print(101249, 12000, MSG_DEST_STDERR,
                  "Couldn't not take exclusive lock of file [%s], connecting dirs may not be correct",
                  STX_KIND_PATH, Conndir_data_file);
        fclose(f);
        return;
    }
    // Where an append stream starts reading depends on the C library, so the position is set to
    // the beginning.
    rewind(f);
    char sep = bxr_dirsep();
    char *buf = nullptr;
    size_t cap = 0;
    ndirentry **rtail = rel;
    for (ssize_t n; (n = getline(&buf, &cap, f)) > 0;) {
        /* a line without its newline was cut short by its writer: it names no folder */
        if (buf[n - 1] != '\n' || n > LineMax) continue;
        buf[n - 1] = '\0';
        std::string line(buf);
        // The string ends at the first null byte, so a length other than n - 1 shows a null inside
        // the line, and the line is skipped.
        if (line.size() != (size_t)n - 1 || line.empty()) continue;
        if (KP_DEBUG_ON(9)) debugprintf("sibling found %s\n", line.c_str());
        if (sane_sibling(line, sep)) {
            // Absolute paths are climbed at once into Pending. A single name without any separator
            // becomes an entry in *rel, which the own climb puts into its lowest folder. Other
            // lines, such as "a/b" or "..", are passed over.
            climb_sibling(sv, line);
        } else if (line[0] != '/' && line[0] != sep && line.find('/') == std::string::npos && line != "." &&
                   line != "..") {
            ndirentry *e = (ndirentry *)calloc(1, sizeof *e);
            if (e != nullptr) e->name = strdup((line + "/").c_str());
            if (e != nullptr && e->name != nullptr) {
                e->fileno = 2;
                *rtail = e;
                rtail = &e->next;
            } else {
                free(e);
            }
        }
    }
    free(buf);
    direntry_list_free(give_list(sv));
    if (KP_DEBUG_ON(9)) debugprintf("Closing & releasing conndir data file..\n");
    kp_unlockfile(fileno(f));
    fclose(f);
}

/* Writes every pending folder through sv's save routine and frees it; 1, or 0 when one failed. */
int flush_pending(asm_sv *sv)
{
    int result = 1;
    for (pending_folder *f : Pending) {
        set_path(sv, f->path);
        take_list(sv, f->entries);
        // The entries belong to sv from here on; without the reset drop_pending would free them a
        // second time.
        f->entries = nullptr;
        uca *u = (uca *)calloc(1, sizeof *u);
        if (u == nullptr) {
            msg_print(
                101243, 15012, MSG_DEST_STDERR,
                "Unable to allocate client attribute, failed to generate connecting directory entry for "
                "the path:%s\n",
                STX_KIND_PATH, f->path.c_str());
            direntry_list_free(give_list(sv));
            result = 0;
            continue;
        }
        // The folder's stored attributes serve as the record for this second fetch, whereas
        // add_conn_dir_node fetches with none. A folder that fails here or in the save makes the
        // result 0, but the folders after it are still written.
        int r = fetch_attrs(sv, &f->attrs, u);
        if (r == 3) {
            asm_file_routine save = sv->vec.save_routine != nullptr ? sv->vec.save_routine : asm_save_file;
            /* no status record: the folder is not on the file system being saved */
            r = save(sv, u, nullptr);
            if (r == 4 || r == 5) result = 0;
        } else {
            result = 0;
        }
        direntry_list_free(give_list(sv));
        if (u->catype == UCA_UNIX) __krzm_xdr_free(xdr_unixattr_proc, &u->u.ux.ua);
        free(u);
    }
    drop_pending();
    use_simulated_attrs_end();
    return result;
}

} // namespace

// Looks the path up among the folders met, so a folder shared by several climbs is written once
// with the merged children. The entry list leaves sv on each way out except a failed allocation of
// the pending folder, where the caller still has to free it.
int add_conn_dir_node(asm_sv *sv)
{
    std::string path = sv->sv_name != nullptr ? sv->sv_name : "";
    for (pending_folder *f : Pending) {
        if (f->path != path) continue;
        if (merge_entry_lists(&f->entries, give_list(sv))) bxrdmpix_set_tape_position(0, 0);
        return 3;
    }
    pending_folder *f = new (std::nothrow) pending_folder();
    if (f == nullptr) {
        if (Pending.empty())
            msg_print(75156, 15012, MSG_DEST_STDERR,
                      "Unable to allocate client attribute, file not saved: %s\n", STX_KIND_PATH,
                      path.c_str());
        else
            msg_print(
                101243, 15012, MSG_DEST_STDERR,
                "Unable to allocate client attribute, failed to generate connecting directory entry for "
                "the path:%s\n",
                STX_KIND_PATH, path.c_str());
        return 5;
    }
    f->path = path;
    f->entries = give_list(sv);
    // Zeroed before the fetch, so that free_pending can release the attributes even if the fetch
    // stopped early.
    memset(&f->attrs, 0, sizeof f->attrs);
    int r = fetch_attrs(sv, nullptr, &f->attrs);
    if (r != 3) {
        free_pending(f);
        return r;
    }
    /* the entries stay with the folder until it is written */
    direntry_list_free(f->attrs.u.ux.ua.ext.ndir);
    // Cleared because the attributes are freed later by free_pending, which would otherwise free
    // this list again.
    f->attrs.u.ux.ua.ext.ndir = nullptr;
    Pending.push_back(f);
    return 3;
}

// Works in two passes over the same Pending list: first the other savers' paths from the data
// file, then the own path. Nothing is written until the own climb arrives at the root, since only
// then are the children of all folders known.
int open_conn_dir_data_file(const char *path, asm_sv *sv)
{
    if (path == nullptr || sv == nullptr) return 0;
    if (KP_DEBUG_ON(9)) debugprintf("%s(): Entering..\n", __func__);
    // A copy is needed because set_path overwrites the thread's path buffer, into which path may
    // point.
    std::string own = path;
    char *kept_buf = asm_save_pathbuf();
    if (kept_buf == nullptr) return 0;
    char *kept_name = sv->sv_name, *kept_fname = sv->sv_fname, *kept_ep = sv->sv_ep;
    ndirentry *kept = give_list(sv);
    ndirentry *rel = nullptr;
    if (Conndir_data_file[0] == '\0') {
        if (KP_DEBUG_ON(3)) {
            debugprintf("%s(): connecting dir entries temp file is not set\n", __func__);
            debugprintf("Couldn't open conndir data file, assuming no conndirs\n");
        }
    } else {
        read_siblings(sv, &rel);
    }

    int result = 1;
    saverec_entry *last = nullptr;
    // Single names from the data file belong beside the own path. With the own path "/a/b" and a
    // line "x", the folder "/a/" gets both "x/" and "b/"; higher levels start empty.
    ndirentry *first_level = rel;
    std::string cur = own;
    for (;;) {
        char child[SAVE_PATH_SIZE], parent[SAVE_PATH_SIZE];
        if (getpathchild_dirsep(cur.c_str(), child, sizeof child, '/') == nullptr ||
            getpathparent(cur.c_str(), parent, sizeof parent) == nullptr) {
            msg_print(101242, 15012, MSG_DEST_STDERR,
                      "Unable to allocate parent directory while generating connecting directories: %s\n",
                      STX_KIND_ERRTEXT, strerror(ENOMEM));
            // Without a parent the chain to the root would have a gap, so the folders collected so
            // far are dropped unwritten and the result is 0.
            direntry_list_free(first_level);
            first_level = nullptr;
            direntry_list_free(give_list(sv));
            drop_pending();
            use_simulated_attrs_end();
            result = 0;
            break;
        }
        std::string folder = parent;
        if (folder != "/") folder += '/';
        set_path(sv, folder);
        take_list(sv, first_level);
        first_level = nullptr;
        // The own name may already be in the list taken from the data file, and must not be
        // entered twice.
        if (child[0] != '\0' && !has_entry(sv->entries, child) &&
            walk_add_entry(sv, (std::string(child) + "/").c_str(), 2) != 1)
            result = 0;
        level_step(sv, true, &last);
        direntry_list_free(give_list(sv));
        if (folder == "/") {
            if (flush_pending(sv) != 1) result = 0;
            break;
        }
        cur = parent;
    }
    // Both ways out of the loop pass here, so the path buffer, the pointers and the caller's entry
    // list are put back after a failure too.
    free_saverec_entry(last);
    asm_restore_pathbuf(kept_buf, 1);
    sv->sv_name = kept_name;
    sv->sv_fname = kept_fname;
    sv->sv_ep = kept_ep;
    take_list(sv, kept);
    return result;
}
