/*
** The SQLite file system "quoralink": record files on a backup target read
** and written by SQLite through the storage access layer (fsys_*). Locking,
** syncing and truncating succeed without doing anything; errors SQLite
** cannot carry go to the thread's last-error slot (bxr_t sqldb_err).
*/
#pragma once

#include "bxr/lib/storage/fsys.h"

#include <sqlite3.h>

#define ZQVFS_NAME "quoralink"
#define ZQVFS_BUFSIZE 65536 /* bytes of the read buffer */
#define ZQVFS_PATH_MAX 12288

/* What the open method reads: published by each user just before it opens a database. */
typedef struct zq_vfs_context {
    fsys_handle *target; /* the storage target (not owned) */
    int read_buffer;     /* non-zero: buffer reads 64 KiB at a time */
} zq_vfs_context;

/* The file object of an open record file. */
typedef struct zq_file {
    const sqlite3_io_methods *methods; /* the file methods table */
    int fd;                            /* the storage layer's descriptor */
    fsys_handle *target;               /* the storage target (not owned) */
    char *buf;                         /* read buffer of ZQVFS_BUFSIZE bytes (heap), or null */
    int buf_valid;                     /* valid bytes in buf */
    sqlite3_int64 buf_offset;          /* file offset of buf */
    char *path;                        /* the path opened (heap), for the trace lines */
} zq_file;

/* The file-system record (static); register it with sqlite3_vfs_register(vfs, 0). */
sqlite3_vfs *sqlite3_zqvfs(void);

/* Publishes ctx (not owned; may be null) as the context of the next open. Process-wide and unlocked. */
void zqvfs_set_context(zq_vfs_context *ctx);
