// Texts, parsing and exceptions of the server identifiers.

#include "quillet/protocol/serverids.h"

#include "quillet/base/debug.h"

#include <string.h>

const tdatacenter tdatacenter::none;
const tnodeid tnodeid::none;
const tstripeid tstripeid::none;

namespace
{

// Non-empty and hexadecimal digits only. The texts here are short ids; a
// run of more digits than the type holds is still "hex" and is cut by the
// parse, as the server does.
bool allhex(const ustring &text)
{
    int n = text.length();
    if (n == 0) return false;
    const char *s = text.c_str();
    for (int i = 0; i < n; i++) {
        char c = s[i];
        bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
    }
    return true;
}

uint64_t hexvalue(const ustring &text)
{
    uint64_t v = 0;
    const char *s = text.c_str();
    for (int i = 0; i < text.length(); i++) {
        char c = s[i];
        unsigned d = c <= '9' ? (unsigned)(c - '0') : (unsigned)((c | 0x20) - 'a' + 10);
        v = v << 4 | d;
    }
    return v;
}

// Splits text at the first c; false when there is none.
bool splitfirst(const ustring &text, char c, ustring &left, ustring &right)
{
    int at = text.findchar(0, c);
    if (at < 0) return false;
    // Built from the bytes: substr treats a length of 0 as "to the end".
    left = ustring(text.c_str(), at);
    right = ustring(text.c_str() + at + 1, text.length() - at - 1);
    return true;
}

} // namespace

tdatacenter::tdatacenter(const ustring &text) : value_(0xFFFF)
{
    if (!allhex(text)) {
        debug::error("tdatacenter::tdatacenter bad image '%s'", text.c_str());
        return;
    }
    value_ = (uint16_t)hexvalue(text);
}

ustring tdatacenter::image() const
{
    if (isnone()) return ustring("(none)");
    return ustring::sprintf("%X", (unsigned)value_);
}

ustring tdatacenter::exception::text() const
{
    return ustring::sprintf("Bad datacenterid %s\n%s", value.image().c_str(), backtrace().c_str());
}

bool tnodeid::isvalidimage(const ustring &text)
{
    if (allhex(text)) return true;
    ustring left, right;
    if (!splitfirst(text, '.', left, right)) return false;
    return allhex(left) && allhex(right);
}

tnodeid::tnodeid(const ustring &text) : value_(0xFFFFFFFFu)
{
    if (text.empty()) return;
    if (!isvalidimage(text)) {
        debug::error("tnodeid::tnodeid bad image '%s'", text.c_str());
        return;
    }
    ustring left, right;
    if (splitfirst(text, '.', left, right)) {
        tdatacenter dc(left);
        value_ = (uint32_t)dc.value() * 65536u + (uint16_t)hexvalue(right);
        return;
    }
    value_ = (uint32_t)hexvalue(text);
}

ustring tnodeid::image() const
{
    if (isnone()) return ustring("(none)");
    return ustring::sprintf("%X.%X", (unsigned)(value_ >> 16), (unsigned)(value_ & 0xFFFF));
}

ustring tnodeid::exception::text() const
{
    return ustring::sprintf("Bad nodeid %s\n%s", value.image().c_str(), backtrace().c_str());
}

tstripeid tstripeid::make(uint16_t datacenter, uint16_t node, uint32_t stripe)
{
    return tstripeid(tdatacenter(datacenter), node, stripe);
}

tstripeid tstripeid::make(uint32_t node, uint32_t stripe)
{
    return tstripeid(tnodeid(node), stripe);
}

bool tstripeid::isvalidimage(const ustring &text)
{
    if (text.length() == 16 && allhex(text)) return true;
    ustring left, right;
    if (!splitfirst(text, '-', left, right)) return false;
    return tnodeid::isvalidimage(left) && allhex(right);
}

tstripeid::tstripeid(const ustring &text) : value_(0)
{
    if (text.empty()) return;
    if (text.length() == 16 && allhex(text)) {
        value_ = hexvalue(text.substr(0, 8)) << 32 | hexvalue(text.substr(8, 8));
        return;
    }
    ustring left, right;
    if (splitfirst(text, '-', left, right) && isvalidimage(text)) {
        value_ = (uint64_t)tnodeid(left).value() << 32 | (uint32_t)hexvalue(right);
        return;
    }
    debug::warning("tstripeid::tstripeid bad image '%s'", text.c_str());
}

void tstripeid::raise(tstripeid id)
{
    throw exception(id);
}

int32_t tstripeid::hash() const
{
    uint32_t w[4];
    for (int i = 0; i < 4; i++)
        w[i] = (uint32_t)(int32_t)(int16_t)(uint16_t)(value_ >> (16 * i));
    // Unsigned arithmetic wraps like the 32-bit sum it stands for.
    return (int32_t)(w[0] * 127u + w[1] * 119u + w[2] * 113u + w[3] * 109u);
}

ustring tstripeid::image() const
{
    if (isnone()) return ustring("(none)");
    return ustring::sprintf("%s-%X", nodeid().image().c_str(), (unsigned)stripe());
}

ustring tstripeid::exception::text() const
{
    return ustring::sprintf("Bad stripeid %s\n%s", value.image().c_str(), backtrace().c_str());
}

