// File slices: windows onto a parent file object.
#include "quillet/base/fileslice.h"

#include <new>
#include <utility>

#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"
#include "quillet/base/lowhash.h"

fileslice::fileslice(fileref from) : parent(std::move(from)) {}

fileslice::~fileslice() = default;

ustring fileslice::parentdesc() const
{
    return parent ? parent->desc() : ustring("<null>");
}

bool fileslice::inparentmemory() const
{
    if (!parent || !parent->isinmemory() || parent->cdata() == nullptr) return false;
    uint64_t end = (uint64_t)getoffset() + size();
    return getoffset() >= 0 && end <= parent->size64();
}

void fileslice::label(ustring &out) const
{
    out = ustring::sprintf("slice %d %s", (int)size(), int64_image(getoffset()).c_str());
}

void fileslice::color(ustring &out) const
{
    out = "yellow";
}

void fileslice::dotchildren(graphstate &state) const
{
    if (parent) dotedge(state, parent.get(), "black", "");
}

bool fileslice::isinmemory() const
{
    return parent ? parent->isinmemory() : true;
}

unsigned char *fileslice::data()
{
    unsigned char *p = parent ? parent->data() : nullptr;
    return p != nullptr ? p + sliceoffset() : nullptr;
}

const unsigned char *fileslice::cdata() const
{
    const unsigned char *p = parent ? parent->cdata() : nullptr;
    return p != nullptr ? p + sliceoffset() : nullptr;
}

fileoffset fileslice::getabsoffset() const
{
    return getoffset() + (parent ? parent->getabsoffset() : 0);
}

void fileslice::addtohash(lowhashimpl *ctx) const
{
    uint32_t total = size();
    if (!parent || total == 0) return;
    if (inparentmemory()) {
        lowhash_update(ctx, parent->cdata() + sliceoffset(), total);
        return;
    }
    uint32_t block = blocksize();
    unsigned char *b = (unsigned char *)memman::getspace(block, "fileslicedata");
    if (b == nullptr) throw std::bad_alloc();
    fileoffset from = getoffset();
    uint32_t done = 0;
    while (total - done > block) {
        parent->getslice64(from + done, block, b);
        lowhash_update(ctx, b, block);
        done += block;
    }
    parent->getslice64(from + done, total - done, b);
    lowhash_update(ctx, b, total - done);
    memman::freespace(b, block, "fileslicedata");
}

void fileslice::getdata(void *dst) const
{
    if (parent) parent->getslice64(getoffset(), size(), dst);
}

void fileslice::setdata(const void *src)
{
    if (parent) parent->setslice64(getoffset(), size(), src);
}

void fileslice::zeroall()
{
    if (parent) parent->zeroslice(sliceoffset(), size());
}

void fileslice::getslice(uint32_t off, uint32_t n, void *dst) const
{
    getslice64(off, n, dst);
}

void fileslice::setslice(uint32_t off, uint32_t n, const void *src)
{
    setslice64(off, n, src);
}

void fileslice::zeroslice(uint32_t off, uint32_t n)
{
    if (parent) parent->zeroslice(sliceoffset() + off, n);
}

void fileslice::getslice64(fileoffset off, uint32_t n, void *dst) const
{
    if (parent) parent->getslice64(getoffset() + off, n, dst);
}

void fileslice::setslice64(fileoffset off, uint32_t n, const void *src)
{
    if (parent) parent->setslice64(getoffset() + off, n, src);
}

void fileslice::setslice64(fileoffset off, const fileref &src)
{
    if (parent) parent->setslice64(getoffset() + off, src);
}

void fileslice::signalNtfsSourceToNonNtfsTarget(bool on)
{
    if (parent) parent->signalNtfsSourceToNonNtfsTarget(on);
}

void fileslice::signalMacOSXSourceToNonMacOSXTarget(bool on)
{
    if (parent) parent->signalMacOSXSourceToNonMacOSXTarget(on);
}

unsigned char *fileslice::dataptr(uint32_t off)
{
    return parent ? parent->dataptr(sliceoffset() + off) : emptybuffer();
}

bool fileslice::iszero() const
{
    if (!parent) return true;
    if (!parent->isinmemory()) return parent->iszero();
    if (inparentmemory()) return allzero(parent->cdata() + sliceoffset(), size());
    // Part of the window lies past the parent's memory: test what the parent
    // gives for it (bytes beyond its end read as zero).
    uint32_t total = size();
    uint32_t block = blocksize();
    unsigned char *b = (unsigned char *)memman::getspace(block, "fileslicedata");
    if (b == nullptr) throw std::bad_alloc();
    bool zero = true;
    for (uint32_t done = 0; zero && done < total;) {
        uint32_t n = total - done < block ? total - done : block;
        parent->getslice64(getoffset() + done, n, b);
        zero = allzero(b, n);
        done += n;
    }
    memman::freespace(b, block, "fileslicedata");
    return zero;
}

fileref fileslice::slice(uint32_t off, uint32_t n)
{
    if (off == 0 && n == size()) return fileref(this);
    return parent.slice(sliceoffset() + off, n);
}

fileref fileslice::slice64(fileoffset off, fileoffset n)
{
    if (off == 0 && (uint64_t)n == size64()) return fileref(this);
    return parent.slice64(getoffset() + off, n);
}

// ---- fileslice32 ----

fileslice32::fileslice32(fileref from, int32_t off, uint32_t n) : fileslice(std::move(from)), offset(off)
{
    len = parent ? (int32_t)n : 0;
}

fileslice32::~fileslice32() = default;

ustring fileslice32::desc() const
{
    return ustring::sprintf("fileslice32[offset=%d,size=%d, data=%s]", (int)offset, (int)len,
                            parentdesc().c_str());
}

bool fileslice32::getsliceinfo(fileref &parentout, uint32_t &offsetout) const
{
    parentout = parent;
    offsetout = (uint32_t)offset;
    return true;
}

void *fileslice32::operator new(size_t size)
{
    return memman::getspace(size, "fileslice32");
}

void fileslice32::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "fileslice32");
}

// ---- fileslice64 ----

fileslice64::fileslice64(fileref from, fileoffset off, uint32_t n) : fileslice(std::move(from)), offset(off)
{
    len = parent ? (int32_t)n : 0;
}

fileslice64::~fileslice64() = default;

uint32_t fileslice64::sliceoffset() const
{
    return (uint32_t)check_fileoffset(offset);
}

ustring fileslice64::desc() const
{
    return ustring::sprintf("fileslice64[%s,%0.0f,%d]", parentdesc().c_str(), (double)offset, (int)len);
}

void *fileslice64::operator new(size_t size)
{
    return memman::getspace(size, "fileslice64");
}

void fileslice64::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "fileslice64");
}

// ---- fileslice6464 ----

fileslice6464::fileslice6464(fileref from, fileoffset off, fileoffset n)
    : fileslice(std::move(from)), offset(off), length(parent ? n : 0)
{
    len = (int32_t)(uint32_t)length;
}

fileslice6464::~fileslice6464() = default;

uint32_t fileslice6464::sliceoffset() const
{
    return (uint32_t)check_fileoffset(offset);
}

uint32_t fileslice6464::size() const
{
    return (uint32_t)check_fileoffset(length);
}

ustring fileslice6464::desc() const
{
    return ustring::sprintf("fileslice6464[%s,%0.0f,%0.0f]", parentdesc().c_str(), (double)offset,
                            (double)length);
}

void *fileslice6464::operator new(size_t size)
{
    return memman::getspace(size, "fileslice6464");
}

void fileslice6464::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "fileslice6464");
}

// ---- filezqrslice ----

filezqrslice::filezqrslice(const fileref &parent, fileoffset off, fileoffset n, const fileref &reader,
                           const uint32_t *status, int32_t first, int32_t second)
    : fileslice6464(parent, off, n), startoffset(off), hasstatus(status != nullptr),
      status(status ? *status : 0), first(first), second(second), reader(reader)
{
}

filezqrslice::~filezqrslice() = default;

bool filezqrslice::getstatus(uint32_t &out) const
{
    if (hasstatus) out = status;
    return hasstatus;
}

bool filezqrslice::getreadinfo(int32_t &firstout, int32_t &secondout) const
{
    firstout = first;
    secondout = second;
    return true;
}

void *filezqrslice::operator new(size_t size)
{
    return memman::getspace(size, "filezqrslice");
}

void filezqrslice::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filezqrslice");
}
