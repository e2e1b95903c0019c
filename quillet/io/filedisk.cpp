// Disk and descriptor file objects.
#include "quillet/io/filedisk.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/fsinfo.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/platerror.h"
#include "quillet/direlem/direlem.h"
#include "quillet/io/filemap.h"
#include "quillet/io/filestream.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <string.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

// Gives disk files, and objects that read through a source pointer, the common file-object
// interface. sysfile opens descriptors by path, by folder or beneath a root. A filedisk either
// keeps its descriptor or lets a scope open and close it around an operation, under the object's
// mutex; helpers such as writeall rely on the caller's scope. An open that fails leaves fd at -1
// and failed set, so callers check the object and not the handle. filefiledesc passes reads on to
// its source, and filefile does so until inmemory gives it a copy.
int sysfile::open(const char *path, int flags)
{
    int fd = ::open(path, (flags & ~privateflags) | O_CLOEXEC, 0644);
    if (fd == -1) debug::print("%s open64 failed: %s", KP_FUNC, platerror(2, errno).describe().c_str());
    return fd;
}

int sysfile::openat(int folder, const char *name, int flags)
{
    int fd = ::openat(folder, name, (flags & ~privateflags) | O_CLOEXEC, 0644);
    if (fd == -1) debug::print("%s failed: %s", KP_FUNC, platerror(2, errno).describe().c_str());
    return fd;
}

// When true, openbeneath takes its result from walkbeneath, as it does on a kernel that answers
// ENOSYS.
bool sysfile::noopenat2 = false;

namespace
{
// The kernel's resolution beneath root; -1 with ENOSYS where it has none.
int openat2beneath(int root, const char *relative, int flags, bool links)
{
    struct open_how how;
    // openat2 takes a sized structure and rejects values it does not know, so the fields not set
    // below must be zero.
    memset(&how, 0, sizeof how);
    how.flags = (uint64_t)(unsigned)flags;
    // Mounts below root are crossed: only the host's root makes them; the
    // links a server's user makes are what is refused.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (links ? 0 : RESOLVE_NO_SYMLINKS);
    for (int attempt = 0;; attempt++) {
        long fd = ::syscall(SYS_openat2, root, relative, &how, sizeof how);
        // A rename elsewhere during the resolution asks for another try.
        if (fd == -1 && errno == EAGAIN && attempt < 16) continue;
        return (int)fd;
    }
}

// The walk of a kernel without openat2: each folder on the way opened inside
// the one before without following a link; no link at all.
int walkbeneath(int root, const char *relative, int flags)
{
    struct stat st;
    // The path is split before a folder is opened, so ".." is refused with EXDEV wherever it
    // stands, even where it would stay below root. Empty names and "." are dropped: "a//./b" walks
    // as a, then b.
    std::vector<std::string> names;
    for (const char *p = relative; *p != 0;) {
        const char *slash = strchr(p, '/');
        std::string n = slash == nullptr ? std::string(p) : std::string(p, (size_t)(slash - p));
        if (n == "..") {
            errno = EXDEV;
            return -1;
        }
        if (!n.empty() && n != ".") names.push_back(n);
        if (slash == nullptr) break;
        p = slash + 1;
    }
    int at = root;
    // Closes the folder just left but not root, which belongs to the caller; step(-1) releases the
    // last one.
    auto step = [&](int next) {
        if (at != root) ::close(at);
        at = next;
    };
    for (size_t i = 0; i + 1 < names.size(); i++) {
        // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so the fstat below must
        // tell a folder from a link (ELOOP) and from other entries (ENOTDIR).
        int next = ::openat(at, names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        if (next != -1 && ::fstat(next, &st) != 0) {
            e = errno;
            ::close(next);
            next = -1;
        } else if (next != -1 && !S_ISDIR(st.st_mode)) {
            e = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            ::close(next);
            next = -1;
        }
        if (next == -1) {
            step(-1);
            errno = e;
            return -1;
        }
        step(next);
    }
    int fd = ::openat(at, names.empty() ? "." : names.back().c_str(), flags | O_NOFOLLOW);
    int e = errno;
    step(-1);
    errno = e;
    return fd;
}

// The flags of a descriptor opened for writing: no link planted at the path is followed.
int writeflags(int extra)
{
    return O_CREAT | O_RDWR | O_NOFOLLOW | extra;
}

// Whether reads of a regular file on device dev never heed O_NONBLOCK: the
// kernel's own disk and memory file systems, whose reads wait for the page
// cache alone. Elsewhere (FUSE, network file systems) the flag is cleared.
bool readsignorenonblock(dev_t dev)
{
    thread_local dev_t last = 0;
    thread_local bool known = false, answer = false;
    // known is needed beside last because the starting value 0 could be a device number too. One
    // device is remembered per thread, so a run of files on one file system asks for its type
    // once.
    if (known && last == dev) return answer;
    static const char *const types[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "tmpfs", "f2fs"};
    ustring type = file_system_info::systemtype((uint32_t)dev);
    answer = false;
    for (const char *t : types)
        if (type == ustring(t)) answer = true;
    last = dev;
    known = true;
    return answer;
}

} // namespace

int sysfile::openbeneath(int root, const char *relative, int flags, bool links)
{
    int how = (flags & ~privateflags) | O_CLOEXEC | (links ? 0 : O_NOFOLLOW);
    int fd = noopenat2 ? -1 : openat2beneath(root, relative, how, links);
    if (fd == -1 && errno == ENAMETOOLONG && strlen(relative) >= PATH_MAX) {
        // Deeper than one path can name: folder by folder in pieces shorter
        // than PATH_MAX, each resolved beneath the one before (so beneath root).
        std::string rest = relative;
        int at = root;
        while (fd == -1 && at != -1) {
            // The last slash at or before index PATH_MAX - 1 keeps the piece shorter than
            // PATH_MAX. With 4096, a path of 5000 bytes whose last such slash is at 4090 opens
            // those 4090 bytes as a folder and leaves 909 for the next round.
            size_t cut = rest.size() < PATH_MAX ? std::string::npos : rest.rfind('/', PATH_MAX - 1);
            int next = -1;
            if (cut == std::string::npos || cut == 0) {
                fd = cut == std::string::npos ? openat2beneath(at, rest.c_str(), how, links) : -1;
                if (cut == 0) errno = ENAMETOOLONG;
            } else {
                next = openat2beneath(at, rest.substr(0, cut).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                                      links);
                rest.erase(0, cut + 1);
            }
            int e = errno;
            // This round's folder is done with, whether the open worked or not. errno is kept
            // across the close because the test after the loop reads it.
            if (at != root) ::close(at);
            at = next;
            errno = e;
            if (fd == -1 && next == -1) break;
        }
    }
    // The walk refuses links even when links is true, so callers that allow them cannot count on
    // it on such a kernel.
    if (noopenat2 || (fd == -1 && errno == ENOSYS)) fd = walkbeneath(root, relative, how);
    if (fd == -1) debug::print("%s %s failed: %s", KP_FUNC, relative, platerror(2, errno).describe().c_str());
    return fd;
}

void filedisk::doopen(int64_t size, int flags, bool exclusive) const
{
    fd = sysfile::open(path.c_str(), flags);
    if (exclusive && fd != -1) {
        debug::print("%s, exclusive %d, fdesc %d", KP_FUNC, 1, fd);
        // ENOLCK counts as taken, so a file system that cannot lock does not stop the open;
        // EWOULDBLOCK alone sets shareerror. The lock lives with this descriptor: closing it drops
        // the lock, and a scope reopens without asking for it again.
        bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0 || errno == ENOLCK;
        if (!taken) {
            if (errno == EWOULDBLOCK) shareerror = true;
            debug::print("%s, shareerror", KP_FUNC);
            ::close(fd);
            fd = -1;
        }
    }
    if (fd == -1) {
        debug::print("%s, fdesc == -1 after open attempt", KP_FUNC);
        failed = true;
    }
    // -1 asks the file for its length; a given size is taken as it is, which lets a scope reopen
    // without another fstat.
    if (size == -1) {
        struct stat st;
        size64value = fd != -1 && fstat(fd, &st) == 0 ? (int64_t)st.st_size : 0;
    } else {
        size64value = size;
    }
}

void filedisk::doclose() const
{
    if (failed) return;
    int r = ::close(fd);
    if (r != 0) {
        debug::error("filedisk::doclose, sysfile::close returned error %d", r);
        failed = true;
    }
    fd = -1;
}

filedisk::scope::scope(const filedisk *d) : d(d), hold(d->mutex)
{
    // The mutex is taken before the open because the threads share one fd field. The reopen for
    // writing has neither O_CREAT nor O_TRUNC, so it keeps what earlier calls wrote and does not
    // recreate a deleted file.
    if (!d->keepopen) d->doopen(d->size64value, d->mode == 1 ? (O_RDWR | O_NOFOLLOW) : O_RDONLY, false);
}

filedisk::scope::~scope()
{
    if (!d->keepopen) d->doclose();
}

filedisk::filedisk(const ustring &p, bool keep, bool privateflag)
    : keepopen(keep), autodelete(false), failed(false), shareerror(false), path(p), mode(0), fd(-1),
      size64value(0)
{
    doopen(-1, O_RDONLY | (privateflag ? (1 << 29) : 0), false);
    if (!keepopen) doclose();
}

filedisk::filedisk(const ustring &p, int64_t size, int m, bool exclusive, bool keep, bool autodel)
    : keepopen(keep), autodelete(m == 1 && autodel), failed(false), shareerror(false), path(p), mode(m),
      fd(-1), size64value(0)
{
    // Writing creates a missing file but does not empty an existing one. autodelete was kept only
    // for mode 1, so a file opened for reading is not removed by the destructor.
    doopen(size, mode == 1 ? writeflags(0) : O_RDONLY, exclusive);
    if (!keepopen) doclose();
    // Formatted by the call itself: nothing is built when debugging is off.
    debug::print("%s set size=%lld", KP_FUNC, (long long)size64value);
}

filedisk::filedisk(const ustring &p, const DIRELEM &element, int m, bool keep)
    : keepopen(true), autodelete(false), failed(false), shareerror(false), path(p), mode(m), fd(-1),
      size64value(0)
{
    // keep leaves the old content in place for ftruncate below to cut or extend to the element's
    // size; without keep O_TRUNC empties the file first.
    doopen((int64_t)element.file_size(), mode == 1 ? writeflags(keep ? 0 : O_TRUNC) : O_RDONLY, false);
    if (fd == -1 || mode != 1) return;
    // With notruncate set, an emptied file is not extended up front and grows by its writes. keep
    // still needs the cut, or old bytes past the size would remain.
    if (!keep && restoreoptions::notruncate) return;
    if (ftruncate(fd, size64value) != 0) {
        debug::error("filedisk::filedisk ftruncate to %s failed: %s", int64_image(size64value).c_str(),
                     strerror(errno));
        failed = true;
    }
}

const char *filedisk::kindname(uint32_t type)
{
    // type must already be masked with S_IFMT; permission bits left in it would make the cases
    // miss.
    switch (type) {
    case S_IFREG:
        return "a file";
    case S_IFDIR:
        return "a folder";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    default:
        return "an entry of unknown kind";
    }
}

filedisk::filedisk(int folder, const ustring &name, const ustring &p, int64_t size, const identity &expected)
    : keepopen(true), autodelete(false), failed(false), shareerror(false), path(p), mode(0), fd(-1),
      size64value(size)
{
    openlisted(folder, name, nullptr, expected);
}

filedisk::filedisk(const beneath &tree, const ustring &p, int64_t size, const identity &expected)
    : keepopen(true), autodelete(false), failed(false), shareerror(false), path(p), mode(0), fd(-1),
      size64value(size)
{
    openlisted(tree.root, tree.relative, &tree, expected);
}

// Opens the file that a listing named and checks that it is still that file. It tries without
// following a link, then, for listings without host numbers, through one, and last compares the
// type and, with host numbers, device and inode. On success fd is open and openedst filled;
// otherwise failed is set, and changedtext, when not empty, says what was found instead.
void filedisk::openlisted(int folder, const ustring &name, const beneath *tree, const identity &expected)
{
    // Not blocking: a FIFO put in the file's place would hold the open for ever.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NOCTTY;
    auto opener = [&](int how) {
        return tree != nullptr ? sysfile::openbeneath(folder, name.c_str(), how, false)
                               : sysfile::openat(folder, name.c_str(), how);
    };
    fd = opener(flags | O_NONBLOCK);
    bool nonblocking = fd != -1;
    // A lease on the file refuses a non-blocking open; the descriptor is checked all the same.
    if (fd == -1 && errno == EWOULDBLOCK) fd = opener(flags);
    struct stat st;
    // The second try needs a known inode: without host numbers, that is what identifies the file a
    // link leads to.
    if (fd == -1 && errno == ELOOP && !expected.hostnumbers && expected.inode != 0) {
        // A share's listing is the server's, and an SMB server lists the file a
        // link of the share leads to: the link is read only as that very file,
        // on the share's own device, never as anything the host's side names.
        struct stat folderst;
        int followed = -1;
        bool ours = false;
        if (tree != nullptr) {
            followed = sysfile::openbeneath(folder, name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK, true);
            ours = ::fstat(folder, &folderst) == 0;
        } else {
            ustring up = path;
            const char *slash = strrchr(up.c_str(), '/');
            ustring parentpath =
                slash == nullptr ? ustring(".") : ustring(up.c_str(), (uint32_t)(slash - up.c_str()));
            followed = sysfile::openat(folder, name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
            ours = ::stat(parentpath.c_str(), &folderst) == 0;
        }
        // The followed descriptor is used only for a regular file with the listed inode on the
        // folder's own device, since inode numbers are unique only within one device.
        if (followed != -1 && ::fstat(followed, &st) == 0 && S_ISREG(st.st_mode) &&
            (uint64_t)st.st_ino == expected.inode && ours && folderst.st_dev == st.st_dev) {
            fd = followed;
            nonblocking = true;
        } else if (followed != -1)
            ::close(followed);
        // The calls above may have overwritten errno, and the branch below names the link only for
        // ELOOP.
        if (fd == -1) errno = ELOOP;
    }
    if (fd == -1) {
        int e = errno;
        struct stat now;
        if (tree != nullptr && e == ELOOP) {
            // A link at the last step, or one on the way to it.
            const char *slash = strrchr(name.c_str(), '/');
            ustring parent =
                slash == nullptr ? ustring(".") : ustring(name.c_str(), (uint32_t)(slash - name.c_str()));
            // Opening the parent without links tells the two cases apart: if it opens and its
            // entry is a link, the last step was the link; otherwise the text names the way to it.
            int pfd = sysfile::openbeneath(folder, parent.c_str(), O_PATH | O_DIRECTORY, false);
            bool last =
                pfd != -1 &&
                ::fstatat(pfd, slash == nullptr ? name.c_str() : slash + 1, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(now.st_mode);
            if (pfd != -1) ::close(pfd);
            changedtext = last ? kindname(S_IFLNK) : "a path through a symbolic link";
        } else if (e == ELOOP) {
            // O_NOFOLLOW's ELOOP: the last step was a link at the open, whatever
            // a swap has made of it since; never a disk's error.
            changedtext = kindname(S_IFLNK);
        }
        debug::print("%s, fdesc == -1 after open attempt", KP_FUNC);
        failed = true;
        errno = e;
        return;
    }
    uint32_t want = expected.type != 0 ? expected.type : (uint32_t)S_IFREG;
    if (::fstat(fd, &st) != 0) {
        changedtext = "an entry that cannot be examined";
    } else if ((uint32_t)(st.st_mode & S_IFMT) != want) {
        changedtext = kindname(st.st_mode & S_IFMT);
    } else if (expected.hostnumbers &&
               ((uint32_t)st.st_dev != expected.device || (uint64_t)st.st_ino != expected.inode)) {
        changedtext = ustring::sprintf("another file (device %u, inode %llu)", (unsigned)(uint32_t)st.st_dev,
                                       (unsigned long long)st.st_ino);
    } else {
        // The open set no other status flag: one call clears O_NONBLOCK,
        // where the file system's reads would heed it.
        if (nonblocking && !readsignorenonblock(st.st_dev)) ::fcntl(fd, F_SETFL, 0);
        // Taken from the descriptor, so movedsinceopen compares with the file that was opened and
        // not with whatever the path names later.
        openedst = st;
        openedknown = true;
        debug::print("filedisk::filedisk set size=%lld", (long long)size64value);
        return;
    }
    debug::print("filedisk::filedisk %s is now %s", path.c_str(), changedtext.c_str());
    ::close(fd);
    fd = -1;
    failed = true;
}

bool filedisk::statnow(struct stat &now) const
{
    scope s(this);
    return fd != -1 && ::fstat(fd, &now) == 0;
}

ustring filedisk::movedsinceopen(const struct stat &now) const
{
    // Only openlisted records the state at the open, so an object made another way answers empty,
    // the same as an unmoved file.
    if (!openedknown) return ustring();
    auto same = [](const struct timespec &a, const struct timespec &b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    ustring moved;
    auto add = [&](const char *what) {
        if (!moved.empty()) moved += ustring(" and ");
        moved += ustring(what);
    };
    if (now.st_size != openedst.st_size) add("its size");
    if (!same(now.st_mtim, openedst.st_mtim)) add("its modification time");
    if (!same(now.st_ctim, openedst.st_ctim)) add("its change time");
    return moved;
}

filedisk::~filedisk()
{
    if (fd != -1) ::close(fd);
    if (autodelete) {
        if (unlink(path.c_str()) == 0)
            debug::print("%s auto delete file success : %s", KP_FUNC, path.c_str());
        else
            debug::print("%s auto delete file fail : %s", KP_FUNC, path.c_str());
    }
}

ustring filedisk::desc() const
{
    return ustring::sprintf("filedisk(%.0f bytes)", (double)size64value);
}

uint32_t filedisk::size() const
{
    return (uint32_t)check_fileoffset(size64value);
}

void filedisk::addtohash(lowhashimpl *ctx) const
{
    scope s(this);
    uint32_t block = blocksize();
    std::vector<unsigned char> buf(block);
    fileoffset off = 0;
    ssize_t r;
    // Reads to the end of the file as it is, not to size64value; pread leaves the position used by
    // readfilenext alone.
    while ((r = pread(fd, buf.data(), block, off)) > 0) {
        lowhash_update(ctx, buf.data(), (uint32_t)r);
        off += r;
    }
    if (r < 0) {
        if (output *o = output::global())
            o->print(1, "Cannot read file %s offset %s", path.c_str(), int64_image(off).c_str());
        else
            debug::error("error reading file in filedisk binhash %s: %s", path.c_str(), strerror(errno));
    }
}

void filedisk::getdata(void *dst) const
{
    scope s(this);
    uint32_t n = size();
    ssize_t r = pread(fd, dst, n, 0);
    if (r != (ssize_t)n) {
        int e = r < 0 ? errno : 0;
        debug::print("%s, sysfile::read returned %d, error %d %s", KP_FUNC, (int)r, e, e ? strerror(e) : "");
    }
}

void filedisk::writeall(fileoffset off, uint32_t n, const void *src, const char *what) const
{
    const unsigned char *p = (const unsigned char *)src;
    uint32_t done = 0;
    // pwrite may take less than asked: of 10000 bytes it may write 4096, and the next round sends
    // 5904 from off + 4096. What was written before a failure stays in the file.
    while (done < n) {
        ssize_t r = pwrite(fd, p + done, n - done, off + done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // A write of 0 bytes sets no errno; EIO stands in so that the loop ends with an error
            // instead of spinning.
            int e = r < 0 ? errno : EIO;
            debug::print("%s failed requested %d, but wrote %d", what, (int)n, (int)done);
            throw unix_exception(e);
        }
        done += (uint32_t)r;
    }
}

void filedisk::setdata(const void *src)
{
    scope s(this);
    writeall(0, size(), src, "filedisk::setdata");
}

void filedisk::zeroall()
{
    zeroslice(0, size());
}

void filedisk::getslice(uint32_t off, uint32_t n, void *dst) const
{
    getslice64(off, n, dst);
}

void filedisk::setslice(uint32_t off, uint32_t n, const void *src)
{
    setslice64(off, n, src);
}

void filedisk::zeroslice(uint32_t off, uint32_t n)
{
    scope s(this);
    uint32_t block = blocksize();
    // The buffer is no larger than needed, and max with 1 keeps it from being empty. With a block
    // of 4096, 10000 bytes go out as 4096, 4096 and 1808.
    std::vector<unsigned char> zeros(std::min(block, std::max(n, 1u)), 0);
    uint64_t at = off;
    while (n > 0) {
        uint32_t piece = std::min<uint32_t>(n, (uint32_t)zeros.size());
        writeall((fileoffset)at, piece, zeros.data(), "filedisk::zeroslice");
        at += piece;
        n -= piece;
    }
}

void filedisk::getslice64(fileoffset off, uint32_t n, void *dst) const
{
    scope s(this);
    unsigned char *out = (unsigned char *)dst;
    uint32_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, out + done, n - done, off + done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += (uint32_t)r;
    }
    // The caller gets no count: where the file ends after 60 of 100 bytes, the last 40 are zeros.
    // readfile is the call that tells how much arrived.
    if (done < n) memset(out + done, 0, n - done);
}

void filedisk::setslice64(fileoffset off, uint32_t n, const void *src)
{
    scope s(this);
    writeall(off, n, src, "filedisk::setslice64");
    // The size grows but never shrinks here: writing 20 bytes at 90 to a file of 100 makes it 110.
    // A scope passes this value on at each reopen, so it has to follow the writes.
    if (off + (fileoffset)n > size64value) size64value = off + n;
}

void filedisk::append(const void *buf, uint32_t n)
{
    // The end is size64value and not the end on disk, so after a construction with a given size
    // the bytes go behind that size.
    setslice64(size64value, n, buf);
}

void filedisk::append(const fileref &src)
{
    if (!src) {
        setslice64(size64value, 0, nullptr);
        return;
    }
    if (src->isinmemory() && src.data() != nullptr) {
        setslice64(size64value, src.size(), src.data());
        return;
    }
    uint32_t block = blocksize();
    fileref buf;
    buf.create_filemem(block);
    // Each piece moves size64value, so the next lands behind it; the total is read once, before
    // the first write.
    uint64_t total = src.size64();
    for (uint64_t at = 0; at < total;) {
        uint32_t piece = (uint32_t)std::min<uint64_t>(block, total - at);
        src->getslice64((fileoffset)at, piece, buf.data());
        setslice64(size64value, piece, buf.data());
        at += piece;
    }
}

// The bytes of dst past the count read are left as they were: a caller takes
// only what arrived, and zeroing the rest cost a whole buffer per small file.
int32_t filedisk::readfilenext(uint32_t n, void *dst)
{
    // No scope here: the read position belongs to the descriptor, and a reopened one would start
    // at 0 each time. Without keepopen fd is -1 and so is the answer.
    mtexscope hold(mutex);
    if (fd == -1) return -1;
    ssize_t r;
    do {
        r = ::read(fd, dst, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        // Read as 0, a failed read would look like the end and cut the data short.
        failed = true;
        return -1;
    }
    return (int32_t)r;
}

int32_t filedisk::readfile(uint32_t n, fileoffset offset, void *dst)
{
    scope s(this);
    if (fd == -1 || offset < 0) return -1;
    unsigned char *out = (unsigned char *)dst;
    uint32_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, out + done, n - done, offset + done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // The reader must not take a failed read for the end of the data.
            failed = true;
            return -1;
        }
        // A count below n therefore means the end of the data; an error gives -1 even after some
        // bytes arrived.
        if (r == 0) break;
        done += (uint32_t)r;
    }
    return (int32_t)done;
}

fileoffset filedisk::seek(fileoffset position)
{
    mtexscope hold(mutex);
    // Moves just the position of readfilenext; the pread and pwrite calls carry their own offsets.
    // Without keepopen there is no descriptor to move, and the call fails.
    if (lseek(fd, position, SEEK_SET) < 0) {
        debug::print("%s failed with: %s", KP_FUNC, strerror(errno));
        return fileoffset_invalid;
    }
    return position;
}

void *filedisk::operator new(size_t size)
{
    return memman::getspace(size, "filedisk");
}

void filedisk::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filedisk");
}

// ---------------------------------------------------------------- filefiledesc

filefiledesc::filefiledesc(file &src) : source(&src), size64value(src.maxoff()) {}

uint32_t filefiledesc::size() const
{
    // The length was taken from the source at construction, so later growth of the source does not
    // show.
    return (uint32_t)check_fileoffset(size64value);
}

void filefiledesc::getdata(void *dst) const
{
    source->read(size(), 0, dst);
}

void filefiledesc::getslice(uint32_t off, uint32_t n, void *dst) const
{
    source->read(n, (int64_t)off, dst);
}

void filefiledesc::getslice64(fileoffset off, uint32_t n, void *dst) const
{
    source->read(n, (int64_t)off, dst);
}

int32_t filefiledesc::readfilenext(uint32_t n, void *dst)
{
    return (int32_t)source->read(n, dst);
}

void *filefiledesc::operator new(size_t size)
{
    return memman::getspace(size, "filefiledesc");
}

void filefiledesc::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filefiledesc");
}

// ---------------------------------------------------------------- filefile

filefile::filefile(file &src) : source(&src) {}

filefile::~filefile() = default;

void filefile::label(ustring &out) const
{
    out = ustring::sprintf("file %d", (int)size());
}

void filefile::color(ustring &out) const
{
    out = "magenta";
}

uint32_t filefile::size() const
{
    mtexscope hold(mutex);
    // Without a copy the source is asked anew at each call; a copy cut by a limit reports the cut
    // length.
    return copy ? copy.size() : (uint32_t)check_fileoffset(source->maxoff());
}

uint64_t filefile::size64() const
{
    mtexscope hold(mutex);
    return copy ? copy.size64() : (uint64_t)source->maxoff();
}

bool filefile::isinmemory() const
{
    mtexscope hold(mutex);
    return copy ? copy->isinmemory() : false;
}

unsigned char *filefile::data()
{
    mtexscope hold(mutex);
    // The mutex is released on return, so the pointer is good only while copy is kept: inmemory
    // drops it, even when called to enable.
    return copy ? copy.data() : nullptr;
}

const unsigned char *filefile::cdata() const
{
    mtexscope hold(mutex);
    return copy ? copy->cdata() : nullptr;
}

unsigned char *filefile::dataptr(uint32_t off)
{
    mtexscope hold(mutex);
    return copy ? copy.dataptr(off) : emptybuffer();
}

void filefile::getdata(void *dst) const
{
    // The length below comes straight from the source because size() would take the held mutex
    // again.
    mtexscope hold(mutex);
    if (copy)
        copy->getdata(dst);
    else
        source->read((uint32_t)check_fileoffset(source->maxoff()), 0, dst);
}

void filefile::getslice(uint32_t off, uint32_t n, void *dst) const
{
    mtexscope hold(mutex);
    if (copy) {
        if ((uint64_t)off + n > copy.size())
            debug::print("offset(%d) + size(%d) > memsize(%d)", (int)off, (int)n, (int)copy.size());
        copy->getslice(off, n, dst);
        return;
    }
    uint32_t r = source->read(n, (int64_t)off, dst);
    if (r != n)
        debug::error("filefile::getslice offset=%d size=%d n=%d fd=%s", (int)off, (int)n, (int)r,
                     source->describe().c_str());
}

bool filefile::inmemory(bool enable, bool memmap, bool random, uint32_t limit)
{
    mtexscope hold(mutex);
    // The old copy goes first, so the new one is read from the source, and after a failure the
    // object answers from the source.
    copy = fileref();
    if (!enable) return true;
    uint32_t n = (uint32_t)check_fileoffset(source->maxoff());
    // 0 means no limit; with 4096, a source of 10000 bytes is copied and seen as 4096.
    if (limit != 0 && limit < n) n = limit;
    try {
        if (memmap) {
            fileref m(new filefilemap(*source, n, 0, 0, random));
            // A mapping that reports an error is dropped, and the content is read into memory
            // instead.
            if (!m->iserror(2)) {
                copy = m;
                return true;
            }
        }
        fileref m;
        m.create_filemem_quiet(n);
        if (n > 0 && m.data() == nullptr) return false;
        uint32_t at = 0;
        while (at < n) {
            uint32_t r = source->read(n - at, (int64_t)at, m.data() + at);
            if (r < n - at)
                debug::print("%s failed n=%u len=%u offset=%u memmap=%d", KP_FUNC, r, n - at, at,
                             (int)memmap);
            if (r == 0) {
                // The file shrank or cannot be read: the rest stays zero.
                memset(m.data() + at, 0, n - at);
                break;
            }
            at += r;
        }
        copy = m;
        return true;
    } catch (...) { // drops the copy for any failure, which goes on unchanged
        copy = fileref();
        throw;
    }
}

void *filefile::operator new(size_t size)
{
    return memman::getspace(size, "filefile");
}

void filefile::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filefile");
}

void create_filedisk(fileref &f, const ustring &path, bool keepopen, bool privateflag)
{
    // The new object is built before f gives up its old one. f is set even if the open failed; the
    // object's own state tells.
    f.reset(new filedisk(path, keepopen, privateflag));
}

void create_filedisk_range(fileref &f, const ustring &path, int64_t size, int mode, bool exclusive,
                           bool keepopen, bool autodelete)
{
    f.reset(new filedisk(path, size, mode, exclusive, keepopen, autodelete));
}

void create_filedisk_direlem(fileref &f, const ustring &path, const DIRELEM &element, int mode, bool keep)
{
    f.reset(new filedisk(path, element, mode, keep));
}

void create_filefile(fileref &f, file &source)
{
    // Only a pointer to source is kept, so source must outlive the object and its sharers.
    f.reset(new filefile(source));
}

void create_filefiledesc(fileref &f, file &source)
{
    f.reset(new filefiledesc(source));
}
