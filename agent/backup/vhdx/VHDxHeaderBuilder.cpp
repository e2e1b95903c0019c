// The header section of an image being built.

#include "agent/backup/vhdx/VHDxHeaderBuilder.h"

#include "agent/backup/vhdx/BuilderExtent.h"
#include "agent/backup/vhdx/VhdxZeroExtent.h"

#include <memory>
#include <string.h>

// Builds the first 1 MiB of an image as five section buffers and a run of zeros. CreateExtents
// writes the identifier, then two headers, then two copies of one region table, through a local
// helper that allocates a section and lists it. The offsets and lengths of both regions are fixed
// at construction, so the BAT and metadata must be laid out before.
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

    // Each section goes into the list as soon as it is made, so the list
    // (which Build frees on failure) always owns every buffer.
    auto section = [&](int64_t at) {
        // The trailing () zeroes the section, so the bytes a record does not fill are written as
        // zeros.
        std::unique_ptr<uint8_t[]> b(new uint8_t[VHDX_SECTION_SIZE]());
        extents.push_back(new BuilderBufferExtent(baseOffset + at, int64_t(VHDX_SECTION_SIZE), b.get(), 1));
        return b.release();
    };

    VhdxFileIdentifier().Serialize(section(0), 0);
    for (int copy = 0; copy < 2; copy++) {
        VhdxHeader h;
        // The copies get 12 and 13; a VHDX reader takes the valid header with the higher number as
        // the current one.
        h.sequenceNumber = 12 + copy;
        h.fileWriteGuid = fileWrite;
        h.dataWriteGuid = dataWriteGuid;
        // Computed last, since it has to cover the fields set above.
        h.checksum = h.ComputeChecksum();
        h.Serialize(section(int64_t((1 + copy) * VHDX_SECTION_SIZE)), 0);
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
    for (int copy = 0; copy < 2; copy++)
        table.Serialize(section(int64_t((3 + copy) * VHDX_SECTION_SIZE)), 0);
    // Five sections of 64 KiB end at 320 KiB, which leaves 704 KiB of zeros.
    extents.push_back(new VhdxZeroExtent(baseOffset + int64_t(5 * VHDX_SECTION_SIZE),
                                         int64_t(VHDX_MIB - 5 * VHDX_SECTION_SIZE)));
}
