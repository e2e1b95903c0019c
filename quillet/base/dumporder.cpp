// Numbers of the dump streams in the stream's byte order.
#include "quillet/base/dumporder.h"

#include <string.h>

namespace
{
uint64_t getbig(const unsigned char *p, int width)
{
    uint64_t v = 0;
    for (int i = 0; i < width; i++)
        v = v << 8 | p[i];
    return v;
}

void putbig(unsigned char *p, uint64_t v, int width)
{
    for (int i = width - 1; i >= 0; i--, v >>= 8)
        p[i] = (unsigned char)v;
}
} // namespace

// The host's order by copying, else most significant byte first.
template <class T> T getorder(const unsigned char *p, dumporder order)
{
    if (!order.native) return (T)getbig(p, sizeof(T));
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <class T> void putorder(unsigned char *p, T v, dumporder order)
{
    if (order.native) memcpy(p, &v, sizeof v);
    else putbig(p, v, sizeof(T));
}

uint16_t get16_dumporder(const unsigned char *p, dumporder order)
{
    return getorder<uint16_t>(p, order);
}

void put16_dumporder(unsigned char *p, uint16_t v, dumporder order)
{
    putorder(p, v, order);
}

uint32_t get32_dumporder(const unsigned char *p, dumporder order)
{
    return getorder<uint32_t>(p, order);
}

void put32_dumporder(unsigned char *p, uint32_t v, dumporder order)
{
    putorder(p, v, order);
}

uint64_t read_be64(const unsigned char *p, dumporder order)
{
    return getorder<uint64_t>(p, order);
}

void put64_dumporder(unsigned char *p, uint64_t v, dumporder order)
{
    putorder(p, v, order);
}

ustring hextext(uint32_t v)
{
    return ustring::sprintf("%x", v);
}
