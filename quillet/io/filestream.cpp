// Stream files: backup reading and restore writing of files of the file
// system, with sparse holes and graded failures.
#include "quillet/io/filestream.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/fileref.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/platerror.h"
#include "quillet/base/runstage.h"
#include "quillet/base/ustring.h"
#include "quillet/direlem/direlem.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

// Reads files for a backup and writes them for a restore over one POSIX descriptor. The restore
// entry points differ only in how the descriptor is obtained: by path, by name in an open folder,
// or handed over by the caller. They set members that fileopen consults, and all pass through
// createforrestore, filecreate and fileopen. Failed calls go to ioerror, which reads errno, stores
// a grade and may end the run; callers learn of it through iserror. Writes are sequential and
// follow total, while slices are read by position.
bool restoreoptions::notruncate = false;
bool filestream::iotrace = false;
bool filestream::openclosetrace = false;
bool filestream::ignoreencrypted = false;
bool filestream::nonfatalwrites = false;

namespace
{
// Lies above the grades 0 to 2, so iserror stays false for those levels until a failure is stored.
// Passed to ioerror, it asks for the grade to be chosen from errno.
const int nograde = 2147483647;
const uint32_t encryptedattribute = 0x4000; // the Windows attribute of an encrypted file
int openfilecount = 0;                      // kept only while the I/O trace is on
} // namespace

filestreambase::~filestreambase() = default;

filestream::filestream()
    : total(0), severity(nograde), shareerror(false), mode(0), fd(-1), encfile(nullptr), encrypted(false),
      size64value(0), atfolder(AT_FDCWD), setlength(true), exclusive(false), taken(false), adopted(-1)
{
}

filestream::~filestream()
{
    // The stream closes its own descriptor here; after an explicit close, closefile finds nothing
    // open and returns 0.
    if (iotrace) debug::print("%s %s", KP_FUNC, path.image('/').c_str());
    closefile();
    delete encfile;
}

ustring filestream::desc() const
{
    return "filestream";
}

uint32_t filestream::size() const
{
    // The 64-bit size goes through check_fileoffset before it is narrowed; size64 gives the full
    // value.
    return (uint32_t)check_fileoffset(size64value);
}

bool filestream::isopen() const
{
    return encrypted ? encfile != nullptr : fd != -1;
}

void filestream::ioerror(const char *what, bool writing, int grade) const
{
    // Taken before anything else, because the formatting and printing below may change errno.
    int e = errno;
    if (grade == nograde) {
        // A full disk (ENOSPC) during a write gives grade 0, but grade 1 when nonfatalwrites is
        // set. A failed read is never graded 0 here.
        bool fatal = (e == ENODEV || e == ENOSPC || e == EROFS || e == EPIPE || e == ENOSR) && writing &&
                     !nonfatalwrites;
        grade = fatal ? 0 : 1;
    }
    severity = grade;
    ustring text = ustring::sprintf("I/O error: Unable to %s \"%s\" (%s).", what, path.image('/').c_str(),
                                    platerror(2, e).describe().c_str());
    output *o = output::global();
    if (grade == 1 && o != nullptr)
        o->print(1, "%s", text.c_str());
    else if (grade == 2 && o != nullptr)
        o->print(2, "%s", text.c_str());
    else if (grade == 0) {
        if (o != nullptr) o->print(0, "%s", text.c_str());
        // Termination starts even when there is no global output to print to.
        RunStage::current().startTermination(157, "I/O error in filestream", true);
    }
}

void filestream::getslice(uint32_t off, uint32_t n, void *dst) const
{
    getslice64(off, n, dst);
}

void filestream::getslice64(fileoffset off, uint32_t n, void *dst) const
{
    if (iotrace)
        debug::print("%s: buf=%p, size=%d, offset=%s", KP_FUNC, dst, (int)n, int64_image(off).c_str());
    unsigned char *out = (unsigned char *)dst;
    uint32_t done = 0;
    // A closed stream skips the loop and yields only zeros. pread leaves the file position alone,
    // so slices do not disturb readfilenext. Short reads continue at off + done: with 100 bytes
    // asked and 60 left in the file, the second pread returns 0 and the last 40 bytes are zeroed
    // below.
    while (fd != -1 && done < n) {
        ssize_t r = pread(fd, out + done, n - done, off + done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ioerror("read(1)", false, nograde);
        if (r <= 0) break;
        done += (uint32_t)r;
    }
    // A file shortened while it is read: the rest reads as zero, never as
    // what the buffer held before.
    if (done < n) memset(out + done, 0, n - done);
}

int32_t filestream::readfilenext(uint32_t n, void *dst)
{
    if (!isopen() || encrypted) return 0;
    if (iotrace) debug::print("%s: buf=%p, size=%d", KP_FUNC, dst, (int)n);
    // One successful read is enough, so the count may be less than n. End of file and failure both
    // give 0; iserror tells them apart.
    ssize_t r;
    do
        r = ::read(fd, dst, n);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        ioerror("read(2)", false, nograde);
        return 0;
    }
    return (int32_t)r;
}

int32_t filestream::writefilenext(const fileref &src)
{
    if (!isopen()) return 0;
    uint32_t n = src.size();
    // The handle is tested before the object is asked, so an empty src falls through to the
    // zero-length return.
    if (src && src->ishole()) {
        total += n;
        if (iotrace)
            debug::print("%s: skipping %d sparse bytes to %ld \"%s\"", KP_FUNC, (int)n, (long)total,
                         path.image('/').c_str());
        // The seek goes to the absolute position total: after 4096 bytes, a hole of 8192 moves to
        // 12288. Seeking does not lengthen the file, so a hole at the end relies on the length set
        // when the file was opened.
        lseek(fd, total, SEEK_SET);
        return (int32_t)n;
    }
    if (n == 0) return 0;
    // ensure_inmemory is called on a handle of its own, as src is const; data() is asked for only
    // afterwards.
    fileref bytes(src);
    bytes.ensure_inmemory();
    const unsigned char *p = bytes.data();
    if (iotrace) debug::print("%s: buf=%p, size=%d", KP_FUNC, (const void *)p, (int)n);
    uint32_t done = 0;
    while (done < n) {
        ssize_t r = ::write(fd, p + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // A write of no bytes sets no errno, so EIO gives the report a definite cause.
            if (r == 0) errno = EIO;
            ioerror("write(2)", true, nograde);
            file_stream_indicators::writesok = false;
            // The bytes of this chunk that did get written still count, which keeps total in step
            // with the descriptor's position.
            total += done;
            return -1;
        }
        done += (uint32_t)r;
    }
    total += n;
    return (int32_t)n;
}

bool filestream::iserror(uint32_t level) const
{
    // A lower grade is more serious: with severity 1, levels 1 and 2 give true and level 0 gives
    // false. Widening both sides avoids a signed and unsigned comparison.
    return (int64_t)level >= (int64_t)severity;
}

void filestream::close()
{
    closefile();
}

int filestream::closefile()
{
    if (!isopen()) return 0;
    if (openclosetrace) debug::print("filestream CLOSE file %d \"%s\"", fd, path.image('/').c_str());
    int rc = fd != -1 ? ::close(fd) : 0;
    if (iotrace)
        debug::print("filestream::close %s open_file_count=%d", path.image('/').c_str(), openfilecount--);
    if (rc == -1) {
        ioerror("close", false, nograde);
        file_stream_indicators::closesok = false;
    }
    // Forgotten even when close failed: Linux releases the descriptor anyway, and closing the
    // number again could hit a file opened since.
    fd = -1;
    encfile = nullptr;
    return rc;
}

bool filestream::fileopen(int flags)
{
    encfile = nullptr;
    fd = -1;
    ustring image = path.image('/');
    if (!encrypted || ignoreencrypted) {
        if (iotrace) debug::print("%s UN*X %s", KP_FUNC, image.c_str());
        // A descriptor handed over wins, then the folder and name, then the full path. O_CLOEXEC
        // keeps descriptors opened here out of programs the process starts.
        fd = adopted >= 0           ? adopted
             : atfolder != AT_FDCWD ? ::openat(atfolder, atname.c_str(), flags | O_CLOEXEC, 0644)
                                    : ::open(image.c_str(), flags | O_CLOEXEC, 0644);
        // The stream owns the descriptor through fd from here on; clearing adopted keeps
        // createforrestoreon from closing it again.
        adopted = -1;
        // Only EEXIST from an exclusive create counts as a taken name; other failures stay
        // ordinary open errors.
        taken = fd < 0 && (flags & O_EXCL) != 0 && errno == EEXIST;
        if (output *o = output::global(); o != nullptr && fd > 500)
            o->print(2, "INTERNAL: EXTREMELY HIGH file descriptor: %d (%s)", fd, image.c_str());
        if (openclosetrace) debug::print("filestream OPEN file %d \"%s\"", fd, image.c_str());
    } else {
        if (adopted >= 0) ::close(adopted);
        adopted = -1;
        encfile = new encryptedfile;
        debug::print("%s(mode=%d) encrypted failed, res=%d: %s", KP_FUNC, flags, 120, image.c_str());
        delete encfile;
        encfile = nullptr;
    }
    return isopen();
}

void filestream::create(const upath &p, int64_t size, bool exclusive, bool use_backup_calls, bool enc)
{
    fd = -1;
    encfile = nullptr;
    encrypted = enc && !ignoreencrypted;
    path = p;
    mode = 0;
    if (iotrace)
        debug::print("%s path=%s, size=%s, exclusive=%d, use_backup_calls=%d, encrypted=%d", KP_FUNC,
                     path.image('/').c_str(), int64_image(size).c_str(), (int)exclusive,
                     (int)use_backup_calls, (int)enc);
    fileopen(O_RDONLY);
    // The lock is tried without waiting, so a file locked elsewhere cannot stall the backup. It
    // belongs to the open descriptor and ends when that is closed.
    if (isopen() && !enc && exclusive && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EAGAIN) shareerror = true;
        closefile();
    }
    if (isopen())
        size64value = size;
    else
        severity = 1;
}

bool filestream::filecreate(bool keep)
{
    if (iotrace) debug::print("%s=%s open_file_count=%d", KP_FUNC, path.image('/').c_str(), ++openfilecount);
    // A link planted at the target's path must not redirect the restore.
    const int keeping = exclusive ? O_EXCL : keep ? 0 : O_TRUNC;
    // O_NOFOLLOW covers the last path component only; links in the folders above are still
    // followed, which is why a restore can also open by folder and name.
    int flags = mode == 1 ? (O_CREAT | O_RDWR | O_NOFOLLOW | keeping) : O_RDONLY;
    if (!fileopen(flags)) {
        // createforrestore grades and reports by errno, so it must survive the trace call.
        int e = errno;
        debug::print("%s:fileopen failed (mode=%d): %s", __func__, flags, path.image('/').c_str());
        errno = e;
    }
    return isopen();
}

bool filestream::createforrestore(const DIRELEM &element, bool keep)
{
    fd = -1;
    encfile = nullptr;
    encrypted = (element.get_winattr() & encryptedattribute) != 0 && !ignoreencrypted;
    path = element.getpath();
    mode = 1;
    taken = false;
    // A denied target is graded 2, a warning, and other failures 1. A taken name is no failure:
    // nothing is reported and the result is false.
    if (!filecreate(keep) && !taken) ioerror("create file during restore", true, errno == EACCES ? 2 : 1);
    if (taken) return false;
    if (iserror(2)) return true;
    if (!isopen() || encrypted) return isopen();
    size64value = (int64_t)element.file_size();
    if (!setlength || (!keep && restoreoptions::notruncate)) return true;
    // Setting the length before any data arrive gives a file that ends in a hole its full size,
    // and a kept file longer than the element is cut.
    if (ftruncate(fd, size64value) != 0) {
        ioerror("set the length of", true, nograde);
        return true;
    }
    return true;
}

bool filestream::createforrestoreat(int folder, const ustring &name, const DIRELEM &element, bool keep,
                                    bool sized, bool only_new)
{
    atfolder = folder;
    atname = name;
    setlength = sized;
    exclusive = only_new;
    bool made = createforrestore(element, keep);
    // These settings hold for one call. The folder belongs to the caller, so its number must not
    // be used by a later open.
    atfolder = AT_FDCWD;
    setlength = true;
    exclusive = false;
    return made;
}

bool filestream::createforrestoreon(int descriptor, const ustring &name, const DIRELEM &element, bool sized)
{
    adopted = descriptor;
    // Made empty by the caller: nothing to keep or cut.
    bool made = createforrestoreat(AT_FDCWD, name, element, true, sized, false);
    // fileopen clears adopted on both of its branches, so this closes only a descriptor that never
    // got there.
    if (adopted >= 0) ::close(adopted);
    adopted = -1;
    return made;
}

void *filestream::operator new(size_t size)
{
    return memman::getspace(size, "filestream");
}

void filestream::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filestream");
}

std::atomic<bool> file_stream_indicators::writesok{true};
std::atomic<bool> file_stream_indicators::closesok{true};

void open_restore_file(fileref &out, const DIRELEM &element, bool keep, uint32_t)
{
    filestream *f = new filestream();
    // The handle takes the stream before the file is opened, so the object has an owner whatever
    // the open does.
    out = fileref(f);
    f->createforrestore(element, keep);
}

void open_restore_file_at(fileref &out, int folder, const ustring &name, const DIRELEM &element, bool keep,
                          bool setlength, bool exclusive)
{
    filestream *f = new filestream();
    out = fileref(f);
    // With exclusive, a taken name leaves the stream closed but without a grade, so iserror does
    // not show it; nametaken does.
    f->createforrestoreat(folder, name, element, keep, setlength, exclusive);
}

void open_restore_file_on(fileref &out, int descriptor, const ustring &name, const DIRELEM &element,
                          bool setlength)
{
    filestream *f = new filestream();
    out = fileref(f);
    f->createforrestoreon(descriptor, name, element, setlength);
}

void create_filestream(fileref &f, const ustring &path, int64_t size, bool exclusive, bool use_backup_calls,
                       bool encrypted)
{
    // Lets go of the old object first; if this was its last handle, it is destroyed before the new
    // file is opened.
    f.reset(nullptr);
    filestream *s = new filestream;
    f.reset(s);
    s->create(upath(path), size, exclusive, use_backup_calls, encrypted);
}
