// thashreference: a reference to a hashed object on the dedup server, its
// kind (hfs, persistent or user) and its 20-byte hashcode. 21 bytes, all
// zero for none. Text forms: "none", the long kind word ("hfs ",
// "persistent ", "user ") or the short letter (H, R, U) followed by the 40
// hexadecimal digits.
//
// Thread safety: a plain value.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"

#include <stdint.h>

#pragma pack(push, 1)
class thashreference
{
  public:
    enum : uint8_t { NONE = 0, HFS = 1, PERSISTENT = 2, USER = 3 };
    enum : uint32_t { SIZE = 21 };

    static const thashreference none;

    thashreference() : kind(NONE) {}
    thashreference(uint8_t k, const hashcode &h) : kind(k), hash(h) {}
    // Two blank-separated words ("persistent <hex>") or a letter and the
    // digits ("R<hex>"); anything else gives all zero.
    explicit thashreference(const ustring &text);

    void clear() { *this = thashreference(); }
    ustring image(bool longform = true) const;
    // The stripe kind of the index that holds the reference: 1, 4 or 7; 0
    // with "thashreference::indexkind unknown hash kind" for any other kind.
    int indexkind() const;
    // A counted 21-byte buffer holding the reference, and back (false unless
    // the buffer holds exactly 21 bytes).
    fileref tofileref() const;
    bool fromfileref(const fileref &f);

    bool operator==(const thashreference &o) const { return kind == o.kind && hash == o.hash; }

    uint8_t kind;
    hashcode hash;
};
#pragma pack(pop)
static_assert(sizeof(thashreference) == 21, "hash reference image");
