// The retention types of a backup: parsing a list of names and the texts.
#include "quillet/options/retentiontypes.h"

retentiontypes::retentiontypes(const stringlist &list) : bits(0)
{
    static const struct {
        const char *name;
        uint8_t bit;
    } known[] = {
        {"none", none}, {"daily", daily}, {"weekly", weekly}, {"monthly", monthly}, {"yearly", yearly}};
    for (uint32_t i = 0; i < list.size(); i++) {
        bool found = false;
        for (const auto &k : known) {
            if (list[i] == k.name) {
                bits |= k.bit;
                found = true;
                break;
            }
        }
        if (found) continue;
        if (error.empty()) error = "Invalid retention type(s) specified: ";
        error += ustring::sprintf("\"%s\" ", list[i].c_str());
    }
}

ustring retentiontypes::text(uint8_t b)
{
    static const struct {
        const char *name;
        uint8_t bit;
    } order[] = {{"daily", daily}, {"weekly", weekly}, {"monthly", monthly}, {"yearly", yearly}};
    ustring out;
    for (const auto &k : order) {
        if ((b & k.bit) == 0) continue;
        if (!out.empty()) out.appendchar(',');
        out.append(k.name);
    }
    return out.empty() ? ustring("none") : out;
}

stringlist retentiontypes::names()
{
    return ustring("none,daily,weekly,monthly,yearly").tokenize(',');
}
