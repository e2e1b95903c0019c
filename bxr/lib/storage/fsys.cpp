/*
** The storage access handle and its descriptor-based operations: each call
** looks at the handle's kind and goes to the appliance wrapper, the NFS
** client or the local file calls.
*/
#include "bxr/lib/storage/fsys.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmpred.h"
#include "bxr/lib/resdb/rpath.h"
#include "bxr/lib/storage/fsys_zq.h"
#include "bxr/lib/storage/libnm.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/nm_ctable.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "libbqnfs/bq_nfs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The three appliance kinds share most operations; the places where they differ, such as the
// read-only refusal, extended attributes and tiering, test the single kind as well.
static bool is_zq(int kind)
{
    return kind == DEV_TYPE_ZQ || kind == DEV_TYPE_ZQ_EXT || kind == DEV_TYPE_ZQ_CLONE;
}

const char *fsys_kind_name(int kind)
{
    switch (kind) {
    case DEV_TYPE_ZQ:
    case DEV_TYPE_ZQ_EXT:
    case DEV_TYPE_ZQ_CLONE:
        return "Dovrel";
    case DEV_TYPE_AFTD:
        return "adv_file";
    case DEV_TYPE_NM:
        return "Nimbrel";
    default:
        return "DEV_TYPE_UNKNOWN";
    }
}

errinfo *fsys_unsupported(int kind)
{
    return msg_create(FSYS_MSG_UNSUPPORTED, FSYS_CODE_UNSUPPORTED,
                      "Device type `%s' is not supported by the `file system wrapper' interface.",
                      STX_KIND_TEXT, fsys_kind_name(kind));
}

// For the calls that return a count or an offset and so have no errinfo to hand back: the message
// is printed here and released at once.
static void print_unsupported(int kind)
{
    errinfo *e = fsys_unsupported(kind);
    err_print(e);
    err_free(e);
}

static bool trace_on(void)
{
    return Debug > 3 || (KpTrace & 8) != 0;
}

// Returns its argument untouched, so an operation can end with it and success costs one test. The
// form must hold exactly one %s, for the error's text.
static errinfo *traced(errinfo *e, const char *form)
{
    if (e != nullptr && trace_on()) debugprintf(form, e->text != nullptr ? e->text : "");
    return e;
}

// As traced, but the form takes two strings, the path first and then the error's text. A null path
// is shown as <NULL>.
static errinfo *traced_path(errinfo *e, const char *form, const char *path)
{
    if (e != nullptr && trace_on())
        debugprintf(form, path != nullptr ? path : "<NULL>", e->text != nullptr ? e->text : "");
    return e;
}

/* ---- records ---- */

// One text member of a record: copied by its xdup_ (or left null in the copy),
// and freed by its xfree_; a secret is cleared before it is freed, so copies
// of passwords never outlive their record.
template <class R> struct text_member {
    char *R::*member;
    bool copied;
    bool secret;
};

// A new text field of zqinfo needs a row here: without one it is neither copied nor freed. The two
// rows with copied false belong to one record alone, so a copy starts with them null, yet they are
// freed like the others.
static const text_member<zqinfo> Zq_texts[] = {
    {&zqinfo::user, true, false},         {&zqinfo::password, true, true},
    {&zqinfo::host, true, false},         {&zqinfo::fc_service, true, false},
    {&zqinfo::storage_unit, true, false}, {&zqinfo::device_path, true, false},
    {&zqinfo::client_info, false, false}, {&zqinfo::file_tag, false, false},
    {&zqinfo::cert, true, false},
};

static const text_member<aftdinfo> Aftd_texts[] = {
    {&aftdinfo::nfs_server, true, false},
    {&aftdinfo::nfs_cred, true, false},
    {&aftdinfo::user, true, false},
    {&aftdinfo::secret, true, true},
};

static const text_member<nminfo> Nm_texts[] = {
    {&nminfo::user, true, false},
    {&nminfo::password, true, true},
    {&nminfo::host, true, false},
    {&nminfo::path, true, false},
};

// A text that is skipped or null leaves the copy's member as it was, so the copy has to be zeroed
// beforehand, as the xdup_ functions do.
template <class R, size_t N> static void dup_texts(R *copy, const R *source, const text_member<R> (&texts)[N])
{
    for (const text_member<R> &t : texts)
        if (t.copied && source->*t.member != nullptr) copy->*t.member = xstrdup(source->*t.member);
}

template <class R, size_t N> static void free_texts(R *r, const text_member<R> (&texts)[N])
{
    for (const text_member<R> &t : texts) {
        // A reference to the record's own pointer, so that the reset to null below reaches the
        // record and a second release of the same record finds nothing to free.
        char *&p = r->*t.member;
        if (p == nullptr) continue;
        // The length is taken up to the terminator and the clearing has to come before free.
        // explicit_bzero is used because a plain memset just before free may be optimised away.
        if (t.secret) explicit_bzero(p, strlen(p));
        free(p);
        p = nullptr;
    }
}

// The copy is overwritten without freeing what it held, so it must be a fresh or already released
// record. A null source gives an all-zero copy. The connection number is copied as a number: both
// records then refer to the same connection.
void xdup_zqinfo(zqinfo *copy, const zqinfo *source)
{
    if (copy == nullptr) return;
    memset(copy, 0, sizeof *copy);
    if (source == nullptr) return;
    copy->cd = source->cd;
    copy->int1 = source->int1;
    copy->int2 = source->int2;
    copy->fc_flag = source->fc_flag;
    dup_texts(copy, source, Zq_texts);
}

// The whole record is zeroed first, because xdup_zqinfo clears just the embedded part. The
// attribute list is duplicated and belongs to the copy; owner is a plain assignment and the
// matching release function leaves it alone.
void xdup_zqinfo_ext(zqinfo_ext *copy, const zqinfo_ext *source)
{
    if (copy == nullptr) return;
    memset(copy, 0, sizeof *copy);
    if (source == nullptr) return;
    xdup_zqinfo(&copy->zq, &source->zq);
    copy->owner = source->owner;
    copy->attrs = attrlist_dup(source->attrs);
}

// Releases the texts and not the record itself, which stays the caller's memory. The connection
// number is left as it is: ending a connection is a separate step.
void xfree_zqinfo(zqinfo *r)
{
    if (r == nullptr) return;
    free_texts(r, Zq_texts);
}

void xfree_zqinfo_ext(zqinfo_ext *r)
{
    if (r == nullptr) return;
    xfree_zqinfo(&r->zq);
    attrlist_free(r->attrs);
    r->attrs = nullptr;
}

// Texts, impersonation and value list become the copy's own, so both records can be released
// independently. The NFS connection number is shared, so the connection should be ended through
// one of the two records.
void xdup_aftdinfo(aftdinfo *copy, const aftdinfo *source)
{
    if (copy == nullptr) return;
    memset(copy, 0, sizeof *copy);
    if (source == nullptr) return;
    memcpy(copy->carried, source->carried, sizeof copy->carried);
    copy->nfs_xfer_size = source->nfs_xfer_size;
    copy->access_mode = source->access_mode;
    copy->dirsep = source->dirsep;
    copy->nfs_cd = source->nfs_cd;
    dup_texts(copy, source, Aftd_texts);
    copy->imp = source->imp != nullptr ? kp_impersonation_duplicate(source->imp) : nullptr;
    copy->values = vallist_dup(source->values);
}

void xfree_aftdinfo(aftdinfo *r)
{
    if (r == nullptr) return;
    free_texts(r, Aftd_texts);
    vallist_free(r->values);
    r->values = nullptr;
    // The impersonation was duplicated for each record by xdup_aftdinfo, so ending it here doesn't
    // touch the one held by the source.
    if (r->imp != nullptr) kp_impersonation_end(&r->imp);
}

// The mount is not ended here. That is done by nm_connection_fini, through fsys_disconnect or a
// close with close_on_close, and has to come first, while the record still has its texts.
void xfree_nminfo(nminfo *r)
{
    if (r == nullptr) return;
    free_texts(r, Nm_texts);
    vallist_free(r->options);
    r->options = nullptr;
}

/* ---- file devices ---- */

static aftdinfo *aftd(fsys_handle *h)
{
    return (aftdinfo *)h->info;
}

// Reads the record without a test, so callers check valid_aftd or aftd_ok first. Any access mode
// other than NFS is handled with the local file calls.
static bool on_nfs(fsys_handle *h)
{
    return aftd(h)->access_mode == AFTD_ACCESS_NFS;
}

static errinfo *sys_error(void)
{
    // errno is saved before anything else runs, since later library calls may change it. For the
    // same reason this has to be called directly after the call that failed.
    int e = errno;
    return err_setstr(ERR_TYPE_SYSTEM, e, strerror(e));
}

// Runs a local path call under the record's impersonation, when it has one.
struct as_user {
    // Records whether the switch of user took place, so the destructor undoes just a switch that
    // was made.
    bool on = false;
    explicit as_user(aftdinfo *a)
    {
        if (a->imp != nullptr) on = kp_impersonate(a->imp) == 0;
    }
    ~as_user()
    {
        if (on) kp_unimpersonate();
    }
};

// The code is passed apart from the error because fsys_close supplies one built from errno, while
// other callers hand on the error's own.
static errinfo *wrap(int msgid, int code, const char *form, errinfo *e)
{
    return msg_create(msgid, code, form, STX_KIND_ERRINFO, e);
}

// Keeps the code of the inner error, so callers that decode an errno from it get the same answer
// before and after the wrapping. The error must not be null, as its code is read.
static errinfo *wrap_path(int msgid, const char *form, const char *path, errinfo *e)
{
    return msg_create(msgid, e->code, form, STX_KIND_PATH, path != nullptr ? path : "<NULL>",
                      STX_KIND_ERRINFO, e);
}

// Doesn't ask for a mount, which is_nm does. Connecting needs this weaker test, because the mount
// doesn't exist until nm_connection_init has run.
static bool is_nm_kind(fsys_handle *h)
{
    return h != nullptr && h->kind == DEV_TYPE_NM && h->info != nullptr;
}

// Operations reach the gateway only through a mount of the loaded library; a
// handle without one is answered like a kind that is not served.
static bool is_nm(fsys_handle *h)
{
    // The kind is tested before the cast, as the record is an nminfo for this kind alone.
    return is_nm_kind(h) && bq_nmcl_loaded() && ((nminfo *)h->info)->mount != nullptr;
}

static void *nm_mount(fsys_handle *h)
{
    return ((nminfo *)h->info)->mount;
}

static bool valid_aftd(fsys_handle *h)
{
    return h->info != nullptr;
}

/* ---- operations ---- */

// Whether the descriptor calls serve h: an appliance kind, a file device with its
// record, or a mounted gateway.
static bool served(fsys_handle *h)
{
    return h != nullptr && (is_zq(h->kind) || (h->kind == DEV_TYPE_AFTD && valid_aftd(h)) || is_nm(h));
}

// The kind an unsupported-kind message names: 0 without a handle.
static int kind_of(fsys_handle *h)
{
    return h != nullptr ? h->kind : 0;
}

// A file device on local disk needs no connection and answers success at once. The appliance kinds
// are not connected through this call: they fall through to the unsupported error.
errinfo *fsys_connect(fsys_handle *h, const char *path)
{
    if (h == nullptr) return fsys_unsupported(0);
    if (h->kind == DEV_TYPE_AFTD && valid_aftd(h)) {
        aftdinfo *a = aftd(h);
        if (!on_nfs(h)) return nullptr;
        int cd = -1;
        errinfo *e = bq_nfs_connect(a->nfs_server, path, nullptr, a->nfs_xfer_size, a->nfs_xfer_size,
                                    a->nfs_cred, nullptr, a->secret, &cd);
        // Stored on success alone, so a failed attempt leaves the record's earlier connection
        // number in place.
        if (e == nullptr) a->nfs_cd = cd;
        return e;
    }
    if (is_nm_kind(h)) return nm_connection_init((nminfo *)h->info);
    return fsys_unsupported(h->kind);
}

errinfo *fsys_disconnect(fsys_handle *h)
{
    if (h == nullptr) return fsys_unsupported(0);
    if (h->kind == DEV_TYPE_AFTD && valid_aftd(h)) {
        aftdinfo *a = aftd(h);
        // A negative number means that no connection is open, so a second disconnect is a no-op
        // and reports success.
        if (!on_nfs(h) || a->nfs_cd < 0) return nullptr;
        errinfo *e = bq_nfs_disconnect(a->nfs_cd);
        // Reset whether or not the disconnect succeeded, so the old number is not used again by a
        // later call through this record.
        a->nfs_cd = -1;
        return e;
    }
    if (is_nm_kind(h)) return nm_connection_fini((nminfo *)h->info);
    return fsys_unsupported(h->kind);
}

// Adds the FSS flag when both the calling thread's dfa and enable_fss are set. The flag reaches
// the appliance open alone; the other kinds ignore it.
errinfo *fsys_open(fsys_handle *h, const char *path, int flags, mode_t mode, int option, int *fd)
{
    bxr_t *t = get_bxr_t_varp();
    int iflags = (t->dfa != 0 && t->enable_fss != 0) ? FSYS_IFLAG_FSS : 0;
    return fsys_open_with_flags(h, path, flags, mode, option, fd, iflags);
}

errinfo *fsys_open_with_flags(fsys_handle *h, const char *path, int flags, mode_t mode, int option, int *fd,
                              int iflags)
{
    // Set before the first test, so a failure on any road leaves the caller with -1 and not with a
    // stale descriptor.
    if (fd != nullptr) *fd = -1;
    if (h == nullptr) return fsys_unsupported(0);
    errinfo *e = nullptr;
    if (is_zq(h->kind)) {
        e = fsys_zq_open(h, path, flags, mode, iflags, fd);
    } else if (h->kind == DEV_TYPE_AFTD && valid_aftd(h)) {
        aftdinfo *a = aftd(h);
        int d = -1;
        if (on_nfs(h)) {
            e = bq_nfs_open(a->nfs_cd, path, flags, mode, &d);
        } else {
            // Lives to the end of this block: the file is opened as the record's user, and
            // sys_error reads errno before the destructor switches back. Later reads and writes
            // use the open descriptor and need no switch.
            as_user u(a);
            d = kp_open(path, flags, mode, option);
            if (d < 0) e = sys_error();
        }
        if (e != nullptr) {
            d = -1;
            e = wrap_path(96167, "Cannot open file '%s': %s", path, e);
        }
        if (fd != nullptr) *fd = d;
    } else if (is_nm(h)) {
        int32_t d = -1;
        e = bq_nmcl_open(nm_mount(h), path, flags, mode, &d);
        if (fd != nullptr) *fd = e == nullptr ? d : -1;
    } else {
        e = fsys_unsupported(h->kind);
    }
    return traced_path(e, "fsys_open(%s): %s\n", path);
}

// For a gateway record with close_on_close, closing the file also ends the mount, after which
// is_nm is no longer expected to hold for the handle. That arm writes its own trace lines and
// returns without the common one at the end.
errinfo *fsys_close(fsys_handle *h, int fd)
{
    if (h == nullptr) return fsys_unsupported(0);
    errinfo *e = nullptr;
    if (is_zq(h->kind)) {
        e = fsys_zq_close(h, fd);
    } else if (h->kind == DEV_TYPE_AFTD && valid_aftd(h)) {
        if (on_nfs(h)) {
            e = bq_nfs_close(fd);
            if (e != nullptr) e = wrap(96168, e->code, "Cannot close file: %s", e);
        } else if (close(fd) != 0) {
            // errno is taken before sys_error runs and then put into the code as errno + 15000:
            // EIO, which is 5, gives 15005. Codes from 10000 to 19999 are decoded elsewhere in
            // this file by taking the remainder of 1000, which gives 5 back.
            int en = errno;
            e = sys_error();
            e = wrap(96168, en + 15000, "Cannot close file: %s", e);
        }
    } else if (is_nm(h)) {
        nminfo *r = (nminfo *)h->info;
        e = bq_nmcl_close(r->mount, fd);
        if (r->close_on_close) {
            if (e != nullptr && trace_on())
                debugprintf("%s(): %s\n", __func__, e->text != nullptr ? e->text : "");
            if (trace_on()) debugprintf("%s(): closing nm connection.\n", __func__);
            // The mount ends either way, but a failed close is still the caller's to hear of.
            errinfo *f = nm_connection_fini(r);
            // When both steps fail, the error of the file's close wins, as that one may stand for
            // data that was not written.
            return e != nullptr ? e : f;
        }
    } else {
        e = fsys_unsupported(h->kind);
    }
    return traced(e, "fsys_close(): %s\n");
}

// Uses the same errno + 15000 scheme as the local close. EBADF on descriptor 7 reads "Reading from
// file descriptor '7' failed [9]." with code 15009.
static errinfo *local_read_error(int fd)
{
    int en = errno;
    return msg_create(164009, en + 15000, "Reading from file descriptor '%d' failed [%d].", STX_KIND_INT,
                      inttostr(fd), STX_KIND_INT, inttostr(en));
}

// NFS descriptors keep a position of their own: reads and writes at an offset seek first.
static errinfo *nfs_seek_to(int fd, int64_t offset)
{
    uint64_t at = 0;
    return bq_nfs_lseek(fd, offset, SEEK_SET, &at);
}

// Three outcomes have to be told apart: an error comes with a count of -1, or 0 when the handle is
// not served at all; no error with 0 is the end of the file; no error with a positive count may
// still be less than size. There is no loop here that completes a short read, so the caller goes
// on at offset + count.
errinfo *fsys_read(fsys_handle *h, int fd, void *buf, int64_t size, int64_t offset, int64_t *count)
{
    int64_t got = 0;
    errinfo *e = nullptr;
    if (!served(h)) {
        if (count != nullptr) *count = 0;
        return fsys_unsupported(kind_of(h));
    }
    // The gateway and appliance calls take the offset with each request, so they need no seek.
    // Only the NFS road moves a position first.
    if (is_nm(h)) {
        uint64_t n = 0;
        e = bq_nmcl_read(nm_mount(h), fd, buf, (uint64_t)size, (uint64_t)offset, &n);
        got = (int64_t)n;
    } else if (is_zq(h->kind)) {
        if (trace_on())
            debugprintf("%s: reading %d from offset %lld.\n", __func__, (int)size, (long long)offset);
        e = fsys_zq_read(h, fd, buf, size, offset, &got);
    } else {
        if (on_nfs(h)) {
            uint64_t n = 0;
            e = nfs_seek_to(fd, offset);
            // Skipped when the seek failed, as the read would otherwise come from whatever
            // position the descriptor had.
            if (e == nullptr) e = bq_nfs_read(fd, buf, (uint64_t)size, &n);
            got = (int64_t)n;
        } else {
            // At the caller's offset: callers read several places of one descriptor.
            ssize_t n = pread(fd, buf, (size_t)size, offset);
            if (n < 0)
                e = local_read_error(fd);
            else
                got = n;
        }
    }
    // Overrides any partial count a failed call may have left, so an error can't be mistaken for
    // data.
    if (e != nullptr) got = -1;
    if (e == nullptr && got <= 0 && trace_on())
        debugprintf("%s() count:%d != nbyte:%d\n", __func__, (int)got, (int)size);
    if (count != nullptr) *count = got;
    return e;
}

// The vector form of fsys_read, with the same results and the same rule for short counts. The size
// of the read comes from iov and n; total is accepted and has no effect.
errinfo *fsys_readv(fsys_handle *h, int fd, const struct iovec *iov, int n, int64_t total, int64_t offset,
                    int64_t *count)
{
    int64_t got = 0;
    errinfo *e = nullptr;
    if (!served(h)) {
        if (count != nullptr) *count = 0;
        return fsys_unsupported(kind_of(h));
    }
    if (is_nm(h)) {
        uint64_t m = 0;
        e = bq_nmcl_readv(nm_mount(h), fd, iov, n, 0, (uint64_t)offset, &m);
        got = (int64_t)m;
        if (e == nullptr && trace_on())
            debugprintf("%s: Typecasting size_t %lu to int %d\n", __func__, (unsigned long)got, (int)got);
    } else if (is_zq(h->kind)) {
        e = fsys_zq_readv(h, fd, iov, n, offset, &got);
        if (e == nullptr && trace_on())
            debugprintf("%s: Typecasting size_t %lu to int %d\n", __func__, (unsigned long)got, (int)got);
    } else if (on_nfs(h)) {
        uint64_t m = 0;
        e = nfs_seek_to(fd, offset);
        if (e == nullptr) e = bq_nfs_readv(fd, iov, n, &m);
        got = (int64_t)m;
    } else {
        // preadv leaves the descriptor's position alone, as pread does in fsys_read, so reads at
        // different offsets don't disturb one another.
        ssize_t m = preadv(fd, iov, n, offset);
        if (m < 0)
            e = local_read_error(fd);
        else
            got = m;
    }
    (void)total;
    if (e != nullptr) got = -1;
    if (e == nullptr && got <= 0 && trace_on())
        debugprintf("%s() count:%d != iov_len:%lu\n", __func__, (int)got,
                    (unsigned long)(n > 0 ? iov[0].iov_len : 0));
    if (count != nullptr) *count = got;
    return e;
}

// Translates an error into errno for callers that see just -1. Code 15028 sets errno to 28, which
// is ENOSPC on Linux; a code outside 10000 to 19999 carries no errno, so 0 is set. A caller
// therefore has to allow for -1 with errno 0, as aftd_copy does.
static void nfs_errno(errinfo *e, const char *form)
{
    int code = e->code;
    if (code >= 10000 && code <= 19999) {
        errno = code % 1000;
    } else {
        errno = 0;
        if (Debug > 0 || (KpTrace & 1) != 0) debugprintf(form, code);
    }
}

// The variant for calls that return a count: it prints the refusal itself, and true tells the
// caller to give up with -1. The path operations use zq_refuse_write, which hands the error back.
static bool zq_read_only(fsys_handle *h)
{
    if (((zqinfo *)h->info)->read_only == 0) return false;
    errinfo *e =
        msg_create(184065, 55170, "Write operations and delete operations to this device are not supported.");
    err_print(e);
    err_free(e);
    return true;
}

// A failed gateway or appliance write: printed and released. -1.
static int write_failed(errinfo *e)
{
    err_print(e);
    err_free(e);
    return -1;
}

// The same for a vector write, which also leaves errno from the error's code.
static int writev_failed(errinfo *e)
{
    err_print(e);
    // Read before the error is released. Code 15005 leaves errno 5, while a code such as 55170 has
    // no errno in it and leaves EINVAL, so errno is set to a definite value on this road.
    errno = (e->code >= 10000 && e->code <= 19999) ? e->code % 1000 : EINVAL;
    err_free(e);
    return -1;
}

// The trace of a vector write's count.
static int writev_count(uint64_t done)
{
    // The callers' result type is int, so the 64-bit count is narrowed here, and the trace shows
    // both numbers to make a difference visible.
    int count = (int)done;
    if (trace_on())
        debugprintf("fsys_writev: Typecasting size_t %lu to int %d\n", (unsigned long)done, count);
    return count;
}

// Returns the bytes written, -1 on failure, and 0 with a printed message when the handle is not
// served. A short count is handed back as it is: 4096 of 8192 bytes gives 4096, so callers must
// compare with size and not just test for a negative value.
int fsys_write(fsys_handle *h, int fd, const void *buf, int size, int64_t offset)
{
    if (!served(h)) {
        print_unsupported(kind_of(h));
        return 0;
    }
    int count = -1;
    if (is_nm(h)) {
        uint64_t done = 0;
        errinfo *e = bq_nmcl_write(nm_mount(h), fd, buf, (uint64_t)size, (uint64_t)offset, &done);
        if (e != nullptr) return write_failed(e);
        count = (int)done;
    } else if (is_zq(h->kind)) {
        // Tested before the appliance is asked, so a read-only device never sees the request.
        if (zq_read_only(h)) return -1;
        int64_t done = 0;
        errinfo *e = fsys_zq_write(h, fd, buf, size, offset, &done);
        if (e != nullptr) return write_failed(e);
        count = (int)done;
    } else if (on_nfs(h)) {
        uint64_t done = 0;
        errinfo *e = nfs_seek_to(fd, offset);
        // The write is skipped after a failed seek, because it would land at the wrong place in
        // the file.
        if (e == nullptr) e = bq_nfs_write(fd, buf, (uint64_t)size, &done);
        if (e != nullptr) {
            // Has to come before err_free, since the code is read from the error. Nothing is
            // printed for NFS on this road: the caller learns the cause from errno.
            nfs_errno(e, "fsys_write cannot set errno for errnum=%d\n");
            err_free(e);
            return -1;
        }
        count = (int)done;
    } else {
        // At the caller's offset, for the same reason as the read.
        ssize_t n = pwrite(fd, buf, (size_t)size, offset);
        count = n < 0 ? -1 : (int)n;
    }
    if (count != size && trace_on()) debugprintf("%s() count:%d != nbyte:%d\n", __func__, count, size);
    return count;
}

// Follows fsys_write step by step, except that a gateway or appliance failure also sets errno,
// through writev_failed. The result counts bytes, while n counts buffers.
int fsys_writev(fsys_handle *h, int fd, const struct iovec *iov, int n, int64_t offset)
{
    if (!served(h)) {
        print_unsupported(kind_of(h));
        return 0;
    }
    int count = -1;
    if (is_nm(h)) {
        uint64_t done = 0;
        errinfo *e = bq_nmcl_writev(nm_mount(h), fd, iov, n, (uint64_t)offset, &done);
        if (e != nullptr) return writev_failed(e);
        count = writev_count(done);
    } else if (is_zq(h->kind)) {
        if (zq_read_only(h)) return -1;
        int64_t done = 0;
        errinfo *e = fsys_zq_writev(h, fd, iov, n, offset, &done);
        if (e != nullptr) return writev_failed(e);
        count = writev_count((uint64_t)done);
    } else if (on_nfs(h)) {
        uint64_t done = 0;
        errinfo *e = nfs_seek_to(fd, offset);
        if (e == nullptr) e = bq_nfs_writev(fd, iov, n, &done);
        if (e != nullptr) {
            nfs_errno(e, "fsys_writev cannot set errno for errnum=%d\n");
            err_free(e);
            return -1;
        }
        count = (int)done;
    } else {
        ssize_t m = pwritev(fd, iov, n, offset);
        count = m < 0 ? -1 : (int)m;
    }
    // The number of buffers can't be compared with a byte count, so just an empty or failed write
    // is traced here; a short one goes back to the caller without a trace.
    if (count < 1 && trace_on()) debugprintf("%s() count:%d != nbuf:%d\n", __func__, count, n);
    return count;
}

// For the appliance and the gateway no call is made: their reads and writes carry an offset each
// time, so the position is merely the caller's number. With current 100 and offset 20, SEEK_CUR
// gives 120 and SEEK_SET gives 20. A file device moves the real position and ignores current.
int64_t fsys_lseek(fsys_handle *h, int64_t current, int fd, int64_t offset, int whence)
{
    int64_t r = -1;
    if (h != nullptr && (is_zq(h->kind) || h->kind == DEV_TYPE_NM)) {
        r = whence == SEEK_CUR ? current + offset : offset;
    } else if (h != nullptr && h->kind == DEV_TYPE_AFTD && valid_aftd(h)) {
        if (on_nfs(h)) {
            uint64_t at = 0;
            errinfo *e = bq_nfs_lseek(fd, offset, whence, &at);
            if (e != nullptr) {
                // The error is printed at debug level alone, so in normal running the caller gets
                // no more than -1.
                if (Debug > 0 || (KpTrace & 1) != 0) err_print(e);
                err_free(e);
            } else {
                r = (int64_t)at;
            }
        } else {
            r = lseek(fd, offset, whence);
        }
    } else {
        print_unsupported(kind_of(h));
    }
    if (r == -1 && trace_on()) debugprintf("%s(%s): returned -1\n", __func__, kp_int64str(offset));
    return r;
}

// The value put in *dir is a pointer in disguise whose type depends on the kind of device: a DIR,
// an NFS or a gateway directory. It must go back to fsys_readdir and fsys_closedir with a handle
// of the same kind and access mode. It is 0 after a failure.
errinfo *fsys_opendir(fsys_handle *h, const char *path, intptr_t *dir)
{
    if (dir != nullptr) *dir = 0;
    if (h == nullptr) return fsys_unsupported(0);
    errinfo *e = nullptr;
    if (is_zq(h->kind)) {
        e = fsys_zq_opendir(h, path, dir);
    } else if (h->kind == DEV_TYPE_AFTD && valid_aftd(h)) {
        aftdinfo *a = aftd(h);
        if (on_nfs(h)) {
            nfs_dir_t *nd = nullptr;
            e = bq_nfs_opendir(a->nfs_cd, path, &nd);
            if (e == nullptr && dir != nullptr) *dir = (intptr_t)nd;
        } else {
            // The switch of user covers the opening alone. Reading and closing work on the open
            // directory stream and run without it.
            as_user u(a);
            DIR *d = kp_opendir(path);
            if (d == nullptr)
                e = sys_error();
            else if (dir != nullptr)
                *dir = (intptr_t)d;
            else
                closedir(d);
        }
        if (e != nullptr) e = wrap_path(96169, "Cannot open directory '%s': %s", path, e);
    } else if (is_nm(h)) {
        nmcl_dir *d = nullptr;
        e = bq_nmcl_opendir(nm_mount(h), path, &d);
        // A caller that gives no place for the directory just learns whether it can be opened; the
        // stream is closed again at once.
        if (e == nullptr && dir != nullptr)
            *dir = (intptr_t)d;
        else if (e == nullptr)
            err_free(bq_nmcl_closedir(nm_mount(h), d));
    } else {
        e = fsys_unsupported(h->kind);
    }
    return traced_path(e, "fsys_opendir(%s): %s\n", path);
}

// Returns entry when it was filled and null otherwise. Null with *eof set and no error is the
// normal end; an error also sets *eof on a served handle, so a loop on *eof stops either way. An
// error goes to *err, which the caller then owns, or is released when err is null.
fsys_dirent *fsys_readdir(fsys_handle *h, intptr_t dir, fsys_dirent *entry, int *eof, errinfo **err)
{
    int end = 0;
    if (eof != nullptr) *eof = 0;
    if (err != nullptr) *err = nullptr;
    errinfo *e = nullptr;
    fsys_dirent *res = nullptr;
    if (!served(h)) {
        e = fsys_unsupported(kind_of(h));
    } else if (is_nm(h)) {
        // A directory value of 0, as a failed fsys_opendir leaves it, reads as an empty directory
        // on the gateway and the appliance.
        if (dir == 0) {
            end = 1;
        } else {
            nmcl_dirent *ne = (nmcl_dirent *)xcalloc(1, sizeof *ne);
            e = bq_nmcl_readdir(nm_mount(h), (nmcl_dir *)dir, ne, &end);
            if (e != nullptr) {
                end = 1;
                // Printed here and also handed out through err, so a caller that prints what it
                // receives shows the message twice. The NFS and local roads don't print.
                err_print(e);
            } else if (end == 0) {
                // The gateway supplies just the inode number and the name. Without the clearing,
                // d_off and d_type would keep the values of the entry read before.
                memset(entry, 0, sizeof *entry);
                entry->d_ino = ne->d_ino;
                kp_strlcpy(entry->d_name, ne->d_name, sizeof entry->d_name);
                entry->d_reclen = (uint32_t)strlen(entry->d_name);
                res = entry;
            }
            free(ne);
        }
    } else if (is_zq(h->kind)) {
        if (dir == 0) {
            end = 1;
        } else {
            e = fsys_zq_readdir(h, dir, entry, &end);
            if (e != nullptr) {
                end = 1;
                err_print(e);
            } else if (end == 0) {
                res = entry;
            }
        }
    } else if (on_nfs(h)) {
        nfs_dirent_t ne;
        e = bq_nfs_readdir((nfs_dir_t *)dir, &ne, &end);
        if (e != nullptr) {
            end = 1;
        } else if (end == 0) {
            entry->d_ino = ne.d_ino;
            entry->d_off = ne.d_off;
            entry->d_type = ne.d_type;
            kp_strlcpy(entry->d_name, ne.d_name, sizeof entry->d_name);
            // Here, as for the gateway, the record length is the length of the name as stored,
            // after any cut to the size of d_name. The local road hands on the system's own record
            // length instead.
            entry->d_reclen = (uint32_t)strlen(entry->d_name);
            res = entry;
        }
    } else {
        // readdir returns null both at the end and on failure, and errno is the one way to tell
        // them apart, so it must be 0 before the call.
        errno = 0;
        struct dirent *de = readdir(((DIR *)dir));
        if (de == nullptr) {
            end = 1;
            if (errno != 0) e = sys_error();
        } else {
            entry->d_ino = de->d_ino;
            entry->d_off = (uint64_t)de->d_off;
            entry->d_type = de->d_type;
            kp_strlcpy(entry->d_name, de->d_name, sizeof entry->d_name);
            entry->d_reclen = de->d_reclen;
            res = entry;
        }
    }
    if (e != nullptr) {
        if (err != nullptr)
            *err = e;
        else
            err_free(e);
    }
    // For a handle that is not served *eof stays 0, so a loop must look at the null result or the
    // error as well and not at *eof alone.
    if (eof != nullptr && h != nullptr && (is_zq(h->kind) || h->kind == DEV_TYPE_AFTD || is_nm(h)))
        *eof = end;
    if (res == nullptr && trace_on()) debugprintf("%s() returned NULL\n", __func__);
    return res;
}

errinfo *fsys_closedir(fsys_handle *h, intptr_t dir)
{
    if (h == nullptr) return fsys_unsupported(0);
    errinfo *e = nullptr;
    if (is_zq(h->kind)) {
        e = fsys_zq_closedir(h, dir);
    } else if (h->kind == DEV_TYPE_AFTD && valid_aftd(h)) {
        // A local directory value of 0 is answered with EBADF and never reaches closedir, which
        // needs a valid stream.
        if (on_nfs(h))
            e = bq_nfs_closedir((nfs_dir_t *)dir);
        else if (dir == 0 || closedir((DIR *)dir) != 0)
            e = dir == 0 ? err_setstr(ERR_TYPE_SYSTEM, EBADF, strerror(EBADF)) : sys_error();
        if (e != nullptr) e = wrap(96170, e->code, "Cannot close directory: %s", e);
    } else if (is_nm(h)) {
        e = bq_nmcl_closedir(nm_mount(h), (nmcl_dir *)dir);
    } else {
        e = fsys_unsupported(h->kind);
    }
    return traced(e, "fsys_closedir(): %s\n");
}

// One descriptor call on every kind of device: the appliance, a file device
// over NFS or locally (a failure worded as msgid and form), the cloud gateway;
// any failure is traced with trace.
template <class Zq, class Nfs, class Local, class Nm>
static errinfo *on_fd(fsys_handle *h, int msgid, const char *form, const char *trace, Zq zq, Nfs nfs,
                      Local local, Nm nm)
{
    // Just the callable of the matching kind runs. The local one returns true for failure and must
    // leave errno as its system call set it, because sys_error reads it next. File-device errors
    // get the operation's wording with their code kept; appliance and gateway errors keep their
    // own text.
    if (h == nullptr) return fsys_unsupported(0);
    errinfo *e = nullptr;
    if (is_zq(h->kind)) {
        e = zq();
    } else if (h->kind == DEV_TYPE_AFTD && valid_aftd(h)) {
        if (on_nfs(h))
            e = nfs();
        else if (local())
            e = sys_error();
        if (e != nullptr) e = wrap(msgid, e->code, form, e);
    } else if (is_nm(h)) {
        e = nm(nm_mount(h));
    } else {
        e = fsys_unsupported(h->kind);
    }
    return traced(e, trace);
}

errinfo *fsys_fsync(fsys_handle *h, int fd)
{
    // The comparison with 0 turns the C convention, where 0 is success, into the "failed" answer
    // that on_fd expects from the local callable.
    return on_fd(
        h, 96173, "Cannot sync file: %s", "fsys_fsync(): %s\n", [&] { return fsys_zq_fsync(h, fd); },
        [&] { return bq_nfs_fsync(fd); }, [&] { return fsync(fd) != 0; },
        [&](void *m) { return bq_nmcl_fsync(m, fd); });
}

errinfo *fsys_ftruncate(fsys_handle *h, int fd, int64_t length)
{
    return on_fd(
        h, 96174, "Cannot truncate file: %s", "fsys_ftruncate(): %s\n",
        [&] { return fsys_zq_ftruncate(h, fd, length); }, [&] { return bq_nfs_ftruncate(fd, length); },
        [&] { return ftruncate(fd, length) != 0; },
        [&](void *m) { return bq_nmcl_ftruncate(m, fd, (uint64_t)length); });
}

errinfo *fsys_fstat(fsys_handle *h, int fd, kpstat *st)
{
    return on_fd(
        h, 96166, "Cannot obtain information for file: %s.\n", "fsys_fstat(): %s\n",
        [&] { return fsys_zq_fstat(h, fd, st); }, [&] { return bq_nfs_fstat(fd, st); },
        [&] { return kp_fstat(fd, st) != 0; }, [&](void *m) { return bq_nmcl_fstat(m, fd, st); });
}

// Paths on the storage side use '/' on each kind of device, whatever the client's namespace says.
// Paths of the client itself go by bxr_dirsep.
char fsys_get_dir_sep(void)
{
    return '/';
}

/* ---- path operations: every kind ---- */

static bool zq_ok(fsys_handle *h)
{
    // Stricter than is_zq: the record has to be present too. The path operations read it, for the
    // connection number or the read-only mark.
    return h != nullptr && is_zq(h->kind) && h->info != nullptr;
}

static bool aftd_ok(fsys_handle *h)
{
    return h != nullptr && h->kind == DEV_TYPE_AFTD && h->info != nullptr;
}

static errinfo *not_served(fsys_handle *h)
{
    return fsys_unsupported(kind_of(h));
}

// The read-only refusal of kinds 1 and 5, returned as the operation's result; kind 3 is not refused.
static errinfo *zq_refuse_write(fsys_handle *h)
{
    if (h->kind == DEV_TYPE_ZQ_EXT || ((zqinfo *)h->info)->read_only == 0) return nullptr;
    return msg_create(184065, 55170,
                      "Write operations and delete operations to this device are not supported.");
}

// A local call's failure as an errinfo, errno kept as its number.
static errinfo *local_result(int failed)
{
    return failed ? sys_error() : nullptr;
}

// The file-device wrapping of e (code: e's own); the status messages show a null or empty path as '?'.
static errinfo *aftd_wrap(errinfo *e, int msgid, const char *form, const char *path, bool question = false)
{
    // Takes ownership of the error and frees it after the new message was built, so callers must
    // go on with the result and drop the old pointer. Null passes straight through, which lets
    // callers wrap without first testing for success.
    if (e == nullptr) return nullptr;
    const char *shown = path != nullptr ? path : "<NULL>";
    if (question && (path == nullptr || *path == '\0')) shown = "?";
    errinfo *w = msg_create(msgid, e->code, form, STX_KIND_PATH, shown, STX_KIND_ERRINFO, e);
    err_free(e);
    return w;
}

// Has the ownership rule of aftd_wrap. The mode is shown in decimal, so a permission of octal 640
// appears as 416.
static errinfo *aftd_wrap_mode(errinfo *e, int msgid, const char *form, const char *path, int mode)
{
    if (e == nullptr) return nullptr;
    errinfo *w = msg_create(msgid, e->code, form, STX_KIND_PATH, path != nullptr ? path : "<NULL>",
                            STX_KIND_INT, inttostr(mode), STX_KIND_ERRINFO, e);
    err_free(e);
    return w;
}

// One path call on every kind of device: the appliance (a call that writes is
// refused on a read-only handle), a file device over NFS or locally as the
// device's user (its failure worded by wrap), the cloud gateway; any failure is
// traced with form.
template <class Zq, class Nfs, class Local, class Nm, class Wrap>
static errinfo *on_path(fsys_handle *h, bool writes, const char *path, const char *form, Zq zq, Nfs nfs,
                        Local local, Nm nm, Wrap wrap)
{
    errinfo *e = nullptr;
    if (zq_ok(h)) {
        // The refusal becomes the result and the appliance call is skipped. The writes flag has no
        // effect on the other kinds, which leave the decision to the device.
        if (writes) e = zq_refuse_write(h);
        if (e == nullptr) e = zq();
    } else if (aftd_ok(h)) {
        if (on_nfs(h)) {
            e = nfs(aftd(h)->nfs_cd);
        } else {
            as_user u(aftd(h));
            // Built while the impersonation is still active, so errno is read before the switch
            // back could change it.
            e = local_result(path == nullptr || local());
        }
        // Called on success too, so a wrapper passed in has to accept null, as aftd_wrap and
        // aftd_wrap_mode do.
        e = wrap(e);
    } else if (is_nm(h)) {
        e = nm(nm_mount(h));
    } else {
        e = not_served(h);
    }
    return traced_path(e, form, path);
}

errinfo *fsys_stat(fsys_handle *h, const char *path, kpstat *st)
{
    return on_path(
        h, false, path, "fsys_stat(%s): %s\n", [&] { return fsys_zq_stat(h, path, st); },
        [&](auto cd) { return bq_nfs_stat(cd, path, st); }, [&] { return kp_stat(path, st) != 0; },
        [&](void *m) { return bq_nmcl_stat(m, path, st); },
        [&](errinfo *e) {
            return aftd_wrap(e, 96165, "Cannot obtain information for file '%s': %s", path, true);
        });
}

// The appliance and gateway calls are not given the path: their figures describe the connected
// unit or mount, and the path serves just the trace. On a file device the figures are those of the
// file system that holds the path.
errinfo *fsys_statvfs(fsys_handle *h, const char *path, kpstatvfs *st)
{
    errinfo *e = nullptr;
    if (h != nullptr &&
        (h->kind == DEV_TYPE_ZQ || h->kind == DEV_TYPE_ZQ_EXT || h->kind == DEV_TYPE_ZQ_CLONE) &&
        h->info != nullptr) {
        e = bq_zqcl_statfs(((zqinfo *)h->info)->cd, st);
    } else if (h != nullptr && h->kind == DEV_TYPE_AFTD && valid_aftd(h)) {
        aftdinfo *a = aftd(h);
        if (on_nfs(h)) {
            e = bq_nfs_statfs(a->nfs_cd, path, st);
        } else {
            as_user u(a);
            if (path == nullptr || kp_statvfs(path, st) != 0) e = sys_error();
        }
        if (e != nullptr) {
            errinfo *w =
                msg_create(96164, e->code, "Cannot obtain information for file '%s': %s", STX_KIND_PATH,
                           path != nullptr && *path != '\0' ? path : "?", STX_KIND_ERRINFO, e);
            err_free(e);
            e = w;
        }
    } else if (is_nm(h)) {
        e = bq_nmcl_statfs(nm_mount(h), st);
    } else {
        e = not_served(h);
    }
    return traced_path(e, "fsys_statvfs(%s): %s\n", path);
}

/* fsync_needed's process-wide answers: one save stream per process uses them. */
static int Fsync_path_remote = -1; /* -1 until the first call asked bxr_rpath */
static int Fsync_plenty;           /* the last check found plenty of space */

// Returns 1 when the caller should sync now. It gives 0 for missing arguments, for a file that is
// not on a remote mount, and while free space is plentiful. Calls inside the waiting time repeat
// the last answer without asking the file system. *lastcheck belongs to the caller and has to be 0
// at the first call for a file.
int fsync_needed(fsys_handle *h, const char *path, uint64_t *lastcheck, int *lowspace, uint32_t *remote,
                 uint64_t *freeblocks)
{
    if (h == nullptr || path == nullptr || *path == '\0' || lastcheck == nullptr || lowspace == nullptr ||
        remote == nullptr || freeblocks == nullptr)
        return 0;
    *lowspace = 0;
    // After plenty of space was found the next check may wait 2 seconds, otherwise 1. With plenty
    // found at second 100, a call at 101 answers 0 unasked and a call at 102 looks again.
    uint64_t interval = Fsync_plenty ? 2 : 1;
    uint64_t now = (uint64_t)svc_time();
    if (*lastcheck == 0) {
        // bxr_rpath gets a private copy because it takes the address of the pointer and may
        // replace it. A replaced pointer is freed, and the test against copy keeps the stack
        // buffer away from free.
        char copy[FSYS_NAME_MAX];
        kp_strlcpy(copy, path, sizeof copy);
        char *asked = copy;
        int r = bxr_rpath(&asked, nullptr, 0);
        if (asked != copy) free(asked);
        Fsync_path_remote = r == 1;
        *remote = r == 1;
        *lastcheck = now - interval;
    }
    // A first call for a remote path has set *lastcheck back by one interval above, so it passes
    // the time test below and looks at the free space in the same call.
    if (Fsync_path_remote != 1) return 0;
    if (now - *lastcheck < interval) return Fsync_plenty ? 0 : 1;
    // Cleared before the question is put, so when the file system can't answer, the state is "not
    // plenty": this call asks for a sync and the next check comes after 1 second.
    Fsync_plenty = 0;
    kpstatvfs st;
    memset(&st, 0, sizeof st);
    errinfo *e = fsys_statvfs(h, path, &st);
    *lastcheck = now;
    if (e != nullptr) {
        err_free(e);
        return 1;
    }
    *freeblocks = st.f_bavail;
    // A fragment size of 0 would divide by zero, so it counts as 1. With 4096-byte fragments the
    // limit for plenty is 512000 free blocks and the one for low space 51200.
    uint64_t frag = st.f_frsize != 0 ? st.f_frsize : 1;
    Fsync_plenty = st.f_bavail > 2097152000ULL / frag;
    // Uses the interval chosen before this check, so low space is reported when the check before
    // had not found plenty. A sudden fall from plenty to low gives 1 with *lowspace 0 now, and
    // *lowspace is set by the next check.
    if (interval == 1 && st.f_bavail < 209715200ULL / frag) *lowspace = 1;
    return Fsync_plenty ? 0 : 1;
}

errinfo *fsys_access(fsys_handle *h, const char *path, int mode)
{
    return on_path(
        h, false, path, "fsys_access(%s): %s\n", [&] { return fsys_zq_access(h, path, mode); },
        [&](auto cd) { return bq_nfs_access(cd, path, mode); }, [&] { return kp_access(path, mode) != 0; },
        [&](void *m) { return bq_nmcl_access(m, path, mode); },
        [&](errinfo *e) {
            return aftd_wrap_mode(e, 96175, "Cannot access file '%s' by mode %d: %s", path, mode);
        });
}

errinfo *fsys_unlink(fsys_handle *h, const char *path)
{
    return on_path(
        h, true, path, "fsys_unlink(%s): %s\n", [&] { return fsys_zq_unlink(h, path); },
        [&](auto cd) { return bq_nfs_unlink(cd, path); }, [&] { return unlink(path) != 0; },
        [&](void *m) { return bq_nmcl_unlink(m, path); },
        [&](errinfo *e) { return aftd_wrap(e, 96171, "Cannot delete file '%s': %s", path); });
}

// Status and deletion are one request on each kind of device, so the caller gets the data of the
// file it removed. A failure of the status part is also worded as a failed deletion. How a missing
// file is answered is left to the called routine through missing_ok.
errinfo *fsys_stat_unlink(fsys_handle *h, const char *path, kpstat *st, int missing_ok)
{
    return on_path(
        h, true, path, "fsys_stat_unlink(%s): %s\n",
        [&] { return fsys_zq_stat_unlink(h, path, st, missing_ok); },
        [&](auto cd) { return bq_nfs_stat_unlink(cd, path, st, missing_ok); },
        [&] { return kp_stat_unlink(path, st, missing_ok) != 0; },
        [&](void *m) { return bq_nmcl_stat_unlink(m, path, st, missing_ok); },
        [&](errinfo *e) { return aftd_wrap(e, 96171, "Cannot delete file '%s': %s", path); });
}

// Written out and not passed to on_path because its message and trace name two paths. Both names
// are resolved on the same handle, so a file can't be moved between devices this way.
errinfo *fsys_rename(fsys_handle *h, const char *from, const char *to)
{
    errinfo *e = nullptr;
    if (zq_ok(h)) {
        e = fsys_zq_rename(h, from, to);
    } else if (aftd_ok(h)) {
        if (on_nfs(h)) {
            e = bq_nfs_rename(aftd(h)->nfs_cd, from, to);
        } else {
            as_user u(aftd(h));
            e = local_result(from == nullptr || to == nullptr || kp_rename(from, to) != 0);
        }
        if (e != nullptr) {
            errinfo *w = msg_create(96179, e->code, "Cannot rename file '%s' to '%s': %s", STX_KIND_PATH,
                                    from != nullptr ? from : "<NULL>", STX_KIND_PATH,
                                    to != nullptr ? to : "<NULL>", STX_KIND_ERRINFO, e);
            err_free(e);
            e = w;
        }
    } else if (is_nm(h)) {
        e = bq_nmcl_rename(nm_mount(h), from, to);
    } else {
        e = not_served(h);
    }
    if (e != nullptr && trace_on())
        debugprintf("%s(%s, %s): %s\n", __func__, from != nullptr ? from : "<NULL>",
                    to != nullptr ? to : "<NULL>", e->text != nullptr ? e->text : "");
    return e;
}

errinfo *fsys_mkdir(fsys_handle *h, const char *path, mode_t mode)
{
    return on_path(
        h, false, path, "fsys_mkdir(%s): %s\n", [&] { return fsys_zq_mkdir(h, path, mode); },
        [&](auto cd) { return bq_nfs_mkdir(cd, path, mode); }, [&] { return mkdir(path, mode) != 0; },
        [&](void *m) { return bq_nmcl_mkdir(m, path, mode); },
        [&](errinfo *e) { return aftd_wrap(e, 96172, "Cannot make directory '%s': %s", path); });
}

// kp_mkdirpath reports success as 1, unlike mkdir with its 0, hence the different test. The trace
// text names fsys_mkdir, so both operations look alike in a trace.
errinfo *fsys_mkdirpath(fsys_handle *h, const char *path, mode_t mode)
{
    return on_path(
        h, false, path, "fsys_mkdir(%s): %s\n", [&] { return fsys_zq_mkdirpath(h, path, mode); },
        [&](auto cd) { return bq_nfs_mkdirpath(cd, path, mode); },
        [&] { return kp_mkdirpath(path, mode) != 1; },
        [&](void *m) { return bq_nmcl_mkdirpath(m, path, mode); },
        [&](errinfo *e) { return aftd_wrap(e, 96172, "Cannot make directory '%s': %s", path); });
}

// On a local file device this is rmdir, which refuses a directory that still has entries;
// fsys_remove_path is the call for a path with contents.
errinfo *fsys_rmdir(fsys_handle *h, const char *path)
{
    return on_path(
        h, true, path, "fsys_rmdir(%s): %s\n", [&] { return fsys_zq_rmdir(h, path); },
        [&](auto cd) { return bq_nfs_rmdir(cd, path); }, [&] { return rmdir(path) != 0; },
        [&](void *m) { return bq_nmcl_rmdir(m, path); },
        [&](errinfo *e) { return aftd_wrap(e, 96176, "Cannot remove directory '%s': %s", path); });
}

errinfo *fsys_remove_path(fsys_handle *h, const char *path)
{
    errinfo *e = nullptr;
    if (zq_ok(h)) {
        e = fsys_zq_remove_path(h, path);
    } else if (aftd_ok(h)) {
        if (on_nfs(h)) {
            e = bq_nfs_remove_path(aftd(h)->nfs_cd, path);
        } else if (path == nullptr) {
            // No system call has failed at this point, so errno is set by hand for sys_error to
            // pick up.
            errno = EINVAL;
            e = sys_error();
        } else {
            as_user u(aftd(h));
            // Returns an errinfo of its own, so unlike the other local calls it is not turned into
            // one from errno, and no file-device wording is added.
            e = kp_remove_path(path);
        }
    } else if (is_nm(h)) {
        e = bq_nmcl_remove_path(nm_mount(h), path);
    } else {
        e = not_served(h);
    }
    return traced_path(e, "fsys_remove_path(%s): %s\n", path);
}

errinfo *fsys_chmod(fsys_handle *h, const char *path, mode_t mode)
{
    return on_path(
        h, true, path, "fsys_chmod(%s): %s\n", [&] { return fsys_zq_chmod(h, path, mode); },
        [&](auto cd) { return bq_nfs_chmod(cd, path, mode); }, [&] { return chmod(path, mode) != 0; },
        [&](void *m) { return bq_nmcl_chmod(m, path, mode); },
        [&](errinfo *e) {
            return aftd_wrap_mode(e, 96177, "Cannot change permission for file '%s' by mode %d: %s", path,
                                  (int)mode);
        });
}

errinfo *fsys_chown(fsys_handle *h, const char *path, const uid_t *uid, const gid_t *gid)
{
    // Appliance and gateway keep no owners of their own: nothing to do.
    if (zq_ok(h) || (h != nullptr && h->kind == DEV_TYPE_NM && h->info != nullptr)) return nullptr;
    if (!aftd_ok(h)) return traced_path(not_served(h), "fsys_chown(%s): %s\n", path);
    // A null pointer becomes -1, which chown takes as "leave this one unchanged": with uid null
    // and gid 100 just the group changes.
    int u = uid != nullptr ? (int)*uid : -1;
    int g = gid != nullptr ? (int)*gid : -1;
    errinfo *e = nullptr;
    if (on_nfs(h))
        e = bq_nfs_chown(aftd(h)->nfs_cd, path, u, g);
    else // the owner change needs the agent's own rights, never the record's user
        e = local_result(path == nullptr || chown(path, (uid_t)u, (gid_t)g) != 0);
    e = aftd_wrap(e, 96178, "Cannot change the owner of file '%s': %s", path);
    return traced_path(e, "fsys_chown(%s): %s\n", path);
}

// Works on the appliance kinds alone; a file device and the gateway get the unsupported error.
// Without times both stamps take one reading of the clock, so they are equal.
errinfo *fsys_utime(fsys_handle *h, const char *path, const struct utimbuf *times)
{
    errinfo *e = nullptr;
    if (zq_ok(h)) {
        int64_t now = (int64_t)time(nullptr);
        e = fsys_zq_utime(h, path, times != nullptr ? (int64_t)times->actime : now,
                          times != nullptr ? (int64_t)times->modtime : now);
    } else {
        e = not_served(h);
    }
    return traced_path(e, "fsys_utime(%s): %s\n", path);
}

int fsys_diskusage(fsys_handle *h, const char *path, uint64_t *total)
{
    uint64_t sum = 0;
    errinfo *e = nullptr;
    if (zq_ok(h)) {
        e = fsys_zq_diskusage(h, path, &sum);
    } else if (aftd_ok(h)) {
        if (on_nfs(h)) {
            e = bq_nfs_diskusage(aftd(h)->nfs_cd, path, &sum);
        } else {
            if (path == nullptr) return -1;
            as_user u(aftd(h));
            // The local tree total answers as it is.
            int r = kp_diskusage(path, &sum);
            // The sum is stored whatever the result is, so the caller must look at the result
            // before using it. On the other roads *total is left alone after a failure.
            if (total != nullptr) *total = sum;
            return r;
        }
    } else if (is_nm(h)) {
        e = bq_nmcl_diskusage(nm_mount(h), path, &sum);
    } else {
        return -1;
    }
    // The error ends here: it is shown at debug level and released, and the caller sees -1.
    if (e != nullptr) {
        if (Debug > 0 || (KpTrace & 1) != 0)
            debugprintf("Unable to get disk utilization for '%s': %s\n", path != nullptr ? path : "<NULL>",
                        e->text != nullptr ? e->text : "");
        err_free(e);
        return -1;
    }
    if (total != nullptr) *total = sum;
    return 0;
}

// Null means that the path is acceptable. Kind 1 has the path itself checked. A local file device
// passes at once, and an NFS one passes with a server name or a connection number other than -1:
// an empty name with connection 4 is accepted, an empty name with -1 gives error 10019.
errinfo *fsys_valid_dirsep(fsys_handle *h, const char *path)
{
    if (h != nullptr && h->kind == DEV_TYPE_ZQ && h->info != nullptr) return valid_zq_disk_path(path);
    if (!aftd_ok(h)) return not_served(h);
    aftdinfo *a = aftd(h);
    if (!on_nfs(h)) return nullptr;
    if ((a->nfs_server != nullptr && *a->nfs_server != '\0') || a->nfs_cd != -1) return nullptr;
    return msg_create(96180, 10019, "Path '%s' does not reside on an NFS server.", STX_KIND_PATH,
                      path != nullptr ? path : "<NULL>");
}

errinfo *fsys_comp_stat(fsys_handle *h, int fd, fsys_compstat *out)
{
    memset(out, 0, sizeof *out);
    errinfo *e = nullptr;
    // Kind 5 is turned away although its record is present; it and the other refused handles get
    // the unsupported error with out left all zero.
    if (zq_ok(h) && h->kind != DEV_TYPE_ZQ_CLONE) {
        uint64_t v[3];
        e = fsys_zq_comp_stat(h, fd, v);
        out->total[0] = v[0];
        out->total[1] = v[1];
        out->total[2] = v[2];
    } else {
        e = not_served(h);
    }
    return traced(e, "fsys_comp_stat(): %s\n");
}

errinfo *fsys_write_stat(fsys_handle *h, int fd, uint64_t *total)
{
    *total = 0;
    errinfo *e = zq_ok(h) && h->kind != DEV_TYPE_ZQ_CLONE ? fsys_zq_write_stat(h, fd, total) : not_served(h);
    return traced(e, "fsys_write_stat(): %s\n");
}

errinfo *fsys_get_capability(fsys_handle *h, uint32_t *capability)
{
    *capability = 0;
    if (zq_ok(h)) return fsys_zq_get_capability(h, capability);
    errinfo *e = not_served(h);
    // Printed and also returned, unlike most operations here. The caller still owns the error and
    // has to release it, but need not print it again.
    err_print(e);
    return e;
}

errinfo *fsys_get_storage_unit_stream_counts(fsys_handle *h, const char *storage_unit,
                                             zqcl_su_stream_counts *counts)
{
    memset(counts, 0, sizeof *counts);
    if (zq_ok(h)) return fsys_zq_su_stream_counts(h, storage_unit, counts);
    errinfo *e = not_served(h);
    err_print(e);
    return e;
}

// Extended attributes are served on kinds 1 and 5 only.
static bool xattr_kind(fsys_handle *h)
{
    return zq_ok(h) && h->kind != DEV_TYPE_ZQ_EXT;
}

errinfo *fsys_get_file_xattr_by_pathname(fsys_handle *h, const char *path, const char *name, char *buf,
                                         size_t size)
{
    errinfo *e = xattr_kind(h) ? fsys_zq_get_xattr(h, path, name, buf, size) : not_served(h);
    return traced_path(e, "fsys_get_file_xattr_by_pathname(%s): %s\n", path);
}

errinfo *fsys_set_file_xattr_by_pathname(fsys_handle *h, const char *path, const char *name,
                                         const void *value, size_t length)
{
    errinfo *e = xattr_kind(h) ? fsys_zq_set_xattr(h, path, name, value, length) : not_served(h);
    return traced_path(e, "fsys_set_file_xattr_by_pathname(%s): %s\n", path);
}

// A target that already existed was not made by the failed clone or copy: it is not ours to remove.
static bool target_existed(const errinfo *e)
{
    // The remainder 17 is EEXIST on Linux: code 15017 gives true, while a code outside 10000 to
    // 19999 gives false whatever its last digits are.
    return e != nullptr && e->code >= 10000 && e->code <= 19999 && e->code % 1000 == 17;
}

// Whether dst is there before a clone or copy: only a target the failed call
// made is removed, never one that was there (an overwrite may fail before it
// touches it). An answer other than "not found" counts as there.
static bool target_there(fsys_handle *h, const char *dst)
{
    kpstat st;
    errinfo *e = fsys_stat(h, dst, &st);
    // Evaluated before the error is released. Code 15002 holds ENOENT and means missing; success
    // or any other failure, such as 15013 for no permission, counts as present, which keeps the
    // target from being removed.
    bool missing = e != nullptr && e->code >= 10000 && e->code <= 19999 && e->code % 1000 == ENOENT;
    err_free(e);
    return !missing;
}

errinfo *fsys_file_clone(fsys_handle *h, const char *src, const char *dst, int flags)
{
    // Nothing is cloned for a file device and yet null is returned, so for such a handle null
    // doesn't show that dst exists.
    if (aftd_ok(h)) return nullptr;
    errinfo *e = nullptr;
    bool there = false;
    if (zq_ok(h)) {
        // Has to be asked before the clone starts: afterwards a partial target of the failed call
        // could not be told from a file that was there already.
        there = target_there(h, dst);
        if (Debug > 0 || (KpTrace & 1) != 0)
            debugprintf("Calling bq_zqcl_clone for target '%s'.\n", dst != nullptr ? dst : "");
        e = h->kind == DEV_TYPE_ZQ_CLONE ? not_served(h) : fsys_zq_clone(h, src, dst, flags);
    } else if (is_nm(h)) {
        // The gateway refuses clones before anything is written: a target of that name is not the clone's.
        return bq_nmcl_clone(nm_mount(h), src, dst);
    } else {
        return not_served(h);
    }
    // A failed clone leaves no partial target behind.
    if (e != nullptr && !there && !target_existed(e)) err_free(fsys_unlink(h, dst));
    return e;
}

// The counterpart of fsys_file_clone for kind 5, which that function turns away. Each other kind,
// and a null handle, gets an error that names the kind.
errinfo *fsys_file_clone_with_flags(fsys_handle *h, const char *src, const char *dst, uint32_t flags,
                                    uint64_t value)
{
    if (h != nullptr && h->kind == DEV_TYPE_ZQ_CLONE && h->info != nullptr)
        return fsys_zq_clone_with_flags(h, src, dst, flags, value);
    return msg_create(163811, 52170,
                      "The 'fsys_file_clone_with_flags' functionality does not support the device type '%s'.",
                      STX_KIND_TEXT, fsys_kind_name(kind_of(h)));
}

// Copies between two file devices in blocks of 8192 bytes; *made 1 once both files are open.
static errinfo *aftd_copy(fsys_handle *from, fsys_handle *to, const char *src, const char *dst, int *made)
{
    *made = 0;
    int in = -1, out = -1;
    errinfo *e = fsys_open(from, src, O_RDONLY, 0640, 0, &in);
    if (e != nullptr) return e;
    // A target that is the source itself would be truncated before it is read, and then unlinked.
    kpstat ss, ts;
    errinfo *se = fsys_fstat(from, in, &ss);
    errinfo *te = se == nullptr ? fsys_stat(to, dst, &ts) : nullptr;
    // Device and inode number together identify a file, so a second name or a link to the source
    // is found as well. If either status call fails, usually because dst doesn't exist yet, the
    // files count as different.
    bool same =
        se == nullptr && te == nullptr && ss.st.st_dev == ts.st.st_dev && ss.st.st_ino == ts.st.st_ino;
    err_free(se);
    err_free(te);
    if (same) {
        err_free(fsys_close(from, in));
        return msg_create(86770, EINVAL + 15000, "Cannot write to file '%s': %s", STX_KIND_PATH, dst,
                          STX_KIND_ERRTEXT, "the target is the source file itself");
    }
    // O_TRUNC empties an existing target at once, so the same-file test has to stand before this
    // line. If the open fails, *made stays 0 and the caller leaves the target alone.
    e = fsys_open(to, dst, O_WRONLY | O_CREAT | O_TRUNC, 0640, 0, &out);
    if (e != nullptr) {
        err_free(fsys_close(from, in));
        return e;
    }
    *made = 1;
    char *buf = (char *)xmalloc(8192);
    int64_t at = 0;
    // Both sides use the same explicit offset. A file of 20000 bytes goes over as 8192, 8192 and
    // 3616 bytes, and the fourth read returns 0 and ends the loop with e still null.
    for (;;) {
        int64_t got = 0;
        e = fsys_read(from, in, buf, 8192, at, &got);
        // A read failure is the copy's failure, never a short target reported as copied.
        if (e != nullptr || got <= 0) break;
        int put = fsys_write(to, out, buf, (int)got, at);
        if (put != (int)got) {
            // A short write sets no errno, and a failed NFS write may leave it 0, so both are
            // reported as EIO with code 15005. A failure with a real errno keeps it.
            int en = put < 0 && errno != 0 ? errno : EIO;
            e = msg_create(86770, en + 15000, "Cannot write to file '%s': %s", STX_KIND_PATH,
                           dst != nullptr ? dst : "<NULL>", STX_KIND_ERRTEXT, strerror(en));
            break;
        }
        at += got;
    }
    free(buf);
    // Both files are closed on success and on failure. The source was just read, so its close
    // result is dropped.
    errinfo *c = fsys_close(to, out);
    err_free(fsys_close(from, in));
    // A close of the target that fails may have lost its last writes.
    if (e == nullptr)
        e = c;
    else
        err_free(c);
    return e;
}

errinfo *fsys_file_copy(fsys_handle *from, fsys_handle *to, const char *src, const char *dst)
{
    int fk = from != nullptr && from->info != nullptr ? from->kind : 0;
    int tk = to != nullptr && to->info != nullptr ? to->kind : 0;
    // Starts at 1 and is set by the copy routine called below; it decides whether the cleanup at
    // the end may remove the target.
    int started = 1;
    errinfo *e = nullptr;
    // Asked for the kinds whose copy can create a target, and before it starts. For other pairs it
    // stays false without a request to the device.
    bool there = (fk == tk && (fk == DEV_TYPE_ZQ || fk == DEV_TYPE_ZQ_EXT || fk == DEV_TYPE_AFTD)) &&
                 target_there(to, dst);
    if (fk == tk && (fk == DEV_TYPE_ZQ || fk == DEV_TYPE_ZQ_EXT)) {
        // Kind 3 borrows as its owner when pooled: a copy that could never start must not unlink the target.
        e = fsys_zq_copy(from, to, src, dst, &started);
    } else if (fk == tk && fk == DEV_TYPE_NM && is_nm(from) && is_nm(to)) {
        // The gateway offers no copy between mounts: refused before anything is written, so the
        // target (maybe someone else's file) stays.
        e = bq_nmcl_copyfile(nm_mount(from), src, dst);
        started = 0;
    } else if (fk == tk && fk == DEV_TYPE_AFTD) {
        e = aftd_copy(from, to, src, dst, &started);
    } else {
        // Reached for two different kinds, for kind 5, for a gateway without a mount and for a
        // handle without a record. Nothing was created, so it returns past the cleanup.
        return msg_create(75656, 55170,
                          "copying from device type `%s' to device type `%s' not supported by the `file "
                          "system wrapper' interface.",
                          STX_KIND_TEXT, fsys_kind_name(fk), STX_KIND_TEXT, fsys_kind_name(tk));
    }
    // A copy to a new name that breaks off with code 15028 has started set and there false, so the
    // partial file is removed. If the name existed before, the file stays, whatever the copy did
    // to it.
    if (e != nullptr && started && !there && !target_existed(e)) err_free(fsys_unlink(to, dst));
    return e;
}

errinfo *fsys_server_side_copy(fsys_handle *h, const char *src, const char *dst)
{
    // Null without any work: on the appliance and on file devices it doesn't mean that a copy was
    // made.
    if (zq_ok(h) || aftd_ok(h)) return nullptr;
    if (is_nm(h)) return bq_nmcl_copy_file(nm_mount(h), src, dst);
    return not_served(h);
}

errinfo *fsys_move_to_active_tier(fsys_handle *h, const char *path, const volatile int *cancel)
{
    if (!zq_ok(h)) return not_served(h);
    return zq_move_to_active_tier(h, path, cancel);
}

errinfo *fsys_get_file_storage_tier_location(fsys_handle *h, const char *path, int *location)
{
    *location = 0;
    if (!zq_ok(h)) return not_served(h);
    int capable = 0;
    errinfo *e = fsys_zq_tier_location(h, path, location, &capable);
    if (e != nullptr) return e;
    // The request itself succeeded, but the device has no tiers. For kind 1 that means the active
    // tier, location 1; kinds 3 and 5 get an error and *location stays as the call left it.
    if (!capable) {
        if (h->kind != DEV_TYPE_ZQ)
            return msg_create(
                164690, 5,
                "A Get File Storage Tier Location request occurred on an appliance that does not "
                "support Cloud Tiering.\n");
        // An older appliance without a cloud tier keeps everything on the active tier.
        *location = 1;
        if (Debug > 4 || (KpTrace & 16) != 0)
            debugprintf("%s: Older ZQ, no cloud tier capability.\n", __func__);
        return nullptr;
    }
    if (Debug > 0 || (KpTrace & 1) != 0)
        debugprintf("File %s is on %s tier.\n", path != nullptr ? path : "",
                    *location == 1   ? "Active"
                    : *location == 2 ? "Cloud"
                                     : "Not valid");
    return nullptr;
}

// Marking is repeatable on kinds 1 and 3: a file that is marked already counts as success. A
// device that can't do it answers without an error but with capable 0, and that is turned into an
// error here.
errinfo *fsys_mark_for_tier_movement(fsys_handle *h, const char *path)
{
    if (!zq_ok(h)) return not_served(h);
    int capable = 0;
    errinfo *e = fsys_zq_mark_for_tier(h, path, &capable);
    if (e == nullptr && !capable)
        return msg_create(
            164010, 5,
            "The 'fsys_mark_for_tier_movement' functionality does not support the device type '%s'.",
            STX_KIND_TEXT, fsys_kind_name(h->kind));
    // The code has to lie between 290000 and 299999 and end in 009: 290009 is taken as "already
    // marked", released and answered with null. Kind 5 is left out, so its caller receives that
    // error.
    if (h->kind != DEV_TYPE_ZQ_CLONE && e != nullptr && e->code >= 290000 && e->code <= 299999 &&
        e->code % 1000 == 9) {
        if (Debug > 2 || (KpTrace & 4) != 0)
            debugprintf("File '%s' was already marked for movement: '%s'\n", path != nullptr ? path : "",
                        e->text != nullptr ? e->text : "");
        err_free(e);
        return nullptr;
    }
    return e;
}
