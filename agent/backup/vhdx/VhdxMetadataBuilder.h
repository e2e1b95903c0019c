// The metadata region of an image: its 64 KiB table, the items (file
// parameters, virtual disk size, page 83 data, sector sizes and, for a
// differencing image, the parent locator) and zeros to whole MiB.
//
// Used by the one thread that builds its image.
#pragma once

#include "agent/backup/vhdx/StreamBuilder.h"
#include "agent/backup/vhdx/VhdxRecords.h"

#include <map>
#include <stdint.h>
#include <string>
#include <vector>

class VhdxMetadataBuilder : public StreamBuilder
{
  public:
    explicit VhdxMetadataBuilder(int64_t regionOffset);

    void SetLeaveBlocksAllocated(bool flag) { leaveBlocksAllocated = flag; }
    void SetBlockSize(uint32_t size) { blockSize = size; }
    void SetVirtualDiskSize(uint64_t size) { virtualDiskSize = size; }
    void SetSectorSizes(uint32_t logical, uint32_t physical)
    {
        logicalSectorSize = logical;
        physicalSectorSize = physical;
    }
    void SetPage83Guid(const Guid &guid) { page83 = guid; }
    // Entries of the parent locator; none means a dynamic image.
    void SetParentLocator(const std::map<std::wstring, std::wstring> &entries) { parentLocator = entries; }

    // Length = the metadata length; appends table, items and the zeros after them.
    void CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents) override;
    // The region's length as CreateExtents lays it out.
    int64_t MetadataLength() const;

  private:
    uint64_t ItemsLength() const;

    int64_t regionOffset;                               // file offset of the region
    uint32_t blockSize = VHDX_BLOCK_SIZE;               // payload block size
    uint64_t virtualDiskSize = 0;                       // bytes of the virtual disk
    uint32_t logicalSectorSize = 512;                   // logical sector size
    uint32_t physicalSectorSize = 512;                  // physical sector size
    Guid page83{};                                      // page 83 data
    bool leaveBlocksAllocated = false;                  // file parameters bit 0
    std::map<std::wstring, std::wstring> parentLocator; // parent locator entries, in key order
};
