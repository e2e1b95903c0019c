// Putting an element's metadata back on disk: creating the entry before its
// data arrive, applying owner, mode, times, device numbers and security, and
// the element's extended time records in their 32- and 64-bit forms.

#include "liblocal/kp_funcname.h"
#include "liblocal/kp_place.h"
#include "quillet/base/debug.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/io/linuxsecurity.h"
#include "quillet/options/uapp.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

bool DIRELEM::attrfailok = false;
bool DIRELEM::norestoresecurity = false;
std::atomic<uint64_t> DIRELEM::ownerskept{0};
bool DIRELEM::noexttimes = false;

namespace
{

const uint64_t ticks_per_second = 10000000ULL;
const uint64_t epoch_ticks = 116444736000000000ULL; // 1970-01-01 in ticks since 1601

uint64_t seconds_to_ticks(uint32_t s)
{
    return s ? (uint64_t)s * ticks_per_second + epoch_ticks : 0;
}

// A stored zero stays zero: it means "no time", not 1601.
uint32_t ticks_to_seconds(uint64_t t)
{
    if (t == 0) return 0;
    return (uint32_t)(int64_t)(t / ticks_per_second - 11644473600ULL);
}

const int channel_error = 1;
const int channel_warning = 2;

// True when p holds a node of mode's file type (and, for a device, rdev).
bool nodethere(int dir, const char *name, uint16_t mode, uint32_t rdev)
{
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || (st.st_mode & S_IFMT) != (mode & S_IFMT))
        return false;
    return !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) || st.st_rdev == (dev_t)rdev;
}

} // namespace

// ---------------------------------------------------------------- extended times

void DIRELEM::set_ext64_times(uint64_t mtime, uint64_t ctime, uint64_t atime)
{
    if (noexttimes) return;
    if (traceelem)
        debug::print("%s(%s) ctime=%s, mtime=%s, atime=%s", KP_FUNC, path.unix_image().c_str(), "unk", "unk",
                     "unk");
    if ((isdir() || atimezero) && !keepatime) atime = 0;
    dirrec_pack::exttime64_data(dirrecs()).set(mtime, ctime, atime);
}

bool DIRELEM::get_ext64_times(uint64_t &mtime, uint64_t &ctime, uint64_t &atime) const
{
    mtime = ctime = atime = 0;
    if (noexttimes) return true;
    dirreclist *l = const_cast<dirreclist *>(dirrecs());
    if (dirrec_pack::exttime64_data(l).get(mtime, ctime, atime)) {
        if (traceelem)
            debug::print("%s(%s) ctime=%s, mtime=%s, atime=%s", KP_FUNC, path.unix_image().c_str(), "unk",
                         "unk", "unk");
        return true;
    }
    mtime = ctime = atime = 0;
    uint32_t c32 = 0, a32 = 0, third = 0;
    if (dirrec_pack::exttime_data(l).get(c32, a32, third) && base_mtime_ != 0) {
        if (traceelem)
            debug::print("%s has no ext64 time. Converting ext time to ext64", path.unix_image().c_str());
        mtime = seconds_to_ticks(base_mtime_);
        ctime = seconds_to_ticks(c32);
        atime = seconds_to_ticks(a32);
        return true;
    }
    return false;
}

bool DIRELEM::get_ext_times32(uint32_t &ctime, uint32_t &atime, uint32_t &third) const
{
    ctime = atime = third = 0;
    if (noexttimes) return true;
    dirreclist *l = const_cast<dirreclist *>(dirrecs());
    uint64_t m64 = 0, c64 = 0, a64 = 0;
    if (dirrec_pack::exttime64_data(l).get(m64, c64, a64)) {
        if (traceelem) debug::print("%s has ext64 times", path.unix_image().c_str());
        ctime = ticks_to_seconds(c64);
        atime = ticks_to_seconds(a64);
        third = 0;
        return true;
    }
    bool found = dirrec_pack::exttime_data(l).get(ctime, atime, third);
    if (!found) ctime = atime = third = 0;
    return found;
}

// ---------------------------------------------------------------- file cache

bool DIRELEM::filecache_equal(const DIRELEM &other) const
{
    const dirreclist *mine = dirrecs();
    const dirreclist *theirs = other.dirrecs();
    if (mine->size() != theirs->size()) {
        debug::print("unequal dirrec list sizes %ld != %ld", (long)mine->size(), (long)theirs->size());
        return false;
    }
    for (size_t i = 0; i < mine->size(); i++) {
        dirrecref r = mine->at(i);
        int32_t k = r->kind;
        if (k == dirrec::KIND_CONTAINERLOC) continue;
        if (k == dirrec::KIND_EXTTIME || k == dirrec::KIND_EXTTIME64) {
            // Access times move on every read; the cache goes by change time.
            uint32_t c1, a1, t1, c2, a2, t2;
            get_ext_times32(c1, a1, t1);
            other.get_ext_times32(c2, a2, t2);
            if (c1 == c2 && t1 == t2) continue;
            debug::print("dirrec[%ld] same kind %d, different data", (long)i, k);
            return false;
        }
        dirrecref o = theirs->at(i);
        if (o->kind == k) {
            if (r->payload.size() != o->payload.size()) {
                debug::print("dirrec[%ld] mismatch %p != %p", (long)i, (void *)r.get(), (void *)o.get());
                return false;
            }
            if (!(r->payload == o->payload)) {
                debug::print("dirrec[%ld] same kind %d, different data", (long)i, k);
                return false;
            }
            continue;
        }
        dirrecref found = theirs->find(k);
        if (!found) {
            debug::print("dirrec[%ld] kind %d not in other", (long)i, k);
            return false;
        }
        if (!(found->payload == r->payload)) {
            debug::print("dirrecs out of order and mismatch (kind %d)", k);
            return false;
        }
    }
    if (!(file_name == other.file_name)) {
        debug::print("file_name %s != %s", file_name.c_str(), other.file_name.c_str());
        return false;
    }
    ustring p1 = path.unix_image(), p2 = other.path.unix_image();
    if (!(p1 == p2)) {
        debug::print("full_file_path_name %s != %s", p1.c_str(), p2.c_str());
        return false;
    }
    if (impl->unixreg.st_uid != other.impl->unixreg.st_uid) {
        debug::print("impl->unixreg.st_uid %08x != %08x", impl->unixreg.st_uid, other.impl->unixreg.st_uid);
        return false;
    }
    if (impl->unixreg.st_gid != other.impl->unixreg.st_gid) {
        debug::print("impl->unixreg.st_gid %08x != %08x", impl->unixreg.st_gid, other.impl->unixreg.st_gid);
        return false;
    }
    if (impl->unixreg.st_mode != other.impl->unixreg.st_mode) {
        debug::print("impl->unixreg.st_mode %04x != %04x", impl->unixreg.st_mode,
                     other.impl->unixreg.st_mode);
        return false;
    }
    if (base_mtime_ != other.base_mtime_) {
        debug::print("base_mtime %08x != %08x", base_mtime_, other.base_mtime_);
        return false;
    }
    if (nominalsize != other.nominalsize) {
        debug::print("nominalsize %16lx != %16lx", (unsigned long)nominalsize,
                     (unsigned long)other.nominalsize);
        return false;
    }
    if (filecache_extflags() != other.filecache_extflags()) {
        debug::print("filecache_extflags() %08x != %08x", filecache_extflags(), other.filecache_extflags());
        return false;
    }
    if (base_attr != other.base_attr) {
        debug::print("base_attr %02x != %02x", base_attr, other.base_attr);
        return false;
    }
    if (kind != other.kind) {
        debug::print("kind %c != %c", kind, other.kind);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- restore

bool DIRELEM::set_file_attributes(bool setperms)
{
    return set_file_attributes_at(-1, setperms);
}

bool DIRELEM::set_file_attributes_at(int dir, bool setperms)
{
    if (dir < 0) dir = AT_FDCWD;
    ustring full = path.unix_image();
    const char *p = full.c_str();
    // In a folder's descriptor the entry is its last name: no folder above it is looked up again.
    const char *slash = dir != AT_FDCWD ? strrchr(p, '/') : nullptr;
    const char *name = slash != nullptr ? slash + 1 : p;
    if (traceelem) debug::print("%s(\"%s\", setperms=%d, attr=0x%x)", KP_FUNC, p, setperms, base_attr);
    // The name came from backup data: never let it reach outside the destination.
    if (!issafename(file_name)) {
        debug::error("Refusing to restore attributes of unsafe name '%s'", file_name.c_str());
        return attrfailok;
    }
    const bool unixlike = kind == kind_unix || kind == kind_unixsp || kind == kind_winnt ||
                          kind == kind_unix11 || kind == kind_unix21;
    // A FIFO or device node must exist before its security can be applied
    // to it; one createforrestore already made is kept.
    if (unixlike && isnullhashspecial() && !nodethere(dir, name, impl->unixreg.st_mode, impl->unixreg.st_rdev)) {
        uint16_t mode = impl->unixreg.st_mode;
        uint32_t dev = impl->unixreg.st_rdev;
        int rc = ::mknodat(dir, name, mode, (dev_t)dev);
        if (rc != 0) {
            int e = errno;
            debug::print("mknod(%s, 0x%x, 0x%x) exited with %d (%d: %s)", p, mode, dev, rc, e, strerror(e));
            return attrfailok;
        }
    }
    // A folder or regular file is set through one descriptor opened without
    // following a link; a node that is neither is never opened (a device
    // could act on it) and is set by its path. A file is looked at through
    // O_PATH first, so that a device planted at its name is not opened either.
    int fd = -1;
    const bool regular = (impl->unixreg.st_mode & S_IFMT) == S_IFREG;
    if (!islink() && !is_special() && !isnullhashspecial() && isdir()) {
        fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } else if (!islink() && !is_special() && !isnullhashspecial() && regular) {
        int at = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (at >= 0 && ::fstat(at, &st) == 0 && S_ISREG(st.st_mode)) {
            ustring self = ustring::sprintf("/proc/self/fd/%d", at);
            fd = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        }
        if (at >= 0) ::close(at);
    }
    bool ok = applyattributes(p, fd, setperms, false, dir, name);
    if (fd >= 0) ::close(fd);
    return ok;
}

bool DIRELEM::set_file_attributes_entry(int fd, bool setperms)
{
    // The entry is reached by its descriptor alone: no name of the backup's is looked up.
    ustring full = path.unix_image();
    const char *p = full.c_str();
    if (fd < 0) return errno = EBADF, false;
    return applyattributes(p, -1, setperms, false, fd, "");
}

namespace
{
// What place_entry's attribute step needs and tells.
struct placing {
    DIRELEM *element;
    bool owner;      // the recorded owner is given
    uint32_t uid;    // ... which is this
    bool attributes; // every attribute was set
};

int give_attributes(int fd, const struct stat *, void *ctx)
{
    placing *p = static_cast<placing *>(ctx);
    p->attributes = p->element->set_file_attributes_entry(fd, true);
    struct stat now;
    if (::fstat(fd, &now) != 0) return -1;
    // A link or node left the restoring user's while another was recorded
    // never takes its name: a root-owned link with a user's text, moved where
    // root follows links, would lead root anywhere.
    if (p->owner && ::geteuid() == 0 && now.st_uid != p->uid) return errno = EPERM, -1;
    return 0;
}
} // namespace

bool DIRELEM::place_entry(int dir, const char *name, const char *linktext, bool replace, bool &attributes)
{
    attributes = false;
    const bool unixlike = kind == kind_unix || kind == kind_unixsp || kind == kind_winnt ||
                          kind == kind_unix11 || kind == kind_unix21;
    placing p{this, unixlike && !(fstypename(get_fstype()) == ustring("cifs")), impl->unixreg.st_uid, false};
    const mode_t mode = linktext != nullptr ? 0 : (mode_t)((impl->unixreg.st_mode & S_IFMT) | 0600);
    const dev_t dev = (dev_t)impl->unixreg.st_rdev;
    int rc = kp_place_node(dir, name, linktext, mode, dev, replace ? KP_PLACE_REPLACE : KP_PLACE_FREE,
                           give_attributes, &p);
    if (rc != 0 && replace && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)) {
        // Only an empty folder goes from the name; one with entries stays.
        const int e = errno;
        rc = ::unlinkat(dir, name, AT_REMOVEDIR) == 0
                 ? kp_place_node(dir, name, linktext, mode, dev, KP_PLACE_FREE, give_attributes, &p)
                 : (errno = e, -1);
    }
    attributes = p.attributes;
    return rc == 0;
}

bool DIRELEM::set_file_attributes_fd(int fd, bool setperms, bool bare)
{
    ustring full = path.unix_image();
    const char *p = full.c_str();
    if (traceelem)
        debug::print("direlem::set_file_attributes(fd %d \"%s\", setperms=%d, attr=0x%x)", fd, p, setperms,
                     base_attr);
    if (!issafename(file_name)) {
        debug::error("Refusing to restore attributes of unsafe name '%s'", file_name.c_str());
        return attrfailok;
    }
    return applyattributes(p, fd, setperms, bare && fd >= 0);
}

bool DIRELEM::applyattributes(const char *p, int fd, bool setperms, bool bare, int dir, const char *name)
{
    // Without a descriptor the entry is reached as name in the folder dir (by its path p by default).
    if (dir < 0) dir = AT_FDCWD;
    if (name == nullptr) name = p;
    // The entry's own descriptor: everything is set through it.
    const bool entry = dir != AT_FDCWD && *name == '\0';
    const int at_flags = AT_SYMLINK_NOFOLLOW | (entry ? AT_EMPTY_PATH : 0);
    bool success = true;
    bool acl_success = true;
    const bool unixlike = kind == kind_unix || kind == kind_unixsp || kind == kind_winnt ||
                          kind == kind_unix11 || kind == kind_unix21;
    // The owner first: a change of owner clears the set-ID bits and the
    // file's capabilities. Then ACLs and extended attributes, before the
    // mode: the mode set after them keeps the ACL mask its group bits stand
    // for, and a read-only entry of the restoring user still takes its user
    // attributes. The capabilities after the mode, the times last. A link's
    // own attributes are not restored.
    const bool security = (kind == kind_unix || kind == kind_unixsp) && !norestoresecurity && !islink();
    int own = fd;
    // Without a descriptor of the caller's the entry is a FIFO or a device:
    // looked at through O_PATH, never opened, so that no device acts on it.
    if (security && own < 0)
        own = entry ? ::fcntl(dir, F_DUPFD_CLOEXEC, 0) : ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const bool own_acls = security && linuxsecurity::issecurityobject(impl->security);
    std::vector<std::pair<ustring, int>> unset; // attributes the destination refused

    bool ownerkept = false; // the entry stays the restoring user's
    if (unixlike && setperms && !(fstypename(get_fstype()) == ustring("cifs"))) {
        uint32_t uid = impl->unixreg.st_uid, gid = impl->unixreg.st_gid;
        int rc = fd >= 0 ? ::fchown(fd, (uid_t)uid, (gid_t)gid)
                         : ::fchownat(dir, name, (uid_t)uid, (gid_t)gid, at_flags);
        if (rc != 0) {
            int e = errno;
            if (e == EPERM && ::geteuid() != 0) {
                // Only root gives files away: a user's restore keeps the
                // entry as that user's and the caller reports the count.
                ownerskept++;
                ownerkept = true;
            } else {
                uapp::outputprint(
                    channel_warning,
                    "Attempt to set owner %d:%d on '%s' failed (%d: %s) -- leaving ownership unchanged.",
                    (int)uid, (int)gid, p, e, strerror(e));
                success = false;
            }
        }
    }

    // The entry's ACLs are the backup's alone: what the folder it lands in
    // passes on, or the entry it replaces carried, is cleared first.
    if (security && own >= 0) {
        // A file just made where no ACL is passed on has none to clear.
        if (!bare) linuxsecurity::clear_inherited_fd(own, impl->unixreg.st_mode);
        if (own_acls)
            acl_success =
                linuxsecurity::reset_fd(own, impl->security, &unset, linuxsecurity::all_but_capability);
    } else if (own_acls) {
        acl_success = false;
    }

    if (unixlike && !islink()) {
        uint16_t mode = impl->unixreg.st_mode;
        // Another owner's set-user-ID or set-group-ID program must not
        // become one that runs as the restoring user.
        if (ownerkept) mode &= (uint16_t) ~(S_ISUID | S_ISGID);
        int rc = fd >= 0 ? ::fchmod(fd, mode & 07777)
                 : entry ? ::chmod(ustring::sprintf("/proc/self/fd/%d", dir).c_str(), mode & 07777)
                         : ::fchmodat(dir, name, mode & 07777, AT_SYMLINK_NOFOLLOW);
        if (rc != 0) {
            int e = errno;
            uapp::outputprint(channel_error, "Unable to set the mode 0%o of '%s': %s.", mode & 07777, p,
                              strerror(e));
            success = false;
        }
    } else if (!unixlike && (base_attr & attr_readonly) && !islink()) {
        int rc = fd >= 0 ? ::fchmod(fd, 0444)
                 : entry ? ::chmod(ustring::sprintf("/proc/self/fd/%d", dir).c_str(), 0444)
                         : ::fchmodat(dir, name, 0444, AT_SYMLINK_NOFOLLOW);
        if (rc != 0) {
            int e = errno;
            uapp::outputprint(channel_error, "Unable to set the mode 0444 of '%s': %s.", p, strerror(e));
            success = false;
        }
    }

    if (own_acls && own >= 0 &&
        !linuxsecurity::reset_fd(own, impl->security, &unset, linuxsecurity::capability_only))
        acl_success = false;
    if (own >= 0 && own != fd) ::close(own);

    // The times last: every change above would move them. They are set
    // whatever failed before, so that no entry keeps a time it never had.
    // A link's own times too where it is set through its descriptor.
    if ((!islink() || entry) && *p) {
        uint32_t c32, a32, third;
        get_ext_times32(c32, a32, third);
        struct timespec ts[2];
        ts[0].tv_sec = a32 ? a32 : base_mtime_;
        ts[0].tv_nsec = 0;
        ts[1].tv_sec = base_mtime_;
        ts[1].tv_nsec = 0;
        int rc = fd >= 0 ? ::futimens(fd, ts) : ::utimensat(dir, name, ts, at_flags);
        if (rc != 0) {
            int e = errno;
            uapp::outputprint(channel_error, "Unable to set the times of '%s': %s.", p, strerror(e));
            success = false;
        }
    }

    if (!acl_success && !islink())
        uapp::outputprint(ignoreacls ? channel_warning : channel_error,
                          "<7791>Unable to restore ACL on path %s", p);
    // An attribute the destination cannot hold is lost from the entry: named, and the entry's restore fails.
    for (const auto &u : unset)
        uapp::outputprint(channel_error, "Unable to restore the extended attribute '%s' of '%s': %s.",
                          u.first.c_str(), p, strerror(u.second));
    if (!unset.empty()) success = false;

    if (success) return true;
    debug::print("set_file_attributes(%d, %d) fullpath:%s, success:%d, acl_success:%d returns %d", setperms,
                 base_attr, p, 0, acl_success, attrfailok);
    return attrfailok;
}

bool DIRELEM::createforrestore(bool bPermissions, bool tostdout, bool ignore_existing, bool setshortname,
                               bool &securityremoved, bool &wasopen, bool &existed)
{
    securityremoved = wasopen = existed = false;
    if (tostdout) return true;
    ustring full = path.unix_image();
    const char *p = full.c_str();
    if (traceelem)
        debug::print("%s(\"%s\", bPermissions=%d, ignore_existing=%d, setshortname=%d, "
                     "impl->security=%d) ignoreacls=%d",
                     KP_FUNC, p, bPermissions, ignore_existing, setshortname, !impl->security.isnull(),
                     ignoreacls);

    bool created = false;
    if (!issafename(file_name)) {
        debug::error("Refusing to create unsafe name '%s'", file_name.c_str());
    } else if (isdir()) {
        bool go = false;
        for (int iteration = 0; iteration < 3; iteration++) {
            errno = 0;
            int rc = ::mkdir(p, 0700);
            int e = errno;
            if (rc == 0) {
                go = true;
                break;
            }
            if (e == 0) {
                debug::print("MKDIR RETRY: ret=%d, errno=%d, iteration=%d", rc, 0, iteration);
                continue;
            }
            if (e == EEXIST || e == EISDIR || e == ENOSYS) {
                // Whatever holds the name must really be a directory: a link
                // there would carry the restore outside the destination.
                struct stat st;
                if (::lstat(p, &st) != 0 || !S_ISDIR(st.st_mode)) {
                    debug::print("mkdir(%s) failed, res=%d, errno=%d", p, rc, e);
                    break;
                }
                existed = true;
                if (ignore_existing) return true;
                go = true;
                break;
            }
            debug::print("mkdir(%s) failed, res=%d, errno=%d", p, rc, e);
            break;
        }
        created = go;
    } else if (isnullhashspecial()) {
        // A FIFO or device node is made by mknod: an empty file put there
        // first would make it fail.
        created = nodethere(AT_FDCWD, p, impl->unixreg.st_mode, impl->unixreg.st_rdev) ||
                  ::mknod(p, impl->unixreg.st_mode, (dev_t)impl->unixreg.st_rdev) == 0;
        if (!created) {
            int e = errno;
            debug::print("mknod(%s, 0x%x, 0x%x) exited with %d (%d: %s)", p, impl->unixreg.st_mode,
                         impl->unixreg.st_rdev, -1, e, strerror(e));
        }
    } else {
        // Whatever is at the name and is not a plain file (a planted link in
        // particular) is removed, and the open never follows a link.
        struct stat st;
        if (::lstat(p, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) ::unlink(p);
        int fd = ::open(p, O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0) {
            int e = errno;
            debug::print("open64(%s) failed, res=%d, errno=%d", p, fd, e);
        } else {
            ::close(fd);
            created = true;
        }
    }

    if (created && (!bPermissions || set_file_attributes(true))) return true;
    debug::print("%s(perms=%d, tostdout=%d, ignoreexisting=%d), securityremoved=%d, wasopen=%d "
                 "failed %s",
                 __func__, bPermissions, 0, ignore_existing, securityremoved, wasopen, p);
    return false;
}
