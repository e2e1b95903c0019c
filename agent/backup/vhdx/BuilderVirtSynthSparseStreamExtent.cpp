// The volume extent of a virtual synthetic full image.

#include "agent/backup/vhdx/BuilderVirtSynthSparseStreamExtent.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/backup/vhdx/VdfHandle.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "agentbase/appcommon/ReportedFailure.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_numtext.h"

#include <algorithm>
#include <exception>

// Decides for each read of a volume whether its bytes come from the volume stream or already lie
// in a previous image file. Construction loads the previous image's block allocation table and
// then builds prefetch, one entry per 2 MiB block; Read consults both together with the list of
// changed ranges. Bytes found in the previous file are not copied: Read describes their place in
// syntheticExtentInfo. Changed parts read from the volume are noted in copiedExtents, which
// VerifyCopiedExtents compares with the changed list after the reads. startHint is shared by all
// objects of the class, and constructing one sets it to 0.
int32_t BuilderVirtSynthSparseStreamExtent::startHint = 0;

namespace
{

constexpr uint64_t BLOCK = 2 * 1024 * 1024;  // payload block of every image
// Each 2048 payload entries, 4 GiB of disk, are followed by one bitmap entry, so table indexes run
// ahead of block numbers by one per chunk.
constexpr uint64_t CHUNK_RATIO = 4 * 512;    // blocks per sector bitmap entry, 512-byte sectors
constexpr uint64_t TABLE_SLICE = 512 * 1024; // bytes of one read of the previous table

} // namespace

// The table must be loaded before the prefetch list, which looks blocks up in it. previousImage is
// used only during construction, while stream and changed are kept as pointers and must outlive
// the extent. changed must be sorted by offset, since the scans stop at the first range beyond
// their window.
BuilderVirtSynthSparseStreamExtent::BuilderVirtSynthSparseStreamExtent(
    int64_t diskOffset, SparseStream *stream, int previousHandle, Stream *previousImage, int64_t batOffset,
    int64_t baseVolumeOffset, int64_t batLength, const std::vector<DiskExtent> *changed)
    : BuilderExtent(diskOffset, stream->GetLength()), stream(stream), previousHandle(previousHandle),
      batOffset(batOffset), baseVolumeOffset(baseVolumeOffset), batLength(batLength), changed(changed)
{
    startHint = 0;
    LoadTable(previousImage);
    BuildPrefetch();
}

void BuilderVirtSynthSparseStreamExtent::LoadTable(Stream *previousImage)
{
    // A length of zero or less gives an empty table; every lookup then finds nothing and all reads
    // go to the volume.
    uint64_t total = batLength > 0 ? uint64_t(batLength) : 0;
    std::vector<uint8_t> bytes(total, 0);
    try {
        for (uint64_t done = 0; done < total;) {
            uint64_t slice = std::min(TABLE_SLICE, total - done);
            uint64_t got = 0;
            while (got < slice) {
                previousImage->SetPosition(batOffset + int64_t(done + got));
                int32_t n = previousImage->Read(bytes.data(), int32_t(done + got), int32_t(slice - got));
                if (n <= 0) break; // the rest of the slice stays zero: its blocks count as absent
                got += uint64_t(n);
            }
            done += slice;
        }
    } catch (const std::exception &e) {
        // Unlike a short read, which leaves zeros, an exception ends the construction.
        throw ReportedFailure(ReportedFailure::textOf(e));
    }
    bat.assign(total / 8, 0);
    for (size_t i = 0; i < bat.size(); i++)
        bat[i] = VhdxGet64(bytes.data(), 8 * i);
}

// Turns a volume offset into a block number of the whole disk. With the volume at 2 MiB, offset 5
// MiB gives 2 + 1 = 3. Both terms are rounded down separately, so the volume's start has to be a
// multiple of 2 MiB.
uint32_t BuilderVirtSynthSparseStreamExtent::PayloadBlock(uint64_t p) const
{
    return uint32_t(p / BLOCK + uint64_t(baseVolumeOffset) / BLOCK);
}

// Returns the file offset of volume offset p in the previous image, or 0 when it is not there; 0
// is free for this because offsets below 1 MiB are refused. block is set in either case.
uint64_t BuilderVirtSynthSparseStreamExtent::LookupPreviousBlock(uint64_t p, uint32_t *block) const
{
    uint64_t b = p / BLOCK + uint64_t(baseVolumeOffset) / BLOCK;
    if (block != nullptr) *block = uint32_t(b);
    // Skips the bitmap entries in between: block 5000 lies behind two of them, at index 5002.
    uint64_t index = b + b / CHUNK_RATIO;
    if (index >= bat.size()) return 0;
    uint64_t entry = bat[index];
    // The low 20 bits hold the state and reserved bits; what remains is the file offset in whole
    // MiB. Bit 2, tested below, is set in the states fully present (6) and partially present (7).
    uint64_t offset = entry & ~uint64_t(0xFFFFF);
    // Only a block the entry marks present holds data; any other entry
    // reads from the snapshot, never from a made-up place.
    if ((entry & 4) == 0 || offset < VHDX_MIB) return 0;
    return offset + p % BLOCK;
}

// Collects the parts of the changed ranges inside [from, to), cut to that window, and returns
// where a later scan can go on. With ranges 0-10 and 20-50, window 5-30 gives 5-10 and 20-30 and
// returns 2. The second range still reaches past the window, so callers step back by one before
// the next scan.
size_t BuilderVirtSynthSparseStreamExtent::ScanChanged(size_t start, uint64_t from, uint64_t to,
                                                       std::vector<DiskExtent> *overlaps) const
{
    size_t i = start;
    for (; i < changed->size(); i++) {
        uint64_t rs = (*changed)[i].offset, re = rs + (*changed)[i].length;
        if (re <= from) continue;
        if (rs >= to) break;
        uint64_t s = std::max(rs, from), e = std::min(re, to);
        if (overlaps != nullptr) overlaps->emplace_back(s, e - s);
        if (re < to) continue;
        i++;
        break;
    }
    return i;
}

// Lists the blocks touched by the volume's extents in rising order, which the binary search in
// Read needs. An entry's offset is a place in the previous file when inBase is 1, otherwise a
// volume offset.
void BuilderVirtSynthSparseStreamExtent::BuildPrefetch()
{
    char a[65];
    for (const Range<long, long> &run : VhdxBlockRuns(stream->GetExtentList(), BLOCK)) {
        for (long b = run.offset; b < run.offset + run.length; b++) {
            uint64_t v = uint64_t(b) * BLOCK;
            size_t from = scanIndex > 0 ? size_t(scanIndex - 1) : 0;
            std::vector<DiskExtent> overlaps;
            scanIndex = int32_t(ScanChanged(from, v, v + BLOCK, &overlaps));
            // One changed byte is enough to mark the whole block as not in the base; Read can
            // still find its unchanged parts through the table.
            if (!overlaps.empty()) {
                prefetch.emplace_back(v, BLOCK, 0, PayloadBlock(v));
                continue;
            }
            uint32_t block = 0;
            uint64_t at = LookupPreviousBlock(v, &block);
            if (at != 0) {
                BB_TRACE(3, "prefetch range synthetic extent: offset %s, index = %u.\n",
                         kp_uint64str_buf(a, at), block);
                prefetch.emplace_back(at, BLOCK, 1, block);
            } else {
                prefetch.emplace_back(v, BLOCK, 0, block);
            }
        }
    }
}

std::vector<DiskExtent> BuilderVirtSynthSparseStreamExtent::GetAllocatedRanges()
{
    std::vector<DiskExtent> out = stream->GetAllocatedExtents();
    for (DiskExtent &e : out)
        e.offset += uint64_t(diskOffset);
    return out;
}

// Returns count without touching buffer when the bytes lie in the previous file; the caller has to
// look at syntheticExtentInfo. active is only set here, so it must be cleared between reads to
// tell the two outcomes apart.
int32_t BuilderVirtSynthSparseStreamExtent::Read(int64_t position, uint8_t *buffer, int32_t offset,
                                                 int32_t count)
{
    int64_t d = position - diskOffset;
    // An extent gives at most the bytes up to its end.
    count = int32_t(std::min<int64_t>(count, length - d));
    uint64_t from = uint64_t(d), to = uint64_t(d) + uint64_t(count);
    size_t start = size_t(std::max(startHint, 0));
    // Without seekEveryRead the scan goes on from the previous read's hint, so reads must then
    // come in rising order. With it, a binary search finds the range that ends at from, or else
    // the first that ends after it.
    if (seekEveryRead) {
        long lo = 0, hi = long(changed->size()) - 1, found = -1;
        while (lo <= hi) {
            long mid = (lo + hi) / 2;
            uint64_t end = (*changed)[size_t(mid)].offset + (*changed)[size_t(mid)].length;
            if (end == from) {
                found = mid;
                break;
            }
            if (end < from)
                lo = mid + 1;
            else
                hi = mid - 1;
        }
        long index = found >= 0 ? found : lo;
        start = size_t(std::max(index - 1, 0L));
        startHint = int32_t(start);
        char a[65];
        BB_TRACE(3, "%s offset : %s, Start Hint = %d.\n", KP_FUNC, kp_int64str_buf(a, d), startHint);
    }
    std::vector<DiskExtent> overlaps;
    startHint = int32_t(ScanChanged(start > 0 ? start - 1 : 0, from, to, &overlaps));
    // The block and the place in it come from the read's own position: the
    // pump skips the volume's gaps, so bytes served say nothing of where a
    // read lies.
    uint32_t payload = PayloadBlock(from);
    auto entry = std::lower_bound(prefetch.begin(), prefetch.end(), payload,
                                  [](const DiskExtent &e, uint32_t b) { return e.blockIndex < b; });
    bool listed = entry != prefetch.end() && entry->blockIndex == payload;
    int64_t cursorOffset = int64_t(from % BLOCK);

    // A read that overlaps any change goes to the volume as a whole, including its unchanged
    // bytes.
    if (overlaps.empty() && listed) {
        const DiskExtent &here = *entry;
        if (here.inBase == 1) {
            syntheticExtentInfo.active = 1;
            syntheticExtentInfo.sourceHandle = previousHandle;
            syntheticExtentInfo.sourceOffset = int64_t(here.offset) + cursorOffset;
            // The run starts at the read's place in the block and goes to the block's end. At 512
            // KiB into a block stored at 10 MiB it starts at 10.5 MiB with 1.5 MiB; if the next
            // block is stored at 12 MiB, it grows to 3.5 MiB.
            syntheticExtentInfo.length = int64_t(here.length) - cursorOffset;
            // Only the next volume block may lengthen the run: blocks the
            // volume's extents skip are missing from the list, although their
            // neighbours may lie back to back in the previous file.
            for (auto last = entry, next = entry + 1; next != prefetch.end(); last = next++) {
                if (next->inBase != 1 || next->blockIndex != last->blockIndex + 1 ||
                    int64_t(next->offset) != syntheticExtentInfo.sourceOffset + syntheticExtentInfo.length)
                    break;
                syntheticExtentInfo.length += int64_t(next->length);
            }
            return count;
        }
        // Reached for blocks listed with inBase 0: one that has changes elsewhere may still hold
        // this read's bytes in the previous file.
        uint64_t at = LookupPreviousBlock(from, nullptr);
        if (at != 0) {
            // The run ends with its block: the next block may lie anywhere
            // in the previous file, or not in it at all.
            syntheticExtentInfo.active = 1;
            syntheticExtentInfo.sourceHandle = previousHandle;
            syntheticExtentInfo.sourceOffset = int64_t(at);
            syntheticExtentInfo.length = std::min<int64_t>(count, int64_t(BLOCK) - cursorOffset);
            return count;
        }
        BB_TRACE(3, "synthetic extent not found in base copy, deferring to base stream.\n");
    }
    copiedExtents.insert(copiedExtents.end(), overlaps.begin(), overlaps.end());
    stream->SetPosition(d);
    return stream->Read(buffer, offset, count);
}

// Tells whether the reads copied exactly the changed ranges. Pieces are sorted and touching ones
// joined, so a change read in two halves counts as one range. This needs each changed part to be
// read once and the changed list to have no touching ranges of its own.
bool BuilderVirtSynthSparseStreamExtent::VerifyCopiedExtents()
{
    if (copiedExtents.empty()) return changed->empty();
    bool dump = KP_DEBUG_ON(5);
    if (dump) {
        debugprintf("incremental extents start.\n");
        DumpExtents(*changed);
        debugprintf("incremental extents end.\n");
    }
    std::stable_sort(copiedExtents.begin(), copiedExtents.end(),
                     [](const DiskExtent &a, const DiskExtent &b) { return a.offset < b.offset; });
    if (dump) {
        debugprintf("_copiedExtents extents start.\n");
        DumpExtents(copiedExtents);
        debugprintf("_copiedExtents extents end.\n");
    }
    std::vector<DiskExtent> merged;
    for (const DiskExtent &e : copiedExtents) {
        if (!merged.empty() && merged.back().offset + merged.back().length == e.offset)
            merged.back().length += e.length;
        else
            merged.push_back(e);
    }
    if (dump) {
        debugprintf("finalExtents extents start.\n");
        DumpExtents(merged);
        debugprintf("finalExtents extents end.\n");
    }
    if (changed->empty()) return true;
    // Fewer pieces than changes means that something was not copied; the check also keeps the
    // index into merged within bounds.
    if (merged.size() < changed->size()) return false;
    for (size_t i = 0; i < changed->size(); i++)
        if ((*changed)[i].offset != merged[i].offset || (*changed)[i].length != merged[i].length)
            return false;
    return true;
}
