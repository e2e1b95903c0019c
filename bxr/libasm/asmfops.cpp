/*
** The file-operation table: process defaults, the per-thread choice and the wrappers.
*/
#include "bxr/libasm/asmfops.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmholes.h"
#include "bxr/libasm/asmstat.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/readtune.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_socket.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

/* The default status record is the library's own stat record. */
static_assert(sizeof(asm_dflt_stat) == sizeof(kpstat) && sizeof(kpstat) == ASM_STAT_SIZE,
              "status records of one layout");

// Supplies the routines behind the file-operation table and the wrappers that call them. The
// shared table starts out zeroed and is filled on first use; a wrapper takes the calling thread's
// override table when one is set and this one otherwise. File data is read through file_read,
// which hands the read to a module's read routine when one is in force on the thread, and
// otherwise to the tuning reader or the exact loop. The override and the read routine belong to a
// thread, while asm_fops is shared by the whole process.
static asm_fops_t asm_fops;

// Status records travel as void pointers, so st must point to a full kpstat.
static int d_stat(const char *path, void *st)
{
    return kp_stat(path, (kpstat *)st);
}

static int d_lstat(const char *path, void *st)
{
    return kp_lstat(path, (kpstat *)st);
}

static int d_fstat(int fd, void *st)
{
    return kp_fstat(fd, (kpstat *)st);
}

// Success is 1 and failure 0, unlike the stat and open slots; *handle is written either way and is
// null on failure.
static int d_opendir(const char *path, void **handle)
{
    DIR *d = kp_opendir(path);
    *handle = d;
    return d != nullptr;
}

static int d_readdir(void *handle, struct dirent **out, struct dirent *buf)
{
    // A null entry means the end of the folder or an error; clearing errno first lets the caller
    // tell the two apart after a result of 0.
    errno = 0;
    *out = kp_readdir((DIR *)handle, buf);
    return *out != nullptr;
}

static void d_closedir(void *handle)
{
    // d_opendir leaves a null handle behind when it fails, and closedir must not be given one.
    if (handle != nullptr) closedir((DIR *)handle);
}

static int d_open(const char *path, int flags, mode_t mode)
{
    return kp_open(path, flags, mode, 0);
}

static int d_unlink_nondir(const char *path, void *st)
{
    /* A folder is never removed here, whatever the caller believed. */
    kpstat own;
    const kpstat *s = (const kpstat *)st;
    if (s == nullptr) {
        // lstat rather than stat: a symbolic link to a folder is judged as a link and can be
        // unlinked. A record passed in by the caller is used as it is, without this lookup.
        if (kp_lstat(path, &own) != 0) return -1;
        s = &own;
    }
    if (S_ISDIR(s->st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    return kp_unlink(path);
}

static int d_statvfs(const char *path, void *out)
{
    return kp_statvfs(path, (kpstatvfs *)out);
}

/* The walker's exact reader: fills the buffer unless the file ends first, as a short count ends its data. */
static ssize_t read_exact(void *ctx, char *buf, size_t len)
{
    asmfile *f = (asmfile *)ctx;
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(f->fd, buf + got, len - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            // An error after some bytes comes back as a short count: with len 100, a read of 60
            // followed by EIO returns 60. The result is -1 when nothing was read before the error.
            return got > 0 ? (ssize_t)got : -1;
        }
        if (n == 0) break;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

/* The record in force of the thread's save, and whether its read routine is running. */
static thread_local const asm_vector *Read_in_force;
// Set while a module's read routine runs, so that a file_read made from inside it goes to
// plain_read instead of calling the routine again without end.
static thread_local int In_module_read;

// Returns the vector that was in force so that the caller can put it back; null switches the
// routine off. The pointer itself is kept, so v must stay alive while it is in force.
const asm_vector *asm_sv_read_in_force(const asm_vector *v)
{
    const asm_vector *was = Read_in_force;
    Read_in_force = v;
    return was;
}

/* The ordinary read: tuned for the first large file of a save session, else exact. */
static ssize_t plain_read(asmfile *f, char *buf, size_t len)
{
    if (!is_immediate_save()) {
        bxr_t *t = get_bxr_t_varp();
        // A file without a status record enters the tuning decision with size 0.
        uint64_t size = f->stat != nullptr ? file_get_stsize(f->stat) : 0;
        if (read_tuning_due(&t->read_size, t->read_tune, size, len)) {
            if (KP_DEBUG_ON(5))
                debugprintf("file_read: calling readFileAndTuneBRS to tune Bxr_read_size now.\n");
            return readFileAndTuneBRS(f, buf, len, &t->read_size, t->read_tune, read_exact);
        }
    }
    return read_exact(f, buf, len);
}

ssize_t file_read(void *ctx, char *buf, size_t len)
{
    asmfile *f = (asmfile *)ctx;
    if (f == nullptr || f->fd < 0) {
        errno = EBADF;
        return -1;
    }
    const asm_vector *v = Read_in_force;
    // A vector may be in force without a read routine; the read is then an ordinary one.
    if (v != nullptr && v->read_routine != nullptr && !In_module_read) {
        /* the module's reader stands in for this read; its own reads are the ordinary ones */
        In_module_read = 1;
        ssize_t n = v->read_routine(ctx, buf, len);
        In_module_read = 0;
        return n;
    }
    return plain_read(f, buf, len);
}

// Makes one successful write at most and may return less than len, so callers loop over the rest
// as asdf_recover_ntdata does.
static ssize_t d_write(void *ctx, const char *buf, size_t len)
{
    asmfile *f = (asmfile *)ctx;
    if (f == nullptr || f->fd < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n;
    do
        n = write(f->fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

// Moves the descriptor alone; the offset member of the asmfile is not adjusted.
static off_t d_lseek(void *ctx, off_t offset, int whence)
{
    asmfile *f = (asmfile *)ctx;
    if (f == nullptr || f->fd < 0) {
        errno = EBADF;
        return -1;
    }
    return kp_lseek(f->fd, offset, whence);
}

static int d_one(void)
{
    return 1;
}

static void d_note(void *, long) {}

// Leaves status and fd at 0, not at the ASMFILE_GOOD and -1 that asmfile_init gives, so both need
// setting before the record is used. ctx must have room for ASM_FILECTX_SIZE bytes.
static void d_clear_context(void *ctx)
{
    memset(ctx, 0, ASM_FILECTX_SIZE);
}

static char *d_dirent_name(struct dirent *e)
{
    return e->d_name;
}

static uint64_t d_dirent_ino(struct dirent *e)
{
    return (uint64_t)e->d_ino;
}

static void *d_dirent_stat(struct dirent *)
{
    return nullptr;
}

static uint32_t d_attrbits(const void *st)
{
    return dflt_stat_get_attr_flags(st);
}

static int d_test4(void *)
{
    return 0;
}

void asm_fops_defaults(void)
{
    asm_fops_t &t = asm_fops;
    t.asm_stat = d_stat;
    t.asm_lstat = d_lstat;
    t.asm_fstat = d_fstat;
    t.asm_access = kp_access;
    t.asm_opendir = d_opendir;
    t.asm_readdir = d_readdir;
    t.asm_closedir = d_closedir;
    t.asm_chdir = kp_chdir;
    t.asm_mkdir = kp_mkdir;
    t.asm_open = d_open;
    t.asm_close = kp_close;
    t.asm_read = file_read;
    t.asm_readlink = kp_readlink;
    t.asm_write = d_write;
    t.asm_lseek = d_lseek;
    t.asm_link = kp_link;
    t.asm_unlink = kp_unlink;
    t.asm_unlink_nondir = d_unlink_nondir;
    t.asm_chown = kp_chown;
    t.asm_statvfs = d_statvfs;
    t.asm_mkdirpath = kp_mkdirpath;
    t.asm_fullpath = fullpath;
    t.asm_can_reopen_dirs = d_one;
    t.asm_skip_holes = file_skip_holes;
    t.asm_holes_supported = d_one;
    t.asm_keep_atime = asm_sv_keep_atime;
    t.asm_fileid_reliable = d_one;
    t.asm_note_entry = d_note;
    t.asm_clear_context = d_clear_context;
    t.asm_dirent_name = d_dirent_name;
    t.asm_dirent_ino = d_dirent_ino;
    t.asm_dirent_stat = d_dirent_stat;
    t.asm_stat_alloc = dflt_stat_alloc;
    t.asm_stat_free = dflt_stat_free;
    t.asm_stat_clear = dflt_stat_clear;
    t.asm_stat_copy = dflt_stat_copy;
    t.asm_stat_is_dir = dflt_stat_is_dir;
    t.asm_stat_is_reg = dflt_stat_is_reg;
    t.asm_stat_test1 = dflt_stat_false;
    t.asm_stat_test2 = dflt_stat_false;
    t.asm_stat_test3 = dflt_stat_false;
    t.asm_stat_get_dev = dflt_stat_get_dev;
    t.asm_stat_get_ino = dflt_stat_get_ino;
    t.asm_stat_get_mode = dflt_stat_get_mode;
    t.asm_stat_get_nlink = dflt_stat_get_nlink;
    t.file_get_stsize = dflt_file_get_stsize;
    t.asm_stat_get_blocks = dflt_stat_get_blocks;
    t.asm_stat_get_ctime = dflt_stat_get_ctime;
    t.asm_stat_get_atime = dflt_stat_get_atime;
    t.asm_stat_get_mtime = dflt_stat_get_mtime;
    t.asm_stat_get_blksize = dflt_stat_get_blksize;
    t.asm_stat_get_attrbits = d_attrbits;
    t.asm_stat_set_ino = dflt_stat_set_ino;
    t.asm_stat_set_mode = dflt_stat_set_mode;
    t.asm_stat_set_nlink = dflt_stat_set_nlink;
    t.asm_stat_set_size = dflt_stat_set_size;
    t.asm_stat_set_dev = dflt_stat_set_dev;
    t.asm_stat_set_blocks = dflt_stat_set_blocks;
    t.asm_note_value = d_note;
    t.asm_ino_equal = dflt_ino_equal;
    t.asm_stat_test4 = d_test4;
    // Installing the defaults again also resets this slot and so drops a routine set through
    // asm_fops_set_fill_attrs.
    t.asm_fill_attrs = fill_unix_attrs;
}

const asm_fops_t *asm_fops_default(void)
{
    // asm_stat stands for the whole table here: null means that the defaults have not been
    // installed. The thread's override plays no part in this answer.
    if (asm_fops.asm_stat == nullptr) asm_fops_defaults();
    return &asm_fops;
}

void asm_fops_override(const asm_fops_t *table)
{
    get_asm_t_varp()->fops = table;
}

asm_fill_attrs_fn asm_fops_set_fill_attrs(asm_fill_attrs_fn fn)
{
    // The defaults must go in first: otherwise before would be null, and a later first-use
    // installation would overwrite fn with fill_unix_attrs.
    if (asm_fops.asm_stat == nullptr) asm_fops_defaults();
    asm_fill_attrs_fn before = asm_fops.asm_fill_attrs;
    asm_fops.asm_fill_attrs = fn != nullptr ? fn : fill_unix_attrs;
    return before;
}

/* The thread's override when set, else the defaults (installed when this slot is still empty). */
#define ASM_FOPS_DEFINE(ret, name, params, args, none)                                                       \
    ret name params                                                                                          \
    {                                                                                                        \
        const asm_fops_t *t = (const asm_fops_t *)get_asm_t_varp()->fops;                                    \
        if (t == nullptr) {                                                                                  \
            if (asm_fops.name == nullptr) asm_fops_defaults();                                               \
            t = &asm_fops;                                                                                   \
        }                                                                                                    \
        if (t->name == nullptr) {                                                                            \
            errno = ENOSYS;                                                                                  \
            return none;                                                                                     \
        }                                                                                                    \
        return t->name args;                                                                                 \
    }
// Expands to one function per slot. asm_open, for example, returns t->asm_open(path, flags, mode),
// or -1 when an override leaves that slot null. For void slots the empty last argument yields a
// bare return, and returning the void result of the call is valid C++.
ASM_FOPS(ASM_FOPS_DEFINE)
#undef ASM_FOPS_DEFINE
