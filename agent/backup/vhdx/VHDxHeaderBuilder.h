// The first 1 MiB of an image: file type identifier, the two headers and
// the two region tables naming the BAT and metadata regions, then zeros.
//
// Used by the one thread that builds its image.
#pragma once

#include "agent/backup/vhdx/StreamBuilder.h"
#include "agent/backup/vhdx/VhdxRecords.h"

#include <stdint.h>
#include <vector>

class VHDxHeaderBuilder : public StreamBuilder
{
  public:
    VHDxHeaderBuilder(int64_t baseOffset, int64_t batOffset, int64_t batLength, int64_t metadataOffset,
                      int64_t metadataLength, const Guid &dataWriteGuid);

    // Length 1 MiB; appends the five 64 KiB sections and the zeros after them.
    void CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents) override;

  private:
    int64_t baseOffset;     // where the image starts (always 0)
    int64_t batOffset;      // file offset of the BAT region
    int64_t batLength;      // its length
    int64_t metadataOffset; // file offset of the metadata region
    int64_t metadataLength; // its length
    Guid dataWriteGuid;     // the image GUID
};
