// Path-level file-system operations and the hole-keeping copy.
#include "quillet/io/filesys.h"

#include "quillet/base/debug.h"
#include "quillet/base/filebase.h"
#include "quillet/base/memman.h"
#include "quillet/base/mtex.h"
#include "quillet/base/platerror.h"
#include "quillet/options/breadcrumb.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utime.h>

namespace
{

// Wraps file-system calls on paths so that most failures surface as unix_exception, while a few
// methods hand back a plain result. Moves and links check the destination's type first, and tree
// removal works through open directory descriptors from the top down. Copying is done wholly in
// the cpbuffer constructor: it prepares the destination's length, copies block by block while
// leaving zero blocks as holes, and then sets times and mode. The one piece of shared state is
// this mutex, created on first use, which lets one copy at a time extend its destination.
mtex &preallocmutex()
{
    static mtex m;
    return m;
}

[[noreturn]] void raise(int error)
{
    // For errors chosen by the code or saved earlier, where errno may no longer hold the right
    // value.
    throw unix_exception(error);
}

void check(int result)
{
    if (result < 0) throw unix_exception();
}

// The destination of a move or link must not be a special file. A stat, not
// an open: opening a FIFO or a device could block or act on it.
void probedestination(const ustring &to)
{
    struct stat st;
    // A destination that does not exist passes. stat follows links, so a link to a device is
    // refused like the device itself.
    if (::stat(to.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) raise(EPERM);
}

// Names in the directory open on fd (consumed), "." and ".." left out.
std::vector<std::string> readnames(int fd)
{
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        // Saved first because close may change errno. fdopendir takes the descriptor over only on
        // success, so on failure it has to be closed here.
        int e = errno;
        ::close(fd);
        raise(e);
    }
    // The names are collected in full before the caller deletes anything, so removal does not
    // disturb a directory stream still being read.
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    return names;
}

// Removes name in the directory dirfd and everything below it.
void removeat(int dirfd, const char *name, bool force, bool ignoreerrors)
{
    // Succeeds for files and for links, which are removed themselves and not their targets. A
    // directory fails here and is handled below.
    if (unlinkat(dirfd, name, 0) == 0) return;
    if (force) {
        struct stat st;
        // Only a real directory gets more rights, and only its owner's; one that
        // cannot get them fails below, where it is opened or removed.
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            (st.st_mode & S_IRWXU) != S_IRWXU) {
            // Adds read, write and search for the owner and keeps the other bits: 0550 becomes
            // 0750. The result is left unused because a failure shows in the steps below.
            [[maybe_unused]] int widened = fchmodat(dirfd, name, (st.st_mode & 07777) | S_IRWXU, 0);
        }
    }
    // O_DIRECTORY and O_NOFOLLOW make the open fail for anything but a real directory, so the
    // descent does not pass through a link.
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::vector<std::string> names;
    try {
        if (fd < 0) raise(errno);
        names = readnames(fd);
    } catch (const unix_exception &e) {
        // With force, a name that has vanished in the meantime counts as removed.
        if ((force && e.error() == ENOENT) || ignoreerrors) return;
        throw;
    }
    // readnames has consumed fd, so the entries need a second descriptor. Each level keeps one
    // open while it descends, so a deep tree uses as many descriptors as it has levels.
    int sub = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) raise(errno);
    try {
        for (const std::string &n : names)
            removeat(sub, n.c_str(), force, ignoreerrors);
    } catch (...) { // closes the folder for any failure, which goes on unchanged
        ::close(sub);
        throw;
    }
    ::close(sub);
    // Possible only once the directory is empty, hence after the loop over its entries.
    check(unlinkat(dirfd, name, AT_REMOVEDIR));
}

void rmtreeimpl(const ustring &path, bool force, bool ignoreerrors)
{
    removeat(AT_FDCWD, path.c_str(), force, ignoreerrors);
}

} // namespace

void filesys::mv(const ustring &from, const ustring &to)
{
    if (from.empty() || to.empty()) {
        debug::error("filesys::mv %s %s", from.c_str(), to.c_str());
        raise(EPERM);
    }
    probedestination(to);
    // rename replaces an existing file in one step but does not cross file systems; that case
    // raises an error and there is no fallback to copying.
    check(::rename(from.c_str(), to.c_str()));
}

file filesys::cp(const ustring &from, const ustring &to, bool keeptimes, int length)
{
    file source;
    if (!source.open(from, O_RDONLY)) {
        debug::error("filesys::cp %s %s", from.c_str(), to.c_str());
        raise(ENOENT);
    }
    if (!source.isregular()) raise(EPERM);
    file dest;
    // Non-blocking, so that a FIFO as destination cannot hang the open.
    if (dest.open(to, O_WRONLY | O_NONBLOCK)) {
        if (!dest.isregular()) raise(ENOENT);
    } else if (!dest.create(to, O_WRONLY, 0644)) {
        raise(EPERM);
    }
    // The constructor does the whole copy, so the source can be closed right after it. The return
    // keeps only the file part of the object.
    cpbuffer copy(source, dest, keeptimes, length);
    source.close();
    return copy;
}

file filesys::ln(const ustring &from, const ustring &to)
{
    if (from.empty() || to.empty()) {
        debug::error("ln %s %s", from.c_str(), to.c_str());
        raise(EPERM);
    }
    probedestination(to);
    // link does not replace an existing name, so a destination that is already there raises an
    // error.
    check(::link(from.c_str(), to.c_str()));
    file out;
    // A file that may not be written is still returned, open for reading only.
    if (!out.open(to, O_RDWR) && !out.open(to, O_RDONLY)) raise(EPERM);
    return out;
}

file filesys::ln(const file &from, const ustring &to)
{
    if (from.name().empty()) raise(ENOENT);
    return ln(from.name(), to);
}

void filesys::rm(const ustring &path)
{
    check(::unlink(path.c_str()));
}

void filesys::rmtree(const ustring &path)
{
    rmtreeimpl(path, false, false);
}

void filesys::rmtree(const ustring &path, bool ignoreerrors)
{
    // This overload forces removal whatever ignoreerrors says, so rmtree(path, false) widens
    // directory rights and accepts vanished names, unlike rmtree(path).
    rmtreeimpl(path, true, ignoreerrors);
}

void filesys::mkdir(const ustring &path, int mode)
{
    check(::mkdir(path.c_str(), (mode_t)mode));
}

void filesys::chmod(const ustring &path, int mode)
{
    check(::chmod(path.c_str(), (mode_t)mode));
}

bool filesys::makewritable(const ustring &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    // Adds owner read and write to the present bits, so 0444 becomes 0644. Failure gives false,
    // not an exception.
    return ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRUSR | S_IWUSR) == 0;
}

bool filesys::access(const ustring &path, int mode)
{
    if (::access(path.c_str(), mode) == 0) return true;
    // These errors are answers to the question asked, a missing path included; other errors mean
    // it could not be answered and are thrown.
    if (errno == EACCES || errno == EROFS || errno == ENOENT || errno == ENOTDIR) return false;
    throw unix_exception();
}

void filesys::settimes(const ustring &path, int64_t atime, int64_t mtime)
{
    struct utimbuf t;
    t.actime = (time_t)atime;
    t.modtime = (time_t)mtime;
    // utime takes whole seconds, so the fraction of both times becomes zero.
    check(::utime(path.c_str(), &t));
}

int filesys::symlink(const ustring &target, const ustring &linkpath)
{
    // Returns the raw result, so the caller has to test for -1; nothing is thrown.
    return ::symlink(target.c_str(), linkpath.c_str());
}

void filesys::sync()
{
    ::sync();
    ::sync();
}

statinfo filesys::stat(const ustring &path)
{
    struct stat st;
    check(::stat(path.c_str(), &st));
    statinfo out;
    out.fill(st);
    return out;
}

statinfo filesys::lstat(const ustring &path)
{
    struct stat st;
    // Describes a link itself, where stat describes its target.
    check(::lstat(path.c_str(), &st));
    statinfo out;
    out.fill(st);
    return out;
}

filesysinfo filesys::statfs(const ustring &path)
{
    struct statfs s;
    check(::statfs(path.c_str(), &s));
    filesysinfo out;
    out.type = (int64_t)s.f_type;
    out.blocksize = (int64_t)s.f_bsize;
    out.blocks = (int64_t)s.f_blocks;
    out.freeblocks = (int64_t)s.f_bfree;
    // Blocks open to ordinary users, which can be fewer than freeblocks. Both count units of
    // blocksize: 1000 blocks of 4096 are 4096000 bytes.
    out.available = (int64_t)s.f_bavail;
    out.files = (int64_t)s.f_files;
    out.freefiles = (int64_t)s.f_ffree;
    out.namemax = (int64_t)s.f_namelen;
    return out;
}

bool filesys::isworldwritable(const ustring &path)
{
    return (stat(path).mode & 0002) != 0;
}

bool filesys::issticky(const ustring &path)
{
    return (stat(path).mode & 01000) != 0;
}

bool filesys::isunsafe(const ustring &path)
{
    // A file of mode 0666 gives false in a directory of mode 01777 and true in one of mode 0777.
    // The parent is looked up only when the file is world-writable.
    return isworldwritable(path) && !issticky(path.dirname());
}

void filesys::listdir(const ustring &dir, stringlist &out, const ustring &pattern)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) throw unix_exception();
    // Cleared only after the directory has opened, so out keeps its old content when opendir
    // fails.
    out.clear();
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        // An empty pattern accepts every name. FNM_PERIOD is not given, so a star also matches
        // names with a leading dot. The names keep readdir's order, which is not sorted.
        if (!pattern.empty() && fnmatch(pattern.c_str(), e->d_name, FNM_PATHNAME) != 0) continue;
        out.push_back(ustring(e->d_name));
    }
    closedir(d);
}

ustring filesys::modestring(int mode)
{
    char s[11];
    s[0] = S_ISDIR(mode) ? 'd' : S_ISREG(mode) ? '-' : S_ISLNK(mode) ? 'l' : '?';
    const char *rwx = "rwx";
    for (int i = 0; i < 9; i++)
        s[1 + i] = (mode & (0400 >> i)) ? rwx[i % 3] : '-';
    // The special bits replace an execute letter, so they come after the loop. Lower case means
    // execute is set as well: 04755 gives -rwsr-xr-x and 04644 gives -rwSr--r--.
    if (mode & S_ISUID) s[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID) s[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX) s[9] = (mode & S_IXOTH) ? 't' : 'T';
    s[10] = 0;
    return ustring(s);
}

bool filesys::statxml(const ustring &path, xmlnode node, bool modetext)
{
    struct stat st;
    // A failed stat leaves the node untouched.
    if (::stat(path.c_str(), &st) != 0) return false;
    xmlnode_setprop(node, "name", path);
    xmlnode_setprop_ulong(node, "inode", (uint64_t)st.st_ino);
    if (modetext)
        xmlnode_setprop(node, "mode", modestring((int)st.st_mode));
    else
        xmlnode_setprop_uint(node, "mode", (unsigned)st.st_mode);
    xmlnode_setprop_ulong(node, "nlink", (uint64_t)st.st_nlink);
    xmlnode_setprop_uint(node, "uid", (unsigned)st.st_uid);
    xmlnode_setprop_uint(node, "gid", (unsigned)st.st_gid);
    xmlnode_setprop_long(node, "size", (int64_t)st.st_size);
    xmlnode_setprop_long(node, "blocks", (int64_t)st.st_blocks);
    xmlnode_setprop_long(node, "atime", (int64_t)st.st_atime);
    xmlnode_setprop_long(node, "mtime", (int64_t)st.st_mtime);
    xmlnode_setprop_long(node, "ctime", (int64_t)st.st_ctime);
    return true;
}

// ---------------------------------------------------------------- cpbuffer

cpbuffer::cpbuffer(file &source, file &destination, bool keeptimes, int length) : file(destination)
{
    // Tested before the destination is changed in any way.
    if (!source.isregular() || !destination.isregular()) raise(EPERM);
    bool preallocated = false;
    int64_t srclen = source.maxoff();
    // A length of -2 or below asks for a minimum size: -1048576 with a source of 300000 bytes
    // extends the destination to 1048576 and then copies 300000. Widening before the negation
    // keeps the smallest int from overflowing.
    if (length <= -2 && srclen < -(int64_t)length) {
        preallocmutex().lock();
        try {
            destination.extend((uint32_t)(-(int64_t)length));
        } catch (...) { // unlocks for any failure, which goes on unchanged
            preallocmutex().unlock();
            throw;
        }
        preallocmutex().unlock();
        preallocated = true;
    } else {
        destination.truncate(0);
    }
    destination.seek(0, SEEK_SET);

    if (srclen != 0 && length != 0) {
        uint32_t buflen = 65536;
        unsigned char *buf = nullptr;
        // Tries 65536, 32768, 16384, 8192 and 4096 bytes until one request is met. The halving
        // also runs after the successful try.
        for (int attempt = 0; attempt < 5 && buf == nullptr; attempt++, buflen /= 2)
            buf = (unsigned char *)memman::lowmem_getspace(buflen, "cpdata");
        if (buf == nullptr) {
            breadcrumb record;
            record.set("memory", "cpbuffer");
            breadcrumb::write(record);
            debug::fatal("cpbuffer::cpbuffer cannot allocate buffer desiredlen=%u", 65536u);
        } else {
            buflen *= 2; // undo the halving after the successful attempt
            // A positive length limits the copy, a negative one copies the whole source, and 0 has
            // skipped this block.
            int64_t tocopy = length > 0 ? length : srclen;
            int64_t pos = 0;
            bool skipped = false;
            try {
                while (tocopy >= 1) {
                    uint32_t n = (uint32_t)(tocopy - pos < buflen ? tocopy - pos : buflen);
                    uint32_t got = source.read(n, pos, buf);
                    if (got > 0) {
                        // After truncation an unwritten block reads as zero, so it can stay a
                        // hole. A preallocated destination was not truncated and gets its zero
                        // blocks written.
                        if (!preallocated && allzero(buf, got)) {
                            skipped = true;
                        } else {
                            destination.write(buf, got, pos);
                            skipped = false;
                        }
                        pos += got;
                    }
                    // A short read ends the copy: 150000 bytes arrive as 65536, 65536 and 18928.
                    // This also stops a length greater than the source.
                    if (got != buflen || pos >= tocopy) break;
                }
                if (skipped) {
                    unsigned char zero = 0;
                    // A skipped last block leaves the file too short, so one zero byte at the
                    // final position sets the length: for 131072 bytes it goes to offset 131071.
                    destination.write(&zero, 1, pos - 1);
                }
            } catch (...) { // frees the buffer for any failure, which goes on unchanged
                memman::freespace(buf, buflen, "cpdata");
                throw;
            }
            memman::freespace(buf, buflen, "cpdata");
        }
    }
    // Comes after the writes, which would change the modification time again. The access time also
    // receives the source's modification time.
    if (keeptimes) filesys::settimes(destination.name(), source.mtime(), source.mtime());
    destination.chmod((int)(source.mode() & 07777));
}
