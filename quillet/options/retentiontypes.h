// retentiontypes: the retention types of a backup as a set of bits: daily
// 0x01, weekly 0x02, monthly 0x04, yearly 0x08, none 0x10. Made from a list of
// names (exact, lower case) it keeps the words it did not recognise in an
// error text.
//
// Thread safety: a plain value.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"

#include <stdint.h>

class retentiontypes
{
  public:
    static constexpr uint8_t daily = 0x01;
    static constexpr uint8_t weekly = 0x02;
    static constexpr uint8_t monthly = 0x04;
    static constexpr uint8_t yearly = 0x08;
    static constexpr uint8_t none = 0x10;

    retentiontypes() : bits(0) {}
    explicit retentiontypes(uint8_t b) : bits(b) {}
    // The bits of the names in list; each unknown word goes to error
    // ("Invalid retention type(s) specified: " then "\"word\" " per word).
    explicit retentiontypes(const stringlist &list);

    // The names of the set bits among daily..yearly joined by commas, or
    // "none" when none of them is set.
    static ustring text(uint8_t b);
    ustring text() const { return text(bits); }
    // "none", "daily", "weekly", "monthly", "yearly".
    static stringlist names();

    ustring error; // empty when every name was recognised
    uint8_t bits;  // the retention types
};
