// The fixed-size in-memory file object.
#include "quillet/base/filemem.h"

#include <string.h>

#include <new>

#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"

// The constructors all go through allocate, which sets len, buf and allocated, and the destructor
// gives back what allocated records. Quiet mode reports failure by a null buffer instead of an
// exception: len is 0 for a size beyond the limit but keeps the asked size when memory ran out, so
// a caller must test data() and not the size.
void filemem::allocate(uint32_t size, bool quiet)
{
    allocated = 0;
    if (size > (uint32_t)INT32_MAX) {
        if (quiet) {
            len = 0;
            return;
        }
        throw std::bad_alloc();
    }
    len = (int32_t)size;
    // Even an empty object has a (one-byte) buffer, so data() is never null
    // for a filemem that was made normally.
    size_t n = size ? size : 1;
    buf = (unsigned char *)(quiet ? memman::lowmem_getspace(n, "filememdata") : memman::getspace(n, "filememdata"));
    if (buf == nullptr) {
        if (!quiet) throw std::bad_alloc();
        return;
    }
    allocated = (uint32_t)n;
}

filemem::filemem(uint32_t size)
{
    allocate(size, false);
}

filemem::filemem(uint32_t size, bool quiet)
{
    allocate(size, quiet);
}

filemem::filemem(const fileref &src)
{
    allocate(src.size(), false);
    if (len > 0) {
        // Cleared before the copy, so that bytes getdata leaves unwritten are zero and not old
        // pool content.
        memset(buf, 0, (size_t)len);
        src->getdata(buf);
    }
}

filemem::filemem(const char *text)
{
    uint32_t n = text ? (uint32_t)strlen(text) : 0;
    allocate(n, false);
    if (n > 0) memcpy(buf, text, n);
}

filemem::filemem(const void *src, uint32_t n)
{
    allocate(n, false);
    if (n > 0 && src != nullptr) memcpy(buf, src, n);
}

filemem::~filemem()
{
    // allocated decides and not len: an empty object has len 0 yet holds one byte, and a quiet
    // failure can have a len yet holds nothing.
    if (allocated > 0) memman::freespace(buf, allocated, "filememdata");
}

ustring filemem::desc() const
{
    return ustring::sprintf("filemem(%d)", (int)len);
}

void filemem::label(ustring &out) const
{
    out = ustring::sprintf("mem %d", (int)len);
}

void filemem::color(ustring &out) const
{
    out = "cyan";
}

void *filemem::operator new(size_t size)
{
    return memman::getspace(size, "filemem");
}

void filemem::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filemem");
}
