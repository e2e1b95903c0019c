/*
** The "quoralink" SQLite file system over the storage access layer. A write
** drops the read buffer where it overlaps, so SQLite never reads back stale
** bytes of its own write.
*/
#include "bxr/lib/media/zqvfs.h"

#include "bxr/lib/bxr_varp.h"
#include "liblocal/debug.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace
{

// The storage result of the last operation into the thread's last-error slot (null: none).
void set_last_error(const errinfo *e)
{
    // The slot belongs to the calling thread. The message of the previous operation is released
    // before the new result is copied in, so the slot holds one result at a time and e stays with
    // the caller.
    bxr_t *t = get_bxr_t_varp();
    msg_free(&t->sqldb_err);
    err_dup2(e, &t->sqldb_err);
}

// set_last_error, then the storage layer's error is released.
void keep_error(errinfo *e)
{
    set_last_error(e);
    if (e != nullptr) err_free(e);
}

bool tracing()
{
    return KP_DEBUG_ON(5);
}

const char *name_of(sqlite3_file *f)
{
    // SQLite hands back the same memory that vfsOpen filled as a zq_file, so the cast holds. The
    // path is null when strdup failed in vfsOpen, hence the empty name for the trace lines.
    zq_file *z = (zq_file *)f;
    return z->path ? z->path : "";
}

int zqClose(sqlite3_file *f)
{
    zq_file *z = (zq_file *)f;
    free(z->buf);
    z->buf = nullptr;
    errinfo *e = fsys_close(z->target, z->fd);
    set_last_error(e);
    // The trace needs the path, so the path is freed only after it. A failed close reaches the
    // caller through the last-error slot, as the method itself reports success.
    if (e != nullptr && KP_DEBUG_ON(1))
        debugprintf("%s: close sqlite3_file '%s' failed with error: %s\n", __func__, name_of(f),
                    e->text ? e->text : "");
    free(z->path);
    z->path = nullptr;
    return SQLITE_OK;
}

// n bytes at o straight from the storage layer; false (the result in the slot) when fewer came.
bool read_exact(zq_file *z, void *out, int64_t n, sqlite3_int64 o, int64_t *got)
{
    int64_t count = -1;
    errinfo *e = fsys_read(z->target, z->fd, out, n, o, &count);
    *got = count < 0 ? 0 : count;
    // The byte count decides, not the error: a full count is a success and an error that came with
    // it is dropped. A negative count, or one left at -1, is reported as 0 bytes.
    if (count == n) {
        if (e != nullptr) err_free(e);
        return true;
    }
    keep_error(e);
    return false;
}

int zqRead(sqlite3_file *f, void *out, int n, sqlite3_int64 o)
{
    zq_file *z = (zq_file *)f;
    // SQLite requires the unread part of a short read to be zero, so the output is cleared before
    // anything can fail.
    memset(out, 0, (size_t)n);
    int64_t got = 0;
    // A request larger than the buffer goes straight through.
    if (z->buf == nullptr || n > ZQVFS_BUFSIZE) {
        if (read_exact(z, out, n, o, &got)) return SQLITE_OK;
        memset(out, 0, (size_t)n);
        return SQLITE_IOERR_SHORT_READ;
    }
    // The request must lie wholly inside the buffered range. With 65536 bytes valid from offset 0,
    // 4096 bytes at 61440 are served from memory, while 4096 at 65536 end at 69632 and cause a
    // refill that starts at 65536.
    if (o < z->buf_offset || z->buf_offset + z->buf_valid < o + n) {
        z->buf_offset = o;
        // The buffer counts as empty until the refill has returned, so a failed read leaves no old
        // bytes that pass for data at the new offset.
        z->buf_valid = 0;
        int64_t count = -1;
        errinfo *e = fsys_read(z->target, z->fd, z->buf, ZQVFS_BUFSIZE, o, &count);
        z->buf_valid = count < 0 ? 0 : (int)count;
        // Near the end of the file a refill brings less than 64 KiB, which is enough as long as it
        // covers the n bytes asked for.
        if (z->buf_valid < n) {
            keep_error(e);
            return SQLITE_IOERR_SHORT_READ;
        }
        if (e != nullptr) err_free(e);
    }
    memcpy(out, z->buf + (o - z->buf_offset), (size_t)n);
    return SQLITE_OK;
}

int zqWrite(sqlite3_file *f, const void *in, int n, sqlite3_int64 o)
{
    zq_file *z = (zq_file *)f;
    // Bytes of the buffer that this write replaces are stale from now on.
    if (z->buf != nullptr && z->buf_valid > 0 && o < z->buf_offset + z->buf_valid && o + n > z->buf_offset)
        z->buf_valid = 0;
    // Anything but the full n bytes, a negative result included, is a write error to SQLite.
    int w = fsys_write(z->target, z->fd, in, n, o);
    return w == n ? SQLITE_OK : SQLITE_IOERR_WRITE;
}

int zqTruncate(sqlite3_file *f, sqlite3_int64 size)
{
    if (tracing()) debugprintf("%s: NO-OP for file = '%s', size = %d\n", __func__, name_of(f), (int)size);
    return SQLITE_OK;
}

int zqSync(sqlite3_file *f, int flags)
{
    if (tracing()) debugprintf("%s: NO-OP for file = '%s', flags = %d\n", __func__, name_of(f), flags);
    return SQLITE_OK;
}

int zqFileSize(sqlite3_file *f, sqlite3_int64 *size)
{
    zq_file *z = (zq_file *)f;
    kpstat st;
    memset(&st, 0, sizeof st);
    errinfo *e = fsys_fstat(z->target, z->fd, &st);
    if (e != nullptr) {
        keep_error(e);
        return SQLITE_IOERR_FSTAT;
    }
    *size = (sqlite3_int64)st.kp_st_size64;
    return SQLITE_OK;
}

// No lock is taken here or in zqUnlock, so nothing at this level keeps two connections on one file
// apart; that order has to come from the callers.
int zqLock(sqlite3_file *f, int lock)
{
    if (tracing()) debugprintf("%s: NO-OP for file = '%s', eLock = %d\n", __func__, name_of(f), lock);
    return SQLITE_OK;
}

int zqUnlock(sqlite3_file *f, int lock)
{
    if (tracing()) debugprintf("%s: NO-OP for file = '%s', eLock = %d\n", __func__, name_of(f), lock);
    return SQLITE_OK;
}

int zqCheckReservedLock(sqlite3_file *f, int *out)
{
    *out = 0;
    if (tracing()) debugprintf("%s: NO-OP for file = '%s', *pResOut = %d\n", __func__, name_of(f), *out);
    return SQLITE_OK;
}

int zqFileControl(sqlite3_file *f, int op, void *)
{
    if (tracing()) debugprintf("%s: NOTFOUND for file = '%s', op = %d\n", __func__, name_of(f), op);
    // SQLite's answer for an operation the file system does not know; SQLite then goes on with its
    // own default handling.
    return SQLITE_NOTFOUND;
}

int zqSectorSize(sqlite3_file *f)
{
    if (tracing()) debugprintf("%s: NO-OP for file = '%s', return = %d\n", __func__, name_of(f), 0);
    // SQLite replaces a sector size this small by its own default of 512 bytes.
    return 0;
}

int zqDeviceCharacteristics(sqlite3_file *f)
{
    if (tracing()) debugprintf("%s: NO-OP for file = '%s', return = %d\n", __func__, name_of(f), 0);
    return 0;
}

// The leading 1 is the interface version: SQLite then ignores the shared-memory and mapping
// methods, which are null here. Raising it needs those entries filled in.
const sqlite3_io_methods io_methods = {
    1,
    zqClose,
    zqRead,
    zqWrite,
    zqTruncate,
    zqSync,
    zqFileSize,
    zqLock,
    zqUnlock,
    zqCheckReservedLock,
    zqFileControl,
    zqSectorSize,
    zqDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Node unreachable on the appliance: codes 290000-299999 ending in 913.
bool unreachable(const errinfo *e)
{
    // Worked values: 290913 leaves 913 and matches, 290914 does not, and 300913 lies above the
    // range.
    return e != nullptr && e->code >= 290000 && e->code <= 299999 && e->code % 1000 == 913;
}

int vfsOpen(sqlite3_vfs *vfs, const char *name, sqlite3_file *f, int flags, int *out_flags)
{
    zq_vfs_context *ctx = (zq_vfs_context *)vfs->pAppData;
    // SQLite passes a null name for its temporary files, so these cannot be opened through this
    // file system.
    if (f == nullptr || name == nullptr || ctx == nullptr || ctx->target == nullptr) return SQLITE_IOERR;
    // Rollback journals are refused, so a database written here has to keep its journal in memory
    // or have none.
    if (flags & SQLITE_OPEN_MAIN_JOURNAL) return SQLITE_CANTOPEN;
    zq_file *z = (zq_file *)f;
    // The methods pointer stays null until the open has succeeded. SQLite calls the close method
    // only when it is set, so each failure below has to release what it allocated itself.
    memset(z, 0, sizeof *z);
    // The target is copied into the file object; a context published later affects later opens and
    // not this file.
    z->target = ctx->target;
    z->fd = -1;
    if (ctx->read_buffer) {
        z->buf = (char *)calloc(1, ZQVFS_BUFSIZE);
        if (z->buf == nullptr) return SQLITE_NOMEM;
    }
    int oflags = 0x8;
    if (flags & SQLITE_OPEN_EXCLUSIVE) oflags |= 0x80;
    if (flags & SQLITE_OPEN_CREATE) oflags |= 0x40;
    if (flags & SQLITE_OPEN_READWRITE) oflags |= 0x2;
    int fd = -1;
    errinfo *e = fsys_open(z->target, name, oflags, 0640, 0, &fd);
    if (e != nullptr || fd < 0) {
        free(z->buf);
        z->buf = nullptr;
        // The code has to be looked at before keep_error, which releases e.
        int rc = unreachable(e) ? SQLITE_IOERR : SQLITE_CANTOPEN;
        keep_error(e);
        return rc;
    }
    z->fd = fd;
    z->path = strdup(name);
    if (out_flags != nullptr) *out_flags = flags;
    z->methods = &io_methods;
    return SQLITE_OK;
}

int vfsDelete(sqlite3_vfs *, const char *, int)
{
    return SQLITE_OK;
}

// Every file is reported as absent, even an existing one, so SQLite finds no journal to roll back
// when it opens a database.
int vfsAccess(sqlite3_vfs *, const char *, int, int *out)
{
    *out = 0;
    return SQLITE_OK;
}

int vfsFullPathname(sqlite3_vfs *, const char *name, int n, char *out)
{
    int len;
    if (name[0] == '/') {
        // The length returned is that of the whole name without its end byte. For n = 10 a name of
        // 10 characters gives 10, which is not below n, and is refused below.
        len = snprintf(out, (size_t)n, "%s", name);
    } else {
        char cwd[ZQVFS_PATH_MAX + 1];
        if (getcwd(cwd, sizeof cwd) == nullptr) return SQLITE_CANTOPEN;
        len = snprintf(out, (size_t)n, "%s/%s", cwd, name);
    }
    // A name that does not fit is refused rather than cut.
    return len >= 0 && len < n ? SQLITE_OK : SQLITE_CANTOPEN;
}

void *vfsDlOpen(sqlite3_vfs *, const char *)
{
    return nullptr;
}

void vfsDlError(sqlite3_vfs *, int n, char *out)
{
    if (n > 0) snprintf(out, (size_t)n, "%s", "Loadable extensions are not supported");
}

void (*vfsDlSym(sqlite3_vfs *, void *, const char *))(void)
{
    return nullptr;
}

void vfsDlClose(sqlite3_vfs *, void *) {}

int vfsRandomness(sqlite3_vfs *, int, char *)
{
    return 0;
}

int vfsSleep(sqlite3_vfs *, int us)
{
    struct timespec ts = {us / 1000000, (long)(us % 1000000) * 1000};
    // A signal ends nanosleep early and leaves the remaining time in ts, so the loop sleeps just
    // the rest. 1500000 microseconds start as 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return us;
}

// SQLite wants a Julian day number; 2440587.5 is the one of the Unix epoch. Noon of the first day,
// 43200 seconds, gives 2440588.0.
int vfsCurrentTime(sqlite3_vfs *, double *now)
{
    *now = time(nullptr) / 86400.0 + 2440587.5;
    return SQLITE_OK;
}

int vfsGetLastError(sqlite3_vfs *, int, char *)
{
    return 0;
}

// SQLite allocates the file object by the size given here, which must stay that of zq_file because
// vfsOpen fills the whole structure. The context slot is null until zqvfs_set_context is called.
sqlite3_vfs zqvfs = {
    1,
    (int)sizeof(zq_file),
    ZQVFS_PATH_MAX,
    nullptr,
    ZQVFS_NAME,
    nullptr,
    vfsOpen,
    vfsDelete,
    vfsAccess,
    vfsFullPathname,
    vfsDlOpen,
    vfsDlError,
    vfsDlSym,
    vfsDlClose,
    vfsRandomness,
    vfsSleep,
    vfsCurrentTime,
    vfsGetLastError,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

sqlite3_vfs *sqlite3_zqvfs(void)
{
    return &zqvfs;
}

void zqvfs_set_context(zq_vfs_context *ctx)
{
    zqvfs.pAppData = ctx;
}
