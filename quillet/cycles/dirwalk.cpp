#include "quillet/cycles/dirwalk.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/fsinfo.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/platerror.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/io/filedisk.h"
#include "quillet/run/workelem.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

namespace
{
bool walktrace()
{
    return (debugslot(2) & 0x40) != 0;
}

struct dirent64 *systemreaddir(DIR *dir)
{
    return ::readdir64(dir);
}
} // namespace

struct dirent64 *(*dirwalk::readentry)(DIR *dir) = systemreaddir;

treewalk::~treewalk() = default;

void *dirwalk::operator new(size_t size)
{
    return memman::getspace(size, "dirwalk");
}
void dirwalk::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "dirwalk");
}

dirwalk::dirwalk(const upath &d, bool skipsec, bool grp, bool nost, file_system_info *fs, backstate *st)
    : skipsecurity(skipsec), group(grp), nostat(nost), fsinfo(fs), state(st), directory(d), dir(nullptr),
      dot(new DIRELEM())
{
}

dirwalk *dirwalk::create(const upath &directory, bool skipsecurity, bool group, bool nostat,
                         file_system_info *fsinfo, backstate *state, const dirlisting &listed)
{
    dirwalk *w = new dirwalk(directory, skipsecurity, group, nostat, fsinfo, state);
    ustring image = directory.image('/');
    w->open(listed);
    std::map<ustring, bool> &avoid = file_system_info::avoidmounts();
    if (fsinfo != nullptr && !avoid.empty()) {
        // An entry's text is the folder's up to the name and the name: only
        // the names of mount points right in this folder need it made.
        ustring probe = upath(directory, ustring("x")).image('/');
        w->avoidall = probe.length() == 0 || probe.c_str()[probe.length() - 1] != 'x';
        size_t n = w->avoidall ? 0 : (size_t)probe.length() - 1;
        for (auto it = avoid.begin(); !w->avoidall && it != avoid.end(); ++it) {
            const ustring &k = it->first;
            if ((size_t)k.length() > n && memcmp(k.c_str(), probe.c_str(), n) == 0 &&
                strchr(k.c_str() + n, '/') == nullptr)
                w->avoidnames.insert(std::string(k.c_str() + n, (size_t)k.length() - n));
        }
    }
    if (walktrace()) debug::print("%s path=%s impl->dir=%p", KP_FUNC, image.c_str(), (void *)w->dir);
    return w;
}

void dirwalk::open(const dirlisting &listed)
{
    ustring image = directory.image('/');
    // Not blocking: whatever stands at the name is only examined until it is known to be the folder.
    int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (listed.listed) flags |= O_NOFOLLOW;
    bool at = listed.listed && listed.folder >= 0 && !listed.name.empty();
    int fd = at ? ::openat(listed.folder, listed.name.c_str(), flags) : ::open(image.c_str(), flags);
    if (fd < 0) {
        int e = errno;
        struct stat now;
        int r = at ? ::fstatat(listed.folder, listed.name.c_str(), &now, AT_SYMLINK_NOFOLLOW)
                   : ::lstat(image.c_str(), &now);
        if (listed.listed && (e == ELOOP || e == ENOTDIR) && r == 0 && !S_ISDIR(now.st_mode)) {
            // Listed as a folder, now a link or something else: its target is never walked.
            errtext = ustring::sprintf("it changed while it was read: listed as a folder, now %s",
                                       filedisk::kindname(now.st_mode & S_IFMT));
            errnum = e;
            return;
        }
        record(e);
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        record(e);
        return;
    }
    if (listed.listed && listed.hostnumbers &&
        ((uint32_t)st.st_dev != listed.device || (uint64_t)st.st_ino != listed.inode)) {
        ::close(fd);
        errtext =
            ustring::sprintf("it changed while it was read: listed as the folder of device %u, inode %llu, "
                             "now the folder of device %u, inode %llu",
                             (unsigned)listed.device, (unsigned long long)listed.inode,
                             (unsigned)(uint32_t)st.st_dev, (unsigned long long)st.st_ino);
        errnum = ESTALE;
        return;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl != -1) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int e = errno;
        ::close(fd);
        record(e);
    }
}

void dirwalk::leave_security_before(int64_t before)
{
    securitybefore = 0;
    struct stat st;
    if (before <= 0 || dir == nullptr || ::fstat(::dirfd(dir), &st) != 0) return;
    // A network or cluster file system's change times come from another
    // host's clock: they say nothing against this host's.
    if (!file_system_info::hostclock(file_system_info::systemtype((uint32_t)st.st_dev))) return;
    securitybefore = before;
    securitydev = (uint64_t)st.st_dev;
}

dirwalk::~dirwalk()
{
    if (dir != nullptr) ::closedir(dir);
    delete dot;
}

void dirwalk::record(int e)
{
    errtext = platerror(platerror::FILEIO, e).describe();
    errnum = e;
}

bool dirwalk::getnext(DIRELEM &out)
{
    bool trace = walktrace();
    if (trace) debug::print("%s++", KP_FUNC);
    if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) return false;
    if (!errtext.empty() || dir == nullptr) return false;
    errno = 0;
    if (trace) debug::print("%s(), call readdir64", KP_FUNC);
    struct dirent64 *ent = readentry(dir);
    if (ent == nullptr) {
        // Only a zero errno is the end of the directory. Any failed read
        // (EACCES, EIO, ESTALE ...) is kept, so the listing is known to be
        // incomplete instead of ending as if the directory were all read.
        if (errno != 0) record(errno);
        return false;
    }
    out.reset();
    ustring name(ent->d_name);
    out.setname(name);
    out.setpath(upath(directory, name));
    const upath &full = out.getpath();
    out.fromwalk = 1;
    std::map<ustring, bool> &avoid = file_system_info::avoidmounts();
    // The path's text is only made when there are mount points to avoid.
    if (fsinfo != nullptr && !avoid.empty() && (avoidall || avoidnames.count(ent->d_name) != 0)) {
        ustring image = full.image('/');
        if (avoid.find(image) != avoid.end()) {
            if (trace) debug::print("dirwalk avoiding %s", image.c_str());
            if (output *o = output::global())
                o->printlevel(3, 3, "<5113>Not traversing mount point \"%s\"", image.c_str());
            out.setpath51();
            out.set_dont_stat();
            return true;
        }
    }
    // The path's record is made once: restat_from makes it with the stat.
    if (nostat) out.setpath51();
    if (!nostat) {
        // Looked up in the open directory: the kernel does not walk the full path again for
        // every entry, and a directory renamed meanwhile still gives its own entries.
        struct stat st;
        if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            out.setpath51();
            out.set_extattr3(out.get_extattr3() | 0x01);
            return true;
        }
        // An attribute or ACL change moves the change time: a file unchanged
        // since before the previous backup began needs no capture unless the
        // previous backup's record is not reused.
        bool later = securitybefore > 0 && !skipsecurity && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                     (uint64_t)st.st_dev == securitydev && (int64_t)st.st_ctime < securitybefore;
        if (out.nodata() || out.dont_stat()) out.setpath51();
        if (!out.restat_from(st, skipsecurity || later)) return true;
        out.hoststat = 1;
        if (later) out.leave_security_unread();
    }
    if (name.length() == 1 && name.c_str()[0] == '.') *dot = out;
    if (trace) debug::print("%s fullpath=%s", KP_FUNC, full.image('/').c_str());
    return true;
}

// ---- dirwalkgroup ----

treewalk *(*dirwalkgroup::specialwalker)(context *, workelem *, const upath &, file_system_info *,
                                         backstate *, bool) = nullptr;

void *dirwalkgroup::operator new(size_t size)
{
    return memman::getspace(size, "dirwalkgroup");
}
void dirwalkgroup::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "dirwalkgroup");
}

dirwalkgroup::dirwalkgroup(int gs, const upath &directory, file_system_info *fs, bool group, backstate *state,
                           context *c, workelem *w, int64_t securitybefore)
    : ctx(c), info(w), groupsize(gs), walker(nullptr), nextindex(0), fsinfo(fs)
{
    if (specialwalker != nullptr) walker = specialwalker(ctx, info, directory, fsinfo, state, group);
    if (walker == nullptr) {
        dirlisting listed;
        const DIRELEM *de = info != nullptr ? info->direlemp.get() : nullptr;
        // A link walked as its target was chosen so (the asset's root, a followed reparse point).
        if (de != nullptr && de->fromwalk != 0 && !de->islink() && de->getpath() == directory) {
            listed.listed = true;
            listed.folder = info->atfolder;
            listed.name = info->atname;
            listed.hostnumbers = de->hoststat != 0;
            listed.device = de->get_fstype();
            listed.inode = de->effective_inode();
        }
        dirwalk *own = dirwalk::create(directory, false, group, false, fsinfo, state, listed);
        if (securitybefore != 0) own->leave_security_before(securitybefore);
        walker = own;
    }
}

dirwalkgroup::~dirwalkgroup()
{
    delete walker;
}

bool dirwalkgroup::getnextgroup()
{
    if ((debugslot(2) & 0x80) != 0) debug::print("%s(%d)", KP_FUNC, groupsize);
    entries.clear();
    entries.reserve(100);
    nextindex = 0;
    bool more = false;
    for (;;) {
        entries.emplace_back(new DIRELEM());
        if (!walker->getnext(*entries.back())) {
            entries.pop_back();
            break;
        }
        if (groupsize != 0 && entries.size() >= (size_t)groupsize) {
            more = true;
            break;
        }
    }
    // Sorted by name: each handle is copied once and each name looked up
    // once, not at every step of the sort (null elements last).
    struct named {
        const char *name;
        size_t index;
    };
    std::vector<named> order(entries.size());
    for (size_t i = 0; i < order.size(); i++) {
        const DIRELEM *e = entries[i].get();
        order[i] = {e != nullptr ? e->getname().c_str() : nullptr, i};
    }
    std::stable_sort(order.begin(), order.end(), [](const named &x, const named &y) {
        if (x.name == nullptr || y.name == nullptr) return x.name != nullptr && y.name == nullptr;
        return strcmp(x.name, y.name) < 0;
    });
    std::vector<DIRELEMp> sorted;
    sorted.reserve(entries.size());
    for (const named &n : order) sorted.push_back(std::move(entries[n.index]));
    entries.swap(sorted);
    debug::print("getnextgroup returning %d elements, more=%d", (int)entries.size(), (int)more);
    return more;
}

bool dirwalkgroup::next(DIRELEMp &out)
{
    if (nextindex < entries.size()) {
        out = entries[nextindex++];
        return true;
    }
    return false;
}
