// The privilege set of a session ticket as text: the names of its set bits,
// comma-separated, in the fixed order of the ticket's privilege names.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>

// "enabled", "create", "read", "backup", "access", "move", "delete", "maint",
// "manage", "fullmanage", "noticketrequired", "superuser" (bit 0x4),
// "ignoreacls", "readdir", "mclogin", "opt1", "opt2" for the bits that are
// set; the empty text for none.
ustring permissions_totext(uint32_t bits);
