// The header section of an image being built.

#include "agent/backup/vhdx/VHDxHeaderBuilder.h"

#include "agent/backup/vhdx/BuilderExtent.h"
#include "agent/backup/vhdx/VhdxZeroExtent.h"

#include <string.h>

VHDxHeaderBuilder::VHDxHeaderBuilder(int64_t baseOffset, int64_t batOffset, int64_t batLength,
                                     int64_t metadataOffset, int64_t metadataLength,
                                     const Guid &dataWriteGuid)
    : baseOffset(baseOffset), batOffset(batOffset), batLength(batLength), metadataOffset(metadataOffset),
      metadataLength(metadataLength), dataWriteGuid(dataWriteGuid)
{
}

void VHDxHeaderBuilder::CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents)
{
    length = int64_t(VHDX_MIB);
    Guid fileWrite{};
    CreateGuid(&fileWrite);

    auto section = []() {
        uint8_t *b = new uint8_t[VHDX_SECTION_SIZE];
        memset(b, 0, VHDX_SECTION_SIZE);
        return b;
    };
    auto append = [&](int64_t at, uint8_t *buffer) {
        extents.push_back(new BuilderBufferExtent(baseOffset + at, int64_t(VHDX_SECTION_SIZE), buffer, 1));
    };

    uint8_t *identifier = section();
    VhdxFileIdentifier().Serialize(identifier, 0);
    uint8_t *headers[2];
    for (int copy = 0; copy < 2; copy++) {
        VhdxHeader h;
        h.sequenceNumber = 12 + copy;
        h.fileWriteGuid = fileWrite;
        h.dataWriteGuid = dataWriteGuid;
        h.checksum = h.ComputeChecksum();
        headers[copy] = section();
        h.Serialize(headers[copy], 0);
    }
    VhdxRegionTable table;
    VhdxRegionTableEntry bat, metadata;
    bat.guid = VhdxGuidFromWString(VHDX_BAT_REGION_GUID);
    bat.fileOffset = uint64_t(batOffset);
    bat.length = uint32_t(batLength);
    metadata.guid = VhdxGuidFromWString(VHDX_METADATA_REGION_GUID);
    metadata.fileOffset = uint64_t(metadataOffset);
    metadata.length = uint32_t(metadataLength);
    table.entries = {bat, metadata};
    uint8_t *regions[2];
    for (int copy = 0; copy < 2; copy++) {
        regions[copy] = section();
        table.Serialize(regions[copy], 0);
    }

    append(0, identifier);
    append(int64_t(VHDX_SECTION_SIZE), headers[0]);
    append(int64_t(2 * VHDX_SECTION_SIZE), headers[1]);
    append(int64_t(3 * VHDX_SECTION_SIZE), regions[0]);
    append(int64_t(4 * VHDX_SECTION_SIZE), regions[1]);
    extents.push_back(new VhdxZeroExtent(baseOffset + int64_t(5 * VHDX_SECTION_SIZE),
                                         int64_t(VHDX_MIB - 5 * VHDX_SECTION_SIZE)));
}
