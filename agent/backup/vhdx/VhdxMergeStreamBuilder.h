// The builder of a merged dynamic image over a merge stream, in the
// table-only layout: the built stream holds the header section, the log,
// the BAT and the metadata, and the BAT already places every present block
// of the merged disk one after another behind the metadata, in ascending
// order; the merge stream's synthesis then writes that data region on the
// appliance block after block in the same order.
//
// Runs on its caller's thread; the merge stream is borrowed and must
// outlive the built stream.
#pragma once

#include "agent/backup/vhdx/BbbPropertyStore.h"
#include "agent/backup/vhdx/Guid.h"
#include "agent/backup/vhdx/StreamBuilder.h"

#include <stdint.h>

class VhdxMergeStream;

class VhdxMergeStreamBuilder : public StreamBuilder
{
  public:
    VhdxMergeStreamBuilder(VhdxMergeStream *mergeStream, uint32_t blockSize, int64_t virtualDiskSize,
                           uint32_t chunkRatio, uint32_t physicalSectorSize, uint32_t logicalSectorSize,
                           const Guid &imageGuid);

    // Chooses the table-only layout (the only one built).
    void SetTableOnly(int32_t flag) { tableOnly = flag; }
    // The image ends where its data region begins; the BAT places the merge stream's blocks there.
    void CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents) override;
    // Adds every narrow property to store; a key already there keeps its value.
    void CopyAttributes(BbbPropertyStore &store) const;

  private:
    VhdxMergeStream *mergeStream; // the source of the allocated extents (borrowed)
    uint32_t blockSize;           // of the image
    int64_t virtualDiskSize;      // bytes of the disk
    uint32_t chunkRatio;          // payload blocks per sector bitmap block
    uint32_t physicalSectorSize;  // as the metadata says
    uint32_t logicalSectorSize;   // as the metadata says
    Guid imageGuid;               // data-write GUID and "VHDX_GUID"
    BbbPropertyStore properties;  // the attributes CreateExtents records
    int32_t tableOnly = 0;        // 1 once the synthesis chose the layout
};
