/*
** Other platforms' sections on recover (backup-API streams, password
** protected data, the nested attribute-folder stream and three sections
** this platform cannot apply) and the save of a file's attribute folder.
*/
#include "bxr/libasm/asmforeign.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/dosattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmexternal.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmskip.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_fr.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Deals with stream sections that need special treatment on this platform, and carries a file's
// attribute folder as a save stream nested inside the file's own. Progress is kept in the
// asm_rcvfile between calls, because one backup-API stream or nested stream may span several
// sections. On recover, nested bytes go through a pipe to a child that runs asm_recover_stream. On
// save, the thread's state is swapped, asm_save runs with xattr_stream_flush as its output, and
// the state is put back. An empty section ends a nested stream.
const char *shown(const asm_rcvfile *rf)
{
    return rf->path != nullptr && *rf->path != '\0' ? rf->path : "./";
}

// form must hold a single %s, which name fills; the indication that comes back is freed here.
void report(int severity, int msgnum, const char *form, const char *name)
{
    err_free(job_report_indication(stderr, "libasm", severity, msgnum, form, STX_KIND_PATH, name));
}

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: bytes 10
// 02 00 00 (hex) give 528.
uint32_t le32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// A file without attributes counts as not being in backup-API form, so its data is taken as plain
// bytes.
bool backup_api(const asm_rcvfile *rf)
{
    const uca *u = rf->attrs;
    return u != nullptr && u->catype == UCA_NT && (u->u.nt.kpattr & KPATTR_BACKUP_API) != 0;
}

bool saved_folder(const asm_rcvfile *rf)
{
    const uca *u = rf->attrs;
    if (u == nullptr) return false;
    if (u->catype == UCA_NT)
        return (u->u.nt.ntattr & NTATTR_DIRECTORY) != 0 || (u->u.nt.kpattr & KPATTR_DIRECTORY) != 0;
    // The file type sits in the low byte, so 0x102 still tests as a folder.
    return (u->u.ux.ua.type & 0xffu) == 2;
}

/* Writes all of data to fd, retrying interrupted writes; 0, or an errno. */
int write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno; returning EIO keeps the loop from spinning without
        // progress.
        if (n <= 0) return n < 0 ? errno : EIO;
        data += n;
        len -= (size_t)n;
    }
    return 0;
}

// Reports the section and leaves the file's status and its remaining sections alone.
void unsupported(asm_rcvfile *rf, int msgnum, const char *form)
{
    err_free(job_report_indication(stderr, "libasm", 50, msgnum, form, STX_KIND_PATH, shown(rf),
                                   STX_KIND_ERRTEXT, strerror(ENOSYS)));
}

struct stream_note {
    uint32_t id;
    int msgnum;
    const char *text;
};
// A stream whose id is absent from this table is stepped over without a message.
const stream_note Skipped_streams[] = {
    {NT_STREAM_EA, 32230, "extended attribute data for %s is not valid on this platform, skipping"},
    {NT_STREAM_ALTERNATE, 32231, "alternate data for %s is not valid on this platform, skipping"},
    {NT_STREAM_PROPERTY, 32232, "object id data for %s is not valid on this platform, skipping"},
    {NT_STREAM_OBJECT_ID, 32232, "object id data for %s is not valid on this platform, skipping"},
    {NT_STREAM_REPARSE, 32233, "reparse point data for %s is not valid on this platform, skipping"},
    {NT_STREAM_SPARSE, 32234, "sparse block data for %s is not valid on this platform, skipping"},
};
} // namespace

/* ---- backup-API streams ---- */

void asdf_recover_ntdata(asm_rcvfile *rf, const char *body, uint32_t length)
{
    const bool api = backup_api(rf);
    // Backup-API streams are parsed and dropped below, so no bytes reach the file. The mark is set
    // before the folder test and therefore holds for folders too.
    if (api) rf->f.nodata = 1;
    if (saved_folder(rf)) return;
    if (!api) {
        for (uint32_t done = 0; done < length;) {
            // asm_write may accept part of the body; done and offset advance by what was taken, so
            // offset stays right even if a later write fails.
            ssize_t n = asm_write(&rf->f, body + done, length - done);
            if (n <= 0) {
                int e = n < 0 ? errno : EIO;
                err_free(job_report_indication(stderr, "libasm", 50, 43654, "Failed to write to %s: %s",
                                               STX_KIND_PATH, shown(rf), STX_KIND_ERRTEXT, strerror(e)));
                if (rf->f.status <= ASMFILE_WARNING) rf->f.status = ASMFILE_FAILED;
                return;
            }
            done += (uint32_t)n;
            rf->f.offset += (uint64_t)n;
        }
        return;
    }
    const unsigned char *p = (const unsigned char *)body;
    uint64_t left = length;
    while (left > 0) {
        // nt_stream_left holds the full size of the current stream, not what remains of it, and 0
        // means that a header comes next. nt_stream_done counts the bytes already passed, across
        // sections.
        if (rf->nt_stream_left == 0) {
            /* a header must lie whole within its section: anything else is a damaged stream */
            if (left < NT_STREAM_HEADER_SIZE || left - NT_STREAM_HEADER_SIZE < (uint64_t)le32(p + 16)) {
                report(50, 0, "Damaged backup-API stream header in %s; the rest of its data is skipped\n",
                       shown(rf));
                asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
                // Without a valid header there is no way to find where the next stream starts, so
                // the rest is given up.
                rf->skip_remainder = 1;
                return;
            }
            // The size is 64 bits wide, low word first: words 0 and 1 give 4294967296.
            uint64_t size = (uint64_t)le32(p + 8) | (uint64_t)le32(p + 12) << 32;
            uint32_t name = le32(p + 16);
            rf->nt_stream_type = le32(p);
            rf->nt_stream_left = size;
            rf->nt_stream_done = 0;
            if (KP_DEBUG_ON(1))
                debugprintf("decoding NT data, sid type:%d length:%s", (int)rf->nt_stream_type,
                            std::to_string(size).c_str());
            // The stream's name follows the header and is not used. The check above made sure that
            // both fit in left, so the subtraction cannot wrap.
            p += NT_STREAM_HEADER_SIZE + name;
            left -= NT_STREAM_HEADER_SIZE + (uint64_t)name;
            if (left == 0) return;
            if (size == 0) {
                /* an empty stream ends at once; the next bytes are the next header */
                rf->nt_stream_done = 0;
            }
        }
        // Example: a stream of 100 bytes, 40 of them already passed, has a rest of 60. A section
        // of 50 raises done to 90 and returns; one of 200 finishes the stream and leaves 140 bytes
        // that start with the next header.
        uint64_t rest = rf->nt_stream_left - rf->nt_stream_done;
        if (left < rest) {
            rf->nt_stream_done += left;
            return;
        }
        p += rest;
        left -= rest;
        rf->nt_stream_done = rf->nt_stream_left;
        rf->nt_stream_left = 0;
        // Reported when the stream's last byte has passed, so a stream spread over many sections
        // gives one message.
        for (const stream_note &s : Skipped_streams)
            if (s.id == rf->nt_stream_type) report(20, s.msgnum, s.text, shown(rf));
    }
}

/* ---- password-protected data ---- */

void asdf_recover_pwprotected(asm_rcvfile *rf, const char *, uint32_t)
{
    err_free(job_report_indication(stderr, "libasm", 20, 5101, "Can't recover password protected data"));
    rf->pwprotected = 1;
    rf->skip_remainder = 1;
    if (rf->f.fd >= 0) asm_close(rf->f.fd);
    // With -1 here the default write routine answers EBADF instead of reaching a descriptor number
    // that may be in use again.
    rf->f.fd = -1;
    asmfile_raise(&rf->f, ASMFILE_WARNING);
}

/* ---- sections this platform cannot apply ---- */

void asdf_recover_resource_fork(asm_rcvfile *rf, const char *, uint32_t)
{
    unsupported(rf, 128006, "Failed to recover resource fork for %s: %s\n");
}

void asdf_recover_catalog_info(asm_rcvfile *rf, const char *, uint32_t)
{
    unsupported(rf, 128007, "Failed to recover catalog information for %s: %s\n");
}

void asdf_recover_foreign_xattrs(asm_rcvfile *rf, const char *, uint32_t)
{
    unsupported(rf, 128008, "Failed to recover extended attributes for %s: %s\n");
}

/* ---- nested attribute-folder streams: recover ---- */

int open_xattr_folder(void)
{
    // Both callers take -1 as no folder: recover marks its state failed and swallows the stream,
    // save returns before it swaps the thread's asm_t.
    return -1; /* Linux keeps extended attributes without folders */
}

void xattr_recover_child(void *arg)
{
    xattr_rcv_state *s = (xattr_rcv_state *)arg;
    // Relative names in the nested stream must land inside the attribute folder, so it becomes the
    // working folder; its descriptor is not needed after that.
    if (fchdir(s->folder_fd) != 0) _exit(1);
    close(s->folder_fd);
    int64_t keep = s->read_fd;
    kp_closenstdfiles(&keep, 1);
    asm_t *t = get_asm_t_varp();
    asm_t *fresh = asm_t_create();
    /* the child owns a copy of the fresh state; the parent's stays as it was */
    *t = *fresh;
    // The members now belong to *t; zeroing the shell keeps asm_t_free from releasing what they
    // point to.
    memset(fresh, 0, sizeof *fresh);
    asm_t_free(fresh);
    // The record was copied by value, so the pointer has to be aimed at the reply inside this
    // copy.
    t->reply_ptr = &t->reply;
    t->mode = 'r';
    t->use_dot = 1;
    asm_set_cwd("./");
    t->overwrite_answer = 'Y';
    Vflag = 0;
    XDR x;
    if (!xdrfd_create(&x, s->read_fd, XDR_DECODE)) _exit(3);
    asm_rcv_ctx c = {};
    c.xdrs = &x;
    int r = asm_recover_stream(&c, nullptr);
    xdr_destroy(&x);
    close(s->read_fd);
    // _exit skips exit handlers and stdio flushing. A recover that ends with a warning also exits
    // with 5.
    _exit(r == ASMFILE_GOOD ? 0 : 5);
}

int xattr_recover_start(xattr_rcv_state *s)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    s->read_fd = fds[0];
    s->write_fd = fds[1];
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    regevent(SIGCHLD, &ign);
    // With SIGPIPE ignored, a write after the child has ended fails with EPIPE, which write_all
    // returns, instead of ending this process.
    regevent(SIGPIPE, &ign);
    kp_fd_set parent_close, child_close;
    KP_FD_ZERO(&parent_close);
    KP_FD_ZERO(&child_close);
    KP_FD_SET(fds[0], &parent_close);
    // If the child kept a copy of the write end, it would never see the end of the stream when the
    // parent closes its own.
    KP_FD_SET(fds[1], &child_close);
    s->child = spawnthread(xattr_recover_child, s, &parent_close, &child_close);
    if (s->child < 0) {
        /* the read end may be closed already; closing it again only fails */
        close(fds[0]);
        close(fds[1]);
        s->read_fd = s->write_fd = -1;
        return -1;
    }
    s->read_fd = -1;
    return s->write_fd;
}

void xattr_recover_drop(asm_rcvfile *rf)
{
    xattr_rcv_state *s = rf->xattr;
    if (s == nullptr) return;
    // The write end is closed before the wait: end of file on the pipe lets the child finish, and
    // waiting first could block both sides for good.
    if (s->write_fd >= 0) close(s->write_fd);
    if (s->folder_fd >= 0) close(s->folder_fd);
    if (s->child > 0) {
        int status = 0;
        waitchild(s->child, &status, 0); /* its outcome is not looked at */
    }
    free(s);
    rf->xattr = nullptr;
}

// The first section with data creates the state, later ones feed the child, and an empty one ends
// it. A failed state stays attached until then, so the rest of the stream is swallowed without
// another try.
void asdf_recover_xattr_folder(asm_rcvfile *rf, const char *body, uint32_t length)
{
    asm_t *t = get_asm_t_varp();
    if (t->xattr_unsupported) return;
    if (rf->xattr == nullptr) {
        if (length == 0) return;
        int fd = rf->f.fd, opened = -1;
        if (fd < 0) {
            fd = opened = asm_open(shown(rf), O_RDONLY, 0);
            if (fd < 0) return;
        }
        xattr_rcv_state *s = (xattr_rcv_state *)xcalloc(1, sizeof *s);
        // xcalloc leaves zeros, and 0 is a valid descriptor; -1 keeps xattr_recover_drop from
        // closing it.
        s->folder_fd = s->write_fd = s->read_fd = -1;
        s->child = -1;
        s->file = rf;
        rf->xattr = s;
        errno = 0;
        long enabled = fpathconf(fd, XATTR_PC_XATTR_ENABLED);
        // Saved at once, as the calls that follow may change errno.
        int err = errno;
        if (enabled > 0) s->folder_fd = open_xattr_folder();
        if (opened >= 0) asm_close(opened);
        // EINVAL means that the system does not know this query, so the thread remembers it and
        // later files return at the first test.
        if (enabled < 0 && err == EINVAL) {
            t->xattr_unsupported = 1;
            xattr_recover_drop(rf);
            return;
        }
        if (s->folder_fd < 0 || xattr_recover_start(s) < 0) {
            s->failed = 1;
            return;
        }
    }
    xattr_rcv_state *s = rf->xattr;
    if (length == 0) {
        xattr_recover_drop(rf);
        return;
    }
    if (s->failed) return;
    int e = write_all(s->write_fd, body, length);
    if (e != 0) {
        msg_print(87726, 12000 + e, MSG_DEST_STDERR,
                  "Cannot write to Solaris Extended Attributes of file '%s': %s\n", STX_KIND_PATH, shown(rf),
                  STX_KIND_ERRTEXT, strerror(e));
        asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
        // The state is marked, not dropped: without it the next section would start a new child in
        // the middle of the stream.
        s->failed = 1;
    }
}

/* ---- nested attribute-folder streams: save ---- */

namespace
{
/* The nested save running on this thread (one at a time: attribute folders hold no folders). */
struct xattr_writer {
    XDR *outer;    /* the file's save stream */
    asmfile *file; /* the file the folder belongs to */
    char *buffer;  /* section room in front, then XATTR_SECTION_MAX bytes */
    int status;    /* 3, or 5 after a failed section write */
    int closing;   /* the next flush writes the closing section even when empty */
};
// xattr_stream_flush finds its state here, not in its arguments.
thread_local xattr_writer *Writer;

/* Room for the section and frame headers in front of the nested stream's bytes. */
const unsigned Xattr_front = 64;
} // namespace

// Writes the filled chunk as one section of the outer stream and hands back the same buffer for
// the next. A null chunk counts as 0 bytes, so before closing it just obtains the buffer. Failure
// is a null result with all bits set in *count.
char *xattr_stream_flush(XDR *, char *chunk, unsigned int *count, const char *, unsigned int)
{
    xattr_writer *w = Writer;
    if (w == nullptr) {
        *count = (unsigned int)-1;
        return nullptr;
    }
    unsigned int n = chunk != nullptr ? *count : 0;
    /* the chunk is the writer's own buffer, so its bytes already sit behind the header room */
    if ((n > 0 || w->closing) && !asdf_output_section(w->outer, w->buffer + Xattr_front, n,
                                                      ASDF_TYPEVERS(0x55, 0), w->file, nullptr)) {
        w->status = ASMFILE_FAILED;
        *count = (unsigned int)-1;
        return nullptr;
    }
    *count = XATTR_SECTION_MAX;
    return w->buffer + Xattr_front;
}

// The working folder, the thread's asm_t, the save hooks and Writer are switched for the nested
// run, and all of them must be restored before returning.
void xattr_save_folder(asm_sv *sv, uca *u, asmfile *f)
{
    asm_t *t = sv->ctx != nullptr && sv->ctx->asmt != nullptr ? sv->ctx->asmt : get_asm_t_varp();
    if (t->xattr_unsupported || u == nullptr || CA(is_hardlink)(u) || t->estimate || t->nosave ||
        asm_ext_opts()->noaction || t->first_layout)
        return;
    if (u->catype == UCA_UNIX && (u->u.ux.ua.type & 0xffu) == 5) return; /* a symbolic link */
    const char *path = sv->sv_name != nullptr && *sv->sv_name != '\0' ? sv->sv_name : "./";
    int fd = f->fd, opened = -1;
    // pathconf may return -1 without setting errno; clearing it keeps an old EINVAL from passing
    // for an unsupported query.
    errno = 0;
    long has = fd >= 0 ? fpathconf(fd, XATTR_PC_HAS_XATTRS) : pathconf(path, XATTR_PC_HAS_XATTRS);
    if (has < 0) {
        if (errno == EINVAL) t->xattr_unsupported = 1;
        return;
    }
    if (has == 0) return;
    if (fd < 0) {
        fd = opened = asm_open(path, O_RDONLY, 0);
        if (fd < 0) return;
    }
    int here = -1;
    int folder = open_xattr_folder();
    if (folder >= 0) {
        // Holds the way back to the current folder. It stays -1 unless the move succeeded, so it
        // also serves as the success test below.
        here = open("./", O_RDONLY);
        if (here >= 0 && fchdir(folder) != 0) {
            close(here);
            here = -1;
        }
        close(folder);
    }
    if (opened >= 0) asm_close(opened);
    if (here < 0) return;

    // The record at t keeps its address and just its contents are swapped, so pointers to it
    // remain valid.
    asm_t *aside = (asm_t *)xmalloc(sizeof *aside);
    *aside = *t;
    asm_t *fresh = asm_t_create();
    *t = *fresh;
    memset(fresh, 0, sizeof *fresh);
    asm_t_free(fresh);
    t->reply_ptr = &t->reply;
    t->mode = 's';
    t->use_dot = 1;
    t->ignore_dirfiles = 1;
    t->print_asm = aside->print_asm;
    asm_set_cwd("./");

    bxr_sc *sc = bxr_getsc();
    int (*start_hook)(sfhead *) = sc->sf_header_fn;
    int (*end_hook)(void) = sc->sf_end_fn;
    isave_state *isave = sc->isave;
    // Cleared so that the nested save does not run the outer save's hooks or use its
    // immediate-save state.
    sc->sf_header_fn = nullptr;
    sc->sf_end_fn = nullptr;
    sc->isave = nullptr;

    xattr_writer w = {sv->ctx->xdrs, f, (char *)xcalloc(1, Xattr_front + XATTR_SECTION_MAX + 8), ASMFILE_GOOD,
                      0};
    xattr_writer *outer_writer = Writer;
    Writer = &w;
    XDR nested;
    if (!xdrfr_create(&nested, nullptr, xattr_stream_flush, 0)) {
        printerr("xdrfr_create failed - errno = %d\n", errno);
        f->status = ASMFILE_FAILED;
    } else {
        asm_sv nsv;
        asm_sv_init(&nsv);
        // A copy, so that pointing it at the nested stream leaves the outer save's context
        // unchanged.
        asm_save_ctx nctx = *sv->ctx;
        nctx.xdrs = &nested;
        nctx.asmt = nullptr;
        nsv.ctx = &nctx;
        char dot[] = "./";
        char *paths[] = {dot, nullptr};
        int saved_v = Vflag;
        if (Vflag > 0) Vflag--;
        int r = asm_save(&nsv, paths);
        Vflag = saved_v;
        asm_sv_free_entries(&nsv);
        f->status = r;
        bool_t no = 0;
        __krzm_xdr_bool(&nested, &no);
        // The remaining bytes go out first, while closing is still 0. The direct call below then
        // writes the empty section that asdf_recover_xattr_folder takes as the end.
        xdr_control(&nested, XDR_CTL_FLUSH, nullptr);
        w.closing = 1;
        unsigned int zero = 0;
        xattr_stream_flush(&nested, w.buffer + Xattr_front, &zero, nullptr, 0);
        xdr_destroy(&nested);
        // A failed section write is recorded in w.status; it replaces a good result but leaves a
        // warning or failure from asm_save in place.
        if (f->status == ASMFILE_GOOD) f->status = w.status;
    }
    Writer = outer_writer;
    free(w.buffer);

    sc->sf_header_fn = start_hook;
    sc->sf_end_fn = end_hook;
    sc->isave = isave;
    // asm_t_free gets a heap copy because the record at t must stay and take back its old
    // contents.
    asm_t *used = (asm_t *)xmalloc(sizeof *used);
    *used = *t;
    asm_t_free(used);
    *t = *aside;
    free(aside);
    // Without the way back, relative paths of the outer save would resolve in the attribute
    // folder, so a failure here fails the file.
    if (fchdir(here) != 0) {
        printerr("fchdir back to working directory for %s failed!  errno=%d\n", path, errno);
        f->status = ASMFILE_FAILED;
    }
    close(here);
}

/* ---- flag conversions ---- */

namespace
{
// One row serves both conversions below, which keeps the two directions in step.
struct flag_pair {
    uint32_t stat_bit;
    uint32_t attr_bit;
};
const flag_pair Flag_pairs[] = {
    {ASM_STF_HIDDEN, 0x10000000u}, {ASM_STF_ARCHIVE, 0x80000u},       {ASM_STF_SYSTEM, 0x10000u},
    {ASM_STF_READONLY, 0x20000u},  {ASM_STF_COMPRESSED, 0x80000000u},
};
} // namespace

uint64_t ca_flags_from_stat(const asm_flagstat *st, _ntattr *a)
{
    a->kpattr = 0;
    a->ntattr = st->word0 & 0xffffu;
    for (const flag_pair &p : Flag_pairs)
        if ((st->flags & p.stat_bit) != 0) a->kpattr |= p.attr_bit;
    // Compares the top four bits as a whole: 0x40000000 gives 4 and sets the bit, 0x50000000 gives
    // 5 and does not match.
    if ((st->flags >> 28) == 4) a->kpattr |= 0x80000000u;
    // In other cases exttype keeps the value the caller had there.
    if ((st->flags & ASM_STF_DIRENTRIES) != 0) a->ext.exttype = 2;
    if (st->ino == 0) a->kpattr |= ASM_CAF_NO_FILENO;
    return st->ino;
}

// The inode number is set to 0 or left alone, so any other value has to come from the caller.
void stat_flags_from_ca(const _ntattr *a, asm_flagstat *st)
{
    st->word0 = a->ntattr;
    /* the archive bit first, then the others added */
    st->flags = (a->kpattr & 0x80000u) != 0 ? ASM_STF_ARCHIVE : 0;
    for (const flag_pair &p : Flag_pairs)
        if (p.stat_bit != ASM_STF_ARCHIVE && (a->kpattr & p.attr_bit) != 0) st->flags |= p.stat_bit;
    if (a->ext.exttype == 2) st->flags |= ASM_STF_DIRENTRIES;
    if ((a->kpattr & ASM_CAF_NO_FILENO) != 0) st->ino = 0;
}
