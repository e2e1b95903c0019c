/*
** The appliance branch of the fsys_* operations: each borrows a pooled
** connection for the handle's record (or the owner identity of kind 3) and
** calls the appliance wrapper on it. Called by fsys.cpp only.
*/
#pragma once

#include "bxr/lib/storage/fsys.h"
#include "bxr/lib/storage/libzqp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens path on a borrowed connection kept until fsys_zq_close; *fd -1 on failure. */
errinfo *fsys_zq_open(fsys_handle *h, const char *path, int flags, mode_t mode, int iflags, int *fd);
/* Closes fd through the connection table; an unknown descriptor succeeds. */
errinfo *fsys_zq_close(fsys_handle *h, int fd);
/* Reads at offset, recalling the file once from the cloud tier where the record allows it. */
errinfo *fsys_zq_read(fsys_handle *h, int fd, void *buf, int64_t size, int64_t offset, int64_t *got);
errinfo *fsys_zq_readv(fsys_handle *h, int fd, const struct iovec *iov, int n, int64_t offset, int64_t *got);
errinfo *fsys_zq_write(fsys_handle *h, int fd, const void *buf, int64_t size, int64_t offset, int64_t *done);
errinfo *fsys_zq_writev(fsys_handle *h, int fd, const struct iovec *iov, int n, int64_t offset,
                        int64_t *done);
errinfo *fsys_zq_opendir(fsys_handle *h, const char *path, intptr_t *dir);
/* The next entry; *end 1 at the end of the stream. */
errinfo *fsys_zq_readdir(fsys_handle *h, intptr_t dir, fsys_dirent *entry, int *end);
errinfo *fsys_zq_closedir(fsys_handle *h, intptr_t dir);
errinfo *fsys_zq_fsync(fsys_handle *h, int fd);
errinfo *fsys_zq_ftruncate(fsys_handle *h, int fd, int64_t length);
errinfo *fsys_zq_fstat(fsys_handle *h, int fd, kpstat *st);

/* ---- path operations: the dedicated descriptor, or a connection borrowed and returned ---- */
errinfo *fsys_zq_stat(fsys_handle *h, const char *path, kpstat *st);
errinfo *fsys_zq_access(fsys_handle *h, const char *path, int mode);
errinfo *fsys_zq_unlink(fsys_handle *h, const char *path);
errinfo *fsys_zq_rename(fsys_handle *h, const char *from, const char *to);
errinfo *fsys_zq_mkdir(fsys_handle *h, const char *path, mode_t mode);
errinfo *fsys_zq_mkdirpath(fsys_handle *h, const char *path, mode_t mode);
errinfo *fsys_zq_rmdir(fsys_handle *h, const char *path);
errinfo *fsys_zq_chmod(fsys_handle *h, const char *path, mode_t mode);
/* Closes a file of the record still open at path, then removes path (a file or a folder tree). */
errinfo *fsys_zq_remove_path(fsys_handle *h, const char *path);
/* The first, fourth and fifth compression counters of fd into out. */
errinfo *fsys_zq_comp_stat(fsys_handle *h, int fd, uint64_t out[3]);
/* The sixth write counter of fd. */
errinfo *fsys_zq_write_stat(fsys_handle *h, int fd, uint64_t *out);
errinfo *fsys_zq_get_capability(fsys_handle *h, uint32_t *capability);
errinfo *fsys_zq_get_xattr(fsys_handle *h, const char *path, const char *name, char *buf, size_t size);
errinfo *fsys_zq_set_xattr(fsys_handle *h, const char *path, const char *name, const void *value,
                           size_t size);
errinfo *fsys_zq_clone(fsys_handle *h, const char *src, const char *dst, int flags);
/* The kind-3 and pooled cases of fsys_stat_unlink, fsys_utime and fsys_diskusage. */
errinfo *fsys_zq_stat_unlink(fsys_handle *h, const char *path, kpstat *st, int missing_ok);
errinfo *fsys_zq_utime(fsys_handle *h, const char *path, int64_t atime, int64_t mtime);
errinfo *fsys_zq_diskusage(fsys_handle *h, const char *path, uint64_t *total);
/* Stream counts of storage_unit, borrowed as the record itself (also for kind 3). */
errinfo *fsys_zq_su_stream_counts(fsys_handle *h, const char *storage_unit, zqcl_su_stream_counts *counts);
errinfo *fsys_zq_clone_with_flags(fsys_handle *h, const char *src, const char *dst, uint32_t flags,
                                  uint64_t value);
/*
** Copies src of from's appliance to dst of to's, each on its dedicated
** descriptor or one borrowed as its record (kind 3: as its owner). *copied 1
** once both connections were had (a failure before that leaves nothing to undo).
*/
errinfo *fsys_zq_copy(fsys_handle *from, fsys_handle *to, const char *src, const char *dst, int *copied);
/* *capable 1 when the appliance tiers to the cloud; then *location 1 active, 2 cloud. */
errinfo *fsys_zq_tier_location(fsys_handle *h, const char *path, int *location, int *capable);
/* *capable as above; then marks path for the cloud tier. */
errinfo *fsys_zq_mark_for_tier(fsys_handle *h, const char *path, int *capable);

#ifdef __cplusplus
}
#endif
