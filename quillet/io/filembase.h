// filembase: the common base of the file objects whose whole content sits in
// one byte buffer in memory. It answers every content operation by copying to
// and from that buffer, between lock and unlock (which do nothing here; a
// subclass shared between threads makes them real).
#pragma once

#include "quillet/io/filebase.h"

class filembase : public filebase {
public:
    filembase() : buf(nullptr) {}
    ~filembase() override;

    bool isinmemory() const override { return true; }
    unsigned char *data() override { return buf; }
    const unsigned char *cdata() const override { return buf; }
    void getdata(void *dst) const override;
    void setdata(const void *src) override;
    void getslice(uint32_t off, uint32_t n, void *dst) const override;
    void setslice(uint32_t off, uint32_t n, const void *src) override;

    // Serialise the content operations; nothing in this class.
    virtual void lock() const {}
    virtual void unlock() const {}

protected:
    unsigned char *buf; // first content byte; null until a subclass sets it
};
