// The merge stream over a chain of images, and the file-region synthesis
// that assembles a merged data region on the appliance.

#include "agent/backup/vhdx/VhdxMergeStream.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agentbase/appcommon/ReportedFailure.h"
#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "quillet/base/errfailure.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string.h>

namespace
{

// Presents a chain of disk images as one disk, a chunk at a time: each chunk is resolved into runs
// that name an image and file offset, or zeros, and both reading and synthesis work from those
// runs. Seeks and reads consume currentRuns, while savedRuns and keptRuns hold copies as resolved.
// For synthesis the caller positions at chunk after chunk, which appends their runs to
// accumulatedRuns, and then has them copied to the output in one pass. Both paths share
// currentChunk, so a chunk that a read has already made current is not accumulated.
constexpr uint32_t BITMAP_BUFFER_SIZE = 1024 * 1024;  // bytes of the bitmap buffers
constexpr uint32_t STATE_MASK = 7;                    // low bits of a BAT entry
constexpr uint32_t STATE_FULLY_PRESENT = 6;           // every sector of the block is in the image
constexpr int64_t PROGRESS_SECONDS = 599;             // report the synthesis at most this often
constexpr uint64_t KEPT_RUNS_MAX = uint64_t(1) << 18; // runs of resolved chunks kept (some 6 MiB)

// Appends r to runs, joining the last run when r continues it from the same source.
void append_run(std::vector<MergeRun> &runs, const MergeRun &r)
{
    if (!runs.empty()) {
        MergeRun &last = runs.back();
        // A 2 MiB run at file offset 4 MiB followed by one at 6 MiB of the same image becomes 4
        // MiB at 4 MiB, one copy call instead of two. Zero runs keep chunk-relative offsets and a
        // chunk's first run starts at 0, so joined zero runs never cross a chunk.
        if (last.source == r.source && last.offset + last.length == r.offset) {
            last.length += r.length;
            return;
        }
    }
    runs.push_back(r);
}

int descriptor_of(Stream *s)
{
    // ApplianceFileStream does not derive from Stream, so this cross-cast succeeds only for
    // objects that are both. A null stream gives -1 too.
    ApplianceFileStream *a = dynamic_cast<ApplianceFileStream *>(s);
    return a != nullptr ? a->ApplianceDescriptor() : -1;
}

} // namespace

void SynthesizeFileRegion(int sourceDescriptor, int targetDescriptor, uint64_t sourceOffset,
                          uint64_t targetOffset, uint64_t length)
{
    zqcl_extent extent;
    extent.offset = sourceOffset;
    extent.length = length;
    extent.value = 0;
    uint64_t total = length;
    errfailure::raise(
        bq_zqcl_synthesize_file(sourceDescriptor, targetDescriptor, targetOffset, 0, 1, &extent, 0, &total));
}

VhdxMergeStream::VhdxMergeStream(const std::vector<const std::vector<uint64_t> *> &bats_,
                                 const std::vector<Stream *> &streams_,
                                 const std::vector<const VdfHandle *> &handles_,
                                 const MergeGeometry &geometry_, int32_t consultBase_, int32_t collectBitmap_)
    : bats(bats_), streams(streams_), handles(handles_), geometry(geometry_), consultBase(consultBase_),
      collectBitmap(collectBitmap_)
{
    if (handles.empty() || bats.size() != handles.size() || streams.size() != handles.size())
        throw std::runtime_error("Merge stream needs one table, stream and handle per image.");
    if (geometry.blockSize == 0 || geometry.logicalSectorSize == 0 || geometry.chunkRatio == 0)
        throw std::runtime_error("Merge stream geometry lacks a block or sector size.");
    // With the smallest block size as the chunk, a chunk lies inside one block of every image,
    // provided the larger sizes are multiples of it. Later images with block size 0 are passed
    // over, but image 0 must have one.
    chunkSize = handles[0]->blockSize;
    for (const VdfHandle *h : handles)
        if (h->blockSize != 0) chunkSize = std::min(chunkSize, h->blockSize);
    if (chunkSize == 0 || chunkSize % geometry.logicalSectorSize != 0)
        throw std::runtime_error("Merge stream chunk does not hold whole sectors.");

    const uint64_t V = geometry.virtualDiskSize, C = chunkSize;
    const uint64_t chunks = (V + C - 1) / C;
    presence.assign((chunks + 7) / 8, 0);
    bitmapBuffer.assign(BITMAP_BUFFER_SIZE, 0);
    mergedBitmap.assign(BITMAP_BUFFER_SIZE, 0);

    for (size_t i = 0; i < handles.size(); i++) {
        const VdfHandle *h = handles[i];
        // A fixed image holds every block, so the whole disk is present and the remaining tables
        // need no scan.
        if (h->diskType == 0) {
            std::fill(presence.begin(), presence.end(), 0xFF);
            break;
        }
        const uint64_t B = h->blockSize, R = h->chunkRatio;
        if (B == 0 || R == 0) continue;
        const uint64_t n = (V + B - 1) / B;
        // Type 1 has no bitmap entry after its last payload block, other types fill up the last
        // group. With n = 10 and R = 4 that is 10 + 9 / 4 = 12 entries against 5 * 3 = 15.
        const uint64_t count =
            h->diskType == 1 ? (n == 0 ? 0 : n + (n - 1) / R) : (R + 1) * ((n + R - 1) / R);
        const std::vector<uint64_t> &bat = *bats[i];
        uint64_t bitmapEntries = 0;
        for (uint64_t j = 0; j < count && j < bat.size(); j++) {
            // Every (R + 1)th entry describes a sector bitmap block. With R = 4, entry 4 is one,
            // so entry 5 is payload block 5 - 1 = 4.
            if (j % (R + 1) == R) {
                bitmapEntries++;
                continue;
            }
            uint64_t p = j - bitmapEntries;
            if (bat[j] == 0 || (bat[j] & STATE_MASK) <= 3) continue;
            // One block may span several chunks: with 32 MiB blocks and 2 MiB chunks, block 3 sets
            // bits 48 to 63. The end rounds up so that a partly covered chunk counts as present.
            uint64_t first = p * B / C, end = ((p + 1) * B + C - 1) / C;
            for (uint64_t k = first; k < end && k < chunks; k++)
                presence[k / 8] |= uint8_t(1u << (k % 8));
        }
    }

    // Bits past the last chunk (a fixed image sets whole bytes) are not disk.
    std::vector<DiskExtent> runs;
    BitmapToExtents(presence.data(), uint32_t(presence.size()), C, runs);
    for (DiskExtent &e : runs) {
        // With 10 chunks, presence has 2 bytes and so 16 bits; an extent reaching bit 16 is cut
        // back to 10 * C.
        uint64_t end = std::min<uint64_t>(e.offset + e.length, chunks * C);
        e.length = end > e.offset ? end - e.offset : 0;
    }
    // The runs count in blocks of the merged disk, so allocated lists whole blocks even if only
    // one chunk of a block holds data.
    for (const Range<long, long> &r : VhdxBlockRuns(runs, geometry.blockSize)) {
        DiskExtent e;
        e.offset = uint64_t(r.offset) * geometry.blockSize;
        e.length = uint64_t(r.length) * geometry.blockSize;
        allocated.push_back(e);
    }
}

void VhdxMergeStream::ReadFully(Stream *source, uint64_t offset, uint8_t *buffer, uint64_t count)
{
    uint64_t got = 0;
    try {
        source->SetPosition(int64_t(offset));
        // A source may deliver a request in pieces, so reading goes on until count is reached; a
        // result of 0 or less ends the loop and is judged below.
        while (got < count) {
            int32_t n = source->Read(buffer, int32_t(got), int32_t(count - got));
            if (n <= 0) break;
            got += uint64_t(n);
        }
    } catch (const std::exception &e) {
        BB_TRACE(1, "Merge stream read of an image failed, %s.\n", e.what());
        throw ReportedFailure(ReportedFailure::textOf(e));
    }
    if (got < count) {
        char a[65], b[65], c[65];
        BB_TRACE(1, "Merge stream read of an image at %s gave %s of %s bytes.\n", kp_uint64str_buf(a, offset),
                 kp_uint64str_buf(b, got), kp_uint64str_buf(c, count));
        throw ReportedFailure("Merge stream read of an image gave fewer bytes than asked.");
    }
}

void VhdxMergeStream::ResolveChunk(uint64_t k)
{
    // Collected bitmaps come from reading them: nothing is kept then.
    const bool keep = collectBitmap == 0;
    if (keep) {
        auto kept = keptRuns.find(k);
        if (kept != keptRuns.end()) {
            // A copy is taken because reading and skipping eat into currentRuns; the kept list
            // must stay as resolved.
            currentRuns = kept->second;
            return;
        }
    }
    ResolveChunkRuns(k, currentRuns);
    if (!keep) return;
    // An empty chunk (past the disk) counts as one run, so that the entries are bounded too.
    const uint64_t cost = std::max<uint64_t>(1, currentRuns.size());
    // At the bound the whole cache is dropped rather than single chunks, so no record of use is
    // needed. currentRuns is a separate copy and survives this.
    if (keptRunCount + cost > KEPT_RUNS_MAX) {
        keptRuns.clear();
        keptRunCount = 0;
    }
    keptRuns.emplace(k, currentRuns);
    keptRunCount += cost;
}

void VhdxMergeStream::MarkSectors(size_t i, uint64_t base, uint64_t limit)
{
    const VdfHandle *h = handles[i];
    // File offset 0 stands for a block the image does not have; its sectors then stay with the
    // earlier images.
    if (VirtualToFileOffset(h, base) == 0) return;
    const uint32_t S = geometry.logicalSectorSize;
    const uint32_t Si = h->logicalSectorSize;
    if (Si == 0 || chunkSize / (uint64_t(Si) * 8) == 0) return;
    // L is the number of bitmap bytes covering one chunk: 2 MiB / (512 * 8) = 512.
    const uint32_t L = uint32_t(chunkSize / (uint64_t(Si) * 8));
    uint32_t state = 0;
    GetPayloadEntry(h, base / h->blockSize, &state);
    // A fully present block needs no bitmap read; the buffer is set to ones so that the marking
    // and collecting below work the same for both cases.
    if (state == STATE_FULLY_PRESENT) {
        memset(bitmapBuffer.data(), 0xFF, L);
    } else {
        uint64_t b = SectorBitmapByteOffset(h, base);
        if (b == 0) return;
        ReadFully(streams[i], b, bitmapBuffer.data(), L);
        bitmapReads++;
    }
    const uint64_t sectors = owner.size();
    if (Si == S) {
        // One bit a sector: whole bytes at a time where they are all set or all clear.
        for (uint64_t x = 0; x < L && x * 8 < sectors; x++) {
            const uint8_t bits = bitmapBuffer[x];
            if (bits == 0) continue;
            const uint64_t first = x * 8, end = std::min<uint64_t>(first + 8, sectors);
            if (bits == 0xFF) {
                std::fill(owner.begin() + int64_t(first), owner.begin() + int64_t(end), int32_t(i));
                continue;
            }
            // The lowest bit stands for the first sector: bits 0x05 in byte 2 give sectors 16 and
            // 18 to image i.
            for (uint64_t j = first; j < end; j++)
                if (bits & (1u << (j - first))) owner[j] = int32_t(i);
        }
    } else {
        // Another sector size than the disk's: every disk sector whose start an extent covers.
        std::vector<DiskExtent> held;
        BitmapToExtents(bitmapBuffer.data(), L, Si, held);
        for (const DiskExtent &e : held)
            for (uint64_t o = e.offset; o < e.offset + e.length && o < limit; o += S)
                owner[o / S] = int32_t(i);
    }
    if (collectBitmap != 0) {
        // This is how many chunks' bitmaps fit in the 1 MiB buffer: 512 << 23 is 4 GiB, or 2048
        // chunks of 2 MiB. Chunk 2049 thus lands in slot 1, at byte 512.
        uint64_t slots = (uint64_t(Si) << 23) / chunkSize;
        uint64_t at = ((base / chunkSize) % (slots == 0 ? 1 : slots)) * L;
        for (uint32_t x = 0; x < L && at + x < mergedBitmap.size(); x++)
            mergedBitmap[at + x] |= bitmapBuffer[x];
    }
}

void VhdxMergeStream::ResolveChunkRuns(uint64_t k, std::vector<MergeRun> &out)
{
    const uint64_t base = k * chunkSize;
    const uint32_t S = geometry.logicalSectorSize;
    const size_t n = handles.size();
    // The last block may stop short in its files: nothing past the disk's end is resolved.
    const uint64_t limit =
        std::min<uint64_t>(chunkSize, geometry.virtualDiskSize - std::min(base, geometry.virtualDiskSize));
    bool fast = consultBase == 0;
    // If no later image has a block here, the base alone supplies the chunk and no bitmap is read.
    // Testing the chunk's base is enough because the chunk lies within one block.
    for (size_t i = 1; fast && i < n; i++)
        if (VirtualToFileOffset(handles[i], base) != 0) fast = false;

    out.clear();
    // On a 5 MiB disk with 2 MiB chunks, chunk 2 has a limit of 1 MiB and chunk 3 has 0. The empty
    // list makes Read return 0 at the disk's end.
    if (limit == 0) return;
    if (fast) {
        MergeRun all;
        all.offset = 0;
        all.length = limit;
        all.source = 0;
        out.push_back(all);
    } else {
        // Every sector from the base unless a later image holds it; the latest one wins.
        owner.assign((limit + S - 1) / S, 0);
        // Ascending order lets later images overwrite earlier marks. Including image 0 only
        // rewrites zeros in owner, so consultBase affects which bitmaps are read and collected,
        // not which image wins.
        for (size_t i = consultBase != 0 ? 0 : 1; i < n; i++)
            MarkSectors(i, base, limit);
        for (uint64_t j = 0; j < owner.size();) {
            // Equal neighbours form one run: owners 0, 0, 1, 1, 1, 0 with 512-byte sectors give
            // runs of 1024, 1536 and 512 bytes.
            uint64_t e = j + 1;
            while (e < owner.size() && owner[e] == owner[j])
                e++;
            MergeRun r;
            r.offset = j * S;
            r.length = std::min<uint64_t>(e * S, limit) - r.offset;
            r.source = owner[j];
            out.push_back(r);
            j = e;
        }
        owner.clear();
    }

    for (MergeRun &r : out) {
        if (r.source < 0) continue;
        uint64_t v = base + r.offset;
        // One lookup serves the whole run, since a run stays within a chunk and so within one
        // block of its image. Where even the chosen image has no block, the run becomes zeros and
        // keeps its chunk-relative offset.
        uint64_t f = VirtualToFileOffset(handles[size_t(r.source)], v);
        if (bb_trace_on(5)) {
            char a[65], b[65], c[65], d[65];
            debugprintf("base offset = %s, index = %d, pb offset = %s, length = %s, file offset = %s.\n",
                        kp_uint64str_buf(a, base), int(r.source), kp_uint64str_buf(b, v),
                        kp_uint64str_buf(c, r.length), kp_uint64str_buf(d, f));
        }
        if (f != 0)
            r.offset = f;
        else
            r.source = -1;
    }
}

void VhdxMergeStream::Reresolve(uint64_t k)
{
    currentChunk = int64_t(k);
    runIndex = 0;
    currentRuns.clear();
    ResolveChunk(k);
    savedRuns = currentRuns;
}

void VhdxMergeStream::Skip(uint64_t n)
{
    while (n > 0 && runIndex < currentRuns.size()) {
        MergeRun &r = currentRuns[runIndex];
        uint64_t m = std::min(r.length, n);
        r.offset += m;
        r.length -= m;
        if (r.length == 0) runIndex++;
        n -= m;
    }
}

void VhdxMergeStream::SetPosition(int64_t p)
{
    position = uint64_t(p);
    Seek(p, 0);
}

int64_t VhdxMergeStream::Seek(int64_t offset, int32_t)
{
    uint64_t k = position / chunkSize;
    offsetInChunk = uint32_t(position % chunkSize);
    if (int64_t(k) == currentChunk) {
        // Without restoreOnSeek the run cursor stays where the last read left it, so positions
        // inside the current chunk must then follow on from that read.
        if (restoreOnSeek != 0) {
            runIndex = 0;
            currentRuns = savedRuns;
            Skip(offsetInChunk);
        }
    } else {
        Reresolve(k);
        Skip(offsetInChunk);
    }
    return offset;
}

int32_t VhdxMergeStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    uint64_t k = position / chunkSize;
    // No Skip is needed: SetPosition has already resolved any chunk entered midway, so a change
    // found here comes from reading on into the start of the next chunk.
    if (int64_t(k) != currentChunk) Reresolve(k);
    int32_t total = 0;
    while (count > 0 && runIndex < currentRuns.size()) {
        MergeRun &r = currentRuns[runIndex];
        uint64_t n = std::min<uint64_t>(r.length, uint64_t(count));
        uint8_t *to = buffer + offset + total;
        if (r.source < 0)
            memset(to, 0, n);
        else
            ReadFully(streams[size_t(r.source)], r.offset, to, n);
        // The cursor moves only after the bytes have arrived, so a throwing source leaves this run
        // unconsumed.
        r.offset += n;
        r.length -= n;
        if (r.length == 0) runIndex++;
        position += n;
        count -= int32_t(n);
        total += int32_t(n);
    }
    return total;
}

void VhdxMergeStream::SetLength(int64_t)
{
    throw std::runtime_error("Attempt to change length of merge stream.");
}

bool VhdxMergeStream::GetSectorBitmap(uint8_t *buffer, uint32_t size)
{
    // Slots are reused as the chunk index wraps, so callers must fetch the bitmap before reading
    // that far, or bits of two disk areas are ORed together.
    memcpy(buffer, mergedBitmap.data(), std::min<size_t>(size, mergedBitmap.size()));
    std::fill(mergedBitmap.begin(), mergedBitmap.end(), 0);
    return true;
}

void VhdxMergeStream::SetSynthesisTarget(Stream *output_, int)
{
    output = output_;
}

void VhdxMergeStream::PositionForSynthesis(uint64_t p, bool keep)
{
    position = p;
    offsetInChunk = uint32_t(p % chunkSize);
    uint64_t k = p / chunkSize;
    // Only the current chunk is remembered. Coming back to an earlier one appends its runs again,
    // so callers move in ascending order.
    if (int64_t(k) == currentChunk) return;
    currentChunk = int64_t(k);
    runIndex = 0;
    currentRuns.clear();
    ResolveChunk(k);
    // Runs are appended before Skip trims them, so the whole chunk is synthesized even when p lies
    // inside it.
    accumulatedRuns.insert(accumulatedRuns.end(), currentRuns.begin(), currentRuns.end());
    if (keep) {
        savedRuns = currentRuns;
        Skip(offsetInChunk);
    }
}

void VhdxMergeStream::SynthesizeAccumulated()
{
    std::vector<MergeRun> work;
    for (const MergeRun &r : accumulatedRuns)
        append_run(work, r);

    const int target = descriptor_of(output);
    if (output == nullptr || target < 0)
        errfailure::raise(
            msg_create(0, 10022, "The merged image has no appliance file to be synthesized into.\n"));
    uint64_t pos = uint64_t(output->GetPosition()), total = 0, done = 0;
    for (const MergeRun &r : work)
        total += r.length;
    time64_t t0 = kp_time(nullptr);
    for (const MergeRun &r : work) {
        // Each zero run is copied from offset 0 of the zero file, which therefore has to be at
        // least as long as the longest zero run; one chunk suffices.
        int source = r.source < 0 ? descriptor_of(zeroSource) : descriptor_of(streams[size_t(r.source)]);
        if (source < 0)
            errfailure::raise(msg_create(0, 10022, "An image of the merged chain is no appliance file.\n"));
        SynthesizeFileRegion(source, target, r.source < 0 ? 0 : r.offset, pos, r.length);
        pos += r.length;
        // The copy bypasses the output stream, so its position is moved by hand to the end of the
        // data written so far.
        output->SetPosition(int64_t(pos));
        done += r.length;
        time64_t now = kp_time(nullptr);
        if (now - t0 > PROGRESS_SECONDS) {
            float percent = float(double(done) * 100 / double(total));
            msg_print(199081, 210000, MSG_DEST_STDERR, "%.2f percent of ZQ Synthesis has been completed. \n",
                      STX_KIND_FLOAT, floattostr(percent));
            t0 = now;
        }
    }
}
