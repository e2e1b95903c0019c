// filezero: a file object of a given length whose content reads as zero bytes
// and which stores nothing. It stands for runs of zeros (sparse regions, zero
// chunks) without allocating them: readers get zeros, writes are dropped, a
// slice of it is another zero file, and code that cares asks isfilezero() and
// skips the data. Made by fileref::create_filezero; pool class "filezero".
//
// Thread safety: it has no state to change; any thread may use it.
#pragma once

#include "quillet/base/filebase.h"

class filezero : public filebase {
public:
    explicit filezero(uint32_t size);
    ~filezero() override;

    // "filezero(%d)"; graph label "zero %d", colour "green".
    ustring desc() const override;
    void label(ustring &out) const override;
    void color(ustring &out) const override;

    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    // Feeds size() zero bytes.
    void addtohash(lowhashimpl *ctx) const override;
    void getdata(void *dst) const override;
    void setdata(const void *) override {}
    void zeroall() override {}
    void getslice(uint32_t off, uint32_t n, void *dst) const override;
    void setslice(uint32_t, uint32_t, const void *) override {}
    void zeroslice(uint32_t, uint32_t) override {}
    // The address of one shared zero byte, whatever the offset; only that
    // byte may be read through it.
    unsigned char *dataptr(uint32_t off) override;
    bool iszero() const override { return true; }
    bool isfilezero() const override { return true; }
    // A new zero file of n bytes (the offset does not matter).
    fileref slice(uint32_t off, uint32_t n) override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};
