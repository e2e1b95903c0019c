// Record fixtures shared by the libtirpc side and our peer: plain values only,
// so that each side builds its own records from them.
#pragma once

#include <stdint.h>

namespace ssfix
{

struct fixture {
    unsigned long magic;
    uint64_t id, size;
    int64_t savetime;
    uint32_t appid;
    const char *name;
    const char *fid; /* may hold any bytes; fid_len of them */
    unsigned fid_len;
    int modules;          /* module records: 0 none, else that many */
    const char *mod_name; /* name of every module record, or null */
    uint32_t catype;
    const char *cattr;
    unsigned cattr_len;
};

inline const fixture fixtures[] = {
    {0x03175803UL, 0x123456789ull, 4096, 1700000000, 1, "/data/file", "fid", 3, 2, "/data", 2, "cattr", 5},
    {0x03175803UL, 0, 0, -5, 7, "", "", 0, 0, nullptr, 0, "", 0},
    {0x03175800UL, 0x89abcdefull, 12, 1700000001, 3, "/x y", "\0\1\2\3\4", 5, 1, nullptr, 1, "abc", 3},
    {0x09265900UL, 0x1234, 0x5678, 1700000002, 1, "/opaque/1", "id", 2, 3, "n", 5, "attrs!", 6},
    {0x09265904UL, 0x100000001ull, 0x200000002ull, 1700000003, 1, "/opaque/4", "", 0, 1, "/m", 0, "", 0},
};
inline const int count = sizeof fixtures / sizeof fixtures[0];

} // namespace ssfix
