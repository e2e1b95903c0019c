/*
** What the save command asks of block-based capture about the block save
** of a save set. The capture lives in the agent layer, which this layer
** does not include: the agent registers its routines here once
** (set_blocksave_hooks). Without them no volume can be shadowed: every
** volume is answered "not supported", and the callers take their
** file-system road.
*/
#pragma once

#include "bxr/save/savelist.h"
#include "bxr/save/saveopts.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>

/* The block-based capture's routines, each as its caller below describes it. */
typedef struct blocksave_hooks {
    errinfo *(*init)(save_flags *flags, savelist_node *list, const char *name, int callerValue, int64_t asof);
    errinfo *(*save)(const char *name, attrlist attrs, int64_t savetime);
    void (*free_all)(void);
    errinfo *(*image_kbytes)(const char *name, uint64_t *kbytes);
    int64_t (*image_size)(const char *name);
    errinfo *(*prev_target_volume)(const char *client, const char *name, int64_t asof, attrlist *attrs);
    int (*incremental)(const char *name);
} blocksave_hooks;

/* Installs the capture's routines (copied); null removes them. */
void set_blocksave_hooks(const blocksave_hooks *hooks);

/*
** The block-save data of the volume name, made once per name. An empty or
** missing name gives 188840; a volume that cannot be saved block by block an
** error with a code in 210000..219999 (117661, 118222: code 215000); without
** the capture every volume gets 118222. The caller frees the error.
*/
errinfo *init_blocksave_vars(save_flags *flags, savelist_node *list, const char *name, int reserved1,
                             int64_t asof, int reserved2);
/* The block-based save of the volume name into the session's save stream; null or the error. */
errinfo *BlockSave(const char *name, attrlist attrs, int64_t savetime);
/* Releases the block-save data of the session. */
void free_blocksave_vars(void);
/* *kbytes = the image size of name in KiB, rounded up; null, or 188794 (alert ABF0010). */
errinfo *get_block_image_kbytes(const char *name, uint64_t *kbytes);
/* The image size of name in bytes, or -1 after message 188794 (alert ABF0004). */
int64_t get_block_image_size(const char *name);
/*
** In a server-backed save sets "ID of the preferred volume for backup" in
** *attrs from the previous backup of client and name at asof; null, or the
** errors 188792 and 188793.
*/
errinfo *get_prev_target_volume(const char *client, const char *name, int64_t asof, attrlist *attrs);
/* 1 when the block save of the save set name was incremental, else 0. */
int is_block_incremental(const char *name);
