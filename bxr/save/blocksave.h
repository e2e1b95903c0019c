/*
** What the save command asks of block-based capture about the block save
** of a save set.
*/
#pragma once

/* 1 when the block save of the save set name was incremental (the mark the capture leaves in bxr_t), else 0.
 */
int is_block_incremental(const char *name);
