// The merge of a chain of save sets at recover: a full backup and two
// increments written by the image builders, loaded from their files through
// the storage layer, merge into a data region that cmp finds equal to the
// volume after both changes; an increment without a sector bitmap for a
// chunk gives nothing; damaged or foreign images are refused before their
// tables are used; a save set cut short fails the read instead of
// delivering stale bytes; the layout and a block's runs by hand-made tables.
#include "agent/backup/vhdx/Guid.h"
#include "agent/backup/vhdx/VHDxDiffDiskBuilder.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/recover/bbrestore/VhdxSaveSetMerge.h"
#include "bxr/lib/storage/fsys.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace vhdxtest;

namespace
{

const uint64_t SIZE = 20 * MiB;

std::vector<uint8_t> read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_all(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

int run(const std::string &command)
{
    int status = system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Patches bytes of a file in place.
void patch(const std::string &path, uint64_t at, const void *bytes, size_t n)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, n, off_t(at)), ssize_t(n));
    close(fd);
}
void patch64(const std::string &path, uint64_t at, uint64_t v)
{
    uint8_t b[8];
    VhdxPut64(b, 0, v);
    patch(path, at, b, 8);
}
void patch32(const std::string &path, uint64_t at, uint32_t v)
{
    uint8_t b[4];
    VhdxPut32(b, 0, v);
    patch(path, at, b, 4);
}

// A full backup of a volume followed by increments, as files, and the volume after each.
struct Chain {
    std::vector<std::string> paths;
    std::vector<uint8_t> volume; // after every image so far

    // The full backup of a volume whose data lie in extents.
    Chain(const std::string &folder, const std::vector<DiskExtent> &extents, uint64_t size = SIZE)
        : dir(folder)
    {
        MemoryDisk disk(size, extents, 3);
        Guid g;
        CreateGuid(&g);
        VHDxDynamicDiskBuilder builder(disk.stream(), VHDX_BLOCK_SIZE, size, 2048, g, nullptr);
        std::unique_ptr<BuiltStream> image(builder.Build());
        paths.push_back(folder + "/full.vhdx");
        write_image(*image, paths.back());
        volume = disk.bytes;
    }
    // An increment whose changed ranges are changes (the volume's new bytes come from seed).
    void increment(std::vector<DiskExtent> changes, uint32_t seed)
    {
        // The capture hands the builder its changes in ascending order.
        std::sort(changes.begin(), changes.end(),
                  [](const DiskExtent &a, const DiskExtent &b) { return a.offset < b.offset; });
        MemoryDisk disk(volume.size(), changes, seed);
        for (const DiskExtent &e : changes) {
            // The image holds whole sectors of its changes.
            uint64_t from = e.offset / 512 * 512,
                     to = std::min<uint64_t>((e.offset + e.length + 511) / 512 * 512, volume.size());
            memcpy(volume.data() + from, disk.bytes.data() + from, to - from);
        }
        std::map<std::wstring, std::wstring> locator = {
            {L"parent_linkage", L"{01234567-89ab-cdef-0123-456789abcdef}"},
            {L"relative_path", L"parent.vhdx"}};
        Guid g;
        CreateGuid(&g);
        VHDxDiffDiskBuilder builder(disk.stream(), VHDX_BLOCK_SIZE, volume.size(), 2048, locator, g);
        std::unique_ptr<BuiltStream> image(builder.Build());
        paths.push_back(dir + "/inc" + std::to_string(paths.size()) + ".vhdx");
        write_image(*image, paths.back());
    }
    std::string dir;
};

// The data target: a local file device, the save-set files opened through it.
struct MergeTest : ::testing::Test {
    kptest::tempdir dir;
    aftdinfo *info = nullptr;
    fsys_handle h = {DEV_TYPE_AFTD, nullptr};
    drfile_info_t target{};
    std::vector<int64_t> fds;

    void SetUp() override
    {
        info = static_cast<aftdinfo *>(calloc(1, sizeof *info));
        info->nfs_cd = -1;
        info->access_mode = AFTD_ACCESS_LOCAL;
        info->dirsep = '/';
        h.info = info;
        target.aftd = info;
    }
    void TearDown() override
    {
        for (int64_t fd : fds)
            err_free(fsys_close(&h, int(fd)));
        free(info);
    }
    // The chain of files loaded; false when the loader refused it.
    bool load(const std::vector<std::string> &paths, SaveSetChain &chain)
    {
        for (const std::string &p : paths) {
            int fd = -1;
            errinfo *e = fsys_open(&h, p.c_str(), O_RDONLY, 0600, 0, &fd);
            err_free(e);
            if (fd < 0) return false;
            fds.push_back(fd);
        }
        try {
            return LoadSaveSetChain(fds.data() + (fds.size() - paths.size()), int(paths.size()), &target,
                                    chain);
        } catch (const std::exception &) {
            return false;
        }
    }
    // The merged data region written to a file (false when a read failed) and the builder's block list.
    bool merged_data(const SaveSetChain &chain, const std::string &out,
                     std::vector<uint32_t> *blocks = nullptr)
    {
        VHDxMergeDynamicDiskBuilder builder(chain);
        std::unique_ptr<BuiltStream> image(builder.BuildMergedStream());
        if (blocks != nullptr) *blocks = builder.BlockList();
        std::vector<uint8_t> data;
        std::vector<uint8_t> buffer(2 * MiB);
        try {
            for (int64_t at = builder.DataStart(); at < image->GetLength(); at += 2 * int64_t(MiB)) {
                image->SetPosition(at);
                // Two reads per block, as a restore in pieces does.
                for (int half = 0; half < 2; half++) {
                    int32_t n = image->Read(buffer.data(), 0, int32_t(MiB));
                    if (n != int32_t(MiB)) return false;
                    data.insert(data.end(), buffer.begin(), buffer.begin() + n);
                }
            }
        } catch (const std::exception &) {
            return false;
        }
        write_all(out, data);
        return true;
    }
    // The present blocks of volume, each a whole 2 MiB slot, as the merged region must hold them.
    std::string expected(const std::vector<uint8_t> &volume, const std::vector<uint32_t> &blocks)
    {
        std::vector<uint8_t> want;
        for (uint32_t b : blocks) {
            std::vector<uint8_t> slot(2 * MiB, 0);
            uint64_t from = uint64_t(b) * 2 * MiB;
            if (from < volume.size())
                memcpy(slot.data(), volume.data() + from, std::min<uint64_t>(2 * MiB, volume.size() - from));
            want.insert(want.end(), slot.begin(), slot.end());
        }
        std::string path = dir.file("expected.raw");
        write_all(path, want);
        return path;
    }
};

} // namespace

TEST_F(MergeTest, FullAndTwoIncrementsMergeIntoTheVolumeAfterBothChanges)
{
    Chain c(dir.path(), {{0, SIZE}});
    // Changes across a block boundary, inside one sector, and one the second increment overwrites.
    c.increment({{2 * MiB - 1024, 4096}, {7 * MiB + 100, 10}, {12 * MiB, 64 * 1024}}, 17);
    c.increment({{12 * MiB + 4096, 512}, {19 * MiB, MiB}, {7 * MiB + 100, 10}}, 29);
    SaveSetChain chain;
    ASSERT_TRUE(load(c.paths, chain));
    EXPECT_EQ(chain.blockSize, VHDX_BLOCK_SIZE);
    EXPECT_EQ(chain.virtualDiskSize, SIZE);
    EXPECT_EQ(chain.chunkRatio, 2048u);
    ASSERT_EQ(chain.bats.size(), 3u);
    std::vector<uint32_t> blocks;
    ASSERT_TRUE(merged_data(chain, dir.file("merged.raw"), &blocks));
    EXPECT_EQ(blocks.size(), 10u) << "every block of the full backup";
    // Every block present: the data region is the volume itself.
    write_all(dir.file("volume.raw"), c.volume);
    EXPECT_EQ(run("cmp " + dir.file("merged.raw") + " " + dir.file("volume.raw")), 0);
}

TEST_F(MergeTest, ASparseFullAndAnIncrementOnlyBlockMergeBlockByBlock)
{
    // Blocks 0, 3 and 7 hold data in the full backup; the increment alone writes block 5.
    Chain c(dir.path(), {{0, 4096}, {6 * MiB + 512, 1024}, {14 * MiB, 2 * MiB}});
    c.increment({{10 * MiB + 1536, 1024}, {6 * MiB + 1024, 512}}, 41);
    SaveSetChain chain;
    ASSERT_TRUE(load(c.paths, chain));
    std::vector<uint32_t> blocks;
    ASSERT_TRUE(merged_data(chain, dir.file("merged.raw"), &blocks));
    EXPECT_EQ(blocks, (std::vector<uint32_t>{0, 3, 5, 7}));
    EXPECT_EQ(run("cmp " + dir.file("merged.raw") + " " + expected(c.volume, blocks)), 0);
}

TEST_F(MergeTest, AnIncrementWithoutASectorBitmapForTheChunkGivesNothing)
{
    Chain c(dir.path(), {{0, SIZE}});
    std::vector<uint8_t> full = c.volume;
    c.increment({{MiB, 8192}}, 5);
    std::vector<uint8_t> afterFirst = c.volume;
    c.increment({{9 * MiB, 4096}}, 7);
    // The first increment loses its sector bitmap entry: its payload is not consulted.
    ASSERT_NO_FATAL_FAILURE(patch64(c.paths[1], 2 * MiB + 8 * 2048, 0));
    SaveSetChain chain;
    ASSERT_TRUE(load(c.paths, chain));
    std::vector<uint32_t> blocks;
    ASSERT_TRUE(merged_data(chain, dir.file("merged.raw"), &blocks));
    std::vector<uint8_t> want = c.volume;
    memcpy(want.data() + MiB, full.data() + MiB, 8192);
    EXPECT_NE(want, afterFirst);
    EXPECT_EQ(run("cmp " + dir.file("merged.raw") + " " + expected(want, blocks)), 0);

    // A full backup alone: no bitmap is read and the region is its volume.
    SaveSetChain alone;
    ASSERT_TRUE(load({c.paths[0]}, alone));
    ASSERT_TRUE(merged_data(alone, dir.file("alone.raw"), &blocks));
    EXPECT_EQ(run("cmp " + dir.file("alone.raw") + " " + expected(full, blocks)), 0);
}

TEST_F(MergeTest, DamagedOrForeignImagesAreRefusedBeforeTheirTablesAreUsed)
{
    Chain c(dir.path(), {{0, 8 * MiB}});
    c.increment({{MiB, 4096}}, 9);
    const uint64_t regions = 192 * 1024, metadata = 3 * MiB;
    struct damage {
        const char *what;
        size_t image;
        std::function<void(const std::string &)> change;
    };
    const damage cases[] = {
        {"file identifier", 0, [](const std::string &p) { patch(p, 0, "vhdxfilf", 8); }},
        {"header checksum", 0, [](const std::string &p) { patch32(p, 64 * 1024 + 4, 12345); }},
        {"header signature", 1, [](const std::string &p) { patch(p, 64 * 1024, "haed", 4); }},
        {"region table checksum", 0, [=](const std::string &p) { patch32(p, regions + 4, 1); }},
        {"region GUID", 1,
         [=](const std::string &p) {
             // The BAT entry renamed: no BAT region is left (checksum mended).
             std::vector<uint8_t> b = read_all(p);
             b[regions + 16] ^= 0xff;
             VhdxPut32(b.data(), regions + 4, 0);
             VhdxPut32(b.data(), regions + 4, Crc32c(b.data() + regions, 64 * 1024));
             write_all(p, b);
         }},
        {"BAT past the file", 0,
         [=](const std::string &p) {
             std::vector<uint8_t> b = read_all(p);
             VhdxPut64(b.data(), regions + 16 + 16, uint64_t(1) << 40);
             VhdxPut32(b.data(), regions + 4, 0);
             VhdxPut32(b.data(), regions + 4, Crc32c(b.data() + regions, 64 * 1024));
             write_all(p, b);
         }},
        {"metadata signature", 0, [=](const std::string &p) { patch(p, metadata, "metadaya", 8); }},
        {"item past its region", 0,
         [=](const std::string &p) { patch32(p, metadata + 32 + 16, 0xfffffff0u); }},
        {"block size 1 MiB", 0,
         [=](const std::string &p) { patch32(p, metadata + 64 * 1024, uint32_t(MiB)); }},
        {"increment of another disk size", 1,
         [=](const std::string &p) { patch64(p, metadata + 64 * 1024 + 8, 10 * MiB); }},
        {"file cut inside its BAT", 1,
         [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 2 * MiB + 4096), 0); }},
    };
    for (const damage &d : cases) {
        SCOPED_TRACE(d.what);
        Chain fresh(dir.path(), {{0, 8 * MiB}});
        fresh.increment({{MiB, 4096}}, 9);
        d.change(fresh.paths[d.image]);
        size_t before = chainStreams.size();
        SaveSetChain chain;
        EXPECT_FALSE(load(fresh.paths, chain));
        EXPECT_TRUE(chain.bats.empty()) << "nothing half-loaded";
        EXPECT_EQ(chainStreams.size(), before);
    }
    // Without the recover stream's direct-file record nothing is loaded.
    SaveSetChain chain;
    int64_t fd = 0;
    EXPECT_FALSE(LoadSaveSetChain(&fd, 1, nullptr, chain));
    EXPECT_TRUE(chain.streams.empty());
    // A record that names no target of its kind is refused, not followed.
    drfile_info_t none{};
    none.use_zq = 1;
    EXPECT_THROW(LoadSaveSetChain(&fd, 1, &none, chain), std::exception);
    EXPECT_TRUE(chain.streams.empty());
}

TEST_F(MergeTest, ASaveSetCutShortFailsTheReadInsteadOfGivingStaleBytes)
{
    Chain c(dir.path(), {{0, 8 * MiB}});
    c.increment({{5 * MiB, 4096}}, 9);
    SaveSetChain chain;
    ASSERT_TRUE(load(c.paths, chain));
    // The increment's payload of block 2 lies past the file's new end.
    uint64_t payload = chain.bats[1][2] & ~uint64_t(0xFFFFF);
    ASSERT_NE(payload, 0u);
    ASSERT_EQ(truncate(c.paths[1].c_str(), off_t(payload + 1024)), 0);
    chain.streams[1]->SetLength(int64_t(payload + 1024));
    EXPECT_FALSE(merged_data(chain, dir.file("merged.raw")));
}

TEST(MergeLayout, SlotsFollowThePresentBlocksAndReadsStayInTheirBlock)
{
    // A virtual disk of 1 GiB: BAT 1 MiB, metadata 2 MiB, data from 5 MiB.
    std::vector<uint8_t> file(20 * MiB, 0);
    for (size_t i = 0; i < file.size(); i++)
        file[i] = uint8_t(i / 512 + i % 251);
    MemoryStream memory(true, false, false, int64_t(file.size()), file.data(), 0);
    std::vector<uint64_t> base(131072, 0), inc(131072, 0);
    base[0] = (4 * MiB) | 6;  // block 0
    base[3] = (8 * MiB) | 6;  // block 3
    base[7] = (12 * MiB) | 2; // block 7, a state other than present: still a slot
    inc[3] = (16 * MiB) | 7;
    inc[2048] = (18 * MiB) | 6; // the increment's sector bitmap block of chunk 0
    // The increment's bitmap bytes: block 1 marks every other run of sectors, block 3 sectors 0 to 7.
    memset(file.data() + 18 * MiB, 0, 8 * 512);
    for (size_t i = 0; i < 512; i++)
        file[18 * MiB + 512 + i] = (i % 3 == 0) ? 0x0f : 0;
    file[18 * MiB + 3 * 512] = 0xff;
    VHDxMergeDynamicDiskBuilder builder({&base, &inc}, {&memory, &memory}, VHDX_BLOCK_SIZE, int64_t(1) << 30,
                                        2048);
    std::unique_ptr<BuiltStream> image(builder.BuildMergedStream());
    EXPECT_EQ(builder.DataStart(), int64_t(5 * MiB));
    EXPECT_EQ(builder.BlockList(), (std::vector<uint32_t>{0, 3, 7}));
    EXPECT_EQ(image->GetLength(), int64_t(11 * MiB));

    std::vector<uint8_t> got(2 * MiB);
    image->SetPosition(int64_t(5 * MiB + 2 * MiB));
    ASSERT_EQ(image->Read(got.data(), 0, int32_t(MiB)), int32_t(MiB));
    ASSERT_EQ(image->Read(got.data(), int32_t(MiB), int32_t(MiB)), int32_t(MiB));
    EXPECT_EQ(memcmp(got.data(), file.data() + 16 * MiB, 4096), 0) << "sectors 0 to 7 from the increment";
    EXPECT_EQ(memcmp(got.data() + 4096, file.data() + 8 * MiB + 4096, 2 * MiB - 4096), 0)
        << "the rest from the full";
    // Block 7 lies at DataStart + 4 MiB and reads from its payload entry whatever its state.
    image->SetPosition(int64_t(9 * MiB));
    ASSERT_EQ(image->Read(got.data(), 0, int32_t(2 * MiB)), int32_t(2 * MiB));
    EXPECT_EQ(memcmp(got.data(), file.data() + 12 * MiB, 2 * MiB), 0);

    // After half a block, a read of a whole block runs past it and fails.
    VhdxMergeDataBlockExtent extent(int64_t(5 * MiB), int64_t(6 * MiB), {&base, &inc}, {&memory, &memory},
                                    {0, 3, 7}, VHDX_BLOCK_SIZE, 2048);
    extent.Open();
    ASSERT_EQ(extent.Read(int64_t(5 * MiB), got.data(), 0, int32_t(MiB)), int32_t(MiB));
    try {
        extent.Read(int64_t(6 * MiB), got.data(), 0, int32_t(2 * MiB));
        ADD_FAILURE() << "a read past its block";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Merge of VHDx BBB save sets incomplete.");
    }
    // A block only the increment holds (no payload of the full): its unmarked sectors are zeros.
    std::vector<uint64_t> empty(131072, 0), only(131072, 0);
    only[1] = (16 * MiB) | 7;
    only[2048] = (18 * MiB) | 6;
    VhdxMergeDataBlockExtent lone(0, int64_t(2 * MiB), {&empty, &only}, {&memory, &memory}, {1},
                                  VHDX_BLOCK_SIZE, 2048);
    lone.Open();
    ASSERT_EQ(lone.Read(0, got.data(), 0, int32_t(2 * MiB)), int32_t(2 * MiB));
    std::vector<uint8_t> marked(file.begin() + 18 * MiB + 512, file.begin() + 18 * MiB + 1024);
    std::vector<DiskExtent> runs;
    BitmapToExtents(marked.data(), 512, 512, runs);
    ASSERT_FALSE(runs.empty());
    for (uint64_t s = 0; s < 4096; s++) {
        bool isMarked = false;
        for (const DiskExtent &r : runs)
            isMarked = isMarked || (s * 512 >= r.offset && s * 512 < r.offset + r.length);
        const uint8_t *want = isMarked ? file.data() + 16 * MiB + s * 512 : nullptr;
        std::vector<uint8_t> zeros(512, 0);
        ASSERT_EQ(memcmp(got.data() + s * 512, want != nullptr ? want : zeros.data(), 512), 0)
            << "sector " << s;
    }
}
