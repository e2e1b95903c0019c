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

uint16_t get16_dumporder(const unsigned char *p, dumporder order)
{
    uint16_t v;
    if (!order.native) return (uint16_t)getbig(p, 2);
    memcpy(&v, p, sizeof v);
    return v;
}

void put16_dumporder(unsigned char *p, uint16_t v, dumporder order)
{
    if (order.native)
        memcpy(p, &v, sizeof v);
    else
        putbig(p, v, 2);
}

uint32_t get32_dumporder(const unsigned char *p, dumporder order)
{
    uint32_t v;
    if (!order.native) return (uint32_t)getbig(p, 4);
    memcpy(&v, p, sizeof v);
    return v;
}

void put32_dumporder(unsigned char *p, uint32_t v, dumporder order)
{
    if (order.native)
        memcpy(p, &v, sizeof v);
    else
        putbig(p, v, 4);
}

uint64_t read_be64(const unsigned char *p, dumporder order)
{
    uint64_t v;
    if (!order.native) return getbig(p, 8);
    memcpy(&v, p, sizeof v);
    return v;
}

void put64_dumporder(unsigned char *p, uint64_t v, dumporder order)
{
    if (order.native)
        memcpy(p, &v, sizeof v);
    else
        putbig(p, v, 8);
}

ustring hextext(uint32_t v)
{
    return ustring::sprintf("%x", v);
}
