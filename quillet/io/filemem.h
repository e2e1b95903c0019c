// filemem: an in-memory file object of fixed size that owns its buffer (the
// engine's ordinary buffer for messages, copies and scratch memory).
//
// Thread safety: none of its own; a caller that shares one serialises access.
#pragma once

#include "quillet/io/filembase.h"

class filemem : public filembase {
public:
    // A buffer of size bytes, content not initialised.
    explicit filemem(uint32_t size);
    ~filemem() override;

    // "filemem(%d)" with the size.
    ustring desc() const override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};
