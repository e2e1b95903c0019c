// The builder of a dynamic (parentless) VHDX image around a source disk:
// header section, BAT, metadata and one payload block per block of the disk
// that holds data. Over a copy of the previous image (the fast copy-on-write
// mode) the blocks that image already holds keep their file offsets and the
// new ones go behind them.
//
// Used by the one thread that builds its image; the source and the previous
// image are borrowed and must outlive the built stream.
#pragma once

#include "agent/backup/vhdx/BbbPropertyStore.h"
#include "agent/backup/vhdx/Guid.h"
#include "agent/backup/vhdx/StreamBuilder.h"

#include <stdint.h>
#include <vector>

// The runs of whole blocks the allocated extents (ascending, not
// overlapping) touch, as {first block, block count}; empty extents skipped.
std::vector<Range<long, long>> VhdxBlockRuns(const std::vector<DiskExtent> &allocated, uint64_t blockSize);

class VHDxDynamicDiskBuilder : public StreamBuilder
{
  public:
    // previousImage null is the plain mode; otherwise the copy of the
    // previous image the new one is written over.
    VHDxDynamicDiskBuilder(SparseStream *source, uint32_t blockSize, uint64_t virtualDiskSize,
                           uint32_t chunkRatio, const Guid &imageGuid, Stream *previousImage);

    void CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents) override;

    // "BBB_VHDX_BAT_OFFSET" and "BBB_VHDX_BAT_LENGTH" once the image is laid out.
    const BbbPropertyStore &Properties() const { return properties; }

  private:
    void ReadPreviousBat(uint64_t batLength);

    SparseStream *source;              // the disk (may be null: an image without payload)
    uint32_t blockSize;                // always 2 MiB
    uint64_t virtualDiskSize;          // bytes of the disk
    uint32_t chunkRatio;               // 4 × the logical sector size
    Guid imageGuid;                    // the data-write GUID
    Stream *previousImage;             // the copy written over, or null
    std::vector<uint64_t> previousBat; // its BAT region, zero where unread
    BbbPropertyStore properties;       // the image's attributes
};
