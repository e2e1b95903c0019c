// Release numbers: parsing, comparison and text forms.
#include "quillet/base/versionnumber.h"

#include "quillet/base/ustringlist.h"

#include <ctype.h>
#include <string.h>

namespace
{

// letters followed by one or more decimal digits; digits gives the digits.
bool taggednumber(const ustring &part, const char *tag, ustring &digits)
{
    size_t n = strlen(tag);
    if ((size_t)part.length() <= n || strncmp(part.c_str(), tag, n) != 0) return false;
    digits = ustring(part.c_str() + n);
    return digits.isdigits();
}

} // namespace

versionnumber::versionnumber() : major(0), minor(0), service(0), build(0), suffixbuild(0), hotfix(0), suffix()
{
}

versionnumber::versionnumber(uint16_t ma, uint16_t mi, uint16_t se, uint16_t bu)
    : major(ma), minor(mi), service(se), build(bu), suffixbuild(0), hotfix(0), suffix()
{
}

versionnumber::versionnumber(const ustring &text) : versionnumber()
{
    if (text.empty()) return;
    stringlist parts = text.tokenize('_');
    if (parts.size() < 1 || parts.size() > 4) return;
    stringlist dash = parts[0].tokenize('-');
    if (dash.size() != 2) return;
    stringlist dots = dash[0].tokenize('.');
    if (dots.size() != 3) return;
    uint16_t n[4];
    if (dots[0].parseushort(n[0]) != 0 || dots[1].parseushort(n[1]) != 0 || dots[2].parseushort(n[2]) != 0 ||
        dash[1].parseushort(n[3]) != 0)
        return;
    uint16_t b = 0;
    uint32_t hf = 0;
    ustring tail;
    bool seenb = false, seenhf = false, seentext = false;
    for (uint32_t i = 1; i < parts.size(); i++) {
        const ustring &part = parts[i];
        ustring digits;
        if (taggednumber(part, "B", digits)) {
            if (digits.parseushort(b) != 0 || b == 0 || seenb || seenhf || seentext) return;
            seenb = true;
        } else if (taggednumber(part, "HF", digits)) {
            if (digits.length() > 10 || seenhf || seentext) return;
            unsigned long v = strtoul(digits.c_str(), nullptr, 10);
            if (v == 0 || v > 4294967295ul) return;
            hf = (uint32_t)v;
            seenhf = true;
        } else {
            if (part.empty() || part.length() > TEXTSIZE || seentext) return;
            for (int k = 0; k < part.length(); k++)
                if (!isalnum((unsigned char)part.c_str()[k])) return;
            tail = part;
            seentext = true;
        }
    }
    major = n[0];
    minor = n[1];
    service = n[2];
    build = n[3];
    suffixbuild = b;
    hotfix = hf;
    memcpy(suffix, tail.c_str(), (size_t)tail.length());
}

bool versionnumber::isset() const
{
    return (major != 0 || minor != 0) && build != 0;
}

bool versionnumber::operator==(const versionnumber &o) const
{
    return major == o.major && minor == o.minor && service == o.service && build == o.build &&
           suffixbuild == o.suffixbuild && hotfix == o.hotfix && memcmp(suffix, o.suffix, TEXTSIZE) == 0;
}

bool versionnumber::operator<(const versionnumber &o) const
{
    const uint16_t a[5] = {major, minor, service, build, suffixbuild};
    const uint16_t b[5] = {o.major, o.minor, o.service, o.build, o.suffixbuild};
    for (int i = 0; i < 5; i++)
        if (a[i] != b[i]) return a[i] < b[i];
    return false;
}

ustring versionnumber::basetext() const
{
    return ustring::sprintf("%hu.%hu.%hu-%hu", major, minor, service, build);
}

ustring versionnumber::text() const
{
    ustring t = basetext();
    if (suffixbuild != 0) t.append(ustring::sprintf("_B%hu", suffixbuild).c_str());
    if (hotfix != 0) t.append(ustring::sprintf("_HF%u", hotfix).c_str());
    if (suffix[0] != 0) t.append(ustring::sprintf("_%.*s", (int)TEXTSIZE, suffix).c_str());
    return t;
}

const char *versionnumber::releasetext(int index)
{
    static const char *const releases[10] = {"6.0.0-0",   "6.1.0-0",   "7.0.0-0",   "7.1.0-0",   "7.2.0-0",
                                             "6.0.100-0", "6.1.100-0", "7.0.100-0", "7.1.100-0", "7.2.100-0"};
    if (index < 1 || index > 10) return "x.x.x-x";
    return releases[index - 1];
}
