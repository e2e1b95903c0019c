/*
** File and directory operations of the NFS client on one file-handle entry or
** one open descriptor, and how NFS attributes and directory entries are shown
** in the portability library's stat, entry and file-system records.
*/
#pragma once

#include "libbqnfs/nfs_lib.h"

#include <sys/types.h>

#define NFS_DEV_MAJOR 0x42510000u /* major device number of NFS files */

/* A directory entry; the name holds up to NFS_PATH_MAX - 1 bytes. */
typedef struct nfs_dirent_t {
    uint64_t d_ino;            /* file id */
    uint64_t d_off;            /* the entry's cookie */
    uint32_t d_reclen;         /* length of the name */
    uint8_t d_type;            /* 0: unspecified */
    char d_name[NFS_PATH_MAX]; /* the name */
} nfs_dirent_t;

/* An open directory stream. */
typedef struct nfs_dir_t {
    int fd;                         /* descriptor of the open directory */
    int eof;                        /* the server reported the end */
    uint64_t cookie;                /* of the last entry returned */
    char verf[NFS3_COOKIEVERFSIZE]; /* cookie verifier */
    entry3 *pending;                /* rest of the last READDIR list */
    entryplus3 *pending_plus;       /* rest of the last READDIRPLUS list */
    uint32_t dircount;              /* READDIRPLUS byte count */
    uint32_t batch;                 /* entries returned from the current batch */
    uint64_t total;                 /* entries returned in all */
} nfs_dir_t;

/* Mode bits of NFS type and mode. */
mode_t nfs_to_mode(uint32_t type, uint32_t mode);
mode_t nfs_fattr3_to_mode(const fattr3 *a);
/* Low 12 bits of a POSIX mode. */
uint32_t nfs_mode(mode_t mode);
/* NFS type of POSIX type bits (1 when unknown). */
uint32_t nfs_type(mode_t mode);

/* Fills st from fh's cached attributes. */
void nfs_to_kpstat(nfs_fh_elem_t *fh, kpstat *st);
/* Fills st from a READDIRPLUS entry of the directory dir. */
void nfs_entryplus3_to_kpstat(const entryplus3 *e, nfs_fh_elem_t *dir, kpstat *st);
void nfs_to_kpdirent(const entry3 *e, nfs_dirent_t *d);
void nfs_entryplus3_to_kpdirent(const entryplus3 *e, nfs_dirent_t *d);

errinfo *nfs_access_fn(nfs_fh_elem_t *fh, uint32_t bits);
errinfo *nfs_chmod_fn(nfs_fh_elem_t *fh, mode_t mode);
errinfo *nfs_chown_fn(nfs_fh_elem_t *fh, int uid, int gid);
errinfo *nfs_ftruncate_fn(nfs_fh_elem_t *fh, uint64_t size);
/* GETATTR into st; the entry becomes invalid when it fails. */
errinfo *nfs_stat_fn(nfs_fh_elem_t *fh, kpstat *st);
errinfo *nfs_statfs_fn(nfs_fh_elem_t *fh, kpstatvfs *out);
/* Opens fh with the POSIX flags: *out the new descriptor. */
errinfo *nfs_open_fn(nfs_fh_elem_t *fh, int flags, nfs_fd_elem_t **out);
/* Opens name in parent, creating it when missing. */
errinfo *nfs_create_fn(nfs_fh_elem_t *parent, const char *name, int flags, mode_t mode, nfs_fd_elem_t **out);
errinfo *nfs_opendir_fn(nfs_fh_elem_t *fh, nfs_dir_t **out);
/* Next entry; *eof 1 at the end (d then unset). */
errinfo *nfs_readdir_fn(nfs_dir_t *dir, nfs_dirent_t *d, int *eof);
errinfo *nfs_readdirplus3_fn(nfs_dir_t *dir, nfs_dirent_t *d, kpstat *st, int *eof);
void nfs_rewinddir_fn(nfs_dir_t *dir);
errinfo *nfs_closedir_fn(nfs_dir_t *dir);
errinfo *nfs_read_fn(nfs_fd_elem_t *fd, char *buf, uint64_t length, uint64_t offset, uint64_t *count);
errinfo *nfs_write_fn(nfs_fd_elem_t *fd, const char *data, uint64_t length, uint64_t offset, uint64_t *count);
errinfo *nfs_fsync_fn(nfs_fd_elem_t *fd);
/* Commits cached writes and removes the descriptor whatever the commit gave; returns its error. */
errinfo *nfs_close_fn(nfs_fd_elem_t *fd);
/* MKDIR of name in parent: *out the new entry with one use (may be null when it could not be cached). */
errinfo *nfs_mkdir_fn(nfs_fh_elem_t *parent, const char *name, mode_t mode, nfs_fh_elem_t **out);
/* REMOVE and RMDIR: the caller's use of fh is always given back. */
errinfo *nfs_unlink_fn(nfs_fh_elem_t *fh);
errinfo *nfs_rmdir_fn(nfs_fh_elem_t *fh);
/* RENAME of fh to name in dir; the use of fh is given back when it succeeded. */
errinfo *nfs_rename_fn(nfs_fh_elem_t *fh, nfs_fh_elem_t *dir, const char *name);
