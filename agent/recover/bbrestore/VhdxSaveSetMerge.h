// The merge of a chain of block-based save sets at recover: the chain
// loader reads each save set's tables from its file on the data target, the
// builder lays out the data region of one merged dynamic image over them,
// and the data extent assembles each merged payload block sector by sector
// from the newest save set whose sector bitmap marks the sector, the full
// backup giving the rest.
//
// The save-set files come from the data target: the loader checks the file
// identifier, header 1, region table 1 and the metadata table (signatures,
// checksums, region GUIDs) and every offset and length against the file's
// size and the format's limits before it reads by them, and refuses images
// whose payload blocks are not 2 MiB, whose geometry differs from the full
// backup's, or whose table is too short for the disk. A sector bitmap or a
// payload block the tables place past the end of a file fails the read: a
// merged volume with stale or missing sectors would pass as good.
//
// Thread safety: the loader and the builder run on their caller's thread;
// the extent on the one thread that reads the built stream. The save-set
// streams are kept for the life of the process and are not shared with any
// other reader.
#pragma once

#include "agent/backup/bbcapture/DfaFsysStream.h"
#include "agent/backup/vhdx/BuiltStream.h"
#include "agent/backup/vhdx/StreamBuilder.h"
#include "agent/backup/vhdx/VhdxMergeStream.h"
#include "bxr/lib/storage/dfread.h"

#include <memory>
#include <stdint.h>
#include <vector>

// The logical sector size of this merge; its blocks are VHDX_BLOCK_SIZE.
extern const uint32_t recoverSectorSize;

// The stream of every save set loaded in this process, kept until it ends.
extern std::vector<std::unique_ptr<DfaFsysStream>> chainStreams;

// A loaded chain, the full backup first and the requested backup last.
struct SaveSetChain {
    std::vector<std::vector<uint64_t>> bats; // each save set's whole BAT
    std::vector<Stream *> streams;           // each save set's file (borrowed)
    std::vector<uint64_t> fileLengths;       // each file's bytes
    uint32_t blockSize = 0;                  // of the full backup
    uint64_t virtualDiskSize = 0;            // of the full backup
    uint32_t chunkRatio = 0;                 // payload entries per sector bitmap entry
};

// Reads the tables of every stream (borrowed, positioned by the reader, each
// GetLength bytes long) into chain, appending to it. Throws
// std::runtime_error with the reason when an image is refused or a stream fails.
void ReadSaveSetChain(const std::vector<Stream *> &streams, SaveSetChain &chain);

// Loads the chain of save-set files descriptors[0 .. count-1] (opened on the
// data target that target, the recover stream's direct-file record, names;
// they stay the caller's) into chain, the streams appended to chainStreams.
// False, with "BBB merge: xdr.public not valid" traced, when target is null.
// A refused image or a failed read is traced as "do_bbb_ssc failure.
// Exception messsage %s\n" and thrown as a plain std::exception; chain and
// chainStreams are then as they were.
bool LoadSaveSetChain(const int64_t *descriptors, int count, const drfile_info_t *target,
                      SaveSetChain &chain);

// The layout of the merged dynamic image over a loaded chain: tables, then a
// 2 MiB slot for every block that any save set's BAT holds, ascending.
class VHDxMergeDynamicDiskBuilder : public StreamBuilder
{
  public:
    // The chain's tables and streams (borrowed, outliving the built stream) and geometry.
    VHDxMergeDynamicDiskBuilder(const std::vector<const std::vector<uint64_t> *> &bats,
                                const std::vector<Stream *> &streams, uint32_t blockSize,
                                int64_t virtualDiskSize, int32_t chunkRatio);
    // Over a loaded chain (borrowed).
    explicit VHDxMergeDynamicDiskBuilder(const SaveSetChain &chain);

    // The image length and the one data extent; throws std::runtime_error on a geometry
    // other than 2 MiB blocks of 512-byte sectors, or an empty or uneven chain.
    void CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents) override;
    // A new built stream (the caller's) whose only extent is the merged data region; every
    // other byte reads as zeros. A failure is logged and thrown as a plain std::exception.
    BuiltStream *BuildMergedStream();
    // File offset of the first payload block, valid after the layout.
    int64_t DataStart() const { return dataStart; }
    // The payload block of each slot, valid after the layout.
    const std::vector<uint32_t> &BlockList() const { return blockList; }

  private:
    uint32_t blockSize;                              // bytes of a payload block
    int64_t virtualDiskSize;                         // bytes of the disk
    int32_t chunkRatio;                              // payload entries per sector bitmap entry
    std::vector<const std::vector<uint64_t> *> bats; // per save set, borrowed
    std::vector<Stream *> streams;                   // per save set, borrowed
    int64_t dataStart = 0;                           // set by the layout
    std::vector<uint32_t> blockList;                 // set by the layout
};

// The merged payload blocks, one 2 MiB slot after another, each resolved
// into runs of its save sets when a read enters it.
class VhdxMergeDataBlockExtent : public BuilderExtent
{
  public:
    VhdxMergeDataBlockExtent(int64_t diskOffset, int64_t length,
                             const std::vector<const std::vector<uint64_t> *> &bats,
                             const std::vector<Stream *> &streams, const std::vector<uint32_t> &blockList,
                             uint32_t blockSize, uint32_t chunkRatio);
    // Resolves the block of the current slot into runs (the runs held before are dropped).
    void Open() override;
    // Bytes of the slot that position lies in, from position on; a read that runs past its
    // block prints message 115886 and throws "Merge of VHDx BBB save sets incomplete.".
    int32_t Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count) override;
    void Close() override {}

    // The runs of the current block as resolved (for the tests).
    const std::vector<MergeRun> &ResolvedRuns() const { return resolvedRuns; }

  private:
    void Resolve();
    // Reads count bytes of source at offset; a source that ends first throws.
    void ReadFully(int32_t source, uint64_t offset, uint8_t *buffer, uint64_t count);
    uint64_t Entry(size_t source, uint64_t index) const;
    // Moves n bytes on through the current runs without reading; false when they end first.
    bool Skip(uint64_t n);

    std::vector<const std::vector<uint64_t> *> bats; // per save set, borrowed
    std::vector<Stream *> streams;                   // per save set, borrowed
    std::vector<uint32_t> blockList;                 // payload block of each slot
    uint32_t blockSize;                              // bytes of a block
    int32_t currentSlot = 0;                         // slot being served
    uint32_t chunkRatio;                             // payload entries per sector bitmap entry
    std::vector<uint8_t> bitmapBuffer;               // one save set's bitmap bytes of the block
    std::vector<MergeRun> sectorTable;               // transient, one entry per sector
    std::vector<MergeRun> currentRuns;               // consumed as data is delivered
    std::vector<MergeRun> resolvedRuns;              // the current runs right after resolution
    int32_t runIndex = 0;                            // first current run not fully consumed
    uint64_t delivered = 0;                          // bytes of the current block delivered
};
