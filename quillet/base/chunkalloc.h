// chunkalloc: the protected-chunk back end of the memory manager's PROT mode.
// Blocks are enlarged to a power of two and carry a 48-byte header (size,
// class name, self pointer, protection pattern); freed blocks are filled with
// the byte 0xDB and wait on per-size free lists that are verified on reuse and
// swept every 10000 allocations. It finds overruns into a header, double
// releases, releases of foreign blocks and writes into released memory, and
// reports them with a call stack. The last word of the pattern, the tag, is
// the 32-bit word just before every block.
//
// Thread safety: none of its own. The memory manager calls it only under its
// tracking mutex.
#pragma once

#include <stddef.h>
#include <stdint.h>

class chunkalloc
{
  public:
    // Builds the pattern ending in tag. Called once when PROT mode starts.
    static void init(uint32_t tag);
    // A block of at least size bytes (a power of two, at least 4); classname is
    // kept in its header (must outlive the process). Null when the C library
    // has no memory ("alloc failed %d" is reported).
    static void *alloc(size_t size, const char *classname, bool isarray);
    // Releases a block. A damaged pattern ends the process with status 1
    // ("protmagic error"); a block that is not in use is reported and left alone.
    static void free(void *block);
    // Reports a block that carries the pattern but is not in use.
    static void check(void *block);
    // Allocations between two sweeps of the free lists (10000 at start).
    static void setcheckinterval(int n);
    // True once init has run.
    static bool active();
    // The chunk size a block was given (the header's size word).
    static uint32_t chunksize(const void *block);
};
