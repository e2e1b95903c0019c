// The page-guard back end: a reserved region of pages, a state per page and a
// first-fit search that wraps around.

#include "quillet/base/pagealloc.h"

#include <errno.h>
#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

// Hands out blocks placed against the end of their pages inside one reserved address range that
// starts without access. init must come before alloc, since it creates both the range and the
// array of page states. alloc takes a run of pages in state 0, opens them with mprotect and marks
// them 1, with 2 on the last; free and setreadonly start at the page of the tag word and follow
// those marks to find how far the block extends. All calls share these unsynchronised statics.
const size_t pagesize = 4096;

uint32_t tag;
int maxpages;
char *pagestart;
int32_t *pagestates;
// Page just after the last run handed out. Searching onward from here delays the reuse of freed
// pages, so they tend to stay inaccessible for longer.
int cursor;

void printstack(const char *form)
{
    void *frames[100];
    int n = backtrace(frames, 100);
    for (int i = 0; i < n; i++)
        fprintf(stderr, form, (unsigned long)(uintptr_t)frames[i]);
}

void protect(long first, long count, int prot)
{
    if (count <= 0) return;
    // Each change of access can split a kernel mapping, and mprotect fails when there are too
    // many. Going on would leave pages whose access does not match their use.
    if (mprotect(pagestart + first * pagesize, count * pagesize, prot) != 0) {
        fprintf(stderr, "mprotect error %d %d\n", prot, errno);
        exit(1);
    }
}

// First fit for n free pages from the cursor to the end, then from page 0.
long findpages(int n)
{
    for (int pass = 0; pass < 2; pass++) {
        long from = pass == 0 ? cursor : 0;
        long to = pass == 0 ? maxpages : cursor;
        long start = from;
        // The second pass may begin a run below the cursor and extend beyond it, but no run leaves
        // the region: with 65536 pages and n = 3 the last possible start is 65533.
        while (start + n <= maxpages && start < to) {
            long i = 0;
            while (i < n && pagestates[start + i] == 0)
                i++;
            if (i == n) {
                // This may equal maxpages; the next first pass is then empty and the second covers
                // the whole region.
                cursor = (int)(start + n);
                return start;
            }
            // With start 10 and page 12 in use, i is 2 and the search resumes at 13, as runs from
            // 11 or 12 would include page 12 too.
            start += i + 1; // resume after the used page
        }
    }
    int used = 0;
    for (int i = 0; i < maxpages; i++)
        if (pagestates[i] != 0) used++;
    fprintf(stderr, "No more pages %d\n", n);
    fprintf(stderr, "%d/%d pages allocated\n", used, maxpages);
    void *frames[100];
    int count = backtrace(frames, 100);
    for (int i = 0; i < count; i++)
        fprintf(stderr, "[%d] | %p\n", (int)getpid(), frames[i]);
    exit(1);
}

} // namespace

void pagealloc::init(uint32_t t)
{
    // A repeated call changes nothing, so the first tag stays in force.
    if (pagestart) return;
    tag = t;
    double freebytes = (double)sysconf(_SC_AVPHYS_PAGES) * (double)sysconf(_SC_PAGESIZE);
    // Takes half of the available memory, then clamps it: 1 GiB gives 262144 pages, halved to
    // 131072, while 512 MiB or less ends at 65536.
    long pages = (long)(freebytes / pagesize * 0.5);
    if (pages < 65536) pages = 65536;
    if (pages > 131072) pages = 131072;
    maxpages = (int)pages;
    fprintf(stderr, "MAXPAGE = %d\n", maxpages);
    // The region is a reservation of its own, without access, rather than a
    // move of the program break the C library's allocator also moves.
    void *region = mmap(nullptr, (size_t)maxpages * pagesize, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED || region == nullptr) {
        fputs("cannot allocate pages\n", stderr);
        exit(1);
    }
    pagestart = static_cast<char *>(region);
    fprintf(stderr, "pagestart=%p pageend=%p\n", (void *)pagestart,
            (void *)(pagestart + (size_t)maxpages * pagesize));
    // calloc's zeros mean free, which matches the region's initial lack of access.
    pagestates = static_cast<int32_t *>(calloc((size_t)maxpages, sizeof(int32_t)));
    if (pagestates == nullptr) {
        fputs("cannot allocate pagestates\n", stderr);
        exit(1);
    }
    cursor = 0;
}

int pagealloc::maxpage()
{
    return pagestart ? maxpages : 0;
}

long pagealloc::pageindex(const void *block)
{
    if (pagestart == nullptr) return -1;
    // Stepping back 4 bytes reaches the tag word, which can lie on the page before the block. A
    // 4096-byte block has two pages and starts at offset 4096, with its tag at 4092, so its index
    // is still the first page.
    uintptr_t a = (reinterpret_cast<uintptr_t>(block) - 4) & ~(uintptr_t)(pagesize - 1);
    return (long)(((intptr_t)a - (intptr_t)pagestart) / (intptr_t)pagesize);
}

int pagealloc::pagestate(const void *address)
{
    if (pagestart == nullptr) return -1;
    intptr_t off = reinterpret_cast<intptr_t>(address) - reinterpret_cast<intptr_t>(pagestart);
    // The sign is tested before dividing because division truncates toward zero: offset -1 would
    // otherwise count as page 0.
    if (off < 0 || off >= (intptr_t)maxpages * (intptr_t)pagesize) return -1;
    return pagestates[off / (intptr_t)pagesize];
}

void *pagealloc::alloc(size_t size, bool isarray)
{
    // The 4 extra bytes hold the tag: size 4092 fits one page, 4093 needs two.
    long readable = (long)((size + 4 + pagesize - 1) / pagesize);
    long n = isarray ? readable + 1 : readable;
    long first = findpages((int)n);
    protect(first, readable, PROT_READ | PROT_WRITE);
    // States cover all n pages, though only the readable ones were opened. A 10-byte array gets
    // states 1 and 2, the 2 on its inaccessible page, so free releases both.
    for (long i = first; i < first + n - 1; i++)
        pagestates[i] = 1;
    pagestates[first + n - 1] = 2;
    char *end = pagestart + (first + readable) * pagesize;
    // An empty block gets the last byte, because free writes to the block's first byte and end
    // already belongs to the next page.
    char *block = size == 0 ? end - 1 : end - size;
    uint32_t *tagword = reinterpret_cast<uint32_t *>(block - 4);
    // Copied bytewise because the address may be unaligned: a 10-byte block puts the tag 14 bytes
    // before the page end.
    __builtin_memcpy(tagword, &tag, 4);
    return block;
}

void pagealloc::free(void *block)
{
    long i = pageindex(block);
    if (i < 0 || i >= maxpages) {
        fprintf(stderr, "pagealloc: invalid page pointer %p\n", block);
        printstack("| %016lx\n");
        return;
    }
    *static_cast<char *>(block) = '%';
    long first = i;
    for (; i < maxpages; i++) {
        int s = pagestates[i];
        if (s != 1 && s != 2) break;
        pagestates[i] = 0;
        if (s == 2) {
            // Moves i past the last page so that i - first is the page count: states 1, 1, 2 from
            // page 7 leave i at 10, giving 3.
            i++;
            break;
        }
    }
    protect(first, i - first, PROT_NONE);
}

void pagealloc::setreadonly(void *block, int prot, int minpages)
{
    if (pagestart == nullptr) return;
    long i = pageindex(block);
    if (i < 0 || i >= maxpages) {
        fprintf(stderr, "setreadonly: invalid page pointer %p\n", block);
        return;
    }
    long count = 0;
    for (long j = i; j < maxpages; j++) {
        count++;
        if (pagestates[j] != 1) break;
    }
    if (count < minpages) count = minpages;
    // minpages can reach beyond the allocation, so the count is cut at the region's end.
    if (i + count > maxpages) count = maxpages - i;
    protect(i, count, prot);
}
