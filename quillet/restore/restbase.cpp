// The restore base: its destination, the containment checks that keep restored
// links and their targets below it, and the handling of an element that was a
// reparse point.
#include "quillet/restore/restbase.h"

#include "liblocal/kp_file.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/platerror.h"
#include "quillet/base/runstage.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/reparse.h"
#include "quillet/options/uapp.h"
#include "quillet/options/utar_flags_info.h"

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
    // The destination is the operator's choice: reached through links root owns, never through one an
    // ordinary user made.
    return kp_folder_open(AT_FDCWD, root.unix_image().c_str(), KP_FOLDER_OWNED_LINKS | KP_FOLDER_DOTS, nullptr);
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

// The folders below the destination that placebelow proved last, each open
// with its device and inode as it was opened.
struct restbase::provenchain {
    struct level {
        std::string name;
        int fd;
        dev_t dev;
        ino_t ino;
    };
    int rootfd = -1;
    dev_t rootdev = 0;
    ino_t rootino = 0;
    std::vector<level> levels;
    ~provenchain() { drop(0, true); }
    // Closes the levels from keep on, and with all the destination as well.
    void drop(size_t keep, bool all = false)
    {
        while (levels.size() > keep) {
            ::close(levels.back().fd);
            levels.pop_back();
        }
        if (all && rootfd >= 0) ::close(rootfd);
        if (all) rootfd = -1;
    }
};

restbase::~restbase() = default;

bool restbase::provedparent(const std::vector<std::string> &rest) const
{
    std::lock_guard<std::mutex> hold(provenlock);
    if (!proven) proven.reset(new provenchain);
    provenchain &c = *proven;
    // The destination is what its path names now, as openroot reaches it.
    struct stat st;
    if (::stat(root.unix_image().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        c.drop(0, true);
        return false;
    }
    if (c.rootfd < 0 || st.st_dev != c.rootdev || st.st_ino != c.rootino) {
        c.drop(0, true);
        int fd = openroot(root);
        if (fd < 0) return false;
        struct stat f;
        if (::fstat(fd, &f) != 0) {
            ::close(fd);
            return false;
        }
        c.rootfd = fd;
        c.rootdev = f.st_dev;
        c.rootino = f.st_ino;
    }
    const size_t parents = rest.empty() ? 0 : rest.size() - 1;
    // A level proved before must still be that very directory under its
    // name: a link or anything else put in its place ends the reuse there.
    size_t k = 0;
    for (; k < parents && k < c.levels.size() && c.levels[k].name == rest[k]; k++) {
        int at = k == 0 ? c.rootfd : c.levels[k - 1].fd;
        struct stat s;
        if (::fstatat(at, rest[k].c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(s.st_mode) ||
            s.st_dev != c.levels[k].dev || s.st_ino != c.levels[k].ino)
            break;
    }
    c.drop(k);
    for (; k < parents; k++) {
        int at = k == 0 ? c.rootfd : c.levels[k - 1].fd;
        int fd = ::openat(at, rest[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat s;
        if (::fstat(fd, &s) != 0) {
            ::close(fd);
            return false;
        }
        c.levels.push_back({rest[k], fd, s.st_dev, s.st_ino});
    }
    return true;
}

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

void restbase::makelink(const upath &link, const upath &target, const DIRELEM &owner) const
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
    // Made and given its owner where no one else can reach it, then renamed
    // over whatever held the name (a link there is replaced, never followed).
    DIRELEM link_element(owner);
    link_element.setpath(link);
    bool attributes = true;
    if (link_element.place_entry(dir.get(), name, t.c_str(), true, attributes)) return;
    // A folder that holds something keeps the name.
    struct stat st;
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        uapp::outputprint(channel_error, "Error deleting existing file %s when restoring symbolic link (%s)",
                          l.c_str(), strerror(ENOTEMPTY));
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
    for (const ustring &n : names) {
        if (!shown.empty()) shown += '/';
        shown.append(n.c_str(), n.length());
    }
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
    if (!provedparent(rest)) {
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
    // A name that already is the file (a restore over an earlier one) stays:
    // a rename between two names of one file does nothing and would leave
    // the temporary name behind.
    struct stat was, now;
    if (::fstatat(a.get(), from.back().c_str(), &was, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (::fstatat(b.get(), to.back().c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == was.st_dev &&
        now.st_ino == was.st_ino)
        return true;
    // A temporary name beside the file, gone again at once; one in use is passed over.
    for (int n = 0; n < 100; n++) {
        std::string temp = ".restbase-link." + std::to_string(::getpid()) + "." + std::to_string(n);
        if (::linkat(a.get(), from.back().c_str(), b.get(), temp.c_str(), 0) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (::renameat(b.get(), temp.c_str(), b.get(), to.back().c_str()) == 0) {
            // The name became the file in between: the rename left both names.
            struct stat left;
            if (::fstatat(b.get(), temp.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 &&
                left.st_dev == was.st_dev && left.st_ino == was.st_ino)
                ::unlinkat(b.get(), temp.c_str(), 0);
            return true;
        }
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

bool restbase::restorelink(const DIRELEM &element) const
{
    upath target;
    uint32_t type = ReparsePoints::REPARSE_NONE;
    if (!ReparsePoints::GetReparsePointDataFromDirelem(element, target, type, nullptr)) return false;
    if (!ReparsePoints::IsLinkType(type)) return false;
    const upath p = element.getpath();
    makelink(p, target, element);
    return haslink(p, target);
}

bool restbase::HandleReparsePoint(DIRELEM &element)
{
    const bool trace = ReparsePoints::tracing();
    const upath p = element.getpath();
    ustring ptext;
    text(p, ptext);
    uint32_t ondisk = ReparsePoints::platform_reparsetype(p);
    if (trace)
        debug::print("%s reparse point: %s, repType=%s", KP_FUNC, ptext.c_str(),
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
    if (aslink) makelink(p, target, element);

    if (!ShouldRestoreContentsOfReparsePoint(p, target, type)) {
        if (trace)
            debug::print("%s Not restoring contents/target of reparse point '%s'", KP_FUNC, ptext.c_str());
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
                        debug::print("%s '%s' already exists - skipping creation", KP_FUNC, atext.c_str());
                } else if (!abs.isCreatableForRestore()) {
                    if (trace)
                        debug::print("%s '%s' is not createble - skipping creation", KP_FUNC, atext.c_str());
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

// ---------------------------------------------------------------- restore target

namespace
{

const int channel_info = 3;

// text with backslashes turned into slashes and runs of slashes collapsed.
std::string normalseparators(const ustring &text)
{
    std::string out;
    for (const char *p = text.c_str(); *p != 0; p++) {
        char c = *p == '\\' ? '/' : *p;
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    return out;
}

} // namespace

restore_target::restore_target(const utar_flags_info &flags) : flags(flags) {}

bool restore_target::mklevel(int parent, const upath &dir, const std::string &name, bool inherit,
                             bool nofollow, int &level)
{
    ustring shown = dir.unix_image();
    const int openflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
    struct stat st;
    // A level the operator named may be a link to a directory; one below a
    // level made here may not.
    if (::fstatat(parent, name.c_str(), &st, nofollow ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
        S_ISDIR(st.st_mode)) {
        debug::print("* Safemkdir(\"%s\") - Already exists", shown.c_str());
        level = ::openat(parent, name.c_str(), openflags);
        return true;
    }
    debug::print("* Safemkdir(\"%s\") - %s inherited ACLs", shown.c_str(), inherit ? "With" : "Without");
    if (::mkdirat(parent, name.c_str(), 0777) != 0) {
        int e = errno;
        if (e != EEXIST && e != ENOSYS) {
            uapp::outputprint(channel_warning, "<5191>Could not create directory \"%s\" (%s).", shown.c_str(),
                              strerror(e));
            level = -1;
            errno = e;
            return false;
        }
    }
    // The new level is opened as it was made: a link swapped in is refused.
    level = ::openat(parent, name.c_str(), openflags | O_NOFOLLOW);
    if (inherit && level >= 0) {
        ustring up = dir.parent().unix_image();
        DIRELEM e(upath(up.empty() ? ustring(".") : up), false, true);
        // A parent that cannot be read has no attributes to hand down.
        if (!e.notfound()) {
            e.setpath(upath(shown));
            e.setname(ustring(name.c_str()));
            e.set_file_attributes(true);
        }
    }
    return true;
}

bool restore_target::Safemkdir(const upath &dir, bool inherit)
{
    upath d(dir.unix_image());
    std::vector<std::string> names = namesof(d);
    if (names.empty()) {
        // The root or the current folder: always there.
        debug::print("* Safemkdir(\"%s\") - Already exists", d.unix_image().c_str());
        return true;
    }
    ustring up = d.parent().unix_image();
    fdhold parent(::open(up.empty() ? "." : up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) {
        int e = errno;
        uapp::outputprint(channel_warning, "<5191>Could not create directory \"%s\" (%s).",
                          d.unix_image().c_str(), strerror(e));
        errno = e;
        return false;
    }
    int level = -1;
    bool ok = mklevel(parent.get(), d, names.back(), inherit, false, level);
    if (level >= 0) ::close(level);
    return ok;
}

bool restore_target::make_directories(const ustring &path)
{
    std::string text = normalseparators(path);
    lasterror = 0;
    if (text.empty()) return true;
    bool absolute = text[0] == '/';
    fdhold fd(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        lasterror = errno;
        return false;
    }
    std::string accumulated = absolute ? "" : ".";
    bool made = false; // a level above was made here: the rest must not be links
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('/', at);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(at, end - at);
        at = end + 1;
        if (part.empty()) continue;
        accumulated = (accumulated == "." ? std::string() : accumulated + "/") + part;
        upath dir{ustring(accumulated.c_str())};
        struct stat st;
        bool existed = ::fstatat(fd.get(), part.c_str(), &st, made ? AT_SYMLINK_NOFOLLOW : 0) == 0;
        int level = -1;
        if (!mklevel(fd.get(), dir, part, flags.permissions, made, level)) {
            lasterror = errno;
            return false;
        }
        if (level < 0) {
            // Something that is not a directory (or a link below a new level) stands there.
            lasterror = errno;
            uapp::outputprint(channel_warning, "<5191>Could not create directory \"%s\" (%s).",
                              accumulated.c_str(), strerror(lasterror));
            return false;
        }
        if (!existed) made = true;
        fd.reset(level);
    }
    return true;
}

bool restore_target::check_restore_target(const ustring &target)
{
    if (target.empty()) return true;
    std::string text = normalseparators(target);
    if (!make_directories(ustring(text.c_str()))) {
        uapp::outputprint(channel_error,
                          "<6782>Could not create directory \"%s\" for restore (%s).  Possibly bad path or "
                          "insufficient write privileges.",
                          text.c_str(), strerror(lasterror));
        return false;
    }
    if (flags.mapi || ::access(text.c_str(), W_OK) == 0) return true;
    int e = errno;
    uapp::outputprint(channel_error, "<8752>Do not have write permission for \"%s\" (%s)", text.c_str(),
                      strerror(e));
    return false;
}

bool restore_target::finish_restore(bool success, const restored_dir *dirs, const ustring &target)
{
    for (const restored_dir *d = dirs; d != nullptr; d = d->next) {
        if (d->dir.get() == nullptr) continue;
        ustring shown = d->dir->getpath().unix_image();
        if (d->existed && !flags.existing_dir_aclrestore) {
            debug::print("* Leaving perms of existing directory intact (\"%s\")", shown.c_str());
            break;
        }
        if (!flags.online_system_state || flags.existing_dir_aclrestore) {
            debug::print("* Setting final perms (\"%s\")", shown.c_str());
            d->dir->set_file_attributes(flags.permissions);
        }
    }
    const char *name = flags.validate ? "Validate" : "Restore";
    if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
        uapp::outputprint(channel_warning, "<7702>%s interrupted.", name);
        return false;
    }
    int warnings = 0, errors = 0, fatals = 0;
    if (output *o = output::global()) o->counts(warnings, errors, fatals);
    if (success && fatals == 0) {
        if (unsecured_dirs != 0 && unsecured_files != 0)
            uapp::outputprint(
                channel_info,
                "<5542>Restore was not able to reapply security on %d directories and %d files due "
                "to lack of support in target file system",
                (int)unsecured_dirs, (int)unsecured_files);
        else if (unsecured_files != 0)
            uapp::outputprint(
                channel_info,
                "<5544>Restore was not able to reapply security on %d files due to lack of support "
                "in target file system",
                (int)unsecured_files);
        else if (unsecured_dirs != 0)
            uapp::outputprint(
                channel_info,
                "<5543>Restore was not able to reapply security on %d directories due to lack of "
                "support in target file system",
                (int)unsecured_dirs);
        ustring suffix;
        if (errors > 0) suffix = ustring::sprintf(" with %d error%s", errors, errors == 1 ? "" : "s");
        if (!target.empty())
            uapp::outputprint(channel_info, "<5267>%s of \"%s\" completed%s", name, target.c_str(),
                              suffix.c_str());
        else
            uapp::outputprint(channel_info, "<5262>%s completed%s", name, suffix.c_str());
        return true;
    }
    if (!target.empty())
        uapp::outputprint(channel_error, "<5263>%s of \"%s\" failed", name, target.c_str());
    else
        uapp::outputprint(channel_error, "<5261>%s failed", name);
    return false;
}
