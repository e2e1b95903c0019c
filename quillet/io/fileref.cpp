// The file handle: factories and forwarders.
#include "quillet/io/fileref.h"

#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"
#include "quillet/io/filelist.h"
#include "quillet/io/filemem.h"

// Builds the in-memory file objects and passes reads and appends to the held object, treating an
// empty handle as a file of no bytes.
fileref::~fileref() = default;

void fileref::create_filemem(uint32_t size)
{
    reset(new filemem(size));
}

void fileref::create_filelist(uint32_t capacity, bool geometric)
{
    reset(new filelist(capacity, geometric));
}

void fileref::getdata(ustring &out) const
{
    uint32_t n = size();
    if (n == 0) {
        out = ustring();
        return;
    }
    // An empty handle has size 0 and has returned above, so get() is not null here. The content
    // goes into r first and out is assigned last.
    ustring r;
    get()->getslice(0, n, r.newbuffer((int)n));
    out = r;
}

void fileref::append(const void *buf, uint32_t n)
{
    if (get()) get()->append(buf, n);
}

void fileref::append_ustring(const ustring &s)
{
    append(s.c_str(), (uint32_t)s.length());
}

void *fileref::operator new(size_t size)
{
    return memman::getspace(size, "fileref");
}

void fileref::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "fileref");
}
