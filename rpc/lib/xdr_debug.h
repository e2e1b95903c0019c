/*
** Per-connection RPC statistics (byte counts and checksums of what a
** connection sends and receives, written to a small file for comparison with
** the peer's) and the debug marker files that switch record-marking behaviours.
*/
#pragma once

#include "rpc/lib/xdr.h"

#include <stddef.h>
#include <stdint.h>

/* Fragment limit when the "fragmax" marker gives none. */
#define X_DEBUG_FRAGMAX_DEFAULT 104857600ul

/* Longest connection name kept (the statistics file's name). */
#define X_DEBUG_NAME_MAX 255

/* Counters of one direction of a connection. */
typedef struct x_debug_blk {
    uint64_t cnt;    /* bytes moved */
    uint32_t crc;    /* rotating checksum: rotated right one bit, then the byte added */
    uint32_t sum;    /* sum of the bytes */
    uint32_t nblock; /* transfers that would have blocked */
} x_debug_blk;

/* Statistics of one connection, owned by its transport. */
typedef struct x_debug_rec {
    int cntonly;                     /* count bytes without checksums */
    int blockingonly;                /* the "blockingonly" marker, read by the transport */
    int enabled;                     /* statistics are on */
    int fd;                          /* statistics file; 2 or less for none */
    int made;                        /* a statistics file was made under name */
    x_debug_blk rcvd;                /* received bytes */
    x_debug_blk sent;                /* sent bytes */
    char name[X_DEBUG_NAME_MAX + 1]; /* connection name, then the statistics file's name */
} x_debug_rec;

/* 1 when the debug directory holds "nodelayeor": ends of record are never delayed. */
extern int X_nodelayeor;

/*
** Fixes the checksums directory (BXR_CHECKSUMS_DIR, else "/bxr/checksums"),
** the debug directory (BXR_DEBUG_DIR, else "/bxr/debug") and X_nodelayeor on
** the first call; later calls do nothing.
*/
void x_debug_init_vars(void);

/* Clears rec and marks it without a file. */
void x_debug_init(x_debug_rec *rec);

/*
** Sets the fragment limit of record-marking stream xdrs from the "fragmax"
** marker (104857600 when none) with callback cb(arg, length), and starts the
** statistics of the connection on socket sock named name (may be null).
** Returns 1.
*/
int x_debug_setup(x_debug_rec *rec, XDR *xdrs, int sock, const char *name,
                  void (*cb)(void *arg, unsigned long len), void *arg);

/* Accounts len bytes at bytes (may be null when len is 0) in blk of rec. */
void x_debug_stats(x_debug_rec *rec, x_debug_blk *blk, const void *bytes, size_t len);

/* Rewrites the statistics file when one is open; a short write closes it. */
void x_debug_write_stats(x_debug_rec *rec);

/*
** Stops the statistics: closes the file, deletes it when remove is set (not
** with the "noremove" marker), clears the fragment limit of xdrs (may be null).
*/
void x_debug_close(x_debug_rec *rec, XDR *xdrs, int remove);

/* 1 when the debug directory is known and holds the "noabortconn" marker. */
int x_noabortconn(void);
