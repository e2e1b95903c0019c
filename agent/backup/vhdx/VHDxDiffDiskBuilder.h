// The builder of a differencing VHDX image: the payload blocks of a disk
// that hold changed data, each chunk's blocks followed by the chunk's
// sector bitmap marking exactly the changed sectors, and a parent locator
// naming the image it lies over.
//
// Used by the one thread that builds its image; the source is borrowed and
// must outlive the built stream.
#pragma once

#include "agent/backup/vhdx/BbbPropertyStore.h"
#include "agent/backup/vhdx/Guid.h"
#include "agent/backup/vhdx/StreamBuilder.h"

#include <map>
#include <stdint.h>
#include <string>
#include <vector>

class VHDxDiffDiskBuilder : public StreamBuilder
{
  public:
    VHDxDiffDiskBuilder(SparseStream *source, uint32_t blockSize, uint64_t virtualDiskSize,
                        uint32_t chunkRatio, const std::map<std::wstring, std::wstring> &parentLocator,
                        const Guid &imageGuid);

    void CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents) override;

    // "BBB_VHDX_BAT_OFFSET" and "BBB_VHDX_BAT_LENGTH" once the image is laid out.
    const BbbPropertyStore &Properties() const { return properties; }

  private:
    SparseStream *source;                               // the disk with its changed ranges allocated
    uint32_t blockSize;                                 // always 2 MiB
    uint64_t virtualDiskSize;                           // bytes of the disk
    uint32_t chunkRatio;                                // 4 × the logical sector size
    std::map<std::wstring, std::wstring> parentLocator; // the parent locator entries
    Guid imageGuid;                                     // the data-write GUID
    BbbPropertyStore properties;                        // the image's attributes
    uint32_t resume = 0;                                // the sector bitmaps' place in the extent list
};
