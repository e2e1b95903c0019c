// The GPT disk around a volume: the layout of a 10 GiB volume's disk field
// by field (without reading the volume), fresh GUIDs per build, and two round
// trips through real tools: a disk streamed from a patterned volume that
// sgdisk verifies and lists with the volume's bytes in its partition, and an
// ext4 volume whose streamed disk is attached read-only through a loop device
// and whose first partition mounts with the same files as the tree written
// into it. In the virtual synthetic mode the disk pumped from the changed
// volume and the previous backup's image holds the changed volume, also when
// the volume's extents leave gaps between blocks, inside a block or in the
// last partial block.
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/GptVolumeBuilder.h"
#include "agent/backup/vhdx/Guid.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "agent/backup/vhdx/VolumeStream.h"
#include "agent/backup/vhdx/ZeroStream.h"
#include "liblocal/debug.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int64_t MiB = 1 << 20;

uint64_t get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The geometry the block save gives a disk of this length.
DiskGeometry geometryFor(int64_t diskLength)
{
    int32_t heads = diskLength < 504 * MiB ? 16 : 255;
    return {(int32_t)(diskLength / (heads * 63 * 512)), heads, 63, 512};
}

int64_t roundedDiskSize(int64_t volume)
{
    int64_t s = GptVolumeBuilder::GptDiskSize(volume);
    return (s + 4 * MiB - 1) / (4 * MiB) * (4 * MiB);
}

// Reads count bytes at position in one call of the built stream.
std::vector<uint8_t> readAt(BuiltStream &s, int64_t position, int32_t count)
{
    std::vector<uint8_t> b((size_t)count);
    s.SetPosition(position);
    EXPECT_EQ(s.Read(b.data(), 0, count), count);
    return b;
}

// Copies the stream's allocated ranges, in 2 MiB reads as the block save does, into a sparse file
// of the stream's length.
void writeDisk(BuiltStream &s, const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, s.GetLength()), 0);
    std::vector<uint8_t> chunk(2 * MiB);
    for (const DiskExtent &e : s.GetExtentList()) {
        s.SetPosition((int64_t)e.offset);
        for (uint64_t done = 0; done < e.length;) {
            int32_t want = (int32_t)std::min<uint64_t>(chunk.size(), e.length - done);
            int32_t n = s.Read(chunk.data(), 0, want);
            ASSERT_EQ(n, want);
            ASSERT_EQ(pwrite(fd, chunk.data(), (size_t)n, (off_t)(e.offset + done)), n);
            done += (uint64_t)n;
        }
    }
    close(fd);
}

// Runs a command line; its exit status and what it printed on both streams.
std::pair<int, std::string> run(const std::string &command)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string guidText(const uint8_t *bytes)
{
    Guid g;
    memcpy(&g, bytes, 16);
    char text[GUID_TEXT_SIZE];
    GuidToString(&g, text);
    std::string s(text + 1, strlen(text) - 2);
    std::transform(s.begin(), s.end(), s.begin(), ::toupper);
    return s;
}

} // namespace

TEST(GptVolumeBuilder, DiskSizeKeepsSlackByVolumeSize)
{
    EXPECT_EQ(GptVolumeBuilder::GptDiskSize(10737418240LL), 10773104128LL);
    EXPECT_EQ(GptVolumeBuilder::CurrentDiskSize(), 10773104128LL);
    EXPECT_EQ(GptVolumeBuilder::GptDiskSize(17179869184LL), 17179869184LL + 134217728LL + 2131456LL);
    EXPECT_EQ(GptVolumeBuilder::GptDiskSize(17179869183LL), 17179869183LL + 33554432LL + 2131456LL);
}

TEST(GptVolumeBuilder, LaysOutTheDiskOfATenGiBVolume)
{
    const int64_t volume = 10737418240LL;
    const int64_t disk = roundedDiskSize(volume);
    ASSERT_EQ(disk, 10775166976LL);
    ZeroStream zeros(volume);
    SparseWrapperStream sparse(&zeros, 0, {DiskExtent(0, 4096)});
    std::string diskGuids[2], partGuids[2];
    for (int round = 0; round < 2; round++) {
        GptVolumeBuilder builder(disk, geometryFor(disk));
        builder.SetVolumeStream(&sparse);
        std::unique_ptr<BuiltStream> s(builder.Build());
        EXPECT_EQ(s->GetLength(), disk);
        EXPECT_EQ(builder.GetVolumeOffset(), 2 * MiB);
        EXPECT_EQ(builder.GetLastUsableOffset(), 21041185LL * 512);
        std::vector<int64_t> offsets;
        for (const BuilderExtent *x : s->Extents())
            offsets.push_back(x->diskOffset);
        EXPECT_EQ(offsets, (std::vector<int64_t>{0, 512, 1024, 2 * MiB, 21045215LL * 512, 21045247LL * 512}));
        EXPECT_EQ(s->GetExtentList().at(3), DiskExtent(2 * MiB, 4096))
            << "the volume's ranges moved into the disk";

        std::vector<uint8_t> head = readAt(*s, 0, 1024 + 16384);
        const uint8_t *mbr = head.data(), *hdr = head.data() + 512, *ent = head.data() + 1024;
        EXPECT_EQ(mbr[510], 0x55);
        EXPECT_EQ(mbr[511], 0xAA);
        const uint8_t record[8] = {0, 0, 2, 0, 0xEE, 0xFE, 0xFF, 0xFF};
        EXPECT_EQ(memcmp(mbr + 446, record, 8), 0);
        EXPECT_EQ(get32(mbr + 454), 1u);
        EXPECT_EQ(get32(mbr + 458), 21041185u);
        EXPECT_EQ(memcmp(hdr, "EFI PART", 8), 0);
        EXPECT_EQ(get64(hdr + 24), 1u);
        EXPECT_EQ(get64(hdr + 32), 21045247u);
        EXPECT_EQ(get64(hdr + 40), 34u);
        EXPECT_EQ(get64(hdr + 48), 21045214u);
        EXPECT_EQ(get64(hdr + 72), 2u);
        EXPECT_EQ(guidText(ent), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
        EXPECT_EQ(get64(ent + 32), 4096u);
        EXPECT_EQ(get64(ent + 40), 21041185u);
        const uint8_t name[16] = {'p', 0, 'r', 0, 'i', 0, 'm', 0, 'a', 0, 'r', 0, 'y', 0, 0, 0};
        EXPECT_EQ(memcmp(ent + 56, name, 16), 0);
        EXPECT_TRUE(std::all_of(ent + 128, ent + 16384, [](uint8_t b) { return b == 0; }));

        std::vector<uint8_t> tail = readAt(*s, 21045215LL * 512, 16384 + 512);
        const uint8_t *bent = tail.data(), *bhdr = tail.data() + 16384;
        EXPECT_EQ(memcmp(bent, ent, 16384), 0);
        EXPECT_EQ(get64(bhdr + 24), 21045247u);
        EXPECT_EQ(get64(bhdr + 32), 1u);
        EXPECT_EQ(get64(bhdr + 72), 21045215u);
        EXPECT_EQ(memcmp(bhdr + 56, hdr + 56, 16), 0) << "one disk GUID in both headers";
        diskGuids[round] = guidText(hdr + 56);
        partGuids[round] = guidText(ent + 16);
    }
    EXPECT_NE(diskGuids[0], diskGuids[1]);
    EXPECT_NE(partGuids[0], partGuids[1]);
}

TEST(GptVolumeBuilder, AVolumeWithoutRangesGivesTheTablesOnly)
{
    ZeroStream zeros(8 * MiB);
    int64_t disk = roundedDiskSize(8 * MiB);
    GptVolumeBuilder builder(disk, geometryFor(disk));
    builder.SetVolumeStream(&zeros);
    std::unique_ptr<BuiltStream> s(builder.Build());
    EXPECT_EQ(s->Extents().size(), 5u);
}

TEST(GptVolumeBuilder, AGeometryOfOneCylinderIsRefused)
{
    ZeroStream zeros(8 * MiB);
    SparseWrapperStream sparse(&zeros, 0, {});
    int64_t disk = roundedDiskSize(8 * MiB);
    GptVolumeBuilder builder(disk, {1, 16, 63, 512});
    builder.SetVolumeStream(&sparse);
    EXPECT_THROW(builder.Build(), std::exception);
}

TEST(GptVolumeBuilder, SgdiskVerifiesTheStreamedDiskAndFindsTheVolumeInItsPartition)
{
    if (system("command -v sgdisk >/dev/null") != 0) GTEST_SKIP() << "sgdisk is not installed";
    kptest::tempdir dir;
    const int64_t volume = 8 * MiB + 512 * 7;
    std::string volPath = dir.file("volume"), diskPath = dir.file("disk.raw");
    std::vector<uint8_t> bytes((size_t)volume);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8_t)(i * 37 + (i >> 12));
    std::ofstream(volPath, std::ios::binary).write((const char *)bytes.data(), (std::streamsize)bytes.size());

    int fd = open(volPath.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    VolumeStream vs(fd, 512, 512 * 1024, true, true, false);
    vs.SetLength(volume);
    SparseWrapperStream sparse(&vs, 0, {DiskExtent(0, (uint64_t)volume)});
    int64_t disk = roundedDiskSize(volume);
    GptVolumeBuilder builder(disk, geometryFor(disk));
    builder.SetVolumeStream(&sparse);
    std::unique_ptr<BuiltStream> s(builder.Build());
    ASSERT_NO_FATAL_FAILURE(writeDisk(*s, diskPath));
    s.reset();
    close(fd);

    auto [verifyStatus, verify] = run("sgdisk -v " + diskPath);
    EXPECT_EQ(verifyStatus, 0) << verify;
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    auto [printStatus, print] = run("sgdisk -p " + diskPath);
    EXPECT_EQ(printStatus, 0) << print;
    int64_t lastSector = GptVolumeBuilder::CurrentDiskSize() / 512 - 34;
    std::istringstream lines(print.substr(print.find("\n   1 ") + 1));
    std::string number, start, end, size, unit, code, name;
    lines >> number >> start >> end >> size >> unit >> code >> name;
    EXPECT_EQ(start, "4096") << print;
    EXPECT_EQ(end, std::to_string(lastSector)) << print;
    EXPECT_EQ(code, "0700") << print;
    EXPECT_EQ(name, "primary") << print;
    EXPECT_EQ(print.find("\n   2 "), std::string::npos) << "one partition: " << print;

    std::vector<uint8_t> onDisk((size_t)disk);
    std::ifstream(diskPath, std::ios::binary).read((char *)onDisk.data(), (std::streamsize)disk);
    auto [infoStatus, info] = run("sgdisk -i 1 " + diskPath);
    EXPECT_NE(info.find("Partition unique GUID: " + guidText(onDisk.data() + 1024 + 16)), std::string::npos)
        << info;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), onDisk.begin() + 2 * MiB))
        << "the volume in partition 1";
    EXPECT_TRUE(std::all_of(onDisk.begin() + 2 * MiB + volume, onDisk.begin() + 21 * MiB,
                            [](uint8_t b) { return b == 0; }));
}

namespace
{

// A read-only loop device over a disk file with its first partition, detached at the end.
struct LoopDisk {
    std::string device, partition, mountPoint;
    ~LoopDisk()
    {
        if (!mountPoint.empty()) run("umount " + mountPoint);
        if (!device.empty()) {
            run("partx -d " + device);
            run("losetup -d " + device);
        }
    }
};

} // namespace

TEST(GptVolumeBuilder, TheStreamedDiskOfAnExt4VolumeMountsWithTheSameFiles)
{
    if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    for (const char *tool : {"mkfs.ext4", "debugfs", "losetup", "partx", "mount"})
        if (run(std::string("command -v ") + tool).first != 0) GTEST_SKIP() << tool << " is not installed";
    kptest::tempdir dir;
    std::string src = dir.file("src"), volPath = dir.file("volume"), diskPath = dir.file("disk.raw");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
    std::ofstream(src + "/notes.txt") << "a few words\n";
    std::ofstream(src + "/empty");
    {
        std::ofstream big(src + "/sub/blob.bin", std::ios::binary);
        for (int i = 0; i < 300000; i++)
            big.put((char)(i * 7 + i / 4096));
    }
    ASSERT_EQ(symlink("sub/blob.bin", (src + "/link").c_str()), 0);
    std::ofstream(dir.file("cmds")) << "mkdir sub\n"
                                    << "write " << src << "/notes.txt notes.txt\n"
                                    << "write " << src << "/empty empty\n"
                                    << "write " << src << "/sub/blob.bin sub/blob.bin\n"
                                    << "symlink link sub/blob.bin\n";
    ASSERT_EQ(run("truncate -s 24M " + volPath).first, 0);
    auto [mkfsStatus, mkfs] = run("mkfs.ext4 -q -F " + volPath);
    ASSERT_EQ(mkfsStatus, 0) << mkfs;
    auto [dbgStatus, dbg] = run("debugfs -w -f " + dir.file("cmds") + " " + volPath);
    ASSERT_EQ(dbgStatus, 0) << dbg;

    struct stat st;
    ASSERT_EQ(stat(volPath.c_str(), &st), 0);
    int fd = open(volPath.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    VolumeStream vs(fd, 512, 512 * 1024, true, true, false);
    vs.SetLength(st.st_size);
    SparseWrapperStream sparse(&vs, 0, {DiskExtent(0, (uint64_t)st.st_size)});
    int64_t disk = roundedDiskSize(st.st_size);
    GptVolumeBuilder builder(disk, geometryFor(disk));
    builder.SetVolumeStream(&sparse);
    std::unique_ptr<BuiltStream> s(builder.Build());
    ASSERT_NO_FATAL_FAILURE(writeDisk(*s, diskPath));
    s.reset();
    close(fd);

    LoopDisk loop;
    auto [loopStatus, device] = run("losetup -P -r -f --show " + diskPath);
    if (loopStatus != 0) GTEST_SKIP() << "no loop device: " << device;
    loop.device = device.substr(0, device.find('\n'));
    loop.partition = loop.device + "p1";
    // Where the kernel reads no GPT itself, partx adds the partitions it finds in the table.
    if (access(loop.partition.c_str(), F_OK) != 0) run("partx -a " + loop.device);
    ASSERT_EQ(access(loop.partition.c_str(), F_OK), 0) << "no first partition on " << loop.device;
    std::string mnt = dir.file("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    auto [mountStatus, mountOut] = run("mount -o ro,noload " + loop.partition + " " + mnt);
    ASSERT_EQ(mountStatus, 0) << mountOut;
    loop.mountPoint = mnt;

    auto [diffStatus, diff] = run("diff -r --no-dereference -x lost+found " + src + " " + mnt);
    EXPECT_EQ(diffStatus, 0) << diff;
    char target[256] = {};
    EXPECT_GT(readlink((mnt + "/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "sub/blob.bin");
    struct stat a, b;
    ASSERT_EQ(stat((src + "/sub/blob.bin").c_str(), &a), 0);
    ASSERT_EQ(stat((mnt + "/sub/blob.bin").c_str(), &b), 0);
    EXPECT_EQ(a.st_size, b.st_size);
}

// The virtual synthetic mode: an incremental written as a full GPT disk whose unchanged blocks the
// pump copies from the previous backup's image instead of reading them.

namespace
{

struct SyntheticCase {
    const char *name;
    std::vector<DiskExtent> used;    // the volume's allocation, of 11 MiB + 4096 bytes
    std::vector<DiskExtent> changed; // volume coordinates
    bool seekEveryRead;
    bool verifies;                          // every changed range lies in the volume's allocation and is read
    std::vector<DiskExtent> previousUsed{}; // the previous backup's allocation (within used) when it differs
    int debug = 0;                          // the debug level of the run
};

void PrintTo(const SyntheticCase &c, std::ostream *os)
{
    *os << c.name;
}

class GptVirtualSynthetic : public ::testing::TestWithParam<SyntheticCase>
{
};

} // namespace

TEST_P(GptVirtualSynthetic, ThePumpedDiskHoldsTheChangedVolume)
{
    const SyntheticCase &c = GetParam();
    Debug = c.debug;
    const uint64_t volume = 11 * MiB + 4096; // the last block is partial
    const std::vector<DiskExtent> &used = c.used;
    vhdxtest::MemoryDisk before(volume, c.previousUsed.empty() ? used : c.previousUsed, 11);
    const int64_t disk = roundedDiskSize((int64_t)volume);

    // The previous backup: a dynamic image of the GPT disk around the volume as it was.
    GptVolumeBuilder previousGpt(disk, geometryFor(disk));
    previousGpt.SetVolumeStream(before.stream());
    std::unique_ptr<BuiltStream> previousDisk(previousGpt.Build());
    Guid id{};
    VHDxDynamicDiskBuilder previousBuilder(previousDisk.get(), VHDX_BLOCK_SIZE, (uint64_t)disk, 2048, id,
                                           nullptr);
    std::unique_ptr<BuiltStream> previousImage(previousBuilder.Build());
    std::vector<uint8_t> previousFile = vhdxtest::image_bytes(*previousImage);
    MemoryStream previousStream(true, false, true, (int64_t)previousFile.size(), previousFile.data(), 0);
    int64_t batOffset = std::stoll(previousBuilder.Properties().Get("BBB_VHDX_BAT_OFFSET"));
    int64_t batLength = std::stoll(previousBuilder.Properties().Get("BBB_VHDX_BAT_LENGTH"));

    std::vector<uint8_t> after = before.bytes;
    for (const DiskExtent &x : c.changed)
        for (uint64_t i = x.offset; i < x.offset + x.length && i < volume; i++)
            after[i] ^= 0x5A;
    MemoryStream afterMemory(true, false, true, (int64_t)volume, after.data(), 0);
    SparseWrapperStream afterVolume(&afterMemory, 0, used);

    GptVolumeBuilder builder(disk, geometryFor(disk));
    builder.SetVolumeStream(&afterVolume);
    builder.SetVirtualSynthetic(9, &previousStream, batOffset, batLength, previousGpt.GetVolumeOffset(),
                                &c.changed);
    if (c.seekEveryRead) builder.SetSeekEveryRead();
    std::unique_ptr<BuiltStream> s(builder.Build());

    // The pump: the allocated ranges in order; a hinted run is copied from the previous image's
    // file and its remaining bytes are skipped, also where they reach into later ranges.
    std::vector<uint8_t> made((size_t)disk, 0);
    std::vector<uint8_t> buffer(2 * MiB);
    uint64_t copied = 0, at = 0;
    for (const DiskExtent &e : s->GetExtentList()) {
        at = std::max(at, e.offset);
        while (at < e.offset + e.length) {
            int32_t want = (int32_t)std::min<uint64_t>(buffer.size(), e.offset + e.length - at);
            syntheticExtentInfo = SyntheticExtentInfo{};
            s->SetPosition((int64_t)at);
            int32_t n = s->Read(buffer.data(), 0, want);
            ASSERT_GT(n, 0);
            if (syntheticExtentInfo.active) {
                ASSERT_EQ(syntheticExtentInfo.sourceHandle, 9);
                ASSERT_LE((uint64_t)(syntheticExtentInfo.sourceOffset + syntheticExtentInfo.length),
                          previousFile.size());
                memcpy(made.data() + at, previousFile.data() + syntheticExtentInfo.sourceOffset,
                       (size_t)syntheticExtentInfo.length);
                at += (uint64_t)syntheticExtentInfo.length;
                copied += (uint64_t)syntheticExtentInfo.length;
            } else {
                memcpy(made.data() + at, buffer.data(), (size_t)n);
                at += (uint64_t)n;
            }
        }
    }
    EXPECT_GT(copied, 0u) << "unchanged blocks were copied, not read";
    EXPECT_EQ(builder.VerifyVirtualSynthetic(), c.verifies);
    if (!c.verifies) return;
    auto differ = std::mismatch(after.begin(), after.end(), made.begin() + 2 * MiB);
    EXPECT_EQ(differ.first, after.end())
        << "the changed volume in partition 1 differs from byte " << differ.first - after.begin();

    if (system("command -v sgdisk >/dev/null") != 0) return;
    kptest::tempdir dir;
    std::string path = dir.file("disk.raw");
    std::ofstream(path, std::ios::binary).write((const char *)made.data(), (std::streamsize)made.size());
    auto [status, verify] = run("sgdisk -v " + path);
    EXPECT_EQ(status, 0) << verify;
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
}

namespace
{

const std::vector<DiskExtent> whole = {{0, 6 * MiB}, {6 * MiB, 5 * MiB + 4096}};
// Blocks 0-2 and 4-5 in use: the previous image holds blocks 2 and 4 back to back.
const std::vector<DiskExtent> skipsBlock3 = {{0, 6 * MiB}, {8 * MiB, MiB}, {11 * MiB, 4096}};
// Block 3 in use from 6.5 MiB on.
const std::vector<DiskExtent> gapInBlock3 = {
    {0, 6 * MiB}, {6 * MiB + MiB / 2, MiB}, {8 * MiB, 3 * MiB + 4096}};
// The last, partial block in use from 10.5 MiB on, with a gap inside it.
const std::vector<DiskExtent> gapInTheLastBlock = {
    {0, 10 * MiB}, {10 * MiB + MiB / 2, 4096}, {11 * MiB, 4096}};
// Both: block 3 unused and gaps inside the last block.
const std::vector<DiskExtent> gapsBetweenAndInTheLastBlock = {
    {0, 6 * MiB}, {8 * MiB, MiB}, {10 * MiB + MiB / 2, 4096}, {11 * MiB, 4096}};

} // namespace

INSTANTIATE_TEST_SUITE_P(
    GptVolumeBuilder, GptVirtualSynthetic,
    ::testing::Values(
        SyntheticCase{"InsideOneBlock", whole, {{2 * MiB + 512, 1024}}, false, true},
        // Every debug line of the build, the reads and the check, with their numbers in full.
        SyntheticCase{"InsideOneBlockWithEveryDebugLine", whole, {{2 * MiB + 512, 1024}}, true, true, {}, 5},
        SyntheticCase{"AcrossBlocks", whole, {{4 * MiB - 512, 4096}, {8 * MiB + 4096, 512}}, true, true},
        SyntheticCase{"InTheLastPartialBlock", whole, {{11 * MiB, 4096}}, false, true},
        SyntheticCase{"NothingChanged", whole, {}, true, true},
        // A changed range past the volume's allocation is never read from it.
        SyntheticCase{"ARangeNeverRead", whole, {{2 * MiB, 512}, {11 * MiB + 8192, 512}}, false, false},
        SyntheticCase{"AGapBetweenBlocks", skipsBlock3, {{2 * MiB + 512, 1024}}, false, true},
        SyntheticCase{"AGapBetweenBlocksNothingChanged", skipsBlock3, {}, true, true},
        SyntheticCase{"AGapInsideABlock", gapInBlock3, {{4 * MiB + 4096, 512}, {9 * MiB, 512}}, false, true},
        SyntheticCase{"AGapInsideABlockEveryReadSought", gapInBlock3, {{4 * MiB + 4096, 512}}, true, true},
        SyntheticCase{"AGapInTheLastPartialBlock", gapInTheLastBlock, {{8 * MiB + 4096, 512}}, false, true},
        SyntheticCase{"GapsBetweenBlocksAndInTheLastChangedOne",
                      gapsBetweenAndInTheLastBlock,
                      {{11 * MiB, 4096}},
                      true,
                      true},
        // The unchanged rest of a changed block is copied up to its block's end only: the next block in
        // the previous image's file is block 4, and block 3 is in use only now.
        SyntheticCase{"AChangedBlockAheadOfABlockThePreviousImageLacks",
                      {{0, 2 * MiB}, {2 * MiB + MiB / 2, 8 * MiB + MiB / 2 + 4096}},
                      {{2 * MiB + MiB / 2, 512}, {4 * MiB + 100, 10}},
                      false,
                      true,
                      {{0, 2 * MiB}, {2 * MiB + MiB / 2, 3 * MiB + MiB / 2}, {8 * MiB, 3 * MiB + 4096}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(GptVolumeBuilder, WithoutTheSyntheticModeNothingVerifies)
{
    ZeroStream zeros(8 * MiB);
    SparseWrapperStream sparse(&zeros, 0, {DiskExtent(0, 4096)});
    int64_t disk = roundedDiskSize(8 * MiB);
    GptVolumeBuilder builder(disk, geometryFor(disk));
    builder.SetVolumeStream(&sparse);
    std::unique_ptr<BuiltStream> s(builder.Build());
    EXPECT_FALSE(builder.VerifyVirtualSynthetic());
}
