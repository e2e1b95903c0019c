// The operating-system file handle, its shared state, stat record and retry policy.
#include "quillet/base/file.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/platerror.h"
#include "quillet/base/threadbase.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

int32_t retryloop::pausems = 3000;

namespace
{

// Bytes a non-memory file object is copied through when it is written.
constexpr uint32_t copyblock = 16384;

ustring errtext(int e)
{
    return ustrerror(e);
}

} // namespace

// ---------------------------------------------------------------- statinfo

statinfo::statinfo()
    : dev(0), ino(0), mode(0), nlink(0), uid(0), gid(0), rdev(0), size(0), blksize(0), blocks(0), atime(0),
      mtime(0), ctime(0)
{
}

void statinfo::fill(const struct stat &st)
{
    dev = (uint64_t)st.st_dev;
    ino = (uint64_t)st.st_ino;
    mode = (uint32_t)st.st_mode;
    nlink = (int64_t)st.st_nlink;
    uid = (uint32_t)st.st_uid;
    gid = (uint32_t)st.st_gid;
    rdev = (int64_t)st.st_rdev;
    size = (uint64_t)st.st_size;
    blksize = (int64_t)st.st_blksize;
    blocks = (int64_t)st.st_blocks;
    atime = (int64_t)st.st_atime;
    mtime = (int64_t)st.st_mtime;
    ctime = (int64_t)st.st_ctime;
}

ustring statinfo::text() const
{
    return ustring::sprintf("[dev=%lx ino=%lu mode=%o nlink=%ld uid=%d gid=%d rdev=%ld size=%lu blksize=%lu "
                            "blocks=%lu atime=%ld mtime=%ld ctime=%ld]",
                            (unsigned long)dev, (unsigned long)ino, (unsigned)mode, (long)nlink, (int)uid,
                            (int)gid, (long)rdev, (unsigned long)size, (unsigned long)blksize,
                            (unsigned long)blocks, (long)atime, (long)mtime, (long)ctime);
}

// ---------------------------------------------------------------- fileimpl

fileimpl::fileimpl() : fd(0), flags(0), maxoff(0), appending(false)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&writelock, &attr);
    pthread_mutexattr_destroy(&attr);
}

fileimpl::~fileimpl()
{
    if (fd != 0) ::close(fd);
    pthread_mutex_destroy(&writelock);
}

void *fileimpl::operator new(size_t size)
{
    return memman::getspace(size, "fileimpl");
}

void fileimpl::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "fileimpl");
}

// ---------------------------------------------------------------- retryloop

bool retryloop::next()
{
    if (attempts == 0) {
        attempts = 1;
        return true;
    }
    if (result != -1) return false;
    if (attempts >= 3) {
        debug::warning("retry count exceeded, I/O operation fails");
        return false;
    }
    threadbase::sleep(pausems);
    attempts++;
    return true;
}

int retryloop::failed()
{
    lasterrno = errno;
    return attempts;
}

void retryloop::done()
{
    if (lasterrno == 0) return;
    int now = errno;
    if (now != lasterrno) {
        debug::print("retryloop reverting error %d (%s) => %d (%s)", now, errtext(now).c_str(), lasterrno,
                     errtext(lasterrno).c_str());
        errno = lasterrno;
    }
}

// ---------------------------------------------------------------- file: life cycle

file::file() : impl(new fileimpl) {}

file::file(int fd) : impl(new fileimpl)
{
    if (fd == 0) return;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) throw unix_exception();
    adopt(fd, flags, ustring());
}

file::file(const file &other) : impl(other.impl) {}

file &file::operator=(const file &other)
{
    impl = other.impl;
    return *this;
}

file::~file() = default;

void *file::operator new(size_t size)
{
    return memman::getspace(size, "file");
}

void file::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "file");
}

void file::adopt(int fd, int flags, const ustring &path)
{
    fileimpl *f = impl.get();
    f->fd = fd;
    f->flags = flags;
    f->appending = (flags & O_APPEND) != 0;
    f->name = path;
    struct stat st;
    if (::fstat(fd, &st) != 0) throw unix_exception();
    f->maxoff = (int64_t)st.st_size;
}

namespace
{

// Moves a descriptor that came out as 0 (standard input was closed) to a
// higher number, since 0 means "no descriptor" to the handle.
int awayfromzero(int fd)
{
    if (fd != 0) return fd;
    int fdflags = fcntl(0, F_GETFD);
    int moved = fcntl(0, F_DUPFD, 1);
    int e = errno;
    if (moved > 0 && fdflags > 0) fcntl(moved, F_SETFD, fdflags);
    ::close(0);
    errno = e;
    return moved;
}

} // namespace

bool file::open(const ustring &path, int flags)
{
    close();
    int fd = awayfromzero(::open(path.c_str(), flags, 0660));
    if (fd < 0) return false;
    adopt(fd, flags, path);
    return true;
}

bool file::create(const ustring &path, int flags, int mode)
{
    close();
    int fd = awayfromzero(::open(path.c_str(), flags | O_CREAT, mode));
    if (fd < 0) {
        int e = errno;
        debug::print("fileimpl::create %s, errno=%d %s", path.c_str(), e, errtext(e).c_str());
        errno = e;
        return false;
    }
    adopt(fd, flags, path);
    return true;
}

void file::close()
{
    fileimpl *f = impl.get();
    if (f->fd != 0) ::close(f->fd);
    f->fd = 0;
    f->appending = false;
}

// ---------------------------------------------------------------- file: questions

bool file::isopen() const
{
    return impl->fd != 0;
}

bool file::isreadonly() const
{
    return (impl->flags & O_ACCMODE) == O_RDONLY;
}

bool file::statnow(statinfo &st) const
{
    if (impl->fd == 0) {
        debug::print("fileimpl::fstat not open %s", describe().c_str());
        return false;
    }
    struct stat s;
    if (::fstat(impl->fd, &s) != 0) throw unix_exception();
    st.fill(s);
    return true;
}

bool file::isblockdevice() const
{
    statinfo st;
    statnow(st);
    return st.isblockdevice();
}

bool file::isdirectory() const
{
    statinfo st;
    statnow(st);
    return st.isdirectory();
}

bool file::isregular() const
{
    statinfo st;
    statnow(st);
    return st.isregular();
}

int64_t file::maxoff() const
{
    return impl->maxoff;
}

int file::nlink() const
{
    statinfo st;
    statnow(st);
    return (int)st.nlink;
}

int64_t file::mtime() const
{
    statinfo st;
    statnow(st);
    return st.mtime;
}

uint32_t file::mode() const
{
    statinfo st;
    statnow(st);
    return st.mode;
}

ustring file::name() const
{
    return impl->name;
}

bool file::forcedfailure() const
{
    return false;
}

void file::fstat(statinfo &out) const
{
    statinfo st;
    if (statnow(st)) out = st;
}

ustring file::describe() const
{
    const fileimpl *f = impl.get();
    if (f->fd == 0 && f->name.empty())
        return ustring::sprintf("[<no file name> fd=%d flags=%d maxoff=%lu appending=%d]", f->fd, f->flags,
                                (unsigned long)f->maxoff, (int)f->appending);
    struct stat s;
    int res = f->fd != 0 ? ::fstat(f->fd, &s) : ::stat(f->name.c_str(), &s);
    if (res != 0) {
        // The text a unix_exception of this failure would carry.
        return ustring::sprintf("[%s fd=%d flags=%d maxoff=%lu appending=%d exception=%s]", f->name.c_str(),
                                f->fd, f->flags, (unsigned long)f->maxoff, (int)f->appending,
                                errtext(errno).c_str());
    }
    statinfo st;
    st.fill(s);
    return ustring::sprintf("[%s fd=%d flags=%d maxoff=%lu appending=%d stat=%s]", f->name.c_str(), f->fd,
                            f->flags, (unsigned long)f->maxoff, (int)f->appending, st.text().c_str());
}

bool file::iswritelocked() const
{
    if (impl->fd == 0) return false;
    struct flock probe;
    memset(&probe, 0, sizeof(probe));
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    if (fcntl(impl->fd, F_GETLK, &probe) != 0) return false;
    return probe.l_type == F_WRLCK;
}

// ---------------------------------------------------------------- file: reading

uint32_t file::read(uint32_t size, void *buf)
{
    int fd = impl->fd;
    int64_t res = -1;
    retryloop loop(fd, res);
    while (loop.next()) {
        res = ::read(fd, buf, size);
        if (res < 0) {
            int attempt = loop.failed();
            debug::warning("fileimpl::read read error %d (%s) fd=%d buf=%p len=%u retry=%d", loop.lasterror(),
                           errtext(loop.lasterror()).c_str(), fd, buf, size, attempt);
        }
    }
    loop.done();
    if (res < 0) throw unix_exception();
    return (uint32_t)res;
}

uint32_t file::read(uint32_t size, int64_t offset, void *buf)
{
    int fd = impl->fd;
    int64_t res = -1;
    retryloop loop(fd, res);
    while (loop.next()) {
        res = ::pread(fd, buf, size, (off_t)offset);
        if (res < 0) {
            int attempt = loop.failed();
            debug::warning("fileimpl::read pread error %d (%s) fd=%d buf=%p len=%u offset=%lu retry=%d",
                           loop.lasterror(), errtext(loop.lasterror()).c_str(), fd, buf, size,
                           (unsigned long)offset, attempt);
        }
    }
    loop.done();
    if (res < 0) throw unix_exception();
    return (uint32_t)res;
}

namespace
{

// The memory a read into a file object goes to: out's own when it is in
// memory and large enough, else a new memory file of size bytes.
unsigned char *readtarget(uint32_t size, fileref &out, fileref &fresh)
{
    if (out && out->isinmemory() && out.size() >= size) return out.data();
    fresh.create_filemem(size);
    return fresh.data();
}

// A new object keeps no stale heap bytes past what a short read delivered.
void settle(uint32_t size, uint32_t got, fileref &out, fileref &fresh)
{
    if (!fresh) return;
    if (got < size) memset(fresh.data() + got, 0, size - got);
    out = fresh;
}

} // namespace

uint32_t file::read_into(uint32_t size, fileref &out)
{
    fileref fresh;
    unsigned char *buf = readtarget(size, out, fresh);
    uint32_t got = read(size, buf);
    settle(size, got, out, fresh);
    return got;
}

uint32_t file::read_into(uint32_t size, int64_t offset, fileref &out)
{
    fileref fresh;
    unsigned char *buf = readtarget(size, out, fresh);
    uint32_t got = read(size, offset, buf);
    settle(size, got, out, fresh);
    return got;
}

// ---------------------------------------------------------------- file: writing

uint32_t file::write(const void *buf, uint32_t len, int64_t offset)
{
    fileimpl *f = impl.get();
    int fd = f->fd;
    int64_t res = -1;
    retryloop loop(fd, res);
    while (loop.next()) {
        res = ::pwrite(fd, buf, len, (off_t)offset);
        if (res >= 0 && res != (int64_t)len) {
            debug::print("fileimpl::write retry on partial transfer len=%u res=%u offset=%lu errno=%d (%s)",
                         len, (unsigned)res, (unsigned long)offset, EIO, errtext(EIO).c_str());
            errno = EIO;
            res = -1;
        }
        if (res < 0) {
            int attempt = loop.failed();
            debug::info(
                "fileimpl::write pwrite returned errno %d (%s) fd=%d buf=%p len=%u offset=%lu retry=%d",
                loop.lasterror(), errtext(loop.lasterror()).c_str(), fd, buf, len, (unsigned long)offset,
                attempt);
        }
    }
    loop.done();
    if (res < 0) {
        int e = errno;
        debug::print("fileimpl::write error openflags=0x%x", (unsigned)f->flags);
        statinfo st;
        struct stat s;
        if (fd != 0 && ::fstat(fd, &s) == 0) st.fill(s);
        debug::print("fileimpl::write error inode info %s", st.text().c_str());
        throw unix_exception(e);
    }
    f->maxoff = std::max(f->maxoff, offset + (int64_t)len);
    return len;
}

uint32_t file::write(const fileref &data, int64_t offset)
{
    uint32_t size = data.size();
    if (!data || size == 0) return 0;
    if (data->isinmemory()) return write(data.data(), size, offset);
    fileref block;
    block.create_filemem(std::min(size, copyblock));
    uint32_t done = 0;
    while (done < size) {
        uint32_t n = std::min(size - done, copyblock);
        data->getslice(done, n, block.data());
        done += write(block.data(), n, offset + done);
    }
    return done;
}

uint32_t file::append(const void *buf, uint32_t len)
{
    fileimpl *f = impl.get();
    int fd = f->fd;
    int64_t res = -1;
    retryloop loop(fd, res);
    while (loop.next()) {
        res = f->appending ? ::write(fd, buf, len) : ::pwrite(fd, buf, len, (off_t)f->maxoff);
        if (res < 0) {
            int attempt = loop.failed();
            int e = loop.lasterror();
            if (f->appending)
                debug::info("fileimpl::append write returned errno %d (%s) fd=%d buf=%p len=%u retry=%d", e,
                            errtext(e).c_str(), fd, buf, len, attempt);
            else
                debug::info(
                    "fileimpl::append pwrite returned errno %d (%s) fd=%d buf=%p len=%u offset=%lu retry=%d",
                    e, errtext(e).c_str(), fd, buf, len, (unsigned long)f->maxoff, attempt);
        }
    }
    loop.done();
    if (res < 0) {
        int e = errno;
        debug::info("fileimpl::append throw unix_exception errno=%d (%s)", e, errtext(e).c_str());
        throw unix_exception(e);
    }
    if (res != (int64_t)len) {
        int e = errno;
        debug::info("fileimpl::append throw unix_exception EIO len=%u res=%u errno=%d (%s)", len,
                    (unsigned)res, e, errtext(e).c_str());
        throw unix_exception(EIO);
    }
    f->maxoff += len;
    return len;
}

uint32_t file::append(const fileref &data)
{
    uint32_t size = data.size();
    if (!data || size == 0) return 0;
    if (data->isinmemory()) return append(data.data(), size);
    fileref copy;
    copy.create_filemem(size);
    data->getdata(copy.data());
    return append(copy.data(), size);
}

// ---------------------------------------------------------------- file: other calls

int64_t file::seek(int64_t offset, int whence)
{
    off_t pos = ::lseek(impl->fd, (off_t)offset, whence);
    if (pos < 0) throw unix_exception();
    impl->maxoff = std::max(impl->maxoff, (int64_t)pos);
    return (int64_t)pos;
}

void file::truncate(int64_t len)
{
    int fd = impl->fd;
    int64_t res = -1;
    retryloop loop(fd, res);
    while (loop.next()) {
        res = ::ftruncate(fd, (off_t)len);
        if (res < 0) {
            int attempt = loop.failed();
            int e = loop.lasterror();
            debug::info("fileimpl::truncate returned errno %d (%s) len=%lu retry=%d %s", e,
                        errtext(e).c_str(), (unsigned long)len, attempt, describe().c_str());
        }
    }
    loop.done();
    if (res < 0) throw unix_exception();
    impl->maxoff = len;
}

int file::sync()
{
    int fd = impl->fd;
    int64_t res = -1;
    retryloop loop(fd, res);
    while (loop.next()) {
        res = ::fsync(fd);
        if (res < 0) {
            int attempt = loop.failed();
            int e = loop.lasterror();
            debug::info("fileimpl::sync returned errno %d (%s) fd=%d retry=%d", e, errtext(e).c_str(), fd,
                        attempt);
        }
    }
    loop.done();
    if (res < 0) throw unix_exception();
    return (int)res;
}

int file::advise(int advice)
{
    int fd = impl->fd;
    int res = ::posix_fadvise(fd, 0, 0, advice);
    if (res != 0) {
        debug::info("fileimpl::advise posix_fadvise returned errno %d (%s) fd=%d advise=%d", res,
                    errtext(res).c_str(), fd, advice);
        throw unix_exception(res);
    }
    return 0;
}

void file::chmod(int mode)
{
    if (::fchmod(impl->fd, (mode_t)mode) != 0) throw unix_exception();
}

void file::rename(const ustring &newname)
{
    if (::rename(impl->name.c_str(), newname.c_str()) != 0) throw unix_exception();
    impl->name = newname;
}

int file::ioctl(unsigned long request, void *arg)
{
    int res = ::ioctl(impl->fd, request, arg);
    if (res == -1) throw unix_exception();
    return res;
}

void file::setcloexec(bool on)
{
    int fd = impl->fd;
    if (fd == 0) return;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) throw unix_exception();
    flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (fcntl(fd, F_SETFD, flags) != 0) throw unix_exception();
}

// ---------------------------------------------------------------- flockscope

file::flockscope::flockscope(const file &f) : impl(f.impl), locked(false)
{
    int fd = impl->fd;
    // Without a descriptor there is nothing to lock (0 is standard input, not ours).
    int res = fd != 0 ? ::flock(fd, LOCK_EX) : (errno = EBADF, -1);
    if (res != 0)
        debug::error("file::flockscope::flockscope ::flock(%d, LOCK_EX) failed with errno %d", fd, errno);
    else
        locked = true;
}

file::flockscope::~flockscope()
{
    if (!locked) return;
    int fd = impl->fd;
    if (::flock(fd, LOCK_UN) != 0)
        debug::error("file::flockscope::~flockscope ::flock(%d, LOCK_UN) failed with errno %d", fd, errno);
}
