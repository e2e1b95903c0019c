// The hand-checked ovqtar header shared by the writer's and the parser's
// tests: the writer must produce these bytes, the parser must read them back.
#pragma once

#include <stdio.h>
#include <string>

namespace kptest
{
// The 209 header bytes of the hand-checked entry: regular file "/a", 1000 bytes,
// mode 0100644, uid 1000, gid 100, mtime 0x5f000000, no attributes.
inline std::string fixture_block()
{
    std::string b(209, '\0');
    auto put = [&](size_t off, const std::string &s) { b.replace(off, s.size(), s); };
    put(0, std::string(" 100644\0", 8));                      // "%7lo" pads with a space
    put(8, "000003e8");                                       // uid hex, NUL falls on gid
    put(16, std::string("00000064\0", 9));                    // gid hex
    put(24, std::string(19, ' ') + std::string("1750\0", 5)); // 1000 in octal
    put(48, std::string("13700000000\0", 12));                // mtime octal
    put(68, "0");
    put(69, std::string("ovq\0", 4));
    put(73, "41");
    put(75, std::string("1000\0", 5));
    put(107, std::string("100\0", 4));
    put(139, std::string("      0\0", 8));
    put(147, std::string("      0\0", 8));
    put(155, std::string("    3\0", 6)); // "/a" and its NUL
    put(161, std::string("          0\0", 12));
    // checksum: bytes summed with the placeholder in place, by hand:
    int sum = 0;
    std::string withplace = b;
    withplace.replace(60, 8, std::string("     00\0", 8));
    for (unsigned char c : withplace)
        sum += (signed char)c;
    char text[9];
    snprintf(text, sizeof text, "%7o", sum & 0xffff);
    put(60, std::string(text, 8));
    return b;
}

} // namespace kptest
