// The protected-chunk back end: pattern-guarded headers, poisoned free blocks
// on per-size lists, descriptors carved in batches and never returned.

#include "quillet/base/chunkalloc.h"

#include "quillet/base/debug.h"

#include <execinfo.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

const size_t headersize = 48;
const uint32_t poisonword = 0xdbdbdbdb;

// One free block on a free list.
struct freecell {
    uint32_t size;         // chunk size
    uint32_t reserved;     // unused
    freecell *next;        // next descriptor of the list
    char *block;           // the free block
    const char *classname; // class name of its last owner
};

struct header {
    uint32_t size;         // chunk size, a power of two
    uint32_t reserved;     // unused
    const char *classname; // given at allocation
    header *self;          // this header while in use, null while free
    uint32_t pattern[6];   // digest of a constant text, then the tag
};
static_assert(sizeof(header) == headersize, "header layout");

uint32_t pattern[6];
bool ready;
freecell *freelists[32];
freecell *spares;
uint32_t livebytes;
double systembytes;
int32_t sweepcounter;
int32_t sweepinterval = 10000;

header *headerof(const void *block)
{
    return reinterpret_cast<header *>(const_cast<char *>(static_cast<const char *>(block)) - headersize);
}

int sizeclass(size_t len)
{
    if (len <= 3) return 2;
    int k = 0;
    for (size_t v = len - 1; v != 0; v >>= 1)
        k++;
    return k;
}

void report(bool withstack, const char *form, ...) __attribute__((format(printf, 2, 3)));

// A failure goes to standard error with its call stack, and to the diagnostic
// log when there is one.
void report(bool withstack, const char *form, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, form);
    vsnprintf(text, sizeof text, form, ap);
    va_end(ap);
    fprintf(stderr, "%s\n", text);
    if (withstack) {
        void *frames[100];
        int n = backtrace(frames, 100);
        for (int i = 0; i < n; i++)
            fprintf(stderr, "| %016lx\n", (unsigned long)(uintptr_t)frames[i]);
    }
    if (debug::global() != nullptr) debug::errordump("%s", text);
}

void checkcell(const freecell *d)
{
    if (d->size % 4 != 0) report(false, "bad chunksize %d", (int)d->size);
    const uint32_t *w = reinterpret_cast<const uint32_t *>(d->block);
    for (uint32_t i = 0; i < d->size / 4; i++) {
        if (w[i] != poisonword) {
            report(true, "corrupt free cell %p class=%s size=%d wp=%p", (void *)d->block,
                   d->classname ? d->classname : "", (int)d->size, (void *)(w + i + 1));
            return;
        }
    }
}

void sweep()
{
    for (int k = 0; k < 32; k++)
        for (freecell *d = freelists[k]; d != nullptr; d = d->next)
            checkcell(d);
}

freecell *takespare()
{
    if (spares == nullptr) {
        const int batch = 128;
        freecell *cells = static_cast<freecell *>(calloc(batch, sizeof(freecell)));
        if (cells == nullptr) return nullptr;
        for (int i = 0; i < batch - 1; i++) {
            cells[i].next = spares;
            spares = &cells[i];
        }
        return &cells[batch - 1];
    }
    freecell *d = spares;
    spares = d->next;
    return d;
}

bool haspattern(const header *h)
{
    // From the last word back: the tag is the cheapest test of a foreign block.
    for (int i = 5; i >= 0; i--)
        if (h->pattern[i] != pattern[i]) return false;
    return true;
}

} // namespace

void chunkalloc::init(uint32_t tag)
{
    if (ready) return;
    static const unsigned char digest[20] = {0xc5, 0x78, 0xbb, 0x59, 0x85, 0x44, 0xe1, 0x5f, 0x89, 0xb2,
                                             0xc4, 0xef, 0x00, 0x3e, 0xa4, 0x44, 0x04, 0xf4, 0x0c, 0x83};
    memcpy(pattern, digest, sizeof digest);
    pattern[5] = tag;
    ready = true;
}

void chunkalloc::setcheckinterval(int n)
{
    sweepinterval = n;
}

bool chunkalloc::active()
{
    return ready;
}

uint32_t chunkalloc::chunksize(const void *block)
{
    return headerof(block)->size;
}

void *chunkalloc::alloc(size_t len, const char *classname, bool)
{
    if (sweepcounter == sweepinterval) {
        // Reset first: a report of the sweep may allocate, and must not sweep again.
        sweepcounter = 0;
        sweep();
    } else {
        sweepcounter++;
    }
    int k = sizeclass(len);
    if (k >= 32) {
        report(true, "alloc failed %zu", len);
        return nullptr;
    }
    uint32_t n = (uint32_t)1 << k;
    livebytes += n;
    if (freecell *d = freelists[k]) {
        // The cell leaves its list before anything is reported: a report may
        // allocate again (through the diagnostic log) and must not get this block too.
        freelists[k] = d->next;
        freecell cell = *d;
        d->next = spares;
        spares = d;
        header *h = headerof(cell.block);
        header *oldself = h->self;
        const char *oldname = h->classname;
        h->self = h;
        h->classname = classname;
        checkcell(&cell);
        if (cell.size != n)
            report(true, "chunksize mismatch in alloc chunksize=%d n=%d", (int)cell.size, (int)n);
        if (oldself != nullptr)
            report(true, "self mismatch in alloc ip=%p self=%p class=%s", (void *)h, (void *)oldself,
                   oldname ? oldname : "");
        return cell.block;
    }
    header *h = static_cast<header *>(malloc(n + headersize));
    if (h == nullptr) {
        livebytes -= n;
        report(true, "alloc failed %d", (int)(n + headersize));
        return nullptr;
    }
    systembytes += n + headersize;
    h->size = n;
    h->reserved = 0;
    h->classname = classname;
    h->self = h;
    memcpy(h->pattern, pattern, sizeof pattern);
    return reinterpret_cast<char *>(h) + headersize;
}

void chunkalloc::free(void *block)
{
    header *h = headerof(block);
    if (!haspattern(h)) {
        report(true, "protmagic error");
        exit(1);
    }
    uint32_t n = h->size;
    livebytes -= n;
    if (h->self != h) {
        report(true, "self mismatch in free ip=%p self=%p class=%s", (void *)h, (void *)h->self,
               h->classname ? h->classname : "");
        return;
    }
    h->self = nullptr;
    memset(block, 0xdb, n);
    freecell *d = takespare();
    if (d == nullptr) {
        report(true, "alloc failed %d", (int)(128 * sizeof(freecell)));
        return;
    }
    int k = sizeclass(n);
    d->size = n;
    d->block = static_cast<char *>(block);
    d->classname = h->classname;
    d->next = freelists[k];
    freelists[k] = d;
}

void chunkalloc::check(void *block)
{
    header *h = headerof(block);
    if (haspattern(h) && h->self != h)
        report(true, "self mismatch in check ip=%p self=%p class=%s", (void *)h, (void *)h->self,
               h->classname ? h->classname : "");
}
