// Feeds one fuzz input through a stream transform in blocks, as the chunker
// does, taking the ready output after every block; the number of output
// bytes and finish's answer come back.
#pragma once

#include "quillet/container/streamtransform.h"

#include <stddef.h>
#include <stdint.h>

namespace kpfuzz
{

inline uint64_t drivetransform(Streamtransform &t, const uint8_t *data, size_t size, size_t block, bool &ok)
{
    pStreambuffer b(new Streambuffer());
    uint64_t out = 0;
    if (block == 0) block = 1;
    for (size_t off = 0; off < size; off += block) {
        size_t n = size - off < block ? size - off : block;
        fileref piece;
        piece.create_filemem_copy(data + off, (uint32_t)n);
        t.feed(*b, piece);
        int64_t r = t.ready(*b);
        if (r > 0) out += t.takeready(*b, (uint32_t)r).size64();
        b->compact();
    }
    ok = t.finish(*b);
    int64_t r = t.ready(*b);
    if (r > 0) out += t.takeready(*b, (uint32_t)r).size64();
    return out;
}

} // namespace kpfuzz
