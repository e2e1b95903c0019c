// The table-only merged image: tables and metadata in memory, the data
// region left to the merge stream's synthesis.

#include "agent/backup/vhdx/VhdxMergeStreamBuilder.h"

#include "agent/backup/vhdx/VHDxBATTable.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/backup/vhdx/VHDxHeaderBuilder.h"
#include "agent/backup/vhdx/VhdxMergeStream.h"
#include "agent/backup/vhdx/VhdxMetadataBuilder.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "agent/backup/vhdx/VhdxZeroExtent.h"

#include <algorithm>
#include <string>

// Lays out the front part of a merged image and fills its BAT for a data region that is written
// separately. CreateExtents sizes the BAT, puts the metadata behind it, then adds header and log,
// and finally assigns file positions to the merge stream's allocated blocks. It also records the
// properties that CopyAttributes hands on, so CopyAttributes has to run after it.
VhdxMergeStreamBuilder::VhdxMergeStreamBuilder(VhdxMergeStream *mergeStream, uint32_t blockSize,
                                               int64_t virtualDiskSize, uint32_t chunkRatio,
                                               uint32_t physicalSectorSize, uint32_t logicalSectorSize,
                                               const Guid &imageGuid)
    : mergeStream(mergeStream), blockSize(blockSize), virtualDiskSize(virtualDiskSize),
      chunkRatio(chunkRatio), physicalSectorSize(physicalSectorSize), logicalSectorSize(logicalSectorSize),
      imageGuid(imageGuid)
{
}

void VhdxMergeStreamBuilder::CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents)
{
    const uint64_t B = blockSize, R = chunkRatio;
    const uint64_t n = (uint64_t(virtualDiskSize) + B - 1) / B;
    // Sector bitmap entries are counted only between payload blocks: 9 blocks with a ratio of 4
    // need 9 + 8 / 4 = 11 entries.
    const uint64_t entries = n == 0 ? 0 : n + (n - 1) / R;
    VHDxBATTable *bat = new VHDxBATTable(int64_t(VHDX_BAT_OFFSET), entries);
    extents.push_back(bat);
    const uint64_t batLength = uint64_t(bat->length);

    char guid[GUID_TEXT_SIZE] = {};
    GuidToString(&imageGuid, guid);
    properties.narrow.emplace("VHDX_GUID", guid);
    properties.narrow.emplace("BBB_VHDX_BAT_OFFSET", std::to_string(VHDX_BAT_OFFSET));
    properties.narrow.emplace("BBB_VHDX_BAT_LENGTH", std::to_string(batLength));

    const int64_t metadataOffset = int64_t(VHDX_BAT_OFFSET + batLength);
    VhdxMetadataBuilder metadata(metadataOffset);
    metadata.SetLeaveBlocksAllocated(false);
    metadata.SetBlockSize(blockSize);
    metadata.SetVirtualDiskSize(uint64_t(virtualDiskSize));
    metadata.SetSectorSizes(logicalSectorSize, physicalSectorSize);
    Guid page83{};
    CreateGuid(&page83);
    metadata.SetPage83Guid(page83);
    int64_t M = 0;
    metadata.CreateExtents(M, extents);

    // The header comes after BAT and metadata because it takes their offsets and lengths, and M is
    // known only once the metadata extents exist.
    VHDxHeaderBuilder header(0, int64_t(VHDX_BAT_OFFSET), int64_t(batLength), metadataOffset, M, imageGuid);
    int64_t headerLength = 0;
    header.CreateExtents(headerLength, extents);
    // The log is laid out as zeros by an extent that owns its zero stream.
    extents.push_back(new VhdxZeroExtent(int64_t(VHDX_LOG_OFFSET), int64_t(VHDX_LOG_LENGTH)));

    const uint64_t D = uint64_t(headerLength) + VHDX_LOG_LENGTH + batLength + uint64_t(M);
    length = int64_t(D);
    // Extents were added in order of dependency, not of position. Sorting moves only pointers, so
    // bat can still be filled below.
    std::stable_sort(extents.begin(), extents.end(), [](const BuilderExtent *a, const BuilderExtent *b) {
        return a->diskOffset < b->diskOffset;
    });

    uint64_t mib = D / VHDX_MIB;
    for (const Range<long, long> &run : VhdxBlockRuns(mergeStream->GetAllocatedExtents(), B))
        for (long b = run.offset; b < run.offset + run.length; b++) {
            // The index steps over bitmap entries: with R = 4, block 9 goes to entry 9 + 2 = 11.
            // With D at 4 MiB and 2 MiB blocks, present blocks 0, 1 and 5 get positions 4, 6 and
            // 8. The synthesis must write them in this same order, or entries point at other
            // blocks' data.
            bat->SetEntry(uint64_t(b) + uint64_t(b) / R, mib, VHDX_BAT_STATE_FULLY_PRESENT);
            mib += B / VHDX_MIB;
        }
}

void VhdxMergeStreamBuilder::CopyAttributes(BbbPropertyStore &store) const
{
    for (const auto &p : properties.narrow)
        store.narrow.emplace(p.first, p.second);
}
