// The metadata region of an image being built.

#include "agent/backup/vhdx/VhdxMetadataBuilder.h"

#include "agent/backup/vhdx/BuilderExtent.h"
#include "agent/backup/vhdx/VhdxZeroExtent.h"

#include <string.h>

VhdxMetadataBuilder::VhdxMetadataBuilder(int64_t regionOffset) : regionOffset(regionOffset) {}

uint64_t VhdxMetadataBuilder::ItemsLength() const
{
    VhdxParentLocator locator;
    locator.entries = parentLocator;
    return VhdxRoundUp(40 + (parentLocator.empty() ? 0 : locator.Length()), VHDX_MIB);
}

int64_t VhdxMetadataBuilder::MetadataLength() const
{
    return int64_t(VhdxRoundUp(ItemsLength() + VHDX_METADATA_ITEMS, VHDX_MIB));
}

void VhdxMetadataBuilder::CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents)
{
    VhdxParentLocator locator;
    locator.entries = parentLocator;
    bool hasParent = !parentLocator.empty();
    uint64_t itemsLength = ItemsLength();
    length = MetadataLength();

    // The extents own the buffers: the image builders drop this builder
    // once it has listed them, long before the image is read.
    uint8_t *table = new uint8_t[VHDX_SECTION_SIZE]();
    extents.push_back(new BuilderBufferExtent(regionOffset, int64_t(VHDX_SECTION_SIZE), table, 1));
    VhdxMetadataTable header;
    header.entryCount = hasParent ? 6 : 5;
    header.Serialize(table, 0);
    struct item {
        const wchar_t *guid;
        uint32_t at;
        uint32_t length;
        bool isVirtualDisk;
    };
    std::vector<item> list = {
        {VHDX_FILE_PARAMETERS_GUID, 0, 8, false},      {VHDX_VIRTUAL_DISK_SIZE_GUID, 8, 8, true},
        {VHDX_PAGE83_DATA_GUID, 16, 16, true},         {VHDX_LOGICAL_SECTOR_SIZE_GUID, 32, 4, true},
        {VHDX_PHYSICAL_SECTOR_SIZE_GUID, 36, 4, true},
    };
    if (hasParent) list.push_back({VHDX_PARENT_LOCATOR_GUID, 40, uint32_t(locator.Length()), false});
    for (size_t i = 0; i < list.size(); i++) {
        VhdxMetadataEntry entry;
        entry.itemGuid = VhdxGuidFromWString(list[i].guid);
        entry.offset = uint32_t(VHDX_METADATA_ITEMS) + list[i].at;
        entry.length = list[i].length;
        entry.isVirtualDisk = list[i].isVirtualDisk;
        entry.Serialize(table, 32 + 32 * i);
    }

    uint8_t *items = new uint8_t[itemsLength]();
    int64_t itemsAt = regionOffset + int64_t(VHDX_METADATA_ITEMS);
    extents.push_back(new BuilderBufferExtent(itemsAt, int64_t(itemsLength), items, 1));
    VhdxFileParameters parameters;
    parameters.blockSize = blockSize;
    parameters.leaveBlocksAllocated = leaveBlocksAllocated;
    parameters.hasParent = hasParent;
    parameters.Serialize(items, 0);
    VhdxPut64(items, 8, virtualDiskSize);
    memcpy(items + 16, &page83, sizeof page83);
    VhdxPut32(items, 32, logicalSectorSize);
    VhdxPut32(items, 36, physicalSectorSize);
    if (hasParent) locator.Serialize(items, 40);

    int64_t rest = itemsAt + int64_t(itemsLength);
    extents.push_back(new VhdxZeroExtent(rest, regionOffset + length - rest));
}
