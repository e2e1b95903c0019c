// Mapped files of the file system.
#include "quillet/io/filemap.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/platerror.h"
#include "quillet/base/ustring.h"
#include "quillet/direlem/direlem.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens a file, fits its length to the requested size and maps it shared, so that the inherited
// content operations work directly on the mapped bytes. Both filemap constructors end in init,
// which reports a failure through flags instead of an exception; callers test iserror before using
// the content. With dual access, readfile and writefile reach the part past the mapping through
// the descriptor, which therefore stays open until the destructor. filefilemap leaves opening to a
// file object and only holds the mapping it returns.
filemap::filemap(const upath &p, int64_t size, int writable, bool keep, bool dual, bool extrapage,
                 bool random)
    : failed(false), resourceerror(false), path(p), writable(writable), keep(keep), dual(dual), fd(-1),
      maplength(0)
{
    init(size, extrapage, random);
}

filemap::filemap(const DIRELEM &element, int writable, bool keep)
    : failed(false), resourceerror(false), path(element.getpath()), writable(writable), keep(keep),
      dual(false), fd(-1), maplength(0)
{
    init((int64_t)element.file_size(), false, false);
}

void filemap::openfailed(const char *outputfmt)
{
    // Saved first, because the calls below may change errno before it is printed.
    int e = errno;
    // Running out of descriptors, in the process or the whole system, is marked apart from
    // failures such as a missing file.
    resourceerror = e == ENFILE || e == EMFILE;
    failed = true;
    ustring image = path.image('/');
    if (output *o = output::global())
        o->print(1, outputfmt, image.c_str(), e);
    else
        debug::error("filemap::_init cannot open file %s (%d)\n", image.c_str(), e);
}

void filemap::init(int64_t size, bool extrapage, bool random)
{
    buf = nullptr;
    len = 0;
    ustring image = path.image('/');
    if (writable == 0) {
        // An empty read-only file is not opened at all, so even a missing one gives an empty
        // object without an error.
        if (size == 0) return;
        // A file swapped for a FIFO since it was listed is not waited on.
        fd = ::open(image.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return openfailed("Cannot open file %s (%d)\n");
    } else {
        fd = ::open(image.c_str(), O_RDWR | O_CREAT | (keep ? 0 : O_TRUNC), 0666);
        if (fd < 0) return openfailed("Cannot open file %s (errno:%d)\n");
        // By now the file has been created, or emptied unless keep is set. It stays open with
        // nothing mapped, so with dual access every offset goes through readfile and writefile.
        if (size == 0) return;
    }
    struct stat st;
    if (size == -1) {
        if (dual) {
            debug::error("filemap::_init file size of -1 is not supported for dual access");
            failed = true;
            return;
        }
        if (fstat(fd, &st) != 0) {
            int e = errno;
            output *o = output::global();
            if (writable == 0 && o != nullptr)
                o->print(1, "Cannot stat file %s (%d)\n", image.c_str(), e);
            else
                debug::error("filemap::_init cannot stat file %s (%d)\n", image.c_str(), e);
            failed = true;
            return;
        }
        size = (int64_t)(uint32_t)st.st_size;
    } else if (writable != 0) {
        bool longer = false;
        if (dual) {
            if (fstat(fd, &st) != 0) {
                debug::error("filemap::_init cannot stat file %s (%d)\n", image.c_str(), errno);
                failed = true;
                return;
            }
            // With dual access a longer file keeps its tail: for a size of 4096 and a file of
            // 10000 bytes, the first 4096 are mapped and the rest stays reachable by positioned
            // calls. Without dual the file is set to exactly size bytes, even with keep.
            longer = st.st_size > size;
        }
        if (!longer && ftruncate(fd, size) != 0) {
            debug::error("filemap::_init cannot truncate file %s (%d)\n", image.c_str(), errno);
            failed = true;
            return;
        }
    }
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    // Reached with zero when size was -1 and the file is empty; mmap rejects a length of zero.
    if (size == 0) return;
    uint64_t length = (uint64_t)size + (extrapage ? 4096 : 0);
    if (writable != 0 && extrapage)
        debug::print("filemap::_init fixmsyncbug fsize=%d msize=%d", (int)size, (int)length);
    int prot = writable == 0 ? PROT_READ : PROT_READ | PROT_WRITE;
    void *p = mmap(nullptr, length, prot, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        resourceerror = errno == ENOMEM;
        debug::error("filemap::_init cannot map file %s (%d)\n", image.c_str(), errno);
        failed = true;
        return;
    }
    if (random) madvise(p, length, MADV_RANDOM);
    buf = (unsigned char *)p;
    // maplength includes the extra page and is what munmap needs; len leaves it out, so content
    // operations stop at the file's own bytes.
    maplength = length;
    len = (int32_t)size;
}

filemap::~filemap()
{
    // maplength is nonzero only after a successful mmap, so a failed or empty object skips the
    // unmapping.
    if (maplength != 0 && munmap(buf, maplength) != 0) failed = true;
    if (fd >= 0 && ::close(fd) != 0) failed = true;
    buf = nullptr;
}

ustring filemap::desc() const
{
    return "filemap";
}

int32_t filemap::readfile(uint32_t n, fileoffset offset, void *dst)
{
    // Offsets inside the mapping are refused, since those bytes are reached through buf. With 4096
    // bytes mapped, offset 4095 gives -1 and offset 4096 is read from the file.
    if (!dual || fd < 0 || offset < (fileoffset)len) return -1;
    ssize_t r = pread(fd, dst, n, offset);
    if (r < 0) debug::error("filemap::read pread error %d (%s)", errno, strerror(errno));
    return (int32_t)r;
}

int32_t filemap::writefile(uint32_t n, fileoffset offset, const void *src)
{
    if (!dual || fd < 0 || offset < (fileoffset)len) return -1;
    ssize_t r = pwrite(fd, src, n, offset);
    // A short write is logged too, but its count is still returned, so the caller must compare it
    // with n.
    if (r != (ssize_t)n) debug::error("filemap::write pwrite returned errno %d (%s)", errno, strerror(errno));
    return (int32_t)r;
}

bool filemap::commit()
{
    if (maplength == 0) return false;
    if (msync(buf, (size_t)len, MS_SYNC) != 0) {
        debug::error("filemap::commit, throwing impl msync error (%d %s)", errno, strerror(errno));
        throw unix_exception(EIO);
    }
    return true;
}

void *filemap::operator new(size_t size)
{
    return memman::getspace(size, "filemap");
}

void filemap::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filemap");
}

filefilemap::filefilemap(file &src, uint32_t size, int kind, uint32_t offset, bool random)
    : source(&src), rec{}
{
    len = (int32_t)size;
    // A null result is what iserror reports; len is already set by then, so a nonzero size does
    // not prove that the mapping exists.
    buf = source->map(size, kind, offset, random, rec);
}

filefilemap::~filefilemap()
{
    file::unmap(rec);
    buf = nullptr;
}

ustring filefilemap::desc() const
{
    return "filefilemap";
}

void *filefilemap::operator new(size_t size)
{
    return memman::getspace(size, "filefilemap");
}

void filefilemap::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filefilemap");
}

void create_filemap(fileref &f, const ustring &path, int64_t size, int writable, bool keep, bool dual, bool extrapage, bool random)
{
    f.reset(new filemap(upath(path), size, writable, keep, dual, extrapage, random));
}

void create_filemap_direlem(fileref &f, const ustring &path, const DIRELEM &element, int writable, bool keep)
{
    // The element supplies only the size; the path is the one passed in, unlike the constructor
    // that takes both from the element.
    f.reset(new filemap(upath(path), (int64_t)element.file_size(), writable, keep, false, false, false));
}

void create_filefilemap(fileref &f, file &source, uint32_t size, int kind, uint32_t offset, bool random)
{
    f.reset(new filefilemap(source, size, kind, offset, random));
}
