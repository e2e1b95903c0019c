/*
** Mount-point aliases: a save that walks a file system through an alias
** mount point records its files under the original mount point. The pairs
** live in the calling thread's save-module state (asm_t's alias list, by
** decreasing alias length).
*/
#pragma once

#include "bxr/libasm/asm_t.h"

/*
** Adds the pair (alias, orig) unless a pair with the same original (without
** case) is present, or a pair of the same alias length has the same alias
** (without case). Both are copied. 1 when added, else 0.
*/
int asm_add_mntpair(const char *alias, const char *orig);
/* Frees every pair of the calling thread and empties its list. */
void asm_free_mntpairs(void);
/*
** path under its original mount point: path itself (no pairs, or "/"), else
** the thread's result buffer, valid until the next call on the thread.
*/
const char *asm_map_alias_path(const char *path);
/* The original-mount-point buffer of the thread's state (ASM_CWD_SIZE bytes). */
char *asm_orig_mnt_buf(void);
/*
** Rewrites the folders of the thread's loaded folder rules from the
** original mount points of pairs to their aliases, moving each rewritten
** rule to the list of its new length.
*/
void set_alias_protospec(const asm_alias *pairs);
/* A null-ended array of copies of every alias (free each, then the array); *count gets their number. */
char **asm_alias_mnt_array(int *count);
