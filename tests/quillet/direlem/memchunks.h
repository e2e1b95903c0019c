// Chunks of server-side directory data held in memory, by hash, for the
// directory-element iterator's tests and fuzz target.
#pragma once

#include "quillet/direlem/direlem_iter.h"

#include <map>
#include <string.h>
#include <string>
#include <utility>

namespace kptest
{

// The hash whose 20 bytes are all fill.
inline hashcode filledhash(unsigned char fill)
{
    unsigned char b[20];
    memset(b, fill, sizeof b);
    return hashcode(b);
}

struct memchunks : direlem_iter::chunkreader {
    std::map<hashcode, std::pair<uint8_t, fileref>> chunks;
    bool load(const hashcode &h, uint8_t &kind, fileref &data) override
    {
        auto it = chunks.find(h);
        if (it == chunks.end()) return false;
        kind = it->second.first;
        data = it->second.second;
        return true;
    }
    void add(const hashcode &h, uint8_t kind, const std::string &bytes)
    {
        fileref f;
        f.create_filemem_copy(bytes.data(), (uint32_t)bytes.size());
        chunks[h] = {kind, f};
    }
};

} // namespace kptest
