// The parity element record: construction, equality and the empty test.
#include "quillet/options/parityelem.h"

PARITYELEM::PARITYELEM() : ids{}, placemode(0), skind(0), pcount(0), pmax(MAXMEMBERS) {}

PARITYELEM::PARITYELEM(uint16_t max, uint8_t mode, uint8_t kind)
    : ids{}, placemode(mode), skind(kind), pcount(0), pmax(max)
{
}

bool PARITYELEM::operator==(const PARITYELEM &o) const
{
    if (placemode != o.placemode || skind != o.skind || pcount != o.pcount) return false;
    // A count beyond the record (an element that failed validation) compares
    // the eight ids there are.
    unsigned n = pcount < MAXMEMBERS ? pcount : (unsigned)MAXMEMBERS;
    for (unsigned i = 0; i < n; i++)
        if (ids[i] != o.ids[i]) return false;
    return true;
}
