// The privilege bits of a session ticket and of a user identity, and their
// text form.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>

// The privilege set of a text: a comma list of names, each optionally
// prefixed by '+' (add, the default) or '-' (remove); a name that is not
// known makes the whole set empty.
uint32_t permissions_fromtext(const ustring &text);
// The names of the set bits, comma-separated, in the fixed order.
ustring permissions_totext(uint32_t permissions);
