/*
** Files and directories of our appliance client library: opens (also on another
** appliance), positioned reads and writes, status, the path operations, the
** statistics of open files, and directory streams.
*/
#include "platform/quoralink/ql_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>

namespace {

/* One directory stream: the names as they were at open, and a position. */
struct ql_dir {
    std::vector<ql_entry> entries; /* "." and ".." first */
    size_t pos;                    /* next entry */
    int instance;                  /* for callbacks */
};

pthread_mutex_t g_dirs_lock = PTHREAD_MUTEX_INITIALIZER;
std::map<uint32_t, ql_dir *> *g_dirs;
uint32_t g_next_dir = 1;

/* Runs an operation on the parent folder of a resolved path. */
template <typename F> int at_parent(ql_appliance *a, const std::string &rel, F op)
{
    int dirfd;
    std::string leaf;
    int rc = ql_open_parent(a, rel, &dirfd, &leaf);
    if (rc) return rc;
    rc = op(dirfd, leaf.c_str());
    ql_close_parent(a, dirfd);
    return rc;
}

struct tag_edit {
    const zqp_open_ext_t *ext; /* tag to record, or null */
    bool fss;                  /* new file with fixed-size segments */
    int64_t retain_until;      /* out */
    int tier;                  /* out */
};

int apply_tag(ql_meta *m, void *arg)
{
    tag_edit *e = (tag_edit *)arg;
    if (e->fss) m->segment_type = 2;
    const zqp_open_ext_t *x = e->ext;
    if (x) {
        std::string tag(x->tag, strnlen(x->tag, 254));
        if (x->tag_kind == ZQP_TAG_NUMERIC) {
            m->tag_kind = ZQP_TAG_NUMERIC;
            m->numeric_tag = x->numeric_tag;
        } else if (x->tag_kind == ZQP_TAG_STRING) {
            m->tag_kind = ZQP_TAG_STRING;
            m->tag = tag;
        } else if (x->tag_kind == ZQP_TAG_APPEND) {
            m->tag_kind = ZQP_TAG_STRING;
            m->tag += tag;
        }
    }
    e->retain_until = m->retain_until;
    e->tier = m->tier;
    return 0;
}

/*
** The common part of every open. access: 1 read, 2 write, 3 both. The new
** descriptor goes to *fd; the appliance reference passes to the file.
*/
int open_common(ql_appliance *a, int instance, const ql_rpath &rp, int flags, int access, int mode,
                const zqp_open_ext_t *ext, int *fd)
{
    bool want_write = access & 2;
    int osflags = access == 3 ? O_RDWR : want_write ? O_WRONLY : O_RDONLY;
    if (flags & ZQP_O_DSYNC) osflags |= O_DSYNC;
    bool trunc = (flags & ZQP_O_TRUNC) && want_write;
    if (want_write && rp.parts.size() < 2)
        return ql_fail(ZQP_ERR_NOT_FILE, "'%s' is a storage unit, not a file", rp.rel.c_str());
    if (trunc && ql_locked(a, rp.rel)) return ql_fail(ZQP_ERR_ACCESS, "'%s' is retention-locked", rp.rel.c_str());
    int osfd = -1, rc;
    bool created = false;
    if ((flags & ZQP_O_CREAT) && want_write) {
        /* An exclusive create first tells a new file from an existing one. */
        rc = ql_open_at(a, rp.rel, osflags | O_CREAT | O_EXCL, (int)ql_local_mode((uint32_t)mode), &osfd);
        created = rc == 0;
        if (rc == ZQP_ERR_EXISTS && !(flags & ZQP_O_EXCL)) rc = ql_open_at(a, rp.rel, osflags, 0, &osfd);
    } else {
        rc = ql_open_at(a, rp.rel, osflags, 0, &osfd);
    }
    if (rc) return rc;
    struct stat st;
    if (fstat(osfd, &st) != 0) {
        rc = ql_fail(ql_errno_code(errno), "'%s': %s", rp.rel.c_str(), strerror(errno));
        close(osfd);
        return rc;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        close(osfd);
        return ql_fail(ZQP_ERR_INVALID, "'%s' is neither file nor folder", rp.rel.c_str());
    }
    /* The tag and segment type are recorded before anything of the file changes:
       an open whose metadata was not recorded fails and leaves no new file. */
    tag_edit edit = {nullptr, created && (flags & ZQP_O_FSS), 0, 1};
    if (want_write && ext && ext->tag_kind != ZQP_TAG_NONE) edit.ext = ext;
    if (!rp.rel.empty() && (edit.ext || edit.fss)) {
        rc = ql_meta_update(a, rp.rel, apply_tag, &edit);
        if (rc) {
            close(osfd);
            if (created) at_parent(a, rp.rel, [](int dirfd, const char *leaf) { return unlinkat(dirfd, leaf, 0); });
            return rc;
        }
    } else if (!rp.rel.empty()) {
        ql_meta m;
        ql_meta_read(a, rp.rel, &m);
        edit.retain_until = m.retain_until;
        edit.tier = m.tier;
    }
    if (created) fchmod(osfd, ql_local_mode((uint32_t)mode));
    if ((flags & ZQP_O_SUMS) && want_write && S_ISREG(st.st_mode)) ql_sums_keep(a, osfd);
    if (trunc && (rc = ql_share_truncate(a, osfd, rp.rel, 0)) != 0) {
        close(osfd);
        return rc;
    }
    ql_file *f = new ql_file;
    f->wdev = f->wino = 0;
    if (want_write && S_ISREG(st.st_mode)) ql_sums_writer_open(a, osfd, created || trunc, &f->wdev, &f->wino);
    f->osfd = osfd;
    f->instance = instance;
    f->app = a;
    f->rel = rp.rel;
    f->is_dir = S_ISDIR(st.st_mode);
    f->can_read = access & 1;
    f->can_write = want_write;
    f->retain_until.store(edit.retain_until);
    f->tier.store(edit.tier);
    f->written.store(0);
    f->unqueued.store(0);
    f->synthesised.store(0);
    f->write_calls.store(0);
    f->read_bytes.store(0);
    f->read_calls.store(0);
    *fd = ql_file_add(f);
    return 0;
}

int open_on_conn(stub_fn *fn, int cd, const char *host, const zqp_path_t *path, int flags, int access, int mode,
                 const zqp_open_ext_t *ext, int *fd)
{
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    char extra[128];
    QL_ARGS(extra, "host=%s flags=0x%x access=%d mode=0%o", host ? host : "-", flags, access, mode);
    if (fd) *fd = -1;
    int rc = ql_conn_call(&call, fn, cd, path, &c, &rp, extra);
    if (rc == 0 && !fd) rc = ql_fail(ZQP_ERR_INVALID, "no descriptor address");
    if (rc == 0 && rp.parts.empty() && access != 1) rc = ql_fail(ZQP_ERR_NOT_FILE, "the appliance folder is not a file");
    ql_appliance *a = nullptr;
    if (rc == 0) {
        if (host) {
            a = ql_app_open(host, ql_cfg().autocreate, &rc);
        } else {
            a = c->app;
            ql_app_hold(a);
        }
    }
    if (rc == 0) {
        rc = open_common(a, c->instance, rp, flags, access, mode, ext, fd);
        if (rc) ql_app_release(a);
    }
    if (rc == 0 && stub_tracing()) {
        size_t n = strlen(call.args);
        snprintf(call.args + n, sizeof(call.args) - n, " fd=%d", *fd);
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int access_of_flags(int flags)
{
    switch (flags & ZQP_O_ACCMODE) {
    case 0:
        return 1;
    case 1:
        return 2;
    default:
        return 3;
    }
}

int64_t clamp_io(uint64_t n)
{
    return (int64_t)(n > (1ull << 30) ? (1ull << 30) : n);
}

void set_cached_retention(ql_file *f, void *arg)
{
    f->retain_until.store(*(int64_t *)arg);
}

/* Runs op on a directory stream under the table lock; 5040 for an unknown handle. */
template <typename F> int with_dir(zqp_dir_t handle, F op)
{
    pthread_mutex_lock(&g_dirs_lock);
    int rc;
    auto it = g_dirs ? g_dirs->find(handle) : decltype(g_dirs->begin())();
    if (!g_dirs || it == g_dirs->end()) rc = ql_fail(ZQP_ERR_SYSCALL, "invalid directory handle %u", handle);
    else rc = op(it->second);
    pthread_mutex_unlock(&g_dirs_lock);
    return rc;
}

} // namespace

/* Stretch of written data after which its write-out is started. */
static const uint64_t write_behind_bytes = 8u << 20;

void ql_write_behind(ql_file *f, uint64_t written, uint64_t end)
{
    if (f->unqueued.fetch_add(written) + written < write_behind_bytes) return;
    if (f->unqueued.exchange(0) < write_behind_bytes) return; /* another writer started it */
    /* Whole pages before the end only: the last one may still be filling. Pages under
       write-out already are passed over; a failure here is met again by the sync. */
    uint64_t whole = end & ~(uint64_t)4095;
    if (whole > 0) sync_file_range(f->osfd, 0, (off64_t)whole, SYNC_FILE_RANGE_WRITE);
}

extern "C" {

/* ---- Opening and closing ---- */

int zqp_open_file(int cd, const zqp_path_t *path, int flags, int mode, int *fd)
{
    STUB_FN(fn, "zqp_open_file");
    return open_on_conn(&fn, cd, nullptr, path, flags, access_of_flags(flags), mode, nullptr, fd);
}

int zqp_open_file_ext(int cd, const zqp_path_t *path, int flags, uint32_t access, int reserved1, int reserved2,
                      const zqp_open_ext_t *ext, int *fd)
{
    STUB_FN(fn, "zqp_open_file_ext");
    (void)reserved1;
    (void)reserved2;
    int acc = (access & ZQP_ACCESS_READ_WRITE) ? 3 : (access & ZQP_ACCESS_WRITE) ? 2 : 1;
    int mode = ext && ext->mode ? ext->mode : 0600;
    return open_on_conn(&fn, cd, nullptr, path, flags, acc, mode, ext, fd);
}

int zqp_open_remote_file(int cd, const char *host, const zqp_path_t *path, int flags, int mode, int *fd)
{
    STUB_FN(fn, "zqp_open_remote_file");
    if (!host || !*host) {
        ql_call call;
        if (fd) *fd = -1;
        ql_start(&call, &fn, 0, "", "cd=%d host=(null)", cd);
        return ql_finish(&call, ql_fail(ZQP_ERR_INVALID, "no remote host"));
    }
    return open_on_conn(&fn, cd, host, path, flags, access_of_flags(flags), mode & 07777, nullptr, fd);
}

int zqp_close_file(int fd)
{
    STUB_FN(fn, "zqp_close_file");
    ql_call call;
    ql_file *f;
    int rc = ql_file_call(&call, &fn, fd, &f, nullptr);
    if (rc == 0) ql_sums_close(f->app, f->osfd, f->wdev, f->wino);
    if (rc == 0) {
        ql_file *gone = ql_file_remove(fd);
        if (gone) ql_file_release(gone);
        else rc = ql_fail(ZQP_ERR_SYSCALL, "descriptor %d already closed", fd);
        ql_copy_jobs_forget(fd);
    }
    ql_file_release(f);
    return ql_finish(&call, rc);
}

/* ---- Data ---- */

int zqp_read(int fd, void *buffer, uint64_t count, uint64_t offset, uint64_t *done)
{
    STUB_FN(fn, "zqp_read");
    ql_call call;
    ql_file *f;
    char extra[80];
    QL_ARGS(extra, "count=%llu offset=%llu", (unsigned long long)count, (unsigned long long)offset);
    if (done) *done = 0;
    int rc = ql_file_call(&call, &fn, fd, &f, extra);
    if (rc == 0 && (!done || (!buffer && count))) rc = ql_fail(ZQP_ERR_INVALID, "missing buffer");
    if (rc == 0 && f->is_dir) rc = ql_fail(ZQP_ERR_NOT_FILE, "'%s' is a folder", ql_file_rel(f).c_str());
    if (rc == 0 && !f->can_read) rc = ql_fail(ZQP_ERR_ACCESS, "descriptor %d is not open for reading", fd);
    if (rc == 0 && f->tier.load() == 2)
        rc = ql_fail(ZQP_ERR_ACCESS, "'%s' is in the cloud tier; recall it first", ql_file_rel(f).c_str());
    if (rc == 0 && call.act.kind == STUB_ACT_SHORT && call.act.short_bytes < count) count = call.act.short_bytes;
    if (rc == 0 && call.act.kind != STUB_ACT_ZERO) {
        uint64_t got = 0;
        while (rc == 0 && got < count) {
            uint64_t n = 0;
            rc = ql_share_pread(f->app, f->osfd, (char *)buffer + got, (uint64_t)clamp_io(count - got),
                                offset + got, &n);
            if (n == 0) break;
            got += n;
        }
        if (rc == 0) {
            *done = got;
            f->read_bytes.fetch_add(got);
            f->read_calls.fetch_add(1);
        }
    }
    if (f) ql_file_release(f);
    return ql_finish(&call, rc);
}

int zqp_write(int fd, const void *data, uint64_t count, uint64_t offset, uint64_t *done)
{
    STUB_FN(fn, "zqp_write");
    ql_call call;
    ql_file *f;
    char extra[80];
    QL_ARGS(extra, "count=%llu offset=%llu", (unsigned long long)count, (unsigned long long)offset);
    if (done) *done = 0;
    int rc = ql_file_call(&call, &fn, fd, &f, extra);
    if (rc == 0 && (!done || (!data && count))) rc = ql_fail(ZQP_ERR_INVALID, "missing data");
    if (rc == 0 && f->is_dir) rc = ql_fail(ZQP_ERR_NOT_FILE, "'%s' is a folder", ql_file_rel(f).c_str());
    if (rc == 0 && !f->can_write) rc = ql_fail(ZQP_ERR_ACCESS, "descriptor %d is not open for writing", fd);
    if (rc == 0 && f->retain_until.load() > ql_now())
        rc = ql_fail(ZQP_ERR_ACCESS, "'%s' is retention-locked", ql_file_rel(f).c_str());
    if (rc == 0 && call.act.kind == STUB_ACT_SHORT && call.act.short_bytes < count) count = call.act.short_bytes;
    if (rc == 0 && call.act.kind != STUB_ACT_ZERO && count)
        rc = ql_share_prepare_write(f->app, f->osfd, ql_file_rel(f), offset, count);
    if (rc == 0 && call.act.kind != STUB_ACT_ZERO) {
        uint64_t put = 0;
        while (put < count) {
            ssize_t n = pwrite(f->osfd, (const char *)data + put, (size_t)clamp_io(count - put), (off_t)(offset + put));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int err = n < 0 ? errno : EIO;
                rc = ql_fail(ql_errno_code(err), "write '%s': %s", ql_file_rel(f).c_str(), strerror(err));
                break;
            }
            put += (uint64_t)n;
        }
        /* A write that moved some bytes before failing reports them, as a short write. */
        if (put > 0) rc = 0;
        ql_sums_note(f->app, f->osfd, offset, put, data);
        *done = put;
        f->written.fetch_add(put);
        f->write_calls.fetch_add(1);
        ql_write_behind(f, put, offset + put);
    }
    if (f) ql_file_release(f);
    return ql_finish(&call, rc);
}

int zqp_fsync(int fd)
{
    STUB_FN(fn, "zqp_fsync");
    ql_call call;
    ql_file *f;
    int rc = ql_file_call(&call, &fn, fd, &f, nullptr);
    if (rc == 0 && fsync(f->osfd) != 0) rc = ql_fail(ql_errno_code(errno), "fsync: %s", strerror(errno));
    if (f) ql_file_release(f);
    return ql_finish(&call, rc);
}

int zqp_ftruncate(int fd, uint64_t length)
{
    STUB_FN(fn, "zqp_ftruncate");
    ql_call call;
    ql_file *f;
    char extra[48];
    QL_ARGS(extra, "length=%llu", (unsigned long long)length);
    int rc = ql_file_call(&call, &fn, fd, &f, extra);
    if (rc == 0 && f->is_dir) rc = ql_fail(ZQP_ERR_NOT_FILE, "'%s' is a folder", ql_file_rel(f).c_str());
    if (rc == 0 && !f->can_write) rc = ql_fail(ZQP_ERR_ACCESS, "descriptor %d is not open for writing", fd);
    if (rc == 0 && f->retain_until.load() > ql_now())
        rc = ql_fail(ZQP_ERR_ACCESS, "'%s' is retention-locked", ql_file_rel(f).c_str());
    if (rc == 0) rc = ql_share_truncate(f->app, f->osfd, ql_file_rel(f), length);
    if (f) ql_file_release(f);
    return ql_finish(&call, rc);
}

int zqp_fchmod(int fd, uint32_t mode)
{
    STUB_FN(fn, "zqp_fchmod");
    ql_call call;
    ql_file *f;
    char extra[32];
    QL_ARGS(extra, "mode=0%o", mode);
    int rc = ql_file_call(&call, &fn, fd, &f, extra);
    if (rc == 0 && fchmod(f->osfd, ql_local_mode(mode)) != 0)
        rc = ql_fail(ql_errno_code(errno), "chmod: %s", strerror(errno));
    if (f) ql_file_release(f);
    return ql_finish(&call, rc);
}

/* ---- Status ---- */

static int do_fstat(stub_fn *fn, int fd, zqp_stat_t *st)
{
    ql_call call;
    ql_file *f;
    int rc = ql_file_call(&call, fn, fd, &f, nullptr);
    struct stat s;
    if (rc == 0 && !st) rc = ql_fail(ZQP_ERR_INVALID, "no status record");
    if (rc == 0 && fstat(f->osfd, &s) != 0) rc = ql_fail(ql_errno_code(errno), "fstat: %s", strerror(errno));
    if (rc == 0) ql_share_status(f->app, f->osfd, &s);
    if (rc == 0) ql_fill_stat(&s, st);
    if (f) ql_file_release(f);
    return ql_finish(&call, rc);
}

static int do_stat(stub_fn *fn, int cd, const zqp_path_t *path, zqp_stat_t *st)
{
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    int rc = ql_conn_call(&call, fn, cd, path, &c, &rp, nullptr);
    struct stat s;
    if (rc == 0 && !st) rc = ql_fail(ZQP_ERR_INVALID, "no status record");
    if (rc == 0) rc = ql_lstat(c->app, rp.rel, &s);
    if (rc == 0) ql_share_status_at(c->app, rp.rel, &s);
    if (rc == 0) ql_fill_stat(&s, st);
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_fstat(int fd, zqp_stat_t *st)
{
    STUB_FN(fn, "zqp_fstat");
    return do_fstat(&fn, fd, st);
}

int zqp_fstat64(int fd, zqp_stat_t *st)
{
    STUB_FN(fn, "zqp_fstat64");
    return do_fstat(&fn, fd, st);
}

int zqp_stat(int cd, const zqp_path_t *path, zqp_stat_t *st)
{
    STUB_FN(fn, "zqp_stat");
    return do_stat(&fn, cd, path, st);
}

int zqp_stat64(int cd, const zqp_path_t *path, zqp_stat_t *st)
{
    STUB_FN(fn, "zqp_stat64");
    return do_stat(&fn, cd, path, st);
}

int zqp_utime(int cd, const zqp_path_t *path, const zqp_utimes_t *times)
{
    STUB_FN(fn, "zqp_utime");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    int rc = ql_conn_call(&call, &fn, cd, path, &c, &rp, nullptr);
    if (rc == 0 && rp.rel.empty()) rc = ql_fail(ZQP_ERR_ACCESS, "the appliance folder cannot be changed");
    struct stat s;
    if (rc == 0) rc = ql_lstat(c->app, rp.rel, &s);
    if (rc == 0) {
        struct timespec ts[2];
        if (times) {
            ts[0].tv_sec = (time_t)times->atime;
            ts[1].tv_sec = (time_t)times->mtime;
            ts[0].tv_nsec = ts[1].tv_nsec = 0;
        } else {
            ts[0].tv_nsec = ts[1].tv_nsec = UTIME_NOW;
        }
        rc = at_parent(c->app, rp.rel, [&](int dirfd, const char *leaf) {
            return utimensat(dirfd, leaf, ts, AT_SYMLINK_NOFOLLOW) == 0
                       ? 0
                       : ql_fail(ql_errno_code(errno), "utime '%s': %s", rp.rel.c_str(), strerror(errno));
        });
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_access(int cd, const zqp_path_t *path, int mode)
{
    STUB_FN(fn, "zqp_access");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    char extra[32];
    QL_ARGS(extra, "mode=%d", mode);
    int rc = ql_conn_call(&call, &fn, cd, path, &c, &rp, extra);
    struct stat s;
    if (rc == 0) rc = ql_lstat(c->app, rp.rel, &s);
    if (rc == 0 && (mode & 2) && ql_locked(c->app, rp.rel))
        rc = ql_fail(ZQP_ERR_ACCESS, "'%s' is retention-locked", rp.rel.c_str());
    if (rc == 0 && (mode & 7) && !rp.rel.empty())
        rc = at_parent(c->app, rp.rel, [&](int dirfd, const char *leaf) {
            return faccessat(dirfd, leaf, mode & 7, AT_EACCESS) == 0
                       ? 0
                       : ql_fail(ql_errno_code(errno), "access '%s': %s", rp.rel.c_str(), strerror(errno));
        });
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

/* ---- Path operations ---- */

static int unlink_in(ql_appliance *a, const ql_rpath &rp)
{
    struct stat s;
    if (rp.parts.size() < 2) return ql_fail(ZQP_ERR_ACCESS, "storage units are deleted with zqp_delete_storage_unit");
    int rc = ql_lstat(a, rp.rel, &s);
    if (rc == ZQP_ERR_ACCESS) rc = 0; /* a link is removed itself, never followed */
    if (rc) return rc;
    if (S_ISDIR(s.st_mode)) return ql_fail(ZQP_ERR_NOT_FILE, "'%s' is a folder", rp.rel.c_str());
    if (ql_locked(a, rp.rel)) return ql_fail(ZQP_ERR_ACCESS, "'%s' is retention-locked", rp.rel.c_str());
    /* The last name of a file takes its references to shared bytes with it, after it is gone. */
    uint64_t id = 0;
    bool last = false;
    rc = at_parent(a, rp.rel, [&](int dirfd, const char *leaf) {
        last = ql_share_gone_id(a, dirfd, leaf, &s, &id);
        ql_sums_gone(a, dirfd, leaf, &s);
        return unlinkat(dirfd, leaf, 0) == 0 ? 0 : ql_fail(ql_errno_code(errno), "unlink '%s': %s", rp.rel.c_str(), strerror(errno));
    });
    if (rc == 0) ql_meta_remove(a, rp.rel);
    if (rc == 0 && last) ql_share_forget(a, id);
    return rc;
}

int zqp_unlink(int cd, const zqp_path_t *path)
{
    STUB_FN(fn, "zqp_unlink");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    int rc = ql_conn_call(&call, &fn, cd, path, &c, &rp, nullptr);
    if (rc == 0) rc = unlink_in(c->app, rp);
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_unlink_remote_file(int cd, const char *host, const zqp_path_t *path)
{
    STUB_FN(fn, "zqp_unlink_remote_file");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    char extra[128];
    QL_ARGS(extra, "host=%s", host ? host : "(null)");
    int rc = ql_conn_call(&call, &fn, cd, path, &c, &rp, extra);
    if (rc == 0 && (!host || !*host)) rc = ql_fail(ZQP_ERR_INVALID, "no remote host");
    ql_appliance *a = nullptr;
    if (rc == 0) a = ql_app_open(host, ql_cfg().autocreate, &rc);
    if (rc == 0) rc = unlink_in(a, rp);
    ql_app_release(a);
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

struct copy_all_meta {
    ql_meta m;
};

static int store_meta(ql_meta *m, void *arg)
{
    *m = ((copy_all_meta *)arg)->m;
    return 0;
}

int zqp_link(int cd, const zqp_path_t *existing, const zqp_path_t *new_path)
{
    STUB_FN(fn, "zqp_link");
    ql_call call;
    ql_conn *c;
    ql_rpath from, to;
    std::string nt = ql_path_text(new_path);
    int rc = ql_conn_call(&call, &fn, cd, existing, &c, &from, nt.c_str());
    if (rc == 0) rc = ql_resolve(new_path, &to);
    struct stat s;
    if (rc == 0) rc = ql_lstat(c->app, from.rel, &s);
    if (rc == 0 && !S_ISREG(s.st_mode)) rc = ql_fail(ZQP_ERR_NOT_FILE, "'%s' is not a file", from.rel.c_str());
    if (rc == 0 && to.parts.size() < 2) rc = ql_fail(ZQP_ERR_ACCESS, "a link needs a path inside a storage unit");
    int fdir = -1;
    std::string fleaf;
    if (rc == 0) rc = ql_open_parent(c->app, from.rel, &fdir, &fleaf);
    if (rc == 0) {
        rc = at_parent(c->app, to.rel, [&](int dirfd, const char *leaf) {
            return linkat(fdir, fleaf.c_str(), dirfd, leaf, 0) == 0
                       ? 0
                       : ql_fail(ql_errno_code(errno), "link '%s': %s", to.rel.c_str(), strerror(errno));
        });
        ql_close_parent(c->app, fdir);
    }
    if (rc == 0) {
        /* Both names share the data, so the new name carries the same metadata. */
        copy_all_meta cm;
        ql_meta_read(c->app, from.rel, &cm.m);
        rc = ql_meta_update(c->app, to.rel, store_meta, &cm);
        /* A second name without the first one's retention lock would let locked data change. */
        if (rc) at_parent(c->app, to.rel, [](int dirfd, const char *leaf) { return unlinkat(dirfd, leaf, 0); });
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_rename(int cd, const zqp_path_t *old_path, const zqp_path_t *new_path)
{
    STUB_FN(fn, "zqp_rename");
    ql_call call;
    ql_conn *c;
    ql_rpath from, to;
    std::string nt = ql_path_text(new_path);
    int rc = ql_conn_call(&call, &fn, cd, old_path, &c, &from, nt.c_str());
    if (rc == 0) rc = ql_resolve(new_path, &to);
    if (rc == 0 && (from.parts.size() < 2 || to.parts.size() < 2))
        rc = ql_fail(ZQP_ERR_ACCESS, "storage units are renamed with zqp_rename_storage_unit");
    struct stat s;
    if (rc == 0) rc = ql_lstat(c->app, from.rel, &s);
    if (rc == 0 && ql_locked(c->app, from.rel))
        rc = ql_fail(ZQP_ERR_ACCESS, "'%s' is (or holds) a retention-locked file", from.rel.c_str());
    if (rc == 0 && ql_locked(c->app, to.rel))
        rc = ql_fail(ZQP_ERR_ACCESS, "'%s' is (or holds) a retention-locked file", to.rel.c_str());
    int fdir = -1, tdir = -1;
    std::string fleaf, tleaf;
    if (rc == 0) rc = ql_open_parent(c->app, from.rel, &fdir, &fleaf);
    struct stat old;
    uint64_t id = 0;
    bool replaced = false;
    if (rc == 0) {
        rc = ql_open_parent(c->app, to.rel, &tdir, &tleaf);
        /* A file the rename replaces lets go of its shared bytes, as a removed one does. */
        if (rc == 0 && fstatat(tdir, tleaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
            (old.st_dev != s.st_dev || old.st_ino != s.st_ino)) {
            replaced = ql_share_gone_id(c->app, tdir, tleaf.c_str(), &old, &id);
            ql_sums_gone(c->app, tdir, tleaf.c_str(), &old);
        }
        if (rc == 0 && renameat(fdir, fleaf.c_str(), tdir, tleaf.c_str()) != 0)
            rc = ql_fail(ql_errno_code(errno), "rename '%s': %s", to.rel.c_str(), strerror(errno));
        if (rc == 0) {
            rc = ql_meta_move(c->app, from.rel, to.rel);
            /* Without its metadata (a retention lock, tags) the file keeps its old name. */
            if (rc) renameat(tdir, tleaf.c_str(), fdir, fleaf.c_str());
        }
        ql_close_parent(c->app, tdir);
        ql_close_parent(c->app, fdir);
    }
    if (rc == 0) ql_files_rename(c->app, from.rel, to.rel);
    if (rc == 0 && replaced) ql_share_forget(c->app, id);
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

/* ---- Statistics of open files ---- */

int zqp_get_active_write_stats(int fd, zqp_write_stats_t *stats)
{
    STUB_FN(fn, "zqp_get_active_write_stats");
    ql_call call;
    ql_file *f;
    int rc = ql_file_call(&call, &fn, fd, &f, nullptr);
    if (rc == 0 && !stats) rc = ql_fail(ZQP_ERR_INVALID, "no record");
    if (rc == 0) {
        uint64_t w = f->written.load(), s = f->synthesised.load();
        stats->words[0] = w;
        stats->words[1] = s;
        stats->words[2] = w + s;
        stats->words[3] = w + s;
        stats->words[4] = f->write_calls.load();
        stats->words[5] = w;
    }
    if (f) ql_file_release(f);
    return ql_finish(&call, rc);
}

int zqp_get_active_read_stats(int fd, zqp_read_stats_t *stats)
{
    STUB_FN(fn, "zqp_get_active_read_stats");
    ql_call call;
    ql_file *f;
    int rc = ql_file_call(&call, &fn, fd, &f, nullptr);
    if (rc == 0 && !stats) rc = ql_fail(ZQP_ERR_INVALID, "no record");
    if (rc == 0) {
        uint64_t r = f->read_bytes.load();
        stats->words[0] = r;
        stats->words[1] = f->read_calls.load();
        stats->words[2] = r;
        stats->words[3] = r;
        stats->words[4] = 1;
    }
    if (f) ql_file_release(f);
    return ql_finish(&call, rc);
}

int zqp_comp_stat(int fd, zqp_comp_stats_t *stats)
{
    STUB_FN(fn, "zqp_comp_stat");
    ql_call call;
    ql_file *f;
    int rc = ql_file_call(&call, &fn, fd, &f, nullptr);
    struct stat s;
    if (rc == 0 && !stats) rc = ql_fail(ZQP_ERR_INVALID, "no record");
    if (rc == 0 && f->is_dir) rc = ql_fail(ZQP_ERR_NOT_FILE, "'%s' is a folder", ql_file_rel(f).c_str());
    if (rc == 0 && fstat(f->osfd, &s) != 0) rc = ql_fail(ql_errno_code(errno), "fstat: %s", strerror(errno));
    if (rc == 0) {
        uint64_t size = (uint64_t)s.st_size;
        stats->words[0] = size;
        stats->words[1] = (size + 8191) / 8192;
        stats->words[2] = 0;
        stats->words[3] = size;
        stats->words[4] = size;
    }
    if (f) ql_file_release(f);
    return ql_finish(&call, rc);
}

int zqp_get_file_segment_type(int cd, const zqp_path_t *path, uint32_t *type)
{
    STUB_FN(fn, "zqp_get_file_segment_type");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    int rc = ql_conn_call(&call, &fn, cd, path, &c, &rp, nullptr);
    struct stat s;
    if (rc == 0 && !type) rc = ql_fail(ZQP_ERR_INVALID, "no type address");
    if (rc == 0) rc = ql_lstat(c->app, rp.rel, &s);
    if (rc == 0) {
        ql_meta m;
        ql_meta_read(c->app, rp.rel, &m);
        *type = m.segment_type == 2 ? 2 : 0;
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_checksum_file(int fd, void *buffer, uint32_t *kind, uint64_t length)
{
    STUB_FN(fn, "zqp_checksum_file");
    ql_call call;
    ql_file *f;
    uint32_t crc = 0;
    int rc = ql_file_call(&call, &fn, fd, &f, nullptr);
    if (rc == 0 && (!kind || (!buffer && length))) rc = ql_fail(ZQP_ERR_INVALID, "missing argument");
    if (rc == 0 && f->is_dir) rc = ql_fail(ZQP_ERR_NOT_FILE, "'%s' is a folder", ql_file_rel(f).c_str());
    /* A file that keeps sums answers the CRC-32 of its content, made from the sums of what is
       known checked; others are read whole. */
    int kept = rc == 0 ? ql_sums_file_crc(f->app, f->osfd, &crc) : 0;
    if (rc == 0 && kept != 1) {
        rc = kept;
        if (rc == 0) {
            *kind = ZQP_CKSUM_CRC32;
            if (length >= 4) {
                unsigned char *b = (unsigned char *)buffer;
                for (int i = 0; i < 4; i++) b[i] = (unsigned char)(crc >> (8 * i));
            }
        }
    } else if (rc == 0) {
        uint32_t acc = 0;
        uint64_t pos = 0;
        char *buf = (char *)malloc(1 << 20);
        while (buf) {
            uint64_t n = 0;
            rc = ql_share_pread(f->app, f->osfd, buf, 1 << 20, pos, &n);
            if (rc || n == 0) break;
            acc = ql_xor_update(acc, pos, buf, (size_t)n);
            pos += n;
        }
        if (!buf) rc = ql_fail(ZQP_ERR_SYSCALL, "out of memory");
        free(buf);
        if (rc == 0) {
            *kind = ZQP_CKSUM_XOR;
            if (length >= 4) {
                unsigned char *b = (unsigned char *)buffer;
                for (int i = 0; i < 4; i++) b[i] = (unsigned char)(acc >> (8 * i));
            }
        }
    }
    if (f) ql_file_release(f);
    return ql_finish(&call, rc);
}

/* ---- Directories ---- */

int zqp_mkdir(int cd, const zqp_path_t *path, int mode)
{
    STUB_FN(fn, "zqp_mkdir");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    char extra[32];
    QL_ARGS(extra, "mode=0%o", mode);
    int rc = ql_conn_call(&call, &fn, cd, path, &c, &rp, extra);
    if (rc == 0 && rp.parts.empty()) rc = ql_fail(ZQP_ERR_EXISTS, "the appliance folder exists");
    if (rc == 0 && rp.parts.size() == 1 && !ql_cfg().autocreate)
        rc = ql_fail(ZQP_ERR_ACCESS, "storage units are created with zqp_create_storage_unit");
    if (rc == 0)
        rc = at_parent(c->app, rp.rel, [&](int dirfd, const char *leaf) {
            if (mkdirat(dirfd, leaf, ql_local_mode((uint32_t)mode)) != 0)
                return ql_fail(ql_errno_code(errno), "mkdir '%s': %s", rp.rel.c_str(), strerror(errno));
            // The umask may have taken bits the mode asks for.
            if (fchmodat(dirfd, leaf, ql_local_mode((uint32_t)mode), 0) != 0)
                return ql_fail(ql_errno_code(errno), "chmod '%s': %s", rp.rel.c_str(), strerror(errno));
            return 0;
        });
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_rmdir(int cd, const zqp_path_t *path)
{
    STUB_FN(fn, "zqp_rmdir");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    int rc = ql_conn_call(&call, &fn, cd, path, &c, &rp, nullptr);
    if (rc == 0 && rp.parts.size() < 2) rc = ql_fail(ZQP_ERR_ACCESS, "storage units are deleted with zqp_delete_storage_unit");
    struct stat s;
    if (rc == 0) rc = ql_lstat(c->app, rp.rel, &s);
    if (rc == 0 && !S_ISDIR(s.st_mode)) rc = ql_fail(ZQP_ERR_INVALID, "'%s' is not a folder", rp.rel.c_str());
    if (rc == 0)
        rc = at_parent(c->app, rp.rel, [&](int dirfd, const char *leaf) {
            return unlinkat(dirfd, leaf, AT_REMOVEDIR) == 0
                       ? 0
                       : ql_fail(ql_errno_code(errno), "rmdir '%s': %s", rp.rel.c_str(), strerror(errno));
        });
    if (rc == 0) ql_meta_remove(c->app, rp.rel);
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

static int remove_tree_checked(ql_conn *c, const ql_rpath &rp)
{
    if (rp.parts.size() < 2) return ql_fail(ZQP_ERR_ACCESS, "storage units are deleted with zqp_delete_storage_unit");
    struct stat s;
    int rc = ql_lstat(c->app, rp.rel, &s);
    if (rc == 0 && ql_locked(c->app, rp.rel))
        rc = ql_fail(ZQP_ERR_ACCESS, "'%s' holds a retention-locked file", rp.rel.c_str());
    if (rc == 0) rc = ql_remove_tree(c->app, rp.rel);
    return rc;
}

int zqp_rmdir_rf(int cd, const zqp_path_t *path)
{
    STUB_FN(fn, "zqp_rmdir_rf");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    int rc = ql_conn_call(&call, &fn, cd, path, &c, &rp, nullptr);
    if (rc == 0) rc = remove_tree_checked(c, rp);
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_rmdir_rf_start(int cd, const zqp_path_t *path, uint64_t *job)
{
    STUB_FN(fn, "zqp_rmdir_rf_start");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    int rc = ql_conn_call(&call, &fn, cd, path, &c, &rp, nullptr);
    if (rc == 0 && !job) rc = ql_fail(ZQP_ERR_INVALID, "no job address");
    /* The removal runs at once; the job only reports that it is done. */
    if (rc == 0) rc = remove_tree_checked(c, rp);
    if (rc == 0) *job = ql_new_job();
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_rmdir_rf_status(int cd, const zqp_path_t *path, uint64_t job, uint32_t timeout, uint8_t *state)
{
    STUB_FN(fn, "zqp_rmdir_rf_status");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    char extra[64];
    QL_ARGS(extra, "job=%llu timeout=%u", (unsigned long long)job, timeout);
    int rc = ql_conn_call(&call, &fn, cd, path, &c, &rp, extra);
    if (rc == 0 && !state) rc = ql_fail(ZQP_ERR_INVALID, "no state address");
    if (rc == 0 && !ql_job_known(job)) rc = ql_fail(ZQP_ERR_INVALID, "unknown job %llu", (unsigned long long)job);
    if (rc == 0) *state = 1;
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_open_dir(int cd, const zqp_path_t *path, zqp_dir_t *handle)
{
    STUB_FN(fn, "zqp_open_dir");
    ql_call call;
    ql_conn *c;
    ql_rpath rp;
    if (handle) *handle = 0;
    int rc = ql_conn_call(&call, &fn, cd, path, &c, &rp, nullptr);
    if (rc == 0 && !handle) rc = ql_fail(ZQP_ERR_INVALID, "no handle address");
    struct stat s;
    if (rc == 0) rc = ql_lstat(c->app, rp.rel, &s);
    if (rc == 0 && !S_ISDIR(s.st_mode)) rc = ql_fail(ZQP_ERR_INVALID, "'%s' is not a folder", rp.rel.c_str());
    ql_dir *d = nullptr;
    if (rc == 0) {
        d = new ql_dir;
        d->pos = 0;
        d->instance = c->instance;
        d->entries.push_back({".", (uint64_t)s.st_ino, DT_DIR});
        d->entries.push_back({"..", 0, DT_DIR});
        std::vector<ql_entry> names;
        rc = ql_list(c->app, rp.rel, &names);
        for (ql_entry &e : names) {
            if (e.type == DT_UNKNOWN) {
                struct stat es;
                if (ql_lstat(c->app, rp.rel.empty() ? e.name : rp.rel + "/" + e.name, &es) == 0)
                    e.type = S_ISDIR(es.st_mode) ? DT_DIR : S_ISREG(es.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            d->entries.push_back(e);
        }
    }
    if (rc == 0) {
        pthread_mutex_lock(&g_dirs_lock);
        if (!g_dirs) g_dirs = new std::map<uint32_t, ql_dir *>;
        while (g_next_dir == 0 || g_dirs->count(g_next_dir)) g_next_dir++;
        *handle = g_next_dir++;
        (*g_dirs)[*handle] = d;
        pthread_mutex_unlock(&g_dirs_lock);
    } else {
        delete d;
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_readdir(zqp_dir_t handle, zqp_dirent_t *entry)
{
    STUB_FN(fn, "zqp_readdir");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "handle=%u", handle);
    if (rc == 0 && !entry) rc = ql_fail(ZQP_ERR_INVALID, "no entry record");
    if (rc == 0)
        rc = with_dir(handle, [&](ql_dir *d) {
            if (d->pos >= d->entries.size()) {
                call.quiet = true;
                return (int)ZQP_ERR_NO_INFO;
            }
            const ql_entry &e = d->entries[d->pos++];
            memset(entry, 0, sizeof(*entry));
            entry->inode = (int32_t)(uint32_t)e.ino;
            entry->position = (int32_t)d->pos;
            entry->type = e.type;
            snprintf(entry->name, sizeof(entry->name), "%s", e.name.c_str());
            entry->namelen = (uint16_t)strlen(entry->name);
            return 0;
        });
    return ql_finish(&call, rc);
}

int zqp_close_dir(zqp_dir_t handle)
{
    STUB_FN(fn, "zqp_close_dir");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "handle=%u", handle);
    if (rc == 0) {
        ql_dir *gone = nullptr;
        rc = with_dir(handle, [&](ql_dir *d) {
            gone = d;
            g_dirs->erase(handle);
            return 0;
        });
        delete gone;
    }
    return ql_finish(&call, rc);
}

int zqp_rewinddir(zqp_dir_t handle)
{
    STUB_FN(fn, "zqp_rewinddir");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "handle=%u", handle);
    if (rc == 0)
        rc = with_dir(handle, [&](ql_dir *d) {
            d->pos = 0;
            return 0;
        });
    return ql_finish(&call, rc);
}

int zqp_seekdir(zqp_dir_t handle, int64_t position)
{
    STUB_FN(fn, "zqp_seekdir");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "handle=%u position=%lld", handle, (long long)position);
    if (rc == 0)
        rc = with_dir(handle, [&](ql_dir *d) {
            if (position < 0 || (uint64_t)position > d->entries.size())
                return ql_fail(ZQP_ERR_INVALID, "position %lld out of range", (long long)position);
            d->pos = (size_t)position;
            return 0;
        });
    return ql_finish(&call, rc);
}

int zqp_telldir(zqp_dir_t handle, int64_t *position)
{
    STUB_FN(fn, "zqp_telldir");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "handle=%u", handle);
    if (rc == 0 && !position) rc = ql_fail(ZQP_ERR_INVALID, "no position address");
    if (rc == 0)
        rc = with_dir(handle, [&](ql_dir *d) {
            *position = (int64_t)d->pos;
            return 0;
        });
    return ql_finish(&call, rc);
}

} // extern "C"

void ql_dirs_fork(int phase)
{
    stub_fork_lock(&g_dirs_lock, phase);
}

/* Used by the retention code: keeps the cached lock of open files in step. */
void ql_files_set_retention(ql_appliance *a, const std::string &rel, int64_t until)
{
    ql_files_under(a, rel, set_cached_retention, &until);
}
