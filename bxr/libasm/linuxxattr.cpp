/*
** Extended attributes on save: libattr bound at run time, the names listed
** and each value read by descriptor or by path, one section per file.
*/
#include "bxr/libasm/linuxxattr.h"

#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asmmodules.h"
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
#include <vector>

namespace
{
struct libattr_binding {
    ssize_t (*fget)(int, const char *, void *, size_t);
    ssize_t (*lget)(const char *, const char *, void *, size_t);
    int (*fset)(int, const char *, const void *, size_t, int);
    int (*lset)(const char *, const char *, const void *, size_t, int);
    ssize_t (*flist)(int, char *, size_t);
    ssize_t (*llist)(const char *, char *, size_t);
};
libattr_binding Attr;
int Attr_ok;
std::once_flag Attr_once;

const char *const Acl_access = "system.posix_acl_access";
const char *const Acl_default = "system.posix_acl_default";

bool is_acl_name(const char *n)
{
    return strcmp(n, Acl_access) == 0 || strcmp(n, Acl_default) == 0;
}

void bind(void)
{
    if (KP_DEBUG_ON(4)) debugprintf("xattr_avail: calling dlopen...\n");
    void *h = dlopen("libattr.so.1", RTLD_LAZY);
    if (h == nullptr) h = dlopen("libattr.so", RTLD_LAZY);
    if (h == nullptr) {
        if (KP_DEBUG_ON(2)) debugprintf("xattr_avail: can't dlopen libattr.so\n");
        return;
    }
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

/* Grows *buf to hold need bytes: twice the old capacity or need, whichever is larger. */
bool grow(char **buf, size_t *cap, size_t need)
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

int xattr_avail(void)
{
    std::call_once(Attr_once, bind);
    return Attr_ok;
}

int xattr_list_names(int fd, const char *path, char **names, ssize_t *size)
{
    *names = nullptr;
    *size = 0;
    if (!xattr_avail()) return -2;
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
    ssize_t got = fd >= 0 ? Attr.flist(fd, list, (size_t)n) : Attr.llist(path, list, (size_t)n);
    if (got < 0) {
        msg_print(4900, 2, MSG_DEST_STDERR, "Unable to get the extended attribute names : %s\n",
                  STX_KIND_ERRTEXT, strerror(errno));
        free(list);
        return -1;
    }
    /* the list may have shrunk in between; what follows it is never read as a name */
    if (got < n) memset(list + got, 0, (size_t)(n - got));
    list[n - 1] = '\0';
    *names = list;
    *size = n;
    return 0;
}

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
    if (!grow(buf, cap, n > 0 ? (size_t)n : 1)) return -1;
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
    if (KP_DEBUG_ON(4)) debugprintf("metadata_linux_count: starting for '%s'\n", path);
    int fd = f != nullptr ? f->fd : -1;
    char *names = nullptr;
    ssize_t size = 0;
    int r = xattr_list_names(fd, path, &names, &size);
    if (r == -1) {
        msg_print(4895, 2, MSG_DEST_STDERR, "Warning: Problem getting extended attribute names\n");
        return;
    }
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
            total -= len + 1;
            if (KP_DEBUG_ON(3)) debugprintf("metadata_linux_count: skipping %s\n", n);
            continue;
        }
        ssize_t v = fd >= 0 ? Attr.fget(fd, n, nullptr, 0) : Attr.lget(path, n, nullptr, 0);
        if (v < 0) {
            syserr(fd >= 0 ? "metadata_linux_count:fgetxattr" : "metadata_linux_count:lgetxattr");
            ok = false;
            break;
        }
        total += (uint64_t)v;
    }
    if (KP_DEBUG_ON(9))
        debugprintf("metadata_linux_count: result %d names %s size %ld\n", r,
                    names != nullptr ? "listed" : "NULL", (long)size);
    free(names);
    if (!ok) return;
    if (KP_DEBUG_ON(4)) debugprintf("Total size for extended attributes is %lu\n", (unsigned long)total);
    /* one section of the total body: header and padding */
    if (total > 0) sv->est_data += 8 + ((total + 3) & ~3ull);
}

void metadata_linux_save(asm_sv *sv, uca *u, asmfile *f)
{
    (void)u;
    if (!xattr_avail()) return;
    const char *path = path_of(sv);
    if (KP_DEBUG_ON(4)) debugprintf("metadata_linux_save: starting for '%s'\n", path);
    int fd = f->fd;
    char *names = nullptr;
    ssize_t size = 0;
    int r = xattr_list_names(fd, path, &names, &size);
    if (r == -1) {
        msg_print(4895, 2, MSG_DEST_STDERR, "Warning: Problem getting extended attribute names\n");
        asmfile_raise(f, ASMFILE_WARNING);
        return;
    }
    if (r == -2 || size < 2) {
        free(names);
        return;
    }
    char *sect = nullptr, *val = nullptr;
    size_t cap = 0, vcap = 0;
    if (!grow(&sect, &cap, (size_t)size + 64)) {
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
        if (len == 0) {
            i++;
            continue;
        }
        i += (ssize_t)len + 1;
        if (is_acl_name(n)) {
            if (KP_DEBUG_ON(3)) debugprintf("metadata_linux_save: skipping %s\n", n);
            continue;
        }
        ssize_t v = xattr_get_value(fd, path, n, &val, &vcap);
        if (v < 0) {
            msg_print(4896, 2, MSG_DEST_STDERR, "Warning: Problem getting value of extended attribute\n");
            asmfile_raise(f, ASMFILE_WARNING);
            keep = false;
            break;
        }
        size_t need = used + len + 1 + 8 + (size_t)v;
        if (need + 4 > cap && !grow(&sect, &cap, need + 4)) {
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
        put64(sect + 56, count);
        std::vector<asdf_wrapper> chain;
        XDR *xdrs = sv->ctx != nullptr ? sv->ctx->xdrs : nullptr;
        bool ok =
            xdrs != nullptr && asm_wrapper_chain(sv, chain, sv->sv_name != nullptr ? sv->sv_name : path);
        if (ok) {
            memset(sect + used, 0, 4); /* the padding of the body */
            ok = asdf_output_section1(xdrs, sect + 56, (uint32_t)(used - 56), ASDF_XATTR_TYPEVERS, f,
                                      chain.empty() ? nullptr : chain.data(), nullptr);
        }
        if (!ok) {
            msg_print(32178, 2, MSG_DEST_STDERR, "xdr of Linux extended attributes failed for `%s'\n",
                      STX_KIND_PATH, sv->sv_name != nullptr ? sv->sv_name : path);
            asmfile_raise(f, ASMFILE_FAILED);
        }
    }
    free(names);
    free(val);
    free(sect);
}
