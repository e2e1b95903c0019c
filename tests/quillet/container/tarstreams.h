// Tar streams built byte by byte as GNU tar lays them out: ustar headers with
// their checksum, data padded to the block, pax records. Shared by the
// parser's tests and the fuzz seeds.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

namespace kptest
{

// One 512-byte ustar header with its checksum.
inline std::string ustarheader(const std::string &name, char type, uint64_t size, const std::string &prefix = "",
                        const std::string &link = "")
{
    std::string b(512, '\0');
    auto put = [&](size_t off, const std::string &s) { b.replace(off, s.size(), s); };
    put(0, name);
    put(100, "0000644");
    put(108, "0001750");
    put(116, "0000144");
    char sz[13];
    snprintf(sz, sizeof sz, "%011llo", (unsigned long long)size);
    put(124, sz);
    put(136, "13700000000");
    b[156] = type;
    put(157, link);
    put(257, std::string("ustar\0"
                         "00",
                         8));
    put(345, prefix);
    put(148, "        ");
    unsigned sum = 0;
    for (unsigned char c : b)
        sum += c;
    char ck[8];
    snprintf(ck, sizeof ck, "%06o", sum);
    put(148, std::string(ck, 7));
    return b;
}

// Data padded with zeros to the next block.
inline std::string padded(const std::string &s)
{
    return s + std::string((512 - s.size() % 512) % 512, '\0');
}

// A pax record "length key=value\n", the length counting itself.
inline std::string paxline(const std::string &kv)
{
    size_t n = kv.size() + 3;
    std::string line = std::to_string(n) + " " + kv + "\n";
    if (line.size() != n) line = std::to_string(line.size()) + " " + kv + "\n";
    return line;
}

} // namespace kptest
