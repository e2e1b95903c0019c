// The dynamic image builder, plain and over a copy of the previous image.

#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/vhdx/SubStream.h"
#include "agent/backup/vhdx/VHDxBATTable.h"
#include "agent/backup/vhdx/VHDxHeaderBuilder.h"
#include "agent/backup/vhdx/VhdxDataBlockExtent.h"
#include "agent/backup/vhdx/VhdxMetadataBuilder.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "agent/backup/vhdx/VhdxZeroExtent.h"
#include "agentbase/appcommon/ReportedFailure.h"
#include "liblocal/kp_numtext.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>

namespace
{

// Lays out a dynamic VHDX image, either from scratch or over a copy of the previous image.
// CreateExtents places the BAT, metadata, header section and log, then walks the block runs that
// VhdxBlockRuns derives from the source's allocated extents and adds one payload extent and one
// BAT entry per block. Over a previous image, ReadPreviousBat must first load the old table, since
// it decides which blocks keep their place and where free space begins. VhdxBlockRuns also serves
// the differencing builder.
constexpr uint64_t PREVIOUS_BAT_SLICE = 512 * 1024; // bytes of one read of the previous table

// Only the pointers move, so a caller's own pointer to an extent, such as bat in CreateExtents,
// stays valid. Extents with equal offsets keep the order in which they were added.
void sort_by_offset(std::vector<BuilderExtent *> &extents)
{
    std::stable_sort(extents.begin(), extents.end(), [](const BuilderExtent *a, const BuilderExtent *b) {
        return a->diskOffset < b->diskOffset;
    });
}

} // namespace

// Rounds the start of an extent down and its end up to whole blocks, and joins it to the open run
// when the two touch or overlap. With 2 MiB blocks, an extent at 1 MiB of 2 MiB covers blocks 0
// and 1, and one at 5 MiB of 1 MiB covers block 2, which gives the single run {0, 3}. The joining
// matters: two extents inside one block must yield that block once, or the builders would place it
// twice.
std::vector<Range<long, long>> VhdxBlockRuns(const std::vector<DiskExtent> &allocated, uint64_t blockSize)
{
    std::vector<Range<long, long>> runs;
    long first = 0, end = 0;
    bool open = false;
    for (const DiskExtent &e : allocated) {
        // The signed test also drops a length of 2^63 or more.
        if (int64_t(e.length) <= 0) continue;
        long from = long(e.offset / blockSize);
        long to = long((e.offset + e.length + blockSize - 1) / blockSize);
        if (open && from <= end) {
            end = std::max(end, to);
            continue;
        }
        if (open) runs.emplace_back(first, end - first);
        first = from;
        end = to;
        open = true;
    }
    if (open) runs.emplace_back(first, end - first);
    return runs;
}

VHDxDynamicDiskBuilder::VHDxDynamicDiskBuilder(SparseStream *source, uint32_t blockSize,
                                               uint64_t virtualDiskSize, uint32_t chunkRatio,
                                               const Guid &imageGuid, Stream *previousImage)
    : source(source), blockSize(blockSize), virtualDiskSize(virtualDiskSize), chunkRatio(chunkRatio),
      imageGuid(imageGuid), previousImage(previousImage)
{
}

// Fills previousBat from the region at VHDX_BAT_OFFSET of the previous image, with the length of
// the new table rather than one taken from that image's header. Both buffers start as zeros, so
// entries that a short read did not reach count as absent. A read that throws ends the build with
// a ReportedFailure.
void VHDxDynamicDiskBuilder::ReadPreviousBat(uint64_t batLength)
{
    previousBat.assign(batLength / 8, 0);
    std::vector<uint8_t> bytes(batLength, 0);
    try {
        for (uint64_t done = 0; done < batLength;) {
            uint64_t slice = std::min(PREVIOUS_BAT_SLICE, batLength - done);
            uint64_t got = 0;
            while (got < slice) {
                // Read may return less than asked, so the position is set anew from the bytes
                // already received.
                previousImage->SetPosition(int64_t(VHDX_BAT_OFFSET + done + got));
                int32_t n = previousImage->Read(bytes.data(), int32_t(done + got), int32_t(slice - got));
                if (n <= 0) break;
                got += uint64_t(n);
            }
            done += slice;
        }
    } catch (const std::exception &e) {
        BB_TRACE(1, "Unable to read the previous image's block allocation table, %s.\n", e.what());
        throw ReportedFailure(ReportedFailure::textOf(e));
    }
    for (size_t i = 0; i < previousBat.size(); i++)
        previousBat[i] = VhdxGet64(bytes.data(), 8 * i);
}

void VHDxDynamicDiskBuilder::CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents)
{
    const uint64_t B = blockSize, D = virtualDiskSize, R = chunkRatio;
    uint64_t L = (D + B - 1) / B;
    // Unlike the differencing layout, the last chunk has no bitmap entry here: with R = 2048, L =
    // 2048 needs 2048 entries and L = 2049 needs 2050. L = 0 is handled apart because L - 1 would
    // wrap.
    uint64_t entries = L == 0 ? 0 : L + (L - 1) / R;
    VHDxBATTable *bat = new VHDxBATTable(int64_t(VHDX_BAT_OFFSET), entries);
    uint64_t batLength = uint64_t(bat->length);
    properties.narrow.emplace("BBB_VHDX_BAT_OFFSET", std::to_string(VHDX_BAT_OFFSET));
    properties.narrow.emplace("BBB_VHDX_BAT_LENGTH", std::to_string(batLength));
    extents.push_back(bat);

    int64_t metadataOffset = int64_t(VHDX_BAT_OFFSET + batLength);
    VhdxMetadataBuilder metadata(metadataOffset);
    metadata.SetBlockSize(blockSize);
    metadata.SetVirtualDiskSize(D);
    uint32_t S = GetVhdxLogicalSectorSize();
    metadata.SetSectorSizes(S, S);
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
    length = int64_t(P);
    sort_by_offset(extents);

    // Next free place over the previous image. A copy without payload, or
    // entries that point into the structures in front of the payload, must
    // never put a block over the header, BAT or metadata: those entries
    // count as absent and new blocks start where the payload starts.
    uint64_t N = 0;
    if (previousImage != nullptr) {
        ReadPreviousBat(batLength);
        uint64_t largest = 0;
        for (size_t i = 0; i < previousBat.size() && i < entries; i++) {
            uint64_t offset = previousBat[i] & ~uint64_t(0xFFFFF);
            if (offset < P) {
                previousBat[i] = 0;
                continue;
            }
            // Kept for blocks without new data too. Those get no extent below, as their bytes are
            // already in the copy that is written over.
            bat->SetEntry(i, offset / VHDX_MIB, VHDX_BAT_STATE_FULLY_PRESENT);
            largest = std::max(largest, offset);
        }
        // Free space starts one full block behind the highest old block: with old blocks at 4 and
        // 8 MiB, N is 10 MiB.
        N = largest == 0 ? P : largest + B;
    }

    if (source != nullptr) {
        int64_t sourceLength = source->GetLength();
        char a[65], b[65];
        for (const Range<long, long> &run : VhdxBlockRuns(source->GetAllocatedExtents(), B)) {
            for (long block = run.offset; block < run.offset + run.length; block++) {
                uint64_t blockOffset = uint64_t(block) * B;
                int64_t rest = sourceLength - int64_t(blockOffset);
                // Only the block at the end of the source can be short: a 5 MiB source gives block
                // 2 a length of 1 MiB.
                int64_t blockLength = int64_t(B) < rest ? int64_t(B) : rest;
                uint64_t index = uint64_t(block) + uint64_t(block) / R;
                uint64_t position = P;
                if (previousImage != nullptr) {
                    uint64_t previous =
                        index < previousBat.size() ? previousBat[index] & ~uint64_t(0xFFFFF) : 0;
                    if (previous != 0) {
                        position = previous;
                        if (Debug > 4 || (KpTrace & 0x10))
                            debugprintf("get payload offset for FCOW %u, already present in previous backup "
                                        "at pos %s.\n",
                                        unsigned(index), kp_uint64str_buf(a, position));
                    } else {
                        position = N;
                        N += uint64_t(blockLength);
                        if (Debug > 4 || (KpTrace & 0x10))
                            debugprintf("get payload offset for FCOW %u, new block at pos %s.\n",
                                        unsigned(index), kp_uint64str_buf(b, position));
                    }
                }
                std::unique_ptr<SubStream> window(new SubStream(source, int64_t(blockOffset), blockLength));
                extents.push_back(new VhdxDataBlockExtent(int64_t(position), window.release()));
                bat->SetEntry(index, position / VHDX_MIB, VHDX_BAT_STATE_FULLY_PRESENT);
                P = position + uint64_t(blockLength);
            }
        }
    }
    // N is 0 in the plain mode, so P counts. Over a previous image P is just the end of the block
    // placed last: if that one went back to 4 MiB while N is 10 MiB, the image must still be 10
    // MiB long.
    length = int64_t(std::max(N, P));
    // The second sort is needed because reused blocks return to their old offsets, which need not
    // follow block order.
    sort_by_offset(extents);
}
