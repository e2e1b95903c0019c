// FileIdBothDirectoryInformation entries as a server writes them, for the
// tests of the SMB batch parser and its helpers.
#pragma once

#include <stdint.h>
#include <string>

namespace smbtest
{

// Windows file time of 1000 s after the epoch, plus at (the field's offset) units of 100 ns.
inline uint64_t filetime(size_t at)
{
    return 116444736000000000ULL + 10000000ULL * 1000 + at;
}

inline void put32(std::string &e, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        e[at + i] = (char)(v >> (8 * i));
}

inline void put64(std::string &e, size_t at, uint64_t v)
{
    put32(e, at, (uint32_t)v);
    put32(e, at + 4, (uint32_t)(v >> 32));
}

// One entry named name (ASCII), padded to 8 bytes; its next-entry offset is
// its own length, or 0 when last.
inline std::string entry(const std::string &name, uint32_t attr, uint64_t size, uint64_t alloc,
                         uint64_t fileid, uint8_t shortlen = 0, bool last = false)
{
    std::string e(104, '\0');
    for (size_t at : {8, 16, 24, 32})
        put64(e, at, filetime(at));
    put64(e, 40, size);
    put64(e, 48, alloc);
    put32(e, 56, attr);
    put32(e, 60, (uint32_t)name.size() * 2);
    e[68] = (char)shortlen;
    put64(e, 96, fileid);
    for (char c : name) {
        e.push_back(c);
        e.push_back(0);
    }
    while (e.size() % 8 != 0)
        e.push_back(0);
    put32(e, 0, last ? 0 : (uint32_t)e.size());
    return e;
}

} // namespace smbtest
