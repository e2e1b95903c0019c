// Three composite or degenerate file objects:
//  filecat   - other file objects laid end to end without copying; the engine
//              builds messages and containers from pieces this way, and a
//              slice across pieces is made of slices of the pieces.
//  filenull  - a size and no content: reads deliver nothing, writes are
//              dropped, and it reports itself as a hole, so that writers such
//              as the stream file skip it as sparse space.
//  filecache - a small write-back cache of four 4096-byte pages in front of
//              another file object; dirty pages reach the source on eviction
//              or when the cache goes.
//
// Thread safety: filecat and filenull lock nothing (members protect
// themselves); filecache serialises every look-up and copy on its own mutex.
#pragma once

#include "quillet/base/mtex.h"
#include "quillet/base/filebase.h"
#include "quillet/base/fileref.h"

#include <vector>

class filecat : public filebase
{
  public:
    // Room for n members; size 0.
    explicit filecat(uint32_t n);
    ~filecat() override;

    // "filecat(offset=%s, size=%d data=[...])" with every member's desc.
    ustring desc() const override;
    // Graph: "cat %d %d" (size, members), colour "red", an edge to each member.
    void label(ustring &out) const override;
    void color(ustring &out) const override;
    void dotchildren(graphstate &state) const override;

    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    // Each member's content in order.
    void addtohash(lowhashimpl *ctx) const override;
    void getdata(void *dst) const override;
    void setdata(const void *src) override;
    void zeroall() override;
    // Ranges cut across the members; bytes outside every member are not touched.
    void getslice(uint32_t off, uint32_t n, void *dst) const override;
    void setslice(uint32_t off, uint32_t n, const void *src) override;
    void zeroslice(uint32_t off, uint32_t n) override;
    // The member holding off, asked at the offset inside it.
    unsigned char *dataptr(uint32_t off) override;
    uint32_t inmemorylength(uint32_t off) const override;
    bool iszero() const override { return false; }
    // A slice of one member when the range lies in one, else a new filecat.
    fileref slice(uint32_t off, uint32_t n) override;
    // A memory copy of n bytes becomes a member.
    void append(const void *buf, uint32_t n) override;
    // src becomes the last member; a concatenation is appended member by
    // member so concatenations stay flat; empty handles and sizes are skipped.
    void append(const fileref &src) override;
    uint32_t numchildren() const override { return (uint32_t)members.size(); }
    uint32_t numpieces() const override;
    // Member index (below numchildren; not checked).
    fileref getchild(uint32_t index) const override;
    bool piecesinmemory() const override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    struct member {
        fileref handle; // may be empty
        int32_t start;  // offset of its first byte in the concatenation
    };
    // Index of the member holding off (0 when none does).
    uint32_t find(uint32_t off) const;
    // The part of member m that lies in [off, off + n); empty when none.
    fileref overlap(const member &m, uint32_t off, uint32_t n) const;

    std::vector<member> members; // in order, contiguous from 0
};

class filenull : public filebase
{
  public:
    explicit filenull(uint32_t size);
    ~filenull() override;

    // "filenull".
    ustring desc() const override;
    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    unsigned char *dataptr(uint32_t) override { return emptybuffer(); }
    // Reads leave the caller's buffer as it was; writes are dropped.
    void addtohash(lowhashimpl *) const override {}
    void getdata(void *) const override {}
    void setdata(const void *) override {}
    void zeroall() override {}
    void getslice(uint32_t, uint32_t, void *) const override {}
    void setslice(uint32_t, uint32_t, const void *) override {}
    void zeroslice(uint32_t, uint32_t) override {}
    void setslice64(fileoffset, uint32_t, const void *) override {}
    void setslice64(fileoffset, const fileref &) override {}
    bool ishole() const override { return true; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

class filecache : public filebase
{
  public:
    // Caches source (may be empty: pages then start and stay unread).
    explicit filecache(const fileref &source);
    // Writes every dirty page back, then traces "filecache hits=%d misses=%d".
    ~filecache() override;

    // "filecache".
    ustring desc() const override;
    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    unsigned char *dataptr(uint32_t) override { return emptybuffer(); }
    void addtohash(lowhashimpl *) const override {}
    void getdata(void *) const override {}
    void setdata(const void *) override {}
    void zeroall() override {}
    void zeroslice(uint32_t, uint32_t) override {}
    // Copies through the pages, split at page boundaries.
    void getslice(uint32_t off, uint32_t n, void *dst) const override;
    void setslice(uint32_t off, uint32_t n, const void *src) override;

    uint32_t hitcount() const { return hits; }
    uint32_t misscount() const { return misses; }

    static const uint32_t pagesize = 4096;
    static const int pagecount = 4;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    struct page {
        unsigned char *buffer; // pagesize bytes ("filecachebuf")
        int32_t offset;        // cached page's offset, -1 when empty
        uint32_t stamp;        // last use (process-wide counter)
        bool dirty;            // holds bytes the source has not seen
    };
    // The buffer address for off, loading (and evicting) as needed. Mutex held.
    unsigned char *lookup(uint32_t off, bool dirty) const;

    mutable mtex mutex;
    fileref source;
    mutable page pages[pagecount];
    mutable uint32_t hits, misses;
};
