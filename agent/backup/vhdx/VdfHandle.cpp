// The VHDX file reader and its lookups.

#include "agent/backup/vhdx/VdfHandle.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/bbcapture/KpStream.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_structext.h"

#include <algorithm>
#include <errno.h>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Opens a VHDX file for reading and answers where a virtual disk offset lies in it. Both open
// functions set the stream and file length, let GetVdfType probe the signature, and then have
// read_structures load the metadata and after it the BAT into the handle. The lookups work from
// that loaded table alone and do no I/O. Lengths, counts and offsets taken from the file are
// checked against the file or region before they are used. Inside, a refusal is an exception,
// which read_structures turns into a posted message and a null handle.
const char *const INVALID_PROPERTY = "Found invalid VHDx property value.\n";
const char *const INVALID_BAT = "Found invalid vhdx bat properties.\n";
const char *const DAMAGED_BAT = "a block of the vhdx bat lies outside the file, the image is damaged";

constexpr uint64_t TYPE_PROBE = 512;             // bytes read to tell the file type
constexpr uint64_t METADATA_ITEM_MAX = VHDX_MIB; // the format's largest metadata item
// 64 TiB, the largest virtual disk the VHDX format allows.
constexpr uint64_t VIRTUAL_SIZE_MAX = uint64_t(64) << 40;
constexpr uint32_t BAT_SLICE = 256 * 1024;     // bytes of one BAT read
constexpr size_t LOCATOR_TEXT_MAX = 12 * 1024; // bytes of one parent locator key or value

// Reads count bytes at offset of the handle's file, all of which must lie
// inside the file; throws with why otherwise.
void read_exact(VdfHandle *h, uint64_t offset, uint8_t *buffer, uint64_t count, const char *why)
{
    VdfReadExact(h->stream, h->fileLength, offset, buffer, count, BAT_SLICE, why);
}

// The first region table entry of the given region, or false.
bool find_region(VdfHandle *h, const wchar_t *region, uint64_t *offset, uint32_t *length)
{
    std::vector<uint8_t> table(VHDX_SECTION_SIZE);
    read_exact(h, VHDX_REGION_TABLE_OFFSET, table.data(), table.size(), INVALID_PROPERTY);
    uint32_t count = VhdxGet32(table.data(), 8);
    // The count comes from the file and bounds the loop, so it must fit the section: (65536 - 16)
    // / 32 = 2047 entries.
    if (count > (VHDX_SECTION_SIZE - 16) / 32) throw std::runtime_error(INVALID_PROPERTY);
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *entry = table.data() + 16 + 32 * i;
        if (VdfGuidIs(entry, region)) {
            *offset = VhdxGet64(entry, 16);
            *length = VhdxGet32(entry, 24);
            return true;
        }
    }
    return false;
}

// Turns each little-endian 16 bit unit into one wchar_t. An odd last byte is dropped: a length of
// 5 gives two characters.
std::wstring utf16_text(const uint8_t *bytes, size_t length)
{
    std::wstring text;
    for (size_t i = 0; i + 1 < length; i += 2)
        text.push_back(wchar_t(VhdxGet16(bytes, i)));
    return text;
}

// Looks for the relative_path key in a parent locator item: a 20 byte head with the entry count at
// byte 18, then 12 byte entries that point to key and value by offset from the item's start. A
// count that does not fit the item refuses the file, whereas a bad key or value only skips its
// entry and may leave parentFound unset. If the key occurs twice, the later value stays.
void read_parent_locator(VdfHandle *h, const std::vector<uint8_t> &item)
{
    if (item.size() < 20) throw std::runtime_error(INVALID_PROPERTY);
    uint16_t count = VhdxGet16(item.data(), 18);
    if (20 + 12 * uint64_t(count) > item.size()) throw std::runtime_error(INVALID_PROPERTY);
    for (uint16_t i = 0; i < count; i++) {
        const uint8_t *entry = item.data() + 20 + 12 * i;
        // Widened to 64 bits so that offset + length cannot wrap past the size checks below.
        uint64_t keyOffset = VhdxGet32(entry, 0), valueOffset = VhdxGet32(entry, 4);
        uint64_t keyLength = VhdxGet16(entry, 8), valueLength = VhdxGet16(entry, 10);
        if (keyLength > LOCATOR_TEXT_MAX || keyOffset + keyLength > item.size()) {
            BB_TRACE(3, "Unable to get the parent locator key.\n");
            continue;
        }
        if (utf16_text(item.data() + keyOffset, size_t(keyLength)) != L"relative_path") continue;
        if (valueLength > LOCATOR_TEXT_MAX || valueOffset + valueLength > item.size()) {
            BB_TRACE(3, "Unable to get the relative path of the parent");
            continue;
        }
        h->parentPath = utf16_text(item.data() + valueOffset, size_t(valueLength)).substr(0, VDF_PATH_MAX);
        h->parentFound = true;
    }
    if (h->parentFound) BB_TRACE(3, "Successfully found the parent location.\n");
}

// x & (x - 1) clears the lowest set bit, so only a power of two gives 0: 8 & 7 = 0, but 12 & 11 =
// 8. Zero has to be ruled out separately.
bool is_power_of_two(uint64_t x)
{
    return x != 0 && (x & (x - 1)) == 0;
}

// Finds the metadata region, reads its 64 KiB table and loads the items it knows by GUID, skipping
// others. The geometry is checked after the loop because the items may come in any order. The
// chunk ratio is derived last, when block and sector size are known to be valid.
void read_metadata(VdfHandle *h)
{
    uint64_t region = 0;
    uint32_t regionLength = 0;
    if (!find_region(h, VHDX_METADATA_REGION_GUID, &region, &regionLength) ||
        regionLength < VHDX_SECTION_SIZE)
        throw std::runtime_error(INVALID_PROPERTY);
    std::vector<uint8_t> table(VHDX_SECTION_SIZE);
    read_exact(h, region, table.data(), table.size(), INVALID_PROPERTY);
    uint16_t count = VhdxGet16(table.data(), 10);
    if (count > (VHDX_SECTION_SIZE - 32) / 32) throw std::runtime_error(INVALID_PROPERTY);
    for (uint16_t i = 0; i < count; i++) {
        const uint8_t *entry = table.data() + 32 + 32 * i;
        // Held in 64 bits, so at + length cannot wrap when compared with regionLength.
        uint64_t at = VhdxGet32(entry, 16), length = VhdxGet32(entry, 20);
        struct known {
            const wchar_t *guid;
            // The smallest length that covers the fixed reads made from the item further down.
            uint64_t least;
        };
        // The position in this array is the case number in the switch below, so the two must be
        // changed together. The page 83 item, number 2, has its length checked but is not stored.
        const known items[] = {{VHDX_FILE_PARAMETERS_GUID, 8},      {VHDX_VIRTUAL_DISK_SIZE_GUID, 8},
                               {VHDX_PAGE83_DATA_GUID, 16},         {VHDX_LOGICAL_SECTOR_SIZE_GUID, 4},
                               {VHDX_PHYSICAL_SECTOR_SIZE_GUID, 4}, {VHDX_PARENT_LOCATOR_GUID, 20}};
        int which = -1;
        for (int k = 0; k < 6; k++)
            if (VdfGuidIs(entry, items[k].guid)) which = k;
        if (which < 0) continue;
        // An item lies inside its region and within the format's size limit.
        if (length < items[which].least || length > METADATA_ITEM_MAX || at + length > regionLength)
            throw std::runtime_error(INVALID_PROPERTY);
        std::vector<uint8_t> item(length);
        read_exact(h, region + at, item.data(), length, INVALID_PROPERTY);
        switch (which) {
        case 0: {
            h->blockSize = VhdxGet32(item.data(), 0);
            uint32_t flags = VhdxGet32(item.data(), 4);
            // Bit 0 marks a fixed disk (0), otherwise it is dynamic (1). The parent flag in bit 1
            // overrides both and gives 2, differencing.
            h->diskType = (flags & 1) ? 0 : 1;
            h->hasParent = (flags & 2) != 0;
            if (h->hasParent) h->diskType = 2;
            break;
        }
        case 1:
            h->virtualDiskSize = VhdxGet64(item.data(), 0);
            break;
        case 3:
            h->logicalSectorSize = VhdxGet32(item.data(), 0);
            break;
        case 4:
            h->physicalSectorSize = VhdxGet32(item.data(), 0);
            break;
        case 5:
            read_parent_locator(h, item);
            break;
        default:
            break;
        }
    }
    // Catches items missing from the table as well as stored zeros. The physical sector size is
    // not required.
    if (h->virtualDiskSize == 0 || h->blockSize == 0 || h->logicalSectorSize == 0)
        throw std::runtime_error(INVALID_PROPERTY);
    if (!is_power_of_two(h->blockSize) || h->blockSize < VHDX_MIB || h->blockSize > 256 * VHDX_MIB ||
        (h->logicalSectorSize != 512 && h->logicalSectorSize != 4096) ||
        h->virtualDiskSize > VIRTUAL_SIZE_MAX)
        throw std::runtime_error(INVALID_PROPERTY);
    // Payload blocks per sector bitmap block: 2^23 * 512 / 2 MiB = 2048. The product is already
    // 2^32 for 512 byte sectors, hence the 64 bit arithmetic. The limits above keep the result
    // between 16 and 32768, so it is never zero.
    h->chunkRatio = uint32_t((uint64_t(1) << 23) * h->logicalSectorSize / h->blockSize);
}

// Loads the whole BAT region into the handle. A file without such a region is not refused: bat
// stays empty and the lookups then return 0.
void read_bat(VdfHandle *h)
{
    uint64_t offset = 0;
    uint32_t length = 0;
    if (!find_region(h, VHDX_BAT_REGION_GUID, &offset, &length)) return;
    if (length == 0) throw std::runtime_error(INVALID_BAT);
    // Checked before the table is allocated: the length comes from the file.
    if (offset > h->fileLength || length > h->fileLength - offset) throw std::runtime_error(INVALID_BAT);
    std::vector<uint8_t> bytes(length);
    read_exact(h, offset, bytes.data(), length, INVALID_BAT);
    h->bat.assign(length / 8, 0);
    for (size_t i = 0; i < h->bat.size(); i++) {
        h->bat[i] = VhdxGet64(bytes.data(), 8 * i);
        // A block the table calls present but that lies outside the file (a cut or damaged
        // image) is refused: read as absent it would come back as zeros, taken for good data.
        uint64_t at = h->bat[i] & ~uint64_t(0xFFFFF);
        // Bit 2 is set in the present states 6 and 7. Offsets below 1 MiB would point into the
        // header section. Only the start of the block is compared with the file length, as the
        // last block may be short: the dynamic builder ends an image that way.
        if ((h->bat[i] & 4) != 0 && (at < VHDX_MIB || at >= h->fileLength))
            throw std::runtime_error(DAMAGED_BAT);
    }
    h->batSize = length;
    h->batOffset = offset;
}

void post_failure(int msgid, const char *form, const char *why)
{
    // A ring errinfo; its slot is taken again later.
    msg_post(MSG_DEST_STDERR, msg_create(msgid, 5000, form, STX_KIND_TEXT, why));
}

// Whether entry names a block that is present in a file of fileLength bytes.
bool present(uint64_t entry, uint64_t fileLength)
{
    uint64_t offset = entry & ~uint64_t(0xFFFFF);
    return (entry & 4) != 0 && offset >= VHDX_MIB && offset < fileLength;
}

// Reads geometry and table into h; false (reason posted) when the file is refused.
bool read_structures(VdfHandle *h)
{
    try {
        // Relies on GetVdfType having run on the handle; any type other than 1 is refused before
        // more is read.
        if (h->vdfType != 1) throw std::runtime_error(INVALID_PROPERTY);
        read_metadata(h);
    } catch (const std::exception &e) {
        post_failure(146764, "Unable to get metadata properties of VHDx/ VHD file , Err - %s\n", e.what());
        BB_TRACE(0, "Unable to get vdf metadata properties.\n");
        return false;
    }
    // One bit per sector: 2 MiB / (512 * 8) = 512 bytes. The sector size cannot be zero here,
    // because read_metadata has refused that.
    h->bitmapBytesPerBlock = h->blockSize / (h->logicalSectorSize * 8);
    try {
        read_bat(h);
    } catch (const std::exception &e) {
        post_failure(115673, "Unable to get bat properties, %s.\n", e.what());
        return false;
    }
    return true;
}

} // namespace

// Reads in pieces of at most slice bytes and goes on after short reads until count is reached; a
// read that returns nothing before that throws. The slice must fit an int32_t.
void VdfReadExact(Stream *stream, uint64_t fileLength, uint64_t offset, uint8_t *buffer, uint64_t count,
                  uint64_t slice, const char *why)
{
    // Testing offset first keeps the subtraction from wrapping, and comparing with the remainder
    // avoids an offset + count that could overflow. A zero slice would ask for empty pieces.
    if (offset > fileLength || count > fileLength - offset || slice == 0) throw std::runtime_error(why);
    uint64_t done = 0;
    while (done < count) {
        uint64_t piece = std::min<uint64_t>(count - done, slice);
        stream->SetPosition(int64_t(offset + done));
        int32_t n = stream->Read(buffer + done, 0, int32_t(piece));
        if (n <= 0) throw std::runtime_error(why);
        done += uint64_t(n);
    }
}

// Compares the raw bytes with the parsed Guid as it lies in memory, so the layout of Guid must
// match the stored form.
bool VdfGuidIs(const uint8_t *stored, const wchar_t *text)
{
    Guid want = VhdxGuidFromWString(text);
    return memcmp(stored, &want, sizeof want) == 0;
}

// Returns 1 for a file that starts with "vhdx", -1 for other content or fewer than 4 bytes, and 0
// for a null handle. The type is also kept in the handle, where read_structures looks for it.
// Exceptions from the stream pass through to the caller.
int32_t GetVdfType(VdfHandle *handle)
{
    if (handle == nullptr) {
        msg_post(MSG_DEST_STDERR,
                 msg_create(115671, 5000, "unable to obtain vdf type since, VdfHandle is NULL.\n"));
        return 0;
    }
    uint8_t probe[TYPE_PROBE] = {};
    uint64_t want = std::min<uint64_t>(TYPE_PROBE, handle->fileLength);
    uint64_t done = 0;
    handle->stream->SetPosition(0);
    while (done < want) {
        int32_t n = handle->stream->Read(probe, int32_t(done), int32_t(want - done));
        if (n <= 0) break;
        done += uint64_t(n);
    }
    handle->vdfType = (done >= 4 && memcmp(probe, "vhdx", 4) == 0) ? 1 : -1;
    return handle->vdfType;
}

// On success the handle takes over the stream, which CloseVdf later closes and deletes, so it must
// come from new. When null is returned the stream has been neither closed nor deleted and remains
// the caller's.
VdfHandle *OpenVdf(Stream *stream, const wchar_t *path)
{
    std::unique_ptr<VdfHandle> h(new VdfHandle);
    h->stream = stream;
    if (path != nullptr) h->path = std::wstring(path).substr(0, VDF_PATH_MAX);
    int64_t length = stream->GetLength();
    h->fileLength = length > 0 ? uint64_t(length) : 0;
    GetVdfType(h.get());
    if (!read_structures(h.get())) return nullptr;
    return h.release();
}

VdfHandle *OpenVdfFile(const wchar_t *path, bool readOnly, KpStream *stream)
{
    // Unlike OpenVdf, this takes over a passed stream at once: it is deleted on the failure paths
    // too, and the caller must not use it after a null result.
    std::unique_ptr<KpStream> own(stream != nullptr ? stream : new KpStream);
    char *name = kp_alloc_wcs_to_utf8s(path);
    // An image is only ever opened here, never made: no O_CREAT.
    int fd = name != nullptr ? open(name, (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC) : -1;
    // Saved right away, because the calls that follow may change errno.
    int why = errno;
    free(name);
    if (fd < 0) {
        BB_TRACE(0, "Unable to open handle to the file, Reason %s\n", strerror(why));
        return nullptr;
    }
    own->SetDescriptor(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) return nullptr;
    std::unique_ptr<VdfHandle> h(new VdfHandle);
    h->stream = own.get();
    h->path = std::wstring(path).substr(0, VDF_PATH_MAX);
    h->fileLength = st.st_size > 0 ? uint64_t(st.st_size) : 0;
    try {
        GetVdfType(h.get());
    } catch (const std::exception &x) {
        BB_TRACE(0, "Unable to read the image's type: %s\n", x.what());
        return nullptr;
    }
    if (!read_structures(h.get())) return nullptr;
    // Given up only after the last check; until then own deletes the stream and the handle merely
    // points to it.
    own.release();
    return h.release();
}

// Returns the file offset of a payload block, or 0 if it is not present; 0 is unambiguous since a
// present block starts at 1 MiB or later. The index skips one bitmap entry per full chunk: with a
// ratio of 2048, block 5000 has index 5000 + 2 = 5002. The state is reported for absent blocks as
// well, so a caller can tell them apart.
uint64_t GetPayloadEntry(const VdfHandle *handle, uint64_t block, uint32_t *state)
{
    if (state != nullptr) *state = 0;
    if (handle->chunkRatio == 0) return 0;
    uint64_t index = block + block / handle->chunkRatio;
    if (index >= handle->bat.size()) return 0;
    uint64_t entry = handle->bat[index];
    if (state != nullptr) *state = uint32_t(entry & 7);
    return present(entry, handle->fileLength) ? entry & ~uint64_t(0xFFFFF) : 0;
}

// Adds the place within the block to the block's file offset. With 2 MiB blocks, virtual offset 5
// MiB is 1 MiB into block 2; if that block lies at 8 MiB, the result is 9 MiB.
uint64_t VirtualToFileOffset(const VdfHandle *handle, uint64_t virtualOffset)
{
    if (handle->blockSize == 0) return 0;
    uint64_t offset = GetPayloadEntry(handle, virtualOffset / handle->blockSize, nullptr);
    return offset == 0 ? 0 : offset + virtualOffset % handle->blockSize;
}

// Finds the byte of the chunk's sector bitmap that holds the bit of the given sector, or returns 0
// if there is none. With a ratio of 2048 and 512 byte sectors, a place 8192 bytes into block 2049
// belongs to chunk 1, whose bitmap has index 4097. The byte is 1 * 512 for the block before it in
// the chunk plus 8192 / 512 / 8 = 2, so 514 bytes into the bitmap.
uint64_t SectorBitmapByteOffset(const VdfHandle *handle, uint64_t virtualOffset)
{
    if (handle->blockSize == 0 || handle->chunkRatio == 0 || handle->logicalSectorSize == 0) return 0;
    uint64_t block = virtualOffset / handle->blockSize;
    uint64_t chunk = block / handle->chunkRatio;
    uint64_t index = chunk * (uint64_t(handle->chunkRatio) + 1) + handle->chunkRatio;
    if (index >= handle->bat.size()) return 0;
    uint64_t entry = handle->bat[index];
    if (entry < VHDX_MIB || (entry & ~uint64_t(0xFFFFF)) >= handle->fileLength) return 0;
    return (entry & ~uint64_t(0xFFFFF)) + (block % handle->chunkRatio) * handle->bitmapBytesPerBlock +
           (virtualOffset % handle->blockSize) / handle->logicalSectorSize / 8;
}

// Ends the life of both handle and stream, so neither may be used afterwards. Null is accepted.
void CloseVdf(VdfHandle *handle)
{
    if (handle == nullptr) return;
    if (handle->stream != nullptr) {
        try {
            handle->stream->Close();
        } catch (const std::exception &) {
            // The image was only read: a failed close loses nothing, and a clean-up must not throw.
        }
        delete handle->stream;
    }
    delete handle;
}

// Appends one extent per run of set bits, lowest bit of a byte first, with runs crossing byte
// borders. count is in bytes and unit is the bytes one bit stands for. The bytes F0 01 with a unit
// of 512 have bits 4 to 8 set and give one extent at 2048 of length 2560. Extents already in the
// list are kept and not joined with new ones.
void BitmapToExtents(const uint8_t *bitmap, uint32_t count, uint64_t unit, std::vector<DiskExtent> &extents)
{
    uint64_t bits = uint64_t(count) * 8;
    uint64_t k = 0;
    while (k < bits) {
        if (!(bitmap[k / 8] & (1u << (k % 8)))) {
            k++;
            continue;
        }
        uint64_t first = k;
        while (k < bits && (bitmap[k / 8] & (1u << (k % 8))))
            k++;
        extents.emplace_back(first * unit, (k - first) * unit, 0, 0);
    }
}

void DumpExtents(const std::vector<DiskExtent> &extents)
{
    uint64_t total = 0;
    // One buffer per number, because the three texts are used together in a single trace call.
    char a[65], b[65], c[65];
    for (const DiskExtent &e : extents) {
        BB_TRACE(5, "index = %s, extent start = %s, length = %s\n", kp_uint64str_buf(a, e.blockIndex),
                 kp_uint64str_buf(b, e.offset), kp_uint64str_buf(c, e.length));
        total += e.length;
    }
    msg_print(0, 0, MSG_DEST_STDOUT, "Total extents count = %s, total blocks size = %s\n", STX_KIND_TEXT,
              kp_uint64str_buf(a, extents.size()), STX_KIND_TEXT, kp_uint64str_buf(b, total));
}
