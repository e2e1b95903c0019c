/*
** The recover side of one file's sections: the handler table, the section
** loop that writes data at its offsets, and the finisher (owner, mode, times,
** then the held-back file capability).
*/
#include "bxr/libasm/asmrecover.h"

#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmforeign.h"
#include "bxr/libasm/asmskip.h"
#include "bxr/libasm/dmfasm.h"
#include "bxr/libasm/objstr.h"
#include "bxr/libasm/linuxacl.h"
#include "bxr/libasm/linuxxattr.h"
#include "bxr/libasm/oqasm.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

asm_rcvfile asm_rcvfile_init(const char *path, int fd)
{
    asm_rcvfile rf = {};
    rf.f = asmfile_init(1);
    rf.f.fd = fd;
    rf.path = path;
    rf.size_limit = ASM_RCV_NO_LIMIT;
    return rf;
}

void asm_rcvfile_free(asm_rcvfile *rf)
{
    xattr_recover_drop(rf);
    free(rf->cap_value);
    rf->cap_value = nullptr;
    rf->cap_len = 0;
    rf->cap_pending = 0;
    free(rf->final_path);
    rf->final_path = nullptr;
}

int asm_rcvfile_warning(const asm_rcvfile *rf)
{
    return rf != nullptr && rf->ctx != nullptr && rf->ctx->stop_on_warning == 1 ? ASMFILE_FAILED
                                                                                : ASMFILE_WARNING;
}

namespace
{
const char *shown(const asm_rcvfile *rf)
{
    return rf->path != nullptr && *rf->path != '\0' ? rf->path : "./";
}

/* Other systems' sections: reported by their own handler. */
#define FOREIGN(tv)                                                                                          \
    void foreign_##tv(asm_rcvfile *rf, const char *, uint32_t)                                               \
    {                                                                                                        \
        recover_foreign_acl(tv, rf);                                                                         \
    }
FOREIGN(0x0C00)
FOREIGN(0x5100)
FOREIGN(0x2600)
FOREIGN(0x2700)
FOREIGN(0x0D00)
FOREIGN(0x1100)
FOREIGN(0x0F00)
FOREIGN(0x6400)
FOREIGN(0x5000)
FOREIGN(0x2000)
FOREIGN(0x2200)
FOREIGN(0x3300)
FOREIGN(0x6300)
#undef FOREIGN

/* Sections without meaning here (on recover, or to a verify): read past, no warning. */
void ignore_section(asm_rcvfile *, const char *, uint32_t) {}

/* The file's data is kept by the dedup engine: its hash id fetches it through the recover's dedup session. */
void dedup_hash(asm_rcvfile *rf, const char *body, uint32_t length)
{
    asdf_hdr h = {OQASM_HASH_TYPEVERS, length};
    oqasm_recoverdata(rf->ctx != nullptr ? rf->ctx->dedup : nullptr, const_cast<sfhead *>(rf->head),
                      const_cast<uca *>(rf->attrs), &rf->f, &h, body);
}

/* The file's data is not in the stream, so its length says nothing of the file's size. */
void no_data_marker(asm_rcvfile *rf, const char *, uint32_t)
{
    rf->f.nodata = 1;
}

/*
** The default list in its search order. Types whose recover routine is not
** built into this library have none. A verify compares file data and seeks
** with the file on disk and passes over every other section, the no-data
** marker excepted, which tells it as on recover that no data follows.
*/
#define H(tv, rec)                                                                                           \
    {                                                                                                        \
        tv, rec, ignore_section, nullptr                                                                     \
    }
asdf_handler Defaults[] = {
    {0x0100, asdf_recover_data, asdf_verify_data, nullptr},
    H(0x7400, nullptr),
    H(OQASM_HASH_TYPEVERS, dedup_hash),
    {0x1200, no_data_marker, no_data_marker, nullptr},
    H(0x5500, asdf_recover_xattr_folder),
    {0x2100, asdf_recover_seek, asdf_verify_seek, nullptr},
    H(0x2600, foreign_0x2600),
    H(0x2700, foreign_0x2700),
    H(0x0F00, foreign_0x0F00),
    H(0x0D00, foreign_0x0D00),
    H(0x0C00, foreign_0x0C00),
    H(0x5100, foreign_0x5100),
    H(ASDF_ACL_ACCESS_TYPEVERS, recoveracl_access),
    H(ASDF_ACL_DEFAULT_TYPEVERS, recoveracl_default),
    H(0x3A00, recover_xattr_section),
    H(0x1100, foreign_0x1100),
    H(0x5000, foreign_0x5000),
    H(0x6400, foreign_0x6400),
    H(0x5200, asdf_recover_resource_fork),
    H(0x5300, asdf_recover_catalog_info),
    H(0x6200, asdf_recover_foreign_xattrs),
    H(0x6300, foreign_0x6300),
    H(0x2300, ignore_section),
    H(0x4000, dmf_recover_metadata),
    H(0x2000, foreign_0x2000),
    H(0x2200, foreign_0x2200),
    H(0x3300, foreign_0x3300),
    H(0x1C00, asdf_recover_ntdata),
    H(0x3700, ignore_section),
    H(0x1B00, ignore_section),
    H(0x1D00, ignore_section),
    H(0x1E00, asdf_recover_pwprotected),
    H(0x1A00, asdf_recover_pwprotected),
};
#undef H

const asdf_handler *link_defaults()
{
    size_t n = sizeof Defaults / sizeof Defaults[0];
    for (size_t i = 0; i + 1 < n; i++)
        Defaults[i].next = &Defaults[i + 1];
    return &Defaults[0];
}

uint32_t word(const char *p)
{
    uint32_t w;
    memcpy(&w, p, 4);
    return ntohl(w);
}

std::string num(uint64_t v)
{
    return std::to_string(v);
}

/* The file stops taking data: what is left of it is read past, the files after it go on. */
void fail_file(asm_rcvfile *rf)
{
    asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
    rf->write_failed = 1;
}

/* A hole or seek that leads past the saved size is damage in the stream, never a place to write. */
bool beyond_size(asm_rcvfile *rf, uint64_t to)
{
    if (to <= rf->size_limit && to >= rf->f.offset) return false;
    msg_print(
        0, 15000, MSG_DEST_STDERR,
        "Data of '%s' reaches offset %s past its saved size of %s bytes: the rest of it is not recovered.\n",
        STX_KIND_PATH, shown(rf), STX_KIND_INT64, num(to).c_str(), STX_KIND_INT64,
        num(rf->size_limit).c_str());
    fail_file(rf);
    return true;
}

/* Writes len bytes at the current position; false (status raised, reported) on failure. */
bool write_all(asm_rcvfile *rf, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(rf->f.fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : ENOSPC;
            msg_print(87276, 15000 + e, MSG_DEST_STDERR, "Cannot write to file '%s': %s\n", STX_KIND_PATH,
                      shown(rf), STX_KIND_ERRTEXT, strerror(e));
            asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
            rf->write_failed = 1;
            return false;
        }
        data += n;
        len -= (size_t)n;
        rf->f.offset += (uint64_t)n;
    }
    if (rf->f.offset > rf->end) rf->end = rf->f.offset;
    return true;
}

bool seek_failed(asm_rcvfile *rf)
{
    int e = errno;
    msg_print(87275, 15000 + e, MSG_DEST_STDERR, "Cannot seek offset on file '%s': %s\n", STX_KIND_PATH,
              shown(rf), STX_KIND_ERRTEXT, strerror(e));
    if (rf->f.status == ASMFILE_GOOD) get_asm_t_varp()->failed_files++;
    asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
    rf->write_failed = 1;
    return false;
}

/* Checks a seek section; the target offset, or false (reported, status raised). */
bool seek_target(asm_rcvfile *rf, const char *body, uint32_t length, int length_code, uint64_t *to)
{
    if (rf->f.fd < 0) {
        msg_print(87279, 15009, MSG_DEST_STDERR, "File '%s' is not open, skipping seek operation.\n",
                  STX_KIND_PATH, shown(rf));
        asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
        return false;
    }
    if (length != 8) {
        msg_print(87280, length_code, MSG_DEST_STDERR,
                  "Expected ASDF header length is %lu bytes, but got %lu.\n", STX_KIND_LONG, "8",
                  STX_KIND_LONG, num(length).c_str());
        asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
        rf->write_failed = 1; /* the data that follows has no place */
        return false;
    }
    if (word(body) != 0) {
        msg_print(87281, 15022, MSG_DEST_STDERR,
                  "Cannot handle files larger than 32 bits on this system,\nskipping position operation for "
                  "'%s'.\n",
                  STX_KIND_PATH, shown(rf));
        asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
        rf->write_failed = 1;
        return false;
    }
    *to = word(body + 4);
    return true;
}

/* Compares count bytes of the file with data (null: zeros); false when they differ or cannot be read. */
bool verify_bytes(asm_rcvfile *rf, const char *data, uint64_t count)
{
    if (rf->f.fd < 0) return true;
    uint32_t piece = 65536;
    char *buf = (char *)malloc(piece);
    if (buf == nullptr) {
        int e = errno;
        if (data != nullptr)
            msg_print(87277, 15000 + e, MSG_DEST_STDERR,
                      "Unable to allocate memory while verifying ASDF file '%s': %s\n", STX_KIND_PATH,
                      shown(rf), STX_KIND_ERRTEXT, strerror(e));
        else
            msg_print(87282, 15000 + e, MSG_DEST_STDERR,
                      "Unable to allocate memory while verifying hole in '%s': %s\n", STX_KIND_PATH,
                      shown(rf), STX_KIND_ERRTEXT, strerror(e));
        asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
        rf->skip_remainder = 1;
        return false;
    }
    bool same = true;
    while (same && count > 0) {
        size_t want = count < piece ? (size_t)count : piece;
        ssize_t n = read(rf->f.fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            msg_print(87278, 15000 + e, MSG_DEST_STDERR, "Cannot read from file '%s': %s\n", STX_KIND_PATH,
                      shown(rf), STX_KIND_ERRTEXT, strerror(e));
            asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
            same = false;
            break;
        }
        if (n == 0) {
            same = false; /* the file on disk ends before the saved data */
            break;
        }
        if (data != nullptr) {
            same = memcmp(buf, data, (size_t)n) == 0;
            data += n;
        } else {
            for (ssize_t i = 0; same && i < n; i++)
                same = buf[i] == 0;
        }
        count -= (uint64_t)n;
        rf->f.offset += (uint64_t)n;
    }
    free(buf);
    if (!same) {
        rf->data_differs = 1;
        rf->skip_remainder = 1;
    }
    return same;
}
} // namespace

const asdf_handler *asdf_default_handlers(void)
{
    static const asdf_handler *head = link_defaults(); /* linked once, thread-safe */
    return head;
}

asdf_section_handler asdf_find_handler(uint32_t typevers, const asm_t *t)
{
    const asdf_handler *h = t != nullptr && t->handlers != nullptr ? t->handlers : asdf_default_handlers();
    for (; h != nullptr; h = h->next)
        if (h->typevers == typevers) return t != nullptr && t->mode == 'r' ? h->recover : h->verify;
    return nullptr;
}

void asdf_recover_data(asm_rcvfile *rf, const char *body, uint32_t length)
{
    /* no target, or writing failed: the data is read past (a metadata warning does not stop it) */
    if (rf->f.fd < 0 || rf->write_failed || rf->f.status >= ASMFILE_FAILED) return;
    if (length < 4) {
        asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
        rf->write_failed = 1;
        return;
    }
    uint32_t rel = word(body);
    if (rel > 0) {
        uint64_t to = rf->f.offset + rel;
        if (beyond_size(rf, to)) return;
        if (KP_DEBUG_ON(3))
            debugprintf("rel offset %lu before data block of %lu bytes ending at offset %s\n",
                        (unsigned long)rel, (unsigned long)(length - 4), num(to + length - 4).c_str());
        /*
        ** A hole alone ends in a written zero byte so that the file grows over
        ** it; data behind a hole grows the file itself, and the hole's last
        ** block stays unallocated.
        */
        bool alone = length == 4;
        if (lseek(rf->f.fd, (off_t)(alone ? to - 1 : to), SEEK_SET) < 0) {
            seek_failed(rf);
            return;
        }
        rf->f.offset = alone ? to - 1 : to;
        if (alone && !write_all(rf, "", 1)) return;
    }
    write_all(rf, body + 4, length - 4);
}

void asdf_recover_seek(asm_rcvfile *rf, const char *body, uint32_t length)
{
    if (rf->write_failed || rf->f.status >= ASMFILE_FAILED) return;
    uint64_t to = 0;
    if (!seek_target(rf, body, length, 15000, &to)) return;
    if (to > rf->size_limit) {
        beyond_size(rf, to);
        return;
    }
    if (KP_DEBUG_ON(3)) debugprintf("got absolute seek offset of %s\n", num(to).c_str());
    if (lseek(rf->f.fd, (off_t)to, SEEK_SET) < 0) {
        seek_failed(rf);
        return;
    }
    rf->f.offset = to;
}

void asdf_verify_hole(asm_rcvfile *rf, uint64_t count)
{
    verify_bytes(rf, nullptr, count);
}

void asdf_verify_data(asm_rcvfile *rf, const char *body, uint32_t length)
{
    if (rf->skip_remainder) return;
    if (length < 4) {
        asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
        rf->skip_remainder = 1;
        return;
    }
    uint32_t rel = word(body);
    if (rel > 0 && !verify_bytes(rf, nullptr, rel)) return;
    verify_bytes(rf, body + 4, length - 4);
}

void asdf_verify_seek(asm_rcvfile *rf, const char *body, uint32_t length)
{
    if (rf->skip_remainder) return;
    uint64_t to = 0;
    if (!seek_target(rf, body, length, 55000, &to)) return;
    if (to < rf->f.offset) {
        /* backwards: nothing between to verify */
        if (lseek(rf->f.fd, (off_t)to, SEEK_SET) < 0) {
            seek_failed(rf);
            return;
        }
        rf->f.offset = to;
        return;
    }
    verify_bytes(rf, nullptr, to - rf->f.offset);
}

void asdf_recover_section(asm_rcvfile *rf, const asdf_hdr *hdr, const char *body)
{
    asm_t *t = rf->ctx != nullptr ? asm_rcv_t(rf->ctx) : get_asm_t_varp();
    if (t->mode == 0) t->mode = 'r'; /* a thread that recovers sections recovers from the first one on */
    asdf_section_handler h = asdf_find_handler(hdr->typevers, t);
    if (h == nullptr) {
        msg_print(87283, 52000, MSG_DEST_STDERR, "ASDF type 0x%lx version %lu not recognized.\n",
                  STX_KIND_LONG, std::to_string(ASDF_TYPE(hdr->typevers)).c_str(), STX_KIND_LONG,
                  std::to_string(ASDF_VERS(hdr->typevers)).c_str());
        asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
        return;
    }
    h(rf, body, hdr->length);
}

/* Reads past the rest of the file's sections; 1 when the end section was reached. */
static int skip_rest(XDR *xdrs, asm_rcvfile *rf)
{
    return skip_file_data(xdrs, 0, rf->f.new_format);
}

int asdf_recover(XDR *xdrs, asm_rcvfile *rf)
{
    asm_t *t = rf->ctx != nullptr ? asm_rcv_t(rf->ctx) : get_asm_t_varp();
    if (Vflag > 1 || Debug > 0)
        for (asdf_unwrapper *u = Asdf_unwrappers; u != nullptr; u = u->next)
            u->announced = 0;
    for (;;) {
        if (rf->skip_remainder) return skip_rest(xdrs, rf);
        asdf_hdr *hdr = nullptr;
        char *body = nullptr;
        uint32_t size = 0;
        /* bodies are copied: in-place unwrappers rewrite them */
        if (!asdf_read_section(xdrs, rf->f.new_format, 0, &hdr, t, &body, &size)) {
            if (KP_DEBUG_ON(1)) debugprintf("error decoding ASDF section\n");
            rf->f.status = ASMFILE_FAILED;
            skip_rest(xdrs, rf);
            return 0;
        }
        bool dup = objstr_mode();
        if (ASDF_TYPE(hdr->typevers) == ASDF_END) {
            if (dup && !objstr_dup_sf_asdf_hdr(hdr)) rf->f.status = ASMFILE_FAILED;
            return 1;
        }
        if ((Vflag > 1 || Debug > 0) && rf->path != nullptr && rf->path != t->pathbuf)
            snprintf(t->pathbuf, sizeof t->pathbuf, "%s", rf->path);
        /* the object store copies the section as it stood: unwrapping rewrites it */
        asdf_hdr pre = *hdr;
        std::string pre_body;
        if (dup) {
            pre_body.assign(body != nullptr ? body : "", body != nullptr ? hdr->length : 0);
            objstr_clear_asm_wrappers_map();
        }
        hdr = asdf_unwrap_section(hdr, &rf->f, &body, t);
        if (hdr == nullptr) {
            int ended = skip_rest(xdrs, rf);
            if (rf->f.status >= ASMFILE_FAILED) return ended;
            continue;
        }
        if (dup && !objstr_compat_asdf_base_type(hdr->typevers)) {
            if (KP_DEBUG_ON(1)) debugprintf("WARN: objstr-incompatible asdf base type\n");
            if (!objstr_dup_sf_asdf_sect(&pre, pre_body.data())) {
                if (KP_DEBUG_ON(1)) debugprintf("ERROR: objstr_dup_sf_asdf_sect() failed\n");
                rf->f.status = ASMFILE_FAILED;
                return skip_rest(xdrs, rf);
            }
            continue;
        }
        asdf_recover_section(rf, hdr, body);
        if (dup) {
            uint32_t base = ASDF_TYPE(hdr->typevers);
            /* data the object store stubs must be in the file whole */
            if (rf->f.status == ASMFILE_WARNING && (base == BXR_ASDF_FILE_DATA_TYPE || base == 0x65))
                rf->f.status = ASMFILE_FAILED;
            if (rf->f.status < ASMFILE_FAILED &&
                !objstr_dup_or_stub_sf_asdf_sect(hdr, body, &rf->f, &pre, pre_body.data())) {
                if (KP_DEBUG_ON(1)) debugprintf("ERROR: objstr_dup_or_stub_sf_asdf_sect() failed\n");
                rf->f.status = ASMFILE_FAILED;
            }
        }
        if (rf->f.status >= ASMFILE_FAILED) {
            if (KP_DEBUG_ON(1)) debugprintf("bad save stream\n");
            return skip_rest(xdrs, rf);
        }
        if (rf->f.status == ASMFILE_WARNING && rf->ctx != nullptr && rf->ctx->stop_on_warning == 1) {
            rf->f.status = ASMFILE_FAILED;
            if (KP_DEBUG_ON(1)) debugprintf("stopping on warning\n");
            return skip_rest(xdrs, rf);
        }
    }
}

void asm_recover_finish(asm_rcvfile *rf, const unixattr *ua)
{
    const char *path = shown(rf);
    int fd = rf->f.fd;
    bool link = rf->is_symlink != 0;
    int r = 0;
    if (!rf->times_set && !rf->noattrs) {
        struct timespec ts[2] = {{ua->atime, 0}, {ua->mtime, 0}};
        r = fd >= 0 ? futimens(fd, ts) : utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW);
        if (r != 0) asmfile_raise(&rf->f, ASMFILE_WARNING);
    }
    if (!rf->noattrs) {
        mode_t mode = ua->mode & 07777;
        bool special_only = rf->mode_set || rf->acl_applied;
        if (special_only) mode &= 07000;
        if (special_only && mode != 0) {
            /* keep the bits the object has (an applied ACL's mask sits in the group bits) */
            struct stat st;
            r = fd >= 0 ? fstat(fd, &st) : lstat(path, &st);
            if (r != 0) {
                if (KP_DEBUG_ON(2)) debugprintf("`%s' could not be stat-ed to set special bits.\n", path);
                mode = 0;
            } else
                mode |= st.st_mode & 0777;
        }
        bool chmod_now = !link && (!special_only || mode != 0);
        auto set_mode = [&]() {
            if (!chmod_now) return;
            int m = fd >= 0 ? fchmod(fd, mode) : fchmodat(AT_FDCWD, path, mode, 0);
            if (m != 0) {
                msg_print(0, 2, MSG_DEST_STDERR, "Unable to set the mode of '%s': %s\n", STX_KIND_PATH, path,
                          STX_KIND_ERRTEXT, strerror(errno));
                asmfile_raise(&rf->f, ASMFILE_WARNING);
                chmod_now = false;
            }
        };
        set_mode();
        if (!rf->owner_set) {
            r = fd >= 0 ? fchown(fd, ua->uid, ua->gid) : lchown(path, ua->uid, ua->gid);
            if (r != 0 && geteuid() == 0) {
                msg_print(0, 2, MSG_DEST_STDERR, "Unable to set the owner of '%s': %s\n", STX_KIND_PATH, path,
                          STX_KIND_ERRTEXT, strerror(errno));
                asmfile_raise(&rf->f, ASMFILE_WARNING);
            }
            /* the owner change may have cleared set-user-ID and set-group-ID */
            if ((mode & 06000) != 0) set_mode();
        }
    }
    apply_pending_capability(rf);
}
