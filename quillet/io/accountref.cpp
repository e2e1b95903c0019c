// Account reference texts and their check digits.

#include "quillet/io/accountref.h"

#include <ctype.h>
#include <string.h>
#include <string>
#include <strings.h>

namespace
{

// Mixed in front of the digits so that check digits are not a plain digest of them.
const char CHECK_PREFIX[] = "acntref";
const size_t DIGITS = 40;
const size_t CHECKS = 8;

bool allhex(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!isxdigit((unsigned char)p[i])) return false;
    return true;
}

// The 8 check digits of 40 digits (read as given, lower case expected).
std::string checkdigits(const std::string &digits)
{
    // The digest covers the prefix and the 40 digits together, 47 bytes in all. Upper-case digits
    // would feed it other bytes, which is why accountref_hash_checked lowers them before asking.
    std::string fed = std::string(CHECK_PREFIX) + digits;
    hashcode d = lowhash_digest(fed.data(), (uint32_t)fed.size());
    return std::string(d.hexdigest().c_str()).substr(0, CHECKS);
}

std::string lower(const char *p, size_t n)
{
    std::string s(p, n);
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

} // namespace

bool isaccountref(const ustring &text)
{
    // The length test comes first because memcmp reads 4 bytes. "ref{}" passes with its 5 bytes,
    // so a true answer says nothing about what stands between the braces.
    return text.length() > 4 && memcmp(text.c_str(), "ref{", 4) == 0 &&
           text.c_str()[text.length() - 1] == '}';
}

ustring accountref(const hashcode &h)
{
    return ustring::sprintf("ref{%s}", h.hexdigest().c_str());
}

hashcode accountref_hash(const ustring &text)
{
    // The length must be 4 + 40 + 1 = 45, so a checked reference of 53 bytes is refused here;
    // allhex below then stays inside the text.
    if (text.length() != 4 + (int)DIGITS + 1 || !isaccountref(text)) return hashcode();
    if (!allhex(text.c_str() + 4, DIGITS)) return hashcode();
    return hashcode::fromhex(ustring(lower(text.c_str() + 4, DIGITS).c_str()));
}

ustring accountref_checked(const hashcode &h)
{
    std::string digits = h.hexdigest().c_str();
    return ustring::sprintf("ref{%s%s}", digits.c_str(), checkdigits(digits).c_str());
}

hashcode accountref_hash_checked(const ustring &text)
{
    // 4 + 40 + 8 + 1 = 53: the digits lie at 4 to 43, the check digits at 44 to 51 and the brace
    // at 52.
    const size_t whole = 4 + DIGITS + CHECKS + 1;
    if ((size_t)text.length() < whole) return hashcode();
    const char *t = text.c_str();
    if (strncasecmp(t, "ref{", 4) != 0 || t[whole - 1] != '}') return hashcode();
    if (!allhex(t + 4, DIGITS + CHECKS)) return hashcode();
    std::string digits = lower(t + 4, DIGITS);
    if (checkdigits(digits) != lower(t + 4 + DIGITS, CHECKS)) return hashcode();
    return hashcode::fromhex(ustring(digits.c_str()));
}
