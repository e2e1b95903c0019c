// filememview: an in-memory file object over a buffer that somebody else owns
// (no copy is made). The buffer must outlive every handle of the view. The
// object comes from the pool as "filememview".
//
// Thread safety: none of its own; a caller that shares one serialises access.
#pragma once

#include "quillet/base/filembase.h"

class filememview : public filembase {
public:
    // A view of n bytes at buffer (may be null when n is 0).
    filememview(void *buffer, uint32_t n);
    ~filememview() override;

    // "filememview"; graph label "memview %d", colour "cyan".
    ustring desc() const override;
    void label(ustring &out) const override;
    void color(ustring &out) const override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};
