// fixedalloc: the back end of the memory manager's FIXED mode. One arena of
// 128 MiB is taken from the C library once and carved into power-of-two
// blocks; a released block waits on the free list of its power of two and is
// reused only for a request of the same power.
//
// Thread safety: none of its own. The memory manager calls it only under its
// tracking mutex.
#pragma once

#include <stdint.h>
#include <stdio.h>

class fixedalloc
{
  public:
    // Keeps tag (the word written before every block) and takes the arena; the
    // process ends with status 1 when the C library cannot supply it.
    static void init(uint32_t tag);
    // A block for size bytes (16-byte aligned); classname is ignored. The
    // process ends with status 1 when the arena is exhausted.
    static void *alloc(uint32_t size, const char *classname);
    // Returns a block to its free list; a wrong tag is reported and the release goes on.
    static void free(void *block);
    // Prints "fixedalloc calls=%d bytes=%d total=%d" to f: blocks in use,
    // requested bytes in use, arena bytes used so far.
    static void print(FILE *f);
    // True once init has taken the arena.
    static bool active();
};
