// Names of hash-code kinds.
#include "quillet/io/hashtype.h"

// Names the low three bits from a table and adds a directory mark: kind 9 gives "atomic (dir)".
ustring hashtype_text(uint8_t kind)
{
    static const char *const names[8] = {"encrypted", "atomic",  "rwheader", "empty",
                                         "extatomic", "recipe2", "recipe4",  "recipe8"};
    if (kind > 15) return ustring("unknown");
    ustring name(names[kind & 7]);
    if (kind & 8) name += " (dir)";
    return name;
}
