// GptVolumeBuilder: the builder that lays one volume out as a whole GPT disk,
// so that the stored image attaches as a disk whose first partition mounts:
// a protective MBR, the primary and backup headers and entry tables, and one
// basic-data partition named "primary" holding the volume from 2 MiB on. In
// the virtual synthetic mode (an incremental written as a full image) the
// volume's unchanged blocks are taken from the previous image instead.
//
// Thread safety: the unrounded disk size of GptDiskSize is one process-wide
// value; one volume is built at a time.
#pragma once

#include "agent/backup/vhdx/BuilderVirtSynthSparseStreamExtent.h"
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
    // The virtual synthetic mode: previousHandle names the previous image on the appliance,
    // previousImage (borrowed) reads its block allocation table (batLength bytes at batOffset),
    // baseVolumeOffset is the volume's disk offset in it, changedExtents (borrowed, sorted, volume
    // coordinates) the ranges changed since. All must outlive the built stream.
    void SetVirtualSynthetic(int previousHandle, Stream *previousImage, int64_t batOffset, int64_t batLength,
                             int64_t baseVolumeOffset, const std::vector<DiskExtent> *changedExtents);
    // Has the virtual synthetic extent look up its place in the changed list on every read.
    void SetSeekEveryRead() { seekEveryRead = true; }
    // After the built stream was read to its end (and while it lives): whether every changed range
    // was read from the volume. False outside the virtual synthetic mode or without a volume extent.
    bool VerifyVirtualSynthetic();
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

    int64_t diskLength;                                      // bytes of the disk
    DiskGeometry geometry;                                   // as given
    SparseStream *volumeStream = nullptr;                    // borrowed
    int64_t volumeOffset = 0;                                // 2 MiB once the extents are made
    int64_t lastUsableOffset = 0;                            // the partition's last sector, in bytes
    bool virtualSynthetic = false;                           // unchanged blocks come from the previous image
    int previousHandle = -1;                                 // the previous image on the appliance
    Stream *previousImage = nullptr;                         // reads the previous image's table (borrowed)
    int64_t batOffset = 0;                                   // of the previous image's block allocation table
    int64_t baseVolumeOffset = 0;                            // the volume's disk offset in the previous image
    int64_t batLength = 0;                                   // bytes of that table
    const std::vector<DiskExtent> *changedExtents = nullptr; // changed ranges (borrowed)
    bool seekEveryRead = false;                              // the extent's lookup on every read
    BuilderVirtSynthSparseStreamExtent *virtSynthExtent =
        nullptr; // the last one made; the built stream owns it
};
