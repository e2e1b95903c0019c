/*
** The data-buffer cache of an open NFS file: reads fill buffers with READ,
** writes send them with WRITE (unstable unless asked), COMMIT confirms them,
** and every reply's attributes drop clean data that changed on the server.
**
** Locks: a buffer's lock marks the thread doing its I/O and is only ever
** taken without waiting while another lock is held; NFS calls are made under
** the entry lock with the buffer lock held; the buffer-list lock is never held
** across a call.
*/
#pragma once

#include "libbqnfs/nfs_lib.h"

#define NFS_BUFS_PER_FILE 120 /* buffers of a file before the oldest is recycled */
#define NFS_RUN_RECYCLE 80    /* contiguous run whose 80th buffer back is recycled */
#define NFS_RUN_MIN 3         /* shortest run whose first buffer is recycled */
#define NFS_DIRTY_COMMIT 80   /* dirty buffers that trigger a COMMIT */
#define NFS_BUSY_WAIT_MS 100  /* wait while the buffer covering an offset is busy */
#define NFS_FLUSH_ROUNDS 8    /* COMMIT rounds before a flush gives up */

/*
** Reads at most one buffer's worth (count bytes at offset) into dst: *got
** bytes, *eof when the end of the file was reached.
*/
errinfo *nfs_cache_read(nfs_fh_elem_t *fh, char *dst, uint64_t count, uint64_t offset, uint64_t *got,
                        int *eof);

/* Writes at most one buffer's worth of data at offset; *used bytes were taken. */
errinfo *nfs_cache_write(nfs_fh_elem_t *fh, const char *data, uint64_t length, uint64_t offset, int stable,
                         uint64_t *used);

/* COMMITs the file and settles its dirty buffers, resending what the server lost. */
errinfo *nfs_io_flush(nfs_fh_elem_t *fh);

/* Sends buffer b (locked by the caller, state claimed); b is unlocked on return. */
errinfo *nfs_io_write(nfs_fh_elem_t *fh, nfs_buf_t *b, int stable);

/* Checks the attributes a reply brought (either may be null) against fh's cache. */
void nfs_cache_consistency(nfs_fh_elem_t *fh, const fattr3 *after, const wcc_attr *before);

/* Frees every buffer of fh, which nothing else reaches any more. */
void nfs_buf_free_all(nfs_fh_elem_t *fh);

/* Writes the buffer list of fh as trace lines. */
void nfs_cache_dump(nfs_fh_elem_t *fh);
