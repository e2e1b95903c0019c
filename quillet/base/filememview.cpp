// The in-memory view over a caller's buffer.
#include "quillet/base/filememview.h"

#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"

// Points the inherited buf and len at memory the caller owns, so the filembase operations read and
// write that memory directly. A null buffer or a size above 2147483647 gives a view of length 0.
filememview::filememview(void *buffer, uint32_t n)
{
    buf = (unsigned char *)buffer;
    len = buffer != nullptr && n <= (uint32_t)INT32_MAX ? (int32_t)n : 0;
}

filememview::~filememview() = default;

ustring filememview::desc() const
{
    return ustring("filememview");
}

void filememview::label(ustring &out) const
{
    out = ustring::sprintf("memview %d", (int)len);
}

void filememview::color(ustring &out) const
{
    out = "cyan";
}

void *filememview::operator new(size_t size)
{
    return memman::getspace(size, "filememview");
}

void filememview::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filememview");
}
