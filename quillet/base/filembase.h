// filembase: the common base of the file objects whose whole content sits in
// one byte buffer in memory (filemem, filememview, filelist). It answers every
// content operation by copying to and from that buffer, between lock and
// unlock, which do nothing here; a subclass shared between threads makes them
// real, and they are released also when an operation ends by an exception.
//
// Ranges are the caller's to keep within the content; one that is not is cut
// to the content and logged ("filembase::<op> range ..."), and bytes asked
// for beyond the end read as zero, so a wrong range never reaches other memory.
//
// Thread safety: as the subclass's lock and unlock make it (none here).
#pragma once

#include "quillet/base/filebase.h"

class filembase : public filebase {
public:
    filembase() : buf(nullptr) {}
    ~filembase() override;

    bool isinmemory() const override { return true; }
    unsigned char *data() override { return buf; }
    const unsigned char *cdata() const override { return buf; }
    // Feeds the buffer into the digest in one update.
    void addtohash(lowhashimpl *ctx) const override;
    void getdata(void *dst) const override;
    void setdata(const void *src) override;
    void zeroall() override;
    void getslice(uint32_t off, uint32_t n, void *dst) const override;
    void setslice(uint32_t off, uint32_t n, const void *src) override;
    void zeroslice(uint32_t off, uint32_t n) override;
    // data + off, without the lock (the shared empty buffer without data).
    unsigned char *dataptr(uint32_t off) override;
    // True when every byte is zero (true for an empty object).
    bool iszero() const override;

    // Serialise the content operations; nothing in this class.
    virtual void lock() const {}
    virtual void unlock() const {}

protected:
    // Holds the object's lock for one operation.
    class scope {
    public:
        explicit scope(const filembase *f) : f(f) { f->lock(); }
        ~scope() { f->unlock(); }
        scope(const scope &) = delete;
        scope &operator=(const scope &) = delete;

    private:
        const filembase *f; // the object locked
    };

    // The bytes of [off, off + n) that lie within the content; logs
    // "filembase::%s range offset=%u length=%u beyond size=%d" when it cuts.
    uint32_t within(const char *op, uint32_t off, uint32_t n) const;

    unsigned char *buf; // first content byte; null until a subclass sets it
};
