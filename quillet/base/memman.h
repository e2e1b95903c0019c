// memman: the engine's memory manager.
//
// Every engine object is allocated through it. Small objects come from
// size-class pools by class name (getspace / freespace): 60 classes from 8
// bytes to 256 KiB, carved from 4 MiB chunks and kept on lock-free free lists,
// never returned to the C library. In front of the lists each thread caches a
// few free blocks of every class up to 32 KiB, so that a get and free pair
// from many threads at once touches no shared line; a thread's cache goes
// back to the lists when it ends, and the report counts cached blocks free. Other blocks come from safemalloc / free,
// page-sized and larger mappings from safemmap / safeunmap. Without a mode the
// manager is a thin layer (pooled blocks, plain heap blocks, no counting, no
// lock on the heap path). A mode chosen once at start-up adds per-class
// statistics (STATS), guarded blocks with leak and corruption reports (CHECK),
// or one of the debugging back ends (PAGE, PROT, FIXED).
//
// Class names are texts that must stay valid for the life of the process.
//
// Thread safety: every operation may be called from any thread. A recursive
// tracking mutex (present only with a mode) serialises tracked heap blocks,
// statistics, the report and the back ends; a pool mutex serialises carving;
// no path holds both. A cache belongs to its thread; a list of the live
// caches, under a lock of its own, lets the report sum their counts. All state is process-wide: nothing here is an object a
// caller owns.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Allocation statistics of one class (by name and pool flag) or one area.
struct allocstats {
    const char *name;           // class or area name; not owned, outlives the process
    uint8_t ispool;             // 1 pool entry, 0 heap entry
    double newbyte;             // bytes ever allocated
    double frebyte;             // bytes ever released
    uint64_t maxbyte;           // highest in-use byte count seen
    uint64_t curbyte;           // bytes in use
    double newcall;             // allocations
    double frecall;             // releases
    double maxcall;             // highest newcall - frecall seen
    uint64_t maxsize;           // largest single allocation
    uint64_t remainingtriggers; // how many more trigger reports may fire
    uint64_t triggervalue;      // in-use bytes above which a trigger fires

    // Records an allocation of n bytes; fires the trigger report when armed.
    void alloc(uint64_t n);
    // Records a release of n bytes.
    void release(uint64_t n);
    // Arms the trigger: count reports, above value in-use bytes; returns the previous value.
    uint64_t set_trigger(uint64_t count, uint64_t value);
};

class memman
{
  public:
    // Mode bits handed to init; exactly one mode (plus REPEAT) at a time.
    enum : uint32_t {
        TRACKING = 1,    // implied by any other mode
        CHECK = 2,       // guarded blocks, call stacks, leak and corruption report
        PAGE = 4,        // page-guard back end for heap blocks under 100000 bytes
        STATS = 8,       // per-class and per-area statistics
        PROT = 16,       // protected-chunk back end for all heap blocks
        FIXED = 32,      // fixed-arena back end for all heap blocks
        REPEAT = 64,     // dumpmemstats reports without its request file
        STATSREPEAT = 72 // STATS | REPEAT
    };

    // ---- start and end ----

    // Sets the mode (once, before other threads allocate), keeps a copy of
    // label (may be null) for the report, creates the locks and free lists.
    static void init(uint32_t mode, const char *label);
    // Final clean-up at process end: destroys the global diagnostic log object
    // and the locks, writes the final report, clears the modes.
    static void shutdown();
    // Clears the report label (the application frame does this when it is built).
    static void clearlabel();
    // The mode value of a MEMMAN text: "STATS" 8, "CHECK" 2, "PAGE" 4, "PROT" 16,
    // "FIXED" 32, "STATSREPEAT" 72; prints "Found MEMMAN=%s" first and "Bad
    // memory mode: %s" for any other text, which gives 0. text may be null (0).
    static uint32_t modefromname(const char *text);
    // Applies a --memmantrigger= text "class,t|f,count,value"; false (with the
    // "not a valid trigger" line) when it does not have that form.
    static bool settriggertext(const char *text);
    // Folder for "alloc.out" and "dumpmemstats" (copied); null or "" means the
    // current directory.
    static void setreportfolder(const char *folder);

    // ---- heap blocks ----

    // A block of size bytes (null when the C library has none), tracked in
    // STATS/CHECK mode. classname null, "" or "[]" uses the thread's current class name.
    static void *safemalloc(size_t size, const char *classname, bool isarray);
    // Same as safemalloc (the name the counted-object layer uses).
    static void *alloc(size_t size, const char *classname, bool isarray)
    {
        return safemalloc(size, classname, isarray);
    }
    // Releases a block of safemalloc, of a back end or of the C library; null is ignored.
    static void free(void *p, bool isarray);
    // Resizes a safemalloc block; the old contents up to oldsize are kept.
    static void *saferealloc(void *p, size_t oldsize, size_t newsize, const char *classname, bool isarray);
    // Copy of text in a heap block of class "strdup" (array); null gives null.
    static char *strdup(const char *text);
    // safemalloc inside a low-memory section: a failure is not reported.
    static void *lowmem_safemalloc(size_t size, const char *classname, bool isarray);

    // ---- pool blocks ----

    // A pool block of at least size bytes; never null (the process ends when
    // the pool cannot grow). Blocks over 256 KiB, and every block in CHECK or
    // PAGE mode, come from safemalloc instead.
    static void *getspace(size_t size, const char *classname, bool isarray = false);
    // Returns a getspace block; size and classname must be those given to getspace.
    static void freespace(void *p, size_t size, const char *classname, bool isarray = false);
    // getspace inside a low-memory section.
    static void *lowmem_getspace(size_t size, const char *classname, bool isarray = false);
    // A pool block that remembers its size (array form).
    static void *getspace_sized(size_t size, const char *classname);
    // Releases a getspace_sized block.
    static void freespace_sized(void *p, const char *classname);
    // The usable size of a getspace_sized block.
    static size_t sizeof_sized(const void *p);

    // ---- mappings ----

    // A zeroed mapping of length bytes (single pages come from the page pool); null on failure.
    static void *safemmap(size_t length, const char *classname);
    // Releases a safemmap mapping; single pages go back to the page pool.
    static void safeunmap(void *p, size_t length, const char *classname);

    // ---- global allocation operators ----

    // What the engine programs' operator new / new[] do: safemalloc with the
    // class name "" or "[]"; never null, throws std::bad_alloc instead.
    static void *globalnew(size_t size, bool isarray);
    // What operator delete / delete[] do: free(p, isarray); never throws.
    static void globaldelete(void *p, bool isarray) noexcept;

    // ---- diagnostics ----

    // Sets the calling thread's current class name; returns the previous one.
    // Returns null and does nothing while tracking is off.
    static const char *setclassname(const char *classname);
    // Checks a guarded (CHECK) or protected (PROT) block; returns p.
    static void *checkblock(void *p);
    // Arms the trigger of class (classname, ispool); returns the previous trigger value.
    static uint64_t set_trigger(const char *classname, bool ispool, uint64_t count, uint64_t value);
    // Highest and current in-use bytes of all tracked allocations (STATS/CHECK), else 0.
    static uint64_t maxbytes();
    static uint64_t inusebytes();
    // Thread stack accounting (stacksize + 4096 bytes; 0 for 0), tracking on only.
    static void threadstack_alloc(size_t stacksize);
    static void threadstack_free(size_t stacksize);
    // Appends the allocation report to "alloc.out" (STATS/CHECK only).
    static void allocreport(bool final);
    // The report on request: when "dumpmemstats" exists (or always with REPEAT);
    // the request file is removed unless keepfile.
    static void dumpmemstats(bool keepfile);
    // Kept for callers of an older check; only warns that it is not enabled.
    static void safepoolfreelistcheck();
    // The current mode bits (TRACKING included once a mode is set).
    static uint32_t mode();

    // Leaves the first fatal event of the run (kind "memory", "fatal" or
    // "assertion") in the breadcrumb file through the writer the application
    // frame installs; nothing happens while none is installed.
    typedef void (*breadcrumbwriter)(const char *kind, const char *format, va_list args);
    static void setbreadcrumbwriter(breadcrumbwriter writer);
    static void breadcrumb(const char *kind, const char *format, ...) __attribute__((format(printf, 2, 3)));
    static void vbreadcrumb(const char *kind, const char *format, va_list args);

    // Tracking switch: on at start; turned off while a library installs its own
    // allocation hooks, so that blocks it frees elsewhere are not tracked.
    static bool trackingenabled;

    // Statistics of the area (0 "HEAP" .. 6 "TOTAL") and of one class entry; for reports and tests.
    static const allocstats *areastats(int area);
    static const allocstats *classstats(const char *classname, bool ispool);
};

// Defines a class's operator new and delete over the pools under its own name
// (the class declares both as static members).
#define MEMMAN_POOLED(cls)                                                                                   \
    void *cls::operator new(size_t size)                                                                     \
    {                                                                                                        \
        return memman::getspace(size, #cls);                                                                 \
    }                                                                                                        \
    void cls::operator delete(void *p, size_t size)                                                          \
    {                                                                                                        \
        memman::freespace(p, size, #cls);                                                                    \
    }
