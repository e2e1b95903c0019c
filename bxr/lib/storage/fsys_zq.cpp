/*
** The appliance branch of fsys_*: opens and pooled directory streams borrow
** a connection from the record's table and keep it until they are closed;
** reads, writes and status calls go to the wrapper on the descriptor.
*/
#include "bxr/lib/storage/fsys_zq.h"

#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/libzqp_internal.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <stdlib.h>
#include <string.h>

// Routes file operations on the appliance to the bq_zqcl_* wrappers, choosing the connection each
// one runs on. Path operations use the record's dedicated descriptor when cd is not -1, else a
// pooled connection borrowed for that one call. An open file or pooled directory stream keeps its
// table entry until the close finds it again by descriptor. Reads and writes need only the
// descriptor, though a failed read may go through the table for a cloud recall and one retry. An
// entry must be borrowed, looked up and returned under the same identity.
static zqinfo *rec(fsys_handle *h)
{
    return (zqinfo *)h->info;
}

// Kind 3 borrows as the record's owner identity.
static void *owner(fsys_handle *h)
{
    // rec() reads this same info pointer as a zqinfo, so a zqinfo_ext has to begin with the fields
    // of a zqinfo.
    if (h->kind == DEV_TYPE_ZQ_EXT) return ((zqinfo_ext *)h->info)->owner;
    return h->info;
}

// Borrows an entry even when the record has a dedicated descriptor, unlike fsys_zq_opendir, since
// the entry is what ties the open file to its connection until fsys_zq_close.
errinfo *fsys_zq_open(fsys_handle *h, const char *path, int flags, mode_t mode, int iflags, int *fd)
{
    if (fd != nullptr) *fd = -1;
    zqinfo *r = rec(h);
    zq_centry *e = nullptr;
    errinfo *err = zq_connection_get(r, owner(h), &e);
    if (err != nullptr) return err;
    zq_arl_check(r, e->cd);
    int d = -1;
    // A file_tag_value of 1 passes file_tag as a numeric tag, any other value as a string.
    int kind = r->file_tag_value == 1 ? ZQCL_TAG_NUMERIC : ZQCL_TAG_STRING;
    err = bq_zqcl_open_ex_with_iflags(e->cd, path, flags, mode, &d, iflags, r->file_tag, kind);
    // The entry goes back together with the error, so a failed open holds no connection; *fd is
    // still the -1 stored at the top.
    if (err != nullptr) return zq_connection_end(r, owner(h), e, err);
    // The entry now stands for the open file: fsys_zq_close looks it up by descriptor and
    // fsys_zq_remove_path by path, so both are recorded before success is reported.
    e->fd = d;
    e->path = xstrdup(path != nullptr ? path : "");
    e->is_dir = 0;
    if (fd != nullptr) *fd = d;
    return nullptr;
}

errinfo *fsys_zq_close(fsys_handle *h, int fd)
{
    return zq_ctable_close_fd(rec(h), owner(h), fd);
}

// Whether a failed read is one a recall from the cloud tier can mend.
static bool check_auto_recall(fsys_handle *h, int fd, errinfo *e)
{
    // Clone handles and records with auto_recall 0 keep the read's own error.
    if (h->kind == DEV_TYPE_ZQ_CLONE || rec(h)->auto_recall == 0) return false;
    // The code must lie between 290000 and 299999 and end in 034: 290034 and 291034 qualify,
    // 290035 and 300034 do not.
    if (!(e->code >= 290000 && e->code <= 299999 && e->code % 1000 == 34)) return false;
    if (Debug > 4 || (Debug > 2 && (KpTrace & 16) != 0)) {
        char *name = (char *)xmalloc(4096);
        zqinfo *r = rec(h);
        // The name serves the trace line alone, so an error from this lookup is dropped and does
        // not change the answer.
        errinfo *ne = zq_get_filename_by_fd(&r, owner(h), fd, name);
        err_free(ne);
        debugprintf("%s: failed to read from file '%s' with error: '%s'\n", __func__, name,
                    e->text != nullptr ? e->text : "");
        free(name);
    }
    return true;
}

// Retries at most once: the second read's result is final, even if its error would again ask for a
// recall.
errinfo *fsys_zq_read(fsys_handle *h, int fd, void *buf, int64_t size, int64_t offset, int64_t *got)
{
    uint64_t n = 0;
    errinfo *e = bq_zqcl_read(fd, buf, (uint64_t)size, (uint64_t)offset, &n);
    if (e != nullptr && check_auto_recall(h, fd, e)) {
        errinfo *re = zq_ctable_recall_fd(h, owner(h), fd);
        if (re != nullptr) {
            err_free(e);
            // The recall's error takes the place of the read's, and *got is not stored on this
            // path.
            return re;
        }
        err_free(e);
        e = bq_zqcl_read(fd, buf, (uint64_t)size, (uint64_t)offset, &n);
    }
    *got = (int64_t)n;
    return e;
}

errinfo *fsys_zq_readv(fsys_handle *h, int fd, const struct iovec *iov, int n, int64_t offset, int64_t *got)
{
    uint64_t total = 0;
    errinfo *e = bq_zqcl_readv(fd, iov, n, 0, (uint64_t)offset, &total);
    if (e != nullptr && check_auto_recall(h, fd, e)) {
        errinfo *re = zq_ctable_recall_fd(h, owner(h), fd);
        err_free(e);
        if (re != nullptr) return re;
        // Cleared so that *got cannot keep a count left by the failed attempt.
        total = 0;
        e = bq_zqcl_readv(fd, iov, n, 0, (uint64_t)offset, &total);
    }
    *got = (int64_t)total;
    return e;
}

errinfo *fsys_zq_write(fsys_handle *, int fd, const void *buf, int64_t size, int64_t offset, int64_t *done)
{
    uint64_t n = 0;
    // The count is stored on failure too, so a caller sees whatever the wrapper had counted before
    // the error.
    errinfo *e = bq_zqcl_write(fd, buf, (uint64_t)size, (uint64_t)offset, &n);
    *done = (int64_t)n;
    return e;
}

errinfo *fsys_zq_writev(fsys_handle *, int fd, const struct iovec *iov, int n, int64_t offset, int64_t *done)
{
    uint64_t total = 0;
    errinfo *e = bq_zqcl_writev(fd, iov, n, (uint64_t)offset, &total);
    *done = (int64_t)total;
    return e;
}

errinfo *fsys_zq_opendir(fsys_handle *h, const char *path, intptr_t *dir)
{
    if (dir != nullptr) *dir = 0;
    zqinfo *r = rec(h);
    uint32_t d = 0;
    // A stream on the dedicated descriptor has no table entry. fsys_zq_closedir makes the same
    // test, so cd must not change between -1 and a descriptor while a stream is open.
    if (r->cd != -1) {
        errinfo *e = bq_zqcl_opendir(r->cd, path, &d);
        if (e == nullptr && dir != nullptr) *dir = (intptr_t)d;
        return e;
    }
    zq_centry *ent = nullptr;
    errinfo *err = zq_connection_get(r, owner(h), &ent);
    if (err != nullptr) return err;
    err = bq_zqcl_opendir(ent->cd, path, &d);
    if (err != nullptr) return zq_connection_end(r, owner(h), ent, err);
    // The stream id is kept in the entry's fd field, which lets fsys_zq_closedir end it through
    // the same table call as a file; is_dir tells the two apart.
    ent->fd = (int)d;
    ent->is_dir = 1;
    if (dir != nullptr) *dir = (intptr_t)d;
    return nullptr;
}

errinfo *fsys_zq_readdir(fsys_handle *, intptr_t dir, fsys_dirent *entry, int *end)
{
    zqcl_dirent *z = (zqcl_dirent *)xmalloc(sizeof *z);
    errinfo *e = bq_zqcl_readdir((zqcl_dir)dir, z, end);
    // The caller's entry is filled only when there is one: on an error or at the end of the stream
    // it keeps its old contents.
    if (e == nullptr && !*end) {
        entry->d_ino = z->d_ino;
        entry->d_off = z->d_off;
        entry->d_type = z->d_type;
        kp_strlcpy(entry->d_name, z->d_name, sizeof entry->d_name);
        // This is the length of the name as stored, after any cut to the size of d_name, not the
        // size of a record.
        entry->d_reclen = (uint32_t)strlen(entry->d_name);
    }
    free(z);
    return e;
}

errinfo *fsys_zq_closedir(fsys_handle *h, intptr_t dir)
{
    zqinfo *r = rec(h);
    if (r->cd != -1) return bq_zqcl_closedir((zqcl_dir)dir);
    return zq_ctable_close_fd(r, owner(h), (int)dir);
}

errinfo *fsys_zq_fsync(fsys_handle *, int fd)
{
    return bq_zqcl_fsync(fd);
}

errinfo *fsys_zq_ftruncate(fsys_handle *, int fd, int64_t length)
{
    return bq_zqcl_ftruncate(fd, (uint64_t)length);
}

errinfo *fsys_zq_fstat(fsys_handle *, int fd, kpstat *st)
{
    return bq_zqcl_fstat(fd, st);
}

/* ---- path operations ---- */

// Runs fn on the record's dedicated descriptor, or on a connection borrowed for it and returned after.
template <typename F> static errinfo *on_conn_as(fsys_handle *h, void *who, F fn)
{
    zqinfo *r = rec(h);
    if (r->cd != -1) return fn(r->cd);
    zq_centry *e = nullptr;
    errinfo *err = zq_connection_get(r, who, &e);
    if (err != nullptr) return err;
    // fn runs first, because arguments are evaluated before the call is entered; its result, null
    // or an error, is then handed to zq_connection_end with the entry, so the connection is
    // returned either way.
    return zq_connection_end(r, who, e, fn(e->cd));
}

template <typename F> static errinfo *on_conn(fsys_handle *h, F fn)
{
    // Calls that have to count as the record itself pass h->info to on_conn_as instead; the two
    // identities differ only for kind 3.
    return on_conn_as(h, owner(h), fn);
}

errinfo *fsys_zq_stat(fsys_handle *h, const char *path, kpstat *st)
{
    return on_conn(h, [&](int cd) { return bq_zqcl_stat(cd, path, st); });
}

errinfo *fsys_zq_access(fsys_handle *h, const char *path, int mode)
{
    return on_conn(h, [&](int cd) { return bq_zqcl_access(cd, path, mode); });
}

errinfo *fsys_zq_unlink(fsys_handle *h, const char *path)
{
    return on_conn(h, [&](int cd) { return bq_zqcl_unlink(cd, path); });
}

errinfo *fsys_zq_rename(fsys_handle *h, const char *from, const char *to)
{
    return on_conn(h, [&](int cd) { return bq_zqcl_rename(cd, from, to); });
}

errinfo *fsys_zq_mkdir(fsys_handle *h, const char *path, mode_t mode)
{
    return on_conn(h, [&](int cd) { return bq_zqcl_mkdir(cd, path, mode); });
}

errinfo *fsys_zq_mkdirpath(fsys_handle *h, const char *path, mode_t mode)
{
    return on_conn(h, [&](int cd) { return bq_zqcl_mkdirpath(cd, path, mode); });
}

errinfo *fsys_zq_rmdir(fsys_handle *h, const char *path)
{
    return on_conn(h, [&](int cd) { return bq_zqcl_rmdir(cd, path); });
}

errinfo *fsys_zq_chmod(fsys_handle *h, const char *path, mode_t mode)
{
    return on_conn(h, [&](int cd) { return bq_zqcl_chmod(cd, path, mode); });
}

errinfo *fsys_zq_remove_path(fsys_handle *h, const char *path)
{
    // A file of this record still open at path is closed first, so its entry does not outlive the file;
    // the borrowed connections of kind 3 belong to its owner, whose open files are not the record's.
    if (h->kind != DEV_TYPE_ZQ_EXT) {
        int fd = zq_ctable_fd_by_path(rec(h), path);
        // An error from this close is dropped; the removal below reports its own.
        if (fd != -1) err_free(zq_ctable_close_fd(rec(h), owner(h), fd));
    }
    return on_conn(h, [&](int cd) { return bq_zqcl_remove_path(cd, path); });
}

errinfo *fsys_zq_stat_unlink(fsys_handle *h, const char *path, kpstat *st, int missing_ok)
{
    return on_conn(h, [&](int cd) { return bq_zqcl_stat_unlink(cd, path, st, missing_ok); });
}

errinfo *fsys_zq_utime(fsys_handle *h, const char *path, int64_t atime, int64_t mtime)
{
    zqcl_utimes t = {atime, mtime};
    return on_conn(h, [&](int cd) { return bq_zqcl_utime(cd, path, &t); });
}

errinfo *fsys_zq_diskusage(fsys_handle *h, const char *path, uint64_t *total)
{
    return on_conn(h, [&](int cd) { return bq_zqcl_diskusage(cd, path, total); });
}

errinfo *fsys_zq_su_stream_counts(fsys_handle *h, const char *storage_unit, zqcl_su_stream_counts *counts)
{
    return on_conn_as(h, h->info,
                      [&](int cd) { return bq_zqcl_get_su_stream_counts(cd, storage_unit, counts); });
}

errinfo *fsys_zq_clone_with_flags(fsys_handle *h, const char *src, const char *dst, uint32_t flags,
                                  uint64_t value)
{
    return on_conn(h, [&](int cd) { return bq_zqcl_clone_with_flags(cd, src, dst, flags, value); });
}

// A connection of h's record for a copy: its dedicated one, or one borrowed as h's owner (*ent set).
static errinfo *copy_conn(fsys_handle *h, int *cd, zq_centry **ent)
{
    zqinfo *r = rec(h);
    *ent = nullptr;
    *cd = r->cd;
    // *ent stays null for a dedicated descriptor, which is how the successful end of fsys_zq_copy
    // knows that there is no entry to close.
    if (r->cd != -1) return nullptr;
    errinfo *e = zq_connection_get(r, owner(h), ent);
    if (e == nullptr) *cd = (*ent)->cd;
    return e;
}

// Takes the source connection first, then the destination's. *copied turns 1 before the copy runs,
// so an error with *copied 0 means that nothing was written at the destination.
errinfo *fsys_zq_copy(fsys_handle *from, fsys_handle *to, const char *src, const char *dst, int *copied)
{
    *copied = 0;
    zqinfo *s = rec(from);
    zqinfo *t = rec(to);
    int scd = -1, tcd = -1;
    zq_centry *sent = nullptr, *tent = nullptr;
    errinfo *e = copy_conn(from, &scd, &sent);
    if (e != nullptr) {
        errinfo *m =
            msg_create(155758, 55170, "Could not connect to source Dovrel host '%s' during file copy.\n",
                       STX_KIND_HOST, s->host != nullptr ? s->host : "");
        err_print(m);
        err_free(m);
        return e;
    }
    e = copy_conn(to, &tcd, &tent);
    if (e != nullptr) {
        errinfo *m =
            msg_create(155759, 55170, "Could not connect to destination Dovrel host '%s' during file copy.\n",
                       STX_KIND_HOST, t->host != nullptr ? t->host : "");
        err_print(m);
        err_free(m);
        // At this point only the source can be borrowed. Its own return error is dropped so that
        // the caller gets the destination's connection error.
        if (sent != nullptr) err_free(zq_connection_end(s, owner(from), sent, nullptr));
        return e;
    }
    *copied = 1;
    e = bq_zqcl_copyfile(scd, src, tcd, dst);
    if (e == nullptr) {
        // The first failed return of a borrowed connection is the copy's failure.
        if (sent != nullptr) e = zq_ctable_close_cd(s, owner(from), scd, 0);
        // The second close runs even if the first failed. If the source close gives error A and
        // the destination close error B, A is returned and B is freed.
        if (tent != nullptr) {
            errinfo *f = zq_ctable_close_cd(t, owner(to), tcd, 0);
            if (e == nullptr)
                e = f;
            else
                err_free(f);
        }
        return e;
    }
    // A failed copy leaves both borrowed entries idle (the error passes through unchanged).
    e = zq_connection_end(s, owner(from), sent, e);
    return zq_connection_end(t, owner(to), tent, e);
}

errinfo *fsys_zq_comp_stat(fsys_handle *, int fd, uint64_t out[3])
{
    // Zeroed first, so a call that fails without filling the counters leaves zeros in out.
    uint64_t s[5] = {0, 0, 0, 0, 0};
    errinfo *e = bq_zqcl_comp_stats(fd, s);
    out[0] = s[0];
    out[1] = s[3];
    out[2] = s[4];
    return e;
}

errinfo *fsys_zq_write_stat(fsys_handle *, int fd, uint64_t *out)
{
    uint64_t s[6] = {0, 0, 0, 0, 0, 0};
    errinfo *e = bq_zqcl_write_stat(fd, s);
    *out = s[5];
    return e;
}

errinfo *fsys_zq_get_capability(fsys_handle *h, uint32_t *capability)
{
    return on_conn_as(h, h->info, [&](int cd) { return bq_zqcl_get_capability(cd, capability); });
}

errinfo *fsys_zq_get_xattr(fsys_handle *h, const char *path, const char *name, char *buf, size_t size)
{
    return on_conn(h, [&](int cd) { return bq_zqcl_get_file_xattr_by_pathname(cd, path, name, buf, size); });
}

errinfo *fsys_zq_set_xattr(fsys_handle *h, const char *path, const char *name, const void *value, size_t size)
{
    return on_conn(h,
                   [&](int cd) { return bq_zqcl_set_file_xattr_by_pathname(cd, path, name, value, size); });
}

errinfo *fsys_zq_clone(fsys_handle *h, const char *src, const char *dst, int flags)
{
    // Only the low eight bits of flags reach the wrapper: 0x101 arrives as 1.
    return on_conn(h, [&](int cd) { return bq_zqcl_clone(cd, src, dst, (uint8_t)flags); });
}

// Whether the appliance tiers to the cloud (a failed question is the error).
static errinfo *tier_capable(int cd, int *ok)
{
    *ok = 0;
    return bq_zqcl_is_zqct_capable(cd, ok);
}

errinfo *fsys_zq_tier_location(fsys_handle *h, const char *path, int *location, int *capable)
{
    *location = 0;
    *capable = 0;
    // The location is asked for only after the appliance has said that it tiers. A null result
    // with *capable 0 therefore means "no tiering here", and *location is still 0.
    return on_conn_as(h, h->info, [&](int cd) {
        errinfo *e = tier_capable(cd, capable);
        if (e == nullptr && *capable) e = bq_zqcl_get_file_storage_tier_location(cd, path, location);
        return e;
    });
}

errinfo *fsys_zq_mark_for_tier(fsys_handle *h, const char *path, int *capable)
{
    *capable = 0;
    // An appliance without tiering is not an error: the result is null, *capable is 0 and nothing
    // was marked.
    return on_conn_as(h, h->info, [&](int cd) {
        errinfo *e = tier_capable(cd, capable);
        if (e == nullptr && *capable) e = bq_zqcl_mark_for_tier_movement(cd, path, 1);
        return e;
    });
}
