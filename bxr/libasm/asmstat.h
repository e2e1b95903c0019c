/*
** The default file-status record of the save-module layer and its default
** operations, which the file-operation table installs; module code reaches
** status fields only through that table, so a module may bring its own record.
*/
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

/* The default record: the platform status with 64-bit copies of the fields the accessors read. */
typedef struct asm_dflt_stat {
    struct stat st;    /* as filled by the status calls */
    uint64_t ino64;    /* file number */
    uint64_t size64;   /* size in bytes */
    uint64_t blocks64; /* allocated blocks */
} asm_dflt_stat;

/* A new zeroed record, or null when memory runs out; free with dflt_stat_free. */
void *dflt_stat_alloc(void);
void dflt_stat_free(void *rec);
/* Zeroes the whole record. */
void dflt_stat_clear(void *rec);
/* Copies the whole record from src to dst. */
void dflt_stat_copy(void *dst, const void *src);
/* 1 when the mode's type bits are those of a folder / regular file. */
int dflt_stat_is_dir(const void *rec);
int dflt_stat_is_reg(const void *rec);
/* The three further predicates of the table: always 0. */
int dflt_stat_false(const void *rec);
uint64_t dflt_stat_get_dev(const void *rec);
uint64_t dflt_stat_get_ino(const void *rec);
uint32_t dflt_stat_get_mode(const void *rec);
uint64_t dflt_stat_get_nlink(const void *rec);
/* The 64-bit size (traced at debug level 9). */
uint64_t dflt_file_get_stsize(const void *rec);
uint64_t dflt_stat_get_blocks(const void *rec);
time_t dflt_stat_get_ctime(const void *rec);
time_t dflt_stat_get_atime(const void *rec);
time_t dflt_stat_get_mtime(const void *rec);
uint64_t dflt_stat_get_blksize(const void *rec);
/* No attribute flags: 0. */
uint32_t dflt_stat_get_attr_flags(const void *rec);
/* Setters: the platform field, and the 64-bit copy where there is one. */
void dflt_stat_set_ino(void *rec, uint64_t ino);
void dflt_stat_set_mode(void *rec, uint32_t mode);
void dflt_stat_set_nlink(void *rec, uint64_t nlink);
void dflt_stat_set_size(void *rec, uint64_t size);
void dflt_stat_set_dev(void *rec, uint64_t dev);
void dflt_stat_set_blocks(void *rec, uint64_t blocks);
/* The table's empty operation. */
void dflt_stat_noop(void *rec);
/* 1 when the two file numbers are equal. */
int dflt_ino_equal(uint64_t a, uint64_t b);
