// PARITYELEM: the fixed-layout record in which the server protocol describes
// the parity group of a stripe: up to eight member stripe ids, where their
// parity is placed (placemode), the stripe kind of the group (skind), how
// many members are in use (pcount) and how many the group may hold (pmax).
// It is bytes 16 to 85 of the 160-byte stripe information image, so its
// layout is packed, 70 bytes, in host byte order (little-endian here):
//
//   0-63  eight 64-bit stripe ids    64 placemode   65 skind
//   66-67 pcount                     68-69 pmax
//
// Only the first pcount ids are members; the others carry no meaning and
// no operation looks at them. The group operations, the validation and the
// text forms live with the stripe information (quillet/protocol/stripeinfo.h).
//
// A plain value; const methods may be called from several threads.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct __attribute__((packed)) PARITYELEM {
    // One member position, read and written as a number (the record is
    // packed, so no plain reference to it can be had).
    class idref
    {
      public:
        explicit idref(unsigned char *at) : p(at) {}
        operator uint64_t() const
        {
            uint64_t v;
            __builtin_memcpy(&v, p, 8);
            return v;
        }
        idref &operator=(uint64_t v)
        {
            __builtin_memcpy(p, &v, 8);
            return *this;
        }
        idref &operator=(const idref &o) { return *this = (uint64_t)o; }

      private:
        unsigned char *p;
    };

    enum : uint16_t { MAXMEMBERS = 8 };

    // No members, placemode 0, stripe kind none, pmax 8.
    PARITYELEM();
    // No members, with the three values given.
    PARITYELEM(uint16_t pmax, uint8_t placemode, uint8_t skind);

    // Same placemode, skind and pcount, and the first pcount ids pair by pair.
    bool operator==(const PARITYELEM &o) const;
    bool operator!=(const PARITYELEM &o) const { return !(*this == o); }
    // The id at position index (0 .. 7; other indexes are taken modulo 8,
    // never outside the record).
    idref operator[](unsigned index)
    {
        return idref(reinterpret_cast<unsigned char *>(this) + (index % MAXMEMBERS) * 8);
    }
    uint64_t operator[](unsigned index) const { return ids[index % MAXMEMBERS]; }
    // skind none and pcount 0.
    bool isempty() const { return skind == 0 && pcount == 0; }
    // The range checks of the fields are parityelem::validate
    // (quillet/protocol/stripeinfo.h), which knows the kinds and modes.

    uint64_t ids[MAXMEMBERS]; // member stripe ids, in the order they were added
    uint8_t placemode;        // 0 .. 6
    uint8_t skind;            // stripe kind of the group, 0 .. 13
    uint16_t pcount;          // members in use
    uint16_t pmax;            // largest number of members, at most 8
};

static_assert(sizeof(PARITYELEM) == 70, "parity element image");
static_assert(offsetof(PARITYELEM, placemode) == 64 && offsetof(PARITYELEM, skind) == 65 &&
                  offsetof(PARITYELEM, pcount) == 66 && offsetof(PARITYELEM, pmax) == 68,
              "parity element offsets");
