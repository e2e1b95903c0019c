/*
** Big-endian 32-bit words at any alignment, the unit of every XDR stream
** kind (memory, record marking, file records). Internal to the library.
*/
#pragma once

#include <stdint.h>

/* The word at p (4 bytes, any alignment). */
inline uint32_t load_be32(const char *p)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return (uint32_t)u[0] << 24 | (uint32_t)u[1] << 16 | (uint32_t)u[2] << 8 | (uint32_t)u[3];
}

/* Writes v as 4 bytes at p (any alignment). */
inline void store_be32(char *p, uint32_t v)
{
    unsigned char *u = reinterpret_cast<unsigned char *>(p);
    u[0] = (unsigned char)(v >> 24);
    u[1] = (unsigned char)(v >> 16);
    u[2] = (unsigned char)(v >> 8);
    u[3] = (unsigned char)v;
}
