/*
** Extended attributes on save: libattr bound at run time, the names listed
** and each value read by descriptor or by path, one section per file.
*/
#include "bxr/libasm/linuxxattr.h"

#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmsv.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <atomic>
#include <dlfcn.h>
#include <errno.h>
#include <mutex>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace
{
// Saves, recovers and copies extended attributes, calling libattr only through the table Attr,
// which xattr_avail fills once per process. On save, the names are listed first, then each value
// is read into a reused buffer and appended to one growing section, which is written only if every
// value could be read. On recover, the same records are walked with each field checked against the
// body's end, and a file capability is also kept aside for apply_pending_capability to set again
// later. A descriptor of 0 or more takes precedence over the path throughout. ACL attributes are
// left out of estimate, save and copy.
struct libattr_binding {
    ssize_t (*fget)(int, const char *, void *, size_t);
    ssize_t (*lget)(const char *, const char *, void *, size_t);
    int (*fset)(int, const char *, const void *, size_t, int);
    int (*lset)(const char *, const char *, const void *, size_t, int);
    ssize_t (*flist)(int, char *, size_t);
    ssize_t (*llist)(const char *, char *, size_t);
};
libattr_binding Attr;
// Set only after all six functions were found, so a partly filled Attr is not used; callers go
// through xattr_avail and then call any member.
int Attr_ok;
std::once_flag Attr_once;

// The kernel exposes ACLs under these two attribute names. The code in linuxacl.cpp carries them
// in sections of their own, so saving them here too would store them twice.
const char *const Acl_access = "system.posix_acl_access";
const char *const Acl_default = "system.posix_acl_default";

// Compares whole names, so other attributes in the "system." namespace are not skipped.
bool is_acl_name(const char *n)
{
    return strcmp(n, Acl_access) == 0 || strcmp(n, Acl_default) == 0;
}

void bind(void)
{
    if (KP_DEBUG_ON(4)) debugprintf("xattr_avail: calling dlopen...\n");
    const char *dir = getenv("BXR_LIBATTR_DIR");
    // An unset or empty folder leaves the bare name, which dlopen looks up on the loader's path;
    // otherwise the folder and a slash are put in front.
    auto open_lib = [dir](const char *name) {
        std::string p = dir != nullptr && *dir != '\0' ? std::string(dir) + "/" + name : name;
        return dlopen(p.c_str(), RTLD_LAZY);
    };
    void *h = open_lib("libattr.so.1");
    if (h == nullptr) h = open_lib("libattr.so");
    if (h == nullptr) {
        if (KP_DEBUG_ON(2)) debugprintf("xattr_avail: can't dlopen libattr.so\n");
        /* files that carry attributes then end with result 4: say why at normal level */
        msg_print(0, 2, MSG_DEST_STDERR,
                  "Warning: libattr cannot be loaded%s%s; extended attributes are not saved or recovered.\n",
                  STX_KIND_TEXT, dir != nullptr && *dir != '\0' ? " from " : "", STX_KIND_PATH,
                  dir != nullptr ? dir : "");
        return;
    }
    // Casting to decltype of the member keeps the cast and the table in step when a signature
    // changes. The functions with "l" act on a symbolic link itself and do not follow it.
    Attr.fget = (decltype(Attr.fget))dlsym(h, "fgetxattr");
    Attr.lget = (decltype(Attr.lget))dlsym(h, "lgetxattr");
    Attr.fset = (decltype(Attr.fset))dlsym(h, "fsetxattr");
    Attr.lset = (decltype(Attr.lset))dlsym(h, "lsetxattr");
    Attr.flist = (decltype(Attr.flist))dlsym(h, "flistxattr");
    Attr.llist = (decltype(Attr.llist))dlsym(h, "llistxattr");
    if (!Attr.fget || !Attr.lget || !Attr.fset || !Attr.lset || !Attr.flist || !Attr.llist) {
        msg_print(4894, 2, MSG_DEST_STDERR, "Warning: Problem finding the libattr functions\n");
        return;
    }
    Attr_ok = 1;
}

void syserr(const char *what)
{
    msg_print(0, 2, MSG_DEST_STDERR, "%s: %s\n", STX_KIND_TEXT, what, STX_KIND_ERRTEXT, strerror(errno));
}

// Most significant byte first, on any host. The unsigned cast stops a byte of 0x80 or more from
// being sign-extended over the higher bits.
uint64_t get64(const char *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | (unsigned char)p[i];
    return v;
}

// Works from the last byte backwards: 258 becomes six zero bytes, then 1 and 2.
void put64(char *p, uint64_t v)
{
    for (int i = 7; i >= 0; i--, v >>= 8)
        p[i] = (char)(v & 0xff);
}

/* The file's name for path calls: the name in the current folder, "./" when empty. */
const char *path_of(const asm_sv *sv)
{
    const char *p = sv->sv_fname != nullptr && *sv->sv_fname != '\0' ? sv->sv_fname : sv->sv_name;
    return p != nullptr && *p != '\0' ? p : "./";
}
} // namespace

// Doubles the capacity or takes need if that is more: from 100, a need of 150 gives 200 and a need
// of 500 gives 500. On failure the old buffer and capacity stay as they were, and the caller still
// has to free the buffer.
bool xattr_grow_buffer(char **buf, size_t *cap, size_t need)
{
    if (need <= *cap && *buf != nullptr) return true;
    size_t n = *cap * 2 > need ? *cap * 2 : need;
    if (KP_DEBUG_ON(3)) debugprintf("new_size is %lu\n", (unsigned long)n);
    char *p = (char *)realloc(*buf, n);
    if (p == nullptr) {
        syserr(*buf != nullptr ? "remalloc" : "malloc");
        return false;
    }
    *buf = p;
    *cap = n;
    return true;
}

int xattr_avail(void)
{
    // The first caller binds the library while others wait. A failure is remembered like a
    // success, so its warning appears once per process.
    std::call_once(Attr_once, bind);
    return Attr_ok;
}

// Returns 0 on success, -1 for an error it has already reported and -2 when attributes are
// unavailable or unsupported. A file without attributes gives 0 with a null list, so callers must
// test names or size before reading. The caller frees the list.
int xattr_list_names(int fd, const char *path, char **names, ssize_t *size)
{
    *names = nullptr;
    *size = 0;
    if (!xattr_avail()) return -2;
    // A size of 0 asks only for the length of the list, which is then used to allocate it.
    ssize_t n = fd >= 0 ? Attr.flist(fd, nullptr, 0) : Attr.llist(path, nullptr, 0);
    if (n < 0) {
        if (errno == ENOSYS || errno == EOPNOTSUPP) return -2;
        msg_print(4899, 2, MSG_DEST_STDERR, "Unable to get size of extended attribute names : %s\n",
                  STX_KIND_ERRTEXT, strerror(errno));
        return -1;
    }
    if (n == 0) return 0;
    if (KP_DEBUG_ON(3)) debugprintf("Need size of %ld for the name buffer\n", (long)n);
    char *list = (char *)malloc((size_t)n);
    if (list == nullptr) {
        syserr("get_attribute_names:malloc");
        return -1;
    }
    // If names were added since the first call, the list no longer fits; the call fails with
    // ERANGE and that is reported as an error.
    ssize_t got = fd >= 0 ? Attr.flist(fd, list, (size_t)n) : Attr.llist(path, list, (size_t)n);
    if (got < 0) {
        msg_print(4900, 2, MSG_DEST_STDERR, "Unable to get the extended attribute names : %s\n",
                  STX_KIND_ERRTEXT, strerror(errno));
        free(list);
        return -1;
    }
    /* the list may have shrunk in between; what follows it is never read as a name */
    if (got < n) memset(list + got, 0, (size_t)(n - got));
    // Callers walk the list with strlen, so the last byte must be zero whatever the second call
    // returned. The size handed out is that of the buffer, which means the tail can hold empty
    // names that callers step over.
    list[n - 1] = '\0';
    *names = list;
    *size = n;
    return 0;
}

// Reads one value into a buffer the caller reuses from name to name and frees at the end. The
// result is the length of this value; bytes beyond it may be left from a longer one before.
ssize_t xattr_get_value(int fd, const char *path, const char *name, char **buf, size_t *cap)
{
    if (!xattr_avail()) return -1;
    ssize_t n = fd >= 0 ? Attr.fget(fd, name, nullptr, 0) : Attr.lget(path, name, nullptr, 0);
    if (n < 0) {
        msg_print(4901, 2, MSG_DEST_STDERR, "Unable to get size of extended attribute value : %s\n",
                  STX_KIND_ERRTEXT, strerror(errno));
        return -1;
    }
    if (KP_DEBUG_ON(3)) debugprintf("Need size of %ld for value buffer\n", (long)n);
    // At least one byte is asked for, so that *buf is not null even for an empty value.
    if (!xattr_grow_buffer(buf, cap, n > 0 ? (size_t)n : 1)) return -1;
    // Offers the whole capacity and not just the size asked a moment ago, so a value that has
    // grown since can still fit.
    ssize_t got = fd >= 0 ? Attr.fget(fd, name, *buf, *cap) : Attr.lget(path, name, *buf, *cap);
    if (got < 0) {
        msg_print(4902, 2, MSG_DEST_STDERR, "Unable to get the extended attribute value : %s\n",
                  STX_KIND_ERRTEXT, strerror(errno));
        return -1;
    }
    return got;
}

void metadata_linux_count(asm_sv *sv, uca *u, asmfile *f)
{
    (void)u;
    if (!xattr_avail()) return;
    const char *path = path_of(sv);
    if (KP_DEBUG_ON(4)) debugprintf("%s: starting for '%s'\n", __func__, path);
    int fd = f != nullptr ? f->fd : -1;
    char *names = nullptr;
    ssize_t size = 0;
    int r = xattr_list_names(fd, path, &names, &size);
    // Only -1 stops here. After -2 the list is null and size 0, so the total stays 0 and nothing
    // is added.
    if (r == -1) {
        msg_print(4895, 2, MSG_DEST_STDERR, "Warning: Problem getting extended attribute names\n");
        return;
    }
    // Starts with the names and their zero bytes. For "user.a" and "user.bc" with values of 5 and
    // 10 bytes that is 7 + 8, and the loop brings the total to 30.
    uint64_t total = (uint64_t)size;
    bool ok = true;
    for (ssize_t i = 0; names != nullptr && i < size && ok;) {
        const char *n = names + i;
        size_t len = strlen(n);
        if (len == 0) {
            i++;
            continue;
        }
        i += (ssize_t)len + 1;
        if (is_acl_name(n)) {
            // The ACL names are already in the total and have to come out again:
            // "system.posix_acl_access" takes off 23 characters and its zero byte, 24 in all.
            total -= len + 1;
            if (KP_DEBUG_ON(3)) debugprintf("%s: skipping %s\n", __func__, n);
            continue;
        }
        // With size 0 only the length is fetched, so the estimate reads no values.
        ssize_t v = fd >= 0 ? Attr.fget(fd, n, nullptr, 0) : Attr.lget(path, n, nullptr, 0);
        if (v < 0) {
            syserr(fd >= 0 ? "metadata_linux_count:fgetxattr" : "metadata_linux_count:lgetxattr");
            ok = false;
            break;
        }
        total += (uint64_t)v;
    }
    if (KP_DEBUG_ON(9))
        debugprintf("%s: result %d names %s size %ld\n", __func__, r, names != nullptr ? "listed" : "NULL",
                    (long)size);
    free(names);
    // One value whose length cannot be had drops the attribute estimate of the whole file; the
    // status is not touched, as this is only an estimate.
    if (!ok) return;
    if (KP_DEBUG_ON(4)) debugprintf("Total size for extended attributes is %lu\n", (unsigned long)total);
    if (total > 0) sv->est_data += asdf_size_estimate(sv, total, total, 8, nullptr);
}

/* Without libattr: whether the file carries attributes other than ACLs, asked of the kernel directly. */
static bool carries_attributes(int fd, const char *path)
{
    char list[4096];
    ssize_t n = fd >= 0 ? flistxattr(fd, list, sizeof list) : llistxattr(path, list, sizeof list);
    // ERANGE means that the list is longer than 4096 bytes. The two ACL names take 49 bytes
    // together, so a list that long must hold something else.
    if (n < 0) return errno == ERANGE;
    // strnlen keeps the step within the n bytes returned, and the added 1 passes the zero byte and
    // makes sure that the loop moves on.
    for (ssize_t i = 0; i < n; i += (ssize_t)strnlen(list + i, (size_t)(n - i)) + 1)
        if (list[i] != '\0' && !is_acl_name(list + i)) return true;
    return false;
}

void metadata_linux_save(asm_sv *sv, uca *u, asmfile *f)
{
    (void)u;
    const char *path = path_of(sv);
    int fd = f != nullptr ? f->fd : -1;
    if (!xattr_avail()) {
        // Warns only for files that would really lose something; a file with nothing but ACLs is
        // left to the ACL code.
        if (carries_attributes(fd, path)) {
            msg_print(0, 2, MSG_DEST_STDERR,
                      "Warning: the extended attributes of '%s' are not saved: libattr is not available.\n",
                      STX_KIND_PATH, sv->sv_name != nullptr && *sv->sv_name != '\0' ? sv->sv_name : path);
            asmfile_raise(f, ASMFILE_WARNING);
        }
        return;
    }
    if (KP_DEBUG_ON(4)) debugprintf("%s: starting for '%s'\n", __func__, path);
    char *names = nullptr;
    ssize_t size = 0;
    int r = xattr_list_names(fd, path, &names, &size);
    if (r == -1) {
        msg_print(4895, 2, MSG_DEST_STDERR, "Warning: Problem getting extended attribute names\n");
        asmfile_raise(f, ASMFILE_WARNING);
        return;
    }
    // A name and its zero byte need at least two bytes, so a smaller list holds no attribute.
    if (r == -2 || size < 2) {
        free(names);
        return;
    }
    char *sect = nullptr, *val = nullptr;
    size_t cap = 0, vcap = 0;
    // Room for the 64 bytes in front and for all names. The values and their length words come on
    // top, so the loop may have to grow the buffer.
    if (!xattr_grow_buffer(&sect, &cap, (size_t)size + 64)) {
        if (KP_DEBUG_ON(3)) debugprintf("grow_buffer failed; got size: %lu\n", (unsigned long)cap);
        free(names);
        return;
    }
    size_t used = 64; /* 56 bytes for the section writer, then the count */
    uint64_t count = 0;
    bool keep = true;
    for (ssize_t i = 0; i < size && keep;) {
        const char *n = names + i;
        size_t len = strlen(n);
        // Zero bytes at the end of a list that shrank while it was read look like empty names;
        // they are passed one at a time.
        if (len == 0) {
            i++;
            continue;
        }
        i += (ssize_t)len + 1;
        if (is_acl_name(n)) {
            if (KP_DEBUG_ON(3)) debugprintf("%s: skipping %s\n", __func__, n);
            continue;
        }
        ssize_t v = xattr_get_value(fd, path, n, &val, &vcap);
        if (v < 0) {
            msg_print(4896, 2, MSG_DEST_STDERR, "Warning: Problem getting value of extended attribute\n");
            asmfile_raise(f, ASMFILE_WARNING);
            // Without this value the section would be incomplete, so none is written at all: a
            // section in the stream always holds as many records as its count says.
            keep = false;
            break;
        }
        // One record is the name, its zero byte, an 8-byte length and the value. From used 64,
        // "user.a" with a 5-byte value has its name at 64, the length at 71 and the value at 79,
        // and the next record starts at 84.
        size_t need = used + len + 1 + 8 + (size_t)v;
        // The 4 spare bytes are for the padding cleared after the loop. sect may move here, which
        // is why the code keeps offsets into it and no pointers.
        if (need + 4 > cap && !xattr_grow_buffer(&sect, &cap, need + 4)) {
            if (KP_DEBUG_ON(3)) debugprintf("growing_buffer failed\n");
            keep = false;
            break;
        }
        memcpy(sect + used, n, len + 1);
        put64(sect + used + len + 1, (uint64_t)v);
        if (v > 0) memcpy(sect + used + len + 9, val, (size_t)v);
        used = need;
        count++;
    }
    if (keep && count > 0) {
        // The count goes in last because ACL names are skipped on the way, so it is not known
        // before the loop ends.
        put64(sect + 56, count);
        std::vector<asdf_wrapper> chain;
        XDR *xdrs = sv->ctx != nullptr ? sv->ctx->xdrs : nullptr;
        bool ok =
            xdrs != nullptr && asm_wrapper_chain(sv, chain, sv->sv_name != nullptr ? sv->sv_name : path);
        if (ok) {
            // The buffer comes from realloc and is not cleared, so without this stray memory could
            // go into the stream as padding.
            memset(sect + used, 0, 4); /* the padding of the body */
            // The body starts at the count, 56 bytes into the buffer: in the example with used at
            // 84 it is 28 bytes long, 8 for the count and 20 for the record.
            ok = asdf_output_section1(xdrs, sect + 56, (uint32_t)(used - 56), ASDF_XATTR_TYPEVERS, f,
                                      chain.empty() ? nullptr : chain.data(), nullptr);
        }
        if (!ok) {
            msg_print(32178, 2, MSG_DEST_STDERR, "xdr of Linux extended attributes failed for `%s'\n",
                      STX_KIND_PATH, sv->sv_name != nullptr ? sv->sv_name : path);
            // A writer error may leave part of a section in the stream, so it weighs more than the
            // warnings above, which come before any output.
            asmfile_raise(f, ASMFILE_FAILED);
        }
    }
    free(names);
    free(val);
    free(sect);
}

/* ---- recover ---- */

static bool running_as_root(void)
{
    return geteuid() == 0;
}

static bool selinux_enabled(void)
{
    struct stat st;
    // This file exists only where the SELinux file system is mounted. Its content, enforcing or
    // permissive, does not matter here.
    return stat("/sys/fs/selinux/enforce", &st) == 0;
}

static int set_value(int fd, const char *path, const char *name, const void *value, size_t len)
{
    // Flags of 0 create the attribute or replace an existing one, so recovering over an old file
    // works.
    return fd >= 0 ? Attr.fset(fd, name, value, len, 0) : Attr.lset(path, name, value, len, 0);
}

void recover_xattr_section(asm_rcvfile *rf, const char *body, uint32_t length)
{
    const char *path = rf->path != nullptr && *rf->path != '\0' ? rf->path : "./";
    if (!xattr_avail()) {
        msg_print(0, 2, MSG_DEST_STDERR,
                  "Warning: the extended attributes of '%s' are not recovered: libattr is not available.\n",
                  STX_KIND_PATH, path);
        asmfile_raise(&rf->f, ASMFILE_WARNING);
        return;
    }
    // The count alone takes 8 bytes; anything shorter cannot be read by get64 below.
    if (length < 8) {
        msg_print(0, 2, MSG_DEST_STDERR, "Damaged extended-attribute section for '%s'.\n", STX_KIND_PATH,
                  path);
        asmfile_raise(&rf->f, ASMFILE_WARNING);
        return;
    }
    uint64_t count = get64(body);
    uint32_t pos = 8;
    // A count that is too high does no harm: each record uses up at least 9 bytes of the body, and
    // the checks end the loop where the body ends.
    for (uint64_t i = 0; i < count; i++) {
        /* every field must lie inside the body: a damaged section stops here */
        const char *nul = pos < length ? (const char *)memchr(body + pos, 0, length - pos) : nullptr;
        // In a body of 28 bytes with "user.a" at 8, the zero byte is at 14 and the value starts at
        // 23, so its length may be at most 5. The next record would start at 28, the end.
        uint32_t vpos = nul != nullptr ? (uint32_t)(nul - body) + 1 + 8 : 0;
        uint64_t v = nul != nullptr && vpos <= length ? get64(nul + 1) : UINT64_MAX;
        // A missing zero byte or a length word past the end gives UINT64_MAX, which is tested
        // first, so length - vpos is not worked out when vpos lies beyond the body.
        if (v == UINT64_MAX || v > length - vpos) {
            msg_print(0, 2, MSG_DEST_STDERR, "Damaged extended-attribute section for '%s'.\n", STX_KIND_PATH,
                      path);
            asmfile_raise(&rf->f, ASMFILE_WARNING);
            return;
        }
        const char *name = body + pos;
        const char *value = body + vpos;
        pos = vpos + (uint32_t)v;
        // The kernel drops a file's capability when its owner changes or its data is written, so a
        // copy is kept for apply_pending_capability. The value is still set at once below as well.
        if (strcmp(name, "security.capability") == 0) {
            char *copy = (char *)malloc(v > 0 ? (size_t)v : 1);
            if (copy != nullptr) {
                if (v > 0) memcpy(copy, value, (size_t)v);
                // A second capability record for the same file replaces the first, whose copy must
                // be released here. rf owns the new copy.
                free(rf->cap_value);
                rf->cap_value = copy;
                rf->cap_len = (size_t)v;
                rf->cap_pending = 1;
            }
        }
        if (set_value(rf->f.fd, path, name, value, (size_t)v) == 0) continue;
        int e = errno;
        // Taken to mean that the target has no attribute support: the rest of the section is
        // skipped and the status is left alone.
        if (e == EOPNOTSUPP) return;
        // Setting a "trusted." attribute needs privilege, so for an ordinary user this one name is
        // expected to fail and does not affect the status.
        bool serious = running_as_root() || strcmp(name, "trusted.SGI_ACL_FILE") != 0;
        if (Vflag > 1 || Debug > 0 || serious)
            msg_print(201472, 1, MSG_DEST_STDERR, "Unable to set extended attribute '%s' for %s : %s\n",
                      STX_KIND_TEXT, name, STX_KIND_PATH, path, STX_KIND_ERRTEXT, strerror(e));
        if (!serious) continue;
        // A label that cannot be set on a system without SELinux has been reported above but does
        // not raise the status.
        if (strcmp(name, "security.selinux") == 0 && !selinux_enabled()) continue;
        asmfile_raise(&rf->f, ASMFILE_WARNING);
        if (Vflag > 1 || Debug > 4)
            msg_print(201473, 1, MSG_DEST_STDERR, "Unable to set the '%s' attribute for %s: %s\n",
                      STX_KIND_TEXT, name, STX_KIND_PATH, path, STX_KIND_ERRTEXT, strerror(e));
    }
}

void apply_pending_capability(asm_rcvfile *rf)
{
    // Needs the file's final owner and data to be in place, since a later change to either makes
    // the kernel remove the capability again.
    if (rf->cap_pending && xattr_avail()) {
        const char *path = rf->path != nullptr && *rf->path != '\0' ? rf->path : "./";
        if (set_value(rf->f.fd, path, "security.capability", rf->cap_value, rf->cap_len) != 0 &&
            errno != EOPNOTSUPP) {
            int e = errno;
            if (Vflag > 1 || running_as_root() || Debug > 0)
                msg_print(101134, 52000, MSG_DEST_STDERR,
                          "Unable to set extended attribute '%s' for %s : %s\n", STX_KIND_TEXT,
                          "security.capability", STX_KIND_PATH, path, STX_KIND_ERRTEXT, strerror(e));
            // Setting a capability needs privilege, so the failure counts against the file only
            // when the process runs as root.
            if (running_as_root()) asmfile_raise(&rf->f, ASMFILE_WARNING);
        }
    }
    // Done whether or not the value was set, so a second call does nothing and rf can be used for
    // another file. With nothing pending the pointer may be null, which free accepts.
    rf->cap_pending = 0;
    free(rf->cap_value);
    rf->cap_value = nullptr;
    rf->cap_len = 0;
}

static int copy_file_attributes(const char *source, const char *target, int fd);

int set_file_attributes(const char *source, const char *target)
{
    return copy_file_attributes(source, target, -1);
}

int set_file_attributes_fd(const char *source, int fd)
{
    // fd must be 0 or more. A negative one would choose the path branch, where target is null.
    return copy_file_attributes(source, nullptr, fd);
}

/* The attributes of source onto fd when it is 0 or more, else onto the path target. */
static int copy_file_attributes(const char *source, const char *target, int fd)
{
    // Missing libattr counts as success, as in set_file_acls, so it does not fail the copy.
    if (!xattr_avail()) return 1;
    if (KP_DEBUG_ON(4)) debugprintf("%s: starting for '%s'.\n", __func__, source);
    char *names = nullptr;
    ssize_t size = 0;
    int r = xattr_list_names(-1, source, &names, &size);
    if (r == -1) {
        msg_print(201563, 2, MSG_DEST_STDERR, "Unable to obtain the extended attribute name.\n");
        return 0;
    }
    if (r == -2 || names == nullptr) {
        free(names);
        return 1;
    }
    char *val = nullptr;
    size_t cap = 0;
    int result = 1;
    // Stops at the first failure. Attributes set before it stay on the target; nothing is undone.
    for (ssize_t i = 0; i < size && result == 1;) {
        const char *n = names + i;
        size_t len = strlen(n);
        if (len == 0) {
            i++;
            continue;
        }
        i += (ssize_t)len + 1;
        ssize_t v = xattr_get_value(-1, source, n, &val, &cap);
        if (v < 0) {
            msg_print(201564, 2, MSG_DEST_STDERR, "Unable to obtain the value of extended attribute.\n");
            result = 0;
            break;
        }
        if (v == 0) {
            if (KP_DEBUG_ON(1)) debugprintf("Unable to obtain the value of attribute '%s'.\n", n);
            continue;
        }
        // ACLs are copied by set_file_acls through libacl and not as raw attribute values.
        if (is_acl_name(n)) {
            if (KP_DEBUG_ON(3)) debugprintf("%s: Skipping '%s'.\n", __func__, n);
            continue;
        }
        // The value need not end in a zero byte, so it is bounded by v before it is printed as
        // text. Only the messages use this string; the set call gets val with its full length,
        // embedded zero bytes included.
        std::string shown_value(val, (size_t)v);
        shown_value = shown_value.c_str(); /* at most its length in characters */
        if (KP_DEBUG_ON(1))
            debugprintf("Setting the value of extended attribute '%s' to '%s'.\n", n, shown_value.c_str());
        if ((fd >= 0 ? Attr.fset(fd, n, val, (size_t)v, 0) : Attr.lset(target, n, val, (size_t)v, 0)) != 0) {
            msg_print(201565, 2, MSG_DEST_STDERR,
                      "Unable to set the value of extended attribute '%s' to '%s'.\n", STX_KIND_TEXT, n,
                      STX_KIND_TEXT, shown_value.c_str());
            result = 0;
        }
    }
    free(val);
    free(names);
    return result;
}
