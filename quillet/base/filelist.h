// filelist: a growable in-memory file object to which data is appended (the
// engine builds messages, key=value texts and XML output in one). It grows by
// whole steps of its initial capacity, or geometrically by half of the new
// size, so a run of small appends reallocates rarely. It never shrinks.
// Bytes that the size takes in without data (a write past the end, an append
// without a buffer) read as zero. A list holds at most 2147483647 bytes; an
// append or write beyond that throws std::length_error and changes nothing.
//
// Thread safety: every operation, appends and the inherited content
// operations alike, runs under the object's own error-checking (non-recursive)
// mutex, so one list may be shared between threads. A list made private skips
// the mutex: it belongs to the one thread that builds it and is never handed
// on (its content is copied out instead). Appending a list to itself is
// refused with a logged error.
#pragma once

#include "quillet/base/mtex.h"

#include <pthread.h>

#include "quillet/base/filembase.h"

class filelist : public filembase {
public:
    // An empty list with room for capacity bytes (0 means 32768); it grows by
    // that step, or by half of the new size when geometric.
    filelist(uint32_t capacity, bool geometric, bool isprivate = false);
    ~filelist() override;

    // "filelist(%d of %d)" with size and capacity.
    ustring desc() const override;
    // Writing past the end extends the size to off + n; the gap reads as zero.
    void setslice(uint32_t off, uint32_t n, const void *src) override;
    // Appends n bytes (a null buf still raises the size by n, with zeros).
    void append(const void *buf, uint32_t n) override;
    void append_u32(uint32_t v) override;
    void append_byte(uint8_t v) override;
    // Appends another object's content (nothing for an empty or empty-sized one).
    void append(const fileref &src) override;
    void lock() const override;
    void unlock() const override;

    uint32_t capacity() const { return (uint32_t)cap; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

private:
    // Raises the size by n, reallocating when it passes the capacity; returns
    // the old size. The mutex is held. Throws std::length_error (nothing
    // changed) when the size would pass the limit. The caller fills or zeroes
    // the bytes taken in.
    int32_t grow(uint32_t n);

    int32_t step;                  // growth step (the initial capacity)
    int32_t cap;                   // bytes in the buffer
    mutable mtex mutex; // error-checking; guards everything
    bool geometric;                // grow by half of the new size instead of by steps
    bool isprivate;                // one thread's own list: no locking
};
