// The file handle: factories of memory files and slices, forwarders, and the
// content operations that work on two handles.
#include "quillet/base/fileref.h"

#include "quillet/base/debug.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"
#include "quillet/base/filecat.h"
#include "quillet/base/filelist.h"
#include "quillet/base/filemem.h"
#include "quillet/base/filememview.h"
#include "quillet/base/fileslice.h"
#include "quillet/base/filezero.h"

#include <istream>
#include <limits.h>
#include <new>
#include <ostream>
#include <string.h>

namespace
{

// Offsets up to this value survive the cast to the int32_t that fileslice32 takes; 2147483647
// already goes to a 64-bit class.
const fileoffset slicelimit = 2147483646; // larger offsets need the 64-bit slices

// The content of one side of a comparison: its memory, or a copy taken under
// "filerefeq" when it is not in memory.
class contentview
{
  public:
    // Borrows the object's own memory when it can, so a view must not outlive the handle it was
    // built from.
    explicit contentview(const fileref &f) : n(f.size()), copy(nullptr), p(nullptr)
    {
        // Also covers an empty handle, whose size is 0, so f-> below always has an object.
        if (n == 0) return;
        if (f->isinmemory() && f.data() != nullptr) {
            p = f.data();
            return;
        }
        copy = (unsigned char *)memman::getspace(n, "filerefeq");
        if (copy == nullptr) throw std::bad_alloc();
        // Bytes that getdata might leave unwritten compare as zeros, not as leftover memory.
        memset(copy, 0, n);
        f->getdata(copy);
        p = copy;
    }
    ~contentview()
    {
        // Only a copy is freed, with the size and tag it was allocated under; borrowed memory
        // stays with its object.
        if (copy != nullptr) memman::freespace(copy, n, "filerefeq");
    }
    // Two views sharing one copy would free it twice.
    contentview(const contentview &) = delete;
    contentview &operator=(const contentview &) = delete;

    const unsigned char *bytes() const { return p; }

  private:
    uint32_t n;             // content length
    unsigned char *copy;    // the copy, when one was taken
    const unsigned char *p; // the bytes compared
};

} // namespace

fileref::~fileref() = default;

// ---- factories ----

void fileref::create_filemem(uint32_t size)
{
    adopt(new filemem(size));
}

void fileref::create_filemem_quiet(uint32_t size)
{
    adopt(new filemem(size, true));
}

void fileref::create_filemem_copy(const void *buf, uint32_t n)
{
    adopt(new filemem(buf, n));
}

void fileref::create_filemem_cstr(const char *text)
{
    adopt(new filemem(text));
}

void fileref::create_filemem_string(const ustring &s)
{
    adopt(new filemem(s.c_str(), (uint32_t)s.length()));
}

void fileref::create_filemem_clone(const fileref &src)
{
    adopt(new filemem(src));
}

void fileref::create_filememview(void *buf, uint32_t n)
{
    adopt(new filememview(buf, n));
}

void fileref::create_filelist(uint32_t capacity, bool geometric)
{
    adopt(new filelist(capacity, geometric));
}

void fileref::create_filezero(uint32_t size)
{
    adopt(new filezero(size));
}

void fileref::create_fileslice32(const fileref &parent, uint32_t off, uint32_t n)
{
    // The temporary handle gives the moving overload a reference of its own to take, so the
    // caller's parent keeps its object.
    create_fileslice32(fileref(parent), off, n);
}

void fileref::create_fileslice32(fileref &&parent, uint32_t off, uint32_t n)
{
    // Must come before the move below, which leaves parent empty.
    if (parent) parent->prepareslice(off, n);
    adopt(new fileslice32(std::move(parent), (int32_t)off, n));
}

void fileref::create_fileslice64(const fileref &parent, fileoffset off, uint32_t n)
{
    if (parent) parent->prepareslice(off, n);
    // Only the offset picks the class here, since n is 32-bit in both: 2147483646 still gives a
    // fileslice32, 2147483647 a fileslice64.
    if (off > slicelimit)
        adopt(new fileslice64(parent, off, n));
    else
        adopt(new fileslice32(parent, (int32_t)check_fileoffset(off), n));
}

void fileref::create_fileslice6464(const fileref &parent, fileoffset off, fileoffset n)
{
    create_fileslice6464(fileref(parent), off, n);
}

void fileref::create_fileslice6464(fileref &&parent, fileoffset off, fileoffset n)
{
    if (parent) parent->prepareslice(off, n);
    // Either value alone forces the wide class: offset 0 with length 3000000000 gives a
    // fileslice6464.
    if (off > slicelimit || n > slicelimit)
        adopt(new fileslice6464(std::move(parent), off, n));
    else
        adopt(new fileslice32(std::move(parent), (int32_t)check_fileoffset(off),
                              (uint32_t)check_fileoffset(n)));
}

void fileref::create_slicelist(const fileref &parent, uint32_t off, uint32_t n)
{
    // Both objects are built in local handles and this handle is assigned last, so parent may be
    // this very handle.
    fileref window;
    window.create_fileslice32(parent, off, n);
    fileref list;
    list.create_filelist(n);
    list->append(window);
    *this = list;
}

void fileref::create_filecat(uint32_t n)
{
    adopt(new filecat(n));
}

void fileref::create_filenull(uint32_t size)
{
    adopt(new filenull(size));
}

void fileref::create_filecache(const fileref &source)
{
    reset(new filecache(source));
}

// ---- forwarders ----

unsigned char *fileref::dataptr(uint32_t off)
{
    return get() ? get()->dataptr(off) : filebase::emptybuffer();
}

const unsigned char *fileref::dataptr(uint32_t off) const
{
    return get() ? get()->dataptr(off) : filebase::emptybuffer();
}

void fileref::getdata(ustring &out) const
{
    getdata_at(0, size(), out);
}

void fileref::getdata_at(uint32_t off, uint32_t n, ustring &out) const
{
    // Checked before the cast to int below, which would turn a larger length negative.
    if (n > (uint32_t)INT_MAX) {
        // A string holds at most 2147483647 bytes.
        debug::error("fileref::getdata_at length=%u too large desc=%s", n,
                     get() ? get()->desc().c_str() : "");
        out = ustring();
        return;
    }
    ustring r;
    char *p = r.newbuffer((int)n);
    if (n > 0) {
        // With an empty handle nothing is copied over these zeros, so out is then n zero bytes,
        // not an empty string.
        memset(p, 0, n);
        if (get()) get()->getslice(off, n, p);
    }
    out = n > 0 ? r : ustring();
}

void fileref::setdata_at(uint32_t off, const fileref &src)
{
    filebase *f = get();
    if (f == nullptr) return;
    if (!src) {
        f->setslice(off, 0, nullptr);
        return;
    }
    // A source in memory is handed to setslice directly, without an intermediate copy.
    if (src->isinmemory() && src.data() != nullptr) {
        f->setslice(off, src.size(), src.data());
        return;
    }
    uint32_t n = src.size();
    // Here the source writes straight into this object's memory, so the whole range must fit.
    // Testing off first keeps the subtraction from wrapping; a plain off + n could wrap, as
    // 4294967290 + 10 gives 4 and would pass.
    if (f->isinmemory() && f->data() != nullptr && off <= f->size() && n <= f->size() - off)
        src->getdata(f->data() + off);
}

fileref fileref::slice(uint32_t off, uint32_t n) const
{
    return get() ? get()->slice(off, n) : fileref();
}

fileref fileref::slice64(fileoffset off, fileoffset n) const
{
    return get() ? get()->slice64(off, n) : fileref();
}

fileref fileref::slice64ex(fileoffset off, fileoffset n, uint32_t &status) const
{
    return get() ? get()->slice64ex(off, n, status) : fileref();
}

void fileref::append(const void *buf, uint32_t n)
{
    if (get()) get()->append(buf, n);
}

void fileref::append_cstr(const char *text)
{
    if (text != nullptr) append(text, (uint32_t)strlen(text));
}

void fileref::append_byte(uint8_t v)
{
    if (get()) get()->append_byte(v);
}

void fileref::append_u32(uint32_t v)
{
    if (get()) get()->append_u32(v);
}

void fileref::append_ustring(const ustring &s)
{
    append(s.c_str(), (uint32_t)s.length());
}

void fileref::append_fileref(const fileref &src)
{
    if (get()) get()->append(src);
}

void fileref::hash(hashcode &out) const
{
    if (get())
        get()->gethash(out);
    else
        out = hashcode::nullhash();
}

void fileref::xorat(uint32_t off, const void *src, uint32_t n)
{
    if (get()) get()->xorat(off, src, n);
}

void fileref::dot(FILE *f) const
{
    if (get()) get()->dot(f, "root");
}

// ---- two handles ----

bool fileref::operator==(const fileref &o) const
{
    uint32_t n = size();
    if (n != o.size()) return false;
    // Handles sharing one object are equal without reading any content. Past this line both sides
    // have bytes, so neither view holds a null pointer.
    if (n == 0 || get() == o.get()) return true;
    contentview a(*this), b(o);
    return memcmp(a.bytes(), b.bytes(), n) == 0;
}

bool fileref::operator<(const fileref &o) const
{
    uint32_t n = size(), m = o.size();
    // Tested before n, so two empty sides are not less than each other, as a strict ordering
    // needs.
    if (m == 0) return false;
    if (n == 0) return true;
    // Length decides before content: "b" sorts before "aa".
    if (n != m) return n < m;
    contentview a(*this), b(o);
    return memcmp(a.bytes(), b.bytes(), n) < 0;
}

void fileref::ensure_inmemory()
{
    // Only this handle moves to the copy; other handles keep the original object.
    if (get() && !get()->isinmemory()) {
        fileref copy;
        copy.create_filemem_clone(*this);
        *this = copy;
    }
}

fileref &fileref::operator^=(const fileref &src)
{
    if (!get()) return *this;
    if (size() != src.size())
        debug::print("fileref::operator^=, fbase size %d, src size %d", (int)size(), (int)src.size());
    // If the object was already in memory, the XOR changes it for every handle that shares it;
    // otherwise only this handle's new copy changes.
    ensure_inmemory();
    // A second handle, so that bringing the source into memory does not replace the caller's
    // object.
    fileref source(src);
    source.ensure_inmemory();
    get()->xorwith(source);
    return *this;
}

void fileref::dumpwords(uint32_t off, uint32_t n) const
{
    uint32_t total = size();
    if (!get() || off >= total) return;
    // Clamps to the end: offset 10 of 100 bytes with n 200 gives 90.
    if (n == 0 || n > total - off) n = total - off;
    ustring bytes;
    getdata_at(off, n, bytes);
    const unsigned char *p = (const unsigned char *)bytes.c_str();
    ustring line;
    int words = 0;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t w;
        // Copied because p + i may be unaligned. The word is in host order: bytes 01 02 03 04
        // print as 4030201 on a little-endian machine.
        memcpy(&w, p + i, 4);
        if (words > 0) line.appendchar(' ');
        line += ustring::sprintf("%04x", w);
        if (++words == 16) {
            debug::print("%s", line.c_str());
            line = ustring();
            words = 0;
        }
    }
    // The 1 to 3 bytes left over join the current line. For 70 bytes, 16 words fill the first
    // line, and the second holds one word and a two-byte value.
    uint32_t tail = n - i;
    if (tail > 0) {
        if (words > 0) line.appendchar(' ');
        uint16_t h;
        switch (tail) {
        case 1:
            line += ustring::sprintf("%hhx", p[i]);
            break;
        case 2:
            memcpy(&h, p + i, 2);
            line += ustring::sprintf("%hx", h);
            break;
        case 3:
            memcpy(&h, p + i, 2);
            line += ustring::sprintf("%hx%hhx", h, p[i + 2]);
            break;
        default:
            line += "weird";
        }
        words++;
    }
    // Flushes a partly filled line; after an exact multiple of 64 bytes words is 0 and no blank
    // line is logged.
    if (words > 0) debug::print("%s", line.c_str());
}

void *fileref::operator new(size_t size)
{
    return memman::getspace(size, "fileref");
}

void fileref::operator delete(void *p, size_t size)
{
    // The size and tag match those given to getspace in operator new; change them together.
    memman::freespace(p, size, "fileref");
}

std::ostream &operator<<(std::ostream &out, const fileref &f)
{
    uint32_t n = f.size();
    out << n << '\n';
    // An empty handle stops here too, before f-> is used.
    if (n == 0) return out;
    if (f->isinmemory() && f.data() != nullptr) {
        out.write((const char *)f.data(), n);
        return out;
    }
    ustring bytes;
    f.getdata(bytes);
    out.write(bytes.c_str(), n);
    return out;
}

std::istream &operator>>(std::istream &in, fileref &f)
{
    // Signed and 64-bit, so negative and oversized values can be told apart before narrowing to
    // uint32_t.
    long long n = 0;
    in >> n;
    if (!in) {
        f.create_filemem(0);
        return in;
    }
    // Takes one line end at most, so content that itself starts with one keeps it: "3", a line
    // end, then a line end and "ab" reads as three bytes.
    if (in.peek() == '\n') in.get();
    if (n <= 0) {
        f.create_filemem(0);
        return in;
    }
    if (n > INT_MAX) {
        f.create_filemem(0);
        in.setstate(std::ios::failbit);
        return in;
    }
    fileref m;
    m.create_filemem((uint32_t)n);
    in.read((char *)m.data(), n);
    std::streamsize got = in.gcount();
    // The new filemem is not initialised, so the part a short read did not fill must be cleared.
    // The failbit comes from read itself.
    if (got < n) memset(m.data() + got, 0, (size_t)(n - got));
    // f gives up its old object only now, once the new one is filled.
    f = m;
    return in;
}
