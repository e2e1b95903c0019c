// The fixed-size in-memory file object.
#include "quillet/io/filemem.h"

#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"

// Obtains a buffer whose size stays fixed for the object's life, with at least one byte even for
// size 0.
filemem::filemem(uint32_t size)
{
    buf = (unsigned char *)memman::getspace(size ? size : 1, "filememdata");
    len = (int32_t)size;
}

filemem::~filemem()
{
    // Repeats the constructor's rule, so an empty object gives back its one byte.
    memman::freespace(buf, len ? (size_t)len : 1, "filememdata");
}

ustring filemem::desc() const
{
    return ustring::sprintf("filemem(%d)", (int)len);
}

void *filemem::operator new(size_t size)
{
    return memman::getspace(size, "filemem");
}

void filemem::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filemem");
}
