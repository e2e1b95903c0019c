// The restore base: its destination, the containment checks that keep restored
// links and their targets below it, and the handling of an element that was a
// reparse point.
#include "quillet/restore/restbase.h"

#include "quillet/base/debug.h"
#include "quillet/base/platerror.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/reparse.h"
#include "quillet/options/uapp.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

const int channel_error = 1;
const int channel_warning = 2;
const int dirmode = 0700; // as a directory made for restore: opened up later by its own attributes

// A descriptor closed when it goes out of scope.
class fdhold
{
  public:
    explicit fdhold(int fd = -1) : fd(fd) {}
    ~fdhold() { reset(-1); }
    fdhold(const fdhold &) = delete;
    fdhold &operator=(const fdhold &) = delete;
    void reset(int n)
    {
        if (fd >= 0) ::close(fd);
        fd = n;
    }
    int get() const { return fd; }
    // Hands the descriptor over to the caller.
    int release()
    {
        int r = fd;
        fd = -1;
        return r;
    }

  private:
    int fd;
};

// The element texts of a kind-1 path.
std::vector<std::string> namesof(const upath &p)
{
    std::vector<std::string> r;
    upath u(p.unix_image());
    for (int i = 0; i < u.numelems(); i++)
        r.push_back(u.elem(i).c_str());
    return r;
}

bool isdots(const std::string &n)
{
    return n == "." || n == "..";
}

// A path of the host: absolute and normalised, as a kind-1 path.
upath hostpath(const upath &p)
{
    return upath(p.unix_image()).makeabsolute().normalize();
}

// The names of path below the destination's names; false when path is not
// at or below it or still holds "." or "..".
bool below(const std::vector<std::string> &rootnames, const upath &path, std::vector<std::string> &rest)
{
    std::vector<std::string> names = namesof(path);
    if (names.size() < rootnames.size()) return false;
    for (size_t i = 0; i < rootnames.size(); i++)
        if (names[i] != rootnames[i]) return false;
    rest.assign(names.begin() + (long)rootnames.size(), names.end());
    for (const std::string &n : rest)
        if (isdots(n)) return false;
    return true;
}

int openroot(const upath &root)
{
    // The destination itself is the operator's choice and may be reached through links.
    return ::open(root.unix_image().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens the directory holding the last of rest, each directory below the
// destination opened without following a link; with create, missing ones are
// made. -1 with errno on failure.
int openparent(const upath &root, const std::vector<std::string> &rest, bool create)
{
    fdhold fd(openroot(root));
    if (fd.get() < 0) return -1;
    for (size_t i = 0; i + 1 < rest.size(); i++) {
        const char *name = rest[i].c_str();
        int next = ::openat(fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd.get(), name, dirmode) != 0 && errno != EEXIST) return -1;
            next = ::openat(fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) return -1;
        fd.reset(next);
    }
    return fd.release();
}

// What lies at the names below the destination.
enum class found { missing, exists, unsafe };

found examine(const upath &root, const std::vector<std::string> &rest)
{
    fdhold fd(openroot(root));
    if (fd.get() < 0) return found::unsafe;
    for (size_t i = 0; i < rest.size(); i++) {
        struct stat st;
        if (::fstatat(fd.get(), rest[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? found::missing : found::unsafe;
        if (S_ISLNK(st.st_mode)) return found::unsafe;
        if (i + 1 == rest.size()) return found::exists;
        if (!S_ISDIR(st.st_mode)) return found::unsafe;
        int next = ::openat(fd.get(), rest[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return found::unsafe;
        fd.reset(next);
    }
    return found::exists;
}

const char *text(const upath &p, ustring &keep)
{
    keep = p.unix_image();
    return keep.c_str();
}

} // namespace

restbase::restbase(const upath &destination)
{
    if (destination.isempty() || destination.unix_image().empty()) throw unix_exception(EINVAL);
    root = hostpath(destination);
    for (const std::string &n : namesof(root))
        if (isdots(n)) throw unix_exception(EINVAL);
}

restbase::~restbase() = default;

upath restbase::absolutetarget(const upath &link, const upath &target)
{
    ustring t = target.unix_image();
    if (target.isabsolute()) return upath(t).normalize();
    upath parent = hostpath(link).parent();
    std::string joined = std::string(parent.unix_image().c_str());
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += t.c_str();
    return upath(ustring(joined)).normalize();
}

bool restbase::safelyinside(const upath &path) const
{
    std::vector<std::string> rest;
    if (!below(namesof(root), hostpath(path), rest)) return false;
    return examine(root, rest) != found::unsafe;
}

void restbase::makelink(const upath &link, const upath &target) const
{
    ustring l, t;
    text(link, l);
    text(target, t);
    std::vector<std::string> rest;
    // A link is made only strictly below the destination.
    if (!below(namesof(root), hostpath(link), rest) || rest.empty()) {
        if (ReparsePoints::tracing())
            debug::print("restbase::HandleReparsePoint '%s' lies outside the restore destination", l.c_str());
        uapp::outputprint(channel_error, "Error restoring symbolic link %s.", l.c_str());
        return;
    }
    fdhold dir(openparent(root, rest, false));
    if (dir.get() < 0) {
        uapp::outputprint(channel_error, "Error restoring symbolic link %s.", l.c_str());
        return;
    }
    const char *name = rest.back().c_str();
    struct stat st;
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Only the entry itself goes: a link is removed, never followed, and
        // a directory only when it is empty.
        int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
        if (::unlinkat(dir.get(), name, flags) != 0)
            uapp::outputprint(channel_error,
                              "Error deleting existing file %s when restoring symbolic link (%s)", l.c_str(),
                              strerror(errno));
    }
    if (::symlinkat(t.c_str(), dir.get(), name) != 0)
        uapp::outputprint(channel_error, "Error restoring symbolic link %s.", l.c_str());
}

bool restbase::makedirectory(const upath &dir) const
{
    std::vector<std::string> rest;
    if (!below(namesof(root), dir, rest) || rest.empty()) return false;
    fdhold parent(openparent(root, rest, true));
    if (parent.get() < 0) return false;
    return ::mkdirat(parent.get(), rest.back().c_str(), dirmode) == 0;
}

bool restbase::placebelow(DIRELEM &element, const std::vector<ustring> &names) const
{
    std::string shown;
    for (const ustring &n : names)
        shown += (shown.empty() ? "" : "/") + std::string(n.c_str(), n.length());
    for (const ustring &n : names)
        if (!DIRELEM::issafename(n)) {
            uapp::outputprint(channel_error, "Refusing to restore '%s': a name in the backup is unsafe.",
                              shown.c_str());
            return false;
        }
    std::vector<std::string> rest;
    for (const ustring &n : names)
        rest.emplace_back(n.c_str(), n.length());
    // The parent must be a real directory: anything written below a link
    // would land wherever the link points.
    fdhold dir(rest.empty() ? openroot(root) : openparent(root, rest, false));
    if (dir.get() < 0) {
        uapp::outputprint(channel_error,
                          "Refusing to restore '%s': its folder is not a directory below the destination.",
                          shown.c_str());
        return false;
    }
    upath full = root;
    for (const ustring &n : names)
        full = upath(full, n);
    element.setpath(full);
    return true;
}

namespace
{
// The names below root of existing and of path, and their parent folders
// opened without following a link; false (errno set) when either is not
// below root or cannot be reached.
bool parentsof(const upath &root, const upath &existing, const upath &path, std::vector<std::string> &from,
               std::vector<std::string> &to, fdhold &a, fdhold &b)
{
    if (!below(namesof(root), hostpath(existing), from) || from.empty() ||
        !below(namesof(root), hostpath(path), to) || to.empty()) {
        errno = EINVAL;
        return false;
    }
    a.reset(openparent(root, from, false));
    if (a.get() < 0) return false;
    b.reset(openparent(root, to, false));
    return b.get() >= 0;
}
} // namespace

bool restbase::makehardlink(const upath &existing, const upath &link) const
{
    std::vector<std::string> from, to;
    fdhold a, b;
    if (!parentsof(root, existing, link, from, to, a, b)) return false;
    // No AT_SYMLINK_FOLLOW: a link found at existing is linked itself, never its target.
    return ::linkat(a.get(), from.back().c_str(), b.get(), to.back().c_str(), 0) == 0;
}

bool restbase::replacebyhardlink(const upath &existing, const upath &path) const
{
    std::vector<std::string> from, to;
    fdhold a, b;
    if (!parentsof(root, existing, path, from, to, a, b)) return false;
    // A temporary name beside the file, gone again at once; one in use is passed over.
    for (int n = 0; n < 100; n++) {
        std::string temp = ".restbase-link." + std::to_string(::getpid()) + "." + std::to_string(n);
        if (::linkat(a.get(), from.back().c_str(), b.get(), temp.c_str(), 0) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (::renameat(b.get(), temp.c_str(), b.get(), to.back().c_str()) == 0) return true;
        int e = errno;
        ::unlinkat(b.get(), temp.c_str(), 0);
        errno = e;
        return false;
    }
    errno = EEXIST;
    return false;
}

bool restbase::haslink(const upath &path, const upath &target) const
{
    std::vector<std::string> rest;
    if (!below(namesof(root), hostpath(path), rest) || rest.empty()) return false;
    fdhold dir(openparent(root, rest, false));
    if (dir.get() < 0) return false;
    ustring want = target.unix_image();
    std::vector<char> buf(want.length() + 2);
    ssize_t n = ::readlinkat(dir.get(), rest.back().c_str(), buf.data(), buf.size());
    return n >= 0 && n == (ssize_t)want.length() && memcmp(buf.data(), want.c_str(), (size_t)n) == 0;
}

bool restbase::HandleReparsePoint(DIRELEM &element)
{
    const bool trace = ReparsePoints::tracing();
    const upath p = element.getpath();
    ustring ptext;
    text(p, ptext);
    uint32_t ondisk = ReparsePoints::platform_reparsetype(p);
    if (trace)
        debug::print("restbase::HandleReparsePoint reparse point: %s, repType=%s", ptext.c_str(),
                     ReparsePoints::TypeName(ondisk));

    upath target;
    uint32_t type = ReparsePoints::REPARSE_NONE, attrs = 0;
    if (!ReparsePoints::GetReparsePointDataFromDirelem(element, target, type, &attrs)) return true;
    if (!ReparsePoints::IsLinkType(type)) return true;
    ustring ttext;
    text(target, ttext);

    // Links are made only in the modes that keep them: in the mode that
    // restores links as files and folders the contents go to the element's
    // own path, which must then not be a link.
    const bool aslink = ReparsePoints::RestoreAsLink(type);
    if (aslink) makelink(p, target);

    if (!ShouldRestoreContentsOfReparsePoint(p, target, type)) {
        if (trace)
            debug::print("restbase::HandleReparsePoint Not restoring contents/target of reparse point '%s'",
                         ptext.c_str());
        return false;
    }

    if (aslink) {
        // The contents are restored at the target or through the link: only
        // a target below the destination, reached without links, qualifies.
        upath abs = absolutetarget(p, target);
        ustring atext;
        text(abs, atext);
        if (!safelyinside(abs)) {
            uapp::outputprint(
                channel_error,
                "Not restoring the target of reparse point %s: its target %s lies outside the restore "
                "destination %s.",
                ptext.c_str(), ttext.c_str(), root.unix_image().c_str());
            return false;
        }
        if (ReparsePoints::IsDirectoryType(type)) {
            if (!element.isemptycontent()) {
                std::vector<std::string> rest;
                below(namesof(root), abs, rest);
                if (examine(root, rest) == found::exists) {
                    if (trace)
                        debug::print("restbase::HandleReparsePoint '%s' already exists - skipping creation",
                                     atext.c_str());
                } else if (!abs.isCreatableForRestore()) {
                    if (trace)
                        debug::print("restbase::HandleReparsePoint '%s' is not createble - skipping creation",
                                     atext.c_str());
                } else if (!makedirectory(abs)) {
                    uapp::outputprint(
                        channel_error,
                        "Unable to create target directory (%s) of a reparse point directory (%s).",
                        atext.c_str(), ptext.c_str());
                }
            } else if (trace) {
                debug::print(
                    "restdirpart::HandleReparsePoint not creating target folder '%s' because it wasn't "
                    "traversed during backup",
                    ttext.c_str());
            }
        } else {
            // A file link: its contents go to the target, as a plain file.
            element.setpath(abs);
            element.set_isdirlink(false);
            uint16_t mode = element.get_mode();
            if ((mode & S_IFMT) == S_IFLNK)
                element.set_unixattrs((uint16_t)(S_IFREG | (element.get_restoremode() & 07777)),
                                      element.get_uid(), element.get_gid());
            const uint32_t winreparse = 0x400;
            if (element.get_winattr() & winreparse) element.set_winattr(element.get_winattr() & ~winreparse);
            element.set_extflag5(false);
        }
    }

    std::shared_ptr<location> loc = element.getdataloc();
    uint32_t media = loc ? loc->media : location::media_unknown;
    if (element.gethash().isnull() && media <= location::media_peld) {
        uapp::outputprint(
            channel_warning,
            "Unable to restore SymLink's target because during backup either (a) the --dereference "
            "flag wasn't specified or (b) the reparse-limit was reached. SymLink=%s, target=%s",
            ptext.c_str(), ttext.c_str());
        return false;
    }
    return true;
}
