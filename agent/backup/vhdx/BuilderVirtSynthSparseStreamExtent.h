// The volume extent of a GPT disk whose image is written as a virtual
// synthetic full: reads of changed data (or of blocks the previous image
// lacks) come from the snapshot, while unchanged blocks the previous image
// holds produce no bytes but a synthesis record naming the run of the
// previous image file that the pump has the appliance copy instead. After
// the image is written, VerifyCopiedExtents says whether every changed
// range was read from the snapshot exactly.
//
// Thread safety: the start hint and the synthesis record are one value per
// process; one such extent is read at a time, by the thread that runs the
// pump, which reads the record right after each read.
#pragma once

#include "agent/backup/bbcapture/SyntheticExtentInfo.h"
#include "agent/backup/vhdx/BuilderExtent.h"
#include "agent/backup/vhdx/StreamBuilder.h"

#include <stdint.h>
#include <vector>

class BuilderVirtSynthSparseStreamExtent : public BuilderExtent
{
  public:
    // The volume (borrowed) at diskOffset of the disk. previousHandle is the
    // previous image's appliance handle the hints name, previousImage the
    // stream the previous image's BAT (batLength bytes at batOffset) is read
    // through; baseVolumeOffset is the volume's disk offset in that image;
    // changed (borrowed, sorted, volume coordinates) the changed ranges.
    // A failing read of the table is thrown as a plain std::exception.
    BuilderVirtSynthSparseStreamExtent(int64_t diskOffset, SparseStream *stream, int previousHandle,
                                       Stream *previousImage, int64_t batOffset, int64_t baseVolumeOffset,
                                       int64_t batLength, const std::vector<DiskExtent> *changed);

    // Find the changed-list position of every read by a binary search (the fast-copy mode).
    void SetSeekEveryRead() { seekEveryRead = true; }
    // The volume's allocated ranges moved into the disk.
    std::vector<DiskExtent> GetAllocatedRanges() override;
    void Open() override {}
    // Snapshot bytes, or count with the buffer untouched and the hint set.
    int32_t Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count) override;
    void Close() override {}
    // True when every changed range was read from the snapshot exactly.
    bool VerifyCopiedExtents();

    // Where the next scan of the changed list starts; 0 when an extent is made.
    static int32_t startHint;

  private:
    // The previous image's payload block number of volume position p: the
    // blockIndex of every prefetch entry, which a read finds its entry by.
    uint32_t PayloadBlock(uint64_t p) const;
    // File offset in the previous image of volume position p (block gets its
    // payload block number), or 0 when the image does not hold the block.
    uint64_t LookupPreviousBlock(uint64_t p, uint32_t *block) const;
    // Scans the changed list from start for ranges overlapping [from, to);
    // returns the index after the last range examined.
    size_t ScanChanged(size_t start, uint64_t from, uint64_t to, std::vector<DiskExtent> *overlaps) const;
    void LoadTable(Stream *previousImage);
    void BuildPrefetch();

    SparseStream *stream;                   // the volume snapshot (not owned)
    int previousHandle;                     // the previous image's appliance handle
    int64_t batOffset;                      // of the previous image's BAT
    int64_t baseVolumeOffset;               // the volume's disk offset in the previous image
    int64_t batLength;                      // bytes of the previous BAT
    std::vector<uint64_t> bat;              // the previous BAT, zero where unread
    bool seekEveryRead = false;             // binary search on every read
    int32_t scanIndex = 0;                  // changed-list place of the prefetch walk
    std::vector<DiskExtent> prefetch;       // one entry per touched block, in volume order
    const std::vector<DiskExtent> *changed; // the changed ranges (not owned)
    std::vector<DiskExtent> copiedExtents;  // the pieces of changed ranges read from the snapshot
};
