// Backup types and application-consistency types: numbers, names and the
// error texts of rejected values.
#include "quillet/options/backuptype.h"

namespace
{

// Maps backup type and consistency numbers to names and back through two fixed tables, in which
// the position of a row is its number. The constructors taking a number keep its low 8 bits, and
// lookups by name ignore case. A rejected constructor argument leaves kind at 0 and fills
// errortext. The static lookups accept any number and answer with a fallback above last, so the
// tables are not read past their end.
struct typenames {
    const char *name;    // stored and option name
    const char *display; // name shown in listings
};

// Rows must stay in number order: "level0_full" is 4 and "synthetic_full" is 7. Both display as
// "Full", so a display name cannot be turned back into a type.
const typenames backuptypes[] = {
    {"unknown", "Unknown"},
    {"incremental", "Incremental"},
    {"differential", "Differential"},
    {"generic", "Generic"},
    {"level0_full", "Full"},
    {"incremental_full", "Incremental+Full"},
    {"differential_full", "Differential+Full"},
    {"synthetic_full", "Full"},
    {"metadata", "Metadata"},
    {"co_incremental", "CO Incremental"},
    {"co_full", "CO Full"},
    {"co_incremental_full", "CO Incremental+Full"},
    {"co_incremental_co_full", "CO Incremental+CO Full"},
    {"incremental_co_full", "Incremental+CO Full"},
};
static_assert(sizeof backuptypes / sizeof backuptypes[0] == backuptype::last + 1, "one row per backup type");

const char *const consistencynames[] = {"not_available", "unknown", "app", "file", "crash"};
static_assert(sizeof consistencynames / sizeof consistencynames[0] == appconsistenttype::last + 1,
              "one name per consistency value");

} // namespace

// ---------------------------------------------------------------- backuptype

backuptype::backuptype(uint32_t number) : kind(0)
{
    // The mask comes before the range check: 260 (0x104) is taken as type 4, while 270 (0x10e) is
    // rejected as 14.
    uint32_t low = number & 0xff;
    if (low > last) {
        errortext = ustring::sprintf("Invalid backup type: %u", low);
        return;
    }
    kind = low;
}

backuptype::backuptype(const ustring &text) : kind(0)
{
    for (uint32_t i = 0; i <= last; i++) {
        if (text.equalnocase(ustring(backuptypes[i].name))) {
            kind = i;
            return;
        }
    }
    errortext = ustring::sprintf("Invalid backup type: %s", text.c_str());
}

ustring backuptype::name(uint32_t type)
{
    if (type > last) return ustring::sprintf("undefined(%u)", type);
    return ustring(backuptypes[type].name);
}

ustring backuptype::displayname(uint32_t type)
{
    return ustring(type > last ? "Unknown" : backuptypes[type].display);
}

// ---------------------------------------------------------------- appconsistenttype

appconsistenttype::appconsistenttype(uint32_t number) : kind(0)
{
    uint32_t low = number & 0xff;
    if (low > last) {
        errortext = ustring::sprintf("Invalid app-consistent type(s): %u", low);
        return;
    }
    kind = (uint8_t)low;
}

ustring appconsistenttype::text(uint32_t value)
{
    return value > last ? ustring() : ustring(consistencynames[value]);
}

ustring appconsistenttype::name(uint32_t value)
{
    // Out of range falls back to row 0, where text() gives an empty text.
    return ustring(consistencynames[value > last ? 0 : value]);
}

bool appconsistenttype::parse(const ustring &text, uint8_t &kind)
{
    for (uint32_t i = 0; i <= last; i++) {
        if (text.equalnocase(ustring(consistencynames[i]))) {
            kind = (uint8_t)i;
            return true;
        }
    }
    // kind is untouched here, so the caller must test the result before using it.
    return false;
}

ustring appconsistenttype::choices()
{
    // Starts at row 1: "not_available" is not offered as a choice, although parse accepts it.
    ustring r(consistencynames[1]);
    for (uint32_t i = 2; i <= last; i++) r += ustring::sprintf(", %s", consistencynames[i]);
    return r;
}
