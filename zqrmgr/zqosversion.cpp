// Reader of the appliance's version text (outside bytes: the appliance sends it).
#include "zqrmgr/zqosversion.h"

#include <string.h>
#include <string>
#include <vector>

namespace
{

// Leading decimal digits of s as a number kept to its low 8 bits.
uint8_t low8(const std::string &s)
{
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = (v * 10 + (uint32_t)(c - '0')) & 0xFFFFu;
    }
    return (uint8_t)(v & 0xFF);
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        if (at == std::string::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

} // namespace

void parse_appliance_os_version(const char *text, zqr_version_record &rec)
{
    memset(&rec, 0, sizeof(rec));
    if (!text) return;
    std::string s(text, strnlen(text, 4096));
    static const std::string prefix = "Data target OS ";
    for (size_t at; (at = s.find(prefix)) != std::string::npos;)
        s.erase(at, prefix.size());
    // Product names differ between appliance releases ("Dovrel OS ..."), so
    // the numbers are the last word of the text, whatever precedes them.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    size_t space = s.find_last_of(" \t");
    if (space != std::string::npos) s.erase(0, space + 1);

    std::vector<std::string> fields = split(s, '.');
    if (fields.size() != 4) return;
    rec.major = low8(fields[0]);
    rec.minor = low8(fields[1]);
    rec.third = low8(fields[2]);
    std::vector<std::string> last = split(fields[3], '-');
    if (last.size() != 2) return;
    rec.fourth = low8(last[0]);
    size_t n = last[1].size() < sizeof(rec.build) - 1 ? last[1].size() : sizeof(rec.build) - 1;
    memcpy(rec.build, last[1].data(), n);
    rec.build[n] = 0;
}
