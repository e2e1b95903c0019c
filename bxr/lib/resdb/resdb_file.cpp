/*
** The file resource database: each file holds many resources in the text
** form and is rewritten whole through its temporary file on every change;
** and the reader, writer and lock file shared with the directory database.
*/
#include "bxr/lib/resdb/resdb_file.h"

#include "bxr/lib/resdb/reshand.h"
#include "bxr/lib/resdb/restext.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// A non-zero value makes put_fd report this errno after the data has been written and synced, so
// callers take their failure path although the bytes are already in the file.
int Debug_resfile_errno = 0;

namespace
{

const int FILE_CODE = 35017;

errinfo *sys_error(int e)
{
    return err_set(ERR_TYPE_SYSTEM, e);
}

} // namespace

// Reads the resources of path into a new list. *out is cleared first, so a failed open leaves it
// null. The loop after the parse runs even when err is set, so whatever the parser did put in *out
// also gets a non-zero sequence.
errinfo *resfile_read_path(const char *path, int tolerant, reslist **out)
{
    *out = nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sys_error(errno);
    errinfo *err = reslist_parsefd(fd, tolerant, out);
    close(fd);
    for (reslist *n = *out; n != nullptr; n = n->next)
        if ((uint32_t)n->rl_id.rid_seq == 0) resid_set(&n->rl_id);
    return err;
}

namespace
{

// The file form of list, each resource followed by an empty line, written whole to fd and synced.
errinfo *put_fd(int fd, const reslist *list)
{
    if (fd < 0) return sys_error(EBADF);
    char *text = nullptr;
    size_t len = 0;
    // The text is built in memory first, so a resource that fails to serialise stops the work
    // before a byte goes to fd.
    FILE *mem = open_memstream(&text, &len);
    if (mem == nullptr) return sys_error(errno);
    int bad = 0;
    for (const reslist *n = list; n != nullptr && bad == 0; n = n->next) {
        resource r = {n->rl_attrs, n->rl_id};
        if (res_store(mem, &r) != 0 || fputs("\n", mem) == EOF) bad = 1;
    }
    // A memory stream sets text and len to their final values only on a flush or close, so both
    // are read after this line.
    if (fclose(mem) != 0) bad = 1;
    if (bad != 0) {
        free(text);
        return sys_error(ENOMEM);
    }
    int e = 0;
    // write may take fewer bytes than asked: with len 10 and a first return of 6, off becomes 6
    // and the next call asks for the remaining 4. An interrupted call is retried at the same
    // offset, and a return of 0 becomes EIO so that the loop cannot spin.
    for (size_t off = 0; off < len && e == 0;) {
        ssize_t w = write(fd, text + off, len - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
            e = w < 0 ? errno : EIO;
        else
            off += (size_t)w;
    }
    // The sync comes before resfile_write renames the file into place; otherwise a crash could
    // leave the final name on content that never reached the disk.
    if (e == 0 && fsync(fd) != 0) e = errno;
    free(text);
    if (e != 0)
        return msg_create(82385, FILE_CODE, "Unable to write out resource file: %s", STX_KIND_ERRTEXT,
                          strerror(e));
    if (Debug_resfile_errno != 0) return sys_error(Debug_resfile_errno);
    return nullptr;
}

// Mode for a temporary file: the owner can read and write whatever mode says, and group and others
// cannot write. For example 0664 gives 0644, and 0440 gives 0640.
mode_t temp_mode(mode_t mode)
{
    return (mode | S_IRUSR | S_IWUSR) & ~(mode_t)(S_IWGRP | S_IWOTH);
}

} // namespace

// Fills tmp and nothing more: it neither renames the file nor removes it on failure, so both are
// left to the caller. A close error is reported only when the write itself succeeded, so the first
// cause is kept.
errinfo *resfile_write_path(const char *tmp, mode_t mode, const reslist *list)
{
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, temp_mode(mode));
    if (fd < 0) return sys_error(errno);
    errinfo *err = put_fd(fd, list);
    if (close(fd) != 0 && err == nullptr) err = sys_error(errno);
    return err;
}

// Takes an exclusive lock on a separate lock file, not on path itself, because a rename replaces
// the file behind path and a lock on the old one would no longer exclude anybody. *fd must be
// negative on the first call; the descriptor is then kept in it and reused by later calls.
errinfo *resdb_lock(const char *path, int *fd)
{
    if (*fd < 0) {
        const char *app = find_appdir("bxr");
        if (app == nullptr) app = "/";
        std::string dir = std::string(app) + "/tmp";
        // kp_mkdirpath signals failure with 0 here, unlike the system calls around it.
        if (kp_mkdirpath(dir.c_str(), 0755) == 0) return sys_error(errno);
        // The lock is named after the last path component, with trailing slashes removed first so
        // that a folder path still yields a name: "/a/certs/" gives "certs.lck" in the tmp folder.
        std::string p = path;
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        size_t slash = p.rfind('/');
        std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
        std::string lck = dir + "/" + last + ".lck";
        int f = open(lck.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (f < 0) return sys_error(errno);
        (void)fchmod(f, 0600);
        *fd = f;
    }
    // If the lock call fails without setting errno, EAGAIN stands in, so the error never carries
    // the code 0.
    if (kp_lockfile(*fd, KP_LOCK_EXCLUSIVE) != 0) return sys_error(errno != 0 ? errno : EAGAIN);
    return nullptr;
}

// Releases the lock but leaves fd open for the next resdb_lock. A negative fd, meaning that no
// lock file was opened yet, is ignored.
void resdb_unlock(int fd)
{
    if (fd >= 0) (void)kp_unlockfile(fd);
}

// The temporary name is path with its last character replaced by "~", so it stays in the same
// folder, as rename needs, and is no longer than path: "/d/res.txt" gives "/d/res.tx~". An empty
// path gives "~", and a result too long for out is cut to size.
void resfile_temppath(const char *path, char *out, size_t size)
{
    if (size == 0) return;
    size_t n = strlen(path);
    if (n == 0) {
        snprintf(out, size, "~");
        return;
    }
    snprintf(out, size, "%.*s~", (int)(n - 1), path);
}

/* ---- the file database ---- */

namespace
{

// One resource file of a file database.
struct resfile {
    reslist *resources = nullptr; // read from the file
    reslist *others = nullptr;    // resources of types the caller did not name: not shown, written back
    vallist types = nullptr;      // types held in this file
    // Lets open_one go on after a parse error with the resources that could be read.
    bool tolerant = false;
    // The caller's open flags. The low two bits and O_CREAT are passed on to open, so they must
    // keep the system's numbering; the RESDB_OPEN bits are tested separately.
    int flags = 0;
    mode_t mode = 0;
    std::string path;
    std::string temp;
    // All three are -1 when closed. datafd is open only during a load and tempfd only during a
    // write, while lockfd stays open from its first use until resfile_free.
    int datafd = -1, tempfd = -1, lockfd = -1;
    // 0 after a load, RESDB_PENDING while a transaction holds back a change, and otherwise the
    // file's modification time after the last successful write.
    int64_t mtime = 0;
};

// The private state behind a file database handle. It owns the resfile objects, and lock guards
// their lists as well as depth.
struct filedb_state {
    kp_mutex *lock = nullptr;
    std::vector<resfile *> files; // by path ignoring case
    // Count of nested transactions; files are written only while it is 0.
    int32_t depth = 0;
    int io_disabled = 0;
};

filedb_state *fstate(resdb *db)
{
    return db != nullptr ? (filedb_state *)db->priv : nullptr;
}

errinfo *io_disabled_error()
{
    return msg_create(2524, 35020, "Resource database I/O is disabled");
}

// Recognises codes from 30000 to 39999 whose last three digits are 021: 31021 matches, while
// FILE_CODE (35017) does not. Tolerant opening forgives only these, so I/O and lock failures still
// stop the file from being used.
bool parse_error_code(const errinfo *e)
{
    return e != nullptr && e->code >= 30000 && e->code <= 39999 && e->code % 1000 == 21;
}

void resfile_free(resfile *f)
{
    reslist_free(f->resources);
    reslist_free(f->others);
    vallist_free(f->types);
    if (f->datafd >= 0) close(f->datafd);
    if (f->tempfd >= 0) close(f->tempfd);
    if (f->lockfd >= 0) close(f->lockfd);
    delete f;
}

// Opens the data file for reading (read 1; a missing data file is recovered from its temporary
// file) or the temporary file for writing (read 0).
errinfo *resfile_open(resfile *f, int read)
{
    if (read == 0) {
        // A temporary file still open from an earlier attempt is closed and removed, so that the
        // new one starts from nothing.
        if (f->tempfd >= 0) {
            close(f->tempfd);
            (void)unlink(f->temp.c_str());
        }
        // The write-only bit is cleared before O_RDWR is added, because the access mode is a
        // number in two bits: leaving 1 in place would give 3 instead of 2.
        int wflags = ((f->flags & 3) & ~O_WRONLY) | O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
        f->tempfd = open(f->temp.c_str(), wflags, temp_mode(f->mode));
        if (f->tempfd < 0) return sys_error(errno);
        return nullptr;
    }
    if (f->datafd >= 0) return nullptr;
    int oflags = (f->flags & 3) | O_CLOEXEC;
    int fd = open(f->path.c_str(), oflags);
    // The data file is missing. If its temporary file exists, that is renamed into place and
    // becomes the data, as after an update that stopped before its rename.
    if (fd < 0 && errno == ENOENT) {
        struct stat st;
        if (stat(f->temp.c_str(), &st) == 0) {
            if (rename(f->temp.c_str(), f->path.c_str()) != 0) {
                int e = errno;
                return msg_create(82381, 15000 + e, "Unable to open resource database file %s: %s",
                                  STX_KIND_PATH, f->path.c_str(), STX_KIND_ERRTEXT, strerror(e));
            }
        } else if ((f->flags & 3) == O_RDONLY && (f->flags & O_CREAT) == 0) {
            return msg_create(82381, 15002, "Unable to open resource database file %s: %s", STX_KIND_PATH,
                              f->path.c_str(), STX_KIND_ERRTEXT, strerror(ENOENT));
        }
        fd = open(f->path.c_str(), oflags | (f->flags & O_CREAT), f->mode);
    }
    if (fd < 0)
        return msg_create(82381, FILE_CODE, "Unable to open resource database file %s: %s", STX_KIND_PATH,
                          f->path.c_str(), STX_KIND_ERRTEXT, strerror(errno));
    // Only writable opens lock the data file. RESDB_OPEN_NOWAIT uses the try form of the lock and
    // has its own message for the failure, and RESDB_OPEN_NOLOCK skips locking.
    if ((f->flags & 3) != O_RDONLY && (f->flags & RESDB_OPEN_NOLOCK) == 0) {
        int rc = (f->flags & RESDB_OPEN_NOWAIT) != 0 ? kp_trylockfile(fd, KP_LOCK_EXCLUSIVE)
                                                     : kp_lockfile(fd, KP_LOCK_EXCLUSIVE);
        if (rc != 0) {
            int e = errno;
            close(fd);
            if ((f->flags & RESDB_OPEN_NOWAIT) != 0)
                return msg_create(
                    82382, FILE_CODE,
                    "Unable to lock resource database file %s; errno = %s. Verify another instance "
                    "of this server is not already running",
                    STX_KIND_PATH, f->path.c_str(), STX_KIND_ERRTEXT, strerror(e));
            return msg_create(82383, FILE_CODE, "Unable to lock resource database file %s: %s", STX_KIND_PATH,
                              f->path.c_str(), STX_KIND_ERRTEXT, strerror(e));
        }
    }
    // Stored only once the lock is held; the failure paths above close fd themselves, so datafd
    // never names a closed descriptor.
    f->datafd = fd;
    f->mtime = 0;
    return nullptr;
}

// Undoes the read side of resfile_open. The unlock condition must stay the same as the lock
// condition there.
void resfile_close_data(resfile *f)
{
    if (f->datafd < 0) return;
    if ((f->flags & 3) != O_RDONLY && (f->flags & RESDB_OPEN_NOLOCK) == 0) (void)kp_unlockfile(f->datafd);
    close(f->datafd);
    f->datafd = -1;
}

// Loads the file into f->resources once; a list that is not empty counts as loaded and is kept.
// The lock file is held from before the open until after the close, so a load cannot overlap the
// rename in resfile_write, which takes the same lock.
errinfo *resfile_get(resfile *f)
{
    if (f->resources != nullptr) return nullptr;
    bool locked = (f->flags & RESDB_OPEN_NOLOCK) == 0;
    if (locked) {
        errinfo *e = resdb_lock(f->path.c_str(), &f->lockfd);
        if (e != nullptr) return e;
    }
    errinfo *err = resfile_open(f, 1);
    if (err == nullptr && lseek(f->datafd, 0, SEEK_SET) < 0)
        err = msg_create(34245, FILE_CODE, "%s", STX_KIND_ERRTEXT, strerror(errno));
    if (err == nullptr) {
        err = reslist_parsefd(f->datafd, f->tolerant ? 1 : 0, &f->resources);
        for (reslist *n = f->resources; n != nullptr; n = n->next)
            if ((uint32_t)n->rl_id.rid_seq == 0) resid_set(&n->rl_id);
    }
    resfile_close_data(f);
    if (locked) resdb_unlock(f->lockfd);
    return err;
}

// Writes list in the file form to the temporary file.
errinfo *reslist_put(resfile *f, const reslist *list)
{
    return put_fd(f->tempfd, list);
}

// Rewrites the file through its temporary file (or marks it pending inside a transaction).
errinfo *resfile_write(filedb_state *s, resfile *f)
{
    // Inside a transaction the change stays in memory and counts as a success, so callers do not
    // roll back; write_pending later looks for this mark.
    if (s->depth > 0) {
        f->mtime = RESDB_PENDING;
        return nullptr;
    }
    // Tested after the transaction case, so with I/O disabled a change inside a transaction is
    // accepted and the error appears when the transaction ends.
    if (s->io_disabled != 0) return io_disabled_error();
    reslist **tail = &f->resources; // the hidden resources of other types are written after the rest
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = f->others;
    errinfo *err = resfile_open(f, 0);
    // The hidden resources are linked in only for this call. They are cut off again right after
    // it, whether or not it worked, so that lookups never see them and resfile_free does not free
    // them twice.
    if (err == nullptr) err = reslist_put(f, f->resources);
    *tail = nullptr;
    if (f->tempfd >= 0 && close(f->tempfd) != 0 && err == nullptr) err = sys_error(errno);
    // Reset even after a failed close, or the next write would close a descriptor number that may
    // by then belong to something else.
    f->tempfd = -1;
    if (err != nullptr) {
        (void)unlink(f->temp.c_str());
        return err;
    }
    bool locked = (f->flags & RESDB_OPEN_NOLOCK) == 0;
    // The lock covers the rename and the mode change. Until the rename the data file has its old
    // content, so a failure up to here only costs the temporary file.
    if (locked) {
        err = resdb_lock(f->path.c_str(), &f->lockfd);
        if (err != nullptr) {
            (void)unlink(f->temp.c_str());
            return err;
        }
    }
    if (rename(f->temp.c_str(), f->path.c_str()) != 0) {
        int e = errno;
        (void)unlink(f->temp.c_str());
        if (locked) resdb_unlock(f->lockfd);
        return msg_create(82384, FILE_CODE, "Unable to rename temporary file '%s' during resource update: %s",
                          STX_KIND_PATH, f->temp.c_str(), STX_KIND_ERRTEXT, strerror(e));
    }
    (void)chmod(f->path.c_str(), f->mode);
    if (locked) resdb_unlock(f->lockfd);
    struct stat st;
    if (stat(f->path.c_str(), &st) != 0) return sys_error(errno);
    f->mtime = (int64_t)st.st_mtime;
    return nullptr;
}

// The first file in path order that holds type, or null. A file with a null type list accepts any
// type.
resfile *file_for_type(filedb_state *s, const char *type)
{
    for (resfile *f : s->files)
        if (f->types == nullptr || vallist_find(f->types, type) != nullptr) return f;
    return nullptr;
}

// Returns the address of the link that points to the match, not the node, so callers can unlink it
// without tracking its predecessor. The sequence number is left to the caller, and fdb_update
// compares it separately.
reslist **find_in(reslist **list, const resid *id)
{
    for (; *list != nullptr; list = &(*list)->next)
        if (resnum_cmp(&(*list)->rl_id, id) == 0) return list;
    return nullptr;
}

errinfo *null_state(int msgid, const char *text)
{
    return msg_create(msgid, FILE_CODE, text);
}

// The parts are joined as adjacent string literals, so what must itself be a literal. The result
// is used as a format string and must not contain a percent sign.
#define FDB_NULL(n, what)                                                                                    \
    null_state(n, "Unable to " what " a file based resource database for private data: the resource "        \
                  "database handle is null.")

// Adds a copy of r to the file that holds its type and rewrites that file. A missing type, a type
// that no file holds and an id already in that file are refused before anything changes. An id
// with sequence 0 is completed in r itself, so the caller sees the value stored.
errinfo *fdb_create(resdb *db, resource *r)
{
    filedb_state *s = fstate(db);
    if (s == nullptr) return FDB_NULL(85137, "create a resource in");
    errinfo *err = attrlist_legal(r->res_attrs);
    if (err != nullptr) return err;
    const char *type = attrlist_getvalue(r->res_attrs, "type");
    if (type == nullptr) return err_set(ERR_TYPE_RAP, 3);
    kp_mutex_lock(s->lock);
    resfile *f = file_for_type(s, type);
    if (f == nullptr) err = err_set(ERR_TYPE_RAP, 11);
    if (err == nullptr && (uint32_t)r->res_id.rid_seq == 0) resid_set(&r->res_id);
    if (err == nullptr && find_in(&f->resources, &r->res_id) != nullptr) err = err_set(ERR_TYPE_RAP, 19);
    if (err == nullptr) {
        reslist_add_dup(&f->resources, r);
        err = resfile_write(s, f);
        if (err != nullptr) { // the file holds the old content: so must memory
            // The duplicate check above guarantees that this finds the node just added and not an
            // older one with the same id.
            reslist **at = find_in(&f->resources, &r->res_id);
            reslist *gone = *at;
            *at = gone->next;
            gone->next = nullptr;
            reslist_free(gone);
        }
    }
    kp_mutex_unlock(s->lock);
    if (err == nullptr) refresh_choices();
    return err;
}

// Replaces the attributes of a stored resource, using the sequence number to refuse callers that
// hold an outdated copy.
errinfo *fdb_update(resdb *db, resource *r)
{
    filedb_state *s = fstate(db);
    if (s == nullptr) return FDB_NULL(85139, "update a resource in");
    errinfo *err = attrlist_legal(r->res_attrs);
    if (err != nullptr) return err;
    const char *type = attrlist_getvalue(r->res_attrs, "type");
    if (type == nullptr) return err_set(ERR_TYPE_RAP, 5);
    kp_mutex_lock(s->lock);
    resfile *f = file_for_type(s, type);
    reslist **at = f != nullptr ? find_in(&f->resources, &r->res_id) : nullptr;
    if (f == nullptr)
        err = err_set(ERR_TYPE_RAP, 11);
    else if (at == nullptr)
        err = err_set(ERR_TYPE_RAP, 12);
    if (err == nullptr) {
        reslist *n = *at;
        uint32_t sq = (uint32_t)r->res_id.rid_seq, c = (uint32_t)n->rl_id.rid_seq;
        // The signed difference lets the order survive wraparound. Stored 5 against the caller's 3
        // gives 2 and is refused; stored 4294967295 against 1 gives -2, so the caller counts as
        // newer.
        if (sq != 0 && (int32_t)(c - sq) > 0) {
            err = msg_create(82369, 35018, "Sequence number %lu should be %lu or greater\n", STX_KIND_LONG,
                             std::to_string(sq).c_str(), STX_KIND_LONG, std::to_string(c).c_str());
        } else {
            // An equal sequence is raised by one, and a newer one is taken as it is. After
            // 4294967295 comes 1, because 0 means that no sequence was given.
            if (sq != 0 && sq == c) r->res_id.rid_seq = sq == UINT32_MAX ? 1 : sq + 1;
            // The old attributes stay alive until the write has succeeded, so that a failure can
            // restore them.
            attrlist old = n->rl_attrs;
            uint64_t oldseq = n->rl_id.rid_seq;
            n->rl_attrs = attrlist_dup(r->res_attrs);
            if (sq != 0) {
                n->rl_id.rid_seq = r->res_id.rid_seq;
                err = resfile_write(s, f);
                if (err != nullptr) { // keep memory equal to the file
                    attrlist_free(n->rl_attrs);
                    n->rl_attrs = old;
                    n->rl_id.rid_seq = oldseq;
                    // The node owns the old list again, so the free below must not release it.
                    old = nullptr;
                }
            } else {
                r->res_id.rid_seq = n->rl_id.rid_seq;
            }
            attrlist_free(old);
        }
    }
    kp_mutex_unlock(s->lock);
    if (err == nullptr) refresh_choices();
    return err;
}

// Unlinks the resource from the first file that has it and frees it only after the rewrite
// succeeded. On success the caller's attributes are freed and nulled as well; on failure r is left
// untouched.
errinfo *fdb_delete(resdb *db, resource *r)
{
    filedb_state *s = fstate(db);
    if (s == nullptr) return FDB_NULL(85138, "delete a resource from");
    errinfo *err = nullptr;
    kp_mutex_lock(s->lock);
    for (resfile *f : s->files) {
        reslist **at = find_in(&f->resources, &r->res_id);
        if (at == nullptr) continue;
        reslist *gone = *at;
        *at = gone->next;
        err = resfile_write(s, f);
        if (err != nullptr) { // put it back: the file still holds it
            *at = gone;
        } else {
            gone->next = nullptr;
            reslist_free(gone);
        }
        break;
    }
    kp_mutex_unlock(s->lock);
    if (err != nullptr) return err;
    attrlist_free(r->res_attrs);
    r->res_attrs = nullptr;
    refresh_choices();
    return nullptr;
}

errinfo *fdb_append(resdb *, resource *)
{
    return msg_create(8057, 32017, "unsupported function called: filedb_append");
}

// Replaces the attributes and id in r with those stored, freeing its old attributes. The
// attributes are a copy, so they stay valid after the lock is released. When no file has the id, r
// is unchanged.
errinfo *fdb_retrieve(resdb *db, resource *r)
{
    filedb_state *s = fstate(db);
    if (s == nullptr) return FDB_NULL(85140, "retrieve the attributes of a resource from");
    errinfo *err = err_set(ERR_TYPE_RAP, 12);
    kp_mutex_lock(s->lock);
    for (resfile *f : s->files) {
        reslist **at = find_in(&f->resources, &r->res_id);
        if (at == nullptr) continue;
        attrlist_free(r->res_attrs);
        r->res_attrs = attrlist_dup((*at)->rl_attrs);
        r->res_id = (*at)->rl_id;
        err = nullptr;
        break;
    }
    kp_mutex_unlock(s->lock);
    return err;
}

// Appends to *out in the order of ids, not in file order. Ids found in no file, and resources
// without attributes, are skipped without an error, so the result can be shorter than ids.
errinfo *fdb_retlist(resdb *db, residlist *ids, attrlist wanted, reslist **out)
{
    filedb_state *s = fstate(db);
    if (s == nullptr)
        return null_state(85141,
                          "Unable to retrieve the resource list for the given resource IDs from a file "
                          "based resource database for private data: the resource database handle is null.");
    if (out == nullptr)
        return null_state(85142,
                          "Unable to retrieve the resource list for the given resource IDs from a file "
                          "based resource database for private data: the resource list pointer passed is "
                          "null.");
    kp_mutex_lock(s->lock);
    for (residlist *i = ids; i != nullptr; i = i->next)
        for (resfile *f : s->files) {
            reslist **at = find_in(&f->resources, &i->ril_id);
            if (at == nullptr) continue;
            if ((*at)->rl_attrs != nullptr) {
                resource copy = {resdb_wanted_copy((*at)->rl_attrs, wanted), (*at)->rl_id};
                reslist_add(out, &copy);
            }
            break;
        }
    kp_mutex_unlock(s->lock);
    return nullptr;
}

errinfo *fdb_getids(resdb *db, attrlist query, uint32_t max, residlist **out)
{
    filedb_state *s = fstate(db);
    if (s == nullptr)
        return null_state(85143,
                          "Unable to retrieve resource IDs for the resource that match a query from a file "
                          "based resource database for private data: the resource database handle is null.");
    if (out == nullptr)
        return null_state(85144,
                          "Unable to retrieve resource IDs for the resource that match a query from a file "
                          "based resource database for private data: the resource ID list pointer passed "
                          "is null.");
    kp_mutex_lock(s->lock);
    // New ids go after whatever *out already holds, so *out must be null or a valid list on entry.
    residlist **tail = out;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    // Counted across the files together and without the entries already in *out; a max of 0 adds
    // nothing.
    uint32_t found = 0;
    for (resfile *f : s->files)
        for (reslist *n = f->resources; n != nullptr && found < max; n = n->next) {
            if (!query_match(query, n->rl_attrs)) continue;
            *tail = resid_new(&n->rl_id);
            tail = &(*tail)->next;
            found++;
        }
    kp_mutex_unlock(s->lock);
    return nullptr;
}

// Gives the largest mtime among the files. These are the recorded values, and the disk is not
// consulted, so a file that was loaded but not written since counts as 0.
errinfo *fdb_modtime(resdb *db, int64_t *t)
{
    filedb_state *s = fstate(db);
    if (s == nullptr) return FDB_NULL(85145, "retrieve the latest modify time from");
    if (t == nullptr)
        return null_state(85146,
                          "Unable to retrieve the latest modify time from a file based resource database "
                          "for private data: the latest modify time pointer passed is null.");
    kp_mutex_lock(s->lock);
    *t = 0;
    for (resfile *f : s->files)
        if (f->mtime > *t) *t = f->mtime;
    kp_mutex_unlock(s->lock);
    return nullptr;
}

errinfo *fdb_close(resdb *db)
{
    filedb_state *s = fstate(db);
    if (s == nullptr)
        return null_state(85136, "Unable to close a file based resource database for private data: "
                                 "the resource database handle is null.");
    for (resfile *f : s->files)
        resfile_free(f);
    kp_mutex_destroy(s->lock);
    delete s;
    // With priv null, a later operation on this handle gets the null handle error instead of
    // reaching freed state.
    db->priv = nullptr;
    return nullptr;
}

errinfo *fdb_disable_io(resdb *db, int on)
{
    filedb_state *s = fstate(db);
    if (s == nullptr) return FDB_NULL(85149, "prevent on-disk file I/O from");
    s->io_disabled = on;
    return nullptr;
}

// Transactions nest: each begin needs its own end, and only the end that brings depth back to 0
// writes the files.
errinfo *fdb_begin(resdb *db)
{
    filedb_state *s = fstate(db);
    if (s == nullptr) return FDB_NULL(85133, "begin an update transaction on");
    kp_mutex_lock(s->lock);
    s->depth++;
    kp_mutex_unlock(s->lock);
    return nullptr;
}

// Must run with depth at 0, since resfile_write would otherwise just set the mark again. A failed
// file does not stop the others; the last error is returned. A file that fails keeps its mark, so
// the next call tries it again.
errinfo *write_pending(filedb_state *s)
{
    errinfo *last = nullptr;
    for (resfile *f : s->files)
        if (f->mtime == RESDB_PENDING) {
            errinfo *e = resfile_write(s, f);
            if (e != nullptr) last = e;
        }
    return last;
}

errinfo *fdb_end(resdb *db)
{
    filedb_state *s = fstate(db);
    if (s == nullptr) return FDB_NULL(85134, "end an update transaction on");
    kp_mutex_lock(s->lock);
    errinfo *err = nullptr;
    if (s->depth == 0)
        err = null_state(85135,
                         "Unable to end an update transaction on a file based resource database for private "
                         "data: the file is not in transaction.");
    else if (--s->depth == 0)
        err = write_pending(s);
    kp_mutex_unlock(s->lock);
    return err;
}

// Ends open transactions at whatever depth and writes what they held back. An fdb_end that comes
// afterwards finds depth 0 and reports that the file is not in a transaction.
errinfo *fdb_check_idle(resdb *db)
{
    filedb_state *s = fstate(db);
    if (s == nullptr)
        return null_state(85132,
                          "Unable to verify if there are no outstanding transactions in progress on a file "
                          "based resource database for private data: the resource database handle is null.");
    kp_mutex_lock(s->lock);
    errinfo *err = nullptr;
    if (s->depth != 0) {
        s->depth = 0;
        err = write_pending(s);
    }
    kp_mutex_unlock(s->lock);
    return err;
}

errinfo *fdb_private(resdb *, int, void *)
{
    return err_set(ERR_TYPE_RAP, 1);
}

// The entries are matched by position, so they must follow the field order of resdb_ops. The
// table's address also identifies file databases in resdb_file.
const resdb_ops file_ops = {fdb_create,  fdb_delete, fdb_update,     fdb_append, fdb_retrieve,
                            fdb_retlist, fdb_getids, fdb_modtime,    fdb_close,  fdb_disable_io,
                            fdb_begin,   fdb_end,    fdb_check_idle, fdb_private};

// Opens one file of the database into s.
errinfo *open_one(filedb_state *s, attr *a, int flags, mode_t mode)
{
    auto *f = new resfile();
    f->path = a->name;
    char tmp[KP_FILE_PATH_SIZE];
    resfile_temppath(a->name, tmp, sizeof tmp);
    f->temp = tmp;
    f->tolerant = (flags & RESDB_OPEN_TOLERANT) != 0;
    f->flags = flags;
    f->mode = mode;
    f->types = vallist_dup(a->values);
    // Finds the sorted position ignoring case, which keeps the order of files that lookups depend
    // on. Names that differ only in case count as the same file and are refused.
    size_t at = 0;
    while (at < s->files.size() && strcasecmp(s->files[at]->path.c_str(), a->name) < 0)
        at++;
    if (at < s->files.size() && strcasecmp(s->files[at]->path.c_str(), a->name) == 0) {
        resfile_free(f);
        return err_set(ERR_TYPE_RAP, 3);
    }
    // From here on the state owns f, so the error returns below leave it in the list, to be freed
    // by fdb_close.
    s->files.insert(s->files.begin() + (long)at, f);
    if (s->io_disabled != 0) return io_disabled_error();
    errinfo *err = resfile_get(f);
    // In tolerant mode a parse error does not stop the work: the resources read so far are sorted
    // by type below, and the error is still returned at the end.
    if (err != nullptr && !(f->tolerant && parse_error_code(err))) return err;
    if (f->types != nullptr) {
        for (reslist **l = &f->resources; *l != nullptr;) {
            const char *t = attrlist_getvalue((*l)->rl_attrs, "type");
            // A resource without a type stays visible, as there is nothing to compare with the
            // list.
            if (t != nullptr && vallist_find(f->types, t) == nullptr) {
                // Out of view, but kept: every write rewrites the whole file, and must not drop them.
                reslist *gone = *l;
                *l = gone->next;
                gone->next = nullptr;
                reslist **tail = &f->others;
                while (*tail != nullptr)
                    tail = &(*tail)->next;
                *tail = gone;
            } else {
                l = &(*l)->next;
            }
        }
    } else {
        // No types were named, so the file's own content defines them. An empty file leaves types
        // null and so accepts any type later, while a file with content is from now on limited to
        // the types found in it.
        for (reslist *n = f->resources; n != nullptr; n = n->next) {
            const char *t = attrlist_getvalue(n->rl_attrs, "type");
            if (t != nullptr) (void)vallist_addsort(&f->types, t);
        }
        // The caller's attribute is rewritten too, so that it shows which types the file turned
        // out to hold.
        vallist_free(a->values);
        a->values = vallist_dup(f->types);
    }
    return err;
}

} // namespace

// Opens the files one by one into a new or existing handle. With RESDB_OPEN_TOLERANT the first
// error is still returned, but *db remains usable, so a returned error alone does not mean that
// there is no handle.
errinfo *resdb_file(attrlist files, int flags, mode_t mode, resdb **db)
{
    if (db == nullptr)
        return msg_create(85131, FILE_CODE,
                          "Unable to create a file based resource database handle: the resource "
                          "database handle pointer passed is null.");
    // Files are added only to a handle that carries this file's operations table. Otherwise a new
    // handle is stored in *db, whatever it held before.
    bool adding = (flags & RESDB_OPEN_ADD) != 0 && *db != nullptr && (*db)->ops == &file_ops;
    if (!adding) {
        auto *s = new filedb_state();
        s->lock = kp_mutex_new();
        auto *h = (resdb *)calloc(1, sizeof(resdb));
        if (h == nullptr || s->lock == nullptr) {
            if (s->lock != nullptr) kp_mutex_destroy(s->lock);
            delete s;
            free(h);
            return err_set(ERR_TYPE_SYSTEM, ENOMEM);
        }
        h->priv = s;
        h->ops = &file_ops;
        *db = h;
    }
    filedb_state *s = fstate(*db);
    errinfo *first = nullptr;
    kp_mutex_lock(s->lock);
    for (attr *a = files; a != nullptr; a = a->next) {
        errinfo *e = open_one(s, a, flags, mode);
        if (e == nullptr) continue;
        if (first == nullptr) first = e;
        if ((flags & RESDB_OPEN_TOLERANT) == 0) break;
    }
    kp_mutex_unlock(s->lock);
    // Done after the unlock, because closing destroys the lock. When files were being added, this
    // closes the whole handle, including the files opened by earlier calls.
    if (first != nullptr && (flags & RESDB_OPEN_TOLERANT) == 0) resdb_close(db);
    return first;
}
