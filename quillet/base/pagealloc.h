// pagealloc: the page-guard back end of the memory manager's PAGE mode. Every
// block under 100000 bytes gets pages of its own inside one reserved region
// and ends exactly at the end of its last readable page, so that a read or
// write past it faults at once; an array block gets one more inaccessible page
// behind it. Pages not in use are inaccessible, so a use after release faults
// too. The 32-bit tag is written just before every block (blocks are aligned
// only as far as their size allows).
//
// Thread safety: none of its own. The memory manager calls it only under its
// tracking mutex.
#pragma once

#include <stddef.h>
#include <stdint.h>

class pagealloc
{
  public:
    // Reserves the region, sized from the host's free memory (65536 to 131072
    // pages), all inaccessible. Set-up failures end the process with status 1.
    static void init(uint32_t tag);
    // A block of size bytes on pages of its own; the process ends with status 1
    // when no run of free pages is left.
    static void *alloc(size_t size, bool isarray);
    // Makes the block's pages inaccessible and free again; a block outside the
    // region is reported ("pagealloc: invalid page pointer %p") and ignored.
    static void free(void *block);
    // Gives all pages of the block's allocation (at least minpages) the mprotect flags prot.
    static void setreadonly(void *block, int prot, int minpages);
    // State of the page holding address: 0 free, 1 allocated with more pages
    // behind, 2 last page of an allocation; -1 outside the region.
    static int pagestate(const void *address);
    // Page index of a block (the page holding the tag word); -1 before init.
    static long pageindex(const void *block);
    // Number of pages of the region (0 before init).
    static int maxpage();
};
