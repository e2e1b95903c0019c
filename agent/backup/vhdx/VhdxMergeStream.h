// The merge stream: an ordered chain of VHDX images read as one read-only
// disk, image 0 the base and every later image overriding the earlier ones
// for the sectors it holds. It works one chunk (the smallest block size of
// the chain) at a time, resolving each chunk into a short list of runs that
// name the image and file offset of every byte range. The same runs let the
// appliance assemble the data region of a merged image by file-region
// synthesis, without moving the bytes through the host.
//
// A source that delivers fewer bytes than a run or a sector bitmap needs is
// a failure, never bytes taken as read: a merged disk with holes or stale
// data would pass as good.
//
// A chunk's runs are kept once resolved (up to a bound, not while bitmaps
// are collected): a read that comes back to a chunk reads no sector bitmap
// again, and random reads over a chain cost about what they cost over one
// image.
//
// Thread safety: one thread uses a merge stream at a time; it takes no
// locks. Every read repositions the source streams and may fill the kept
// runs, so neither may be shared with another reader meanwhile: callers
// from several threads hold one lock around each positioning and read.
#pragma once

#include "agent/backup/bbcapture/Stream.h"
#include "agent/backup/vhdx/VdfHandle.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>
#include <unordered_map>
#include <vector>

// A stream over a file on the appliance: the synthesis names the file by
// the appliance descriptor it answers.
class ApplianceFileStream
{
  public:
    virtual ~ApplianceFileStream() = default;
    // The appliance descriptor of the stream's file.
    virtual int ApplianceDescriptor() = 0;
};

// The merged disk's geometry: that of image 0.
struct MergeGeometry {
    uint64_t virtualDiskSize = 0;   // bytes of the disk
    uint32_t blockSize = 0;         // bytes of a block
    uint32_t chunkRatio = 0;        // payload blocks per sector bitmap block
    uint32_t logicalSectorSize = 0; // bytes of a sector
};

// One run of a resolved chunk.
struct MergeRun {
    uint64_t offset = 0; // chunk-relative, then the file offset in the source image
    uint64_t length = 0; // bytes
    int32_t source = 0;  // chain index, -1 for zeros
    uint32_t spare = 0;  // always 0
};

// Has the appliance copy length bytes of the file behind sourceDescriptor at
// sourceOffset into the file behind targetDescriptor at targetOffset; throws
// the appliance layer's error as errfailure (a copy that moved fewer bytes is
// an error).
void SynthesizeFileRegion(int sourceDescriptor, int targetDescriptor, uint64_t sourceOffset,
                          uint64_t targetOffset, uint64_t length);

class VhdxMergeStream : public SparseStream
{
  public:
    // The chain in order (bats[i], streams[i] and handles[i] of image i; all
    // borrowed and outliving the stream) over geometry. consultBase examines
    // image 0 like the others; collectBitmap ORs every sector bitmap read
    // into the merged bitmap. Throws std::runtime_error on an empty or
    // uneven chain, or a geometry without a block or sector size.
    VhdxMergeStream(const std::vector<const std::vector<uint64_t> *> &bats,
                    const std::vector<Stream *> &streams, const std::vector<const VdfHandle *> &handles,
                    const MergeGeometry &geometry, int32_t consultBase, int32_t collectBitmap);

    // A seek inside the current chunk restarts from its runs as resolved (the target server's mode).
    void SetRestoreOnSeek(int32_t flag) { restoreOnSeek = flag; }
    // The chunk size in bytes.
    uint32_t ChunkSize() const { return chunkSize; }

    bool CanRead() override { return true; }
    void SetPosition(int64_t p) override;
    int64_t GetPosition() override { return int64_t(position); }
    int64_t GetLength() override { return int64_t(geometry.virtualDiskSize); }
    bool CanSeek() override { return true; }
    bool CanWrite() override { return false; }
    void Flush() override {}
    // Up to count bytes at the position, never past the current chunk; a
    // failing or short source is thrown as a plain std::exception.
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override;
    // Repositions the run cursor at the position; the arguments are not used.
    int64_t Seek(int64_t offset, int32_t origin) override;
    // Throws std::runtime_error "Attempt to change length of merge stream.".
    void SetLength(int64_t length) override;
    // Writes nothing.
    int32_t Write(const uint8_t *, int32_t, int32_t) override { return 0; }

    std::vector<DiskExtent> GetAllocatedExtents() override { return allocated; }
    std::vector<DiskExtent> &GetExtentList() override { return allocated; }
    // Copies size bytes (at most 1 MiB) of the merged bitmap, then zeroes it; true.
    bool GetSectorBitmap(uint8_t *buffer, uint32_t size) override;

    // The output of the synthesis (borrowed, an ApplianceFileStream); descriptor is not needed.
    void SetSynthesisTarget(Stream *output, int descriptor);
    // The appliance file of zeros that zero runs are copied from (borrowed, an ApplianceFileStream).
    void SetZeroSource(Stream *zeros) { zeroSource = zeros; }
    // Positions at p for the synthesis: a chunk not positioned before is
    // resolved and its runs accumulated. keep also prepares reading from p.
    void PositionForSynthesis(uint64_t p, bool keep);
    // Has the appliance write the accumulated runs one after another at the
    // output's position. The first failure (or a source, zero source or
    // output that is no appliance file) is thrown as errfailure and nothing
    // further is attempted.
    void SynthesizeAccumulated();

    // The runs of the chunk resolved last, as resolved (for the tests).
    const std::vector<MergeRun> &SavedRuns() const { return savedRuns; }
    // The runs accumulated for the synthesis.
    const std::vector<MergeRun> &AccumulatedRuns() const { return accumulatedRuns; }
    // Sector bitmaps read since construction.
    uint64_t BitmapReads() const { return bitmapReads; }

  private:
    // The runs of chunk k into currentRuns: the kept ones, else resolved (and kept).
    void ResolveChunk(uint64_t k);
    // Resolves chunk k from the images' tables and sector bitmaps into out.
    void ResolveChunkRuns(uint64_t k, std::vector<MergeRun> &out);
    // Marks in owner the sectors that image i holds of the chunk at base (limit bytes of disk).
    void MarkSectors(size_t i, uint64_t base, uint64_t limit);
    void Reresolve(uint64_t k);
    void Skip(uint64_t n);
    // Reads count bytes of source at offset into buffer; throws when it delivers fewer.
    void ReadFully(Stream *source, uint64_t offset, uint8_t *buffer, uint64_t count);

    std::vector<const std::vector<uint64_t> *> bats; // per image, borrowed
    std::vector<Stream *> streams;                   // per image, borrowed
    std::vector<const VdfHandle *> handles;          // per image, borrowed
    MergeGeometry geometry;                          // of the merged disk
    uint32_t chunkSize = 0;                          // smallest block size of the chain
    std::vector<uint8_t> presence;                   // bit k: chunk k holds data somewhere
    std::vector<DiskExtent> allocated;               // present blocks, geometry's block size
    std::vector<int32_t> owner;                      // transient, the source of each sector of a chunk
    std::vector<MergeRun> currentRuns;               // consumed as data is delivered
    std::vector<MergeRun> savedRuns;                 // current runs right after resolution
    std::vector<MergeRun> accumulatedRuns;           // every positioned chunk's runs
    int64_t currentChunk = -1;                       // resolved chunk, -1 before the first
    uint32_t runIndex = 0;                           // first run not fully consumed
    uint64_t position = 0;                           // stream position
    uint32_t offsetInChunk = 0;                      // as of the last repositioning
    std::vector<uint8_t> bitmapBuffer;               // one image's bitmap of one chunk
    std::vector<uint8_t> mergedBitmap;               // union of the bitmaps read
    int32_t consultBase = 0;                         // no fast path, image 0 examined
    int32_t collectBitmap = 0;                       // fill the merged bitmap
    int32_t restoreOnSeek = 0;                       // seek in the chunk restarts its runs
    Stream *output = nullptr;                        // synthesis target, borrowed
    Stream *zeroSource = nullptr;                    // appliance file of zeros, borrowed
    uint64_t bitmapReads = 0;                        // sector bitmaps read
    // Chunk index to its runs as resolved. Mutable state of the stream like the cursor above:
    // the one-user rule of the stream covers it.
    std::unordered_map<uint64_t, std::vector<MergeRun>> keptRuns;
    uint64_t keptRunCount = 0; // runs in keptRuns
};
