/*
** Hole skipping on save: before each read of a file on XFS, the file position
** moves past unallocated ranges and the read is shortened to end where the
** current data extent ends. Other file systems read every byte. On recover,
** the old sparse-file form whose pieces carry their offsets.
*/
#pragma once

#include "rpc/lib/xdr.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/*
** Default of slot 23 (ctx: asmfile; holes: a block-map buffer of size bytes,
** used when it holds three records, or null; len: the next read length, in
** and out). 1 when the position was checked (and possibly moved past holes,
** ctx's offset and descriptor agreeing) and the read length possibly
** shortened; 0 when hole skipping does not apply or failed. The first file
** decides for the whole process whether its files are on XFS.
*/
int file_skip_holes(void *ctx, void *holes, size_t size, off_t *len);

struct asm_rcvfile;

/* Longest byte string of one piece of the old holey stream. */
#define HOLEY_PIECE_MAX 9000

/*
** The old holey reader: pieces (XDR true, then a byte string of a big-endian
** 32-bit offset and the data for it) up to XDR false, written into rf's
** descriptor at their offsets; a file that ends in a hole gets one zero byte
** at size - 1. rf's status is raised to 4 (file error) or 5 (stream unusable).
*/
void holey_recover_old(XDR *xdrs, struct asm_rcvfile *rf, uint64_t size);
/* The "holey" recover: the section loop for data in ASDF form (asdf), else the old holey reader; rf's status.
 */
int holey_recover(XDR *xdrs, struct asm_rcvfile *rf, uint64_t size, int asdf);
