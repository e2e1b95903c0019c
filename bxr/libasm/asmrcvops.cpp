/*
** Recover-side file handling of the default module: folders, target check,
** object creation by file type, finish and verify comparisons; and the
** prefix mapping of saved names.
*/
#include "bxr/libasm/asmrcvops.h"

#include "bxr/lib/jobs/jobs.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmexternal.h"
#include "bxr/libasm/objstr.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

int Skip_symlink_owner = 0;

void set_skip_symlink_owner(int value)
{
    Skip_symlink_owner = value;
}

namespace
{
void indicate(int severity, int msgnum, const char *form, const char *a, const char *b)
{
    err_free(job_report_indication(stderr, "libasm", severity, msgnum, form, STX_KIND_PATH, a,
                                   STX_KIND_ERRTEXT, b));
}

void indicate1(int severity, int msgnum, const char *form, const char *a)
{
    err_free(job_report_indication(stderr, "libasm", severity, msgnum, form, STX_KIND_PATH, a));
}

std::string num(uint64_t v)
{
    return std::to_string(v);
}

std::string octal(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%o", v);
    return b;
}

const char *name_of(const sfhead *h)
{
    return h->sf_saverec.sr_filename != nullptr ? h->sf_saverec.sr_filename : "";
}

int file_type(const uca *u)
{
    return (int)(CA(type)(u) & 0xffu);
}

bool is_overwrite_answer(char a)
{
    return a == 'O' || a == 'Y' || a == 'o' || a == 'y';
}

/*
** Creates a new file beside path, exclusively: the file that replaces path
** at the finish, so that nothing is written through whatever path is now
** and the old file stays whole until the new one is.
*/
int create_beside(const char *path, mode_t mode, std::string *made)
{
    static unsigned counter;
    for (int tries = 0; tries < 100; tries++) {
        char suffix[48];
        snprintf(suffix, sizeof suffix, ".~rcv%ld.%u", (long)getpid(),
                 __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
        std::string name = std::string(path) + suffix;
        int fd = asm_file_ops_current()->open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (fd >= 0) {
            *made = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

void create_regular(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf)
{
    mode_t mode = (CA(mode)(u) & 07777) | 0200;
    for (;;) {
        const char *name = name_of(h);
        rf->path = name;
        int fd = asm_file_ops_current()->open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (fd >= 0) {
            rf->f.fd = fd;
            rf->f.offset = 0;
            if (rf->f.status == ASMFILE_WARNING && c->stop_on_warning) rf->f.status = ASMFILE_FAILED;
            return;
        }
        int e = errno;
        asm_t *t = asm_rcv_t(c);
        char answer = t->reply_ptr != nullptr ? *t->reply_ptr : 0;
        if (e == EEXIST && answer == 'R' && resolve_name_conflict(&h->sf_saverec.sr_filename, u) >= 0)
            continue;
        if (e == EEXIST && is_overwrite_answer(answer)) {
            struct stat st;
            if (asm_file_ops_current()->lstatus(name, &st) == 0 && S_ISDIR(st.st_mode)) {
                msg_print(5027, 15021, MSG_DEST_STDERR, "cannot overwrite directory with a file\n");
                asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
                return;
            }
            std::string made;
            fd = create_beside(name, mode, &made);
            if (fd >= 0) {
                rf->final_path = strdup(name);
                char *beside = strdup(made.c_str());
                if (rf->final_path == nullptr || beside == nullptr) {
                    free(beside);
                    close(fd);
                    unlink(made.c_str());
                    free(rf->final_path);
                    rf->final_path = nullptr;
                    indicate(50, 127961, "Failed to create %s: %s", name, strerror(ENOMEM));
                    asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
                    return;
                }
                /* the state's path names the new file until the finish renames it */
                rf->path = beside;
                rf->f.fd = fd;
                rf->f.offset = 0;
                return;
            }
            e = errno;
        }
        indicate(50, 127961, "Failed to create %s: %s", name, strerror(e));
        asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
        return;
    }
}

/* A node of kind bits want (S_IFBLK, S_IFCHR, S_IFIFO): false after its messages when refused. */
bool make_node(asm_rcvfile *rf, const char *name, uint32_t mode, uint32_t want, dev_t dev, int badnum,
               const char *badform, int failnum, const char *failform)
{
    if ((mode & 0170000) != want) {
        std::string m = octal(mode);
        err_free(job_report_indication(stderr, "libasm", 50, badnum, badform, STX_KIND_LONG, m.c_str(),
                                       STX_KIND_PATH, name));
        return false;
    }
    if (mknod(name, mode, dev) != 0) {
        indicate(50, failnum, failform, name, strerror(errno));
        return false;
    }
    (void)rf;
    return true;
}

void verbose_device(int msgnum, const char *form, unsigned long d, const char *name)
{
    if (Vflag <= 1) return;
    unsigned long major = ((d >> 8) & 0xfffUL) | ((d >> 32) & ~0xfffUL);
    unsigned long minor = (d & 0xffUL) | ((d >> 12) & ~0xffUL);
    err_free(job_report_indication(stderr, "libasm", 10, msgnum, form, STX_KIND_LONG, num(major).c_str(),
                                   STX_KIND_LONG, num(minor).c_str(), STX_KIND_PATH, name));
}

bool make_socket(asm_rcvfile *rf, const char *name, uint32_t mode)
{
    if (Vflag > 1)
        err_free(job_report_indication(stderr, "libasm", 10, 5074, "Creating socket for %s%s%s",
                                       STX_KIND_PATH, name, STX_KIND_TEXT, "", STX_KIND_TEXT, ""));
    if ((mode & 0170000) != 0140000) {
        std::string m = octal(mode);
        err_free(job_report_indication(stderr, "libasm", 50, 127967, "Bad socket mode o%lo for %s",
                                       STX_KIND_LONG, m.c_str(), STX_KIND_PATH, name));
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        indicate(50, 127968, "Failed to create socket for %s: %s", name, strerror(errno));
        return false;
    }
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    size_t len = strlen(name);
    bool ok = true;
    if (len >= sizeof sa.sun_path) {
        indicate(50, 127969, "Failed to set socket address for %s: %s", name, strerror(ENAMETOOLONG));
        ok = false;
    } else {
        memcpy(sa.sun_path, name, len + 1);
        if (bind(fd, (struct sockaddr *)&sa, (socklen_t)(len + 2)) != 0) {
            indicate(50, 5078, "bind failed %s: %s", name, strerror(errno));
            ok = false;
        }
    }
    close(fd); /* the bound name stays as the object */
    rf->f.fd = -1;
    return ok;
}

/*
** The size a regular file must reach. The new-file entry (extension 5) of
** the two-word UNIX layouts holds the size's halves in either order, the one
** equal to the 32-bit size field being the low half; other layouts put the
** low word first. A size field of -1 without such an extension: whatever
** arrived.
*/
uint64_t expected_size(const sfhead *h, const uca *u, uint64_t arrived)
{
    uint64_t saved = CA(size)(u);
    int ext = CA(exttype)(u);
    if (ext == 6 || ext == 8) return saved;
    if (ext != 5 || (u->catype != UCA_UNIX && u->catype != UCA_FSATTR))
        return (uint32_t)saved == 0xffffffffu ? arrived : saved;
    const nunixfileid *n = u->u.ux.ua.ext.nfe;
    unsigned long cat = h->sf_saverec.sr_catype;
    if (n == nullptr || cat == CATYPE_UNIX_3 || cat == CATYPE_UNIX_1 || cat == CATYPE_UNIX_5) return saved;
    uint32_t field = u->u.ux.ua.size;
    if (cat == CATYPE_UNIX_2 || cat == CATYPE_UNIX_4) {
        if (n->w[0] == field) return (uint64_t)n->w[1] << 32 | n->w[0];
        if (n->w[1] == field) return (uint64_t)n->w[0] << 32 | n->w[1];
        return saved;
    }
    return (uint64_t)n->w[1] << 32 | n->w[0];
}

/* The object at name is a symbolic link where none was recovered: nothing is set through it. */
bool link_in_the_way(const char *name, int type)
{
    /* a trailing separator would make the status call follow the link */
    std::string bare = name;
    while (bare.size() > 1 && bare.back() == '/')
        bare.pop_back();
    struct stat st;
    if (type == 5 || asm_file_ops_current()->lstatus(bare.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    indicate1(30, 0, "`%s' is a symbolic link now: its attributes are not set\n", name);
    return true;
}
} // namespace

int createdirs(char *path)
{
    char *last = strrchr(path, '/');
    if (last == nullptr) return 0;
    const asm_file_ops *ops = asm_file_ops_current();
    char *cut = last == path ? last : last + 1;
    char saved = *cut;
    *cut = '\0';
    struct stat st;
    bool exists = ops->status(*path != '\0' ? path : "./", &st) == 0;
    *cut = saved;
    if (exists) return 0;
    for (char *p = path + 1; *p != '\0'; p++) {
        if (*p != '/') continue;
        *p = '\0';
        for (int attempt = 0; attempt < 3; attempt++) {
            if (ops->status(path, &st) == 0) break;
            if (Vflag > 1)
                err_free(job_report_indication(stderr, "libasm", 10, 5091, "createdirs: %s mode %o%s",
                                               STX_KIND_PATH, path, STX_KIND_LONG, "700", STX_KIND_TEXT, ""));
            if (mkdir(path, 0700) == 0) break;
            int e = errno;
            if (e == EEXIST) {
                if (Vflag > 1)
                    err_free(job_report_indication(stderr, "libasm", 10, 5092,
                                                   "createdirs: %s exists, recheck%s%s", STX_KIND_PATH, path,
                                                   STX_KIND_TEXT, "", STX_KIND_TEXT, ""));
                continue;
            }
            indicate(50, 43701, "Failed to create directory %s: %s", path, strerror(e));
            *p = '/';
            return -1;
        }
        *p = '/';
    }
    return 1;
}

void default_recover_create(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf)
{
    asm_rcvfile fresh = asm_rcvfile_init(name_of(h), -1);
    fresh.ctx = rf->ctx != nullptr ? rf->ctx : c;
    fresh.head = h;
    fresh.attrs = u;
    fresh.size_limit = rf->size_limit;
    fresh.f.new_format = (h->sf_magic & ~4ul) != SF_MAGIC1;
    asm_rcvfile_free(rf);
    *rf = fresh;
    const char *name = name_of(h);
    uint32_t nt = CA(ntattr)(u);
    if ((nt & 0x0800) != 0 || (nt & 0x4000) != 0) {
        if (nt & 0x0800)
            indicate1(50, 127958, "Can't recover compressed windows files to this platform, skipping %s",
                      name);
        if (nt & 0x4000)
            indicate1(50, 127959, "Can't recover encrypted windows file to this platform, skipping %s", name);
        rf->f.status = asm_rcvfile_warning(rf);
        return;
    }
    uint32_t mode = CA(mode)(u);
    unsigned long dev = CA(rdev)(u);
    bool ok = true;
    switch (file_type(u)) {
    case 1:
        create_regular(c, h, u, rf);
        return;
    case 2:
        if (*name != '\0' && name[strlen(name) - 1] == '/') return;
        err_free(job_report_indication(stderr, "libasm", 50, 127960,
                                       "Directory path does not end in `%s': %s", STX_KIND_TEXT, "/",
                                       STX_KIND_PATH, name));
        rf->f.status = asm_rcvfile_warning(rf);
        return;
    case 3:
        verbose_device(5066, "Creating block device %ld, %ld for %s", dev, name);
        ok = make_node(rf, name, mode, 0060000, (dev_t)dev, 127963, "Bad block device mode o%lo for %s",
                       127964, "Failed to create block device %s: %s");
        break;
    case 4:
    case 9:
        verbose_device(5071, "Creating character device %ld, %ld for %s", dev, name);
        ok = make_node(rf, name, mode, 0020000, (dev_t)dev, 127965, "Bad character device mode o%lo for %s",
                       127966, "Failed to create character device %s: %s");
        break;
    case 5: {
        const char *target = CA(symlink_path)(u);
        mode_t old = umask(~mode & 0777);
        int r = target != nullptr ? symlink(target, name) : (errno = EINVAL, -1);
        int e = errno;
        umask(old);
        rf->is_symlink = 1;
        rf->mode_set = 1;
        if (r != 0) {
            indicate(50, 127962, "Failed to create symbolic link %s: %s", name, strerror(e));
            ok = false;
        }
        break;
    }
    case 6:
        ok = make_socket(rf, name, mode);
        break;
    case 8:
        if (Vflag > 1)
            err_free(job_report_indication(stderr, "libasm", 10, 5081, "Creating pipe for %s%s%s",
                                           STX_KIND_PATH, name, STX_KIND_TEXT, "", STX_KIND_TEXT, ""));
        ok = make_node(rf, name, mode, 0010000, 0, 127970, "Bad pipe device mode o%lo for %s", 127971,
                       "Failed to create pipe %s: %s");
        break;
    default:
        err_free(job_report_indication(stderr, "libasm", 50, 127972, "Unknown file type %ld, skipping %s",
                                       STX_KIND_LONG, num((uint64_t)file_type(u)).c_str(), STX_KIND_PATH,
                                       name));
        ok = false;
        break;
    }
    if (!ok) asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
}

void default_recover_fini(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf, int dirs)
{
    const char *name = rf->final_path != nullptr ? rf->final_path : name_of(h);
    uint32_t sum = 0;
    bool sum_ok = c->xdrs != nullptr && xdr_checksum(c->xdrs, &sum);
    int type = file_type(u);
    if (sum_ok && !objstr_dup_sf_checksum(sum)) {
        err_free(job_report_indication(stderr, "libasm", 50, 5041, "Unable to copy the checksum of %s",
                                       STX_KIND_PATH, name));
        rf->f.status = ASMFILE_FAILED;
    }
    if (!sum_ok) {
        err_free(
            job_report_indication(stderr, "libasm", 50, 5041, "Unable to read checksum from save stream"));
        rf->f.status = ASMFILE_FAILED;
    } else {
        if (KP_DEBUG_ON(2)) debugprintf("`%s' final f->offset = %s.\n", name, num(rf->f.offset).c_str());
        uint32_t mode = CA(mode)(u);
        switch (type) {
        case 1:
            if ((mode & 0200) != 0 && (mode & 07000) == 0) rf->mode_set = 1;
            break;
        case 2:
            if (CA(is_xdev_fileno)(u) && dirs <= 0) rf->mode_set = rf->owner_set = rf->times_set = 1;
            break;
        case 3:
            rf->owner_set = 0;
            break;
        case 4:
        case 9:
            rf->mode_set = 1;
            break;
        case 5:
            rf->is_symlink = 1;
            if (Skip_symlink_owner) rf->owner_set = 1;
            rf->times_set = 1;
            break;
        case 6:
            rf->times_set = 1;
            break;
        case 8:
            break;
        default:
            if (Vflag > 1)
                err_free(job_report_indication(
                    stderr, "libasm", 10, 5088, "fini unknown file type %ld, skipping %s%s", STX_KIND_LONG,
                    num((uint64_t)type).c_str(), STX_KIND_PATH, name, STX_KIND_TEXT, ""));
            rf->f.status = asm_rcvfile_warning(rf);
            sum_ok = false;
            break;
        }
    }
    if (sum_ok && rf->f.status == ASMFILE_GOOD && !rf->f.nodata && !rf->skip_remainder && type == 1) {
        uint64_t expected = expected_size(h, u, rf->f.offset);
        if (KP_DEBUG_ON(2)) debugprintf("`%s' expected %s bytes.\n", name, num(expected).c_str());
        if (expected != rf->f.offset && !rf->nosizecheck) {
            bool shrunk = rf->f.offset < expected;
            std::string by = num(shrunk ? expected - rf->f.offset : rf->f.offset - expected);
            err_free(job_report_indication(stderr, "libasm", 30, 127975, "`%s' %s by %s bytes during save",
                                           STX_KIND_PATH, name, STX_KIND_LITERAL,
                                           shrunk ? "5048:shrunk" : "5049:grew", STX_KIND_INT64, by.c_str()));
            asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
        }
    }
    if (sum_ok && (rf->f.fd >= 0 || !link_in_the_way(rf->path, type))) {
        asm_recover_finish(rf, &u->u.ux.ua);
    } else if (sum_ok && !rf->noattrs) {
        asmfile_raise(&rf->f, ASMFILE_WARNING);
    }
    if (rf->f.fd >= 0) {
        if (asm_file_ops_current()->close(rf->f.fd) != 0) {
            indicate(50, 0, "%s: %s", name, strerror(errno));
            asmfile_raise(&rf->f, asm_rcvfile_warning(rf));
        }
        rf->f.fd = -1;
    }
    if (rf->final_path != nullptr) {
        /* the new file replaces the old name itself, never what a link there points to */
        const char *beside = rf->path;
        /* a new file whose data did not all arrive leaves the old one in place */
        bool whole = rf->f.status < ASMFILE_FAILED && !rf->write_failed;
        if (!whole || rename(beside, rf->final_path) != 0) {
            if (whole) {
                indicate(50, 127961, "Failed to create %s: %s", rf->final_path, strerror(errno));
                rf->f.status = asm_rcvfile_warning(rf);
            }
            unlink(beside);
        }
        rf->path = name_of(h);
        free((char *)beside);
    }
}

void default_verify_init(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf)
{
    asm_rcvfile fresh = asm_rcvfile_init(name_of(h), -1);
    fresh.ctx = rf->ctx != nullptr ? rf->ctx : c;
    fresh.head = h;
    fresh.attrs = u;
    fresh.noattrs = 1;
    fresh.f.nodata = 1;
    fresh.f.new_format = (h->sf_magic & ~4ul) != SF_MAGIC1;
    asm_rcvfile_free(rf);
    *rf = fresh;
}

int default_verify_open(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf)
{
    (void)c;
    if (file_type(u) != 1 || rf->skip_remainder) return 0;
    rf->f.fd = asm_file_ops_current()->open(name_of(h), O_RDONLY | O_NOFOLLOW, 0);
    if (rf->f.fd >= 0) return 0;
    indicate(50, 32252, "cannot open %s: %s", name_of(h), strerror(errno));
    rf->skip_remainder = 1;
    rf->f.status = asm_rcvfile_warning(rf);
    return -1;
}

int default_recover_target_check(int dirs, uca *u, saverec *sr)
{
    if (dirs != 0 || file_type(u) == 2) return 0;
    int named = resolve_name_conflict(&sr->sr_filename, u);
    return named == -2 ? 2 : named < 0 ? 1 : 0;
}

char *default_rename_name(const char *path, const struct stat *st)
{
    (void)st;
    const char *suffix = asm_ext_opts()->rename_suffix != nullptr ? asm_ext_opts()->rename_suffix : ".R";
    size_t plen = strlen(path), slen = strlen(suffix);
    size_t len = plen + slen;
    if (len > 12287) {
        err_free(job_report_indication(stderr, "libasm", 30, 5094, "path too long, skipping %s%s",
                                       STX_KIND_PATH, path, STX_KIND_TEXT, suffix));
        return nullptr;
    }
    char *s = (char *)malloc(len + 1);
    if (s == nullptr) {
        err_free(job_report_indication(stderr, "libasm", 70, 5095,
                                       "out of memory for file %s%s, can't rename", STX_KIND_PATH, path,
                                       STX_KIND_TEXT, suffix));
        return nullptr;
    }
    // Sized for both whole: nothing is cut.
    memcpy(s, path, plen);
    memcpy(s + plen, suffix, slen + 1);
    return s;
}

void default_verify_compare(const struct stat *st, uca *u, asm_rcvfile *rf)
{
    static const uint32_t kinds[] = {0, 0100000, 0040000, 0060000, 0020000, 0120000, 0140000, 0, 0010000};
    int type = file_type(u);
    uint32_t want = type > 0 && type <= 8 ? kinds[type] : 0;
    if (want == 0 || (st->st_mode & S_IFMT) != want) {
        rf->type_differs = 1;
        rf->skip_remainder = 1;
        return;
    }
    if ((uint64_t)st->st_size != CA(size)(u)) {
        rf->size_differs = 1;
        rf->skip_remainder = 1;
    }
    if ((int64_t)st->st_mtime != CA(mtime)(u) || (int64_t)st->st_ctime != CA(ctime)(u)) rf->times_differ = 1;
}

/* A relative rest of a mapped name whose ".." would climb above the folder it is put under. */
static bool climbs_out(const char *rest)
{
    int depth = 0;
    for (const char *p = rest; *p != '\0';) {
        while (*p == '/')
            p++;
        const char *q = p;
        while (*q != '\0' && *q != '/')
            q++;
        size_t n = (size_t)(q - p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (--depth < 0) return true;
        } else if (n > 0 && !(n == 1 && p[0] == '.'))
            depth++;
        p = q;
    }
    return false;
}

const char *map_rest(const char *path, const char *prefix)
{
    if (path == nullptr || prefix == nullptr) return nullptr;
    if (*prefix == '\0' || strcmp(prefix, "/") == 0) return *prefix == '\0' || *path == '/' ? path : nullptr;
    size_t n = preflen(path, prefix);
    return n != 0 ? path + n : nullptr;
}

int map_path(char **filep, int plain)
{
    asm_t *t = get_asm_t_varp();
    if (KP_DEBUG_ON(9)) debugprintf("%s(): ENTER\n", __func__);
    if (KP_DEBUG_ON(7)) {
        if (filep == nullptr || *filep == nullptr)
            debugprintf("filep or *filep NULL\n");
        else
            debugprintf("*filep=%s\n", *filep);
        if (t->map_to != nullptr)
            debugprintf("mapto=%s\n", t->map_to);
        else
            debugprintf("mapto NULL\n");
        if (t->map_from != nullptr)
            debugprintf("mapfrom=%s\n", t->map_from);
        else
            debugprintf("mapfrom NULL\n");
    }
    int result = 1;
    const char *rest = filep != nullptr && *filep != nullptr && t->map_to != nullptr
                           ? map_rest(*filep, t->map_from)
                           : nullptr;
    if (rest != nullptr) {
        size_t rest_len = strlen(rest);
        if (climbs_out(rest)) {
            msg_print(0, 15000, MSG_DEST_STDERR, "Refusing to recover '%s' outside '%s'.\n", STX_KIND_PATH,
                      *filep, STX_KIND_PATH, t->map_to);
            result = 0;
        } else {
            char *mapped = (char *)malloc(t->map_to_len + rest_len + 1);
            if (mapped == nullptr) {
                int e = errno;
                msg_print(87655, 15000 + e, MSG_DEST_STDERR, "Unable to allocate memory for mapping '%s': %s",
                          STX_KIND_PATH, *filep, STX_KIND_ERRTEXT, strerror(e));
                result = 0;
            } else {
                memcpy(mapped, t->map_to, t->map_to_len);
                memcpy(mapped + t->map_to_len, rest, rest_len + 1);
                if (Vflag > 1) {
                    if (plain)
                        msg_print(5015, 1000, MSG_DEST_STDERR, "%s: mapping `%s' to `%s'\n", STX_KIND_PROGRAM,
                                  "kelrecover", STX_KIND_PATH, *filep, STX_KIND_PATH, mapped);
                    else
                        msg_print(5016, 1000, MSG_DEST_STDERR, "%s: mapping hardlink target `%s' to `%s'\n",
                                  STX_KIND_PROGRAM, "kelrecover", STX_KIND_PATH, *filep, STX_KIND_PATH,
                                  mapped);
                }
                free(*filep);
                *filep = mapped;
                if (KP_DEBUG_ON(7)) debugprintf("returning *filep=%s\n", *filep);
            }
        }
    } else if (KP_DEBUG_ON(7))
        debugprintf("Warning: no-op\n");
    if (KP_DEBUG_ON(9)) debugprintf("%s(): EXIT\n", __func__);
    return result;
}

int asm_set_map_path(const char *from, const char *to)
{
    asm_t *t = get_asm_t_varp();
    free(t->map_from);
    free(t->map_to);
    t->map_from = from != nullptr ? strdup(from) : nullptr;
    t->map_to = to != nullptr ? strdup(to) : nullptr;
    if ((from != nullptr && t->map_from == nullptr) || (to != nullptr && t->map_to == nullptr)) {
        free(t->map_from);
        free(t->map_to);
        t->map_from = t->map_to = nullptr;
        return 0;
    }
    t->map_from_len = from != nullptr ? strlen(from) : 0;
    // "/data/" names the folder "/data": the rest after it keeps its slash.
    while (t->map_from_len > 1 && t->map_from[t->map_from_len - 1] == '/')
        t->map_from[--t->map_from_len] = '\0';
    t->map_to_len = to != nullptr ? strlen(to) : 0;
    t->map_paths = from != nullptr && to != nullptr;
    return 1;
}
