// Item pools of fixed-size items on 4096-byte pages, free items on a freelist.

#include "quillet/base/mempool.h"

#include "quillet/base/memman.h"
#include "quillet/base/platerror.h"

#include <errno.h>
#include <string.h>

namespace
{

struct pageheader {
    void *owner;       // the pool's owner
    uint32_t number;   // index of the page in the pool's page array
    uint32_t reserved; // unused
};
static_assert(sizeof(pageheader) == mempool::HEADERSIZE, "page header");

pageheader *pageof(const void *item)
{
    return reinterpret_cast<pageheader *>(reinterpret_cast<uintptr_t>(item) &
                                          ~(uintptr_t)(mempool::PAGESIZE - 1));
}

} // namespace

mempool::mempool(const char *n, void *o, size_t itemsize)
    : name(n), owner(o), requestsize(itemsize), size(itemsize), inuse(0),
      itemsperpage(itemsize != 0 ? (uint32_t)(MAXITEMSIZE / itemsize) : 0), pagelock(false)
{
    // An item must hold a free-list link, and one must fit behind the header.
    if (itemsize < 8 || itemsize > MAXITEMSIZE) throw platerror(platerror::GIVEN, EINVAL);
    memset(static_cast<void *>(&free), 0, sizeof free);
    free.init();
    pages.reserve(1);
}

mempool::~mempool()
{
    free.destroy();
}

void *mempool::alloc()
{
    __atomic_add_fetch(&inuse, 1, __ATOMIC_RELAXED);
    if (void *item = free.pop()) return item;
    pagelock.lock();
    // Another thread may have added a page while this one waited.
    if (void *item = free.pop()) {
        pagelock.unlock();
        return item;
    }
    char *page = static_cast<char *>(memman::safemmap(PAGESIZE, name));
    pageheader *h = reinterpret_cast<pageheader *>(page);
    h->owner = owner;
    h->number = (uint32_t)pages.size();
    h->reserved = 0;
    pages.push_back(page);
    char *first = page + HEADERSIZE;
    for (size_t off = HEADERSIZE + size; off + size <= PAGESIZE; off += size)
        free.push(page + off);
    pagelock.unlock();
    return first;
}

void mempool::release(void *item)
{
    if (item == nullptr) return;
    __atomic_sub_fetch(&inuse, 1, __ATOMIC_RELAXED);
    free.push(item);
}

void *mempool::ownerof(const void *item)
{
    return pageof(item)->owner;
}

void mempool::releasebyaddress(void *item)
{
    if (item == nullptr) return;
    static_cast<mempoolowner *>(ownerof(item))->pool.release(item);
}

uint32_t mempool::indexof(const void *item) const
{
    if (item == nullptr) return 0;
    uintptr_t offset = reinterpret_cast<uintptr_t>(item) & (PAGESIZE - 1);
    return pageof(item)->number * itemsperpage + (uint32_t)((offset - HEADERSIZE) / size) + 1;
}

void *mempool::itemat(uint32_t index) const
{
    if (index == 0) return nullptr;
    uint32_t page = (index - 1) / itemsperpage;
    if (page >= pages.size()) return nullptr;
    return pages[page] + ((index - 1) % itemsperpage) * size + HEADERSIZE;
}

void mempool::reset()
{
    free.destroy();
    memset(static_cast<void *>(&free), 0, sizeof free);
    free.init();
    for (char *page : pages)
        memman::safeunmap(page, PAGESIZE, name);
    pages.clear();
    __atomic_store_n(&inuse, 0, __ATOMIC_RELAXED);
}
