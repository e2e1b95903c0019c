// The growable, locked in-memory file object.
#include "quillet/base/filelist.h"

#include <string.h>

#include <new>
#include <stdexcept>

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"

// Keeps one contiguous buffer that appends and writes extend through grow, which raises len and
// moves the content when the buffer is too small. The writers take the lock, call grow and fill
// the new bytes before the lock goes, so another thread does not see them unset. grow takes no
// lock itself, and append_u32 and append_byte leave locking to append, because one thread cannot
// take the mutex twice.
filelist::filelist(uint32_t capacity, bool geometric, bool isprivate)
    : geometric(geometric), isprivate(isprivate)
{
    if (capacity == 0) capacity = 32768;
    if (capacity > (uint32_t)INT32_MAX) throw std::length_error("filelist capacity");
    step = cap = (int32_t)capacity;
    buf = (unsigned char *)memman::getspace((size_t)cap, "filelistdata");
    if (buf == nullptr) throw std::bad_alloc();
}

filelist::~filelist()
{
    // cap is kept equal to the size last asked of memman, so the buffer goes back with the size it
    // was taken with.
    memman::freespace(buf, (size_t)cap, "filelistdata");
}

ustring filelist::desc() const
{
    return ustring::sprintf("filelist(%d of %d)", (int)len, (int)cap);
}

void filelist::lock() const
{
    if (!isprivate) mutex.lock();
}

void filelist::unlock() const
{
    if (!isprivate) mutex.unlock();
}

int32_t filelist::grow(uint32_t n)
{
    int32_t old = len;
    // Sizes are worked out in 64 bits: neither the new size nor the new
    // capacity may wrap past the 31-bit limit of a memory file.
    int64_t want = (int64_t)len + n;
    if (want > INT32_MAX) throw std::length_error("filelist size");
    if (want <= cap) {
        len = (int32_t)want;
        return old;
    }
    int64_t ncap;
    if (geometric) {
        ncap = want + want / 2;
    } else {
        // Rounds the shortfall up to whole steps: with step and cap 100 and want 240, (140 + 99) /
        // 100 gives 2 steps and a capacity of 300; the geometric branch would give 360.
        int64_t steps = (want - cap + step - 1) / step;
        ncap = cap + (steps > 0 ? steps : 1) * (int64_t)step;
    }
    if (ncap > INT32_MAX) ncap = INT32_MAX;
    unsigned char *nbuf = (unsigned char *)memman::getspace((size_t)ncap, "filelistdata");
    // Thrown before buf, cap or len is touched, so a failed allocation leaves the list as it was.
    if (nbuf == nullptr) throw std::bad_alloc();
    memcpy(nbuf, buf, (size_t)old);
    memman::freespace(buf, (size_t)cap, "filelistdata");
    buf = nbuf;
    cap = (int32_t)ncap;
    len = (int32_t)want;
    return old;
}

void filelist::setslice(uint32_t off, uint32_t n, const void *src)
{
    scope s(this);
    int64_t end = (int64_t)off + n;
    if (end > len) {
        int32_t old = grow((uint32_t)(end - len));
        // What lies between the old end and the write was never written:
        // it reads as zero, not as whatever the buffer held before.
        if (off > (uint32_t)old) memset(buf + old, 0, off - (uint32_t)old);
        if (src == nullptr) memset(buf + off, 0, n);
    }
    if (n > 0 && src != nullptr) memcpy(buf + off, src, n);
}

void filelist::append(const void *src, uint32_t n)
{
    if (n == 0) return;
    scope s(this);
    int32_t old = grow(n);
    if (src != nullptr) memcpy(buf + old, src, n);
    else memset(buf + old, 0, n);
}

void filelist::append_u32(uint32_t v)
{
    append(&v, 4);
}

void filelist::append_byte(uint8_t v)
{
    append(&v, 1);
}

void filelist::append(const fileref &src)
{
    uint32_t n = src.size();
    if (n == 0) return;
    // getdata would take the same mutex again, and in a private list it would copy the already
    // raised len bytes to buf + old, past the size.
    if (src.get() == this) {
        debug::error("filelist::append of a list to itself refused desc=%s", desc().c_str());
        return;
    }
    scope s(this);
    int32_t old = grow(n);
    if (!src->isinmemory()) memset(buf + old, 0, n);
    src->getdata(buf + old);
}

void *filelist::operator new(size_t size)
{
    return memman::getspace(size, "filelist");
}

void filelist::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filelist");
}
