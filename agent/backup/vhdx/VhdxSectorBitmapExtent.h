// The 1 MiB sector bitmap block of one chunk of a differencing image: bit i
// set when sector i of the chunk was written by this image. The bitmap is
// computed from the source's extent list when the extent is opened, or
// supplied by the source, and released when it is closed.
//
// Used by the one thread that reads its image.
#pragma once

#include "agent/backup/bbcapture/Stream.h"
#include "agent/backup/vhdx/BuilderExtent.h"
#include "agent/backup/vhdx/MemoryStream.h"

#include <memory>
#include <stdint.h>

class VhdxSectorBitmapExtent : public BuilderExtent
{
  public:
    // A bitmap computed from source's extent list. resume is the builder's
    // position in that list, shared by the image's bitmaps (chunks are
    // opened in ascending order, so the walk stays linear).
    VhdxSectorBitmapExtent(int64_t fileOffset, uint32_t chunkIndex, uint32_t chunkRatio, uint32_t blockSize,
                           SparseStream *source, uint32_t *resume);
    // With mode non-zero the source supplies the bitmap (GetSectorBitmap).
    VhdxSectorBitmapExtent(int64_t fileOffset, uint32_t chunkIndex, uint32_t chunkRatio, uint32_t blockSize,
                           SparseStream *source, int mode, uint32_t *resume);

    void Open() override;
    int32_t Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count) override;
    void Close() override;

  private:
    void Compute(uint8_t *bitmap);

    uint32_t chunkIndex;                  // the chunk this bitmap covers
    uint32_t chunkRatio;                  // payload blocks per chunk
    uint32_t blockSize;                   // bytes of a payload block
    SparseStream *source;                 // the disk the image is made of (not owned)
    int mode;                             // 0 computed, otherwise supplied by the source
    uint32_t *resume;                     // the builder's resume index into the extent list
    std::unique_ptr<MemoryStream> stream; // over the 1 MiB bitmap, while open
};
