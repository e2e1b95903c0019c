// Block-based images of real ext4 volumes for the recover program's tests:
// a volume filled through a read-write loop mount, its image made as the
// backup makes it (the volume inside a GPT disk, then a dynamic or
// differencing VHDX of the used or changed ranges), and the disk of an
// image attached read-only through a loop device with its first partition
// mounted read-only. Loop devices need root: the helpers say when they
// cannot be had, and the callers skip. Also an ext4 volume changed twice
// through debugfs (no loop device needed) with its full backup and two
// increments, and the full backup's image parameters for a request.
#pragma once

#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/GptVolumeBuilder.h"
#include "agent/backup/vhdx/Guid.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/backup/vhdx/VhdxImageBuilder.h"
#include "agent/recover/bbrestore/BbbRecoverCtx.h"
#include "bxr/lib/storage/fsys.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"
#include "tests/support/privatens.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bbimage
{

using vhdxtest::MiB;

// Runs command through the shell: its exit status and everything it wrote.
inline int run(const std::string &command, std::string *out = nullptr)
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

inline std::vector<uint8_t> read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void write_all(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// The 4 KiB blocks of bytes that hold anything, as a full backup's used ranges.
inline std::vector<DiskExtent> used(const std::vector<uint8_t> &bytes)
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
inline std::vector<DiskExtent> changed(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after)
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
// differencing one whose parent locator reads locator; returns the volume's disk offset.
// properties, when not null, gets the image's properties as the save set's attributes carry
// them (without their "*").
inline int64_t backup(std::vector<uint8_t> &volume, const std::vector<DiskExtent> &ranges, bool differencing,
                      const std::string &path, std::map<std::string, std::string> *properties = nullptr,
                      const std::string &locator = "previous.vhdx")
{
    MemoryStream memory(true, false, true, int64_t(volume.size()), volume.data(), 0);
    SparseWrapperStream source(&memory, 0, ranges);
    int64_t diskLength = (GptVolumeBuilder::GptDiskSize(int64_t(volume.size())) + 4 * int64_t(MiB) - 1) /
                         (4 * int64_t(MiB)) * (4 * int64_t(MiB));
    GptVolumeBuilder gpt(diskLength, {int32_t(diskLength / (16 * 63 * 512)), 16, 63, 512});
    gpt.SetVolumeStream(&source);
    std::unique_ptr<BuiltStream> disk(gpt.Build());
    std::vector<uint8_t> bytes = vhdxtest::image_bytes(*disk);
    MemoryStream diskMemory(true, false, true, int64_t(bytes.size()), bytes.data(), 0);
    SparseWrapperStream streamed(&diskMemory, 0, disk->GetAllocatedExtents());
    Guid guid;
    CreateGuid(&guid);
    VhdxImageBuilder front(&streamed, 0, guid);
    std::map<std::string, std::string> attributes;
    std::unique_ptr<DiskImageFileSpecifcation> record(
        differencing
            ? front.CreateDifferencing({{L"parent_linkage", L"{01234567-89ab-cdef-0123-456789abcdef}"},
                                        {L"relative_path", std::wstring(locator.begin(), locator.end())}},
                                       attributes)
            : front.CreateDynamic(attributes));
    std::unique_ptr<BuiltStream> image(record->builder->Build());
    vhdxtest::write_image(*image, path);
    if (properties != nullptr) {
        *properties = attributes;
        if (auto *dynamic = dynamic_cast<VHDxDynamicDiskBuilder *>(record->builder.get()))
            for (const auto &p : dynamic->Properties().narrow)
                properties->emplace(p.first, p.second);
    }
    return gpt.GetVolumeOffset();
}

// "" when loop devices and the tools of these helpers can be used, else why not.
// The loop tests mount in a mount namespace of their own: a namespace another process makes meanwhile
// (each kelsave script makes one) would otherwise keep a copy of a test's mount, and with it its device,
// busy after the test has unmounted it. The reason it cannot be had, else "".
inline std::string own_mount_namespace()
{
    static const std::string why = [] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "no mount namespace of its own: " + kptest::private_mounts_why(errno);
        return std::string();
    }();
    return why;
}

inline std::string loop_unavailable()
{
    if (geteuid() != 0) return "loop devices need root";
    for (const char *tool :
         {"mkfs.ext4", "losetup", "qemu-img", "setfacl", "setfattr", "getfacl", "getfattr"})
        if (run(std::string("command -v ") + tool + " >/dev/null") != 0)
            return std::string(tool) + " is not installed";
    return own_mount_namespace();
}

// A loop device over a file, detached (only this one) when it goes; mounts made on it are undone first.
struct LoopDevice {
    std::string device;                   // "/dev/loopN", empty when none
    std::vector<std::string> mountPoints; // mounted by the test, unmounted at the end

    LoopDevice() = default;
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
    ~LoopDevice() { release(); }

    // Attaches file (read-only with partitions when asked); the reason on failure, else "".
    std::string attach(const std::string &file, bool readOnly)
    {
        std::string out = own_mount_namespace();
        if (!out.empty()) return out;
        if (run(std::string("losetup -f --show ") + (readOnly ? "-P -r " : "") + file, &out) != 0) return out;
        device = out.substr(0, out.find('\n'));
        if (readOnly && access((device + "p1").c_str(), F_OK) != 0) run("partx -a " + device);
        // The partition's node may come a moment after the device's.
        for (int i = 0; readOnly && i < 200 && access((device + "p1").c_str(), F_OK) != 0; i++)
            usleep(50000);
        return "";
    }
    std::string partition() const { return device + "p1"; }
    bool mount(const std::string &what, const std::string &where, const std::string &options,
               std::string *out)
    {
        mkdir(where.c_str(), 0700);
        if (run("mount -o " + options + " " + what + " " + where, out) != 0) return false;
        mountPoints.push_back(where);
        return true;
    }
    void unmountAll()
    {
        while (!mountPoints.empty()) {
            run("umount " + mountPoints.back());
            mountPoints.pop_back();
        }
    }
    void release()
    {
        unmountAll();
        if (!device.empty()) run("losetup -d " + device);
        device.clear();
    }
};

// Fills an ext4 volume file of size bytes through a read-write loop mount: fill gets the mounted
// folder. The reason on failure, else "".
inline std::string fill_volume(const std::string &volume, uint64_t size, const std::string &mountPoint,
                               const std::function<void(const std::string &)> &fill, bool format = true)
{
    std::string out;
    if (format &&
        run("truncate -s " + std::to_string(size) + " " + volume + " && mkfs.ext4 -q -F -b 4096 " + volume,
            &out) != 0)
        return out;
    LoopDevice loop;
    std::string why = loop.attach(volume, false);
    if (!why.empty()) return "no loop device: " + why;
    if (!loop.mount(loop.device, mountPoint, "rw", &out)) return out;
    fill(mountPoint);
    loop.release();
    return "";
}

// The save-set files of a chain (oldest first) opened on a local file device, with the recover
// stream's direct-file record that names it; closed when it goes.
struct SaveSetFiles {
    aftdinfo *info;
    fsys_handle h;
    drfile_info_t target{};
    std::vector<int64_t> fds; // one per file that opened

    explicit SaveSetFiles(const std::vector<std::string> &files)
    {
        info = static_cast<aftdinfo *>(calloc(1, sizeof *info));
        info->nfs_cd = -1;
        info->access_mode = AFTD_ACCESS_LOCAL;
        info->dirsep = '/';
        h = {DEV_TYPE_AFTD, info};
        target.aftd = info;
        for (const std::string &name : files) {
            int fd = -1;
            err_free(fsys_open(&h, name.c_str(), O_RDONLY, 0600, 0, &fd));
            if (fd >= 0) fds.push_back(fd);
        }
        allOpened = fds.size() == files.size();
    }
    SaveSetFiles(const SaveSetFiles &) = delete;
    SaveSetFiles &operator=(const SaveSetFiles &) = delete;
    ~SaveSetFiles()
    {
        for (int64_t fd : fds)
            err_free(fsys_close(&h, int(fd)));
        free(info);
    }
    bool allOpened = false;
};

// A chain of backups of one volume: the image files, oldest first, and the volume after each.
struct Chain {
    std::vector<std::string> files;
    std::vector<std::vector<uint8_t>> states;
    int64_t volumeOffset = 0;
    std::map<std::string, std::string> fullProperties;

    void add(std::vector<uint8_t> state, const std::string &file)
    {
        bool first = states.empty();
        std::vector<DiskExtent> ranges = first ? used(state) : changed(states.back(), state);
        int64_t at = backup(state, ranges, !first, file, first ? &fullProperties : nullptr);
        EXPECT_TRUE(first || at == volumeOffset);
        volumeOffset = at;
        files.push_back(file);
        states.push_back(std::move(state));
    }
};

// An ext4 volume of size bytes made and changed twice through debugfs, backed up after each state.
inline std::string ext4_chain(kptest::tempdir &dir, uint64_t size, Chain &chain)
{
    const std::string vol = dir.file("volume.raw");
    std::string out;
    if (run("truncate -s " + std::to_string(size) + " " + vol + " && mkfs.ext4 -q -F -b 4096 " + vol, &out) !=
        0)
        return out;
    write_all(dir.file("first.txt"), std::vector<uint8_t>(300000, 'a'));
    std::vector<uint8_t> second(70000);
    for (size_t i = 0; i < second.size(); i++)
        second[i] = uint8_t('A' + i % 23);
    write_all(dir.file("second.txt"), second);
    auto debugfs = [&](const std::string &requests) {
        std::ofstream(dir.file("requests")) << requests << "\n";
        return run("debugfs -w -f " + dir.file("requests") + " " + vol, &out);
    };
    // Enough data for the full backup to hold several blocks, some of them apart.
    std::vector<uint8_t> big(9 * MiB);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = uint8_t(i * 13 + i / 4099);
    write_all(dir.file("big.bin"), big);
    if (debugfs("mkdir docs\nwrite " + dir.file("first.txt") + " docs/first.txt\nwrite " +
                dir.file("second.txt") + " keep.txt\nwrite " + dir.file("big.bin") + " big.bin") != 0)
        return out;
    chain.add(read_all(vol), dir.file("full.vhdx"));
    if (debugfs("write " + dir.file("second.txt") + " docs/second.txt\nrm docs/first.txt") != 0) return out;
    chain.add(read_all(vol), dir.file("inc1.vhdx"));
    if (debugfs("mkdir more\nwrite " + dir.file("second.txt") + " docs/first.txt\nwrite " +
                dir.file("first.txt") + " more/big.txt") != 0)
        return out;
    chain.add(read_all(vol), dir.file("inc2.vhdx"));
    return "";
}

// The full backup of chain's first state as its save set's bytes, and the request's image parameters.
inline std::vector<uint8_t> full_save_set(const Chain &chain, bbb_recover_ctx *ctx)
{
    ctx->batOffset = int64_t(std::stoll(chain.fullProperties.at("BBB_VHDX_BAT_OFFSET")));
    ctx->batLength = int64_t(std::stoll(chain.fullProperties.at("BBB_VHDX_BAT_LENGTH")));
    ctx->startVolumeOffset = chain.volumeOffset;
    ctx->volumeLength = int64_t(chain.states[0].size());
    return read_all(chain.files[0]);
}

} // namespace bbimage
