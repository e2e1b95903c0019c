// The VHDX records this system writes and reads, and their CRC-32C.

#include "agent/backup/vhdx/VhdxRecords.h"

#include <string.h>

const wchar_t *const VHDX_BAT_REGION_GUID = L"{2DC27766-F623-4200-9D64-115E9BFD4A08}";
const wchar_t *const VHDX_METADATA_REGION_GUID = L"{8B7CA206-4790-4B9A-B8FE-575F050F886E}";
const wchar_t *const VHDX_FILE_PARAMETERS_GUID = L"{CAA16737-FA36-4D43-B3B6-33F0AA44E76B}";
const wchar_t *const VHDX_VIRTUAL_DISK_SIZE_GUID = L"{2FA54224-CD1B-4876-B211-5DBED83BF4B8}";
const wchar_t *const VHDX_PAGE83_DATA_GUID = L"{BECA12AB-B2E6-4523-93EF-C309E000C746}";
const wchar_t *const VHDX_LOGICAL_SECTOR_SIZE_GUID = L"{8141BF1D-A96F-4709-BA47-F233A8FAAB5F}";
const wchar_t *const VHDX_PHYSICAL_SECTOR_SIZE_GUID = L"{CDA348C7-445D-4471-9CC9-E9885251C556}";
const wchar_t *const VHDX_PARENT_LOCATOR_GUID = L"{A8D35F2D-B30B-454D-ABF7-D3D84834AB0C}";
const wchar_t *const VHDX_PARENT_LOCATOR_TYPE_GUID = L"{B04AEFB7-D19E-4A81-B789-25B8E9445913}";

namespace
{

uint32_t logical_sector_size = 512;

struct crc_table {
    uint32_t entry[256];
    crc_table()
    {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            entry[i] = c;
        }
    }
};

const crc_table crc32c_table;

void put_guid(uint8_t *buffer, size_t offset, const Guid &guid)
{
    memcpy(buffer + offset, &guid, sizeof guid);
}

} // namespace

Guid VhdxGuidFromWString(const wchar_t *text)
{
    Guid guid{};
    GuidFromWString(text, &guid);
    return guid;
}

uint32_t Crc32cUpdate(uint32_t crc, const uint8_t *bytes, size_t count)
{
    for (size_t i = 0; i < count; i++)
        crc = crc32c_table.entry[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

uint32_t Crc32c(const uint8_t *bytes, size_t count)
{
    return ~Crc32cUpdate(0xFFFFFFFFu, bytes, count);
}

uint32_t GetVhdxLogicalSectorSize()
{
    return logical_sector_size;
}

void SetVhdxLogicalSectorSize(uint32_t size)
{
    logical_sector_size = size;
}

void VhdxPut16(uint8_t *buffer, size_t offset, uint16_t value)
{
    for (int i = 0; i < 2; i++)
        buffer[offset + i] = uint8_t(value >> (8 * i));
}

void VhdxPut32(uint8_t *buffer, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        buffer[offset + i] = uint8_t(value >> (8 * i));
}

void VhdxPut64(uint8_t *buffer, size_t offset, uint64_t value)
{
    for (int i = 0; i < 8; i++)
        buffer[offset + i] = uint8_t(value >> (8 * i));
}

uint16_t VhdxGet16(const uint8_t *buffer, size_t offset)
{
    return uint16_t(buffer[offset] | buffer[offset + 1] << 8);
}

uint32_t VhdxGet32(const uint8_t *buffer, size_t offset)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = v << 8 | buffer[offset + i];
    return v;
}

uint64_t VhdxGet64(const uint8_t *buffer, size_t offset)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | buffer[offset + i];
    return v;
}

size_t VhdxPutUtf16(uint8_t *buffer, size_t offset, const std::wstring &text)
{
    for (size_t i = 0; i < text.size(); i++)
        VhdxPut16(buffer, offset + 2 * i, uint16_t(text[i]));
    return 2 * text.size();
}

void VhdxFileIdentifier::Serialize(uint8_t *buffer, size_t offset) const
{
    memcpy(buffer + offset, "vhdxfile", 8);
    std::wstring text = creator.substr(0, 256);
    VhdxPutUtf16(buffer, offset + 8, text);
}

VhdxHeader::VhdxHeader(uint64_t sequence) : sequenceNumber(sequence)
{
    CreateGuid(&fileWriteGuid);
    CreateGuid(&dataWriteGuid);
}

VhdxHeader VhdxHeader::Parse(const uint8_t *buffer, size_t offset)
{
    const uint8_t *b = buffer + offset;
    VhdxHeader h;
    h.checksum = VhdxGet32(b, 4);
    h.sequenceNumber = VhdxGet64(b, 8);
    memcpy(&h.fileWriteGuid, b + 16, 16);
    memcpy(&h.dataWriteGuid, b + 32, 16);
    memcpy(&h.logGuid, b + 48, 16);
    h.logVersion = VhdxGet16(b, 64);
    h.version = VhdxGet16(b, 66);
    h.logLength = VhdxGet32(b, 68);
    h.logOffset = VhdxGet64(b, 72);
    return h;
}

void VhdxHeader::Serialize(uint8_t *buffer, size_t offset) const
{
    memcpy(buffer + offset, "head", 4);
    VhdxPut32(buffer, offset + 4, checksum);
    VhdxPut64(buffer, offset + 8, sequenceNumber);
    put_guid(buffer, offset + 16, fileWriteGuid);
    put_guid(buffer, offset + 32, dataWriteGuid);
    put_guid(buffer, offset + 48, logGuid);
    VhdxPut16(buffer, offset + 64, logVersion);
    VhdxPut16(buffer, offset + 66, version);
    VhdxPut32(buffer, offset + 68, logLength);
    VhdxPut64(buffer, offset + 72, logOffset);
}

uint32_t VhdxHeader::ComputeChecksum() const
{
    std::vector<uint8_t> form(VHDX_HEADER_CHECKED, 0);
    VhdxHeader copy = *this;
    copy.checksum = 0;
    copy.Serialize(form.data(), 0);
    return Crc32c(form.data(), form.size());
}

bool VhdxHeader::IsChecksumValid() const
{
    return ComputeChecksum() == checksum;
}

void VhdxRegionTableEntry::Serialize(uint8_t *buffer, size_t offset) const
{
    put_guid(buffer, offset, guid);
    VhdxPut64(buffer, offset + 16, fileOffset);
    VhdxPut32(buffer, offset + 24, length);
    VhdxPut32(buffer, offset + 28, required);
}

void VhdxRegionTable::Serialize(uint8_t *buffer, size_t offset) const
{
    for (size_t i = 0; i < entries.size(); i++)
        entries[i].Serialize(buffer, offset + 16 + 32 * i);
    memcpy(buffer + offset, "regi", 4);
    VhdxPut32(buffer, offset + 4, 0);
    VhdxPut32(buffer, offset + 8, uint32_t(entries.size()));
    VhdxPut32(buffer, offset + 12, 0);
    VhdxPut32(buffer, offset + 4, Crc32c(buffer + offset, VHDX_SECTION_SIZE));
}

void VhdxMetadataTable::Serialize(uint8_t *buffer, size_t offset) const
{
    memcpy(buffer + offset, "metadata", 8);
    VhdxPut16(buffer, offset + 8, 0);
    VhdxPut16(buffer, offset + 10, entryCount);
    memset(buffer + offset + 12, 0, 20);
}

void VhdxMetadataEntry::Serialize(uint8_t *buffer, size_t offset) const
{
    put_guid(buffer, offset, itemGuid);
    VhdxPut32(buffer, offset + 16, this->offset);
    VhdxPut32(buffer, offset + 20, length);
    VhdxPut32(buffer, offset + 24, (isUser ? 1u : 0u) | (isVirtualDisk ? 2u : 0u) | (isRequired ? 4u : 0u));
    VhdxPut32(buffer, offset + 28, 0);
}

void VhdxFileParameters::Serialize(uint8_t *buffer, size_t offset) const
{
    VhdxPut32(buffer, offset, blockSize);
    VhdxPut32(buffer, offset + 4, (leaveBlocksAllocated ? 1u : 0u) | (hasParent ? 2u : 0u));
}

void VhdxParentLocatorEntry::Serialize(uint8_t *buffer, size_t offset) const
{
    VhdxPut32(buffer, offset, keyOffset);
    VhdxPut32(buffer, offset + 4, valueOffset);
    VhdxPut16(buffer, offset + 8, keyLength);
    VhdxPut16(buffer, offset + 10, valueLength);
}

uint64_t VhdxParentLocator::Length() const
{
    uint64_t length = 20 + 12 * entries.size();
    for (const auto &entry : entries)
        length += 2 * (entry.first.size() + entry.second.size());
    return length;
}

void VhdxParentLocator::Serialize(uint8_t *buffer, size_t offset) const
{
    put_guid(buffer, offset, VhdxGuidFromWString(VHDX_PARENT_LOCATOR_TYPE_GUID));
    VhdxPut16(buffer, offset + 16, 0);
    VhdxPut16(buffer, offset + 18, uint16_t(entries.size()));
    size_t text = 20 + 12 * entries.size();
    size_t index = 0;
    for (const auto &entry : entries) {
        VhdxParentLocatorEntry e;
        e.keyOffset = uint32_t(text);
        e.keyLength = uint16_t(2 * entry.first.size());
        text += VhdxPutUtf16(buffer, offset + text, entry.first);
        e.valueOffset = uint32_t(text);
        e.valueLength = uint16_t(2 * entry.second.size());
        text += VhdxPutUtf16(buffer, offset + text, entry.second);
        e.Serialize(buffer, offset + 20 + 12 * index++);
    }
}
