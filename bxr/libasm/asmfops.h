/*
** The file-operation table through which all file-system access of the
** save-module layer goes: 62 slots with process-wide defaults, and the
** per-thread override (asm_t's fops) that replaces all of them for a thread.
** The status record it carries is opaque to callers (the default record is
** asm_dflt_stat); the file-save context and walk state belong to the save of
** one file.
*/
#pragma once

#include "bxr/libasm/asmfile.h"

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

/* Bytes of the file-save context that slot 28 clears. */
#define ASM_FILECTX_SIZE ASMFILE_SIZE
/* Bytes of the default status record. */
#define ASM_STAT_SIZE 168

/* The slots in table order: (return type, wrapper, parameters, arguments, result when no routine exists). */
#define ASM_FOPS(X)                                                                                          \
    X(int, asm_stat, (const char *path, void *st), (path, st), -1)                                           \
    X(int, asm_lstat, (const char *path, void *st), (path, st), -1)                                          \
    X(int, asm_fstat, (int fd, void *st), (fd, st), -1)                                                      \
    X(int, asm_access, (const char *path, int mode), (path, mode), -1)                                       \
    X(int, asm_opendir, (const char *path, void **handle), (path, handle), 0)                                \
    X(int, asm_readdir, (void *handle, struct dirent **out, struct dirent *buf), (handle, out, buf), 0)      \
    X(void, asm_closedir, (void *handle), (handle), )                                                        \
    X(int, asm_chdir, (const char *path), (path), -1)                                                        \
    X(int, asm_mkdir, (const char *path, mode_t mode), (path, mode), -1)                                     \
    X(int, asm_open, (const char *path, int flags, mode_t mode), (path, flags, mode), -1)                    \
    X(int, asm_close, (int fd), (fd), -1)                                                                    \
    X(ssize_t, asm_read, (void *ctx, char *buf, size_t len), (ctx, buf, len), -1)                            \
    X(ssize_t, asm_readlink, (const char *path, char *buf, size_t size), (path, buf, size), -1)              \
    X(ssize_t, asm_write, (void *ctx, const char *buf, size_t len), (ctx, buf, len), -1)                     \
    X(off_t, asm_lseek, (void *ctx, off_t offset, int whence), (ctx, offset, whence), -1)                    \
    X(int, asm_link, (const char *existing, const char *name), (existing, name), -1)                         \
    X(int, asm_unlink, (const char *path), (path), -1)                                                       \
    X(int, asm_unlink_nondir, (const char *path, void *st), (path, st), -1)                                  \
    X(int, asm_chown, (const char *path, uid_t user, gid_t group), (path, user, group), -1)                  \
    X(int, asm_statvfs, (const char *path, void *out), (path, out), -1)                                      \
    X(int, asm_mkdirpath, (const char *path, mode_t mode), (path, mode), -1)                                 \
    X(char *, asm_fullpath, (const char *path), (path), nullptr)                                             \
    X(int, asm_can_reopen_dirs, (void), (), 0)                                                               \
    X(int, asm_skip_holes, (void *ctx, void *holes, size_t len, off_t *out), (ctx, holes, len, out), -1)     \
    X(int, asm_holes_supported, (void), (), 0)                                                               \
    X(int, asm_keep_atime, (void *walk), (walk), 0)                                                          \
    X(int, asm_fileid_reliable, (void), (), 0)                                                               \
    X(void, asm_note_entry, (void *p, long value), (p, value), )                                             \
    X(void, asm_clear_context, (void *ctx), (ctx), )                                                         \
    X(char *, asm_dirent_name, (struct dirent * e), (e), nullptr)                                            \
    X(uint64_t, asm_dirent_ino, (struct dirent * e), (e), 0)                                                 \
    X(void *, asm_dirent_stat, (struct dirent * e), (e), nullptr)                                            \
    X(void *, asm_stat_alloc, (void), (), nullptr)                                                           \
    X(void, asm_stat_free, (void *st), (st), )                                                               \
    X(void, asm_stat_clear, (void *st), (st), )                                                              \
    X(void, asm_stat_copy, (void *dst, const void *src), (dst, src), )                                       \
    X(int, asm_stat_is_dir, (const void *st), (st), 0)                                                       \
    X(int, asm_stat_is_reg, (const void *st), (st), 0)                                                       \
    X(int, asm_stat_test1, (const void *st), (st), 0)                                                        \
    X(int, asm_stat_test2, (const void *st), (st), 0)                                                        \
    X(int, asm_stat_test3, (const void *st), (st), 0)                                                        \
    X(uint64_t, asm_stat_get_dev, (const void *st), (st), 0)                                                 \
    X(uint64_t, asm_stat_get_ino, (const void *st), (st), 0)                                                 \
    X(uint32_t, asm_stat_get_mode, (const void *st), (st), 0)                                                \
    X(uint64_t, asm_stat_get_nlink, (const void *st), (st), 0)                                               \
    X(uint64_t, file_get_stsize, (const void *st), (st), 0)                                                  \
    X(uint64_t, asm_stat_get_blocks, (const void *st), (st), 0)                                              \
    X(time_t, asm_stat_get_ctime, (const void *st), (st), 0)                                                 \
    X(time_t, asm_stat_get_atime, (const void *st), (st), 0)                                                 \
    X(time_t, asm_stat_get_mtime, (const void *st), (st), 0)                                                 \
    X(uint64_t, asm_stat_get_blksize, (const void *st), (st), 0)                                             \
    X(uint32_t, asm_stat_get_attrbits, (const void *st), (st), 0)                                            \
    X(void, asm_stat_set_ino, (void *st, uint64_t v), (st, v), )                                             \
    X(void, asm_stat_set_mode, (void *st, uint32_t v), (st, v), )                                            \
    X(void, asm_stat_set_nlink, (void *st, uint64_t v), (st, v), )                                           \
    X(void, asm_stat_set_size, (void *st, uint64_t v), (st, v), )                                            \
    X(void, asm_stat_set_dev, (void *st, uint64_t v), (st, v), )                                             \
    X(void, asm_stat_set_blocks, (void *st, uint64_t v), (st, v), )                                          \
    X(void, asm_note_value, (void *p, long value), (p, value), )                                             \
    X(int, asm_ino_equal, (uint64_t a, uint64_t b), (a, b), 0)                                               \
    X(int, asm_stat_test4, (void *p), (p), 0)                                                                \
    X(int, asm_fill_attrs, (void *walk, void *st, void *cattr), (walk, st, cattr), 4)

/* The table: one routine per slot, named as its wrapper. */
typedef struct asm_fops_t {
#define ASM_FOPS_FIELD(ret, name, params, args, none) ret(*name) params;
    ASM_FOPS(ASM_FOPS_FIELD)
#undef ASM_FOPS_FIELD
} asm_fops_t;

/*
** The wrappers: each calls its slot of the calling thread's override table
** when one is set (all or nothing), else of the process defaults (installed
** first when the slot is empty). A slot without a routine (only in an
** override table) answers its failure value with errno ENOSYS.
*/
#define ASM_FOPS_WRAPPER(ret, name, params, args, none) ret name params;
ASM_FOPS(ASM_FOPS_WRAPPER)
#undef ASM_FOPS_WRAPPER

/*
** Default of slot 11: reads up to len bytes from ctx's (asmfile) descriptor,
** repeating short reads until len bytes or the end of the file; -1 on error
** before any byte. Outside immediate saves a large read of a large file (the
** size from ctx's status record) tunes the thread's read size on the way
** (readtune.h). The file offset of ctx is not advanced.
*/
ssize_t file_read(void *ctx, char *buf, size_t len);

/* Installs every default into the process-wide table; idempotent, unlocked (every thread writes the same). */
void asm_fops_defaults(void);
/* The process-wide table (filled). */
const asm_fops_t *asm_fops_default(void);
/* Sets the calling thread's override (null: the defaults again); table is not copied and must outlive its
 * use. */
void asm_fops_override(const asm_fops_t *table);

/* A routine of slot 61, the attribute fetch: (walk state, status or record, client attributes) -> 3 on success. */
typedef int (*asm_fill_attrs_fn)(void *walk, void *st, void *cattr);
/* Makes fn the process-wide default of slot 61 (null: fill_unix_attrs again); the default before. */
asm_fill_attrs_fn asm_fops_set_fill_attrs(asm_fill_attrs_fn fn);
