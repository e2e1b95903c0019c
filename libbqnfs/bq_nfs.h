/*
** The NFS client's function interface: connect to an export, then work on
** paths and open files through small integer descriptors, like the system's
** file calls. Every function returns null for success or an errinfo the
** caller releases with err_free, except bq_nfs_get_options and
** bq_nfs_shutdown.
*/
#pragma once

#include "libbqnfs/nfs_lib.h"
#include "libbqnfs/nfs_ops.h"

#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

/* Connects to host and mounts what path needs: *cd the connection descriptor. Sizes of 0 take the options'.
 */
errinfo *bq_nfs_connect(const char *host, const char *path, const char *transport, uint64_t read_size,
                        uint64_t write_size, const char *user, const char *group, void *unused, int *cd);
errinfo *bq_nfs_disconnect(int cd);
/* Closes every descriptor and connection. */
void bq_nfs_shutdown(void);
/* Copies the options into *opts (null: EINVAL recorded). */
void bq_nfs_get_options(nfs_options_t *opts);
errinfo *bq_nfs_set_options(const nfs_options_t *opts);
errinfo *bq_nfs_get_uid(int cd, uid_t *uid);
/* The export paths of host (free with nfs_exports_free). */
errinfo *bq_nfs_exports(const char *host, nfs_export_t **list);
/* access flags as for access(2): 4 read, 2 write, 1 execute, 0 existence. */
errinfo *bq_nfs_access(int cd, const char *path, int flags);
errinfo *bq_nfs_chmod(int cd, const char *path, mode_t mode);
errinfo *bq_nfs_chown(int cd, const char *path, int uid, int gid);
/* Opens (O_CREAT: creates) path: *fd the descriptor, -1 when none was made. */
errinfo *bq_nfs_open(int cd, const char *path, int flags, mode_t mode, int *fd);
errinfo *bq_nfs_close(int fd);
errinfo *bq_nfs_read(int fd, void *buf, uint64_t count, uint64_t *got);
errinfo *bq_nfs_readv(int fd, const struct iovec *iov, int n, uint64_t *got);
errinfo *bq_nfs_write(int fd, const void *buf, uint64_t count, uint64_t *done);
errinfo *bq_nfs_writev(int fd, const struct iovec *iov, int n, uint64_t *done);
errinfo *bq_nfs_lseek(int fd, int64_t offset, int whence, uint64_t *result);
errinfo *bq_nfs_fstat(int fd, kpstat *st);
errinfo *bq_nfs_fsync(int fd);
errinfo *bq_nfs_ftruncate(int fd, int64_t size);
errinfo *bq_nfs_stat(int cd, const char *path, kpstat *st);
errinfo *bq_nfs_statfs(int cd, const char *path, kpstatvfs *st);
errinfo *bq_nfs_mkdir(int cd, const char *path, mode_t mode);
/* Creates path and its missing parents. */
errinfo *bq_nfs_mkdirpath(int cd, const char *path, mode_t mode);
errinfo *bq_nfs_rmdir(int cd, const char *path);
errinfo *bq_nfs_unlink(int cd, const char *path);
/* Stats path into st and removes it; missing_ok makes "not found" success (st cleared). */
errinfo *bq_nfs_stat_unlink(int cd, const char *path, kpstat *st, int missing_ok);
/* Removes path and everything below it; only a path that is not there counts as already removed. */
errinfo *bq_nfs_remove_path(int cd, const char *path);
errinfo *bq_nfs_rename(int cd, const char *from, const char *to);
/* The bytes of the files at and below path. */
errinfo *bq_nfs_diskusage(int cd, const char *path, uint64_t *total);
/* *dir the stream, null on failure. */
errinfo *bq_nfs_opendir(int cd, const char *path, nfs_dir_t **dir);
/* Next entry; *eof 1 at the end. */
errinfo *bq_nfs_readdir(nfs_dir_t *dir, nfs_dirent_t *entry, int *eof);
errinfo *bq_nfs_rewinddir(nfs_dir_t *dir);
errinfo *bq_nfs_closedir(nfs_dir_t *dir);
