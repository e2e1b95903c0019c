// The seal state of a backup and its texts.
#include "quillet/options/sealstate.h"

#include <strings.h>

sealstate::sealstate(uint8_t v) : value(v)
{
    if (v == complete || v == inprogress) return;
    error = ustring::sprintf("Invalid seal state: %u", (unsigned)v);
    value = complete;
}

ustring sealstate::text(uint8_t v)
{
    if (v == complete) return "COMPLETE";
    if (v == inprogress) return "INPROGRESS";
    return ustring();
}

bool sealstate::parse(const ustring &t, uint8_t &result)
{
    result = complete;
    if (strcasecmp(t.c_str(), "COMPLETE") == 0) return true;
    if (strcasecmp(t.c_str(), "INPROGRESS") == 0) {
        result = inprogress;
        return true;
    }
    return false;
}

ustring sealstate::names()
{
    return ustring::sprintf("COMPLETE, %s", "INPROGRESS");
}
