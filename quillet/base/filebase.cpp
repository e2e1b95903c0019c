// The base behaviour of engine file objects, the file offset and the byte
// helpers the file objects share.
#include "quillet/base/filebase.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"

#include <atomic>
#include <ctype.h>
#include <fcntl.h>
#include <limits.h>
#include <new>
#include <string.h>
#include <unistd.h>
#include <utility>

const fileoffset fileoffset_zero = 0;
const fileoffset fileoffset_invalid = -1;

namespace
{

std::atomic<uint32_t> engineblocksize{16384};

// Zeros handed out for content that is not addressable in memory. Nobody may
// write through the pointer; it is big enough for any fixed-size read.
unsigned char sharedempty[64];

// A temporary buffer from the pool, returned when the scope ends.
class poolbuffer
{
  public:
    poolbuffer(size_t n, const char *tag) : n(n ? n : 1), tag(tag)
    {
        p = (unsigned char *)memman::getspace(this->n, tag);
        if (p == nullptr) throw std::bad_alloc();
    }
    ~poolbuffer() { memman::freespace(p, n, tag); }
    poolbuffer(const poolbuffer &) = delete;
    poolbuffer &operator=(const poolbuffer &) = delete;
    unsigned char *get() const { return p; }

  private:
    size_t n;         // bytes taken
    const char *tag;  // allocation class
    unsigned char *p; // the buffer
};

ustring hexbytes(const unsigned char *p, uint32_t n)
{
    ustring r;
    if (n == 0) return r;
    static const char digits[] = "0123456789abcdef";
    char *out = r.newbuffer((int)(3 * n - 1));
    for (uint32_t i = 0; i < n; i++) {
        if (i > 0) *out++ = '.';
        *out++ = digits[p[i] >> 4];
        *out++ = digits[p[i] & 15];
    }
    return r;
}

// The bytes of a range of f, read through getslice.
ustring hexof(const filebase *f, uint32_t off, uint32_t n)
{
    if (n == 0) return ustring();
    poolbuffer b(n, "filebasedata");
    f->getslice(off, n, b.get());
    return hexbytes(b.get(), n);
}

} // namespace

fileoffset_division fileoffset_divide(fileoffset a, int64_t b)
{
    return fileoffset_division{a / b, a % b};
}

fileoffset check_fileoffset(fileoffset offset)
{
    if (offset > (fileoffset)UINT32_MAX) debug::errordump("fileoffset problem");
    return offset;
}

ustring int64_image(int64_t value)
{
    return ustring::sprintf("%lld", (long long)value);
}

bool allzero(const void *buf, uint32_t len)
{
    const unsigned char *p = (const unsigned char *)buf;
    uint32_t i = 0;
    for (; i + 4 <= len; i += 4) {
        uint32_t w;
        memcpy(&w, p + i, 4);
        if (w != 0) return false;
    }
    for (; i < len; i++)
        if (p[i] != 0) return false;
    return true;
}

uint32_t zerorun(const void *buf, uint32_t len, bool fromstart)
{
    const unsigned char *p = (const unsigned char *)buf;
    uint64_t w;
    if (fromstart) {
        uint32_t n = 0;
        while (n < len && ((uintptr_t)(p + n) & 7) != 0 && p[n] == 0)
            n++;
        while (n + 8 <= len && (memcpy(&w, p + n, 8), w == 0))
            n += 8;
        while (n < len && p[n] == 0)
            n++;
        return n;
    }
    uint32_t end = len;
    while (end > 0 && ((uintptr_t)(p + end) & 7) != 0 && p[end - 1] == 0)
        end--;
    while (end >= 8 && (memcpy(&w, p + end - 8, 8), w == 0))
        end -= 8;
    while (end > 0 && p[end - 1] == 0)
        end--;
    return len - end;
}

bool isreadablefile(const char *path)
{
    if (path == nullptr) return false;
    int fd = ::open(path, O_RDONLY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// ---- filebase ----

filebase::~filebase() = default;

uint32_t filebase::blocksize()
{
    return engineblocksize.load(std::memory_order_relaxed);
}

void filebase::setblocksize(uint32_t bytes)
{
    if (bytes > 0) engineblocksize.store(bytes, std::memory_order_relaxed);
}

unsigned char *filebase::emptybuffer()
{
    return sharedempty;
}

void filebase::addtohash(lowhashimpl *ctx) const
{
    uint32_t total = size();
    if (total == 0) return;
    if (isinmemory() && cdata() != nullptr) {
        lowhash_update(ctx, cdata(), total);
        return;
    }
    uint32_t block = blocksize();
    poolbuffer b(block, "filebasedata");
    for (uint32_t done = 0; done < total;) {
        uint32_t n = total - done < block ? total - done : block;
        getslice(done, n, b.get());
        lowhash_update(ctx, b.get(), n);
        done += n;
    }
}

void filebase::gethash(hashcode &out) const
{
    lowhashguard h;
    addtohash(h.get());
    lowhash_final(h.get(), out.bytes);
}

hashcode filebase::hash() const
{
    hashcode r;
    gethash(r);
    return r;
}

void filebase::getdata(void *) const {}

void filebase::zeroall()
{
    zeroslice(0, size());
}

void filebase::zeroslice(uint32_t off, uint32_t n)
{
    if (n == 0) return;
    uint32_t block = blocksize();
    uint32_t first = n < block ? n : block;
    poolbuffer b(first, "filebasedata");
    memset(b.get(), 0, first);
    for (uint32_t done = 0; done < n;) {
        uint32_t k = n - done < first ? n - done : first;
        setslice(off + done, k, b.get());
        done += k;
    }
}

void filebase::getslice64(fileoffset off, uint32_t n, void *dst) const
{
    getslice((uint32_t)check_fileoffset(off), n, dst);
}

void filebase::setslice64(fileoffset off, uint32_t n, const void *src)
{
    setslice((uint32_t)check_fileoffset(off), n, src);
}

void filebase::setslice64(fileoffset off, const fileref &src)
{
    if (!src) {
        setslice64(off, 0, nullptr);
        return;
    }
    if (src->ishole()) return;
    if (src->isinmemory() && src.data() != nullptr) {
        setslice64(off, src.size(), src.data());
        return;
    }
    // A source whose bytes are not in memory is copied through a buffer.
    uint32_t n = src.size();
    if (n == 0) return;
    poolbuffer b(n, "filebasedata");
    memset(b.get(), 0, n);
    src->getdata(b.get());
    setslice64(off, n, b.get());
}

void filebase::signalNtfsSourceToNonNtfsTarget(bool on)
{
    if (on) debug::print("%s=%d", KP_FUNC, (int)on);
}

void filebase::signalMacOSXSourceToNonMacOSXTarget(bool on)
{
    if (on) debug::print("%s=%d", KP_FUNC, (int)on);
}

unsigned char *filebase::dataptr(uint32_t off)
{
    unsigned char *p = data();
    return p != nullptr ? p + off : emptybuffer();
}

uint32_t filebase::inmemorylength(uint32_t off) const
{
    if (!isinmemory()) return 0;
    uint32_t n = size();
    return off >= n ? 0 : n - off;
}

bool filebase::getsliceinfo(fileref &, uint32_t &) const
{
    return false;
}

fileref filebase::slice(uint32_t off, uint32_t n)
{
    fileref self(this);
    if (off == 0 && n == size()) return self;
    fileref r;
    r.create_fileslice32(std::move(self), off, n);
    return r;
}

fileref filebase::slice64(fileoffset off, fileoffset n)
{
    fileref self(this);
    if (off == 0 && (uint64_t)n == size64()) return self;
    fileref r;
    r.create_fileslice6464(std::move(self), off, n);
    return r;
}

fileref filebase::slice64ex(fileoffset off, fileoffset n, uint32_t &)
{
    return slice64(off, n);
}

void filebase::append(const void *, uint32_t n)
{
    debug::error("filebase::append buf error desc=%s size=%d length=%d", desc().c_str(), (int)size(), (int)n);
}

void filebase::append_u32(uint32_t v)
{
    append(&v, 4);
}

void filebase::append_byte(uint8_t v)
{
    append(&v, 1);
}

void filebase::append(const fileref &)
{
    debug::error("filebase::append fil error desc=%s size=%d", desc().c_str(), (int)size());
}

int32_t filebase::readfile(uint32_t, fileoffset, void *)
{
    debug::error("filebase::readfile error desc=%s size=%d", desc().c_str(), (int)size());
    return -1;
}

int32_t filebase::readfilenext(uint32_t, void *)
{
    return 0;
}

int32_t filebase::writefile(uint32_t, fileoffset, const void *)
{
    debug::error("filebase::writefile error desc=%s size=%d", desc().c_str(), (int)size());
    return -1;
}

int32_t filebase::writefilenext(const fileref &)
{
    debug::error("filebase::writefilenext error desc=%s size=%d", desc().c_str(), (int)size());
    return -1;
}

int32_t filebase::getdatarange(datarange &)
{
    debug::error("filebase::getdatarange error desc=%s size=%d", desc().c_str(), (int)size());
    return 0;
}

uint32_t filebase::numpieces() const
{
    return size() > 0 ? 1 : 0;
}

fileref filebase::getchild(uint32_t) const
{
    debug::error("filebase::getchild error desc=%s size=%d", desc().c_str(), (int)size());
    return fileref();
}

bool filebase::inmemory(bool, bool, bool, uint32_t limit)
{
    debug::error("filebase::inmemory error desc=%s size=%d len=%u", desc().c_str(), (int)size(), limit);
    return false;
}

void filebase::writetostdio(FILE *out) const
{
    uint32_t block = blocksize();
    uint32_t total = size(), off = 0;
    poolbuffer b(block, "filebasedata");
    while (total - off > block) {
        getslice(off, block, b.get());
        fwrite(b.get(), 1, block, out);
        off += block;
    }
    uint32_t rest = total - off;
    if (rest > 0) {
        getslice(off, rest, b.get());
        fwrite(b.get(), 1, rest, out);
    }
}

void filebase::readfromstdio(FILE *in)
{
    uint32_t block = blocksize();
    uint32_t total = size(), off = 0;
    poolbuffer b(block, "filebasedata");
    while (off < total) {
        uint32_t want = total - off > block ? block : total - off;
        size_t got = fread(b.get(), 1, want, in);
        if (got > 0) setslice(off, (uint32_t)got, b.get());
        off += (uint32_t)got;
        if (got < want) break;
    }
}

void filebase::hexdump(bool brief, const char *title) const
{
    uint32_t total = size();
    debug::print("%s (%s) %d bytes", KP_FUNC, title ? title : "", (int)total);
    if (isfilezero()) {
        debug::print("  filezero instance with %d zeros", (int)total);
        return;
    }
    if (total == 0) return;
    uint32_t off = 0, remaining = total, zeros = 0;
    long lines = 0, maxlines = brief ? 5 : INT_MAX;
    unsigned char row[16];
    while (remaining > 0 && lines < maxlines) {
        uint32_t n = remaining < 16 ? remaining : 16;
        getslice(off, n, row);
        bool skip = false;
        if (brief) {
            bool blanks = true, nulls = true;
            for (uint32_t i = 0; i < n; i++) {
                if (row[i] != ' ') blanks = false;
                if (row[i] != 0) nulls = false;
            }
            skip = blanks || nulls;
        }
        if (skip) {
            zeros += n;
        } else {
            if (zeros > 0) {
                debug::print("{%d zeros}", (int)zeros);
                zeros = 0;
            }
            char line[128];
            int k = snprintf(line, sizeof line, "{%5d}: ", (int)off);
            for (uint32_t i = 0; i < 16; i++)
                k += i < n ? snprintf(line + k, sizeof line - k, "%02x ", row[i])
                           : snprintf(line + k, sizeof line - k, "   ");
            k += snprintf(line + k, sizeof line - k, "  ");
            for (uint32_t i = 0; i < n; i++) {
                signed char c = (signed char)row[i];
                line[k++] = (c > 0 && isprint(c)) ? (char)c : '.';
            }
            line[k] = 0;
            debug::print("%s", line);
        }
        off += n;
        remaining -= n;
        lines++;
    }
    if (zeros > 0) debug::print("{%d zeros}", (int)zeros);
    if (remaining > 0) debug::print("hexdump truncated with %d bytes remaining", (int)remaining);
}

ustring filebase::hexprefix(uint32_t count) const
{
    uint32_t n = size();
    return hexof(this, 0, count < n ? count : n);
}

ustring filebase::hexrange(uint32_t count, uint32_t off) const
{
    uint64_t total = size();
    uint64_t start = off < total ? off : total;
    uint64_t end = start + count < total ? start + count : total;
    ustring head = ustring::sprintf("(%d from %d)", (int)(end - start), (int)start);
    return ustring::concat(head, hexof(this, (uint32_t)start, (uint32_t)(end - start)));
}

void filebase::xorat(uint32_t off, const void *src, uint32_t n)
{
    uint32_t total = size();
    if (off >= total || src == nullptr) return;
    if (n > total - off) n = total - off;
    const unsigned char *s = (const unsigned char *)src;
    unsigned char *d = isinmemory() ? data() : nullptr;
    if (d == nullptr) {
        // Not addressable: read the range, combine it, write it back.
        poolbuffer b(n, "filebasedata");
        getslice(off, n, b.get());
        for (uint32_t i = 0; i < n; i++)
            b.get()[i] ^= s[i];
        setslice(off, n, b.get());
        return;
    }
    d += off;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b;
        memcpy(&a, d + i, 8);
        memcpy(&b, s + i, 8);
        a ^= b;
        memcpy(d + i, &a, 8);
    }
    for (; i < n; i++)
        d[i] ^= s[i];
}

void filebase::xorwith(const fileref &src)
{
    if (!src) return;
    if (!src->isinmemory() && src->iszero()) return;
    uint32_t n = size() < src.size() ? size() : src.size();
    if (n == 0) return;
    if (src->isinmemory() && src.data() != nullptr) {
        xorat(0, src.data(), n);
        return;
    }
    poolbuffer b(src.size(), "filebasedata");
    src->getslice(0, n, b.get());
    xorat(0, b.get(), n);
}

bool filebase::iserror(uint32_t) const
{
    return false;
}

bool filebase::commit()
{
    debug::error("filebase::commit error desc=%s size=%d", desc().c_str(), (int)size());
    return false;
}

void filebase::prepareslice(fileoffset, fileoffset) {}

int32_t filebase::beginmarker(fileoffset &)
{
    return 0;
}

int32_t filebase::endmarker(fileoffset &, fileoffset &, uint32_t *)
{
    return 0;
}

int32_t filebase::getstats(uint32_t, int64_t *, uint32_t)
{
    return 0;
}

fileoffset filebase::seek(fileoffset)
{
    return fileoffset_invalid;
}

bool filebase::writetrace(uint32_t, uint32_t, const fileref &)
{
    return false;
}

bool filebase::getextentmap(std::vector<fileextent> &) const
{
    return false;
}

int32_t filebase::getstat(uint32_t, int64_t &) const
{
    return 0;
}

bool filebase::getreadinfo(int32_t &, int32_t &) const
{
    return true;
}
