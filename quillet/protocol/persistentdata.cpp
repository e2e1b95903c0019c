// Persistent-map datums and their serialised form.

#include "quillet/protocol/persistentdata.h"

#include "quillet/base/memman.h"

#include <string.h>

tpersistentdata::~tpersistentdata() = default;

bool tpersistentdata::compare(const tpersistentdata &o) const
{
    return kind == o.kind && bytes == o.bytes;
}

ustring tpersistentdata::text() const
{
    ustring t = ustring::sprintf("kind=%u size=%u", kind, datasize());
    uint32_t n = datasize() < 16 ? datasize() : 16;
    if (n == 0) return t;
    unsigned char head[16];
    bytes.get()->getslice(0, n, head);
    t += " ";
    for (uint32_t i = 0; i < n; i++)
        t += ustring::sprintf("%02x", head[i]);
    return t;
}

void tpersistentdata::serialise(fileref &out) const
{
    uint32_t n = datasize();
    out.append_u32(n);
    out.append_byte(kind);
    if (n > 0) out.append_fileref(bytes);
}

bool tpersistentdata::deserialise(const unsigned char *p, size_t n, size_t &used)
{
    if (n < 5) return false;
    uint32_t len;
    memcpy(&len, p, 4);
    if ((uint64_t)len + 5 > n) return false;
    kind = p[4];
    if (len == 0) {
        bytes = fileref();
    } else {
        fileref f;
        f.create_filemem_copy(p + 5, len);
        bytes = f;
    }
    used = (size_t)len + 5;
    return true;
}

void *tpersistentkey::operator new(size_t size)
{
    return memman::getspace(size, "tpersistentkey");
}

void tpersistentkey::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "tpersistentkey");
}

void *tpersistentvalue::operator new(size_t size)
{
    return memman::getspace(size, "tpersistentvalue");
}

void tpersistentvalue::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "tpersistentvalue");
}
