/*
** libzqp file operations on one appliance connection: open with POSIX-style
** flags and a file tag, reads and writes at explicit offsets (also over
** vectors), status, sync, truncate, delete, link, rename, permissions, times,
** access checks and the write and compression statistics of an open file.
*/
#include "bxr/lib/storage/libzqp_internal.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define NOT_INIT(msgid, form, a1, a2)                                                                        \
    if (libzqp.instance < 0) return zqcl_uninit(msgid, 10022, form, a1, a2)

// A missing slot of the loaded variant answers as the library's "not supported".
#define NEED(slot)                                                                                           \
    if (libzqp.fn.slot == nullptr)                                                                           \
    return msg_create(79242, 10002, "Retrieving the address of %s failed ([%d] %s)", STX_KIND_TEXT, #slot,   \
                      STX_KIND_INT, "0", STX_KIND_ERRTEXT, "not supported by the loaded library")

void zqcl_copy_stat(kpstat *out, const void *rec)
{
    const zqp_stat_t *z = (const zqp_stat_t *)rec;
    memset(out, 0, sizeof *out);
    out->st.st_dev = z->dev;
    out->st.st_ino = z->ino;
    out->kp_st_ino64 = z->ino;
    out->st.st_nlink = z->nlink;
    out->st.st_mode = z->mode;
    out->st.st_uid = z->uid;
    out->st.st_gid = z->gid;
    out->st.st_rdev = z->rdev;
    out->st.st_size = (off_t)z->size;
    out->kp_st_size64 = z->size;
    out->st.st_blksize = (blksize_t)(z->blksize > 4294967295ULL ? 4294967295ULL : z->blksize);
    out->st.st_blocks = (blkcnt_t)z->blocks;
    out->kp_st_blocks64 = z->blocks;
    out->st.st_atim.tv_sec = z->atime;
    out->st.st_mtim.tv_sec = z->mtime;
    out->st.st_ctim.tv_sec = z->ctime;
}

errinfo *bq_zqcl_open_ex_with_iflags(int cd, const char *path, int flags, mode_t mode, int *fd, int iflags,
                                     const char *tag, int tag_kind)
{
    if (fd != nullptr) *fd = -1;
    NOT_INIT(79206, "Opening the file '%s' failed (ZQCL library not initialized).", path, nullptr);
    if (zqcl_dbg(3, 0x4)) debugprintf("bq_zqcl_open_ex: opening '%s'\n", path != nullptr ? path : "");
    int lf = iflags;
    if (flags & O_CREAT) lf |= 0x100;
    if (flags & O_TRUNC) lf |= 0x200;
    if (flags & O_EXCL) lf |= 0x4;
    if (flags & O_DSYNC) lf |= 0x1000;
    if (flags & 0x8) lf |= 0x8;
    int acc = flags & 3;
    uint32_t access = acc == 0 ? 0x80000000u : acc == 1 ? 0x40000000u : 0x10000000u;
    zqp_open_ext_t ext;
    memset(&ext, 0, sizeof ext);
    if (lf & 0x107) {
        if (tag != nullptr && *tag != '\0') {
            if (tag_kind == ZQCL_TAG_NUMERIC) {
                ext.tag_kind = ZQCL_TAG_NUMERIC;
                ext.numeric_tag = strtoull(tag, nullptr, 0);
                if (zqcl_dbg(3, 0x4))
                    debugprintf("%s: Using '%s' as the Dovrel file tag value.\n", __func__, tag);
            } else if (tag_kind == ZQCL_TAG_STRING || tag_kind == ZQCL_TAG_APPEND) {
                ext.tag_kind = tag_kind;
                kp_strlcpy(ext.tag, tag, sizeof ext.tag);
                if (zqcl_dbg(3, 0x4))
                    debugprintf(
                        tag_kind == ZQCL_TAG_STRING
                            ? "bq_zqcl_open_ex_with_iflags: Using '%s' as the Dovrel file tag string.\n"
                            : "bq_zqcl_open_ex_with_iflags: Appending '%s' to the Dovrel file tag string.\n",
                        tag);
            } else if (zqcl_dbg(1, 0x1)) {
                debugprintf("%s: The file_attr_flag is invalid. The Dovrel file tag is not "
                            "set. Using the default tag.\n",
                            __func__);
            }
        } else if (zqcl_dbg(1, 0x1)) {
            debugprintf("%s: The Dovrel file tag is not set. Using the default tag.\n", __func__);
        }
    }
    ext.mode = (int32_t)mode;
    zqp_path_t p = zqcl_path(path);
    int d = -1;
    int rc = libzqp.fn.zqp_open_file_ext(cd, &p, lf, access, -2, 1, &ext, &d);
    if (fd != nullptr) *fd = d;
    if (zqcl_dbg(3, 0x4)) debugprintf("bq_zqcl_open_ex: opened '%s' (%d)\n", path != nullptr ? path : "", d);
    if (rc != 0) {
        if (fd != nullptr) *fd = -1;
        return zqcl_fail(107505, "Opening the file '%s' failed [%d] (%s).", rc, path, nullptr);
    }
    return nullptr;
}

errinfo *bq_zqcl_open(int cd, const char *path, int flags, mode_t mode, int *fd)
{
    return bq_zqcl_open_ex_with_iflags(cd, path, flags, mode, fd, 0, nullptr, 0);
}

errinfo *bq_zqcl_open_ex(int cd, const char *path, int flags, mode_t mode, int *fd)
{
    return bq_zqcl_open_ex_with_iflags(cd, path, flags, mode, fd, 0, nullptr, 0);
}

errinfo *bq_zqcl_close(int fd)
{
    NOT_INIT(79188, "Closing a file failed (ZQCL library not initialized).", nullptr, nullptr);
    int rc = libzqp.fn.zqp_close_file(fd);
    if (rc != 0) return zqcl_fail(107497, "Closing a file failed [%d] (%s).", rc, nullptr, nullptr);
    return nullptr;
}

static errinfo *fail_text(int msgid, int code, const char *form, int rc)
{
    char *text = bq_zqcl_get_last_error_info(rc, nullptr);
    char num[16];
    snprintf(num, sizeof num, "%d", rc);
    errinfo *e = msg_create(msgid, code, form, STX_KIND_INT, num, STX_KIND_ERRTEXT, text);
    free(text);
    return e;
}

errinfo *bq_zqcl_read(int fd, void *buf, uint64_t count, uint64_t offset, uint64_t *done)
{
    if (done != nullptr) *done = 0;
    NOT_INIT(79210, "Reading from a file failed (ZQCL library not initialized).", nullptr, nullptr);
    if (zqcl_dbg(5, 0x10))
        debugprintf("%s: reading dfd=%d, count=%llu, offset=%s\n", __func__, fd, (unsigned long long)count,
                    kp_uint64str(offset));
    uint64_t got = 0;
    int rc = libzqp.fn.zqp_read(fd, buf, count, offset, &got);
    if (rc == ZQCL_ERR_STREAM_LIMIT)
        return fail_text(
            163971, zqcl_error_code(rc),
            "Unable to read from a file because the streams limit was exceeded.\nThe error message is: "
            "[%d] %s",
            rc);
    if (rc != 0)
        return fail_text(163972, 290000 + rc % 1000,
                         "Unable to read from a file.\nThe error message is: [%d] %s.", rc);
    if (done != nullptr) *done = got;
    if (zqcl_dbg(5, 0x10))
        debugprintf("%s: after reading dfd=%d, count=%llu, offset=%s, bytes_read=%s\n", __func__, fd,
                    (unsigned long long)count, kp_uint64str(offset), kp_uint64str(got));
    return nullptr;
}

errinfo *bq_zqcl_readv(int fd, const struct iovec *iov, int n, int stop_short, uint64_t offset,
                       uint64_t *total)
{
    for (int i = 0; i < n; i++) {
        size_t at = 0;
        while (at < iov[i].iov_len) {
            uint64_t want = iov[i].iov_len - at;
            if (want > 262144) want = 262144;
            uint64_t got = 0;
            errinfo *e = bq_zqcl_read(fd, (char *)iov[i].iov_base + at, want, offset, &got);
            if (e != nullptr) {
                if (zqcl_dbg(1, 0x1))
                    debugprintf("readv from ZQ failed for read size %lu: '%s'.\n", (unsigned long)want,
                                e->text != nullptr ? e->text : "");
                return e;
            }
            if (total != nullptr) *total += got;
            offset += got;
            at += got;
            if (got < want) {
                if (zqcl_dbg(3, 0x4))
                    debugprintf("short read from ZQCL=%lu, readsz=%lu\n", (unsigned long)got,
                                (unsigned long)want);
                if (stop_short || got == 0) break;
            }
        }
    }
    return nullptr;
}

errinfo *bq_zqcl_write(int fd, const void *buf, uint64_t count, uint64_t offset, uint64_t *done)
{
    if (done != nullptr) *done = 0;
    NOT_INIT(79228, "Writing to a file failed (ZQCL library not initialized).", nullptr, nullptr);
    if (zqcl_dbg(5, 0x10))
        debugprintf("%s: writing to fd=%d, zqp_count=%llu, offset=%s\n", __func__, fd,
                    (unsigned long long)count, kp_uint64str(offset));
    uint64_t put = 0;
    int rc = libzqp.fn.zqp_write(fd, buf, count, offset, &put);
    if (rc != 0) {
        int code = zqcl_error_code(rc);
        if (rc == ZQCL_ERR_NOSPACE)
            return fail_text(
                153003, code,
                "Unable to write to a file due to a lack of space.\nThe error message is: [%d] %s", rc);
        if (rc == ZQCL_ERR_QUOTA)
            return fail_text(
                163542, code,
                "Unable to write to a file due to reaching the hard quota limit.\nThe error message is: "
                "[%d] %s",
                rc);
        if (rc == ZQCL_ERR_STREAM_LIMIT)
            return fail_text(
                153004, code,
                "Unable to write to a file because the streams limit was exceeded.\nThe error message "
                "is: [%d] %s",
                rc);
        return fail_text(153005, code, "Unable to write to a file.\nThe error message is: [%d] %s", rc);
    }
    if (done != nullptr) *done = put;
    if (zqcl_dbg(5, 0x10))
        debugprintf("%s: after writing to fd=%d, bytes_written=%s\n", __func__, fd, kp_uint64str(put));
    return nullptr;
}

errinfo *bq_zqcl_writev(int fd, const struct iovec *iov, int n, uint64_t offset, uint64_t *total)
{
    if (total != nullptr) *total = 0;
    NOT_INIT(79228, "Writing to a file failed (ZQCL library not initialized).", nullptr, nullptr);
    for (int i = 0; i < n; i++) {
        if (iov[i].iov_len == 0) continue;
        if (iov[i].iov_len <= 65535 && zqcl_dbg(9, 0x100))
            debugprintf("short vector size to bq_zqcl_writev =%lu\t vector[%d]\n",
                        (unsigned long)iov[i].iov_len, i);
        size_t at = 0;
        while (at < iov[i].iov_len) {
            uint64_t want = iov[i].iov_len - at;
            if (want > 1048576) want = 1048576;
            if (zqcl_dbg(9, 0x100)) debugprintf("write size to ZQCL=%lu\n", (unsigned long)want);
            uint64_t put = 0;
            errinfo *e = bq_zqcl_write(fd, (const char *)iov[i].iov_base + at, want, offset, &put);
            if (e != nullptr) return e;
            // A library that reports success with nothing written would be asked forever.
            if (put == 0)
                return fail_text(153005, 10005, "Unable to write to a file.\nThe error message is: [%d] %s",
                                 5009);
            if (total != nullptr) *total += put;
            offset += put;
            at += put;
            if (put < want && zqcl_dbg(3, 0x4)) debugprintf("short write from ZQCL=%u\n", (unsigned)put);
        }
    }
    return nullptr;
}

errinfo *bq_zqcl_fstat(int fd, kpstat *st)
{
    if (st != nullptr) memset(st, 0, sizeof *st);
    NOT_INIT(79196, "Accessing file statistics failed (ZQCL library not initialized).", nullptr, nullptr);
    zqp_stat_t z;
    memset(&z, 0, sizeof z);
    int rc = libzqp.fn.zqp_fstat(fd, &z);
    if (rc != 0)
        return zqcl_fail(107500, "Accessing file statistics failed [%d] (%s).", rc, nullptr, nullptr);
    if (st != nullptr) zqcl_copy_stat(st, &z);
    return nullptr;
}

errinfo *bq_zqcl_stat(int cd, const char *path, kpstat *st)
{
    if (st != nullptr) memset(st, 0, sizeof *st);
    NOT_INIT(79222, "Retrieving statistics for '%s' failed (ZQCL library not initialized).", path, nullptr);
    zqp_stat_t z;
    memset(&z, 0, sizeof z);
    zqp_path_t p = zqcl_path(path);
    int rc = libzqp.fn.zqp_stat(cd, &p, &z);
    if (rc != 0)
        return zqcl_fail(107512, "Retrieving statistics for '%s' failed [%d] (%s).", rc, path, nullptr);
    if (zqcl_dbg(7, 0x40)) {
        debugprintf("zq.st_dev:     %u\n", z.dev);
        debugprintf("zq.st_ino:     %llu\n", (unsigned long long)z.ino);
        debugprintf("zq.st_mode:    %o\n", z.mode);
        debugprintf("zq.st_nlink:   %u\n", z.nlink);
        debugprintf("zq.st_size:    %llu\n", (unsigned long long)z.size);
        debugprintf("zq.st_blocks:  %llu\n", (unsigned long long)z.blocks);
        debugprintf("zq.st_mtime:   %u\n", z.mtime);
    }
    if (st != nullptr) zqcl_copy_stat(st, &z);
    return nullptr;
}

errinfo *bq_zqcl_fsync(int fd)
{
    NOT_INIT(79198, "Sync'ing a file failed (ZQCL library not initialized).", nullptr, nullptr);
    NEED(zqp_fsync);
    int rc = libzqp.fn.zqp_fsync(fd);
    if (rc != 0) return zqcl_fail(107501, "Sync'ing a file failed [%d] (%s).", rc, nullptr, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_ftruncate(int fd, uint64_t size)
{
    NOT_INIT(79200, "Truncating a file failed (ZQCL library not initialized).", nullptr, nullptr);
    NEED(zqp_ftruncate);
    int rc = libzqp.fn.zqp_ftruncate(fd, size);
    if (rc != 0) return zqcl_fail(107502, "Truncating a file failed [%d] (%s).", rc, nullptr, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_unlink(int cd, const char *path)
{
    NOT_INIT(79230, "Deleting '%s' failed (ZQCL library not initialized)).", path, nullptr);
    zqp_path_t p = zqcl_path(path);
    int rc = libzqp.fn.zqp_unlink(cd, &p);
    if (rc != 0) return zqcl_fail(107489, "Deleting '%s' failed [%d] (%s).", rc, path, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_stat_unlink(int cd, const char *path, kpstat *st, int missing_ok)
{
    if (st != nullptr) memset(st, 0, sizeof *st);
    NOT_INIT(79184, "Deleting '%s' failed (ZQCL library not initialized).", path, nullptr);
    zqp_stat_t z;
    memset(&z, 0, sizeof z);
    zqp_path_t p = zqcl_path(path);
    int rc = libzqp.fn.zqp_stat(cd, &p, &z);
    if (rc != 0) {
        if (st != nullptr) memset(st, 0, sizeof *st);
        // Only a path that is not there is allowed to be missing; a status that failed otherwise
        // (access, connection) says nothing of the path and must not pass for a done delete.
        if (missing_ok && rc == ZQCL_ERR_NOENT) return nullptr;
        return zqcl_fail(107489, "Deleting '%s' failed [%d] (%s).", rc, path, nullptr);
    }
    if (st != nullptr) zqcl_copy_stat(st, &z);
    if ((z.mode & 0xF000) == 0x4000) {
        NEED(zqp_rmdir);
        rc = libzqp.fn.zqp_rmdir(cd, &p);
    } else {
        rc = libzqp.fn.zqp_unlink(cd, &p);
    }
    if (rc != 0) return zqcl_fail(107489, "Deleting '%s' failed [%d] (%s).", rc, path, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_link(int cd, const char *existing, const char *newpath)
{
    NOT_INIT(79202, "Creating the link '%s' to '%s' failed (ZQCL library not initialized).", newpath,
             existing);
    NEED(zqp_link);
    zqp_path_t a = zqcl_path(existing), b = zqcl_path(newpath);
    int rc = libzqp.fn.zqp_link(cd, &a, &b);
    if (rc != 0)
        return zqcl_fail(107503, "Creating the link '%s' to '%s' failed [%d] (%s).", rc, newpath, existing);
    return nullptr;
}

errinfo *bq_zqcl_rename(int cd, const char *from, const char *to)
{
    NOT_INIT(79214, "Renaming '%s' to '%s' failed (ZQCL library not initialized).", from, to);
    if (zqcl_dbg(3, 0x4)) debugprintf("%s: from=%s, to=%s\n", __func__, from, to);
    zqp_path_t a = zqcl_path(from), b = zqcl_path(to);
    int rc = libzqp.fn.zqp_rename(cd, &a, &b);
    if (rc == 0) return nullptr;
    if (rc == ZQCL_ERR_ACCESS) {
        zqp_stat_t z;
        memset(&z, 0, sizeof z);
        if (libzqp.fn.zqp_stat(cd, &a, &z) == 0 && (z.mode & 0xF000) == 0x4000) {
            if (zqcl_dbg(1, 0x1))
                debugprintf(
                    "Rename of the directory failed with permission denied error. Could be because of  "
                    "RLGE/RLGD status on ztree. Trying to clone the source to destionation and delete the "
                    "source");
            if (libzqp.fn.zqp_clone(cd, &a, &b, 1) == 0) {
                errinfo *e = bq_zqcl_rmdir_rf(cd, from, 1, nullptr);
                if (e == nullptr) {
                    if (zqcl_dbg(1, 0x1))
                        debugprintf("zqp_rename failed but successfully moved active files to destination.");
                    return nullptr;
                }
                err_free(e);
            }
        }
        if (zqcl_dbg(1, 0x1))
            debugprintf("Could not perform the clone and remove operation on the directory.");
    }
    return zqcl_fail(107509, "Renaming '%s' to '%s' failed [%d] (%s).", rc, from, to);
}

errinfo *bq_zqcl_chmod(int cd, const char *path, mode_t mode)
{
    NOT_INIT(79172, "Changing the permissions of '%s' failed (ZQCL library not initialized).", path, nullptr);
    zqp_path_t p = zqcl_path(path);
    int fd = -1;
    int rc = libzqp.fn.zqp_open_file(cd, &p, 0, 0, &fd);
    if (rc != 0)
        return zqcl_fail(107485, "Changing the permissions of '%s' failed [%d] (%s).", rc, path, nullptr);
    rc = libzqp.fn.zqp_fchmod(fd, (uint32_t)mode);
    libzqp.fn.zqp_close_file(fd);
    if (rc != 0)
        return zqcl_fail(107485, "Changing the permissions of '%s' failed [%d] (%s).", rc, path, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_fchmod(int fd, mode_t mode)
{
    NOT_INIT(79192, "Changing file permissions failed (ZQCL library not initialized).", nullptr, nullptr);
    int rc = libzqp.fn.zqp_fchmod(fd, (uint32_t)mode);
    if (rc != 0)
        return zqcl_fail(107499, "Changing file permissions failed [%d] (%s).", rc, nullptr, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_utime(int cd, const char *path, const zqcl_utimes *times)
{
    if (libzqp.instance < 0)
        return zqcl_uninit(161789, 15022,
                           "Setting file access times for '%s' failed (ZQCL library not initialized).", path,
                           nullptr);
    zqp_path_t p = zqcl_path(path);
    zqp_utimes_t t = {(uint64_t)times->atime, (uint64_t)times->mtime};
    int rc = libzqp.fn.zqp_utime(cd, &p, &t);
    if (rc != 0)
        return zqcl_fail(161790, "Setting file access times for '%s' failed [%d] (%s).", rc, path, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_access(int cd, const char *path, int mode)
{
    NOT_INIT(79186, "Access check for '%s' failed (ZQCL library not initialized).", path, nullptr);
    zqp_path_t p = zqcl_path(path);
    int rc = libzqp.fn.zqp_access(cd, &p, mode & 7);
    if (rc != 0)
        return zqcl_fail(155511, "Access check for '%s' failed (error number %d): %s.", rc, path, nullptr);
    return nullptr;
}

errinfo *bq_zqcl_write_stat(int fd, uint64_t stats[6])
{
    memset(stats, 0, 6 * sizeof stats[0]);
    if (libzqp.instance < 0)
        return msg_create(199930, 10022, "Unable to retrieve statistics. ZQCL library is not initialized.");
    NEED(zqp_get_active_write_stats);
    zqp_write_stats_t w;
    memset(&w, 0, sizeof w);
    int rc = libzqp.fn.zqp_get_active_write_stats(fd, &w);
    if (rc != 0) return zqcl_fail(199931, "Retrieving statistics failed [%d] (%s).", rc, nullptr, nullptr);
    memcpy(stats, w.words, sizeof w.words);
    return nullptr;
}

errinfo *bq_zqcl_comp_stats(int fd, uint64_t stats[5])
{
    if (stats == nullptr)
        return msg_create(83208, 10022, "Retrieving compression statistics failed (no buffer provided).");
    memset(stats, 0, 5 * sizeof stats[0]);
    NOT_INIT(83209, "Retrieving compression statistics failed (ZQCL library not initialized).", nullptr,
             nullptr);
    NEED(zqp_comp_stat);
    zqp_comp_stats_t c;
    memset(&c, 0, sizeof c);
    int rc = libzqp.fn.zqp_comp_stat(fd, &c);
    if (rc != 0)
        return zqcl_fail(107490, "Retrieving compression statistics failed [%d] (%s).", rc, nullptr, nullptr);
    memcpy(stats, &c, sizeof c < 5 * sizeof stats[0] ? sizeof c : 5 * sizeof stats[0]);
    return nullptr;
}
