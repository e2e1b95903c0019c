/*
** POSIX ACL sections: libacl bound at run time (its folder a setting), the
** metadata hook table of the save of one file, the 0x3800/0x3900 sections on
** save and recover, and other systems' ACL sections reported on recover.
*/
#include "bxr/libasm/linuxacl.h"

#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/linuxxattr.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <dlfcn.h>
#include <errno.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/xattr.h>
#include <vector>

namespace
{
// Moves POSIX ACLs from files into stream sections and back, calling libacl only through the table
// Acl, which acl_avail fills once per process. On save, asm_meta_hooks runs the three slots of a
// phase: the init hook sets UCA_TYPE_ACL in the type word, the save hook writes sections only
// where it finds that flag, and the count hook adds to the size estimate from its own reading of
// the file. On recover, recoveracl checks the lengths in the body, rebuilds the ACL and sets it on
// the target. Sections of other systems are matched by number and only reported. Hooks and
// handlers leave failures in the file's status, while set_file_acls returns them.
typedef void *acl_h;
// Each member must have the exact signature of its libacl function, since dlsym hands back an
// untyped address and the compiler cannot check the match.
struct libacl_binding {
    int (*extended_fd)(int);
    int (*extended_file)(const char *);
    int (*set_fd)(int, acl_h);
    int (*set_file)(const char *, unsigned, acl_h);
    acl_h (*get_fd)(int);
    acl_h (*get_file)(const char *, unsigned);
    int (*get_entry)(acl_h, int, void **);
    ssize_t (*size)(acl_h);
    ssize_t (*copy_ext)(void *, acl_h, ssize_t);
    acl_h (*copy_int)(const void *);
    int (*valid)(acl_h);
    int (*free)(void *);
};
// Written only by bind. Some members may be filled although Acl_ok stays 0, so callers ask
// acl_avail and do not test single pointers.
libacl_binding Acl;
int Acl_ok;
std::once_flag Acl_once;

// Stands in for ACL_FIRST_ENTRY of libacl's own header, which is not included because the library
// is bound at run time.
const int Acl_first_entry = 0;

// With the folder "/opt/acl" the path is "/opt/acl/libacl.so.1". With a null or empty folder the
// bare name goes to dlopen, which then searches the loader's path.
void *open_lib(const char *dir, const char *name)
{
    std::string p = dir != nullptr && *dir != '\0' ? std::string(dir) + "/" + name : name;
    return dlopen(p.c_str(), RTLD_LAZY);
}

// The flag all is only ever cleared here, so one variable carries the outcome of a whole run of
// lookups and a later success cannot hide an earlier miss.
template <typename F> void resolve(void *h, F &slot, const char *name, bool &all)
{
    slot = (F)dlsym(h, name);
    if (slot == nullptr) all = false;
}

// Runs under Acl_once. The library handle is not kept or closed, because the addresses in Acl stay
// in use until the process ends.
void bind(void)
{
    if (KP_DEBUG_ON(4)) debugprintf("acl_avail: starting...\n");
    const char *dir = getenv("BXR_LIBACL_DIR");
    // The versioned name is tried first: it is the one runtime packages install, while the plain
    // name usually comes with development files.
    void *h = open_lib(dir, "libacl.so.1");
    if (h == nullptr) h = open_lib(dir, "libacl.so");
    if (h == nullptr) {
        if (KP_DEBUG_ON(3)) debugprintf("acl_avail: can't dlopen libacl.so or libacl.so.1\n");
        /* files that carry ACLs then end with result 4: say why at normal level */
        msg_print(0, 2, MSG_DEST_STDERR,
                  "Warning: libacl cannot be loaded%s%s; ACLs are not saved or recovered.\n", STX_KIND_TEXT,
                  dir != nullptr && *dir != '\0' ? " from " : "", STX_KIND_PATH, dir != nullptr ? dir : "");
    } else {
        bool all = true;
        resolve(h, Acl.extended_fd, "acl_extended_fd", all);
        resolve(h, Acl.extended_file, "acl_extended_file", all);
        resolve(h, Acl.set_fd, "acl_set_fd", all);
        resolve(h, Acl.set_file, "acl_set_file", all);
        resolve(h, Acl.get_fd, "acl_get_fd", all);
        resolve(h, Acl.get_file, "acl_get_file", all);
        resolve(h, Acl.get_entry, "acl_get_entry", all);
        resolve(h, Acl.size, "acl_size", all);
        resolve(h, Acl.copy_ext, "acl_copy_ext", all);
        resolve(h, Acl.copy_int, "acl_copy_int", all);
        resolve(h, Acl.valid, "acl_valid", all);
        resolve(h, Acl.free, "acl_free", all);
        // Acl_ok is set only when every lookup succeeded, which is why the rest of the code may
        // call any member without a null test.
        if (all)
            Acl_ok = 1;
        else
            msg_print(87465, 12079, MSG_DEST_STDERR, "Problem finding the libacl functions.\n");
    }
    if (KP_DEBUG_ON(4)) debugprintf("acl_avail: ACL function addresses initialized\n");
}

const char *shown(const char *p)
{
    return p != nullptr && *p != '\0' ? p : "./";
}

/* The file's name for path calls: the name in the current folder. */
const char *path_of(const asm_sv *sv)
{
    const char *p = sv->sv_fname != nullptr && *sv->sv_fname != '\0' ? sv->sv_fname : sv->sv_name;
    return shown(p);
}

// The name for messages and for the wrapper chain. Calls that open or query the file use path_of
// instead, which prefers the name in the current folder.
const char *full_name(const asm_sv *sv)
{
    return shown(sv->sv_name);
}

// The file type is in the low byte and flags sit above it, so the mask is needed: with
// UCA_TYPE_ACL set a folder's word can be 0x20000002, which still gives 2.
bool is_folder(const uca *u)
{
    return u != nullptr && u->catype == UCA_UNIX && (u->u.ux.ua.type & 0xffu) == 2;
}

// Reads errno itself, so it must be called before anything else that can change errno, free
// included.
void syserr(const char *tag)
{
    msg_print(0, 2, MSG_DEST_STDERR, "%s: %s\n", STX_KIND_TEXT, tag, STX_KIND_ERRTEXT, strerror(errno));
}

/* Without libacl: whether the file carries an ACL, asked of the kernel directly. */
bool carries_acl(int fd, const char *path, bool folder)
{
    // A call with size 0 returns the value's length and copies nothing, so a result above 0 means
    // the attribute exists. By descriptor only the access ACL is asked for.
    if (fd >= 0) return fgetxattr(fd, "system.posix_acl_access", nullptr, 0) > 0;
    if (lgetxattr(path, "system.posix_acl_access", nullptr, 0) > 0) return true;
    return folder && lgetxattr(path, "system.posix_acl_default", nullptr, 0) > 0;
}

// Writes the most significant byte first whatever the host's byte order: 300 (0x12c) ends up as
// six zero bytes, then 0x01 and 0x2c.
void put64(char *p, uint64_t v)
{
    for (int i = 7; i >= 0; i--, v >>= 8)
        p[i] = (char)(v & 0xff);
}

// The inverse of put64. The cast to unsigned char matters: a byte such as 0x80 would otherwise be
// sign-extended and set all the higher bits of v.
uint64_t get64(const char *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | (unsigned char)p[i];
    return v;
}

// Writes one section and leaves acl to the caller to free. Trouble with the ACL or with memory is
// a warning, since nothing has gone to the stream yet; trouble from the writer makes the save of
// the file fail.
void acl_linux_save_section(asm_sv *sv, asmfile *f, acl_h acl, uint32_t typevers)
{
    ssize_t n = Acl.size(acl);
    if (n < 0) {
        syserr("saveacl:acl_size");
        asmfile_raise(f, ASMFILE_WARNING);
        return;
    }
    /* 56 bytes for the section writer, the length, the ACL and the body's padding */
    char *buf = (char *)calloc(1, (size_t)n + 64 + 4);
    if (buf == nullptr) {
        syserr("saveacl:malloc");
        asmfile_raise(f, ASMFILE_WARNING);
        return;
    }
    // For an ACL of 45 bytes the length goes to offsets 56 to 63 and the ACL to 64 to 108. The
    // body handed to the writer starts at 56 and is 53 bytes long; the zeroes after it come from
    // calloc.
    put64(buf + 56, (uint64_t)n);
    if (Acl.copy_ext(buf + 64, acl, n) < 0) {
        syserr(errno == EINVAL   ? "saveacl:acl_copy_ext EINVAL"
               : errno == ERANGE ? "saveacl:acl_copy_ext ERANGE"
                                 : "saveacl:acl_copy_ext");
        asmfile_raise(f, ASMFILE_WARNING);
        free(buf);
        return;
    }
    std::vector<asdf_wrapper> chain;
    XDR *xdrs = sv->ctx != nullptr ? sv->ctx->xdrs : nullptr;
    // The size is compared in 64 bits before it is cast to uint32_t for the writer, so an
    // oversized ACL is refused and not cut. The order of the tests also keeps the writer from
    // running without a stream or a wrapper chain.
    bool ok = xdrs != nullptr && (uint64_t)n + 8 <= ASDF_SECTION_MAX &&
              asm_wrapper_chain(sv, chain, full_name(sv)) &&
              asdf_output_section1(xdrs, buf + 56, (uint32_t)n + 8, typevers, f,
                                   chain.empty() ? nullptr : chain.data(), nullptr);
    if (!ok) {
        msg_print(87466, 15000, MSG_DEST_STDERR, "XDR translation of Linux ACL data failed for path '%s'.\n",
                  STX_KIND_PATH, full_name(sv));
        // acl_linux_save looks at this status and does not start the default ACL's section after a
        // failed access section.
        f->status = ASMFILE_FAILED;
    }
    free(buf);
}

/* Estimate of one ACL's section: its body holds the length words and the ACL. */
uint64_t section_estimate(const asm_sv *sv, ssize_t n)
{
    // A size of -1 from acl_size must not reach the unsigned casts, where it would become a huge
    // estimate; it counts as 0, like an empty ACL.
    return n > 0 ? asdf_size_estimate(sv, (uint64_t)n + 8, (uint64_t)n + 8, 8, nullptr) : 0;
}

// Indexed by phase, then slot. All nine places must be filled before use, because asm_meta_hooks
// calls them without a null test.
asm_meta_hook Hooks[ASM_META_PHASES][3];

// Adapts xattr_avail to the hook signature. Its use is the side effect: libattr is loaded, and a
// missing library reported, before the save record is written.
void xattr_avail_hook(asm_sv *, uca *, asmfile *)
{
    (void)xattr_avail();
}
} // namespace

int acl_avail(void)
{
    // Threads that arrive while bind runs wait until it has finished, so none sees a half-filled
    // table. The outcome is kept, a failure too: the library is not tried again.
    std::call_once(Acl_once, bind);
    return Acl_ok;
}

/* ---- the hook table ---- */

void install_xattr_hooks(void)
{
    // In the save phase attributes have slot 0 and ACLs slot 1, so the attribute section precedes
    // the ACL sections in the stream. In the count phase the order has no effect, as the hooks
    // only add to a sum.
    Hooks[ASM_META_INIT][0] = xattr_avail_hook;
    Hooks[ASM_META_SAVE][0] = metadata_linux_save;
    Hooks[ASM_META_COUNT][2] = metadata_linux_count;
}

void install_acl_hooks(void)
{
    Hooks[ASM_META_INIT][1] = acl_linux_init;
    Hooks[ASM_META_SAVE][1] = acl_linux_save;
    Hooks[ASM_META_COUNT][1] = acl_linux_count;
}

// Fills the slots that have no work, so that the loop over the slots needs no special case.
static void no_hook(asm_sv *, uca *, asmfile *) {}

void install_extra_hooks(void)
{
    Hooks[ASM_META_INIT][2] = no_hook;
    Hooks[ASM_META_SAVE][2] = no_hook;
    Hooks[ASM_META_COUNT][0] = no_hook;
}

static std::once_flag Hooks_once;

static void install_all_hooks(void)
{
    install_xattr_hooks();
    install_acl_hooks();
    install_extra_hooks();
}

void asm_meta_hooks(int phase, asm_sv *sv, uca *u, asmfile *f)
{
    // The phase is used as an array index below; a value outside the table is ignored without a
    // message.
    if (phase < 0 || phase >= ASM_META_PHASES) return;
    /* save threads run at once: the table is filled once, then only read */
    std::call_once(Hooks_once, install_all_hooks);
    for (int i = 0; i < 3; i++)
        Hooks[phase][i](sv, u, f);
}

int asm_meta_applies(const uca *u)
{
    if (u == nullptr || u->catype != UCA_UNIX) return 0;
    return !CA(is_symlink)(u) && !CA(is_hardlink)(u) && !CA(is_dircont)(u) && !CA(is_xdev_fileno)(u);
}

/* ---- save ---- */

void acl_linux_init(asm_sv *sv, uca *u, asmfile *f)
{
    // Belongs to the phase before the save record, so that the flag is already in u's type word
    // when the record goes out.
    const char *path = path_of(sv);
    if (KP_DEBUG_ON(4)) debugprintf("%s: starting for '%s'\n", __func__, path);
    int fd = f != nullptr ? f->fd : -1;
    if (!acl_avail()) {
        if (carries_acl(fd, path, is_folder(u))) {
            msg_print(0, 2, MSG_DEST_STDERR,
                      "Warning: the ACL of '%s' is not saved: libacl is not available.\n", STX_KIND_PATH,
                      full_name(sv));
            asmfile_raise(f, ASMFILE_WARNING);
        }
        return;
    }
    // The call gives 1 for an extended ACL, 0 when the mode bits say everything and -1 on error.
    // Only 1 sets the flag, so an error here counts as no ACL.
    int r = fd >= 0 ? Acl.extended_fd(fd) : Acl.extended_file(path);
    /* a folder with only a default ACL is not extended in libacl's sense but still carries one */
    if (r != 1 && fd < 0 && is_folder(u)) r = lgetxattr(path, "system.posix_acl_default", nullptr, 0) > 0;
    if (r == 1 && u != nullptr && u->catype == UCA_UNIX) {
        u->u.ux.ua.type |= UCA_TYPE_ACL;
        if (KP_DEBUG_ON(3)) debugprintf("%s: ACL found on '%s'\n", __func__, path);
    }
}

// Depends on acl_linux_init having run on the same u: without the flag it set, nothing is written
// even if the file has an ACL.
void acl_linux_save(asm_sv *sv, uca *u, asmfile *f)
{
    const char *path = path_of(sv);
    if (KP_DEBUG_ON(4)) debugprintf("%s: starting for '%s'\n", __func__, path);
    if (!acl_avail() || u == nullptr || u->catype != UCA_UNIX || (u->u.ux.ua.type & UCA_TYPE_ACL) == 0)
        return;
    int fd = f != nullptr ? f->fd : -1;
    acl_h access = nullptr, dflt = nullptr;
    int dflt_entries = 0;
    // libacl reads a default ACL only by path, so the folder case is handled where there is no
    // descriptor. With one open, only the access ACL is read.
    if (fd < 0) {
        if (is_folder(u)) {
            dflt = Acl.get_file(path, KP_ACL_TYPE_DEFAULT);
            void *e = nullptr;
            // For a folder without a default ACL libacl returns an empty ACL and not null. Asking
            // for the first entry tells the two apart, and an empty one gets no section.
            if (dflt != nullptr) dflt_entries = Acl.get_entry(dflt, Acl_first_entry, &e) == 1;
        }
        access = Acl.get_file(path, KP_ACL_TYPE_ACCESS);
    } else {
        access = Acl.get_fd(fd);
    }
    if (access != nullptr) {
        acl_linux_save_section(sv, f, access, ASDF_ACL_ACCESS_TYPEVERS);
        Acl.free(access);
    }
    if (dflt_entries && f->status < ASMFILE_FAILED)
        acl_linux_save_section(sv, f, dflt, ASDF_ACL_DEFAULT_TYPEVERS);
    if (dflt != nullptr) Acl.free(dflt);
}

// Does not look at UCA_TYPE_ACL. For a file without an extended ACL libacl builds one from the
// mode bits, so such a file adds to the estimate as well.
void acl_linux_count(asm_sv *sv, uca *u, asmfile *f)
{
    const char *path = path_of(sv);
    if (KP_DEBUG_ON(4)) debugprintf("%s: starting for '%s'\n", __func__, path);
    if (!acl_avail()) return;
    int fd = f != nullptr ? f->fd : -1;
    acl_h access = nullptr, dflt = nullptr;
    if (fd < 0) {
        if (is_folder(u)) {
            dflt = Acl.get_file(path, KP_ACL_TYPE_DEFAULT);
            if (dflt == nullptr && errno == EOPNOTSUPP) return;
        }
        access = Acl.get_file(path, KP_ACL_TYPE_ACCESS);
    } else {
        access = Acl.get_fd(fd);
    }
    if (access != nullptr) {
        ssize_t n = Acl.size(access);
        Acl.free(access);
        sv->est_data += section_estimate(sv, n);
    } else if (errno == EOPNOTSUPP) {
        if (dflt != nullptr) Acl.free(dflt);
        return;
    } else if (dflt == nullptr) {
        if (KP_DEBUG_ON(3)) debugprintf("%s: no ACL found on '%s'\n", __func__, path);
        return;
    }
    if (dflt != nullptr) {
        void *e = nullptr;
        if (Acl.get_entry(dflt, Acl_first_entry, &e) == 1)
            sv->est_data += section_estimate(sv, Acl.size(dflt));
        Acl.free(dflt);
    }
}

/* ---- recover ---- */

void recoveracl(int type, asm_rcvfile *rf, const char *body, uint32_t length)
{
    const char *path = shown(rf->path);
    if (KP_DEBUG_ON(4)) debugprintf("%s: starting for '%s'\n", __func__, path);
    if (!acl_avail()) {
        msg_print(0, 2, MSG_DEST_STDERR,
                  "Warning: the ACL of '%s' is not recovered: libacl is not available.\n", STX_KIND_PATH,
                  path);
        asmfile_raise(&rf->f, ASMFILE_WARNING);
        return;
    }
    // Setting an ACL by path follows a symbolic link and would change the file it points to.
    if (rf->is_symlink) return;
    /* a length beyond the body is a damaged section, never read past it */
    uint64_t n = length >= 8 ? get64(body) : UINT64_MAX;
    // For a section of 20 bytes n may be at most 12. When length is below 8, n is UINT64_MAX and
    // the first test ends the expression before length - 8 could wrap around.
    if (n == UINT64_MAX || n > length - 8) {
        errno = EINVAL;
        msg_print(87467, 12000 + EINVAL, MSG_DEST_STDERR,
                  "Unable to copy Linux ACL information for path '%s': %s\n", STX_KIND_PATH, path,
                  STX_KIND_ERRTEXT, strerror(EINVAL));
        asmfile_raise(&rf->f, ASMFILE_WARNING);
        return;
    }
    // Asks for at least one byte because malloc(0) may return null, which would look like a lack
    // of memory. The copy also gives libacl an aligned start, which body + 8 need not have.
    char *copy = (char *)malloc(n > 0 ? (size_t)n : 1);
    if (copy == nullptr) {
        syserr("recoveracl:malloc");
        asmfile_raise(&rf->f, ASMFILE_WARNING);
        return;
    }
    if (n > 0) memcpy(copy, body + 8, (size_t)n);
    /* libacl reads as many bytes as the external form's own size word says: it must lie within the copy */
    size_t own = 0;
    if (n >= sizeof own) memcpy(&own, copy, sizeof own);
    // With an 8-byte size_t and n of 44, a size word from 8 to 44 is accepted, while 60 would make
    // libacl read 16 bytes past the copy.
    bool fits = n >= sizeof own && own >= sizeof own && (uint64_t)own <= n;
    acl_h acl = fits ? Acl.copy_int(copy) : nullptr;
    // Gives the shared error branch below a cause to report when acl_copy_int was not called at
    // all. errno is then saved before free, which may change it.
    if (!fits) errno = EINVAL;
    int e = errno;
    free(copy);
    if (acl == nullptr) {
        msg_print(87467, 12000 + e, MSG_DEST_STDERR,
                  "Unable to copy Linux ACL information for path '%s': %s\n", STX_KIND_PATH, path,
                  STX_KIND_ERRTEXT, strerror(e));
        asmfile_raise(&rf->f, ASMFILE_WARNING);
        return;
    }
    // Checked before the target is touched, so an ACL that libacl finds inconsistent leaves the
    // file as it was. From here on each way out has to free acl.
    if (Acl.valid(acl) != 0) {
        e = errno;
        msg_print(87468, 12000 + e, MSG_DEST_STDERR, "ACL validation failed for path '%s': %s\n",
                  STX_KIND_PATH, path, STX_KIND_ERRTEXT, strerror(e));
        asmfile_raise(&rf->f, ASMFILE_WARNING);
        Acl.free(acl);
        return;
    }
    // acl_set_fd sets only an access ACL, so a default ACL goes by path even when the target is
    // open.
    int r = rf->f.fd >= 0 && type == KP_ACL_TYPE_ACCESS ? Acl.set_fd(rf->f.fd, acl)
                                                        : Acl.set_file(path, (unsigned)type, acl);
    if (r != 0) {
        e = errno;
        Acl.free(acl);
        // A target file system without ACLs is no error: no message, no change of status, and the
        // applied mark is not set.
        if (e == EOPNOTSUPP) return;
        msg_print(87469, 12000 + e, MSG_DEST_STDERR,
                  "Unable to set Linux ACL information for path '%s': %s\n", STX_KIND_PATH, path,
                  STX_KIND_ERRTEXT, strerror(e));
        asmfile_raise(&rf->f, ASMFILE_WARNING);
        return;
    }
    Acl.free(acl);
    if (KP_DEBUG_ON(3)) debugprintf("%s: setting of ACL done\n", __func__);
    rf->acl_applied = 1;
}

void recoveracl_access(asm_rcvfile *rf, const char *body, uint32_t length)
{
    recoveracl(KP_ACL_TYPE_ACCESS, rf, body, length);
}

void recoveracl_default(asm_rcvfile *rf, const char *body, uint32_t length)
{
    recoveracl(KP_ACL_TYPE_DEFAULT, rf, body, length);
}

namespace
{
// text must hold exactly one %s, which receives the path. result is the status to raise, and
// skip_links drops the report for a symbolic link.
struct foreign {
    uint32_t typevers;
    int msgnum, code;
    const char *text;
    int result;
    bool skip_links;
};
const foreign Foreign[] = {
    {0x0C00, 87442, 52000, "The HP-UX ACL for '%s' cannot be recovered.\n", 4, false},
    {0x5100, 87443, 52000, "The HP-UX ACLV for '%s' cannot be recovered.\n", 4, false},
    {0x2600, 87444, 52000, "The PTX ACL for '%s' cannot be recovered.\n", 4, true},
    {0x2700, 87444, 52000, "The PTX ACL for '%s' cannot be recovered.\n", 4, true},
    {0x0D00, 87451, 52000, "The AIX ACL for path '%s' cannot be recovered.\n", 4, true},
    {0x1100, 87455, 52000, "The Digital OSF/1 ACL for path '%s' cannot be recovered.\n", 4, false},
    {0x0F00, 87457, 52000, "The Solaris ACL for path '%s' cannot be recovered.\n", 4, false},
    {0x6400, 172548, 52000,
     "The ZFS ACL for path '%s' will not be recovered.\nZFS ACL recovery is not supported for this "
     "non-Solaris "
     "file system.\n",
     3, false},
    {0x5000, 87488, 52000, "The Solaris EXT for file '%s' cannot be recovered.\n", 4, false},
    {0x2000, 32174, 2, "Warning: The Digital OSF/1 meta data for `%s' cannot be recovered\n", 4, false},
    {0x2200, 32175, 2, "Warning: The DG/UX meta data for `%s' cannot be recovered\n", 4, false},
    {0x3300, 32176, 2, "Warning: The HP MPE/iX meta data for `%s' cannot be recovered\n", 4, false},
};
} // namespace

int recover_foreign_acl(uint32_t typevers, asm_rcvfile *rf)
{
    const char *path = shown(rf->path);
    // Handled ahead of the table because it is reported through another channel and its message
    // takes an error text besides the path.
    if (typevers == 0x6300) {
        job_report_indication(stderr, "libasm", 50, 32136, "Failed to recover ACLs for '%s' : %s\n",
                              STX_KIND_PATH, path, STX_KIND_ERRTEXT, strerror(ENOSYS));
        asmfile_raise(&rf->f, ASMFILE_WARNING);
        return 1;
    }
    for (const foreign &x : Foreign) {
        if (x.typevers != typevers) continue;
        // Returns 1 although nothing is printed: the section type is known and dealt with, whereas
        // 0 would tell the caller that no handler exists.
        if (x.skip_links && rf->is_symlink) return 1;
        msg_print(x.msgnum, x.code, MSG_DEST_STDERR, x.text, STX_KIND_PATH, path);
        asmfile_raise(&rf->f, x.result);
        return 1;
    }
    return 0;
}

/* ---- copy between paths ---- */

int set_file_acls(const char *source, const char *target, int is_folder)
{
    if (KP_DEBUG_ON(4)) debugprintf("%s: Starting for '%s'.\n", __func__, source);
    // Missing libacl counts as success, so a copy is not failed for lack of ACL support; bind has
    // already printed its warning.
    if (!acl_avail()) return 1;
    acl_h dflt = nullptr;
    int dflt_entries = 0;
    if (is_folder) {
        dflt = Acl.get_file(source, KP_ACL_TYPE_DEFAULT);
        if (dflt == nullptr) {
            if (errno == EOPNOTSUPP) return 1;
            msg_print(4895, 2, MSG_DEST_STDERR, "Unable to obtain the default ACL for file '%s'.\n",
                      STX_KIND_PATH, source);
            return 0;
        }
        void *e = nullptr;
        // An empty default ACL is not applied, so a default ACL that target already has is left in
        // place.
        dflt_entries = Acl.get_entry(dflt, Acl_first_entry, &e) == 1;
    }
    int result = 1;
    acl_h access = Acl.get_file(source, KP_ACL_TYPE_ACCESS);
    if (access == nullptr) {
        int e = errno;
        if (dflt != nullptr) Acl.free(dflt);
        if (e == EOPNOTSUPP) return 1;
        msg_print(4895, 2, MSG_DEST_STDERR, "Unable to obtain the access ACL for file '%s', error: '%s'.\n",
                  STX_KIND_PATH, source, STX_KIND_ERRTEXT, strerror(e));
        return 0;
    }
    // The access ACL is checked before it is applied, so a bad one leaves target unchanged.
    if (Acl.valid(access) != 0) {
        int e = errno;
        msg_print(87468, 12000 + e, MSG_DEST_STDERR,
                  "Validation of the access ACL failed for path '%s': %s.\n", STX_KIND_PATH, source,
                  STX_KIND_ERRTEXT, strerror(e));
        result = 0;
    } else if (Acl.set_file(target, KP_ACL_TYPE_ACCESS, access) != 0) {
        int e = errno;
        msg_print(87468, 12000 + e, MSG_DEST_STDERR, "Unable to apply the access ACL to file '%s': %s.\n",
                  STX_KIND_PATH, target, STX_KIND_ERRTEXT, strerror(e));
        result = 0;
    }
    // The default ACL is tried only after the access ACL went on. If it then fails, the result is
    // 0 but the new access ACL stays on target.
    if (result == 1 && dflt_entries) {
        if (Acl.valid(dflt) != 0) {
            int e = errno;
            msg_print(87468, 12000 + e, MSG_DEST_STDERR,
                      "Validation of the default ACL failed for path '%s': %s.\n", STX_KIND_PATH, source,
                      STX_KIND_ERRTEXT, strerror(e));
            result = 0;
        } else if (Acl.set_file(target, KP_ACL_TYPE_DEFAULT, dflt) != 0) {
            int e = errno;
            msg_print(87468, 12000 + e, MSG_DEST_STDERR,
                      "Unable to apply the default ACL to file '%s': %s.\n", STX_KIND_PATH, target,
                      STX_KIND_ERRTEXT, strerror(e));
            result = 0;
        }
    }
    Acl.free(access);
    if (dflt != nullptr) Acl.free(dflt);
    return result;
}
