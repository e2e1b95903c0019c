// Decoding of single metadata items for the recover program's chain loader.
#include "agent/recover/bbrestore/GetMetaData.h"

#include "agent/backup/vhdx/Guid.h"
#include "liblocal/kp_format.h"

namespace
{

enum Item { FILE_PARAMETERS, VIRTUAL_DISK_SIZE, IGNORED, UNKNOWN };

Item item_of(const VhdxMetadataEntry &entry)
{
    wchar_t text[GUID_TEXT_SIZE] = {};
    GuidToWString(&entry.itemGuid, text);
    if (WStrCaseCompare(text, VHDX_FILE_PARAMETERS_GUID) == 0) return FILE_PARAMETERS;
    if (WStrCaseCompare(text, VHDX_VIRTUAL_DISK_SIZE_GUID) == 0) return VIRTUAL_DISK_SIZE;
    for (const wchar_t *other : {VHDX_PAGE83_DATA_GUID, VHDX_LOGICAL_SECTOR_SIZE_GUID,
                                 VHDX_PHYSICAL_SECTOR_SIZE_GUID, VHDX_PARENT_LOCATOR_GUID})
        if (WStrCaseCompare(text, other) == 0) return IGNORED;
    return UNKNOWN;
}

} // namespace

void GetMetaData::did(const uint8_t *items, uint64_t itemsLength, uint64_t bufferStart, uint64_t itemOffset,
                      const VhdxMetadataEntry &entry, uint64_t *virtualDiskSize, uint32_t *blockSize,
                      uint32_t *hasParent)
{
    Item item = item_of(entry);
    if (item == UNKNOWN) {
        kp_printf("GetMetaData::did not match any items\n");
        return;
    }
    if (item == IGNORED) return;
    // Both items taken are 8 bytes; the offset comes from the image, so it is checked.
    if (items == nullptr || itemOffset < bufferStart || itemOffset - bufferStart > itemsLength ||
        itemsLength - (itemOffset - bufferStart) < 8) {
        kp_printf("GetMetaData::item lies outside the metadata read\n");
        return;
    }
    const uint8_t *at = items + (itemOffset - bufferStart);
    if (item == FILE_PARAMETERS) {
        if (blockSize != nullptr) *blockSize = VhdxGet32(at, 0);
        if (hasParent != nullptr) *hasParent = (VhdxGet32(at, 4) & 2) ? 1 : 0;
    } else if (virtualDiskSize != nullptr) {
        *virtualDiskSize = VhdxGet64(at, 0);
    }
}
