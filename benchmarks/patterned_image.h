// The image the stream pump's benchmarks copy: a file of a repeating byte
// pattern whose "allocated" ranges are 6 MiB of every 8 MiB, starting 4 KiB
// into each 8 MiB.
#pragma once

#include "agent/backup/bbcapture/DiskExtent.h"

#include <fstream>
#include <stdint.h>
#include <string>
#include <vector>

namespace benchsupport
{

struct patterned_image {
    std::vector<DiskExtent> ranges; // the allocated ranges, in order
    uint64_t bytes = 0;             // their total length

    // Writes size bytes (a multiple of 1 MiB) to path.
    patterned_image(const std::string &path, uint64_t size)
    {
        const uint64_t mib = 1024 * 1024;
        std::string block(mib, '\0');
        for (size_t i = 0; i < block.size(); i++)
            block[i] = (char)(i * 7 + i / 4096);
        std::ofstream out(path, std::ios::binary);
        for (uint64_t n = 0; n < size; n += mib)
            out << block;
        for (uint64_t at = 0; at < size; at += 8 * mib) {
            ranges.push_back({at + 4096, 6 * mib, 0, 0});
            bytes += 6 * mib;
        }
    }
};

} // namespace benchsupport
