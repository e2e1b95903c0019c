// Mapping of open files, space preallocation and the physical extents of
// files on XFS.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/file.h"
#include "quillet/base/platerror.h"

#include <errno.h>
#include <mutex>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <vector>
#include <xfs/xfs.h>

#ifndef XFS_IOC_ALLOCSP64
// Dropped from newer headers; kernels that no longer serve it answer ENOTTY
// and the byte-writing fallback runs.
#define XFS_IOC_ALLOCSP64 _IOW('X', 36, struct xfs_flock64)
#endif

namespace
{

// Maps open files into memory, prepares disk space for them and lists where a file lies on an XFS
// disk. file::map enters the parts it makes in a maprecord and file::unmap releases them from
// there. domap_mmap adds to a process-wide byte total and unmap subtracts from it; the total is
// atomic because unmap does not take mapmutex. The XFS requests run only after isxfs agrees, and
// extend falls back to plain writes.
std::mutex mapmutex;              // every map call of the process
volatile int32_t mappedbytes = 0; // for log texts
unsigned char emptymap[8];        // the address of every zero-length map
const uint32_t pagesize = 4096;
const long xfsmagic = 0x58465342;

uint64_t pageup(uint64_t n)
{
    return (n + pagesize - 1) / pagesize * pagesize;
}

void mapadvise(void *addr, uint64_t len, bool random)
{
    madvise(addr, len, random ? MADV_RANDOM : MADV_SEQUENTIAL);
}

} // namespace

unsigned char *domap_mmap(void *address, uint64_t length, int prot, int flags, int fd, int32_t offset)
{
    void *r = ::mmap(address, length, prot, flags, fd, offset);
    if (r == MAP_FAILED || r == nullptr) {
        int e = errno;
        debug::warning("domap::mmap(start=%p size=%lu prot=%x flag=%x fdesc=%d offset=%d total=%d) => ret=%p "
                       "[errno=%d %s]",
                       address, (unsigned long)length, prot, flags, fd, offset, (int)mappedbytes,
                       (void *)nullptr, e, strerror(e));
        return nullptr;
    }
    __atomic_add_fetch(&mappedbytes, (int32_t)length, __ATOMIC_SEQ_CST);
    return (unsigned char *)r;
}

int32_t domap_total()
{
    return __atomic_load_n(&mappedbytes, __ATOMIC_SEQ_CST);
}

// Kind 0 maps for reading and kind 1 for shared writing, both at offset; kind 2 gives private
// copy-on-write memory holding the file from its start, with offset unused. Only the record fields
// of the parts made are written, so rec must come in with both addresses zero, or unmap would
// release ranges that are not this call's. Null means failure.
unsigned char *file::map(uint32_t len, int kind, uint32_t offset, bool random, maprecord &rec)
{
    if (len == 0) return emptymap;
    std::lock_guard<std::mutex> hold(mapmutex);
    int fd = impl->fd;
    if (kind == 0 || kind == 1) {
        // A shared map does not enlarge the file, and touching a page wholly beyond its end raises
        // SIGBUS, so the file is grown first.
        if (kind == 1 && maxoff() < (int64_t)offset + len) truncate((int64_t)offset + len);
        int prot = kind == 0 ? PROT_READ : PROT_READ | PROT_WRITE;
        unsigned char *p = domap_mmap(nullptr, len, prot, MAP_SHARED, fd, (int32_t)offset);
        if (p == nullptr) return nullptr;
        rec.fileaddr = (uint64_t)p;
        rec.filelen = len;
        mapadvise(p, len, random);
        return p;
    }
    if (kind != 2) return nullptr;
    uint64_t fsize = (uint64_t)maxoff();
    debug::print("mapcopyonwrite fsize=%lu size=%lu", (unsigned long)fsize, (unsigned long)len);
    uint64_t filepageend = pageup(fsize), mappageend = pageup(len);
    debug::print("mapcopyonwrite filepageend=%d mappageend=%d", (int)filepageend, (int)mappageend);
    // With a file of 5000 bytes and len 20000, the file's pages end at 8192 and the map at 20480,
    // so 12288 bytes of anonymous memory follow. A file that already reaches the last page needs
    // no extension.
    uint64_t extsize = filepageend < mappageend ? mappageend - filepageend : 0;
    // The two parts must be one contiguous range: reserve it whole first, so
    // that placing the parts replaces nothing but the reservation.
    unsigned char *base = nullptr;
    if (fsize != 0 && extsize != 0) {
        void *r = ::mmap(nullptr, mappageend, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (r == MAP_FAILED) {
            debug::warning("mapcopyonwrite cannot reserve %lu bytes [errno=%d]", (unsigned long)mappageend,
                           errno);
            return nullptr;
        }
        base = (unsigned char *)r;
    }
    unsigned char *filepart = nullptr;
    if (fsize != 0) {
        filepart =
            domap_mmap(base, fsize, PROT_READ | PROT_WRITE, MAP_PRIVATE | (base ? MAP_FIXED : 0), fd, 0);
        if (filepart == nullptr) {
            if (base) ::munmap(base, mappageend);
            return nullptr;
        }
        rec.fileaddr = (uint64_t)filepart;
        rec.filelen = fsize;
        mapadvise(filepart, fsize, random);
    }
    if (extsize == 0) return filepart;
    debug::print("mapcopyonwrite ret=%p extsize=%d", (void *)filepart, (int)extsize);
    // An empty file has no file part; the anonymous memory then stands alone at an address the
    // kernel picks and is what the caller gets.
    unsigned char *ext =
        domap_mmap(filepart ? filepart + filepageend : nullptr, extsize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | (filepart ? MAP_FIXED : 0), -1, 0);
    if (ext == nullptr) {
        if (base) ::munmap(base, mappageend); // file part and reservation together
        // The munmap took the file part too; a kept address would make unmap release a range that
        // may by then be used for something else.
        rec.fileaddr = 0;
        return nullptr;
    }
    rec.extaddr = (uint64_t)ext;
    rec.extlen = extsize;
    mapadvise(ext, extsize, random);
    return filepart ? filepart : ext;
}

void file::unmap(maprecord &rec)
{
    // Pointers into the record let the loop clear each address, so a second unmap of the same
    // record does nothing.
    uint64_t *parts[2][2] = {{&rec.fileaddr, &rec.filelen}, {&rec.extaddr, &rec.extlen}};
    for (auto &part : parts) {
        if (*part[0] == 0) continue;
        void *addr = (void *)*part[0];
        uint64_t len = *part[1];
        madvise(addr, len, MADV_DONTNEED);
        int r = ::munmap(addr, len);
        if (r != 0) {
            int e = errno;
            debug::print("munmap(%p, %lu) => ret=%d [errno=%d %s]", addr, (unsigned long)len, r, e,
                         strerror(e));
        } else {
            __atomic_sub_fetch(&mappedbytes, (int32_t)len, __ATOMIC_SEQ_CST);
        }
        *part[0] = 0;
    }
}

void file::writeextendedfile(uint32_t newlen, unsigned char value)
{
    // Writes one byte per page, the page's last: newlen 10000 writes at 4095, 8191 and 9999, and
    // the final write brings the file to its full size.
    uint64_t pos = 0;
    while (pos < newlen) {
        pos += pagesize;
        if (pos > newlen) pos = newlen;
        write(&value, 1, (int64_t)pos - 1);
    }
}

void file::extend(uint32_t newlen)
{
    truncate(0);
    if (isxfs()) {
        debug::print("%s xfsctl newlen=%u fd=%s", KP_FUNC, newlen, describe().c_str());
        xfs_flock64_t req;
        memset(&req, 0, sizeof req);
        req.l_whence = 0;
        req.l_start = 0;
        req.l_len = newlen;
        if (::ioctl(impl->fd, XFS_IOC_ALLOCSP64, &req) == 0) return;
        int e = errno;
        debug::warning("fileimpl::extend xfsctl failed error=%s fd=%s", strerror(e), describe().c_str());
    }
    // The second pass overwrites the bytes the first one set, so the file ends up reading as zero.
    writeextendedfile(newlen, 0xFF);
    writeextendedfile(newlen, 0x00);
}

bool file::isxfs() const
{
    struct statfs fs;
    struct stat st;
    if (impl->fd <= 0 || ::fstatfs(impl->fd, &fs) != 0 || ::fstat(impl->fd, &st) != 0) return false;
    return fs.f_type == xfsmagic && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

void file::physicalblocks(std::vector<physicalextent> &out) const
{
    out.clear();
    if (!isxfs()) return;
    // Entry 0 of the array is the request and the answers follow it, so n entries hold n - 1
    // extents. A completely filled answer may have been cut short and returns false: with n = 32,
    // 30 extents count as complete and 31 do not.
    auto request = [this](std::vector<struct getbmapx> &buf, int n) -> bool {
        buf.assign((size_t)n, getbmapx{});
        buf[0].bmv_offset = 0;
        buf[0].bmv_length = -1;
        buf[0].bmv_count = n;
        if (::ioctl(impl->fd, XFS_IOC_GETBMAPX, buf.data()) != 0) {
            int e = errno;
            if (e == EINVAL && impl->maxoff == 0) {
                buf[0].bmv_entries = 0;
                return true;
            }
            throw unix_exception(e);
        }
        return buf[0].bmv_entries < n - 1;
    };
    std::vector<struct getbmapx> buf;
    int n = 32;
    if (!request(buf, n)) {
        debug::print("%s try again this=%s", KP_FUNC, describe().c_str());
        struct fsxattr fa;
        if (::ioctl(impl->fd, XFS_IOC_FSGETXATTR, &fa) != 0) {
            int e = errno;
            debug::print("%s fsgetxattr this=%s", KP_FUNC, describe().c_str());
            throw unix_exception(e);
        }
        // Holes are reported as entries of their own, hence twice the extent count. 100 extents
        // ask again with 200 entries; 16 give 32, no more than before, and the first answer
        // stands.
        if (2 * (int64_t)fa.fsx_nextents > 33) {
            n = (int)(2 * fa.fsx_nextents);
            if (!request(buf, n))
                debug::print("%s incomplete answer of %d this=%s", KP_FUNC, n, describe().c_str());
        }
    }
    int entries = buf[0].bmv_entries;
    if (entries < 1) {
        debug::print("%s no extents this=%s", KP_FUNC, describe().c_str());
        return;
    }
    out.reserve((size_t)entries);
    debug::print("%s bmv_count=%s bmv_entries=%s this=%s", KP_FUNC, int64_image(buf[0].bmv_count).c_str(),
                 int64_image(entries).c_str(), describe().c_str());
    for (int i = 0; i < entries && i + 1 < (int)buf.size(); i++) {
        const struct getbmapx &r = buf[(size_t)i + 1];
        debug::print("%s results[%d]=[bmv_offset=%s bmv_block=%s bmv_length=%s next=%s]", KP_FUNC, i,
                     int64_image(r.bmv_offset).c_str(), int64_image(r.bmv_block).c_str(),
                     int64_image(r.bmv_length).c_str(), int64_image(r.bmv_block + r.bmv_length).c_str());
        // Holes come with block -1 and delayed allocations with -2; neither has a place on disk,
        // so out may get fewer elements than there are entries.
        if (r.bmv_block > 0) out.push_back(physicalextent{r.bmv_block, r.bmv_length});
    }
}
