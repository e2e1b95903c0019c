// Names of the privilege bits of a session ticket.
#include "quillet/io/permissions.h"

// Walks a table of names and bits and appends the name of each set bit, with a comma before all
// but the first. The table's order, not the bit value, fixes the order of the text: 0x15 gives
// "enabled,read,superuser". Bits without an entry, such as 0x2, are dropped silently.
ustring permissions_totext(uint32_t bits)
{
    static const struct {
        const char *name;
        uint32_t bit;
    } names[] = {{"enabled", 0x1},
                 {"create", 0x8},
                 {"read", 0x10},
                 {"backup", 0x20},
                 {"access", 0x40},
                 {"move", 0x80},
                 {"delete", 0x100},
                 {"maint", 0x200},
                 {"manage", 0x400},
                 {"fullmanage", 0x800},
                 {"noticketrequired", 0x1000},
                 {"superuser", 0x4},
                 {"ignoreacls", 0x2000},
                 {"readdir", 0x4000},
                 {"mclogin", 0x8000},
                 {"opt1", 0x10000},
                 {"opt2", 0x20000}};
    ustring text;
    for (const auto &n : names) {
        if ((bits & n.bit) == 0) continue;
        if (!text.empty()) text.append(",");
        text.append(n.name);
    }
    return text;
}
