// The paged bit vector: a directory of page pointers, pages made at once or
// on first set, word-wise searches.

#include "quillet/options/boolvect.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/ustring.h"

#include <limits.h>
#include <new>
#include <string.h>

namespace
{

uint64_t wordsfor(int64_t bits)
{
    return bits <= 0 ? 0 : (uint64_t)(bits + 31) / 32;
}

uint64_t pagesfor(uint64_t words, uint64_t perpage)
{
    return (words + perpage - 1) / perpage;
}

} // namespace

boolvect::boolvect(const char *dirtag, const char *pagetag, int length, bool zero, uint64_t pagesize,
                   bool pagealloc, bool lazypages)
    : pagename(pagetag), dirname(dirtag), zeropages(zero), pagebytes(0), usepagealloc(pagealloc),
      lazy(lazypages), nwords(wordsfor(length)), wordsperpage(0), npages(0), dirbytes(0), pages(nullptr),
      allocfailed(false), owner(this), nbits(length < 0 ? 0 : length), lock(false)
{
    pagebytes = pagesize != 0 ? pagesize : nwords * 4;
    // A page holds at least one word: an empty vector with one page for the
    // whole length would otherwise divide by zero.
    if (pagebytes < 4) pagebytes = 4;
    wordsperpage = pagebytes / 4;
    npages = pagesfor(nwords, wordsperpage);
    dirbytes = npages * 8;
    pages = newdirectory(npages);
    if (pages == nullptr || lazy) return;
    for (uint64_t p = 0; p < npages; p++)
        pages[p] = makepage();
}

boolvect::~boolvect()
{
    freedirectory(pages, npages);
}

uint32_t *boolvect::makepage()
{
    void *page;
    if (usepagealloc) {
        page = memman::safemmap(pagebytes, pagename);
    } else {
        page = memman::getspace(pagebytes, pagename);
        if (page != nullptr && zeropages) memset(page, 0, pagebytes);
    }
    if (page == nullptr) allocfailed = true;
    return static_cast<uint32_t *>(page);
}

void boolvect::freepage(uint32_t *page)
{
    if (page == nullptr) return;
    if (usepagealloc)
        memman::safeunmap(page, pagebytes, pagename);
    else
        memman::freespace(page, pagebytes, pagename);
}

uint32_t **boolvect::newdirectory(uint64_t count)
{
    if (count == 0) return nullptr;
    auto **dir = static_cast<uint32_t **>(memman::getspace(count * 8, dirname));
    if (dir == nullptr) {
        allocfailed = true;
        return nullptr;
    }
    memset(dir, 0, count * 8);
    return dir;
}

void boolvect::freedirectory(uint32_t **dir, uint64_t count)
{
    if (dir == nullptr) return;
    for (uint64_t p = 0; p < count; p++)
        freepage(dir[p]);
    memman::freespace(dir, count * 8, dirname);
}

bool boolvect::haspage(uint64_t page) const
{
    return page < npages && owner->pages != nullptr && __atomic_load_n(&owner->pages[page], __ATOMIC_ACQUIRE);
}

uint32_t boolvect::wordat(uint64_t w) const
{
    uint64_t p = w / wordsperpage;
    if (p >= npages || owner->pages == nullptr) return 0;
    uint32_t *page = __atomic_load_n(&owner->pages[p], __ATOMIC_ACQUIRE);
    if (page == nullptr) return 0;
    return __atomic_load_n(&page[w % wordsperpage], __ATOMIC_RELAXED);
}

// Under lock when make is set.
uint32_t *boolvect::wordof(int index, bool make)
{
    if (index < 0) return nullptr;
    uint64_t w = (uint64_t)index / 32;
    uint64_t p = w / wordsperpage;
    if (p >= npages || owner->pages == nullptr) return nullptr;
    uint32_t *page = __atomic_load_n(&owner->pages[p], __ATOMIC_ACQUIRE);
    if (page == nullptr && make) {
        page = makepage();
        if (page == nullptr) return nullptr;
        __atomic_store_n(&owner->pages[p], page, __ATOMIC_RELEASE);
    }
    return page == nullptr ? nullptr : &page[w % wordsperpage];
}

bool boolvect::update(int index, bool value)
{
    uint32_t bit = 1u << ((unsigned)index % 32);
    lock.lock();
    uint32_t *word = wordof(index, value);
    bool was = false;
    if (word != nullptr) {
        uint32_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
        was = (old & bit) != 0;
        __atomic_store_n(word, value ? old | bit : old & ~bit, __ATOMIC_RELAXED);
    }
    lock.unlock();
    return was;
}

bool boolvect::set(int index)
{
    if (index >= nbits || index < 0) {
        output::printstdout("index=%d len=%d\n", index, nbits);
        debug::print("%s Exception index into vector=%d length of vector=%d", KP_FUNC, index, nbits);
    }
    // Beyond the last page (or negative) the page lies outside the directory.
    if (index < 0 || (uint64_t)index / 32 / wordsperpage >= npages) return false;
    return update(index, true);
}

bool boolvect::clear(int index)
{
    if (index < 0 || (uint64_t)index / 32 / wordsperpage >= npages) return false;
    return update(index, false);
}

bool boolvect::test(int index) const
{
    if (index < 0) return false;
    return (wordat((uint64_t)index / 32) >> ((unsigned)index % 32)) & 1;
}

int boolvect::findnext(bool value, int start, int count) const
{
    int64_t end = nbits;
    if (count != -1 && (int64_t)start + count < nbits) end = (int64_t)start + count;
    int64_t i = start < 0 ? 0 : start;
    uint32_t other = value ? 0 : 0xffffffffu;
    while (i < end) {
        if (i % 32 == 0 && wordat((uint64_t)i / 32) == other) {
            i += 32;
            continue;
        }
        if (test((int)i) == value) return (int)i;
        i++;
    }
    return -1;
}

int boolvect::findprev(bool value, int from) const
{
    int64_t i = from >= nbits ? (int64_t)nbits - 1 : from;
    uint32_t other = value ? 0 : 0xffffffffu;
    while (i >= 0) {
        if (i % 32 == 31 && wordat((uint64_t)i / 32) == other) {
            i -= 32;
            continue;
        }
        if (test((int)i) == value) return (int)i;
        i--;
    }
    return -1;
}

void boolvect::resize(int length)
{
    if (length < 0) length = 0;
    nbits = length;
    nwords = wordsfor(length);
    uint64_t count = pagesfor(nwords, wordsperpage);
    if (count == npages) return;
    uint32_t **dir = newdirectory(count);
    if (dir == nullptr && count != 0) {
        // Keep the old directory: the length is cut to what it covers.
        uint64_t covered = npages * wordsperpage * 32;
        if ((uint64_t)nbits > covered) nbits = (int)covered;
        nwords = wordsfor(nbits);
        return;
    }
    uint64_t keep = count < npages ? count : npages;
    for (uint64_t p = 0; p < keep; p++)
        dir[p] = pages[p];
    // Pages beyond the new end go back at once.
    for (uint64_t p = keep; p < npages; p++)
        freepage(pages[p]);
    if (!lazy)
        for (uint64_t p = keep; p < count; p++)
            dir[p] = makepage();
    if (pages != nullptr) memman::freespace(pages, npages * 8, dirname);
    pages = dir;
    npages = count;
    dirbytes = npages * 8;
}

int boolvect::load(const fileref &file)
{
    uint64_t words = file.size64() / 4;
    if (words > (uint64_t)INT_MAX / 32) return -1;
    freedirectory(pages, npages);
    nwords = words;
    npages = pagesfor(nwords, wordsperpage);
    dirbytes = npages * 8;
    pages = newdirectory(npages);
    nbits = (int)(nwords * 32);
    for (uint64_t p = 0; p < npages && pages != nullptr; p++) {
        uint64_t first = p * wordsperpage;
        uint64_t n = nwords - first < wordsperpage ? nwords - first : wordsperpage;
        fileref piece = file.slice64(first * 4, n * 4);
        ustring bytes;
        piece.getdata(bytes);
        if ((uint64_t)bytes.length() != n * 4) {
            allocfailed = true;
            break;
        }
        bool zero = true;
        for (int i = 0; i < bytes.length() && zero; i++)
            zero = bytes.c_str()[i] == 0;
        if (lazy && zero) continue;
        uint32_t *page = makepage();
        if (page == nullptr) break;
        if (!usepagealloc && !zeropages) memset(page, 0, pagebytes);
        memcpy(page, bytes.c_str(), n * 4);
        pages[p] = page;
    }
    return nbits;
}
