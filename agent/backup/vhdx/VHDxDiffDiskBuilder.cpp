// The differencing image builder.

#include "agent/backup/vhdx/VHDxDiffDiskBuilder.h"

#include "agent/backup/vhdx/SubStream.h"
#include "agent/backup/vhdx/VHDxBATTable.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/backup/vhdx/VHDxHeaderBuilder.h"
#include "agent/backup/vhdx/VhdxDataBlockExtent.h"
#include "agent/backup/vhdx/VhdxMetadataBuilder.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "agent/backup/vhdx/VhdxSectorBitmapExtent.h"
#include "agent/backup/vhdx/VhdxZeroExtent.h"
#include "liblocal/kp_msgprint.h"

#include <algorithm>
#include <memory>

// Lays out a differencing VHDX image as a list of extents in ascending file order. CreateExtents
// makes the BAT first, because its length decides where the metadata goes, and the header section
// after both, because it names their offsets and lengths. Payload blocks and sector bitmaps are
// then appended behind the metadata, and their BAT entries are set as they are placed. The BAT
// object thus goes on changing after it has joined the list, so the layout must be finished before
// the image is read.
VHDxDiffDiskBuilder::VHDxDiffDiskBuilder(SparseStream *source, uint32_t blockSize, uint64_t virtualDiskSize,
                                         uint32_t chunkRatio,
                                         const std::map<std::wstring, std::wstring> &parentLocator,
                                         const Guid &imageGuid)
    : source(source), blockSize(blockSize), virtualDiskSize(virtualDiskSize), chunkRatio(chunkRatio),
      parentLocator(parentLocator), imageGuid(imageGuid)
{
}

void VHDxDiffDiskBuilder::CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents)
{
    const uint64_t B = blockSize, D = virtualDiskSize, R = chunkRatio;
    uint64_t L = (D + B - 1) / B;
    // Whole chunks are counted, so the last one has its bitmap entry too. A 10 GiB disk with 2 MiB
    // blocks and R = 2048 has L = 5120, which makes 3 chunks and 2049 * 3 = 6147 entries.
    uint64_t entries = (R + 1) * ((L + R - 1) / R);
    VHDxBATTable *bat = new VHDxBATTable(int64_t(VHDX_BAT_OFFSET), entries);
    uint64_t batLength = uint64_t(bat->length);
    extents.push_back(bat);
    properties.narrow.emplace("BBB_VHDX_BAT_OFFSET", std::to_string(VHDX_BAT_OFFSET));
    properties.narrow.emplace("BBB_VHDX_BAT_LENGTH", std::to_string(batLength));

    int64_t metadataOffset = int64_t(VHDX_BAT_OFFSET + batLength);
    VhdxMetadataBuilder metadata(metadataOffset);
    metadata.SetBlockSize(blockSize);
    metadata.SetVirtualDiskSize(D);
    uint32_t S = GetVhdxLogicalSectorSize();
    metadata.SetSectorSizes(S, S);
    metadata.SetParentLocator(parentLocator);
    Guid page83{};
    CreateGuid(&page83);
    metadata.SetPage83Guid(page83);
    int64_t M = 0;
    metadata.CreateExtents(M, extents);

    VHDxHeaderBuilder header(0, int64_t(VHDX_BAT_OFFSET), int64_t(batLength), metadataOffset, M, imageGuid);
    int64_t headerLength = 0;
    header.CreateExtents(headerLength, extents);
    extents.push_back(new VhdxZeroExtent(int64_t(VHDX_LOG_OFFSET), int64_t(VHDX_LOG_LENGTH)));

    uint64_t P = VHDX_BAT_OFFSET + batLength + uint64_t(M);
    // C is P in MiB, the unit SetEntry takes, so the two must advance together: 2 for a block, 1
    // for a bitmap.
    uint64_t C = P / VHDX_MIB;
    length = int64_t(P);
    std::stable_sort(extents.begin(), extents.end(), [](const BuilderExtent *a, const BuilderExtent *b) {
        return a->diskOffset < b->diskOffset;
    });
    if (source == nullptr) return;

    int64_t sourceLength = source->GetLength();
    uint64_t previousChunk = 0;
    bool anyBlock = false;
    auto bitmap = [&](uint64_t chunk) {
        extents.push_back(
            new VhdxSectorBitmapExtent(int64_t(P), uint32_t(chunk), chunkRatio, blockSize, source, &resume));
        // The bitmap entry follows the R payload entries of its chunk: with R = 2048, index 2048
        // for chunk 0 and 4097 for chunk 1.
        bat->SetEntry(chunk * (R + 1) + R, C, VHDX_BAT_STATE_FULLY_PRESENT);
        C += 1;
        P += VHDX_MIB;
    };
    for (const Range<long, long> &run : VhdxBlockRuns(source->GetAllocatedExtents(), B)) {
        for (long b = run.offset; b < run.offset + run.length; b++) {
            uint64_t block = uint64_t(b);
            uint64_t chunk = block / R;
            anyBlock = true;
            // Has to come before the new block is placed, because the bitmap takes the current P,
            // right behind the blocks of its own chunk.
            if (chunk != previousChunk) bitmap(previousChunk);
            uint64_t blockOffset = block * B;
            int64_t blockLength =
                sourceLength > int64_t(blockOffset + B) ? int64_t(B) : sourceLength - int64_t(blockOffset);
            if (blockLength != int64_t(B))
                msg_print(102270, 0, MSG_DEST_STDOUT, "VHDx last payload block is less than block size.\n");
            std::unique_ptr<SubStream> window(new SubStream(source, int64_t(blockOffset), blockLength));
            extents.push_back(new VhdxDataBlockExtent(int64_t(P), window.release()));
            // Adding chunk skips the bitmap entries of the earlier chunks: with R = 2048, block
            // 2050 is in chunk 1 and has index 2051.
            bat->SetEntry(block + chunk, C, VHDX_BAT_STATE_PARTIALLY_PRESENT);
            C += 2;
            // A short last block still takes its 2 MiB, so the sector bitmap
            // behind it lies at the MiB its BAT entry names.
            P = C * VHDX_MIB;
            previousChunk = chunk;
        }
    }
    // The loop adds a bitmap only when the chunk changes, so that of the last chunk is still due
    // here.
    if (anyBlock) bitmap(previousChunk);
    length = int64_t(P);
}
