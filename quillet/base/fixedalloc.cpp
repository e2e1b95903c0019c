// The fixed-arena back end of the memory manager: one arena, 32 free lists,
// a 16-byte header before every block.

#include "quillet/base/fixedalloc.h"

#include <stdlib.h>
#include <string.h>

namespace
{

const size_t arenasize = 134217728; // 128 MiB
const size_t headersize = 16;

uint32_t tag;
char *arena;
char *cursor;
char *arenaend;
char *freelists[32]; // heads, linked through the header's link word
int32_t inuse;       // blocks handed out
int32_t inusebytes;  // sum of their requested sizes

// The smallest k with 2^k >= size, at least 2.
int sizeclass(uint32_t size)
{
    if (size <= 3) return 2;
    int k = 0;
    for (uint32_t v = size - 1; v != 0; v >>= 1)
        k++;
    return k;
}

// Header words: the requested size at 0; the link word at 8, whose last four
// bytes (the word just before the block) hold the tag while the block is in use.
uint32_t *sizeword(char *header)
{
    return reinterpret_cast<uint32_t *>(header);
}
char **linkword(char *header)
{
    return reinterpret_cast<char **>(header + 8);
}
uint32_t *tagword(char *header)
{
    return reinterpret_cast<uint32_t *>(header + 12);
}

} // namespace

void fixedalloc::init(uint32_t t)
{
    if (arena) return;
    tag = t;
    arena = static_cast<char *>(malloc(arenasize));
    if (arena == nullptr) {
        fputs("fixedalloc cannot create space\n", stderr);
        exit(1);
    }
    cursor = arena;
    arenaend = arena + arenasize;
}

bool fixedalloc::active()
{
    return arena != nullptr;
}

void *fixedalloc::alloc(uint32_t size, const char *)
{
    int k = sizeclass(size);
    char *header = k < 32 ? freelists[k] : nullptr;
    if (header != nullptr) {
        freelists[k] = *linkword(header);
    } else {
        // Blocks of 4 and 8 bytes still take 16, so that every block (and the
        // header behind it) stays 16-byte aligned as callers of malloc expect.
        size_t body = (size_t)1 << k;
        if (body < 16) body = 16;
        if (k >= 32 || (size_t)(arenaend - cursor) < headersize + body) {
            fputs("fixedalloc out of space\n", stderr);
            exit(1);
        }
        header = cursor;
        cursor += headersize + body;
    }
    *sizeword(header) = size;
    inuse++;
    inusebytes += (int32_t)size;
    *tagword(header) = tag;
    return header + headersize;
}

void fixedalloc::free(void *block)
{
    char *header = static_cast<char *>(block) - headersize;
    if (*tagword(header) != tag) fputs("fixedalloc magic error\n", stderr);
    uint32_t size = *sizeword(header);
    int k = sizeclass(size);
    inuse--;
    inusebytes -= (int32_t)size;
    *linkword(header) = freelists[k];
    freelists[k] = header;
}

void fixedalloc::print(FILE *f)
{
    fprintf(f, "fixedalloc calls=%d bytes=%d total=%d\n", inuse, inusebytes,
            arena ? (int)(cursor - arena) : 0);
}
