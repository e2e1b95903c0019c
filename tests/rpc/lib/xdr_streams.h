// Streams shared by the message and record tests: a memory stream over bytes
// it owns, the same stream without the in-place window (so that the
// field-by-field paths run), and the helpers that build wire words.
#pragma once

#include "rpc/lib/xdr.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kptest
{

using bytes = std::vector<unsigned char>;

// A memory stream that may refuse to lend its buffer in place.
struct memstream {
    bytes data;
    XDR x;
    xdr_ops ops;
    memstream(bytes b, xdr_op op, bool window = true) : data(std::move(b))
    {
        __krzm_xdrmem_create(&x, data.data(), (unsigned int)data.size(), op);
        if (!window) {
            ops = *x.x_ops;
            ops.x_inline = [](XDR *, int) -> int32_t * { return nullptr; };
            x.x_ops = &ops;
        }
    }
    memstream(const memstream &) = delete;
    memstream &operator=(const memstream &) = delete;
    unsigned int pos() { return xdr_getpos(&x); }
};

// What fn writes into a stream of room bytes (with or without the window); empty and a failure when fn fails.
template <class F> bytes encode_with(F fn, bool window = true, size_t room = 1 << 18)
{
    memstream s(bytes(room), XDR_ENCODE, window);
    if (!fn(&s.x)) return {};
    s.data.resize(s.pos());
    return s.data;
}

inline bytes word(uint32_t v)
{
    return {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
}

inline bytes words(std::initializer_list<uint32_t> vs)
{
    bytes b;
    b.reserve(4 * vs.size());
    for (uint32_t v : vs) {
        bytes w = word(v);
        b.insert(b.end(), w.begin(), w.end());
    }
    return b;
}

inline bytes cat(bytes a, const bytes &b)
{
    a.reserve(a.size() + b.size());
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A counted block as peers send it: length word, the bytes, zero padding.
inline bytes counted(const std::string &text)
{
    bytes b = word((uint32_t)text.size());
    b.reserve(b.size() + text.size() + 3);
    b.insert(b.end(), text.begin(), text.end());
    while (b.size() % 4)
        b.push_back(0);
    return b;
}

} // namespace kptest
