// Text forms of the user identity record.
#include "quillet/base/useridentity.h"

#include "quillet/base/debug.h"
#include "quillet/base/privileges.h"

namespace
{

// The name is read only within its 32 bytes, terminated or not.
ustring nameof(const useridentity &r)
{
    size_t n = 0;
    while (n < sizeof r.username && r.username[n] != 0)
        n++;
    return ustring::sprintf("%.*s", (int)n, r.username);
}

ustring privline(const useridentity &r)
{
    ustring head = ustring::sprintf("username: %s,  domainid: %d", nameof(r).c_str(), r.domainid);
    return ustring::sprintf("%s,  privlevel: %#x\n", head.c_str(), r.privileges);
}

} // namespace

ustring useridentitytext(const useridentity &r)
{
    ustring head = ustring::sprintf("username: %s,  domainid: %d", nameof(r).c_str(), r.domainid);
    return ustring::sprintf("%s,  privilege: %s", head.c_str(), permissions_totext(r.privileges).c_str());
}

void useridentitydump(const useridentity &r)
{
    debug::print("%s", privline(r).c_str());
}

void useridentityprint(const useridentity &r, FILE *out)
{
    fputs(privline(r).c_str(), out);
}

bool badnamechar(const char *text)
{
    for (const unsigned char *p = (const unsigned char *)text; *p; p++)
        if (*p <= 44 || *p == '/' || (*p >= 58 && *p <= 64) || (*p >= 91 && *p <= 94)) return true;
    return false;
}
