/*
** The recover side of one file's sections: the handler table, the section
** loop that writes data at its offsets, and the finisher (owner, mode, times,
** then the held-back file capability).
*/
#include "bxr/libasm/asmrecover.h"

#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/linuxacl.h"
#include "bxr/libasm/linuxxattr.h"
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
    return rf;
}

void asm_rcvfile_free(asm_rcvfile *rf)
{
    free(rf->cap_value);
    rf->cap_value = nullptr;
    rf->cap_len = 0;
    rf->cap_pending = 0;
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

/* Sections without meaning on recover here: read past, no warning. */
void ignore_section(asm_rcvfile *, const char *, uint32_t) {}

/*
** The default list in its search order. Types whose recover routine is not
** built into this library have none; verification routines come with the
** verify pass.
*/
#define H(tv, rec)                                                                                           \
    {                                                                                                        \
        tv, rec, nullptr, nullptr                                                                            \
    }
asdf_handler Defaults[] = {
    H(0x0100, nullptr),
    H(0x7400, nullptr),
    H(0x7300, nullptr),
    H(0x1200, nullptr),
    H(0x5500, nullptr),
    H(0x2100, nullptr),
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
    H(0x5200, nullptr),
    H(0x5300, nullptr),
    H(0x6200, nullptr),
    H(0x6300, foreign_0x6300),
    H(0x2300, ignore_section),
    H(0x4000, nullptr),
    H(0x2000, foreign_0x2000),
    H(0x2200, foreign_0x2200),
    H(0x3300, foreign_0x3300),
    H(0x1C00, nullptr),
    H(0x3700, ignore_section),
    H(0x1B00, ignore_section),
    H(0x1D00, ignore_section),
    H(0x1E00, nullptr),
    H(0x1A00, nullptr),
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

/* Writes len bytes at the current position; false (status 4, reported) on failure. */
bool write_all(asm_rcvfile *rf, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(rf->f.fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : ENOSPC;
            msg_print(87496, 12000 + e, MSG_DEST_STDERR, "Cannot write to file '%s': %s\n", STX_KIND_PATH,
                      shown(rf), STX_KIND_ERRTEXT, strerror(e));
            asmfile_raise(&rf->f, ASMFILE_WARNING);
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

bool seek_to(asm_rcvfile *rf, uint64_t offset)
{
    if (lseek(rf->f.fd, (off_t)offset, SEEK_SET) < 0) {
        int e = errno;
        msg_print(0, 12000 + e, MSG_DEST_STDERR, "Unable to seek offset on file '%s': %s\n", STX_KIND_PATH,
                  shown(rf), STX_KIND_ERRTEXT, strerror(e));
        asmfile_raise(&rf->f, ASMFILE_WARNING);
        rf->write_failed = 1;
        return false;
    }
    rf->f.offset = offset;
    return true;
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

void asdf_recover_section(asm_rcvfile *rf, const asdf_hdr *hdr, const char *body)
{
    uint32_t type = ASDF_TYPE(hdr->typevers);
    if (type == BXR_ASDF_FILE_DATA_TYPE || type == ASDF_SEEK_TYPE) {
        /* no target, or writing failed: the data is read past (a metadata warning does not stop it) */
        if (rf->f.fd < 0 || rf->write_failed || rf->f.status >= ASMFILE_FAILED) return;
        if (type == ASDF_SEEK_TYPE) {
            if (hdr->length < 8) {
                asmfile_raise(&rf->f, ASMFILE_WARNING);
                rf->write_failed = 1; /* the data that follows has no place */
                return;
            }
            seek_to(rf, (uint64_t)word(body) << 32 | word(body + 4));
            return;
        }
        if (hdr->length < 4) {
            asmfile_raise(&rf->f, ASMFILE_WARNING);
            rf->write_failed = 1;
            return;
        }
        uint32_t rel = word(body);
        if (rel > 0 && !seek_to(rf, rf->f.offset + rel)) return;
        write_all(rf, body + 4, hdr->length - 4);
        return;
    }
    asm_t *t = get_asm_t_varp();
    if (t->mode == 0) t->mode = 'r'; /* a thread that recovers sections recovers from the first one on */
    asdf_section_handler h = asdf_find_handler(hdr->typevers, t);
    if (h == nullptr) {
        msg_print(87283, 12000, MSG_DEST_STDERR, "ASDF type 0x%lx version %lu not recognized.\n",
                  STX_KIND_LONG, std::to_string(ASDF_TYPE(hdr->typevers)).c_str(), STX_KIND_LONG,
                  std::to_string(ASDF_VERS(hdr->typevers)).c_str());
        asmfile_raise(&rf->f, ASMFILE_WARNING);
        return;
    }
    h(rf, body, hdr->length);
}

int asdf_recover(XDR *xdrs, asm_rcvfile *rf)
{
    asm_t *t = get_asm_t_varp();
    for (;;) {
        asdf_hdr *hdr = nullptr;
        char *body = nullptr;
        uint32_t size = 0;
        if (!asdf_read_section(xdrs, 1, 0, &hdr, t, &body, &size)) {
            msg_print(0, 25002, MSG_DEST_STDERR, "error decoding ASDF section\n");
            rf->f.status = ASMFILE_FAILED;
            return 0;
        }
        if (ASDF_TYPE(hdr->typevers) == ASDF_END) return 1;
        hdr = asdf_unwrap_section(hdr, &rf->f, &body, t);
        if (hdr == nullptr) {
            rf->f.status = ASMFILE_FAILED;
            return 0;
        }
        asdf_recover_section(rf, hdr, body);
    }
}

void asm_recover_finish(asm_rcvfile *rf, const unixattr *ua)
{
    const char *path = shown(rf);
    int fd = rf->f.fd;
    bool link = rf->is_symlink != 0;
    int r = fd >= 0 ? fchown(fd, ua->uid, ua->gid) : lchown(path, ua->uid, ua->gid);
    if (r != 0 && geteuid() == 0) {
        msg_print(0, 2, MSG_DEST_STDERR, "Unable to set the owner of '%s': %s\n", STX_KIND_PATH, path,
                  STX_KIND_ERRTEXT, strerror(errno));
        asmfile_raise(&rf->f, ASMFILE_WARNING);
    }
    if (!link) {
        mode_t mode = ua->mode & 07777;
        r = 0;
        if (!rf->acl_applied)
            r = fd >= 0 ? fchmod(fd, mode) : chmod(path, mode);
        else if ((mode & 07000) != 0) {
            /* keep the applied ACL's mask in the group bits: only the special bits are added */
            struct stat st;
            r = fd >= 0 ? fstat(fd, &st) : stat(path, &st);
            if (r == 0)
                r = fd >= 0 ? fchmod(fd, (st.st_mode & 0777) | (mode & 07000))
                            : chmod(path, (st.st_mode & 0777) | (mode & 07000));
        }
        if (r != 0) {
            msg_print(0, 2, MSG_DEST_STDERR, "Unable to set the mode of '%s': %s\n", STX_KIND_PATH, path,
                      STX_KIND_ERRTEXT, strerror(errno));
            asmfile_raise(&rf->f, ASMFILE_WARNING);
        }
    }
    apply_pending_capability(rf);
    struct timespec ts[2] = {{ua->atime, 0}, {ua->mtime, 0}};
    r = fd >= 0 ? futimens(fd, ts) : utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW);
    if (r != 0) asmfile_raise(&rf->f, ASMFILE_WARNING);
}
