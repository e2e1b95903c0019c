// GptVolumeBuilder: the builder that lays one volume out as a whole GPT disk,
// so that the stored image attaches as a disk whose first partition mounts:
// a protective MBR, the primary and backup headers and entry tables, and one
// basic-data partition named "primary" holding the volume from 2 MiB on.
//
// Thread safety: the unrounded disk size of GptDiskSize is one process-wide
// value; one volume is built at a time.
#pragma once

#include "agent/backup/vhdx/BuiltStream.h"
#include "agent/backup/vhdx/StreamBuilder.h"

#include <stdint.h>

// The disk geometry the caller gives; it serves the sector size and the protective MBR's
// cylinder-head-sector fields.
struct DiskGeometry {
    int32_t cylinders;       // disk length / (heads x sectors per track x bytes per sector)
    int32_t heads;           // 16, 32, 64, 128 or 255 by disk size
    int32_t sectorsPerTrack; // 63
    int32_t bytesPerSector;  // 512
};

class GptVolumeBuilder : public StreamBuilder
{
  public:
    // A disk of diskLength bytes (the caller's GptDiskSize rounded up to a multiple of 4 MiB).
    GptVolumeBuilder(int64_t diskLength, const DiskGeometry &geometry);

    // The volume's bytes, in volume coordinates (borrowed); its extent list names the ranges
    // that hold data and its length is the volume length.
    void SetVolumeStream(SparseStream *stream) { volumeStream = stream; }
    // The disk offset of the volume's first byte; meaningful after Build.
    int64_t GetVolumeOffset() const { return volumeOffset; }
    // Byte offset of the partition's last sector; meaningful after Build.
    int64_t GetLastUsableOffset() const { return lastUsableOffset; }

    // The MBR, both headers, both entry tables and, when the volume lists any range, the volume.
    void CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents) override;

    // The unrounded disk size for a volume: its length plus 32 MiB (128 MiB from 16 GiB on) plus
    // 2 MiB and 67 sectors. Remembered process-wide as the current disk size.
    static int64_t GptDiskSize(int64_t volumeLength);
    // The last value GptDiskSize gave.
    static int64_t CurrentDiskSize();

  private:
    void CreateGptExtents(std::vector<BuilderExtent *> &extents);
    // The protective record at byte 446 of sector, from the start and end sectors.
    void WritePartitionRecord(int64_t startSector, int64_t endSector, uint8_t type, bool bootable,
                              uint8_t *sector);
    // Checks the cylinder range, then writes the protective record.
    void CheckCylinders(int32_t first, int32_t last, uint8_t type, bool bootable, uint8_t *sector);

    int64_t diskLength;                   // bytes of the disk
    DiskGeometry geometry;                // as given
    SparseStream *volumeStream = nullptr; // borrowed
    int64_t volumeOffset = 0;             // 2 MiB once the extents are made
    int64_t lastUsableOffset = 0;         // the partition's last sector, in bytes
};
