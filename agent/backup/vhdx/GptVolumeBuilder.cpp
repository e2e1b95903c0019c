// GptVolumeBuilder: the protective MBR, the GPT headers and entry tables
// around one volume, as buffer extents, with the volume as a sparse extent.
#include "agent/backup/vhdx/GptVolumeBuilder.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/vhdx/Guid.h"
#include "agentbase/appcommon/ReportedFailure.h"
#include "liblocal/kp_numtext.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <string.h>
#include <zlib.h>

namespace
{

constexpr int64_t VOLUME_OFFSET = 2 * 1024 * 1024; // the partition starts at sector 4096
constexpr int32_t ENTRY_BYTES = 16384;             // 128 entries of 128 bytes
constexpr int32_t HEADER_BYTES = 92;
constexpr uint8_t PROTECTIVE_TYPE = 0xEE;

// The basic data partition type.
const Guid basicDataType = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};

// GptDiskSize must have been called for this volume before Build, since the partition's last
// sector is derived from this value. While it is still 0 that sector comes out as -34 and
// WritePartitionRecord throws.
int64_t currentDiskSize = 0; // the unrounded size of the disk being built

void put32(uint8_t *p, uint32_t v)
{
    // Lowest byte first whatever the host's byte order, as GPT and MBR fields require: 0x00010000
    // is stored as 00 00 01 00.
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

void put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t crc(const uint8_t *p, size_t n)
{
    return (uint32_t)crc32(crc32(0L, Z_NULL, 0), p, (uInt)n);
}

// One header into sector (zeroed, n bytes); its CRC over the first 92 bytes.
void writeHeader(uint8_t *sector, int64_t self, int64_t other, int64_t firstUsable, int64_t lastUsable,
                 const Guid &disk, int64_t entriesLba, uint32_t entriesCrc)
{
    memcpy(sector, "EFI PART", 8);
    put32(sector + 8, 0x00010000);
    put32(sector + 12, HEADER_BYTES);
    put64(sector + 24, (uint64_t)self);
    put64(sector + 32, (uint64_t)other);
    put64(sector + 40, (uint64_t)firstUsable);
    put64(sector + 48, (uint64_t)lastUsable);
    // Copied as the Guid lies in memory, which on a little-endian host is the mixed byte order GPT
    // uses.
    memcpy(sector + 56, &disk, 16);
    put64(sector + 72, (uint64_t)entriesLba);
    put32(sector + 80, 128);
    put32(sector + 84, 128);
    put32(sector + 88, entriesCrc);
    // This must stay the last write. The checksum covers its own field, which has to be zero while
    // it is computed, and any header field changed afterwards would invalidate it.
    put32(sector + 16, crc(sector, HEADER_BYTES));
}

// A buffer extent that owns bytes; the buffer is handed over only once the extent exists.
void addBuffer(std::vector<BuilderExtent *> &extents, int64_t at, int64_t length,
               std::unique_ptr<uint8_t[]> &bytes)
{
    extents.push_back(new BuilderBufferExtent(at, length, bytes.get(), 1));
    bytes.release();
}

} // namespace

GptVolumeBuilder::GptVolumeBuilder(int64_t diskLength_, const DiskGeometry &geometry_)
    : diskLength(diskLength_), geometry(geometry_)
{
}

void GptVolumeBuilder::SetVirtualSynthetic(int previousHandle_, Stream *previousImage_, int64_t batOffset_,
                                           int64_t batLength_, int64_t baseVolumeOffset_,
                                           const std::vector<DiskExtent> *changedExtents_)
{
    virtualSynthetic = true;
    previousHandle = previousHandle_;
    previousImage = previousImage_;
    batOffset = batOffset_;
    batLength = batLength_;
    baseVolumeOffset = baseVolumeOffset_;
    changedExtents = changedExtents_;
}

bool GptVolumeBuilder::VerifyVirtualSynthetic()
{
    // The extent belongs to the built stream, whose destructor deletes it, so this pointer can be
    // followed only while that stream exists.
    return virtualSynthetic && virtSynthExtent != nullptr && virtSynthExtent->VerifyCopiedExtents();
}

int64_t GptVolumeBuilder::GptDiskSize(int64_t volumeLength)
{
    // The limit is one byte below 16 GiB, and 2131456 is 2 MiB plus 67 sectors of 512 bytes. A 1
    // GiB volume gives 1073741824 + 33554432 + 2131456 = 1109427712 bytes, or 2166851 sectors.
    int64_t slack = volumeLength <= 17179869183LL ? 33554432LL : 134217728LL;
    currentDiskSize = volumeLength + slack + 2131456LL;
    return currentDiskSize;
}

int64_t GptVolumeBuilder::CurrentDiskSize()
{
    return currentDiskSize;
}

void GptVolumeBuilder::WritePartitionRecord(int64_t startSector, int64_t endSector, uint8_t type,
                                            bool bootable, uint8_t *sector)
{
    if (startSector < 0 || endSector < 0) throw std::runtime_error("Logical Block Address is negative\n");
    // T is sectors per track and C sectors per cylinder. Both serve as divisors below, so heads
    // and sectorsPerTrack must not be zero.
    int64_t T = geometry.sectorsPerTrack, C = T * geometry.heads;
    uint8_t *r = sector + 446;
    auto chs = [&](int64_t L, uint8_t *out) {
        int64_t cylinder = L / C;
        // The field has ten bits for the cylinder, so anything above 1023 gets this fixed marker.
        // With 16 heads and 63 sectors, sector 2166817 lies in cylinder 2149 and takes this
        // branch.
        if (cylinder >= 1024) {
            out[0] = 254;
            out[1] = 255;
            out[2] = 255;
            return;
        }
        out[0] = (uint8_t)((L % C) / T);
        // Sectors count from 1, and the cylinder's two high bits share this byte. Sector 1 becomes
        // head 0, sector 2, cylinder 0.
        out[1] = (uint8_t)(((L % C) % T + 1) | ((cylinder >> 8) & 3) << 6);
        out[2] = (uint8_t)(cylinder % 256);
    };
    r[0] = bootable ? 0x80 : 0;
    chs(startSector, r + 1);
    r[4] = type;
    chs(endSector, r + 5);
    put32(r + 8, (uint32_t)startSector);
    put32(r + 12, (uint32_t)(endSector - startSector + 1));
    BB_TRACE(5, "Writing BiosPartitionRecord fields to buffer %p, offset %d\n", (void *)sector, 446);
    BB_TRACE(5, "\tstatus = %d\n", r[0]);
    BB_TRACE(5, "\tstart head = %d\n", r[1]);
    BB_TRACE(5, "\tlba   start  = %d\n", (int)startSector);
    BB_TRACE(5, "\tlba   length  = %d\n", (int)(endSector - startSector + 1));
    BB_TRACE(5, "\ttype  = %d\n", r[4]);
}

void GptVolumeBuilder::CheckCylinders(int32_t first, int32_t last, uint8_t type, bool bootable,
                                      uint8_t *sector)
{
    // The cylinders only decide whether the record may be written; its sectors come from
    // currentDiskSize. As the caller passes 0 and cylinders - 1, a geometry of fewer than two
    // cylinders throws.
    if (first < 0) throw std::runtime_error("First cylinder must be Zero or greater");
    if (first >= last) throw std::runtime_error("Last cylinder must be greater than first");
    WritePartitionRecord(1, currentDiskSize / 512 - 34, type, bootable, sector);
}

void GptVolumeBuilder::CreateGptExtents(std::vector<BuilderExtent *> &extents)
{
    try {
        const int64_t n = geometry.bytesPerSector;
        // Sectors taken by one entry table, rounded up: 32 for 512-byte sectors.
        const int64_t E = (n + 16383) / n;
        const int64_t N = diskLength / n;
        // Leaves room for the backup table and header even if the disk size was not rounded up.
        // For the 1 GiB volume this is 2166851 - 34 = 2166817.
        const int64_t lastSector = currentDiskSize / 512 - 34;

        // The buffers stay in unique_ptrs until all of them are complete, so a throw before the
        // first addBuffer frees them and leaves the extent list untouched.
        std::unique_ptr<uint8_t[]> mbr(new uint8_t[n]());
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        CheckCylinders(0, geometry.cylinders - 1, PROTECTIVE_TYPE, false, mbr.get());
        BB_TRACE(3, "Gpt partition builder extent for MBR entry: offset 0, len = 512.\n");

        std::unique_ptr<uint8_t[]> entries(new uint8_t[ENTRY_BYTES]());
        Guid unique, disk;
        CreateGuid(&unique);
        memcpy(entries.get(), &basicDataType, 16);
        memcpy(entries.get() + 16, &unique, 16);
        put64(entries.get() + 32, (uint64_t)(VOLUME_OFFSET / 512));
        put64(entries.get() + 40, (uint64_t)lastSector);
        const char *name = "primary";
        // The name is UTF-16LE; only the low bytes are written, and the high bytes and terminator
        // are already zero.
        for (int i = 0; name[i]; i++)
            entries[56 + 2 * i] = (uint8_t)name[i];
        volumeOffset = VOLUME_OFFSET;
        lastUsableOffset = lastSector * 512;
        // Covers all 128 entries, the unused zero ones included, so the entry must be complete by
        // now. Both headers carry this value.
        uint32_t entriesCrc = crc(entries.get(), ENTRY_BYTES);

        CreateGuid(&disk);
        std::unique_ptr<uint8_t[]> primary(new uint8_t[n]());
        // The two headers mirror each other: own and other sector are swapped, and each points to
        // its own table. With 2170880 sectors of 512 bytes they sit at 1 and 2170879, the usable
        // range is 34 to 2170846, and the backup table starts at 2170847.
        writeHeader(primary.get(), 1, N - 1, E + 2, N - E - 2, disk, 2, entriesCrc);
        std::unique_ptr<uint8_t[]> backup(new uint8_t[n]());
        writeHeader(backup.get(), N - 1, 1, E + 2, N - E - 2, disk, N - 1 - E, entriesCrc);
        // A second buffer is needed because each buffer extent owns its bytes; sharing one would
        // free it twice.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[ENTRY_BYTES]);
        memcpy(copy.get(), entries.get(), ENTRY_BYTES);

        addBuffer(extents, 0, 512, mbr);
        addBuffer(extents, n, n, primary);
        BB_TRACE(5, "Gpt partition builder extent for primary header: offset %s, len = %s.\n", kp_int64str(n),
                 kp_int64str(n));
        addBuffer(extents, n * (N - 1), n, backup);
        BB_TRACE(5, "Gpt partition builder extent for alternate header: offset %s, len = %s.\n",
                 kp_int64str(n * (N - 1)), kp_int64str(n));
        addBuffer(extents, 2 * n, ENTRY_BYTES, entries);
        BB_TRACE(5, "Gpt partition builder extent for first entries: offset %s, len = %s.\n",
                 kp_int64str(2 * n), kp_int64str(ENTRY_BYTES));
        addBuffer(extents, n * (N - 1 - E), ENTRY_BYTES, copy);
        BB_TRACE(5, "Gpt partition builder extent for secondary entries added: offset %s, len = %s.\n",
                 kp_int64str(n * (N - 1 - E)), kp_int64str(ENTRY_BYTES));
    } catch (const std::exception &e) {
        BB_TRACE(1, "GPT based volume disk initialize exception occured :%s.\n", e.what());
        throw ReportedFailure(ReportedFailure::textOf(e));
    }
}

void GptVolumeBuilder::CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents)
{
    try {
        length = diskLength;
        // Has to run before the volume extent is made, because it sets volumeOffset. If anything
        // below throws, the extents pushed so far stay in the list for Build to delete.
        CreateGptExtents(extents);
        if (volumeStream == nullptr) throw std::runtime_error("no volume stream");
        // Cleared so that a build without a volume extent cannot verify the one from an earlier
        // build.
        virtSynthExtent = nullptr;
        if (volumeStream->GetExtentList().empty()) {
            // Not a failure: the disk is built without a volume extent, and the partition's area
            // reads as zeros.
            BB_TRACE(1, "Volume extents count is zero.\n");
        } else if (virtualSynthetic) {
            auto x = std::make_unique<BuilderVirtSynthSparseStreamExtent>(
                volumeOffset, volumeStream, previousHandle, previousImage, batOffset, baseVolumeOffset,
                batLength, changedExtents);
            if (seekEveryRead) x->SetSeekEveryRead();
            extents.push_back(x.get());
            // Released only after the list holds the pointer, so the extent is still freed if
            // push_back throws.
            virtSynthExtent = x.release();
        } else {
            extents.push_back(new BuilderSparseStreamExtent(volumeOffset, volumeStream));
        }
    } catch (const std::exception &e) {
        BB_TRACE(1, "Could not create builder extents to create GPT based volume disk, exception msg %s.\n",
                 e.what());
        throw ReportedFailure(ReportedFailure::textOf(e));
    }
}
