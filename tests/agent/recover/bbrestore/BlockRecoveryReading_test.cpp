// A block-based backup chain of a real ext4 volume read back by the
// recover program: the full backup and two increments are made as the
// backup makes them (the volume inside a GPT disk, a dynamic image and two
// differencing images of the changed sectors), loaded from their files
// through the storage layer and merged; the disk assembled from the merged
// data region holds the volume after both changes (cmp), which e2fsck
// accepts and whose files debugfs reads back as they were written.
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/GptVolumeBuilder.h"
#include "agent/backup/vhdx/Guid.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "agent/backup/vhdx/VhdxImageBuilder.h"
#include "agent/recover/bbrestore/VhdxSaveSetMerge.h"
#include "bxr/lib/storage/fsys.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace vhdxtest;

namespace
{

const uint64_t VOLUME = 24 * MiB;

int run(const std::string &command, std::string *out = nullptr)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        if (out != nullptr) out->append(buffer, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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

// The 4 KiB blocks of bytes that hold anything, as a full backup's used ranges.
std::vector<DiskExtent> used(const std::vector<uint8_t> &bytes)
{
    std::vector<DiskExtent> out;
    static const uint8_t zeros[4096] = {};
    for (uint64_t at = 0; at < bytes.size(); at += 4096)
        if (memcmp(bytes.data() + at, zeros, 4096) != 0) {
            if (!out.empty() && out.back().offset + out.back().length == at)
                out.back().length += 4096;
            else
                out.push_back(DiskExtent(at, 4096));
        }
    return out;
}

// The sectors that differ between two states of the volume, as the change tracking hands them over.
std::vector<DiskExtent> changed(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after)
{
    std::vector<DiskExtent> out;
    for (uint64_t at = 0; at < after.size(); at += 512)
        if (memcmp(before.data() + at, after.data() + at, 512) != 0) {
            if (!out.empty() && out.back().offset + out.back().length == at)
                out.back().length += 512;
            else
                out.push_back(DiskExtent(at, 512));
        }
    return out;
}

// Writes the image of the volume's given ranges inside its GPT disk: a dynamic image, or a
// differencing one; returns the volume's disk offset.
int64_t backup(std::vector<uint8_t> &volume, const std::vector<DiskExtent> &ranges, bool differencing,
               const std::string &path)
{
    MemoryStream memory(true, false, true, int64_t(volume.size()), volume.data(), 0);
    SparseWrapperStream source(&memory, 0, ranges);
    int64_t diskLength = (GptVolumeBuilder::GptDiskSize(int64_t(volume.size())) + 4 * int64_t(MiB) - 1) /
                         (4 * int64_t(MiB)) * (4 * int64_t(MiB));
    GptVolumeBuilder gpt(diskLength, {int32_t(diskLength / (16 * 63 * 512)), 16, 63, 512});
    gpt.SetVolumeStream(&source);
    std::unique_ptr<BuiltStream> disk(gpt.Build());
    std::vector<uint8_t> bytes = image_bytes(*disk);
    MemoryStream diskMemory(true, false, true, int64_t(bytes.size()), bytes.data(), 0);
    SparseWrapperStream streamed(&diskMemory, 0, disk->GetAllocatedExtents());
    Guid guid;
    CreateGuid(&guid);
    VhdxImageBuilder front(&streamed, 0, guid);
    std::map<std::string, std::string> attributes;
    std::unique_ptr<DiskImageFileSpecifcation> record(
        differencing
            ? front.CreateDifferencing({{L"parent_linkage", L"{01234567-89ab-cdef-0123-456789abcdef}"},
                                        {L"relative_path", L"previous.vhdx"}},
                                       attributes)
            : front.CreateDynamic(attributes));
    std::unique_ptr<BuiltStream> image(record->builder->Build());
    write_image(*image, path);
    return gpt.GetVolumeOffset();
}

} // namespace

TEST(BlockRecoveryReadingAcceptance, AChainOfAnExt4VolumeMergesIntoTheVolumeAfterBothChanges)
{
    kptest::tempdir dir;
    const std::string vol = dir.file("volume.raw");
    std::string out;
    ASSERT_EQ(
        run("truncate -s " + std::to_string(VOLUME) + " " + vol + " && mkfs.ext4 -q -F -b 4096 " + vol, &out),
        0)
        << out;
    write_all(dir.file("first.txt"), std::vector<uint8_t>(300000, 'a'));
    std::string second(70000, '\0');
    for (size_t i = 0; i < second.size(); i++)
        second[i] = char('A' + i % 23);
    write_all(dir.file("second.txt"), std::vector<uint8_t>(second.begin(), second.end()));
    auto debugfs = [&](const std::string &requests) {
        std::string o;
        std::ofstream(dir.file("requests")) << requests << "\n";
        EXPECT_EQ(run("debugfs -w -f " + dir.file("requests") + " " + vol, &o), 0) << o;
    };
    debugfs("mkdir docs\nwrite " + dir.file("first.txt") + " docs/first.txt\nwrite " +
            dir.file("second.txt") + " keep.txt");
    std::vector<uint8_t> v0 = read_all(vol);
    int64_t volumeOffset = backup(v0, used(v0), false, dir.file("full.vhdx"));

    // The first change: a new file, one removed.
    debugfs("write " + dir.file("second.txt") + " docs/second.txt\nrm docs/first.txt");
    std::vector<uint8_t> v1 = read_all(vol);
    ASSERT_EQ(backup(v1, changed(v0, v1), true, dir.file("inc1.vhdx")), volumeOffset);
    // The second change: the removed file's name again with other data, a folder more.
    debugfs("mkdir more\nwrite " + dir.file("second.txt") + " docs/first.txt\nwrite " +
            dir.file("first.txt") + " more/big.txt");
    std::vector<uint8_t> v2 = read_all(vol);
    ASSERT_FALSE(changed(v1, v2).empty());
    ASSERT_EQ(backup(v2, changed(v1, v2), true, dir.file("inc2.vhdx")), volumeOffset);

    // The recover side: the three save sets opened on the data target and merged.
    aftdinfo *info = static_cast<aftdinfo *>(calloc(1, sizeof *info));
    info->nfs_cd = -1;
    info->access_mode = AFTD_ACCESS_LOCAL;
    info->dirsep = '/';
    fsys_handle h = {DEV_TYPE_AFTD, info};
    drfile_info_t target{};
    target.aftd = info;
    std::vector<int64_t> fds;
    for (const char *name : {"full.vhdx", "inc1.vhdx", "inc2.vhdx"}) {
        int fd = -1;
        err_free(fsys_open(&h, dir.file(name).c_str(), O_RDONLY, 0600, 0, &fd));
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    SaveSetChain chain;
    ASSERT_TRUE(LoadSaveSetChain(fds.data(), int(fds.size()), &target, chain));
    VHDxMergeDynamicDiskBuilder builder(chain);
    std::unique_ptr<BuiltStream> merged(builder.BuildMergedStream());
    // The disk as the restore writes it: each slot's block at its place, absent blocks zeros.
    std::vector<uint8_t> disk(chain.virtualDiskSize, 0), block(2 * MiB);
    for (size_t k = 0; k < builder.BlockList().size(); k++) {
        merged->SetPosition(builder.DataStart() + int64_t(k) * int64_t(2 * MiB));
        ASSERT_EQ(merged->Read(block.data(), 0, int32_t(block.size())), int32_t(block.size()));
        uint64_t at = uint64_t(builder.BlockList()[k]) * 2 * MiB;
        memcpy(disk.data() + at, block.data(), std::min<uint64_t>(block.size(), disk.size() - at));
    }
    write_all(dir.file("restored.raw"), std::vector<uint8_t>(disk.begin() + volumeOffset,
                                                             disk.begin() + volumeOffset + int64_t(VOLUME)));
    out.clear();
    EXPECT_EQ(run("cmp " + dir.file("restored.raw") + " " + vol, &out), 0) << out;
    out.clear();
    EXPECT_EQ(run("e2fsck -fn " + dir.file("restored.raw"), &out), 0) << out;
    out.clear();
    EXPECT_EQ(run("debugfs -R 'cat docs/first.txt' " + dir.file("restored.raw") + " 2>/dev/null", &out), 0);
    EXPECT_EQ(out.substr(out.size() >= second.size() ? out.size() - second.size() : 0), second);
    for (int64_t fd : fds)
        err_free(fsys_close(&h, int(fd)));
    free(info);
}
