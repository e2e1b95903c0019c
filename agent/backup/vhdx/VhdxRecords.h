// The on-disk records of a VHDX image as this system writes them: file type
// identifier, headers, region tables, metadata table and items, parent
// locator, with the CRC-32C the format checks them by, and the fixed layout
// values every image shares. Each record writes itself little-endian into a
// caller's buffer at a given offset; the caller's buffer must hold it.
//
// Plain values without locks. The logical sector size is one value per
// process, set before images are built and only read while they are.
#pragma once

#include "agent/backup/vhdx/Guid.h"

#include <map>
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

constexpr uint64_t VHDX_KIB = 1024;
constexpr uint64_t VHDX_MIB = 1024 * 1024;
constexpr uint32_t VHDX_BLOCK_SIZE = 2 * 1024 * 1024; // every image's payload block
constexpr uint64_t VHDX_SECTION_SIZE = 64 * 1024;     // identifier, header, region table copies
constexpr uint64_t VHDX_HEADER_CHECKED = 4 * 1024;    // bytes a header's checksum covers
constexpr uint64_t VHDX_LOG_OFFSET = VHDX_MIB;        // the (empty) log region
constexpr uint64_t VHDX_LOG_LENGTH = VHDX_MIB;
constexpr uint64_t VHDX_BAT_OFFSET = 2 * VHDX_MIB; // the block allocation table
constexpr uint64_t VHDX_REGION_TABLE_OFFSET = 3 * VHDX_SECTION_SIZE;
constexpr uint64_t VHDX_METADATA_ITEMS = VHDX_SECTION_SIZE; // items start this far into the region
constexpr uint64_t VHDX_SECTOR_BITMAP_SIZE = VHDX_MIB;      // one sector bitmap block per chunk

// BAT entry states this system writes.
constexpr uint32_t VHDX_BAT_STATE_FULLY_PRESENT = 6;     // dynamic payload, sector bitmap present
constexpr uint32_t VHDX_BAT_STATE_PARTIALLY_PRESENT = 7; // differencing payload

// Region and metadata item GUIDs as the format names them.
extern const wchar_t *const VHDX_BAT_REGION_GUID;
extern const wchar_t *const VHDX_METADATA_REGION_GUID;
extern const wchar_t *const VHDX_FILE_PARAMETERS_GUID;
extern const wchar_t *const VHDX_VIRTUAL_DISK_SIZE_GUID;
extern const wchar_t *const VHDX_PAGE83_DATA_GUID;
extern const wchar_t *const VHDX_LOGICAL_SECTOR_SIZE_GUID;
extern const wchar_t *const VHDX_PHYSICAL_SECTOR_SIZE_GUID;
extern const wchar_t *const VHDX_PARENT_LOCATOR_GUID;
extern const wchar_t *const VHDX_PARENT_LOCATOR_TYPE_GUID;

// The GUID a region or item GUID text names.
Guid VhdxGuidFromWString(const wchar_t *text);

// CRC-32C (Castagnoli, reflected, initial all ones, final complement).
uint32_t Crc32c(const uint8_t *bytes, size_t count);
// The CRC-32C register carried over bytes from crc, neither inverted on the way in nor out (the
// form ext4's metadata checksums chain).
uint32_t Crc32cUpdate(uint32_t crc, const uint8_t *bytes, size_t count);

// The logical (and physical) sector size of images built in this process:
// 512 unless set.
uint32_t GetVhdxLogicalSectorSize();
void SetVhdxLogicalSectorSize(uint32_t size);

// Little-endian stores and loads at buffer + offset.
void VhdxPut16(uint8_t *buffer, size_t offset, uint16_t value);
void VhdxPut32(uint8_t *buffer, size_t offset, uint32_t value);
void VhdxPut64(uint8_t *buffer, size_t offset, uint64_t value);
uint16_t VhdxGet16(const uint8_t *buffer, size_t offset);
uint32_t VhdxGet32(const uint8_t *buffer, size_t offset);
uint64_t VhdxGet64(const uint8_t *buffer, size_t offset);

// x raised to the next multiple of unit (a power of two).
constexpr uint64_t VhdxRoundUp(uint64_t x, uint64_t unit)
{
    return (x + unit - 1) & ~(unit - 1);
}

// The 64 KiB at offset 0: signature "vhdxfile" and the creator text.
struct VhdxFileIdentifier {
    std::wstring creator = L"Block Based Backup";
    void Serialize(uint8_t *buffer, size_t offset) const;
};

// One header copy; its checksum covers the first 4 KiB.
struct VhdxHeader {
    uint32_t checksum = 0;
    uint64_t sequenceNumber = 0;
    Guid fileWriteGuid{};
    Guid dataWriteGuid{};
    Guid logGuid{};
    uint16_t logVersion = 0;
    uint16_t version = 1;
    uint32_t logLength = uint32_t(VHDX_LOG_LENGTH);
    uint64_t logOffset = VHDX_LOG_OFFSET;

    VhdxHeader() = default;
    // A header with new file-write and data-write GUIDs, for a reader to fill.
    explicit VhdxHeader(uint64_t sequence);
    // The header read from its 4 KiB at buffer + offset (the signature is not checked).
    static VhdxHeader Parse(const uint8_t *buffer, size_t offset);
    // Writes the first 80 bytes; the caller zeroed the rest of the 64 KiB.
    void Serialize(uint8_t *buffer, size_t offset) const;
    // The CRC-32C of the 4 KiB form with the checksum field zero.
    uint32_t ComputeChecksum() const;
    // Whether the stored checksum is the computed one.
    bool IsChecksumValid() const;
};

// One region table entry: a region's GUID, file offset, length and whether
// a reader must know it.
struct VhdxRegionTableEntry {
    Guid guid{};
    uint64_t fileOffset = 0;
    uint32_t length = 0;
    uint32_t required = 1;
    void Serialize(uint8_t *buffer, size_t offset) const;
};

// A 64 KiB region table copy. Serialize writes the entries, then the header,
// then the checksum over the whole 64 KiB.
struct VhdxRegionTable {
    std::vector<VhdxRegionTableEntry> entries;
    void Serialize(uint8_t *buffer, size_t offset) const;
};

// The metadata table header (32 bytes).
struct VhdxMetadataTable {
    uint16_t entryCount = 0;
    void Serialize(uint8_t *buffer, size_t offset) const;
};

// One metadata table entry (32 bytes).
struct VhdxMetadataEntry {
    Guid itemGuid{};
    uint32_t offset = 0; // from the region start
    uint32_t length = 0;
    bool isUser = false;
    bool isVirtualDisk = false;
    bool isRequired = true;
    void Serialize(uint8_t *buffer, size_t offset) const;
};

// The file parameters item (8 bytes).
struct VhdxFileParameters {
    uint32_t blockSize = VHDX_BLOCK_SIZE;
    bool leaveBlocksAllocated = false;
    bool hasParent = false;
    void Serialize(uint8_t *buffer, size_t offset) const;
};

// One key/value entry of the parent locator (12 bytes).
struct VhdxParentLocatorEntry {
    uint32_t keyOffset = 0;
    uint32_t valueOffset = 0;
    uint16_t keyLength = 0;
    uint16_t valueLength = 0;
    void Serialize(uint8_t *buffer, size_t offset) const;
};

// The parent locator item: a 20-byte header, the entries in key order, then
// the keys and values as UTF-16LE without terminators.
struct VhdxParentLocator {
    std::map<std::wstring, std::wstring> entries;
    // 20 + 12 × n + the byte lengths of every key and value.
    uint64_t Length() const;
    void Serialize(uint8_t *buffer, size_t offset) const;
};

// Writes text as UTF-16LE (each character's low 16 bits) at buffer + offset;
// returns the bytes written.
size_t VhdxPutUtf16(uint8_t *buffer, size_t offset, const std::wstring &text);
