// The used-block readers against file systems that e2fsprogs and xfsprogs
// make in regular files: every block the peer's own tools call used is in
// the list, and a block they call free is out of it (groups whose bitmap was
// never written included: they hold only their metadata, unless their
// descriptor's checksum fails, when they count as used); the last group of a
// file system that ends mid-group is cut at its last block; damaged metadata,
// and each geometry field out of its bounds, end the reader with 0. The UUID
// readers give what mkfs was told.
#include "agent/backup/bbcapture/FsParsers.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <stdio.h>
#include <string>
#include <unistd.h>

namespace
{

std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Blocks used by the extents.
std::vector<bool> usedBlocks(const std::vector<DiskExtent> &extents, uint32_t bs, uint64_t blocks)
{
    std::vector<bool> used(blocks, false);
    uint64_t last = 0;
    for (const DiskExtent &e : extents) {
        EXPECT_GE(e.offset, last) << "extents in ascending order";
        EXPECT_EQ(e.offset % bs, 0u);
        EXPECT_EQ(e.length % bs, 0u);
        EXPECT_LE(e.offset + e.length, blocks * bs) << "an extent past the end";
        last = e.offset + e.length;
        for (uint64_t b = e.offset / bs; b < (e.offset + e.length) / bs && b < blocks; b++)
            used[b] = true;
    }
    return used;
}

struct ExtPeer {
    std::vector<bool> used;   // by dumpe2fs's free lists
    std::vector<bool> uninit; // block in a group flagged BLOCK_UNINIT
    uint64_t uninitGroups = 0;
};

ExtPeer dumpe2fs(const std::string &img, uint64_t blocks)
{
    ExtPeer peer{std::vector<bool>(blocks, true), std::vector<bool>(blocks, false)};
    std::string out = run("dumpe2fs " + img + " 2>/dev/null");
    std::regex group(R"(^Group \d+: \(Blocks (\d+)-(\d+)\)(.*)$)"), freeLine(R"(^  Free blocks: (.*)$)");
    uint64_t gFirst = 0, gLast = 0;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        std::smatch m;
        if (std::regex_match(line, m, group)) {
            gFirst = std::stoull(m[1]), gLast = std::stoull(m[2]);
            if (m[3].str().find("BLOCK_UNINIT") != std::string::npos) {
                peer.uninitGroups++;
                for (uint64_t b = gFirst; b <= gLast; b++)
                    peer.uninit[b] = true;
            }
        } else if (std::regex_match(line, m, freeLine)) {
            std::string list = m[1];
            std::regex range(R"((\d+)(-(\d+))?)");
            for (auto it = std::sregex_iterator(list.begin(), list.end(), range);
                 it != std::sregex_iterator(); ++it) {
                uint64_t a = std::stoull((*it)[1]), b = (*it)[3].matched ? std::stoull((*it)[3]) : a;
                for (uint64_t x = a; x <= b; x++)
                    peer.used[x] = false;
            }
        }
    }
    return peer;
}

struct Image {
    kptest::tempdir dir;
    std::string path = dir.file("img");
    int fd = -1;
    ~Image()
    {
        if (fd != -1) close(fd);
    }
    int open() { return fd = ::open(path.c_str(), O_RDONLY); }
};

// A tree of files for mkfs -d.
std::string tree(kptest::tempdir &dir)
{
    std::string root = dir.file("tree");
    EXPECT_EQ(
        system(("mkdir -p " + root + "/d && for i in $(seq 1 40); do head -c $((i * 3000)) /dev/urandom > " +
                root + "/d/f$i; done")
                   .c_str()),
        0);
    return root;
}

} // namespace

TEST(FsParsers, ParserIsChosenByTypeIgnoringCase)
{
    ASSERT_NE(FindFsParser("EXT4"), nullptr);
    EXPECT_EQ(FindFsParser("EXT4")->usedBlocks, GetExt4VolumeUsedBlocks);
    EXPECT_EQ(FindFsParser("ext3")->usedBlocks, GetExt3VolumeUsedBlocks);
    EXPECT_EQ(FindFsParser("Xfs")->usedBlocks, GetXfsVolumeUsedBlocks);
    EXPECT_EQ(FindFsParser("Xfs")->uuid, GetXfsVolumeUuid);
    EXPECT_EQ(FindFsParser("ext2"), nullptr);
    EXPECT_EQ(FindFsParser("btrfs"), nullptr);
    EXPECT_EQ(FindFsParser(nullptr), nullptr);
}

TEST(FsParsers, ExtUsedBlocksAgreeWithDumpe2fs)
{
    struct Case {
        const char *mkfs;
        const char *marks; // debugfs commands run on the made file system
        uint64_t kib;
        bool ext4;
        bool uninit; // mkfs leaves groups uninitialised
    } cases[] = {
        // 1 KiB blocks, meta block groups and 64-bit descriptors, ending mid-group.
        {"mkfs.ext4 -q -F -b 1024 -O meta_bg,^resize_inode,64bit", "setb 19990 10", 20000, true, false},
        // The last 7 blocks of a group that ends mid-byte are in use.
        {"mkfs.ext3 -q -F -b 1024", "setb 19993 7", 20000, false, false},
        // 4 KiB blocks with flexible groups and groups never initialised (checksums of uninit_bg).
        {"mkfs.ext4 -q -F -b 4096 -O ^metadata_csum,uninit_bg", "", 1200000, true, true},
        {"mkfs.ext4 -q -F -b 4096", "setb 74990 10", 300000, true, false},
        {"mkfs.ext4 -q -F -b 1024 -O sparse_super2", "", 40000, true, true},
        // The defaults of a small volume: 1 KiB blocks, metadata checksums, a meta group past the first.
        {"mkfs.ext4 -q -F", "", 131072, true, true},
        {"mkfs.ext4 -q -F -b 1024 -O meta_bg,^resize_inode", "", 131072, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mkfs);
        Image img;
        std::string files = tree(img.dir);
        ASSERT_EQ(system(("truncate -s " + std::to_string(c.kib) + "K " + img.path + " && " + c.mkfs +
                          " -d " + files + " " + img.path + " >/dev/null 2>&1")
                             .c_str()),
                  0);
        if (*c.marks) {
            ASSERT_EQ(system(("debugfs -w -R '" + std::string(c.marks) + "' " + img.path + " >/dev/null 2>&1")
                                 .c_str()),
                      0);
        }
        ASSERT_GE(img.open(), 0);
        std::vector<DiskExtent> extents;
        FsInfo info;
        ASSERT_EQ((c.ext4 ? GetExt4VolumeUsedBlocks : GetExt3VolumeUsedBlocks)(img.fd, extents, info), 1);
        uint64_t blocks = info.blockCount;
        EXPECT_EQ(info.sizeBytes, blocks * info.blockSize);
        ExtPeer peer = dumpe2fs(img.path, blocks);
        std::vector<bool> ours = usedBlocks(extents, info.blockSize, blocks);
        uint64_t missed = 0, extra = 0;
        for (uint64_t b = 0; b < blocks; b++) {
            if (peer.used[b] && !ours[b]) missed++;
            if (!peer.used[b] && ours[b]) extra++;
        }
        EXPECT_EQ(missed, 0u) << "used blocks left out";
        EXPECT_EQ(extra, 0u) << "free blocks taken";
        EXPECT_EQ(peer.uninitGroups > 0, c.uninit) << peer.uninitGroups << " groups never initialised";
        ASSERT_FALSE(extents.empty());
        EXPECT_EQ(extents.front().offset, 0u);
        if (c.marks[0] != '\0') {
            EXPECT_EQ(extents.back().offset + extents.back().length, blocks * info.blockSize);
        }
    }
}

// A group flagged as never initialised whose descriptor's checksum does not hold (the flag set
// by damage, not by mkfs) has no flag to trust: its blocks count as used, its used ones with them.
TEST(FsParsers, AnUninitialisedFlagTheChecksumDoesNotVouchForCountsAsUsed)
{
    for (const char *mkfs :
         {"mkfs.ext4 -q -F -b 1024", "mkfs.ext4 -q -F -b 1024 -O ^metadata_csum,uninit_bg"}) {
        SCOPED_TRACE(mkfs);
        Image img;
        ASSERT_EQ(system(("truncate -s 40000K " + img.path + " && " + mkfs + " " + img.path +
                          " >/dev/null 2>&1 && debugfs -w -R 'setb 9000 20' " + img.path + " >/dev/null 2>&1")
                             .c_str()),
                  0);
        // Group 1's bg_flags (descriptor table in block 2) gain BLOCK_UNINIT.
        ASSERT_EQ(system(("d=$(dumpe2fs -h " + img.path +
                          " 2>/dev/null | sed -n 's/^Group descriptor size: *//p'); printf '\\003' | dd of=" +
                          img.path + " bs=1 seek=$((2 * 1024 + ${d:-32} + 0x12)) conv=notrunc status=none")
                             .c_str()),
                  0);
        ASSERT_NE(run("dumpe2fs " + img.path + " 2>/dev/null | grep '^Group 1:'").find("BLOCK_UNINIT"),
                  std::string::npos);
        ASSERT_GE(img.open(), 0);
        std::vector<DiskExtent> extents;
        FsInfo info;
        ASSERT_EQ(GetExt4VolumeUsedBlocks(img.fd, extents, info), 1);
        std::vector<bool> ours = usedBlocks(extents, info.blockSize, info.blockCount);
        for (uint64_t b = 8193; b < 8193 + 8192 && b < info.blockCount; b++)
            ASSERT_TRUE(ours[b]) << "block " << b << " of group 1 left out";
    }
}

TEST(FsParsers, XfsUsedBlocksAgreeWithXfsDb)
{
    for (const char *mkfs : {"mkfs.xfs -q -f", "mkfs.xfs -q -f -m crc=0 -b size=1024"}) {
        SCOPED_TRACE(mkfs);
        Image img;
        ASSERT_EQ(
            system(("truncate -s 320M " + img.path + " && " + mkfs + " " + img.path + " >/dev/null 2>&1")
                       .c_str()),
            0);
        ASSERT_GE(img.open(), 0);
        std::vector<DiskExtent> extents;
        FsInfo info;
        ASSERT_EQ(GetXfsVolumeUsedBlocks(img.fd, extents, info), 1);
        std::vector<bool> ours = usedBlocks(extents, info.blockSize, info.blockCount);
        std::vector<bool> peer(info.blockCount, true);
        std::string out = run("xfs_db -r -c 'freesp -d' " + img.path);
        std::regex row(R"(\s*(\d+)\s+(\d+)\s+(\d+)\s*)");
        size_t at = 0, rows = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            std::string line = out.substr(at, end - at);
            at = end == std::string::npos ? out.size() : end + 1;
            std::smatch m;
            if (!std::regex_match(line, m, row)) continue;
            uint64_t start = std::stoull(m[1]) * info.blocksPerGroup + std::stoull(m[2]);
            for (uint64_t b = start; b < start + std::stoull(m[3]); b++)
                peer[b] = false;
            rows++;
        }
        EXPECT_GT(rows, 0u);
        // Blocks on the free lists are counted free by freesp but are kept
        // as used: only the free-space trees free a block.
        for (uint32_t a = 0; a < info.groupCount; a++) {
            std::string agfl = run("xfs_db -r -c 'agfl " + std::to_string(a) + "' -c 'p bno' " + img.path);
            std::regex slot(R"((\d+):(\d+))");
            for (auto it = std::sregex_iterator(agfl.begin(), agfl.end(), slot); it != std::sregex_iterator();
                 ++it)
                peer[(uint64_t)a * info.blocksPerGroup + std::stoull((*it)[2])] = true;
        }
        uint64_t differ = 0, firstDiffer = 0;
        for (uint64_t b = 0; b < info.blockCount; b++)
            if (ours[b] != peer[b] && differ++ == 0) firstDiffer = b;
        EXPECT_EQ(differ, 0u) << "used blocks differ from the free-space trees from block " << firstDiffer
                              << (ours[firstDiffer] ? " (ours used)" : " (ours free)");
    }
}

TEST(FsParsers, UuidReadersGiveWhatMkfsWasTold)
{
    const char *uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    for (std::string mkfs : {"truncate -s 8M IMG && mkfs.ext4 -q -F -U UUID IMG",
                             "truncate -s 320M IMG && mkfs.xfs -q -f -m uuid=UUID IMG"}) {
        Image img;
        mkfs = std::regex_replace(mkfs, std::regex("IMG"), img.path);
        mkfs = std::regex_replace(mkfs, std::regex("UUID"), uuid);
        ASSERT_EQ(system((mkfs + " >/dev/null 2>&1").c_str()), 0) << mkfs;
        ASSERT_GE(img.open(), 0);
        lseek(img.fd, 77, SEEK_SET);
        WriteTrackerUuid u;
        bool xfs = mkfs.find("xfs") != std::string::npos;
        ASSERT_EQ((xfs ? GetXfsVolumeUuid : GetExtVolumeUuid)(img.fd, u), 0);
        EXPECT_EQ(format_uuid(u), uuid);
        if (!xfs) {
            ASSERT_EQ(FindFsParser("ext4")->uuid(img.fd, u), 0);
            EXPECT_EQ(format_uuid(u), uuid);
        }
    }
    uint8_t zero[16] = {};
    EXPECT_EQ(FsUuidText(zero), nullptr);
}

TEST(FsParsers, DamagedMetadataEndsTheReaderWithZero)
{
    Image img;
    ASSERT_EQ(system(("truncate -s 20000K " + img.path + " && mkfs.ext3 -q -F -b 1024 " + img.path).c_str()),
              0);
    // Group 1's bitmap moved past the end: the groups before it are still listed.
    ASSERT_EQ(
        system(("debugfs -w -R 'set_bg 1 block_bitmap 4000000' " + img.path + " >/dev/null 2>&1").c_str()),
        0);
    ASSERT_GE(img.open(), 0);
    std::vector<DiskExtent> extents;
    FsInfo info;
    EXPECT_EQ(GetExt3VolumeUsedBlocks(img.fd, extents, info), 0);
    ASSERT_FALSE(extents.empty());
    EXPECT_LE(extents.back().offset + extents.back().length, 8193u * 1024);

    struct Cut {
        const char *what;
        off_t size;
    } cuts[] = {{"no boot block", 500}, {"no superblock", 1500}, {"smaller than it says", 4 << 20}};
    for (const Cut &c : cuts) {
        SCOPED_TRACE(c.what);
        Image cut;
        ASSERT_EQ(system(("head -c " + std::to_string(c.size) + " " + img.path + " > " + cut.path).c_str()),
                  0);
        for (FsUsedBlocksReader r :
             {GetExt3VolumeUsedBlocks, GetExt4VolumeUsedBlocks, GetXfsVolumeUsedBlocks}) {
            ASSERT_GE(cut.open(), 0);
            std::vector<DiskExtent> none;
            EXPECT_EQ(r(cut.fd, none, info), 0);
            EXPECT_TRUE(none.empty());
            close(cut.fd);
            cut.fd = -1;
        }
    }
}

TEST(FsParsers, BitmapRunsAndSuperblockGroups)
{
    const uint8_t bits[] = {0xFE, 0xFF, 0x01, 0x00, 0x80};
    std::vector<DiskExtent> e;
    BitmapToExtents(bits, sizeof bits, 1024, 1, e);
    EXPECT_EQ(e, (std::vector<DiskExtent>{{2 * 1024, 16 * 1024}, {40 * 1024, 1024}}));
    uint8_t sb[1024] = {};
    sb[0x64] = 1; // sparse_super
    std::set<uint64_t> with;
    for (uint64_t g = 0; g < 130; g++)
        if (ExtGroupHasSuperblock(sb, g)) with.insert(g);
    EXPECT_EQ(with, (std::set<uint64_t>{0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125}));
    sb[0x64] = 0;
    sb[0x5C + 1] = 0x02; // sparse_super2 with backups in groups 1 and 60
    sb[0x24C] = 1;
    sb[0x250] = 60;
    EXPECT_TRUE(ExtGroupHasSuperblock(sb, 60));
    EXPECT_FALSE(ExtGroupHasSuperblock(sb, 3));
    sb[0x20 + 1] = 0x20; // 8192 blocks per group, 1 KiB blocks, first data block 1
    sb[0x14] = 1;
    EXPECT_EQ(ExtDescriptorBlockLocation(sb, 2), 1u + 64 * 8192 + 0);
    EXPECT_EQ(ExtDescriptorBlockLocation(sb, 0), 2u);
    // An s_log_block_size past the largest block size has no location, not a wrapped one.
    sb[0x18] = 31;
    EXPECT_EQ(ExtDescriptorBlockLocation(sb, 2), UINT64_MAX);
}

namespace
{

// Writes width bytes of value at offset of the file at path, in the byte
// order the file system keeps (little-endian for ext, big-endian for XFS).
void patch(const std::string &path, off_t offset, int width, uint64_t value, bool big)
{
    uint8_t bytes[8];
    for (int i = 0; i < width; i++)
        bytes[big ? width - 1 - i : i] = (uint8_t)(value >> (8 * i));
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, bytes, (size_t)width, offset), width);
    close(fd);
}

uint64_t field(const std::string &path, off_t offset, int width, bool big)
{
    uint8_t bytes[8] = {};
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, bytes, (size_t)width, offset), width);
    close(fd);
    uint64_t v = 0;
    for (int i = 0; i < width; i++)
        v |= (uint64_t)bytes[big ? width - 1 - i : i] << (8 * i);
    return v;
}

} // namespace

// A superblock, group or allocation-group field outside what the geometry
// allows ends the reader with 0 and lists nothing past the device, instead
// of sizing a buffer or placing a read from it.
TEST(FsParsers, EachGeometryFieldOutOfItsBoundsEndsTheReaderWithZero)
{
    kptest::tempdir dir;
    const std::string ext = dir.file("ext4"), xfs = dir.file("xfs");
    ASSERT_EQ(system(("truncate -s 16M " + ext + " && mkfs.ext4 -q -F -b 1024 -O 64bit " + ext).c_str()), 0);
    ASSERT_EQ(system(("truncate -s 320M " + xfs + " && mkfs.xfs -q -f " + xfs + " >/dev/null 2>&1").c_str()),
              0);
    const off_t SB = 1024;
    const uint64_t extBlocks = field(ext, SB + 0x04, 4, false);
    const uint64_t agBlocks = field(xfs, 84, 4, true), xfsBlock = field(xfs, 4, 4, true);
    const uint64_t sect = field(xfs, 102, 2, true);
    ASSERT_GT(agBlocks, 0u);
    struct row {
        const char *what;
        int kind; // 0: both ext readers, 1: the ext4 reader alone, 2: XFS
        off_t offset;
        int width;
        uint64_t value;
    } rows[] = {
        {"s_log_block_size past 64 KiB", 0, SB + 0x18, 4, 7},
        {"s_log_block_size that would wrap", 0, SB + 0x18, 4, 0xFFFFFFFF},
        {"s_blocks_per_group 0", 0, SB + 0x20, 4, 0},
        {"s_blocks_per_group not whole bytes", 0, SB + 0x20, 4, 12},
        {"s_blocks_per_group past one bitmap block", 0, SB + 0x20, 4, 8 * 1024 + 8},
        {"s_first_data_block at the end", 0, SB + 0x14, 4, extBlocks},
        {"s_blocks_count_lo past the device", 0, SB + 0x04, 4, 0xFFFFFFF0},
        {"s_blocks_count_hi past the device", 0, SB + 0x150, 4, 1},
        {"s_desc_size not the 64bit descriptor's", 1, SB + 0xFE, 2, 32},
        {"bg_block_bitmap_lo of group 0 past the end", 0, 2 * 1024 + 0x00, 4, 0x7FFFFFFF},
        {"bg_block_bitmap_hi of group 0 set", 0, 2 * 1024 + 0x20, 4, 1},
        {"sb_blocksize no power of two", 2, 4, 4, 1000},
        {"sb_blocksize past 64 KiB", 2, 4, 4, 131072},
        {"sb_dblocks 0", 2, 8, 8, 0},
        {"sb_dblocks past the device", 2, 8, 8, uint64_t(1) << 40},
        {"sb_agblocks 0", 2, 84, 4, 0},
        {"sb_agblocks too few for the data blocks", 2, 84, 4, 1},
        {"sb_agcount 0", 2, 88, 4, 0},
        {"sb_sectsize below 512", 2, 102, 2, 256},
        {"sb_sectsize no power of two", 2, 102, 2, 1000},
        {"agf_seqno of group 1 another group's", 2, (off_t)(agBlocks * xfsBlock + sect + 8), 4, 0},
        {"agf_roots[0] past its group", 2, (off_t)(sect + 16), 4, agBlocks},
        {"agf_levels[0] 0", 2, (off_t)(sect + 28), 4, 0},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        Image img;
        const bool isXfs = r.kind == 2;
        const std::string &from = isXfs ? xfs : ext;
        img.path = dir.file("case" + std::to_string(n++));
        ASSERT_EQ(system(("cp --sparse=always " + from + " " + img.path).c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(patch(img.path, r.offset, r.width, r.value, isXfs));
        const uint64_t device = (uint64_t)std::stoull(run("stat -c %s " + img.path));
        std::vector<FsUsedBlocksReader> readers = {GetXfsVolumeUsedBlocks};
        if (r.kind == 0) readers = {GetExt3VolumeUsedBlocks, GetExt4VolumeUsedBlocks};
        if (r.kind == 1) readers = {GetExt4VolumeUsedBlocks};
        for (FsUsedBlocksReader reader : readers) {
            ASSERT_GE(img.open(), 0);
            std::vector<DiskExtent> extents;
            FsInfo info;
            EXPECT_EQ(reader(img.fd, extents, info), 0);
            for (const DiskExtent &e : extents)
                EXPECT_LE(e.offset + e.length, device);
            close(img.fd);
            img.fd = -1;
        }
    }
    // The images as made read whole.
    for (const std::string &path : {ext, xfs}) {
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<DiskExtent> extents;
        FsInfo info;
        EXPECT_EQ((path == ext ? GetExt4VolumeUsedBlocks : GetXfsVolumeUsedBlocks)(fd, extents, info), 1)
            << path;
        close(fd);
    }
}
