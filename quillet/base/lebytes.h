// Little-endian integers at unaligned byte addresses, as the ZIP records, the
// backup-read stream headers and the packed-content header hold them.
//
// Thread safety: plain functions over the caller's bytes.
#pragma once

#include <stdint.h>

inline uint16_t getle16(const unsigned char *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}
inline uint32_t getle32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t getle64(const unsigned char *p)
{
    return (uint64_t)getle32(p) | (uint64_t)getle32(p + 4) << 32;
}
inline void putle16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
inline void putle32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}
inline void putle64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}
