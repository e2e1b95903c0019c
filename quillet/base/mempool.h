// mempool: a pool of fixed-size items carved out of 4096-byte pages. Every
// page starts with a 16-byte header whose first word is the pool's owner and
// whose next word is the page's number, so the owner of any item is found from
// the item's address alone and an item can be named by a compact 1-based index
// (page number x items per page + slot + 1) instead of a pointer. Free items
// wait on a lock-free freelist; pages go back to the memory manager only at reset.
//
// mempoolowner is the base of every class that keeps its items in a pool: the
// pool lies at the owner's start, so the owner word of a page leads back to
// the pool (releasebyaddress).
//
// Thread safety: alloc and release from any number of threads (only page
// creation takes pagelock). indexof, itemat, reset and the destructor only
// while no other thread changes the pool.
#pragma once

#include "quillet/base/freelist.h"
#include "quillet/base/mtex.h"

#include <stddef.h>
#include <stdint.h>
#include <vector>

class mempool
{
  public:
    enum : size_t {
        PAGESIZE = 4096,
        HEADERSIZE = 16,
        MAXITEMSIZE = PAGESIZE - HEADERSIZE // one item behind the header
    };

    // name (kept, must outlive the pool) tags the pages in the memory
    // statistics; owner is written into every page; itemsize lies in 8 .. 4080.
    mempool(const char *name, void *owner, size_t itemsize);
    // Frees the page array; the owner calls reset first to return the pages.
    ~mempool();
    mempool(const mempool &) = delete;
    mempool &operator=(const mempool &) = delete;

    // A free item, or the first item of a new page. Never null (the memory
    // manager ends the process when no page can be had).
    void *alloc();
    // Gives item back (null is ignored); its memory is not cleared.
    void release(void *item);
    // Gives an item back to the pool found through its page's owner word.
    static void releasebyaddress(void *item);
    // The owner written into the page that holds item.
    static void *ownerof(const void *item);
    // 1-based index of item (0 for null).
    uint32_t indexof(const void *item) const;
    // The item of a 1-based index; null for 0 or an index past the pages.
    void *itemat(uint32_t index) const;
    // Discards every item at once and returns every page.
    void reset();

    size_t requested() const { return requestsize; }
    size_t itemsize() const { return size; }
    uint32_t perpage() const { return itemsperpage; }
    int32_t allocated() const { return __atomic_load_n(&inuse, __ATOMIC_RELAXED); }
    size_t pagecount() const { return pages.size(); }

  private:
    const char *name;          // memory-statistics tag of the pages
    void *owner;               // first word of every page
    size_t requestsize;        // item size given to the constructor
    size_t size;               // item size used for carving
    int32_t inuse;             // items handed out; atomic updates only
    uint32_t itemsperpage;     // 4080 / size
    mtex pagelock;             // serialises page creation
    freelist free;             // free items
    std::vector<char *> pages; // page addresses in creation order (index = page number)
};

// The part of a class that holds its pool, at the class's start.
class mempoolowner
{
  public:
    mempoolowner(const char *name, size_t itemsize) : pool(name, this, itemsize) {}
    virtual ~mempoolowner() = default;

    mempool pool; // first member: the owner word of a page is its address
};
