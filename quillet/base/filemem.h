// filemem: an in-memory file object of fixed size that owns its buffer (the
// engine's ordinary buffer for messages, packed forms, copies of other files
// and scratch memory). The object comes from the pool as "filemem", its
// buffer as "filememdata". A memory file holds at most 2147483647 bytes.
//
// Thread safety: none of its own; a caller that shares one serialises access.
#pragma once

#include "quillet/base/filembase.h"

class filemem : public filembase {
public:
    // A buffer of size bytes, content not initialised. Throws std::bad_alloc
    // when the memory manager has no such buffer or size is beyond the limit.
    explicit filemem(uint32_t size);
    // The same; with quiet, a buffer that cannot be had leaves data() null
    // (size still set) without a warning, instead of throwing.
    filemem(uint32_t size, bool quiet);
    // A copy of another object's content (size 0 for an empty handle).
    explicit filemem(const fileref &src);
    // The bytes of a NUL-terminated text without the NUL (null: size 0).
    explicit filemem(const char *text);
    // A copy of n bytes of src (src may be null when n is 0).
    filemem(const void *src, uint32_t n);
    ~filemem() override;

    // "filemem(%d)" with the size; graph label "mem %d", colour "cyan".
    ustring desc() const override;
    void label(ustring &out) const override;
    void color(ustring &out) const override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

private:
    // Takes a buffer of size bytes; quiet as in the constructor.
    void allocate(uint32_t size, bool quiet);

    uint32_t allocated; // bytes taken from the memory manager (0: none)
};
