// boolvect: a large vector of bits kept in pages, one bit per numbered item
// (for example the inode numbers met while reading a dump stream). Pages are
// made all at once or, when lazy, only when a bit in them is first set, so a
// sparse vector costs little memory; an absent page reads as all zero. Bit i
// lives in word i / 32 (page (i / 32) / wordsperpage) as the value 1 << (i % 32).
//
// Memory never throws here: a directory or page that cannot be had sets
// allocfailed and stays null. Indexes come from outside data: a negative one,
// or one past the last page, is refused by set, clear and test (false, nothing
// touched); one at or past the length but within the last page is reported by
// set and still served.
//
// Thread safety: set and clear serialise their read-modify-write (and the
// making of a page) under lock, so threads setting bits of one word lose
// nothing. test and the searches take no lock; resize, load and destruction
// need the vector to themselves.
#pragma once

#include "quillet/base/mtex.h"
#include "quillet/base/fileref.h"

#include <stdint.h>

class boolvect
{
  public:
    // dirtag and pagetag (kept, must outlive the vector) tag the directory and
    // the pages in the memory statistics; length in bits; zeropages clears
    // pooled pages when made; pagesize 0 means one page for the whole vector;
    // usepagealloc takes pages from the page allocator (always zero); lazy
    // makes pages on first set.
    boolvect(const char *dirtag, const char *pagetag, int length, bool zeropages, uint64_t pagesize,
             bool usepagealloc, bool lazy);
    // Returns the pages and the directory under the tags they were taken with.
    ~boolvect();
    boolvect(const boolvect &) = delete;
    boolvect &operator=(const boolvect &) = delete;

    // A new length; pages are added (unless lazy) or returned as the page count changes.
    void resize(int length);
    // Sets bit index; its previous value.
    bool set(int index);
    // Clears bit index; its previous value.
    bool clear(int index);
    // The bit; false when its page is absent.
    bool test(int index) const;
    // Lowest index from start whose bit equals value, within count bits
    // (-1: up to the length); -1 when there is none.
    int findnext(bool value, int start, int count) const;
    // Highest index not above from whose bit equals value; -1 when none.
    int findprev(bool value, int from) const;
    // Replaces the content by the 32-bit words held in file; the new length in
    // bits. A file of more words than a signed 32-bit bit count holds is
    // refused (-1, content unchanged).
    int load(const fileref &file);

    int length() const { return nbits; }
    bool failed() const { return allocfailed; }
    uint64_t pagecount() const { return npages; }
    uint64_t words() const { return nwords; }
    uint64_t wordsinpage() const { return wordsperpage; }
    // True when the page of word w exists.
    bool haspage(uint64_t page) const;

  private:
    // A new page (cleared as asked), or null with allocfailed set.
    uint32_t *makepage();
    void freepage(uint32_t *page);
    uint32_t **newdirectory(uint64_t count);
    void freedirectory(uint32_t **dir, uint64_t count);
    // The word holding bit index, making its page when make is set; null when
    // the page is absent (and not made) or the index lies outside the pages.
    uint32_t *wordof(int index, bool make);
    uint32_t wordat(uint64_t w) const;
    bool update(int index, bool value);

    const char *pagename;  // memory tag of the pages
    const char *dirname;   // memory tag of the page directory
    bool zeropages;        // clear pooled pages when made
    uint64_t pagebytes;    // bytes per page
    bool usepagealloc;     // pages from the page allocator
    bool lazy;             // pages on first set
    uint64_t nwords;       // 32-bit words the length needs
    uint64_t wordsperpage; // pagebytes / 4
    uint64_t npages;       // pages in the directory
    uint64_t dirbytes;     // npages x 8
    uint32_t **pages;      // the directory; null entries for absent pages
    bool allocfailed;      // a directory or page could not be had
    boolvect *owner;       // whose directory the bit operations use: this vector
    int nbits;             // length in bits
    mutable mtex lock;     // serialises set and clear
};
