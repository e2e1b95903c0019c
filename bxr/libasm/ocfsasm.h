/*
** The module of OCFS file systems: regular files saved with direct
** (cache-bypassing) reads in pieces the cluster file system serves whole,
** recovered as the default module recovers.
*/
#pragma once

#include "bxr/libasm/asmsv.h"

#include <stddef.h>
#include <sys/types.h>

struct asm_rcv_ctx;
struct sfhead;

/* Largest piece of one direct read. */
#define OCFSASM_READ_PIECE 65536

/* The query routine: every file is to be saved; 1. */
int ocfsasm_query(asm_sv *sv, void *st);
/*
** The save routine: a regular file is opened for direct reads and saved with
** its record and data sections; anything else goes to asm_save_file. 3, 4
** (the file could not be opened, the walk goes on) or 5.
*/
int ocfsasm_save(asm_sv *sv, uca *u, void *st);
/*
** Reads up to count bytes of ctx (asmfile) through asm_read in pieces of at
** most OCFSASM_READ_PIECE, up to a piece that gives 0 or fails; the bytes
** read, or the first piece's result when it read nothing.
*/
ssize_t ocfsasm_read(void *ctx, char *buf, size_t count);
/* The recover routine of the module: the default recover with the same arguments. */
int ocfsasm(struct asm_rcv_ctx *c, struct sfhead *h, uca *u);
