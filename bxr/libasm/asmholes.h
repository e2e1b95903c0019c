/*
** Hole skipping on save: before each read of a file on XFS, the file position
** moves past unallocated ranges and the read is shortened to end where the
** current data extent ends. Other file systems read every byte.
*/
#pragma once

#include <stddef.h>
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
