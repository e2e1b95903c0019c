/*
** Default file-status record operations.
*/
#include "bxr/libasm/asmstat.h"

#include "liblocal/debug.h"

#include <stdlib.h>
#include <string.h>

// Gives the save layer a status record it handles through untyped pointers. File number, size and
// block count are read from the 64-bit copies, the other fields from the embedded stat. The
// setters of those three write both places, so code that fills st directly must fill the copies
// too, or the getters return old values.
#define REC(r) ((asm_dflt_stat *)(r))
#define CREC(r) ((const asm_dflt_stat *)(r))

void *dflt_stat_alloc(void)
{
    return calloc(1, sizeof(asm_dflt_stat));
}

void dflt_stat_free(void *rec)
{
    free(rec);
}

void dflt_stat_clear(void *rec)
{
    memset(rec, 0, sizeof(asm_dflt_stat));
}

void dflt_stat_copy(void *dst, const void *src)
{
    memcpy(dst, src, sizeof(asm_dflt_stat));
}

int dflt_stat_is_dir(const void *rec)
{
    // The mask 0170000 keeps the type bits: mode 040755 gives 0040000, a folder, while a symbolic
    // link's 0120777 gives 0120000 and fails both this test and the regular-file one.
    return (CREC(rec)->st.st_mode & 0170000) == 0040000;
}

int dflt_stat_is_reg(const void *rec)
{
    return (CREC(rec)->st.st_mode & 0170000) == 0100000;
}

int dflt_stat_false(const void *rec)
{
    (void)rec;
    return 0;
}

uint64_t dflt_stat_get_dev(const void *rec)
{
    return CREC(rec)->st.st_dev;
}

uint64_t dflt_stat_get_ino(const void *rec)
{
    return CREC(rec)->ino64;
}

uint32_t dflt_stat_get_mode(const void *rec)
{
    return CREC(rec)->st.st_mode;
}

uint64_t dflt_stat_get_nlink(const void *rec)
{
    return CREC(rec)->st.st_nlink;
}

uint64_t dflt_file_get_stsize(const void *rec)
{
    uint64_t size = CREC(rec)->size64;
    if (KP_DEBUG_ON(9)) debugprintf("file_get_stsize(), size = %llu\n", (unsigned long long)size);
    return size;
}

uint64_t dflt_stat_get_blocks(const void *rec)
{
    return CREC(rec)->blocks64;
}

time_t dflt_stat_get_ctime(const void *rec)
{
    return CREC(rec)->st.st_ctime;
}

time_t dflt_stat_get_atime(const void *rec)
{
    return CREC(rec)->st.st_atime;
}

time_t dflt_stat_get_mtime(const void *rec)
{
    return CREC(rec)->st.st_mtime;
}

uint64_t dflt_stat_get_blksize(const void *rec)
{
    return (uint64_t)CREC(rec)->st.st_blksize;
}

uint32_t dflt_stat_get_attr_flags(const void *rec)
{
    (void)rec;
    return 0;
}

void dflt_stat_set_ino(void *rec, uint64_t ino)
{
    // The cast may narrow where ino_t is small; the getter reads ino64, which keeps the full
    // value.
    REC(rec)->st.st_ino = (ino_t)ino;
    REC(rec)->ino64 = ino;
}

void dflt_stat_set_mode(void *rec, uint32_t mode)
{
    REC(rec)->st.st_mode = (mode_t)mode;
}

void dflt_stat_set_nlink(void *rec, uint64_t nlink)
{
    REC(rec)->st.st_nlink = (nlink_t)nlink;
}

void dflt_stat_set_size(void *rec, uint64_t size)
{
    REC(rec)->st.st_size = (off_t)size;
    REC(rec)->size64 = size;
}

void dflt_stat_set_dev(void *rec, uint64_t dev)
{
    REC(rec)->st.st_dev = (dev_t)dev;
}

void dflt_stat_set_blocks(void *rec, uint64_t blocks)
{
    // Both fields count in the same unit; no conversion is made here.
    REC(rec)->blocks64 = blocks;
    REC(rec)->st.st_blocks = (blkcnt_t)blocks;
}

void dflt_stat_noop(void *rec)
{
    (void)rec;
}

int dflt_ino_equal(uint64_t a, uint64_t b)
{
    return a == b;
}
