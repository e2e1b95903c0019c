// The kind of a hash code (its first byte): which kinds stand for composite
// data, directory recipes or plain (atomic) data, and the kind's name.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>

namespace hashtype
{
// The kind's low three bits are 3, 6 or 7.
inline bool iscomposite(uint8_t kind)
{
    uint8_t low = kind & 7;
    return low == 3 || low == 6 || low == 7;
}
inline bool isdirrecipe(uint8_t kind)
{
    return kind == 9;
}
// Kinds 0, 1, 4 and 9.
inline bool isatomicdata(uint8_t kind)
{
    return kind == 0 || kind == 1 || kind == 4 || kind == 9;
}
// Directory kinds: 9, 11, 14 and 15.
inline bool isdir(uint8_t kind)
{
    return kind == 9 || kind == 11 || kind == 14 || kind == 15;
}
} // namespace hashtype

// "encrypted", "atomic", "rwheader", "empty", "extatomic", "recipe2",
// "recipe4", "recipe8" for the low three bits, "unknown" for kinds above 15,
// with " (dir)" for directories (bit 8 set, as kind 9 is).
ustring hashtype_text(uint8_t kind);
