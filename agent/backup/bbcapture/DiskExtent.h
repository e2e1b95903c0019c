// The range record of every allocation list of the block-based path: a
// volume's used or changed ranges, an image's allocated ranges, the pieces a
// list is cut into. Its 24 bytes are also the record of the extent-list file.
#pragma once

#include <stdint.h>

// A plain range; copying copies all four fields.
struct DiskExtent {
    uint64_t offset = 0;     // first byte (image or stream coordinates, as the list says)
    uint64_t length = 0;     // number of bytes
    uint32_t inBase = 0;     // 1 when the range can be taken from the previous backup's image
    uint32_t blockIndex = 0; // with inBase 1: the previous image's payload block holding the range

    DiskExtent() = default;
    // A new range; both words 0.
    DiskExtent(uint64_t offset_, uint64_t length_) : offset(offset_), length(length_) {}
    // A new range with a value for the first word.
    DiskExtent(uint64_t offset_, uint64_t length_, uint32_t inBase_)
        : offset(offset_), length(length_), inBase(inBase_)
    {
    }
    // A new range with both words.
    DiskExtent(uint64_t offset_, uint64_t length_, uint32_t inBase_, uint32_t blockIndex_)
        : offset(offset_), length(length_), inBase(inBase_), blockIndex(blockIndex_)
    {
    }
    bool operator==(const DiskExtent &) const = default;
};

static_assert(sizeof(DiskExtent) == 24, "the extent-list file holds 24-byte records");
