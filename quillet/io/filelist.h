// filelist: a growable in-memory file object to which data is appended (the
// engine builds messages, key=value texts and XML output in one).
//
// Thread safety: every operation, appends and the inherited content
// operations alike, runs under the object's own (non-recursive) mutex, so one
// list may be shared between threads. Appending a list to itself is not allowed.
#pragma once

#include <pthread.h>

#include "quillet/io/filembase.h"

class filelist : public filembase {
public:
    // An empty list with room for capacity bytes (0 means 32768); it grows by
    // that step, or by half of the new size when geometric.
    filelist(uint32_t capacity, bool geometric);
    ~filelist() override;

    // "filelist(%d of %d)" with size and capacity.
    ustring desc() const override;
    // Writing past the end extends the size to off + n.
    void setslice(uint32_t off, uint32_t n, const void *src) override;
    // Appends n bytes (a null buf still raises the size by n).
    void append(const void *buf, uint32_t n) override;
    // Appends another object's content (nothing for an empty or empty-sized one).
    void append(const fileref &src) override;
    void lock() const override;
    void unlock() const override;

    uint32_t capacity() const { return (uint32_t)cap; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

private:
    // Raises the size by n, reallocating when it passes the capacity; mutex held.
    void grow(int32_t n);

    int32_t step;                  // growth step (the initial capacity)
    int32_t cap;                   // bytes in the buffer
    mutable pthread_mutex_t mutex; // error-checking; guards everything
    bool geometric;                // grow by half of the new size instead of by steps
};
