/*
** The appliance branch of the fsys_* operations: each borrows a pooled
** connection for the handle's record (or the owner identity of kind 3) and
** calls the appliance wrapper on it. Called by fsys.cpp only.
*/
#pragma once

#include "bxr/lib/storage/fsys.h"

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

#ifdef __cplusplus
}
#endif
