// The ext3, ext4 and XFS used-block and UUID readers: the allocation
// metadata is checked against the device's size before anything is
// allocated by it. A group whose bitmap mkfs never wrote holds only its
// metadata, when its descriptor's checksum vouches for the flag; otherwise
// it counts as used.
#include "agent/backup/bbcapture/FsParsers.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "liblocal/kp_msgprint.h"

#include <algorithm>
#include <errno.h>
#include <linux/fs.h>
#include <new>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Turns the allocation metadata of ext and XFS snapshots into byte extents of used blocks, and
// reads the file systems' UUIDs. FindFsParser picks the reader; it decodes the superblock, refuses
// geometry it cannot work with, builds one bitmap for the whole volume and has BitmapToExtents and
// appendClipped turn the set bits into extents. Ext gathers the bitmaps of its groups, while XFS
// starts from all used and clears what the free-space trees list. Reads go through the
// descriptor's shared file offset, so each seek must come right before its read. Used-block
// readers return 1 for success, UUID readers 0.
uint16_t le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint16_t be16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
uint64_t be64(const uint8_t *p)
{
    return (uint64_t)be32(p) << 32 | be32(p + 4);
}

// The ext superblock's fields the readers use, by their names (little-endian,
// at their offsets from the superblock's start).
struct ExtSuperblock {
    uint32_t s_inodes_count;
    uint32_t s_blocks_count_lo;
    uint32_t s_first_data_block;
    uint32_t s_log_block_size; // block size = 1024 << value
    uint32_t s_blocks_per_group;
    uint32_t s_inodes_per_group;
    uint16_t s_magic;
    uint32_t s_rev_level; // 0: inodes of 128 bytes
    uint16_t s_inode_size;
    uint32_t s_feature_compat;
    uint32_t s_feature_incompat;
    uint32_t s_feature_ro_compat;
    const uint8_t *s_uuid;        // 16 bytes
    const uint8_t *s_volume_name; // 16 bytes
    uint16_t s_reserved_gdt_blocks;
    uint16_t s_desc_size;
    uint32_t s_first_meta_bg;
    uint32_t s_blocks_count_hi;
    uint32_t s_backup_bgs[2];
    uint32_t s_checksum_seed;
};
const uint32_t EXT_COMPAT_SPARSE_SUPER2 = 0x200, EXT_INCOMPAT_META_BG = 0x10, EXT_INCOMPAT_64BIT = 0x80,
               EXT_INCOMPAT_CSUM_SEED = 0x2000, EXT_RO_COMPAT_SPARSE_SUPER = 0x1,
               EXT_RO_COMPAT_GDT_CSUM = 0x10, EXT_RO_COMPAT_METADATA_CSUM = 0x400;
// The group descriptor flag of a block bitmap mkfs never wrote.
const uint16_t EXT_BG_BLOCK_UNINIT = 0x2;
// The largest s_log_block_size: blocks of 64 KiB.
const uint32_t EXT_MAX_LOG_BLOCK_SIZE = 6;

// Decodes byte by byte, so host byte order and alignment do not matter. The uuid and volume name
// stay pointers into sb, which must outlive the result, and sb must hold at least 0x274 bytes, the
// end of the last field read.
ExtSuperblock extSuperblock(const uint8_t *sb)
{
    ExtSuperblock s;
    s.s_inodes_count = le32(sb + 0x00);
    s.s_blocks_count_lo = le32(sb + 0x04);
    s.s_first_data_block = le32(sb + 0x14);
    s.s_log_block_size = le32(sb + 0x18);
    s.s_blocks_per_group = le32(sb + 0x20);
    s.s_inodes_per_group = le32(sb + 0x28);
    s.s_magic = le16(sb + 0x38);
    s.s_rev_level = le32(sb + 0x4C);
    s.s_inode_size = le16(sb + 0x58);
    s.s_feature_compat = le32(sb + 0x5C);
    s.s_feature_incompat = le32(sb + 0x60);
    s.s_feature_ro_compat = le32(sb + 0x64);
    s.s_uuid = sb + 0x68;
    s.s_volume_name = sb + 0x78;
    s.s_reserved_gdt_blocks = le16(sb + 0xCE);
    s.s_desc_size = le16(sb + 0xFE);
    s.s_first_meta_bg = le32(sb + 0x104);
    s.s_blocks_count_hi = le32(sb + 0x150);
    s.s_backup_bgs[0] = le32(sb + 0x24C);
    s.s_backup_bgs[1] = le32(sb + 0x250);
    s.s_checksum_seed = le32(sb + 0x270);
    return s;
}

// The fields of an ext group descriptor of D bytes (the _hi halves in 64-byte descriptors only).
struct ExtGroupDescriptor {
    uint64_t bg_block_bitmap;
    uint64_t bg_inode_bitmap;
    uint64_t bg_inode_table;
    uint16_t bg_flags; // EXT_BG_BLOCK_UNINIT: the block bitmap was never written
};
ExtGroupDescriptor extGroupDescriptor(const uint8_t *d, uint32_t size)
{
    // A low word of 0x10 and a high word of 1 give block 0x100000010. In a 32-byte descriptor the
    // bytes from 0x20 on belong to the next descriptor, so the high half must then be 0.
    auto hi = [&](size_t at) { return size == 64 ? (uint64_t)le32(d + at) << 32 : 0; };
    return {le32(d + 0x00) | hi(0x20), le32(d + 0x04) | hi(0x24), le32(d + 0x08) | hi(0x28), le16(d + 0x12)};
}

// CRC-16 (reflected 0x8005), the descriptors' checksum of uninit_bg.
uint16_t crc16(uint16_t crc, const uint8_t *p, size_t n)
{
    while (n-- > 0) {
        crc ^= *p++;
        // Bits go in lowest first, hence the right shift and 0xA001, which is 0x8005 with its bits
        // reversed.
        for (int i = 0; i < 8; i++)
            crc = (crc & 1) ? (uint16_t)(crc >> 1 ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

// Whether descriptor d (of D bytes) of group g carries the checksum its file system's features
// give; false where the file system keeps none, so that its flags are not taken on trust.
bool extDescriptorChecksumHolds(const ExtSuperblock &s, const uint8_t *d, uint32_t D, uint32_t g)
{
    // The checksum covers the group number as four little-endian bytes, so it is laid out by hand
    // rather than taken from memory in host order.
    uint8_t group[4] = {(uint8_t)g, (uint8_t)(g >> 8), (uint8_t)(g >> 16), (uint8_t)(g >> 24)};
    const uint8_t zero[2] = {0, 0};
    if (s.s_feature_ro_compat & EXT_RO_COMPAT_METADATA_CSUM) {
        // A stored seed replaces the one computed from the uuid, which lets the uuid change
        // without every descriptor checksum being rewritten.
        uint32_t crc = (s.s_feature_incompat & EXT_INCOMPAT_CSUM_SEED) ? s.s_checksum_seed
                                                                       : Crc32cUpdate(~0u, s.s_uuid, 16);
        crc = Crc32cUpdate(crc, group, 4);
        // The checksum field at 0x1E cannot cover itself: the bytes before it are summed, then two
        // zeros in its place, then the rest of a 64-byte descriptor.
        crc = Crc32cUpdate(crc, d, 0x1E);
        crc = Crc32cUpdate(crc, zero, 2);
        if (D > 0x20) crc = Crc32cUpdate(crc, d + 0x20, D - 0x20);
        // The field has 16 bits, so the low half of the CRC-32C is what gets compared.
        return (uint16_t)crc == le16(d + 0x1E);
    }
    if (s.s_feature_ro_compat & EXT_RO_COMPAT_GDT_CSUM) {
        uint16_t crc = crc16(0xFFFF, s.s_uuid, 16);
        crc = crc16(crc, group, 4);
        // Unlike the CRC-32C form above, this one skips the checksum field altogether instead of
        // feeding zeros for it.
        crc = crc16(crc, d, 0x1E);
        if (D > 0x20) crc = crc16(crc, d + 0x20, D - 0x20);
        return crc == le16(d + 0x1E);
    }
    return false;
}

// The XFS superblock's fields the readers use (big-endian).
struct XfsSuperblock {
    char sb_magicnum[4];
    uint32_t sb_blocksize;
    uint64_t sb_dblocks;
    const uint8_t *sb_uuid; // 16 bytes
    uint32_t sb_agblocks;
    uint32_t sb_agcount;
    uint16_t sb_versionnum; // low 4 bits 5: self-describing metadata
    uint16_t sb_sectsize;   // the AGF sits this far into each allocation group
    uint16_t sb_inopblock;
    uint64_t sb_icount;
};
// sb_uuid points into sb, so the buffer must outlive the result. The last field ends at byte 136,
// well inside the 512 bytes the callers read.
XfsSuperblock xfsSuperblock(const uint8_t *sb)
{
    XfsSuperblock s;
    memcpy(s.sb_magicnum, sb, 4);
    s.sb_blocksize = be32(sb + 4);
    s.sb_dblocks = be64(sb + 8);
    s.sb_uuid = sb + 32;
    s.sb_agblocks = be32(sb + 84);
    s.sb_agcount = be32(sb + 88);
    s.sb_versionnum = be16(sb + 100);
    s.sb_sectsize = be16(sb + 102);
    s.sb_inopblock = be16(sb + 106);
    s.sb_icount = be64(sb + 128);
    return s;
}

// An XFS allocation group's free-space header.
struct XfsAgf {
    char agf_magicnum[4];
    uint32_t agf_seqno;   // the allocation group's number
    uint32_t agf_roots0;  // agf_roots[0]: root block of the free-space tree by block number
    uint32_t agf_levels0; // agf_levels[0]: its levels
};
XfsAgf xfsAgf(const uint8_t *agf)
{
    XfsAgf a;
    memcpy(a.agf_magicnum, agf, 4);
    a.agf_seqno = be32(agf + 8);
    // XFS keeps the same free extents in a second tree ordered by size; reading the one ordered by
    // block number is enough to find them all.
    a.agf_roots0 = be32(agf + 16);
    a.agf_levels0 = be32(agf + 28);
    return a;
}

// Bytes the device holds, or -1 when it cannot tell.
int64_t deviceSize(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    // A snapshot may be an image file, whose length is st_size. For a block device st_size does
    // not give the capacity, so the kernel is asked for it.
    if (S_ISREG(st.st_mode)) return st.st_size;
    uint64_t size = 0;
    if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &size) == 0) return (int64_t)size;
    return -1;
}

// A file system claiming more blocks than the device holds is damaged.
bool fitsDevice(int fd, uint64_t blocks, uint32_t blockSize)
{
    int64_t size = deviceSize(fd);
    // An unknown size passes, so this check can refuse but not prove. Dividing the size avoids the
    // overflow that multiplying a damaged block count could cause; blockSize must not be 0. A 1
    // GiB device with 4096-byte blocks admits up to 262144 blocks.
    return size < 0 || blocks <= (uint64_t)size / blockSize;
}

bool isPowerOf(uint64_t g, uint64_t base)
{
    // Starting at base means 1 is not counted as a power, so callers test group 1 themselves. For
    // base 3, 27 is met after 3 and 9, while 45 is passed by 81 and gives false. A base below 2
    // would never end the loop.
    uint64_t n = base;
    while (n < g)
        n *= base;
    return n == g;
}

// The extents of bitmap cut at the end of the file system.
void appendClipped(const std::vector<DiskExtent> &runs, uint64_t end, std::vector<DiskExtent> &extents)
{
    for (const DiskExtent &e : runs) {
        // The runs are in ascending order, so the first one at or past the end finishes the work.
        // With end 10240, a run at 8192 of 8192 bytes is cut to 2048.
        if (e.offset >= end) break;
        uint64_t length = e.length < end - e.offset ? e.length : end - e.offset;
        extents.emplace_back(e.offset, length);
    }
}

void logExtents(const std::vector<DiskExtent> &extents)
{
    // The total covers the whole list, including extents the caller had in it before this volume
    // was read.
    uint64_t total = 0;
    for (const DiskExtent &e : extents) {
        BB_TRACE(5, "extent start = %llu, length = %llu\n", (unsigned long long)e.offset,
                 (unsigned long long)e.length);
        total += e.length;
    }
    BB_TRACE(0, "Volume used = %ld.\n", (long)total);
}

// Sets the bits [from, to) of bitmap, cut at its end.
void setBits(std::vector<uint8_t> &bitmap, uint64_t from, uint64_t to)
{
    // Bits 5 to 20 are set as bits 5 to 7 one by one, byte 1 as a whole, then bits 16 to 20 one by
    // one. The cut at the bitmap's end keeps a damaged block number from writing outside the
    // vector.
    to = std::min<uint64_t>(to, (uint64_t)bitmap.size() * 8);
    for (; from < to && from % 8 != 0; from++)
        bitmap[from / 8] |= (uint8_t)(1u << (from % 8));
    // from may lie past to after the cut, and the unsigned difference would then wrap to a huge
    // length, so the order is tested first.
    if (from < to && to - from >= 8) {
        memset(bitmap.data() + from / 8, 0xFF, (to - from) / 8);
        from += (to - from) / 8 * 8;
    }
    for (; from < to; from++)
        bitmap[from / 8] |= (uint8_t)(1u << (from % 8));
}

// Blocks from the start of group g that its superblock copy and descriptor blocks take (the
// first C of the B descriptor blocks of P descriptors each in the groups with a superblock, the
// rest in the first, second and last group of each meta group), as the kernel counts them for a
// group whose bitmap was never written.
uint64_t extGroupBaseBlocks(const uint8_t *sb, const ExtSuperblock &s, uint64_t g, uint64_t P, uint64_t C,
                            bool metaBg)
{
    uint64_t n = ExtGroupHasSuperblock(sb, g) ? 1 : 0;
    // A group without a superblock copy has no descriptor copies here either. One that has it
    // takes, with C 1 and 256 reserved blocks, 1 + 1 + 256 = 258 blocks.
    if (!metaBg || g < C * P) return n == 0 ? 0 : n + C + s.s_reserved_gdt_blocks;
    // With 128 descriptors per block, groups 128, 129 and 255 give r 0, 1 and 127, and each holds
    // one copy of its meta group's descriptor block.
    uint64_t r = g % P;
    return n + (r == 0 || r == 1 || r == P - 1 ? 1 : 0);
}

int extUsedBlocks(int fd, std::vector<DiskExtent> &extents, FsInfo &info, bool ext4)
{
    uint8_t boot[1024], sb[1024];
    // Nothing seeks before this read, so the descriptor must stand at the start of the volume.
    // Reading the 1024-byte boot area also brings the offset to the superblock.
    if (ReadSnapshot(fd, boot, sizeof boot) != (ssize_t)sizeof boot) {
        msg_print(3, 2, 2,
                  ext4 ? "Failed to read the boot block from the snapshot \n"
                       : "Failed to read the boot block from the snapshot.\n");
        return 0;
    }
    if (ReadSnapshot(fd, sb, sizeof sb) != (ssize_t)sizeof sb) {
        msg_print(3, 2, 2,
                  ext4 ? "Failed to read super from the snapshot file \n"
                       : "Failed to read super from the snapshot file.\n");
        return 0;
    }
    if (ext4) BB_TRACE(3, "Entering GetExt4VolumeUsedBlocks. \n");
    const ExtSuperblock s = extSuperblock(sb);
    uint32_t logBlock = s.s_log_block_size;
    bool is64 = (s.s_feature_incompat & EXT_INCOMPAT_64BIT) != 0,
         metaBg = (s.s_feature_incompat & EXT_INCOMPAT_META_BG) != 0;
    // The high half counts only with the 64BIT feature; without it that word is not part of the
    // block count.
    uint64_t blocks = s.s_blocks_count_lo | (is64 ? (uint64_t)s.s_blocks_count_hi << 32 : 0);
    uint64_t first = s.s_first_data_block;
    uint32_t perGroup = s.s_blocks_per_group;
    uint32_t descField = s.s_desc_size;
    // The ext3 reader stays at 32 bytes even with the 64BIT feature set, so a file system with
    // 64-byte descriptors fails the comparison with descField below rather than being read at the
    // wrong stride.
    uint32_t D = ext4 && is64 ? 64 : 32;
    if (s.s_magic != 0xEF53 || logBlock > EXT_MAX_LOG_BLOCK_SIZE) {
        BB_TRACE(0, "Not an ext file system superblock\n");
        return 0;
    }
    // A group's bitmap is a single block, so perGroup is held to 8 * bs below: 32768 blocks for bs
    // 4096. The later copy of perGroup / 8 bytes out of one block relies on that limit.
    uint32_t bs = 1024u << logBlock;
    // Geometry the rest is computed from; a damaged value would misplace
    // every bitmap or size the buffers from nothing.
    if (perGroup == 0 || perGroup % 8 != 0 || perGroup > 8 * bs || first >= blocks ||
        !fitsDevice(fd, blocks, bs) || (is64 && descField != D)) {
        BB_TRACE(0, "Unusable ext file system geometry\n");
        return 0;
    }
    // Rounded up, since the last group may be short: 100000 blocks from 0 at 32768 per group make
    // 4 groups.
    uint64_t groups = (blocks - first + perGroup - 1) / perGroup;
    uint64_t P = bs / D;
    uint64_t B = (groups + P - 1) / P;
    // The first C descriptor blocks lie together behind the superblock; the others lie in their
    // own meta groups. The minimum keeps a damaged s_first_meta_bg from exceeding the B blocks
    // there are.
    uint64_t C = metaBg ? std::min<uint64_t>(s.s_first_meta_bg, B) : B;
    uint32_t inodeSize = s.s_rev_level == 0 ? 128 : s.s_inode_size;

    // info is reset once the geometry has passed, so an earlier refusal leaves the caller's copy
    // untouched.
    info = {};
    info.blockSize = bs;
    info.inodeCount = s.s_inodes_count;
    info.blockCount = blocks;
    info.sizeBytes = blocks * bs;
    info.blocksPerGroup = perGroup;
    info.inodesPerGroup = s.s_inodes_per_group;
    info.inodeTableBlocks = (uint32_t)((uint64_t)inodeSize * info.inodesPerGroup / bs + 2);
    info.bytesPerGroup = (uint64_t)perGroup * bs;
    info.descriptorSize = D;
    info.groupCount = (uint32_t)groups;
    memcpy(info.uuid, s.s_uuid, 16);
    memcpy(info.volumeName, s.s_volume_name, 16);
    // A volume name of the full 16 bytes has no terminator on disk; the 17th byte supplies it for
    // the trace.
    char name[17] = {};
    memcpy(name, s.s_volume_name, 16);
    if (ext4) {
        BB_TRACE(3, "Volume size : %lu \n", (unsigned long)blocks);
        BB_TRACE(3, "Block size is : %u\n", bs);
    } else {
        BB_TRACE(3, "Volume name: %s \n", name);
        BB_TRACE(3, "Block size is : %u\n", bs);
        BB_TRACE(3, "Number of Block groups : %u \n", (unsigned)groups);
        BB_TRACE(3, "Total_size of the vol: %llu\n", (unsigned long long)info.sizeBytes);
        BB_TRACE(3, "Size of block groups: %u\n", (unsigned)(perGroup * bs));
        BB_TRACE(3, "total size of block groups in bytes: %u\n", (unsigned)(groups * 32));
    }

    uint64_t tableSize = groups * D;
    // Rounding up to whole 512-byte units makes 4 descriptors of 64 bytes a 512-byte read. The
    // extra bytes are padding: later steps index by group number and stay within groups * D.
    if (ext4) tableSize = (tableSize + 511) / 512 * 512;
    std::vector<uint8_t> table(tableSize);
    if (C != 0) {
        // The table starts in the block after the superblock's. With 1024-byte blocks that is 1024
        // + 1024 = 2048; with 4096-byte blocks the superblock lies inside block 0 and the table is
        // at 4096.
        off_t at = bs / 512 * 512 + (bs < 1536 ? 1024 : 0);
        if (SeekSnapshot(fd, at) < 0) {
            BB_TRACE(0, "Failed to read from the src file\n");
            return 0;
        }
        ssize_t got = ReadSnapshot(fd, table.data(), tableSize);
        // A short read will do if it covers the descriptors held in the first C blocks. Whatever
        // it brought in beyond them is overwritten by the loop below.
        if (got < 0 || (uint64_t)got < std::min(groups * D, C * P * D)) {
            BB_TRACE(0, "Failed to read from the src file \n");
            return 0;
        }
    }
    for (uint64_t i = C; i < B; i++) {
        // The last descriptor block may be partly filled: 300 groups at 128 per block leave 44
        // descriptors for block 2. Reading a full block there could run past the table.
        uint64_t n = i == B - 1 ? (groups - i * P) * D : P * D;
        uint64_t loc = ExtDescriptorBlockLocation(sb, i);
        // This also catches UINT64_MAX, the answer for a location that cannot be computed, before
        // it is multiplied into an offset.
        if (loc >= blocks || SeekSnapshot(fd, (off_t)(loc * bs)) < 0) {
            BB_TRACE(0, "Failed to read from the src file\n");
            return 0;
        }
        if (ReadSnapshot(fd, table.data() + i * P * D, n) != (ssize_t)n) {
            BB_TRACE(0, "Failed to read from the src file num_bytes: %u\n", (unsigned)n);
            return 0;
        }
    }

    std::vector<uint8_t> bitmap, block(bs);
    // Bit n stands for block first + n. The loop therefore has to append exactly perGroup / 8
    // bytes for each group but the last, whichever branch it takes; a group left out would shift
    // the blocks of all later ones.
    bitmap.reserve(groups * (perGroup / 8));
    int result = 1;
    bool uninit = false;
    for (uint64_t g = 0; g < groups; g++) {
        const ExtGroupDescriptor desc = extGroupDescriptor(table.data() + g * D, D);
        uint64_t at = desc.bg_block_bitmap;
        uint64_t bytes = perGroup / 8;
        if (g == groups - 1) {
            // Every block of the last group, rounded up to whole bytes: the
            // extents are cut at the end of the file system afterwards.
            uint64_t left = blocks - first - g * perGroup;
            // With 100000 blocks from 0 at 32768 per group, group 3 has 1696 blocks left and gives
            // 212 bytes instead of 4096.
            bytes = std::min<uint64_t>(bytes, (left + 7) / 8);
        }
        BB_TRACE(3, "group : %lld blk : %lld \n", (long long)g, (long long)at);
        // A group whose bitmap was never written has no bitmap to read: where its descriptor's
        // checksum holds, it holds only its superblock copy and descriptors (and the groups' bitmaps
        // and inode tables, marked below); where nothing vouches for the flag, all of it is taken.
        if (desc.bg_flags & EXT_BG_BLOCK_UNINIT) {
            if (!extDescriptorChecksumHolds(s, table.data() + g * D, D, (uint32_t)g)) {
                // Counting everything as used costs space in the backup at worst, whereas wrongly
                // counting blocks as free would leave data out.
                bitmap.insert(bitmap.end(), bytes, 0xFF);
                continue;
            }
            // The group's first bit is the bitmap's size before its zeros are appended, so it must
            // be taken first.
            uint64_t start = bitmap.size() * 8;
            bitmap.insert(bitmap.end(), bytes, 0);
            setBits(bitmap, start,
                    start + std::min<uint64_t>(extGroupBaseBlocks(sb, s, g, P, C, metaBg), perGroup));
            // Other groups may keep their bitmaps and inode tables in this one, so the marking
            // pass after the loop is now needed.
            uninit = true;
            continue;
        }
        if (at >= blocks || SeekSnapshot(fd, (off_t)(at * bs)) < 0) {
            if (ext4)
                BB_TRACE(0, "Unable to seek in ext4 FS, location: %llu, block group: %llu, %s\n",
                         (unsigned long long)(at * bs), (unsigned long long)g, strerror(errno));
            else
                BB_TRACE(0, "failed to seek in ext3 FS\n");
            // Leaving the loop keeps the bitmaps gathered so far; they still become extents below,
            // but the result stays 0.
            result = 0;
            break;
        }
        if (ReadSnapshot(fd, block.data(), bs) != (ssize_t)bs) {
            BB_TRACE(ext4 ? 1 : 0, "Read failed ....\n");
            result = 0;
            break;
        }
        bitmap.insert(bitmap.end(), block.begin(), block.begin() + bytes);
    }
    // Every group's bitmaps and inode table are used wherever they lie (flexible groups keep them
    // together in a few groups): those in a group read as free are marked here.
    if (result == 1 && uninit) {
        // 8192 inodes of 256 bytes in 4096-byte blocks take 512 blocks. The cap at perGroup limits
        // what a damaged inode count can mark.
        uint64_t tableBlocks =
            std::min<uint64_t>(((uint64_t)inodeSize * s.s_inodes_per_group + bs - 1) / bs, perGroup);
        // This has to wait for the finished bitmap: setBits cuts at its end, so marks for a group
        // not yet appended would be lost.
        for (uint64_t g = 0; g < groups; g++) {
            const ExtGroupDescriptor desc = extGroupDescriptor(table.data() + g * D, D);
            for (uint64_t at : {desc.bg_block_bitmap, desc.bg_inode_bitmap})
                if (at >= first && at < blocks) setBits(bitmap, at - first, at - first + 1);
            if (desc.bg_inode_table >= first && desc.bg_inode_table < blocks)
                setBits(bitmap, desc.bg_inode_table - first, desc.bg_inode_table - first + tableBlocks);
        }
    }
    BB_TRACE(0, "BITMAP SIZE: %llu\n", (unsigned long long)bitmap.size());
    std::vector<DiskExtent> runs;
    BitmapToExtents(bitmap.data(), bitmap.size(), bs, first, runs);
    // The list may already hold extents from the caller; from is the index of the first one this
    // call adds.
    size_t from = extents.size();
    appendClipped(runs, blocks * bs, extents);
    logExtents(extents);
    // The bitmap starts at block first, so what lies before it has no bit. With 1024-byte blocks
    // and first 1, a run starting at byte 1024 gets the extent (0, 1024) in front, which brings
    // the boot area into the backup.
    if (extents.size() > from && extents[from].offset > 0)
        extents.insert(extents.begin() + from, DiskExtent(0, extents[from].offset));
    // A 0 can come with extents of the groups read before the failure, so the result and not the
    // list tells whether the list is complete.
    return result;
}

// Seeks to the start itself, so unlike extUsedBlocks it works from any file offset. Both messages
// are posted with the caller's severity.
int extUuid(int fd, WriteTrackerUuid &uuid, int severity)
{
    uint8_t boot[1024], sb[1024];
    off_t at = SeekSnapshot(fd, 0);
    ssize_t got = at < 0 ? -1 : ReadSnapshot(fd, boot, sizeof boot);
    if (at < 0 || got != (ssize_t)sizeof boot) {
        msg_print(3, severity, 2, "Failed to read the boot block from the snapshot.\n");
        // A short read returns its positive byte count, so callers must test for anything other
        // than 0 and not just for a negative result.
        return at < 0 ? (int)at : got == 0 ? -1 : (int)got;
    }
    got = ReadSnapshot(fd, sb, sizeof sb);
    if (got != (ssize_t)sizeof sb) {
        msg_print(3, severity, 2, "Failed to read super from the snapshot file.\n");
        return got == 0 ? -1 : (int)got;
    }
    const ExtSuperblock s = extSuperblock(sb);
    const char *text = FsUuidText(s.s_uuid);
    uuid = writetracker_uuid_from_bytes(s.s_uuid);
    BB_TRACE(3, "Volume ID: %s.\n", text ? text : "");
    return 0;
}

// Reads the same way as GetExtVolumeUuid, but posts its failures with severity 0 instead of 2.
int GetExt4VolumeUuid(int fd, WriteTrackerUuid &uuid)
{
    return extUuid(fd, uuid, 0);
}

// FindFsParser stops at the null name, so a new entry has to go before the last one.
const FsParser parsers[] = {
    {"ext3", GetExt3VolumeUsedBlocks, GetExtVolumeUuid},
    {"ext4", GetExt4VolumeUsedBlocks, GetExt4VolumeUuid},
    {"xfs", GetXfsVolumeUsedBlocks, GetXfsVolumeUuid},
    {nullptr, nullptr, nullptr},
};

// Nothing is cut here, unlike in setBits: from must not exceed to, or to - from would wrap, and to
// must lie within the bitmap. The tree walk clips each extent and tests start < end before
// calling.
void clearBits(std::vector<uint8_t> &bitmap, uint64_t from, uint64_t to)
{
    while (from < to && from % 8 != 0) {
        bitmap[from / 8] &= (uint8_t) ~(1u << (from % 8));
        from++;
    }
    if (to - from >= 8) {
        memset(bitmap.data() + from / 8, 0, (to - from) / 8);
        from += (to - from) / 8 * 8;
    }
    while (from < to) {
        bitmap[from / 8] &= (uint8_t) ~(1u << (from % 8));
        from++;
    }
}

bool powerOfTwoIn(uint32_t v, uint32_t lo, uint32_t hi)
{
    // A power of two has one bit set, so v & (v - 1) is 0 for 4096 but 4096 for 6144. A lo of at
    // least 1 is what keeps 0 out.
    return v >= lo && v <= hi && (v & (v - 1)) == 0;
}

} // namespace

// The result points into the static table and is not to be freed. Case is ignored, so "XFS" finds
// the xfs entry; a null or unknown type gives null.
const FsParser *FindFsParser(const char *fsType)
{
    for (const FsParser *p = parsers; p->name != nullptr; p++) {
        BB_TRACE(1, "[FS-PARSER] Checking %s against %s\n", p->name, fsType ? fsType : "");
        if (fsType != nullptr && strcasecmp(p->name, fsType) == 0) {
            BB_TRACE(1, "[FS-PARSER] Matched parser %s\n", p->name);
            return p;
        }
    }
    return nullptr;
}

off_t SeekSnapshot(int fd, off_t offset)
{
    off_t at = lseek(fd, offset, SEEK_SET);
    if (at < 0) {
        BB_TRACE(0, "Unable to seek file: %lld: %s\n", (long long)offset, strerror(errno));
        return -1;
    }
    return at;
}

// Reads from the current offset until length bytes are in, the input ends or a read fails. The
// last two look alike: some bytes give their count, none gives -1. Callers therefore compare the
// result with the length they asked for.
ssize_t ReadSnapshot(int fd, void *buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        size_t piece = length - done < 1024 ? length - done : 1024;
        ssize_t n = read(fd, (uint8_t *)buffer + done, piece);
        if (n <= 0) break;
        done += (size_t)n;
    }
    return done == 0 && length > 0 ? -1 : (ssize_t)done;
}

// Bits are taken lowest first, and neighbouring set bits become one extent across byte borders.
// The bytes 0xF0 0x03 with 4096-byte blocks and firstBlock 0 set bits 4 to 9 and give offset
// 16384, length 24576.
void BitmapToExtents(const uint8_t *bitmap, uint64_t length, uint32_t blockSize, uint64_t firstBlock,
                     std::vector<DiskExtent> &extents)
{
    uint64_t bits = length * 8, runStart = 0;
    bool inRun = false;
    auto close = [&](uint64_t end) {
        uint64_t offset = (firstBlock + runStart) * blockSize, len = (end - runStart) * blockSize;
        BB_TRACE(5, "int loop extent start = %llu, length = %llu\n", (unsigned long long)offset,
                 (unsigned long long)len);
        extents.emplace_back(offset, len);
        inRun = false;
    };
    for (uint64_t b = 0; b < bits;) {
        uint8_t byte = bitmap[b / 8];
        // A full byte outside a run, or an empty one inside it, does not take this shortcut: it
        // goes bit by bit, so that the run is opened or closed at the right place.
        if (b % 8 == 0 && (byte == 0xFF || byte == 0x00) && (byte == 0xFF) == inRun) {
            b += 8; // a whole byte that continues the present state
            continue;
        }
        bool set = (byte >> (b % 8)) & 1;
        if (set && !inRun) {
            runStart = b;
            inRun = true;
        } else if (!set && inRun) {
            close(b);
        }
        b++;
    }
    // A run that reaches the last bit meets no clear bit to end it, so it is closed here.
    if (inRun) close(bits);
}

bool ExtGroupHasSuperblock(const uint8_t *sb, uint64_t group)
{
    if (group == 0) return true;
    const ExtSuperblock s = extSuperblock(sb);
    // Here just two groups hold backups. An unused entry of 0 does no harm, since group 0 has been
    // answered above.
    if (s.s_feature_compat & EXT_COMPAT_SPARSE_SUPER2)
        return group == s.s_backup_bgs[0] || group == s.s_backup_bgs[1];
    // Copies are in groups 1, 3, 5, 7, 9, 25, 27, 49 and so on; group 1 is named because isPowerOf
    // does not accept it.
    if (s.s_feature_ro_compat & EXT_RO_COMPAT_SPARSE_SUPER)
        return group == 1 || isPowerOf(group, 3) || isPowerOf(group, 5) || isPowerOf(group, 7);
    return true;
}

uint64_t ExtDescriptorBlockLocation(const uint8_t *sb, uint64_t index)
{
    const ExtSuperblock s = extSuperblock(sb);
    // A block size past the largest ext has would overflow the shift: no location.
    if (s.s_log_block_size > EXT_MAX_LOG_BLOCK_SIZE) return UINT64_MAX;
    uint64_t bs = 1024u << s.s_log_block_size;
    uint32_t desc = (s.s_feature_incompat & EXT_INCOMPAT_64BIT) ? s.s_desc_size : 32;
    // A descriptor size of 0 from a damaged superblock must not reach the division.
    uint64_t perBlock = desc == 0 ? 0 : bs / desc;
    uint64_t group = index * perBlock;
    // The descriptor block opens its meta group, behind the superblock copy if there is one. With
    // 128 descriptors per block, 32768 blocks per group and first block 0, index 2 is group 256
    // and gives block 8388608, plus 1 if that group has a copy.
    return s.s_first_data_block + group * s.s_blocks_per_group + (ExtGroupHasSuperblock(sb, group) ? 1 : 0);
}

int GetExt3VolumeUsedBlocks(int fd, std::vector<DiskExtent> &extents, FsInfo &info)
{
    return extUsedBlocks(fd, extents, info, false);
}

int GetExt4VolumeUsedBlocks(int fd, std::vector<DiskExtent> &extents, FsInfo &info)
{
    return extUsedBlocks(fd, extents, info, true);
}

int GetExtVolumeUuid(int fd, WriteTrackerUuid &uuid)
{
    return extUuid(fd, uuid, 2);
}

int GetXfsVolumeUuid(int fd, WriteTrackerUuid &uuid)
{
    uint8_t sb[512];
    off_t at = SeekSnapshot(fd, 0);
    if (at < 0) {
        msg_print(3, 2, 2, "Failed to seek to the beginning of the snapshot.\n");
        return (int)at;
    }
    ssize_t got = ReadSnapshot(fd, sb, sizeof sb);
    if (got != (ssize_t)sizeof sb) {
        msg_print(3, 2, 2, "Failed to read super from the snapshot file.\n");
        // As in extUuid, a short read returns its positive byte count, so success is 0 and nothing
        // else.
        return got == 0 ? -1 : (int)got;
    }
    const XfsSuperblock s = xfsSuperblock(sb);
    const char *text = FsUuidText(s.sb_uuid);
    uuid = writetracker_uuid_from_bytes(s.sb_uuid);
    BB_TRACE(3, "Volume ID: %s.\n", text ? text : "");
    return 0;
}

// Clears the bits of the free extents below one tree block, calling itself for each child. block
// is relative to the group. A 0 from any level ends the walk, and bits already cleared stay
// cleared, so the caller has to discard the bitmap.
int WalkXfsFreeSpaceTree(int fd, int version, const FsInfo &info, uint32_t group, uint32_t block,
                         uint32_t levelsLeft, std::vector<uint8_t> &bitmap)
{
    uint32_t bs = info.blockSize;
    // Each level down takes one of the levels the AGF names, so a damaged
    // pointer can neither loop nor leave the group.
    if (levelsLeft == 0 || block >= info.blocksPerGroup) return 0;
    if (SeekSnapshot(fd, (off_t)(((uint64_t)group * info.blocksPerGroup + block) * bs)) < 0) {
        msg_print(3, 2, 2, "Failed to seek the snapshot.\n");
        return 0;
    }
    std::vector<uint8_t> buf(bs);
    if (ReadSnapshot(fd, buf.data(), bs) != (ssize_t)bs) {
        msg_print(3, 2, 2, "Failed to AGFL from the snapshot file.\n");
        return 0;
    }
    // Version 5 blocks have a longer header with a checksum and owner, and their own magic, so
    // both are chosen by version.
    uint32_t header = version == 5 ? 56 : 16;
    uint16_t bb_level = be16(buf.data() + 4), bb_numrecs = be16(buf.data() + 6);
    uint16_t level = bb_level, records = bb_numrecs;
    // The level must fit the depth reached: the root of a two-level tree says 1 and its leaves 0.
    // A pointer to a block of another level is refused.
    if (memcmp(buf.data(), version == 5 ? "AB3B" : "ABTB", 4) != 0 || level != levelsLeft - 1) return 0;
    if (level != 0) {
        uint32_t maxRecords = (bs - header) / 12;
        if (records > maxRecords) return 0;
        // Pointers start after the room for the maximum number of 8-byte keys, not after the keys
        // in use. With 4096-byte blocks and a 56-byte header that is 336 records, and the pointers
        // start at 56 + 2688 = 2744.
        const uint8_t *ptrs = buf.data() + header + maxRecords * 8;
        int result = 1;
        for (uint32_t i = 0; i < records && result != 0; i++)
            result =
                WalkXfsFreeSpaceTree(fd, version, info, group, be32(ptrs + 4 * i), levelsLeft - 1, bitmap);
        return result;
    }
    // A leaf holds 8-byte records, at most 505 after a 56-byte header in 4096 bytes; a larger
    // count would read past the buffer.
    if (records > (bs - header) / 8) return 0;
    for (uint32_t i = 0; i < records; i++) {
        const uint8_t *r = buf.data() + header + 8 * i;
        uint32_t ar_startblock = be32(r), ar_blockcount = be32(r + 4);
        // A free extent reaches neither past its group nor past the file system.
        if (ar_startblock >= info.blocksPerGroup) return 0;
        uint64_t start = (uint64_t)group * info.blocksPerGroup + ar_startblock;
        // A start outside the group is refused, but an excessive length is just cut. In group 1 of
        // 1000 blocks, start 990 and count 20 clear blocks 1990 to 1999, if the file system
        // reaches that far.
        uint64_t end = std::min<uint64_t>(
            {start + ar_blockcount, (uint64_t)(group + 1) * info.blocksPerGroup, info.blockCount});
        if (start < end) clearBits(bitmap, start, end);
    }
    return 1;
}

int GetXfsVolumeUsedBlocks(int fd, std::vector<DiskExtent> &extents, FsInfo &info)
{
    BB_TRACE(3, "Entering GetXfsVolumeUsedBlocks. \n");
    uint8_t sb[512];
    if (SeekSnapshot(fd, 0) < 0) {
        msg_print(3, 2, 2, "Failed to seek to the beginning of the snapshot.\n");
        return 0;
    }
    if (ReadSnapshot(fd, sb, sizeof sb) != (ssize_t)sizeof sb) {
        msg_print(3, 2, 2, "Failed to read super block from the snapshot file.\n");
        return 0;
    }
    const XfsSuperblock s = xfsSuperblock(sb);
    uint32_t bs = s.sb_blocksize, agBlocks = s.sb_agblocks, agCount = s.sb_agcount;
    uint64_t dblocks = s.sb_dblocks;
    int version = s.sb_versionnum & 0xF;
    uint32_t sectSize = s.sb_sectsize;
    // The order matters: bs is known to be nonzero before fitsDevice divides by it. The groups
    // together must cover dblocks, though their product may exceed it because the last group can
    // be shorter.
    if (memcmp(s.sb_magicnum, "XFSB", 4) != 0 || !powerOfTwoIn(bs, 512, 65536) ||
        !powerOfTwoIn(sectSize, 512, 32768) || agBlocks == 0 || agCount == 0 || dblocks == 0 ||
        (uint64_t)agCount * agBlocks < dblocks || !fitsDevice(fd, dblocks, bs)) {
        BB_TRACE(0, "Unusable XFS superblock\n");
        return 0;
    }
    info = {};
    info.blockSize = bs;
    info.inodeCount = s.sb_icount;
    info.blockCount = dblocks;
    info.sizeBytes = dblocks * bs;
    info.blocksPerGroup = agBlocks;
    info.inodesPerGroup = (uint32_t)((uint64_t)s.sb_inopblock * agBlocks);
    info.groupCount = agCount;
    memcpy(info.uuid, s.sb_uuid, 16);

    std::vector<uint8_t> bitmap;
    try {
        // Every block starts as used, so whatever the free-space trees do not list is backed up.
        // When the device size is unknown, fitsDevice lets a huge dblocks through, and a failed
        // allocation ends here with 0.
        bitmap.assign((dblocks + 7) / 8, 0xFF);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    for (uint32_t a = 0; a < agCount; a++) {
        uint8_t agf[512];
        // The AGF lies one sector into its group, after the group's superblock copy.
        if (SeekSnapshot(fd, (off_t)((uint64_t)a * agBlocks * bs + sectSize)) < 0) {
            msg_print(3, 0, 2, "Failed to seek the snapshot.\n");
            return 0;
        }
        if (ReadSnapshot(fd, agf, sizeof agf) != (ssize_t)sizeof agf) {
            msg_print(3, 2, 2, "Failed to read AGF from the snapshot file.\n");
            return 0;
        }
        // An AGF of another group would free that group's blocks here.
        const XfsAgf g = xfsAgf(agf);
        if (memcmp(g.agf_magicnum, "XAGF", 4) != 0 || g.agf_seqno != a) return 0;
        // One unreadable group gives up the whole volume. Extents are appended after the last
        // group, so on failure the caller's list is unchanged.
        if (WalkXfsFreeSpaceTree(fd, version, info, g.agf_seqno, g.agf_roots0, g.agf_levels0, bitmap) == 0)
            return 0;
    }
    std::vector<DiskExtent> runs;
    BitmapToExtents(bitmap.data(), bitmap.size(), bs, 0, runs);
    // The bitmap is whole bytes, so its last bits may stand for blocks that do not exist and are
    // still set: 1001 blocks take 1008 bits, and the surplus 7 are cut here.
    appendClipped(runs, dblocks * bs, extents);
    return 1;
}

const char *FsUuidText(const uint8_t raw[16])
{
    // One static buffer serves every call, so the text must be used or copied before the next call
    // overwrites it.
    static char text[40];
    BB_TRACE(3, "Check if the passed uuid of the file system is null.\n");
    static const uint8_t zero[16] = {};
    if (memcmp(raw, zero, 16) == 0) {
        BB_TRACE(3, "uuid of the file system is null.\n");
        return nullptr;
    }
    BB_TRACE(3, "Converting the uuid of the file system.\n");
    BB_TRACE(3, "Converting the uuid of the file system to string form.\n");
    snprintf(text, sizeof text, "%s", format_uuid(writetracker_uuid_from_bytes(raw)).c_str());
    return text;
}
