// The zero file: a length and nothing else.
#include "quillet/base/filezero.h"

#include <string.h>

#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"

namespace {
// Zeros fed to digests a block at a time, and the byte dataptr hands out.
const unsigned char zeros[4096] = {};
unsigned char onezero;
} // namespace

filezero::filezero(uint32_t size)
{
    len = (int32_t)size;
}

filezero::~filezero() = default;

ustring filezero::desc() const
{
    return ustring::sprintf("filezero(%d)", (int)len);
}

void filezero::label(ustring &out) const
{
    out = ustring::sprintf("zero %d", (int)len);
}

void filezero::color(ustring &out) const
{
    out = "green";
}

void filezero::addtohash(lowhashimpl *ctx) const
{
    for (uint32_t left = size(); left > 0;) {
        uint32_t n = left < sizeof zeros ? left : (uint32_t)sizeof zeros;
        lowhash_update(ctx, zeros, n);
        left -= n;
    }
}

void filezero::getdata(void *dst) const
{
    if (size() > 0) memset(dst, 0, size());
}

void filezero::getslice(uint32_t, uint32_t n, void *dst) const
{
    if (n > 0) memset(dst, 0, n);
}

unsigned char *filezero::dataptr(uint32_t)
{
    onezero = 0;
    return &onezero;
}

fileref filezero::slice(uint32_t, uint32_t n)
{
    fileref r;
    r.create_filezero(n);
    return r;
}

void *filezero::operator new(size_t size)
{
    return memman::getspace(size, "filezero");
}

void filezero::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filezero");
}
