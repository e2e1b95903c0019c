/*
** What the save command asks of block-based capture about the block save
** of a save set. No host here carries the write-tracking driver, so no
** volume can be shadowed: every volume is answered "not supported", and the
** callers take their file-system road.
*/
#pragma once

#include "bxr/save/savelist.h"
#include "bxr/save/saveopts.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>

/*
** The block-save data of the volume name, made once per name. An empty or
** missing name gives 188840; every other volume the "not supported" error
** 118222 (code 215000). The caller frees the error.
*/
errinfo *init_blocksave_vars(save_flags *flags, savelist_node *list, const char *name, int reserved1,
                             int64_t asof, int reserved2);
/* Releases the block-save data of the session. */
void free_blocksave_vars(void);
/* 1 when the block save of the save set name was incremental (the mark the capture leaves in bxr_t), else 0.
 */
int is_block_incremental(const char *name);
