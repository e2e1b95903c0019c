// The engine's memory manager: size-class pools, tracked heap blocks with
// statistics and guards, the page pool of safemmap, the debugging back ends
// and the allocation report.

#include "quillet/base/memman.h"
#include "quillet/base/mtex.h"

#include "quillet/base/atomic.h"
#include "quillet/base/debug.h"
#include "quillet/base/fixedalloc.h"
#include "quillet/base/freelist.h"
#include "quillet/base/pagealloc.h"
#include "quillet/base/chunkalloc.h"

#include <errno.h>
#include <execinfo.h>
#include <malloc.h>
#include <new>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

bool memman::trackingenabled = true;

namespace
{

// ---- size classes ----

const int nclasses = 60;
const size_t poolmax = 262144;
const size_t chunksize = 4194304;
const size_t pagesize = 4096;
// A request above this cannot be served with its header and rounding; it
// fails as the C library would, without wrapping around.
const size_t maxrequest = (size_t)1 << 60;

struct classtable {
    uint32_t sizes[nclasses];
    uint8_t lookup[65536]; // class of a rounded size n, at (n - 1) / 4
};

constexpr classtable makeclasses()
{
    classtable t{};
    int c = 0;
    for (uint32_t s = 4; s <= 32; s += 4)
        t.sizes[c++] = s;
    for (uint32_t s = 40; s <= 64; s += 8)
        t.sizes[c++] = s;
    for (uint32_t s = 80; s <= 128; s += 16)
        t.sizes[c++] = s;
    for (uint32_t base = 128; base < poolmax; base *= 2)
        for (uint32_t step = 1; step <= 4; step++)
            t.sizes[c++] = base + step * (base / 4);
    int k = 0;
    for (uint32_t i = 0; i < 65536; i++) {
        uint32_t size = (i + 1) * 4;
        while (t.sizes[k] < size)
            k++;
        t.lookup[i] = (uint8_t)k;
    }
    return t;
}

constexpr classtable classes = makeclasses();
static_assert(classes.sizes[nclasses - 1] == poolmax, "last class is 256 KiB");

size_t round8(size_t n)
{
    return (n + 7) & ~(size_t)7;
}

int classof(size_t rounded)
{
    return classes.lookup[(rounded - 1) / 4];
}

// ---- tags and guarded headers ----

const uint32_t tagbase = 0xB37EC000;
const uint32_t tagmask = 0xFFFFF800;
const uint32_t tagarray = 0x400;
const uint32_t pagetag = 0xEEEEEEEE;
const uint32_t prottag = 0xBBBBBBBB;
const uint32_t fixedtag = 0xCCCCCCCC;
const uint64_t released = 0x87654321;

bool ismemmantag(uint32_t w)
{
    return (w & tagmask) == tagbase;
}

// CHECK header: 64 bytes, the tag as the last word before the data.
struct checkheader {
    uint32_t n;              // rounded data size
    uint32_t reserved;       // unused
    uint64_t headcheck;      // data address; 'released' once released
    checkheader *link;       // next guarded block (older)
    uint32_t crc;            // CRC-32 of the data at release
    uint32_t nframes;        // saved allocation frames
    void **stack;            // the saved frames (C library array)
    unsigned char stamp[20]; // process stamp
    uint32_t tag;            // memman tag
};
static_assert(sizeof(checkheader) == 64, "CHECK header is 64 bytes");

// STATS header: the size and the tag. It takes 16 bytes rather than 8 so that
// blocks keep the 16-byte alignment callers of operator new rely on.
struct statsheader {
    uint32_t n;           // rounded data size
    uint32_t reserved[2]; // unused
    uint32_t tag;         // memman tag
};
static_assert(sizeof(statsheader) == 16, "STATS header is 16 bytes");

const unsigned char processstamp[20] = {0x8e, 0xcb, 0xbc, 0x76, 0xf5, 0x6d, 0x40, 0x87, 0xfa, 0x90,
                                        0x0e, 0x0e, 0xa8, 0x48, 0x62, 0x18, 0x1a, 0x48, 0x60, 0x74};

// ---- process-wide state (all zero at process start) ----

uint32_t modebits;
bool initialised;
size_t headersize;
size_t footersize;
char *reportlabel;
mtex *trackmutex; // recursive
// The pool lock exists from the first allocation on (before any constructor
// runs, so it stays a statically initialised POSIX mutex): threads may allocate
// before init (static constructors, tests), and carving must never race.
pthread_mutex_t poolmutexstatic = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
pthread_mutex_t *poolmutex = &poolmutexstatic;

char *chunkstart;
char *chunkbump;
char *chunkend;
// Every chunk carved so far. Chunks are never given back, and blocks freed
// before init are dropped, so this list is what keeps a chunk owned (and
// visible to a leak checker) once the bump pointer has moved on.
char **chunklist;
size_t nchunks;
size_t chunkcapacity;
bool poolexhausted;
bool pagepooldisabled;
int32_t lowmemretries;
char *preinitstart;
char *preinitend;

// One cache line per class: a pop or push touches only its own class's line,
// its counters included, so threads on different classes do not collide.
struct alignas(64) poolclass {
    freelist list;       // free blocks of the class
    freelist bundles;    // free blocks in bundles of half a cache (see drain)
    int32_t freecount;   // blocks now free, bundled ones included
    int32_t carvedcount; // blocks ever carved
};
poolclass pools[nclasses];
freelist pagelist;
int32_t pooloverhead;
int32_t totalpoolbytes;

allocstats classentries[1024];
enum { HEAP, POOL, MAPPOOL, MAP, STACK, ALLAREAS, TOTAL, NAREAS };
allocstats areas[NAREAS];
const char *const areanames[NAREAS] = {"HEAP", "POOL", "MAPPOOL", "MAP", "STACK", "ALLAREAS", "TOTAL"};

checkheader *guarded;
int32_t lowmemsection;
int32_t limitedwarnings;
int32_t checkcount;
const char *processclassname;
char reportfolder[4096];
memman::breadcrumbwriter crumbwriter;

bool has(uint32_t bit)
{
    return (modebits & bit) != 0;
}

// Statistics counters are figures only: a plain read and write (no locked
// instruction on the pool's fast path), a lost count under contention is fine.
void bump(int32_t *counter, int32_t by)
{
    __atomic_store_n(counter, __atomic_load_n(counter, __ATOMIC_RELAXED) + by, __ATOMIC_RELAXED);
}

// ---- locks ----

// Holds the tracking mtex or the static pool mutex (when it exists) for a scope.
class lockedscope
{
  public:
    explicit lockedscope(mtex *const &which) : t(__atomic_load_n(&which, __ATOMIC_ACQUIRE)), p(nullptr)
    {
        if (t) t->lock();
    }
    explicit lockedscope(pthread_mutex_t *const &which) : t(nullptr), p(__atomic_load_n(&which, __ATOMIC_ACQUIRE))
    {
        if (p) pthread_mutex_lock(p);
    }
    ~lockedscope()
    {
        if (t) t->unlock();
        if (p) pthread_mutex_unlock(p);
    }
    lockedscope(const lockedscope &) = delete;
    lockedscope &operator=(const lockedscope &) = delete;

  private:
    mtex *t;
    pthread_mutex_t *p;
};

void dropmutex(mtex **which)
{
    delete __atomic_exchange_n(which, nullptr, __ATOMIC_ACQ_REL);
}

// ---- warning writers ----

void timetext(char *buf, size_t size)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    debug::formattime(buf, size, 0, 2, (double)tv.tv_sec + tv.tv_usec / 1e6);
}

void printframes(FILE *f, void *const *frames, int n)
{
    for (int i = 0; i < n; i++)
        fprintf(f, "| %016lx\n", (unsigned long)(uintptr_t)frames[i]);
}

void printcurrentstack(FILE *f)
{
    void *frames[100];
    int n = backtrace(frames, 100);
    printframes(f, frames, n);
}

void vwarn(bool withstack, const char *fmt, va_list args)
{
    char when[64];
    timetext(when, sizeof when);
    fprintf(stderr, "%s [%d] ", when, (int)getpid());
    vfprintf(stderr, fmt, args);
    size_t len = strlen(fmt);
    if (len == 0 || fmt[len - 1] != '\n') fputc('\n', stderr);
    if (withstack) printcurrentstack(stderr);
    fflush(stderr);
}

void plainwarn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void plainwarn(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vwarn(false, fmt, ap);
    va_end(ap);
}

// At most 101 messages per process, each followed by the call stack.
void limitedwarn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void limitedwarn(const char *fmt, ...)
{
    if (atomic_increment(&limitedwarnings) > 101) return;
    va_list ap;
    va_start(ap, fmt);
    vwarn(true, fmt, ap);
    va_end(ap);
}

// ---- class entries ----

int findentry(const char *name, bool ispool)
{
    uint32_t h = (uint32_t)strlen(name);
    for (const char *p = name; *p; p++)
        h = (h * 2) ^ (uint32_t)(int32_t)(signed char)*p;
    uint32_t slot = h & 1023;
    for (int i = 0; i < 1024; i++) {
        allocstats *e = &classentries[(slot + i) & 1023];
        if (e->name == nullptr) {
            e->name = name;
            e->ispool = ispool ? 1 : 0;
            return (int)((slot + i) & 1023);
        }
        if (e->ispool == (ispool ? 1 : 0) && strcmp(e->name, name) == 0) return (int)((slot + i) & 1023);
    }
    fputs("Cannot enter allocstats!\n", stderr);
    return 0;
}

const char *currentclassname()
{
    if (threaddata *td = debug::currentthread()) return td->classname;
    return processclassname;
}

const char *nameoftag(uint32_t tag)
{
    const char *n = classentries[tag & 1023].name;
    return n ? n : "";
}

// ---- tracked heap blocks ----

void *trackedalloc(size_t size, const char *classname, bool isarray)
{
    if (classname == nullptr || classname[0] == 0 || strcmp(classname, "[]") == 0) {
        classname = currentclassname();
        if (classname == nullptr) {
            if (has(memman::CHECK)) limitedwarn("MEMMAN ERROR Missing class name %lld\n", (long long)size);
            classname = "UNKNOWN";
        }
    }
    size_t n = round8(size);
    char *raw = static_cast<char *>(malloc(n + headersize + footersize));
    if (raw == nullptr) return nullptr;
    int slot = findentry(classname, false);
    areas[TOTAL].alloc(n);
    classentries[slot].alloc(n);
    areas[HEAP].alloc(n);
    areas[ALLAREAS].alloc(n);
    char *data = raw + headersize;
    uint32_t tag = tagbase + (uint32_t)slot + (isarray ? tagarray : 0);
    if (has(memman::CHECK)) {
        auto *h = reinterpret_cast<checkheader *>(raw);
        memset(h, 0, sizeof *h);
        h->n = (uint32_t)n;
        h->tag = tag;
        void *frames[100];
        int nframes = backtrace(frames, 100);
        h->stack = static_cast<void **>(malloc(sizeof(void *) * (size_t)(nframes > 0 ? nframes : 1)));
        if (h->stack) {
            memcpy(h->stack, frames, sizeof(void *) * (size_t)nframes);
            h->nframes = (uint32_t)nframes;
        }
        h->headcheck = (uint64_t)(uintptr_t)data;
        memcpy(h->stamp, processstamp, sizeof processstamp);
        h->link = guarded;
        guarded = h;
        uint64_t foot = (uint64_t)(uintptr_t)data;
        memcpy(data + n, &foot, sizeof foot);
    } else {
        auto *h = reinterpret_cast<statsheader *>(raw);
        memset(h, 0, sizeof *h);
        h->n = (uint32_t)n;
        h->tag = tag;
    }
    return data;
}

void recordrelease(uint32_t tag, uint64_t n)
{
    areas[TOTAL].release(n);
    areas[HEAP].release(n);
    areas[ALLAREAS].release(n);
    classentries[tag & 1023].release(n);
}

// The word just before a block tells which allocator made it. For a block of
// the C library that word lies in the allocator's own bookkeeping, which an
// address sanitizer would report, so it is read without instrumentation.
__attribute__((no_sanitize("address"))) uint32_t tagbefore(const void *p)
{
    uint32_t w;
    __builtin_memcpy(&w, static_cast<const char *>(p) - 4, 4);
    return w;
}

void releasetracked(void *p, bool isarray, uint32_t tag)
{
    char *data = static_cast<char *>(p);
    if (has(memman::CHECK)) {
        auto *h = reinterpret_cast<checkheader *>(data - sizeof(checkheader));
        if (memcmp(h->stamp, processstamp, sizeof processstamp) != 0) return;
        uint64_t foot;
        memcpy(&foot, data + h->n, sizeof foot);
        if (h->headcheck == (uint64_t)(uintptr_t)data && foot == (uint64_t)(uintptr_t)data) {
            h->headcheck = released;
            foot = released;
            memcpy(data + h->n, &foot, sizeof foot);
            h->crc = (uint32_t)crc32(0L, reinterpret_cast<const Bytef *>(data), h->n);
            recordrelease(tag, h->n);
        } else {
            fprintf(stderr,
                    "MEMMAN ERROR corrupt memory %p head=%p foot=%p n=%d headcheck=%p footcheck=%p %s\n", p,
                    (void *)h, (void *)(data + h->n), (int)h->n, (void *)(uintptr_t)h->headcheck,
                    (void *)(uintptr_t)foot, nameoftag(tag));
            if (h->nframes >= 1 && h->nframes <= 99 && h->stack)
                printframes(stderr, h->stack, (int)h->nframes);
        }
    } else {
        if (!has(memman::STATS)) limitedwarn("late deallocation %p", p);
        uint32_t n;
        memcpy(&n, data - headersize, sizeof n);
        recordrelease(tag, n);
        // A guarded block released after shutdown still owns its saved stack.
        if (headersize == sizeof(checkheader))
            ::free(reinterpret_cast<checkheader *>(data - headersize)->stack);
        ::free(data - headersize);
    }
    bool blockarray = (tag & tagarray) != 0;
    if (blockarray != isarray)
        limitedwarn("delete has different arrayness %d %d", blockarray ? 1 : 0, isarray ? 1 : 0);
}

// ---- pool ----

// Adds chunk to chunklist (under the pool mutex); a list that cannot grow
// only loses the record, never the chunk.
void keepchunk(char *chunk)
{
    if (nchunks == chunkcapacity) {
        size_t want = chunkcapacity ? chunkcapacity * 2 : 16;
        char **grown = static_cast<char **>(realloc(chunklist, want * sizeof *grown));
        if (grown == nullptr) return;
        chunklist = grown;
        chunkcapacity = want;
    }
    chunklist[nchunks++] = chunk;
}

// Carves a block of class cls, and up to extra more from what is left of
// the chunk, linked through their first words into *more (a thread cache's
// refill); exits when the pool cannot grow.
void *carve(int cls, int extra = 0, void **more = nullptr)
{
    size_t csize = classes.sizes[cls];
    char *block = nullptr;
    size_t newchunk = 0;
    {
        lockedscope lock(poolmutex);
        if (!poolexhausted) {
            if (chunkbump == nullptr || (size_t)(chunkend - chunkbump) < csize) {
                size_t trysize = chunksize;
                char *chunk = nullptr;
                for (int attempt = 1; attempt <= 5; attempt++) {
                    chunk = static_cast<char *>(malloc(trysize));
                    if (chunk != nullptr || attempt == 5) break;
                    trysize /= 2;
                    if (atomic_increment(&lowmemretries) <= 19)
                        fprintf(stderr,
                                "WARN: memman::getspace low on memory, wait and retry allocate pool space "
                                "trypoolincr=%zd\n",
                                (ssize_t)trysize);
                    usleep(1000 * 1000);
                }
                if (chunk == nullptr) {
                    limitedwarn("cannot allocate pool space\n");
                    poolexhausted = true;
                } else {
                    chunkstart = chunk;
                    chunkbump = chunk;
                    chunkend = chunk + trysize;
                    keepchunk(chunk);
                    newchunk = trysize;
                }
            }
            if (!poolexhausted && (size_t)(chunkend - chunkbump) >= csize) {
                block = chunkbump;
                chunkbump += csize;
                int32_t carved = 1;
                for (; carved <= extra && (size_t)(chunkend - chunkbump) >= csize; carved++) {
                    *reinterpret_cast<void **>(chunkbump) = *more;
                    *more = chunkbump;
                    chunkbump += csize;
                }
                bump(&pools[cls].carvedcount, carved);
                bump(&totalpoolbytes, (int32_t)(csize * (size_t)carved));
            }
        }
    }
    if (newchunk && has(memman::TRACKING)) {
        lockedscope lock(trackmutex);
        areas[POOL].alloc(newchunk);
        areas[ALLAREAS].alloc(newchunk);
    }
    if (block == nullptr) {
        memman::breadcrumb("memory", "cannot allocate pool space");
        exit(1);
    }
    return block;
}

bool inpreinit(const void *p)
{
    const char *c = static_cast<const char *>(p);
    return preinitstart != nullptr && c >= preinitstart && c < preinitend;
}

// ---- per-thread caches ----

// Each thread keeps a few free blocks of every class up to 32 KiB of its own,
// in front of the shared lists: a get and free pair in steady state touches
// no line another thread writes. A cache holds at most cachelimit blocks of a
// class (and 64 KiB); beyond that half goes back to the shared list, and an
// empty cache takes half a load from it, or carves one. Cached blocks are
// linked through their first word, as on the lists. A thread's blocks go
// back to the shared lists when it ends; the report adds the cached counts
// to the shared ones.
const int cachemax = 64;
const size_t cachebytes = 65536;

struct cachelimits {
    int32_t limit[nclasses]; // 0: the class is not cached
};

constexpr cachelimits makelimits()
{
    cachelimits l{};
    for (int c = 0; c < nclasses; c++) {
        size_t n = cachebytes / classes.sizes[c];
        l.limit[c] = n < 2 ? 0 : (int32_t)(n < (size_t)cachemax ? n : (size_t)cachemax);
    }
    return l;
}

constexpr cachelimits limits = makelimits();

struct threadcache {
    void *head[nclasses];   // first cached block of each class
    int32_t count[nclasses]; // blocks cached; also read by the report
    threadcache *next;       // the list of live caches
    threadcache *prev;
    uint8_t state;           // fresh, live (listed), or closed (thread ending)
};
enum : uint8_t { cachefresh, cachelive, cacheclosed };

// Plain data, so reaching it costs no initialisation check.
__thread threadcache mycache;

// Guards cachelist; the report reads the listed caches' counts under it.
pthread_mutex_t cachelistlock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t *const cachelistmutex = &cachelistlock;
threadcache *cachelist;
pthread_key_t cachekey;
pthread_once_t cachekeyonce = PTHREAD_ONCE_INIT;

void setcount(threadcache &tc, int cls, int32_t n)
{
    __atomic_store_n(&tc.count[cls], n, __ATOMIC_RELAXED);
}

// Blocks of a class move between a cache and the shared lists in bundles of
// this many: a bundle goes in one push and comes back in one pop, where a
// block at a time costs a swap on the shared line and a miss on a block
// another thread freed. 0 where a block has no room for the bundle's second
// link (or a cache holds too few).
constexpr int32_t bundlesize(int cls)
{
    return classes.sizes[cls] >= 2 * sizeof(void *) && limits.limit[cls] >= 4 ? limits.limit[cls] / 2 : 0;
}

// A bundle's first block: its first word is the shared list's link, its
// second the rest of the bundle (linked through first words, null-ended).
void *&bundlerest(void *first)
{
    return static_cast<void **>(first)[1];
}

// Hands count blocks of the cache's class back to the shared lists: one
// bundle when count is a bundle's size, else block by block.
void drain(threadcache &tc, int cls, int32_t count)
{
    if (count != 0 && count == bundlesize(cls) && tc.count[cls] >= count) {
        void *first = tc.head[cls];
        void *last = first;
        for (int32_t i = 1; i < count; i++)
            last = *static_cast<void **>(last);
        tc.head[cls] = *static_cast<void **>(last);
        *static_cast<void **>(last) = nullptr;
        bundlerest(first) = *static_cast<void **>(first);
        pools[cls].bundles.push(first);
        setcount(tc, cls, tc.count[cls] - count);
        bump(&pools[cls].freecount, count);
        return;
    }
    int32_t moved = 0;
    while (moved < count && tc.head[cls] != nullptr) {
        void *b = tc.head[cls];
        tc.head[cls] = *static_cast<void **>(b);
        pools[cls].list.push(b);
        moved++;
    }
    setcount(tc, cls, tc.count[cls] - moved);
    bump(&pools[cls].freecount, moved);
}

// Runs at thread end: the cache leaves the list and its blocks go back.
void closecache(void *arg)
{
    threadcache &tc = *static_cast<threadcache *>(arg);
    {
        lockedscope lock(cachelistmutex);
        if (tc.prev)
            tc.prev->next = tc.next;
        else
            cachelist = tc.next;
        if (tc.next) tc.next->prev = tc.prev;
    }
    for (int c = 0; c < nclasses; c++)
        drain(tc, c, tc.count[c]);
    // Blocks freed later in this thread's end go straight to the shared lists.
    tc.state = cacheclosed;
}

void makecachekey()
{
    if (pthread_key_create(&cachekey, closecache) != 0) cachekey = (pthread_key_t)-1;
}

// Lists the thread's cache and arranges its return at thread end; false
// when that cannot be arranged (the thread then uses the shared lists).
bool opencache(threadcache &tc)
{
    pthread_once(&cachekeyonce, makecachekey);
    if (cachekey == (pthread_key_t)-1 || pthread_setspecific(cachekey, &tc) != 0) {
        tc.state = cacheclosed;
        return false;
    }
    lockedscope lock(cachelistmutex);
    tc.prev = nullptr;
    tc.next = cachelist;
    if (cachelist) cachelist->prev = &tc;
    cachelist = &tc;
    tc.state = cachelive;
    return true;
}

// A block of class cls for an empty cache, which takes more along.
void *refill(threadcache &tc, int cls)
{
    int32_t want = limits.limit[cls] / 2;
    if (want == bundlesize(cls)) {
        if (void *first = pools[cls].bundles.pop()) {
            bump(&pools[cls].freecount, -want);
            tc.head[cls] = bundlerest(first);
            setcount(tc, cls, want - 1);
            return first;
        }
    }
    void *chain = nullptr;
    int32_t got = 0;
    while (got < want) {
        void *b = pools[cls].list.pop();
        if (b == nullptr) break;
        *static_cast<void **>(b) = chain;
        chain = b;
        got++;
    }
    bump(&pools[cls].freecount, -got);
    void *block;
    if (chain != nullptr) {
        block = chain;
        chain = *static_cast<void **>(chain);
        got--;
    } else {
        block = carve(cls, want, &chain);
        got = 0;
        for (void *b = chain; b != nullptr; b = *static_cast<void **>(b))
            got++;
    }
    tc.head[cls] = chain;
    setcount(tc, cls, got);
    return block;
}

// Blocks of class c in the caches of live threads.
int32_t cachedblocks(int c)
{
    lockedscope lock(cachelistmutex);
    int32_t n = 0;
    for (threadcache *tc = cachelist; tc != nullptr; tc = tc->next)
        n += __atomic_load_n(&tc->count[c], __ATOMIC_RELAXED);
    return n;
}

// ---- page pool ----

void *mapanonymous(size_t length)
{
    void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Maps a new page-pool chunk and pushes its pages; false when the page pool is disabled.
bool refillpages(const char *classname, size_t *mapped)
{
    size_t trysize = chunksize;
    char *chunk = nullptr;
    for (int attempt = 1; attempt <= 5; attempt++) {
        chunk = static_cast<char *>(mapanonymous(trysize));
        if (chunk != nullptr) break;
        if (attempt == 5) {
            fprintf(stderr, "safemmap cannot allocate new pagepool size=%zd classname=%s\n", (ssize_t)trysize,
                    classname ? classname : "");
            pagepooldisabled = true;
            return false;
        }
        trysize /= 2;
        if (atomic_increment(&lowmemretries) <= 19)
            fprintf(
                stderr,
                "WARN: memman::safemmap low on memory, wait and retry allocate pagepool trypoolincr=%zd\n",
                (ssize_t)trysize);
        usleep(1000 * 1000);
    }
    for (size_t off = 0; off < trysize; off += pagesize)
        pagelist.push(chunk + off);
    *mapped = trysize;
    return true;
}

// ---- report ----

std::string reportpath(const char *name)
{
    std::string path = reportfolder[0] ? std::string(reportfolder) + "/" : std::string();
    return path + name;
}

void reportrow(FILE *f, const allocstats &s, const char *name)
{
    if (strlen(name) > 29)
        fprintf(f, "%-30s...\n%-30s", name, "^");
    else
        fprintf(f, "%-30s", name);
    fputc(s.ispool ? 'P' : '-', f);
    fprintf(f, " %13.0f %13.0f %11zu", s.newbyte, s.frebyte, (size_t)s.maxbyte);
    fprintf(f, " %11zu", (size_t)s.curbyte);
    fprintf(f, " %11.0f %11.0f %11.0f", s.newcall, s.frecall, s.maxcall);
    fprintf(f, " %11.0f", s.newcall - s.frecall);
    fprintf(f, " %11.2f", s.newcall > 0 ? s.newbyte / s.newcall : 0.0);
    fprintf(f, " %11zu\n", (size_t)s.maxsize);
}

} // namespace

// ---- allocstats ----

void allocstats::alloc(uint64_t n)
{
    newbyte += (double)n;
    curbyte += n;
    if (curbyte > maxbyte) maxbyte = curbyte;
    if (n > maxsize) maxsize = n;
    newcall += 1;
    if (newcall - frecall > maxcall) maxcall = newcall - frecall;
    if (remainingtriggers > 0 && curbyte > triggervalue) {
        remainingtriggers -= 1;
        plainwarn(
            "allocstats::alloc DB:%p allocated %zu, remainingtriggers:%zu inusebytes:%zu > triggervalue:%zu",
            (void *)debug::global(), (size_t)n, (size_t)remainingtriggers, (size_t)curbyte,
            (size_t)triggervalue);
        printcurrentstack(stderr);
        fflush(stderr);
    }
}

void allocstats::release(uint64_t n)
{
    frebyte += (double)n;
    curbyte -= n;
    frecall += 1;
}

uint64_t allocstats::set_trigger(uint64_t count, uint64_t value)
{
    uint64_t previous = triggervalue;
    remainingtriggers = count;
    triggervalue = value;
    fprintf(stderr, "allocstats::set_trigger %p %s ispool:%d inusebytes:%zu count:%zu val:%zu\n",
            (void *)this, name ? name : "", (int)ispool, (size_t)curbyte, (size_t)count, (size_t)value);
    return previous;
}

// ---- start and end ----

void memman::init(uint32_t mode, const char *label)
{
    if (initialised) return;
    if (label) {
        ::free(reportlabel);
        reportlabel = ::strdup(label);
    }
    if (mode != 0) {
        modebits = mode | TRACKING;
        if (mode & CHECK) {
            headersize = sizeof(checkheader);
            footersize = 8;
        } else if (mode & STATS) {
            headersize = sizeof(statsheader);
            footersize = 0;
        }
        if (mode & PAGE) pagealloc::init(pagetag);
        if (mode & PROT) chunkalloc::init(prottag);
        if (mode & FIXED) fixedalloc::init(fixedtag);
        trackmutex = new mtex(true);
    }
    initialised = true;
    preinitstart = chunkstart;
    preinitend = chunkbump;
    for (poolclass &c : pools) {
        c.list.init();
        c.bundles.init();
    }
    pagelist.init();
}

void memman::shutdown()
{
    if (debug *d = debug::takeglobal()) delete d;
    dropmutex(&trackmutex);
    for (poolclass &c : pools) {
        c.list.destroy();
        c.bundles.destroy();
    }
    pagelist.destroy();
    allocreport(true);
    modebits &= ~(uint32_t)(CHECK | STATS | PAGE);
}

void memman::clearlabel()
{
    ::free(reportlabel);
    reportlabel = nullptr;
}

uint32_t memman::mode()
{
    return modebits;
}

uint32_t memman::modefromname(const char *text)
{
    if (text == nullptr) return 0;
    fprintf(stderr, "Found MEMMAN=%s\n", text);
    static const struct {
        const char *name;
        uint32_t mode;
    } names[] = {{"STATS", STATS}, {"CHECK", CHECK}, {"PAGE", PAGE},
                 {"PROT", PROT},   {"FIXED", FIXED}, {"STATSREPEAT", STATSREPEAT}};
    for (const auto &n : names)
        if (strcmp(text, n.name) == 0) return n.mode;
    fprintf(stderr, "Bad memory mode: %s\n", text);
    return 0;
}

bool memman::settriggertext(const char *text)
{
    std::string t = text ? text : "";
    std::string field[4];
    int count = 0;
    size_t start = 0;
    for (;;) {
        size_t comma = t.find(',', start);
        std::string piece = t.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (count < 4) field[count] = piece;
        count++;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    auto isnumber = [](const std::string &s) {
        if (s.empty() || s.size() > 19) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        return true;
    };
    if (count != 4 || field[0].empty() || !isnumber(field[2]) || !isnumber(field[3])) {
        fprintf(stderr, "uapp::set_memman_trigger(trigger:'%s') not a valid trigger\n", t.c_str());
        return false;
    }
    // The class name must outlive the process: the entry keeps the pointer.
    const char *classname = ::strdup(field[0].c_str());
    bool ispool = field[1] == "t";
    uint64_t n = strtoull(field[2].c_str(), nullptr, 10);
    uint64_t value = strtoull(field[3].c_str(), nullptr, 10);
    fprintf(stderr, "uapp::set_memman_trigger calling memman::set_trigger(%s, %d, %zu, %zu)\n", classname,
            ispool ? 1 : 0, (size_t)n, (size_t)value);
    set_trigger(classname, ispool, n, value);
    return true;
}

void memman::setreportfolder(const char *folder)
{
    lockedscope lock(trackmutex);
    if (folder == nullptr) folder = "";
    snprintf(reportfolder, sizeof reportfolder, "%s", folder);
}

void memman::setbreadcrumbwriter(breadcrumbwriter writer)
{
    crumbwriter = writer;
}

void memman::vbreadcrumb(const char *kind, const char *format, va_list args)
{
    if (crumbwriter) crumbwriter(kind, format, args);
}

void memman::breadcrumb(const char *kind, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vbreadcrumb(kind, format, ap);
    va_end(ap);
}

// ---- heap blocks ----

void *memman::safemalloc(size_t size, const char *classname, bool isarray)
{
    lockedscope lock(trackmutex);
    void *result;
    size_t reported = size;
    if (size > maxrequest) {
        errno = ENOMEM;
        result = nullptr;
    } else if (has(STATS | CHECK) && trackingenabled) {
        reported = round8(size);
        result = trackedalloc(size, classname, isarray);
    } else if (has(PAGE) && size < 100000) {
        result = pagealloc::alloc(size, isarray);
    } else if (has(PROT)) {
        result = chunkalloc::alloc(size, classname, isarray);
    } else if (has(FIXED)) {
        result = size <= UINT32_MAX ? fixedalloc::alloc((uint32_t)size, classname) : nullptr;
    } else {
        result = malloc(size);
    }
    if (reported != 0 && result == nullptr && __atomic_load_n(&lowmemsection, __ATOMIC_RELAXED) < 1)
        limitedwarn("safemalloc malloc returns NULL n=%zu errno=%d\n", reported, errno);
    return result;
}

void memman::free(void *p, bool isarray)
{
    if (p == nullptr) return;
    lockedscope lock(trackmutex);
    if (!has(TRACKING)) {
        ::free(p);
        return;
    }
    uint32_t tag = tagbefore(p);
    if (ismemmantag(tag))
        releasetracked(p, isarray, tag);
    else if (tag == pagetag && pagealloc::maxpage() > 0)
        pagealloc::free(p);
    else if (tag == prottag && chunkalloc::active())
        chunkalloc::free(p);
    else if (tag == fixedtag && fixedalloc::active())
        fixedalloc::free(p);
    else
        ::free(p);
}

void *memman::saferealloc(void *p, size_t oldsize, size_t newsize, const char *classname, bool isarray)
{
    if (has(TRACKING)) {
        lockedscope lock(trackmutex);
        if (p != nullptr && oldsize >= newsize) return p;
        void *q = safemalloc(newsize, classname, isarray);
        if (q == nullptr) return nullptr; // the old block stays the caller's
        if (p != nullptr) {
            memcpy(q, p, oldsize);
            free(p, isarray);
        }
        return q;
    }
    // Only the address is compared after the call, never the block behind it.
    volatile uintptr_t old = reinterpret_cast<uintptr_t>(p);
    void *q = realloc(p, newsize);
    uintptr_t moved = reinterpret_cast<uintptr_t>(q);
    if (newsize > 32 && oldsize >= newsize && old != 0 && moved != 0 && moved != old)
        limitedwarn("bad saferealloc assumption oldsize=%zu newsize=%zu oldptr=%p newptr=%p", oldsize,
                    newsize, reinterpret_cast<void *>(old), q);
    return q;
}

char *memman::strdup(const char *text)
{
    if (text == nullptr) return nullptr;
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(safemalloc(n, "strdup", true));
    if (copy) memcpy(copy, text, n);
    return copy;
}

void *memman::lowmem_safemalloc(size_t size, const char *classname, bool isarray)
{
    atomic_increment(&lowmemsection);
    void *p = safemalloc(size, classname, isarray);
    atomic_decrement(&lowmemsection);
    return p;
}

// ---- pool blocks ----

namespace
{

// The common get and free: no counting or guarding mode, a cached class, a
// live cache with a block to give or room for one more. Everything else takes
// the full path, which does exactly what these would have done; kept apart so
// that the fast path needs no stack frame.
const uint32_t fullpathmodes = memman::CHECK | memman::PAGE | memman::STATS;

__attribute__((noinline)) void *getspacefull(size_t size, const char *classname, bool isarray);
__attribute__((noinline)) void freespacefull(void *p, size_t size, const char *classname, bool isarray);

} // namespace

void *memman::getspace(size_t size, const char *classname, bool isarray)
{
    if (size - 1 < poolmax && (modebits & fullpathmodes) == 0) {
        int cls = classof(round8(size));
        threadcache &tc = mycache;
        void *block = tc.head[cls];
        if (block != nullptr && limits.limit[cls] != 0 && initialised) {
            tc.head[cls] = *static_cast<void **>(block);
            setcount(tc, cls, tc.count[cls] - 1);
            return block;
        }
    }
    return getspacefull(size, classname, isarray);
}

void memman::freespace(void *p, size_t size, const char *classname, bool isarray)
{
    if (p != nullptr && size - 1 < poolmax && (modebits & fullpathmodes) == 0 && initialised && !inpreinit(p)) {
        int cls = classof(round8(size));
        threadcache &tc = mycache;
        if (tc.state == cachelive && tc.count[cls] < limits.limit[cls]) {
            *static_cast<void **>(p) = tc.head[cls];
            tc.head[cls] = p;
            setcount(tc, cls, tc.count[cls] + 1);
            return;
        }
    }
    freespacefull(p, size, classname, isarray);
}

namespace
{

void *getspacefull(size_t size, const char *classname, bool isarray)
{
    using memman::CHECK, memman::PAGE, memman::STATS;
    if (size > poolmax) return memman::safemalloc(size, classname, isarray);
    size_t n = size == 0 ? 8 : round8(size);
    if (has(CHECK | PAGE)) return memman::safemalloc(n, classname, isarray);
    int cls = classof(n);
    if (has(STATS)) {
        {
            lockedscope lock(trackmutex);
            areas[TOTAL].alloc(n);
            classentries[findentry(classname ? classname : "", true)].alloc(n);
        }
        atomic_add_fetch(&pooloverhead, (int32_t)(classes.sizes[cls] - n));
    }
    // Blocks carved before init are never recycled, so caches start with it.
    if (limits.limit[cls] != 0 && initialised) {
        threadcache &tc = mycache;
        if (void *block = tc.head[cls]) {
            tc.head[cls] = *static_cast<void **>(block);
            setcount(tc, cls, tc.count[cls] - 1);
            return block;
        }
        if (tc.state == cachelive || (tc.state == cachefresh && opencache(tc))) return refill(tc, cls);
    }
    if (void *block = pools[cls].list.pop()) {
        bump(&pools[cls].freecount, -1);
        return block;
    }
    // A thread without a cache takes a bundle's first block; the rest go
    // back one by one.
    if (void *first = pools[cls].bundles.pop()) {
        void *rest = bundlerest(first);
        while (rest != nullptr) {
            void *next = *static_cast<void **>(rest);
            pools[cls].list.push(rest);
            rest = next;
        }
        bump(&pools[cls].freecount, -1);
        return first;
    }
    return carve(cls);
}

void freespacefull(void *p, size_t size, const char *classname, bool isarray)
{
    using memman::CHECK, memman::PAGE, memman::STATS;
    if (p == nullptr) return;
    // A block above the largest class is a heap block at any time, before
    // init as well; only pool blocks freed before init are dropped.
    if (size > poolmax) {
        memman::free(p, isarray);
        return;
    }
    if (!initialised || inpreinit(p)) return;
    if (has(CHECK | PAGE)) {
        memman::free(p, isarray);
        return;
    }
    size_t n = size == 0 ? 8 : round8(size);
    int cls = classof(n);
    threadcache &tc = mycache;
    if (limits.limit[cls] != 0 && (tc.state == cachelive || (tc.state == cachefresh && opencache(tc)))) {
        *static_cast<void **>(p) = tc.head[cls];
        tc.head[cls] = p;
        setcount(tc, cls, tc.count[cls] + 1);
        if (tc.count[cls] > limits.limit[cls]) drain(tc, cls, limits.limit[cls] / 2);
    } else {
        pools[cls].list.push(p);
        bump(&pools[cls].freecount, 1);
    }
    if (has(STATS)) {
        {
            lockedscope lock(trackmutex);
            classentries[findentry(classname ? classname : "", true)].release(n);
            areas[TOTAL].release(n);
        }
        atomic_add_fetch(&pooloverhead, (int32_t)(n - classes.sizes[cls]));
    }
}

} // namespace

void *memman::lowmem_getspace(size_t size, const char *classname, bool isarray)
{
    atomic_increment(&lowmemsection);
    void *p = getspace(size, classname, isarray);
    atomic_decrement(&lowmemsection);
    return p;
}

void *memman::getspace_sized(size_t size, const char *classname)
{
    size_t b = size > maxrequest ? size : ((size + 15) & ~(size_t)7);
    if (b < 8) b = 8;
    char *block = static_cast<char *>(getspace(b, classname, true));
    if (block == nullptr) return nullptr;
    uint32_t word = (uint32_t)b;
    memcpy(block + 4, &word, sizeof word);
    return block + 8;
}

void memman::freespace_sized(void *p, const char *classname)
{
    if (p == nullptr) return;
    char *block = static_cast<char *>(p) - 8;
    uint32_t b;
    memcpy(&b, block + 4, sizeof b);
    freespace(block, b, classname, true);
}

size_t memman::sizeof_sized(const void *p)
{
    uint32_t b;
    memcpy(&b, static_cast<const char *>(p) - 4, sizeof b);
    return b - 8;
}

// ---- mappings ----

void *memman::safemmap(size_t length, const char *classname)
{
    void *p = nullptr;
    if (length == pagesize && !pagepooldisabled) {
        p = pagelist.pop();
        if (p == nullptr) {
            size_t mapped = 0;
            {
                lockedscope lock(poolmutex);
                p = pagelist.pop();
                while (p == nullptr && refillpages(classname, &mapped))
                    p = pagelist.pop();
            }
            if (mapped && has(TRACKING)) {
                lockedscope lock(trackmutex);
                areas[MAPPOOL].alloc(mapped);
                areas[ALLAREAS].alloc(mapped);
            }
        }
        if (p) memset(p, 0, pagesize);
    }
    if (p == nullptr) {
        for (int attempt = 1; attempt <= 6; attempt++) {
            p = mapanonymous(length);
            if (p != nullptr) break;
            if (attempt == 6) {
                limitedwarn("safemmap classname=%s mmap(%zu) => %p", classname ? classname : "", length, p);
                return nullptr;
            }
            fprintf(stderr, "safemmap wait and retry classname=%s mmap(%zu) => %p",
                    classname ? classname : "", length, p);
            usleep(1000 * 1000);
        }
        if (has(TRACKING)) {
            lockedscope lock(trackmutex);
            areas[MAP].alloc(length);
            areas[ALLAREAS].alloc(length);
        }
    }
    if (has(STATS)) {
        lockedscope lock(trackmutex);
        areas[TOTAL].alloc(length);
        classentries[findentry(classname ? classname : "", true)].alloc(length);
    }
    return p;
}

void memman::safeunmap(void *p, size_t length, const char *classname)
{
    if (p == nullptr) return;
    if (length == pagesize && !pagepooldisabled) {
        pagelist.push(p);
    } else {
        int rc = munmap(p, length);
        if (rc != 0) {
            limitedwarn("safeunmap classname=%s munmap(%p, %zu) => %d", classname ? classname : "", p, length,
                        rc);
        } else if (has(TRACKING)) {
            lockedscope lock(trackmutex);
            areas[MAP].release(length);
            areas[ALLAREAS].release(length);
        }
    }
    if (has(STATS)) {
        lockedscope lock(trackmutex);
        classentries[findentry(classname ? classname : "", true)].release(length);
        areas[TOTAL].release(length);
    }
}

// ---- global operators ----

void *memman::globalnew(size_t size, bool isarray)
{
    void *p = safemalloc(size, isarray ? "[]" : "", isarray);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void memman::globaldelete(void *p, bool isarray) noexcept
{
    free(p, isarray);
}

// ---- diagnostics ----

const char *memman::setclassname(const char *classname)
{
    if (!has(TRACKING)) return nullptr;
    if (threaddata *td = debug::currentthread()) {
        const char *previous = td->classname;
        td->classname = classname;
        return previous;
    }
    const char *previous = processclassname;
    processclassname = classname;
    return previous;
}

void *memman::checkblock(void *p)
{
    if (p == nullptr || !has(TRACKING)) return p;
    lockedscope lock(trackmutex);
    uint32_t tag = tagbefore(p);
    if (ismemmantag(tag) && has(CHECK)) {
        auto *h = reinterpret_cast<checkheader *>(static_cast<char *>(p) - sizeof(checkheader));
        if (memcmp(h->stamp, processstamp, sizeof processstamp) != 0) return p;
        int count = atomic_increment(&checkcount);
        uint64_t foot;
        memcpy(&foot, static_cast<char *>(p) + h->n, sizeof foot);
        if (h->headcheck != (uint64_t)(uintptr_t)p)
            limitedwarn("bad pointer header %p magic=%x count=%d", p, tag, count);
        else if (foot != (uint64_t)(uintptr_t)p)
            limitedwarn("bad pointer header %p", p);
    } else if (tag == prottag && has(PROT)) {
        chunkalloc::check(p);
    }
    return p;
}

uint64_t memman::set_trigger(const char *classname, bool ispool, uint64_t count, uint64_t value)
{
    lockedscope lock(trackmutex);
    return classentries[findentry(classname ? classname : "", ispool)].set_trigger(count, value);
}

uint64_t memman::maxbytes()
{
    return has(STATS | CHECK) ? areas[TOTAL].maxbyte : 0;
}

uint64_t memman::inusebytes()
{
    return has(STATS | CHECK) ? areas[TOTAL].curbyte : 0;
}

void memman::threadstack_alloc(size_t stacksize)
{
    if (!has(TRACKING)) return;
    lockedscope lock(trackmutex);
    uint64_t n = stacksize ? stacksize + 4096 : 0;
    areas[STACK].alloc(n);
    areas[ALLAREAS].alloc(n);
}

void memman::threadstack_free(size_t stacksize)
{
    if (!has(TRACKING)) return;
    lockedscope lock(trackmutex);
    uint64_t n = stacksize ? stacksize + 4096 : 0;
    areas[STACK].release(n);
    areas[ALLAREAS].release(n);
}

const allocstats *memman::areastats(int area)
{
    return area >= 0 && area < NAREAS ? &areas[area] : nullptr;
}

const allocstats *memman::classstats(const char *classname, bool ispool)
{
    lockedscope lock(trackmutex);
    for (const allocstats &e : classentries)
        if (e.name && e.ispool == (ispool ? 1 : 0) && strcmp(e.name, classname) == 0) return &e;
    return nullptr;
}

void memman::allocreport(bool final)
{
    if (!has(STATS | CHECK)) return;
    lockedscope lock(trackmutex);
    std::string path = reportpath("alloc.out");
    FILE *f = fopen(path.c_str(), "a");
    if (f == nullptr) {
        fputs("cannot create allocreport\n", stderr);
        return;
    }
    fprintf(stderr, "sending allocreport to \"%s\"\n", path.c_str());
    char when[64];
    timetext(when, sizeof when);
    fprintf(f, final ? "LAST ======== %s ======== %s\n" : "======== %s ======== %s\n",
            reportlabel ? reportlabel : "", when);
    fprintf(f, "%-30sP%14s%14s%12s%12s%12s%12s%12s%12s%12s%12s\n", "CLASS", "newbyte", "frebyte", "maxbyte",
            "curbyte", "newcall", "frecall", "maxcall", "curcall", "avgsize", "maxsize");
    for (int a = 0; a < NAREAS; a++)
        reportrow(f, areas[a], areas[a].name ? areas[a].name : areanames[a]);
    for (int pass = 0; pass < 2; pass++)
        for (const allocstats &e : classentries) {
            if (e.name == nullptr) continue;
            bool live = e.newbyte > e.frebyte;
            if (live == (pass == 0)) reportrow(f, e, e.name[0] ? e.name : "ERROR");
        }
    fprintf(f, "\ntotal pool bytes %d\n", totalpoolbytes);
    fprintf(f, "pool overhead bytes %d\n", pooloverhead);
    fprintf(f, "bksize totcount frecount  totbytes  frebytes\n");
    for (int c = 0; c < nclasses; c++) {
        int size = (int)classes.sizes[c];
        int32_t free = pools[c].freecount + cachedblocks(c);
        fprintf(f, "%6d %8d %8d %9d %9d\n", size, pools[c].carvedcount, free, size * pools[c].carvedcount,
                size * free);
    }
    fprintf(stderr, "<<<<<<<<<<<<<<<< Alloc stats %s\n", when);
    malloc_stats();
    if (has(FIXED)) fixedalloc::print(stderr);
    fputs(">>>>>>>>>>>>>>>>\n", stderr);
    if (has(CHECK)) {
        for (checkheader *h = guarded; h != nullptr; h = h->link) {
            const char *data = reinterpret_cast<const char *>(h + 1);
            if (h->headcheck == released) {
                if ((uint32_t)crc32(0L, reinterpret_cast<const Bytef *>(data), h->n) != h->crc)
                    fprintf(f, "MEMMAN ERROR corrupted %p %s %d\n", (void *)h, nameoftag(h->tag), (int)h->n);
            } else {
                fprintf(f, "MEMMAN ERROR leak %p, %d bytes, class %s\n", (const void *)data, (int)h->n,
                        nameoftag(h->tag));
                fprintf(f, "%.*s\n", (int)strnlen(data, h->n), data);
                if (h->stack) printframes(f, h->stack, (int)h->nframes);
            }
        }
    }
    fclose(f);
}

void memman::dumpmemstats(bool keepfile)
{
    if (!has(TRACKING)) return;
    if (!has(REPEAT)) {
        std::string request = reportpath("dumpmemstats");
        if (access(request.c_str(), F_OK) != 0) return;
        if (!keepfile) unlink(request.c_str());
    }
    allocreport(false);
}

void memman::safepoolfreelistcheck()
{
    plainwarn("safepoolfreelistcheck called but not enabled");
}
