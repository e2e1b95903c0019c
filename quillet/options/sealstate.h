// sealstate: whether a backup is complete (0, "COMPLETE") or still in
// progress (1, "INPROGRESS"). A value made from any other number keeps an
// error text and the value 0.
//
// Thread safety: a plain value.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>

class sealstate
{
  public:
    static constexpr uint8_t complete = 0;
    static constexpr uint8_t inprogress = 1;

    sealstate() : value(complete) {}
    // 0 and 1 are kept; any other byte sets error ("Invalid seal state: %u")
    // and the value 0.
    explicit sealstate(uint8_t v);

    // "COMPLETE" for 0, "INPROGRESS" for 1, empty otherwise.
    static ustring text(uint8_t v);
    ustring text() const { return text(value); }
    // "COMPLETE" gives 0, "INPROGRESS" 1 (any letter case), with true; any
    // other text gives false and result 0.
    static bool parse(const ustring &text, uint8_t &result);
    // The names for help texts: "COMPLETE, INPROGRESS".
    static ustring names();

    ustring error; // empty when the value is valid
    uint8_t value; // 0 complete, 1 in progress
};
