/*
** Open, create, read, write, close and sync of NFS files, directory streams,
** attributes, removal, renaming and directory creation, each a short series of
** NFS calls under the entry's lock.
*/
#include "libbqnfs/nfs_ops.h"

#include "libbqnfs/nfs_cache.h"
#include "libbqnfs/nfs_fh.h"
#include "libbqnfs/nfs_librpc/nfs_rpc.h"
#include "liblocal/debug.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Builds a local mode from an NFSv3 type and mode. Types 1 to 7 index the table, whose slot 0 is a
// filler. Type 2 with mode 0755 gives S_IFDIR | 0755, which is 040755. An unknown type sets no
// format bits, so S_ISREG, S_ISDIR and the like are all false for it. The 07777 mask keeps setuid,
// setgid and sticky and stops server bits from spilling into the format field.
mode_t nfs_to_mode(uint32_t type, uint32_t mode)
{
    static const mode_t bits[] = {0, S_IFREG, S_IFDIR, S_IFBLK, S_IFCHR, S_IFLNK, S_IFSOCK, S_IFIFO};
    mode_t m = type >= 1 && type <= 7 ? bits[type] : 0;
    return m | (mode & 07777);
}

mode_t nfs_fattr3_to_mode(const fattr3 *a)
{
    return nfs_to_mode(a->type, a->mode);
}

uint32_t nfs_mode(mode_t mode)
{
    return mode & 07777;
}

// Reverse of the table in nfs_to_mode, except that a mode without a known format comes out as
// NF3REG rather than as an error.
uint32_t nfs_type(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return NF3DIR;
    case S_IFBLK:
        return NF3BLK;
    case S_IFCHR:
        return NF3CHR;
    case S_IFLNK:
        return NF3LNK;
    case S_IFSOCK:
        return NF3SOCK;
    case S_IFIFO:
        return NF3FIFO;
    default:
        return NF3REG;
    }
}

// Shared by the single-file and the READDIRPLUS conversions. Clearing st first leaves fields
// without an NFS counterpart at zero. root may be null and serves only to find the block size.
static void fattr_to_kpstat(const fattr3 *a, nfs_conn_t *conn, nfs_fh_elem_t *root, kpstat *st)
{
    memset(st, 0, sizeof *st);
    st->st.st_dev = makedev(NFS_DEV_MAJOR | conn->index, (uint32_t)a->fsid);
    st->st.st_ino = a->fileid;
    st->st.st_nlink = a->nlink;
    st->st.st_mode = nfs_fattr3_to_mode(a);
    st->st.st_uid = a->uid;
    st->st.st_gid = a->gid;
    st->st.st_rdev = makedev(NFS_DEV_MAJOR | a->rdev.specdata1, a->rdev.specdata2);
    st->st.st_size = (off_t)a->size;
    uint32_t bs = 0;
    if (root != nullptr)
        bs = root->fsinfo.rtpref < root->fsinfo.wtpref ? root->fsinfo.rtpref : root->fsinfo.wtpref;
    // The block size is the smaller of the two preferred transfer sizes: rtpref 65536 and wtpref
    // 32768 give 32768. If either is 0, or there is no root, 4096 is used, which also keeps the
    // division below from dividing by zero.
    if (bs == 0) bs = 4096;
    st->st.st_blksize = bs;
    // Rounds up: with bs 4096, 4097 used bytes give (4097 + 4095) / 4096 = 2.
    st->st.st_blocks = (blkcnt_t)((a->used + bs - 1) / bs);
    st->st.st_atim.tv_sec = a->atime.seconds;
    st->st.st_atim.tv_nsec = a->atime.nseconds;
    st->st.st_mtim.tv_sec = a->mtime.seconds;
    st->st.st_mtim.tv_nsec = a->mtime.nseconds;
    st->st.st_ctim.tv_sec = a->ctime.seconds;
    st->st.st_ctim.tv_nsec = a->ctime.nseconds;
    st->kp_st_ino64 = a->fileid;
    st->kp_st_size64 = a->size;
    st->kp_st_blocks64 = (uint64_t)st->st.st_blocks;
}

// Reads the attributes cached in the entry, so the caller holds fh->lock, as nfs_stat_fn does.
void nfs_to_kpstat(nfs_fh_elem_t *fh, kpstat *st)
{
    fattr_to_kpstat(&fh->attrs, fh->conn, fh->mount_root, st);
}

void nfs_entryplus3_to_kpstat(const entryplus3 *e, nfs_fh_elem_t *dir, kpstat *st)
{
    // With a null argument st is left untouched, not cleared.
    if (e == nullptr || dir == nullptr) {
        NFS_TRACE(NFS_TR_WARN, "%s: Invalid parameter passed returning.\n", __func__);
        return;
    }
    // A server may leave the attributes out of a READDIRPLUS entry. The conversion then runs on
    // zeros, so the caller sees st_mode 0, inode 0 and size 0.
    fattr3 zero;
    memset(&zero, 0, sizeof zero);
    fattr_to_kpstat(e->name_attributes.attributes_follow ? &e->name_attributes.attributes : &zero, dir->conn,
                    dir->mount_root, st);
}

static void fill_dirent(uint64_t ino, uint64_t cookie, const char *name, nfs_dirent_t *d)
{
    size_t n = name != nullptr ? strlen(name) : 0;
    // Longer names are cut so that the terminating zero still fits into d_name.
    if (n > NFS_PATH_MAX - 1) n = NFS_PATH_MAX - 1;
    d->d_ino = ino;
    d->d_off = cookie;
    // Holds the length of the name without its terminator, not the size of the record.
    d->d_reclen = (uint32_t)n;
    d->d_type = 0;
    if (n > 0) memcpy(d->d_name, name, n);
    d->d_name[n] = 0;
}

void nfs_to_kpdirent(const entry3 *e, nfs_dirent_t *d)
{
    fill_dirent(e->fileid, e->cookie, e->name, d);
}

void nfs_entryplus3_to_kpdirent(const entryplus3 *e, nfs_dirent_t *d)
{
    fill_dirent(e->fileid, e->cookie, e->name, d);
}

/* ---- attributes ---- */

errinfo *nfs_access_fn(nfs_fh_elem_t *fh, uint32_t bits)
{
    uint32_t st;
    // The entry's lock stays held across the whole network call, so other operations on the same
    // entry wait for the reply. Callers in here come in without it.
    kp_mutex_lock(fh->lock);
    errinfo *e = nfs_rpc_access(fh, bits, &st);
    kp_mutex_unlock(fh->lock);
    return e;
}

static errinfo *setattr(nfs_fh_elem_t *fh, const sattr3 *a)
{
    uint32_t st;
    kp_mutex_lock(fh->lock);
    errinfo *e = nfs_rpc_setattr(fh, a, &st);
    kp_mutex_unlock(fh->lock);
    return e;
}

errinfo *nfs_chmod_fn(nfs_fh_elem_t *fh, mode_t mode)
{
    sattr3 a;
    // Zeroing clears every set_ flag, so the server changes only what is switched on below. The
    // other sattr3 builders rely on this too.
    memset(&a, 0, sizeof a);
    a.set_mode = 1;
    a.mode = nfs_mode(mode);
    return setattr(fh, &a);
}

errinfo *nfs_chown_fn(nfs_fh_elem_t *fh, int uid, int gid)
{
    sattr3 a;
    memset(&a, 0, sizeof a);
    // A negative id means leave it alone: uid -1 with gid 100 sends only the group. The cast value
    // of a negative id is ignored because its flag is 0.
    a.set_uid = uid >= 0;
    a.uid = (uint32_t)uid;
    a.set_gid = gid >= 0;
    a.gid = (uint32_t)gid;
    return setattr(fh, &a);
}

errinfo *nfs_ftruncate_fn(nfs_fh_elem_t *fh, uint64_t size)
{
    sattr3 a;
    memset(&a, 0, sizeof a);
    a.set_size = 1;
    a.size = size;
    return setattr(fh, &a);
}

// Asks the server. st may be null when only success matters, as when nfs_create_fn tests for
// existence. st is filled from fh->attrs, not from the local a, so the conversion has to happen
// before the lock is released.
errinfo *nfs_stat_fn(nfs_fh_elem_t *fh, kpstat *st)
{
    uint32_t s;
    fattr3 a;
    kp_mutex_lock(fh->lock);
    errinfo *e = nfs_rpc_getattr(fh, &a, &s);
    // A failed GETATTR marks the cached entry as no longer valid.
    if (e != nullptr)
        fh->valid = 0;
    else if (st != nullptr)
        nfs_to_kpstat(fh, st);
    kp_mutex_unlock(fh->lock);
    return e;
}

errinfo *nfs_statfs_fn(nfs_fh_elem_t *fh, kpstatvfs *out)
{
    FSSTAT3res r;
    uint32_t s;
    kp_mutex_lock(fh->lock);
    errinfo *e = nfs_rpc_fsstat(fh, &r, &s);
    kp_mutex_unlock(fh->lock);
    if (e != nullptr) return e;
    // The transfer sizes are kept on the mount's root entry; an entry without a mount_root stands
    // for itself.
    nfs_fh_elem_t *root = fh->mount_root != nullptr ? fh->mount_root : fh;
    uint64_t bs = root->fsinfo.rtpref != 0 ? root->fsinfo.rtpref : fh->conn->read_size;
    // Last resort after rtpref and the connection's read_size, so the divisions below never divide
    // by zero. With bs 65536, tbytes of 1073741824 give 16384 blocks; partial blocks are dropped.
    if (bs == 0) bs = 1;
    out->f_bsize = out->f_frsize = bs;
    out->f_blocks = r.tbytes / bs;
    out->f_bfree = r.fbytes / bs;
    out->f_bavail = r.abytes / bs;
    out->f_files = r.tfiles;
    out->f_ffree = r.ffiles;
    if (root != fh) kp_mutex_lock(root->lock);
    out->f_fsid = root->attrs.fsid;
    if (root != fh) kp_mutex_unlock(root->lock);
    return nullptr;
}

/* ---- files ---- */

errinfo *nfs_open_fn(nfs_fh_elem_t *fh, int flags, nfs_fd_elem_t **out)
{
    *out = nullptr;
    int acc = flags & O_ACCMODE;
    // Only opens for writing pay for this GETATTR. A read-only open of a directory must pass,
    // since nfs_opendir_fn goes through here.
    if (acc != O_RDONLY) {
        kpstat st;
        errinfo *e = nfs_stat_fn(fh, &st);
        if (e != nullptr) return e;
        if (S_ISDIR(st.st.st_mode)) return nfs_syserr(EISDIR);
    }
    // NFSv3 has no open call, so permission is asked for here with ACCESS instead of showing up at
    // the first read or write. O_RDWR asks for both bits.
    uint32_t bits = acc == O_RDONLY   ? ACCESS3_READ
                    : acc == O_WRONLY ? ACCESS3_MODIFY
                                      : ACCESS3_READ | ACCESS3_MODIFY;
    errinfo *e = nfs_access_fn(fh, bits);
    if (e != nullptr) return e;
    // Truncation follows the access check, so a refused open leaves the data as it was. O_TRUNC on
    // a read-only open is ignored.
    if (acc != O_RDONLY && (flags & O_TRUNC)) {
        e = nfs_ftruncate_fn(fh, 0);
        if (e != nullptr) return e;
    }
    // The descriptor is made last, so no earlier failure has one to undo.
    return nfs_fd_add_map(fh, flags, out);
}

errinfo *nfs_create_fn(nfs_fh_elem_t *parent, const char *name, int flags, mode_t mode, nfs_fd_elem_t **out)
{
    *out = nullptr;
    nfs_conn_t *conn = parent->conn;
    // The root's path already ends in a slash: "/" and "a" give "/a", while "/dir" and "a" give
    // "/dir/a".
    std::string path = std::string(parent->path) + (strcmp(parent->path, "/") == 0 ? "" : "/") + name;
    if (path.size() >= NFS_PATH_MAX) return nfs_syserr(ENAMETOOLONG);
    nfs_fh_elem_t *fh = nullptr;
    errinfo *e = nfs_getfh(conn, path.c_str(), &fh);
    // The looked-up handle may come from the cache, so a GETATTR confirms that the file still
    // exists on the server.
    if (e == nullptr) e = nfs_stat_fn(fh, nullptr);
    if (e == nullptr) {
        e = (flags & O_EXCL) ? nfs_syserr(EEXIST) : nfs_open_fn(fh, flags, out);
        nfs_fh_unuse(fh);
        return e;
    }
    // Any failure of the lookup or the GETATTR leads on to CREATE, whose own error is then the one
    // reported.
    err_free(e);
    // The handle was found but the server no longer answers for it. The entry is dropped together
    // with the use taken by nfs_getfh before the name is created anew.
    if (fh != nullptr) {
        kp_mutex_lock(conn->conn_lock);
        kp_mutex_lock(fh->lock);
        nfs_fh_remove(fh, 1);
        kp_mutex_unlock(conn->conn_lock);
        fh = nullptr;
    }
    nfs_fh3 *nfh = nullptr;
    fattr3 attrs;
    int have = 0;
    uint32_t st;
    kp_mutex_lock(parent->lock);
    // With O_EXCL the create is guarded: if another client makes the name after the lookup above,
    // the server refuses instead of opening that file.
    e = nfs_rpc_create(parent, name, (flags & O_EXCL) != 0, nfs_mode(mode), &nfh, &attrs, &have, &st);
    kp_mutex_unlock(parent->lock);
    if (e != nullptr) return e;
    if (nfh == nullptr) {
        // The server made the file without handing its handle back: look it up.
        e = nfs_getfh(conn, path.c_str(), &fh);
        if (e != nullptr) return e;
    } else {
        kp_mutex_lock(conn->conn_lock);
        e = nfs_fh_add(conn, parent, path.c_str(), nfh, have ? &attrs : nullptr, &fh);
        if (e == nullptr) {
            // nfs_fh_add hands the entry back with its lock held. The use is taken before that
            // lock and the connection lock go, so the entry cannot be dropped in between.
            nfs_fh_use(fh);
            kp_mutex_unlock(fh->lock);
        }
        kp_mutex_unlock(conn->conn_lock);
        if (e != nullptr) return e;
    }
    // O_TRUNC was meant for an existing file, which the early branch has dealt with; here it would
    // only cost another SETATTR.
    e = nfs_open_fn(fh, flags & ~O_TRUNC, out);
    nfs_fh_unuse(fh);
    return e;
}

// A cache read may return less than asked, so the loop goes on until length, end of file or an
// empty result. Reading 100000 bytes at offset 0 of a 70000-byte file succeeds with *count 70000
// and leaves fd->offset there. On an error *count stays 0 and fd->offset does not move, even if
// earlier rounds filled part of buf.
errinfo *nfs_read_fn(nfs_fd_elem_t *fd, char *buf, uint64_t length, uint64_t offset, uint64_t *count)
{
    *count = 0;
    uint64_t done = 0;
    while (done < length) {
        uint64_t got = 0;
        int eof = 0;
        errinfo *e = nfs_cache_read(fd->fh, buf + done, length - done, offset + done, &got, &eof);
        if (e != nullptr) return e;
        done += got;
        if (eof || got == 0) break;
    }
    *count = done;
    fd->offset = offset + done;
    return nullptr;
}

errinfo *nfs_write_fn(nfs_fd_elem_t *fd, const char *data, uint64_t length, uint64_t offset, uint64_t *count)
{
    *count = 0;
    // With O_SYNC or O_DSYNC the cache is told to write stably.
    int stable = (fd->flags & (O_DSYNC | O_SYNC)) != 0;
    uint64_t done = 0;
    int zero = 0;
    while (done < length) {
        uint64_t used = 0;
        errinfo *e = nfs_cache_write(fd->fh, data + done, length - done, offset + done, stable, &used);
        if (e != nullptr) return e;
        // A buffer busy in a state that takes nothing is tried again, but not for ever.
        if (used == 0 && ++zero > 100) return nfs_syserr(EIO);
        // Only rounds without progress in a row count; the 101st ends the write with EIO.
        if (used > 0) zero = 0;
        done += used;
    }
    *count = done;
    fd->offset = offset + length;
    return nullptr;
}

// The flush takes the file entry, not the descriptor, so it is not limited to data written through
// fd.
errinfo *nfs_fsync_fn(nfs_fd_elem_t *fd)
{
    if ((fd->flags & O_ACCMODE) == O_RDONLY) return nullptr;
    return nfs_io_flush(fd->fh);
}

// The flush error is the last chance to report a failed delayed write. The descriptor is removed
// even then, so fd must not be used again.
errinfo *nfs_close_fn(nfs_fd_elem_t *fd)
{
    errinfo *e = nfs_fsync_fn(fd);
    nfs_fd_remove_map(fd);
    return e;
}

/* ---- directories ---- */

errinfo *nfs_opendir_fn(nfs_fh_elem_t *fh, nfs_dir_t **out)
{
    *out = nullptr;
    nfs_fd_elem_t *fd = nullptr;
    errinfo *e = nfs_open_fn(fh, O_RDONLY, &fd);
    if (e != nullptr) return e;
    // Zeroed memory is a valid start state: cookie 0 with a zero verifier asks for the beginning
    // of the directory.
    nfs_dir_t *d = (nfs_dir_t *)calloc(1, sizeof *d);
    if (d == nullptr) {
        e = nfs_close_fn(fd);
        if (e != nullptr) err_free(e);
        return nfs_syserr(ENOMEM);
    }
    // The stream keeps the number, not the pointer; later calls look it up again and return EBADF
    // when it is gone.
    d->fd = fd->fd;
    *out = d;
    return nullptr;
}

// Hands out one entry per call from the pending list and asks the server only when that is empty.
// The READDIRPLUS variant shares cookie, verf and eof with this one but has its own list, so a
// stream should stay with one of the two between rewinds.
errinfo *nfs_readdir_fn(nfs_dir_t *dir, nfs_dirent_t *d, int *eof)
{
    *eof = 0;
    if (dir->pending == nullptr) {
        if (dir->eof) {
            *eof = 1;
            return nullptr;
        }
        nfs_fd_elem_t *fd = nfs_fd_lookup(dir->fd);
        if (fd == nullptr) return nfs_syserr(EBADF);
        nfs_fh_elem_t *fh = fd->fh;
        uint32_t count = fh->mount_root != nullptr ? fh->mount_root->fsinfo.dtpref : 0;
        if (count == 0) count = 8192;
        entry3 *list = nullptr;
        int end = 0;
        uint32_t st;
        kp_mutex_lock(fh->lock);
        errinfo *e = nfs_rpc_readdir(fh, dir->cookie, dir->verf, count, &list, &end, &st);
        kp_mutex_unlock(fh->lock);
        dir->pending = list;
        // Remembers that this batch is the last; the caller gets *eof only after its entries have
        // been handed out.
        dir->eof = end;
        if (e != nullptr || list == nullptr) {
            *eof = 1;
            return e;
        }
    }
    entry3 *first = dir->pending;
    dir->pending = first->nextentry;
    nfs_to_kpdirent(first, d);
    // Moves with each entry handed out, so the next request continues right after the last one the
    // caller received.
    dir->cookie = first->cookie;
    // nfs_entry3_free takes a list. Without this cut it would also free the rest, which
    // dir->pending still points to.
    first->nextentry = nullptr;
    nfs_entry3_free(first);
    return nullptr;
}

errinfo *nfs_readdirplus3_fn(nfs_dir_t *dir, nfs_dirent_t *d, kpstat *st, int *eof)
{
    *eof = 0;
    // Looked up on every call, even with entries pending, because the attribute conversion needs
    // the directory's entry.
    nfs_fd_elem_t *fd = nfs_fd_lookup(dir->fd);
    if (fd == nullptr) return nfs_syserr(EBADF);
    nfs_fh_elem_t *fh = fd->fh;
    if (dir->pending_plus == nullptr) {
        if (dir->eof) {
            *eof = 1;
            return nullptr;
        }
        // Reports how many entries of the previous batch were handed out, hence before the reset;
        // the first call logs 0.
        NFS_TRACE(NFS_TR_CLIENT, "nentries dir = %d in one call.\n", (int)dir->batch);
        dir->batch = 0;
        entryplus3 *list = nullptr;
        int end = 0;
        uint32_t s;
        uint32_t count = dir->dircount != 0 ? dir->dircount : 131072;
        kp_mutex_lock(fh->lock);
        errinfo *e = nfs_rpc_readdirplus3(fh, dir->cookie, dir->verf, count, &list, &end, &s);
        kp_mutex_unlock(fh->lock);
        // On failure the cookie and *eof are unchanged, so a further call repeats the same
        // request.
        if (e != nullptr) return e;
        dir->pending_plus = list;
        dir->eof = end;
        if (list == nullptr) {
            *eof = 1;
            return nullptr;
        }
    }
    entryplus3 *first = dir->pending_plus;
    dir->pending_plus = first->nextentry;
    nfs_entryplus3_to_kpdirent(first, d);
    if (st != nullptr) nfs_entryplus3_to_kpstat(first, fh, st);
    dir->cookie = first->cookie;
    dir->batch++;
    dir->total++;
    first->nextentry = nullptr;
    nfs_entryplus3_free(first);
    return nullptr;
}

void nfs_rewinddir_fn(nfs_dir_t *dir)
{
    dir->cookie = 0;
    // The verifier belongs to the old cookie; a listing from cookie 0 must start with a zero one.
    memset(dir->verf, 0, sizeof dir->verf);
    dir->eof = 0;
    nfs_entry3_free(dir->pending);
    dir->pending = nullptr;
    nfs_entryplus3_free(dir->pending_plus);
    dir->pending_plus = nullptr;
}

// The stream is freed whatever the result, so dir is gone even after an error. The rewind is used
// here to release entries nobody read.
errinfo *nfs_closedir_fn(nfs_dir_t *dir)
{
    nfs_fd_elem_t *fd = nfs_fd_lookup(dir->fd);
    errinfo *e = fd == nullptr ? nfs_syserr(EBADF) : nfs_close_fn(fd);
    nfs_rewinddir_fn(dir);
    free(dir);
    return e;
}

// Success does not promise a handle: *out stays null when the server returned none or the entry
// could not be cached. A non-null *out carries a use that the caller gives back.
errinfo *nfs_mkdir_fn(nfs_fh_elem_t *parent, const char *name, mode_t mode, nfs_fh_elem_t **out)
{
    *out = nullptr;
    nfs_fh3 *nfh = nullptr;
    fattr3 attrs;
    int have = 0;
    uint32_t st;
    kp_mutex_lock(parent->lock);
    errinfo *e = nfs_rpc_mkdir(parent, name, nfs_mode(mode), &nfh, &attrs, &have, &st);
    kp_mutex_unlock(parent->lock);
    if (e != nullptr || nfh == nullptr) return e;
    nfs_conn_t *conn = parent->conn;
    std::string path = std::string(parent->path) + (strcmp(parent->path, "/") == 0 ? "" : "/") + name;
    nfs_fh_elem_t *fh = nullptr;
    kp_mutex_lock(conn->conn_lock);
    e = nfs_fh_add(conn, parent, path.c_str(), nfh, have ? &attrs : nullptr, &fh);
    if (e != nullptr) {
        NFS_TRACE(NFS_TR_WARN, "Unable to cache new directory file handle for '%s:%s': %s\n", conn->host,
                  path.c_str(), e->text != nullptr ? e->text : "");
        // The directory exists on the server by now, so a caching failure is only logged;
        // returning it would look like a failed mkdir.
        err_free(e);
    } else {
        nfs_fh_use(fh);
        kp_mutex_unlock(fh->lock);
        *out = fh;
    }
    kp_mutex_unlock(conn->conn_lock);
    return nullptr;
}

/* Gives fh's use back with invalidation under the connection lock. */
static void give_back(nfs_fh_elem_t *fh)
{
    // Fetched first because fh must not be touched after its removal. The connection lock is taken
    // before the entry's, as elsewhere, and only the connection lock is released here.
    nfs_conn_t *conn = fh->conn;
    kp_mutex_lock(conn->conn_lock);
    kp_mutex_lock(fh->lock);
    nfs_fh_remove(fh, 1);
    kp_mutex_unlock(conn->conn_lock);
}

// Consumes the caller's use of fh on success and on failure alike, so fh must not be used
// afterwards.
static errinfo *remove_fn(nfs_fh_elem_t *fh, int dir)
{
    const char *slash = strrchr(fh->path, '/');
    errinfo *e = nullptr;
    if (slash == nullptr || fh->parent == nullptr) {
        e = nfs_syserr(EINVAL);
    } else {
        uint32_t st;
        nfs_fh_elem_t *parent = fh->parent;
        kp_mutex_lock(parent->lock);
        // The server removes by directory and name, so the parent is locked and the last path
        // component sent: "b.txt" for "/a/b.txt".
        e = dir ? nfs_rpc_rmdir(parent, slash + 1, &st) : nfs_rpc_remove(parent, slash + 1, &st);
        kp_mutex_unlock(parent->lock);
    }
    give_back(fh);
    return e;
}

errinfo *nfs_unlink_fn(nfs_fh_elem_t *fh)
{
    return remove_fn(fh, 0);
}
errinfo *nfs_rmdir_fn(nfs_fh_elem_t *fh)
{
    return remove_fn(fh, 1);
}

// Unlike removal, this consumes the caller's use of fh only on success; after an error fh is still
// the caller's. dir is never given back here.
errinfo *nfs_rename_fn(nfs_fh_elem_t *fh, nfs_fh_elem_t *dir, const char *name)
{
    const char *slash = strrchr(fh->path, '/');
    if (slash == nullptr || fh->parent == nullptr) return nfs_syserr(EINVAL);
    nfs_fh_elem_t *src = fh->parent;
    uint32_t st;
    kp_mutex_lock(src->lock);
    if (dir != src) {
        // Two renames in opposite directions would deadlock if each held its source and waited for
        // the other's. So src is released for a tenth of a second whenever dir is busy, then both
        // are tried again. A rename within one directory takes the lock once.
        while (kp_mutex_trylock(dir->lock) != 0) {
            kp_mutex_unlock(src->lock);
            usleep(100000);
            kp_mutex_lock(src->lock);
        }
    }
    errinfo *e = nfs_rpc_rename(src, slash + 1, dir, name, &st);
    if (dir != src) kp_mutex_unlock(dir->lock);
    kp_mutex_unlock(src->lock);
    // The entry still carries the old path, so it is dropped and the new name has to be looked up
    // afresh.
    if (e == nullptr) give_back(fh);
    return e;
}
