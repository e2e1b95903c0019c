// The texts of the privilege bits that session tickets and user identities carry.
#include "quillet/base/privileges.h"

#include "quillet/base/ustringlist.h"

#include <strings.h>

namespace
{

struct privilege {
    const char *name; // the name in texts
    uint32_t parsed;  // what the name adds when read
    uint32_t written; // the bit that writes the name; 0 for input-only names
};

// In the order the text form lists them.
const privilege privileges[] = {
    {"enabled", 0x1, 0x1},
    {"create", 0x8, 0x8},
    {"read", 0x10, 0x10},
    {"backup", 0x20, 0x20},
    {"access", 0x40, 0x40},
    {"move", 0x80, 0x80},
    {"delete", 0x100, 0x100},
    {"maint", 0x200, 0x200},
    {"manage", 0x400, 0x400},
    {"fullmanage", 0x800, 0x800},
    {"noticketrequired", 0x1000, 0x1000},
    {"superuser", 0xFFFFFFFFu, 0x4},
    {"ignoreacls", 0x2000, 0x2000},
    {"readdir", 0x4000, 0x4000},
    {"mclogin", 0x8000, 0x8000},
    {"opt1", 0x10000, 0x10000},
    {"opt2", 0x20000, 0x20000},
    {"admin", 0x11F9, 0},
    {"backuponly", 0x1021, 0},
    {"readonly", 0x1011, 0},
};

} // namespace

uint32_t permissions_fromtext(const ustring &text)
{
    uint32_t set = 0;
    if (text.empty()) return 0;
    for (const ustring &piece : text.tokenize(',').tovector()) {
        bool remove = piece.first() == '-';
        ustring name = piece.first() == '-' || piece.first() == '+' ? piece.substr(1) : piece;
        if (piece.length() == 1 && (remove || piece.first() == '+')) name = ustring();
        const privilege *found = nullptr;
        for (const privilege &p : privileges)
            if (strcasecmp(p.name, name.c_str()) == 0) {
                found = &p;
                break;
            }
        if (found == nullptr) return 0;
        if (remove)
            set &= ~found->parsed;
        else
            set |= found->parsed;
    }
    return set;
}

ustring permissions_totext(uint32_t permissions)
{
    ustring out;
    for (const privilege &p : privileges) {
        if (p.written == 0 || (permissions & p.written) == 0) continue;
        if (!out.empty()) out.appendchar(',');
        out.append(p.name);
    }
    return out;
}
