// filebase: the abstract engine file object, a run of bytes with a length that
// may live in memory or elsewhere. Code never holds one directly: it holds a
// fileref, the counted handle that shares the object and destroys it when the
// last holder lets go.
//
// Thread safety: the reference count is atomic; the content is not protected
// here (objects shared between threads lock inside themselves).
#pragma once

#include <stdint.h>

#include "quillet/base/countptr.h"

class fileref;
class ustring;

class filebase : public countptr {
public:
    filebase() : len(0) {}
    ~filebase() override;

    // One-line description of the object (class, size, what it stands on).
    virtual ustring desc() const = 0;
    // Length in bytes.
    virtual uint32_t size() const { return (uint32_t)len; }
    virtual uint64_t size64() const { return (uint64_t)(uint32_t)len; }
    // True when the whole content is addressable in memory in one piece.
    virtual bool isinmemory() const = 0;
    // Address of the first content byte; null when not in memory.
    virtual unsigned char *data() = 0;
    virtual const unsigned char *cdata() const = 0;
    // Copies the whole content into dst (size() bytes); nothing in the base.
    virtual void getdata(void *dst) const;
    // Overwrites the whole content from src.
    virtual void setdata(const void *src) = 0;
    // Copies n bytes at off out to dst.
    virtual void getslice(uint32_t off, uint32_t n, void *dst) const = 0;
    // Copies n bytes from src in at off.
    virtual void setslice(uint32_t off, uint32_t n, const void *src) = 0;
    // Appends n bytes; objects that cannot grow log
    // "filebase::append buf error desc=%s size=%d length=%d".
    virtual void append(const void *buf, uint32_t n);
    // Appends another object's content; objects that cannot grow log
    // "filebase::append fil error desc=%s size=%d".
    virtual void append(const fileref &src);

protected:
    int32_t len; // byte length, kept current by the subclasses
};
