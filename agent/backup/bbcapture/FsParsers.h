// The used blocks and the UUID of ext3, ext4 and XFS volumes, read from the
// allocation metadata on a device (a snapshot or the volume itself) opened
// read-only by the caller; nothing is written. Used blocks come back as
// byte extents in ascending order; a block the metadata cannot prove free
// counts as used. The readers share no state but FsUuidText's buffer.
#pragma once

#include "agent/backup/bbcapture/DiskExtent.h"
#include "agent/backup/bbcapture/WriteTracker.h"

#include <stdint.h>
#include <sys/types.h>
#include <vector>

// What a used-block reader learnt of the file system.
struct FsInfo {
    uint32_t blockSize;
    uint64_t inodeCount;
    uint64_t blockCount;
    uint64_t sizeBytes;        // blockSize × blockCount
    uint32_t blocksPerGroup;   // per group, or per XFS allocation group
    uint32_t inodesPerGroup;   // XFS: inodes per block × blocks per allocation group
    uint32_t inodeTableBlocks; // ext: inode-table blocks per group + 2
    uint64_t bytesPerGroup;    // ext
    uint32_t descriptorSize;   // ext: 32, or 64 in ext4 with the 64bit feature
    uint32_t groupCount;
    uint8_t uuid[16];
    char volumeName[16]; // ext
};

// Appends the used extents; 1, or 0 when the metadata could not be read whole.
typedef int (*FsUsedBlocksReader)(int fd, std::vector<DiskExtent> &extents, FsInfo &info);
// Fills the UUID; 0, or the failing seek or read result.
typedef int (*FsUuidReader)(int fd, WriteTrackerUuid &uuid);

struct FsParser {
    const char *name;
    FsUsedBlocksReader usedBlocks;
    FsUuidReader uuid;
};

// The parser of a file-system type (case ignored), or null.
const FsParser *FindFsParser(const char *fsType);

int GetExt3VolumeUsedBlocks(int fd, std::vector<DiskExtent> &extents, FsInfo &info);
int GetExt4VolumeUsedBlocks(int fd, std::vector<DiskExtent> &extents, FsInfo &info);
int GetXfsVolumeUsedBlocks(int fd, std::vector<DiskExtent> &extents, FsInfo &info);
int GetExtVolumeUuid(int fd, WriteTrackerUuid &uuid);
int GetXfsVolumeUuid(int fd, WriteTrackerUuid &uuid);

// lseek to offset; the position, or -1.
off_t SeekSnapshot(int fd, off_t offset);
// Reads up to length bytes in pieces of 1024; the bytes read, -1 when none.
ssize_t ReadSnapshot(int fd, void *buffer, size_t length);
// Appends each run of set bits (least significant first; bit b is block
// firstBlock + b) as an extent of whole blocks.
void BitmapToExtents(const uint8_t *bitmap, uint64_t length, uint32_t blockSize, uint64_t firstBlock,
                     std::vector<DiskExtent> &extents);
// Whether ext group holds a superblock backup (superblock: its 1024 bytes).
bool ExtGroupHasSuperblock(const uint8_t *superblock, uint64_t group);
// Block number of descriptor block index under meta_bg.
uint64_t ExtDescriptorBlockLocation(const uint8_t *superblock, uint64_t index);
// Clears in bitmap the free extents of the tree below block of group; 1 or 0.
int WalkXfsFreeSpaceTree(int fd, int version, const FsInfo &info, uint32_t group, uint32_t block,
                         uint32_t levelsLeft, std::vector<uint8_t> &bitmap);
// The UUID text of 16 raw bytes in a process-wide buffer, null for all zeros.
const char *FsUuidText(const uint8_t raw[16]);
