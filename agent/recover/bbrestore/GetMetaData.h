// The metadata items the recover program takes from each image of a chain
// it loads itself: the block size, whether the image has a parent, and the
// virtual disk size. One table entry is decoded at a time from a window of
// the metadata region that the loader read.
//
// Thread safety: no state; any thread may call it.
#pragma once

#include "agent/backup/vhdx/VhdxRecords.h"

#include <stdint.h>

class GetMetaData
{
  public:
    // Decodes the item that entry (its item GUID, compared without regard to case) names. items
    // holds itemsLength bytes of the metadata region read from region offset + bufferStart;
    // itemOffset is the entry's item offset within the region. Only the item that carries an
    // output writes it (has-parent 1 or 0); the others change nothing. An unknown GUID prints
    // "GetMetaData::did not match any items\n"; an item whose bytes lie outside items prints
    // "GetMetaData::item lies outside the metadata read\n" and is not taken.
    void did(const uint8_t *items, uint64_t itemsLength, uint64_t bufferStart, uint64_t itemOffset,
             const VhdxMetadataEntry &entry, uint64_t *virtualDiskSize, uint32_t *blockSize,
             uint32_t *hasParent);
};
