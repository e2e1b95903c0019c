// The destructive restore of a block-based backup onto a target volume.
#include "agent/recover/bbrestore/DestructiveVolumeRestore.h"

#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/bbcapture/StreamPump.h"
#include "agent/backup/vhdx/BuiltStream.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "agent/backup/vhdx/VolumeStream.h"
#include "agent/recover/bbrestore/TapeVolumeStream.h"
#include "agent/recover/bbrestore/VhdxSaveSetMerge.h"
#include "bxr/browser/mountentry.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "liblocal/debug.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <algorithm>
#include <errno.h>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <memory>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#define BBB_DEBUG(level, ...)                                                                                \
    do {                                                                                                     \
        if (KP_DEBUG_ON(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)

namespace
{

constexpr uint64_t BLOCK = 2 * 1024 * 1024; // the images' payload block and every copy's size
constexpr int32_t SECTOR = 512;             // of the volume stream

int block_device_size(int fd, uint64_t *size)
{
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return -1;
    *size = bytes;
    return 0;
}

// The program a bare name starts, found on PATH as a shell would; a path is kept.
std::string program_path(const char *name)
{
    if (strchr(name, '/') != nullptr) return name;
    const char *path = getenv("PATH");
    std::string folders = path != nullptr && *path != '\0' ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    for (size_t at = 0; at <= folders.size();) {
        size_t end = folders.find(':', at);
        if (end == std::string::npos) end = folders.size();
        std::string candidate = folders.substr(at, end - at);
        if (!candidate.empty() && candidate[0] == '/') {
            candidate += "/";
            candidate += name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        at = end + 1;
    }
    return name;
}

int run_program(char *const argv[], std::string *output)
{
    char text[8192];
    int status = 0;
    std::string program = program_path(argv[0]);
    std::vector<char *> args(argv, argv + 1);
    args[0] = const_cast<char *>(program.c_str());
    for (int i = 1; argv[i - 1] != nullptr; i++)
        args.push_back(argv[i]);
    if (kp_command_output(args.data(), 1, text, sizeof text, &status) != 0) return -1;
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ss_t *fetch_save_set(const ssid_t *id)
{
    return fetchss_id(id, 0);
}

const bbb_volume_restore_methods BUILT_IN = {block_device_size, run_program, "/proc/mounts", nullptr,
                                             fetch_save_set};
bbb_volume_restore_methods host = BUILT_IN;

// Serialises the tasks' table reads and extent computations.
std::mutex batLock;

int run(std::initializer_list<const char *> args, std::string *output = nullptr)
{
    std::vector<char *> argv;
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    return host.run_command(argv.data(), output);
}

// The text for "%s" of a message; msg_print takes its values as texts.
const char *text_or_empty(const char *s)
{
    return s != nullptr ? s : "";
}

// Frees the heap texts of the target's device and mount point.
struct TargetNames {
    char *device = nullptr;
    char *mountPoint = nullptr;
    ~TargetNames()
    {
        free(device);
        free(mountPoint);
    }
};

// The BAT entries of a buffer read from the image (little-endian 64-bit words).
std::vector<uint64_t> bat_entries(const std::vector<uint8_t> &buffer)
{
    std::vector<uint64_t> entries(buffer.size() / 8);
    for (size_t i = 0; i < entries.size(); i++)
        entries[i] = VhdxGet64(buffer.data(), 8 * i);
    return entries;
}

// Posts a failure of the target (message 3) on standard error as the message library posts an
// error: made, posted and freed here, never handed on.
void post_target_failure(const char *text)
{
    errinfo *e = msg_create(3, 215000, text);
    msg_post(MSG_DEST_STDERR, e);
    err_free(e);
}

} // namespace

void bbb_volume_restore_config(const bbb_volume_restore_methods *methods)
{
    host = BUILT_IN;
    if (methods == nullptr) return;
    if (methods->device_size != nullptr) host.device_size = methods->device_size;
    if (methods->run_command != nullptr) host.run_command = methods->run_command;
    if (methods->proc_mounts != nullptr) host.proc_mounts = methods->proc_mounts;
    host.retrieve = methods->retrieve;
    if (methods->fetch_save_set != nullptr) host.fetch_save_set = methods->fetch_save_set;
}

int unmount_target_and_open_device(const char *target, char **outDevice, char **outMountPoint)
{
    *outDevice = nullptr;
    *outMountPoint = nullptr;
    if (target == nullptr || *target == '\0') {
        msg_print(136521, 55000, MSG_DEST_STDERR, "Target volume is empty string. \n");
        return -1;
    }
    std::string path = target;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    char *device = nullptr, *mountPoint = nullptr;
    find_mount_entry(path.c_str(), &device, &mountPoint);
    if (device == nullptr || mountPoint == nullptr) {
        free(device);
        free(mountPoint);
        msg_print(136779, 55000, MSG_DEST_STDERR, "Path %s is not a valid destination.\n", STX_KIND_TEXT,
                  target);
        return -1;
    }
    msg_print(136780, 50000, MSG_DEST_STDOUT, "Unmounting the target '%s'\n", STX_KIND_TEXT, target);
    if (run({"/bin/umount", mountPoint}) != 0) {
        msg_print(190331, 55000, MSG_DEST_STDERR,
                  "Unmount failed: Target is busy, Volume '%s' could be in use.\n", STX_KIND_TEXT,
                  mountPoint);
        free(device);
        free(mountPoint);
        return -1;
    }
    msg_print(136782, 50000, MSG_DEST_STDOUT, "Unmounting of '%s' is successful.\n", STX_KIND_TEXT,
              mountPoint);
    msg_print(136786, 50000, MSG_DEST_STDOUT, "Opening device '%s' for recovery.\n", STX_KIND_TEXT, device);
    int fd = open(device, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        perror("Unable to open the target device");
        free(device);
        free(mountPoint);
        return -1;
    }
    *outDevice = device;
    *outMountPoint = mountPoint;
    return fd;
}

int bbb_prepare_target(const bbb_recover_ctx *ctx, char **outDevice, char **outMountPoint)
{
    *outDevice = nullptr;
    *outMountPoint = nullptr;
    if (ctx->target == nullptr || *ctx->target == '\0') {
        msg_print(3, 215000, MSG_DEST_STDERR, "Invalid destination was specified for image recovery.\n");
        return -1;
    }
    return unmount_target_and_open_device(ctx->target, outDevice, outMountPoint);
}

int check_target_volume_size(int fd, uint64_t sourceLength)
{
    uint64_t targetSize = 0;
    // Without the target's size nothing says the volume fits: the restore would write past its end.
    if (host.device_size(fd, &targetSize) != 0) {
        perror("Unable to get the size of the target volume");
        return 0;
    }
    BBB_DEBUG(1, "Source volume size: %ld.\n", long(sourceLength));
    BBB_DEBUG(1, "Target volume size: %ld.\n", long(targetSize));
    if (sourceLength <= targetSize) return 1;
    msg_print(140410, 55000, MSG_DEST_STDERR, "Target volume size is lesser than source volume.\n");
    return 0;
}

int check_target_volume_size(int fd, const bbb_recover_ctx *ctx)
{
    return check_target_volume_size(fd, uint64_t(ctx->volumeLength));
}

int open_target_duplicate(const char *devicePath)
{
    if (devicePath == nullptr) {
        msg_print(
            3, 55000, MSG_DEST_STDERR,
            "Cannot create duplicate file handle to the target volume. input device path is invalid.\n");
        return -1;
    }
    int fd = open(devicePath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) perror("Unable to open the target device");
    return fd < 0 ? -1 : fd;
}

int remount_target(const char *device, const char *mountPoint, attrlist ssAttributes)
{
    if (device == nullptr || *device == '\0') {
        msg_print(140493, 55000, MSG_DEST_STDERR, "Target device to be mounted is not valid.\n");
        return -1;
    }
    if (mountPoint == nullptr || *mountPoint == '\0') {
        msg_print(140494, 55000, MSG_DEST_STDERR,
                  "Target mount point to be mounted for device %s is not valid.\n", STX_KIND_TEXT, device);
        return -1;
    }
    int status;
    std::ifstream mounts(host.proc_mounts);
    if (!mounts) {
        BBB_DEBUG(1, "The volume %s was not mounted, mount the volume.\n", device);
        attr *fs = ssAttributes != nullptr ? attrlist_find(ssAttributes, "*BBB_FS_TYPE") : nullptr;
        bool xfs = fs != nullptr && fs->values != nullptr && strcasecmp(fs->values->text, "xfs") == 0;
        status = xfs ? run({"/bin/mount", device, mountPoint, "-o", "nouuid"})
                     : run({"/bin/mount", device, mountPoint});
    } else {
        bool mounted = false;
        std::string line, all;
        while (std::getline(mounts, line)) {
            all += line + "\n";
            if (line.find(device) == std::string::npos) continue;
            std::string name = line.substr(0, line.find_first_of(" \t"));
            BBB_DEBUG(3, "The volume name is:%s.\n", name.c_str());
            if (name == device) mounted = true;
        }
        BBB_DEBUG(3, "The mount output is:%s.\n", all.c_str());
        if (mounted) {
            BBB_DEBUG(1, "The volume %s has already been mounted, remount it.\n", device);
            status = run({"/bin/mount", "-o", "remount", device, mountPoint});
        } else {
            BBB_DEBUG(1, "The volume %s was not mounted, mount the volume.\n", device);
            status = run({"/bin/mount", device, mountPoint});
        }
    }
    if (status != 0) {
        std::string probe;
        if (run({"blkid", device}, &probe) != 0) BBB_DEBUG(1, "Could not get UUID of device %s.\n", device);
        if (probe.find("TYPE=\"xfs\"") != std::string::npos)
            status = run({"/bin/mount", device, mountPoint, "-o", "nouuid"});
        if (status != 0) {
            perror("Mount failed:");
            return status;
        }
    }
    msg_print(140495, 50000, MSG_DEST_STDOUT, "Mounting of device %s is successful on %s.\n", STX_KIND_TEXT,
              device, STX_KIND_TEXT, mountPoint);
    return 0;
}

void close_target(int fd)
{
    if (fd != -1) close(fd);
}

uint64_t get_restored_bytes()
{
    return restored_bytes_total();
}

void request_restore_stop()
{
    restoreQuit = true;
}

void bbb_task_share(size_t n, int c, int t, size_t &first, size_t &count)
{
    if (c < 2) {
        first = 0;
        count = n;
        return;
    }
    if (t < 1 || t > c) {
        first = n;
        count = 0;
        return;
    }
    size_t q = n / size_t(c), r = n % size_t(c), before = size_t(t - 1);
    count = q + (before < r ? 1 : 0);
    first = before * q + std::min(before, r);
}

bool bat_block_file_offset(uint64_t o, int64_t start, const uint64_t *bat, uint64_t batCount, uint32_t R,
                           uint64_t &fileOffset)
{
    if (R == 0) return false;
    uint64_t k = o / BLOCK + uint64_t(start) / BLOCK;
    uint64_t index = k + k / R;
    if (index >= batCount) return false;
    uint64_t entry = bat[index];
    fileOffset = entry == 0 ? 0 : (entry & ~uint64_t(0xFFFFF)) + o % BLOCK;
    return true;
}

int getVolumeUsedBlocksFromBat(const uint64_t *bat, uint64_t batCount, int64_t startVolumeOffset,
                               int64_t volumeLength, std::vector<DiskExtent> &outExtents)
{
    if (bat == nullptr) {
        BBB_DEBUG(1, "Empty bat is passed to the getVolumeUsedBlocksFromBat function.\n");
        return 0;
    }
    // A volume that does not start on a block would take its blocks' presence from the wrong ones of
    // the table and skip data: the backups put it on one.
    if (startVolumeOffset < 0 || volumeLength < 0 || uint64_t(startVolumeOffset) % BLOCK != 0) return 0;
    const uint32_t R = 4 * GetVhdxLogicalSectorSize();
    uint64_t length = uint64_t(volumeLength), tail = length % BLOCK, whole = length - tail;
    std::vector<DiskExtent> found;
    for (uint64_t o = 0; o < whole; o += BLOCK) {
        uint64_t at = 0;
        // A table shorter than the volume leaves blocks unknown: the restore would miss them.
        if (!bat_block_file_offset(o, startVolumeOffset, bat, batCount, R, at)) return 0;
        if (at != 0) found.push_back(DiskExtent(o, BLOCK));
    }
    if (tail != 0) found.push_back(DiskExtent(whole, tail));
    outExtents.insert(outExtents.end(), found.begin(), found.end());
    return 1;
}

int64_t map_merged_blocks_to_volume(const std::vector<const std::vector<uint64_t> *> &bats, uint32_t R,
                                    std::vector<DiskExtent> &outExtents, int64_t dataStart,
                                    uint64_t virtualSize, uint32_t blockSize, int64_t startVolumeOffset,
                                    int64_t volumeLength)
{
    outExtents.clear();
    // The slots are 2 MiB each and the volume starts on a block: nothing else can be paired.
    if (bats.empty() || R == 0 || blockSize != BLOCK || startVolumeOffset < 0 || volumeLength <= 0 ||
        uint64_t(startVolumeOffset) % BLOCK != 0 || dataStart < 0)
        return -1;
    uint64_t L = (virtualSize + blockSize - 1) / blockSize;
    if (L == 0) return -1;
    uint64_t entries = L + (L - 1) / R;
    std::vector<uint64_t> present; // P: the merged image's slot order
    for (uint64_t index = 0, b = 0; index < entries; index++) {
        if ((index + 1) % (uint64_t(R) + 1) == 0) continue; // a sector bitmap entry
        for (const std::vector<uint64_t> *bat : bats)
            if (index < bat->size() && (*bat)[index] != 0) {
                present.push_back(b);
                break;
            }
        b++;
    }
    // The first slot is that of the volume's first present block, and each slot's offset counts
    // from the volume's first block, so that every block lands where it belongs even when blocks
    // before or at the volume's start are absent.
    uint64_t first = uint64_t(startVolumeOffset) / BLOCK, length = uint64_t(volumeLength);
    size_t i = size_t(std::lower_bound(present.begin(), present.end(), first) - present.begin());
    for (size_t k = i; k < present.size(); k++) {
        uint64_t at = (present[k] - first) * BLOCK;
        if (at >= length) break;
        if (at + BLOCK <= length)
            outExtents.push_back(DiskExtent(at, BLOCK));
        else
            outExtents.push_back(DiskExtent(at, length % BLOCK));
    }
    if (outExtents.empty()) return -1;
    return dataStart + int64_t(i) * int64_t(BLOCK);
}

int bbb_destructive_restore_from_stream(recstream_info *binding,
                                        const std::vector<XdrMmdSegment> *recoverEntry, const ss_t *,
                                        const char *targetPath, bbb_recover_ctx *ctx)
{
    std::unique_ptr<XdrMmdStream> records;
    std::vector<uint64_t> bat;
    std::vector<DiskExtent> used;
    {
        std::lock_guard<std::mutex> hold(batLock);
        if (binding == nullptr || recoverEntry == nullptr || ctx->batOffset < 0 || ctx->batLength <= 0 ||
            ctx->batLength > INT32_MAX) {
            msg_print(199825, 215000, MSG_DEST_STDERR,
                      "Unable to obtain the bat buffer from XdrmmdStream.\n");
            return 0;
        }
        records.reset(
            new XdrMmdStream(get_bxr_t_varp()->bxr_sc.bxr_mm_handle, binding, recoverEntry, host.retrieve));
        std::vector<uint8_t> buffer;
        try {
            // The range is checked against the save set's segments before its buffer is made.
            records->SeekRecords(ctx->batOffset, ctx->batLength);
            buffer.resize(size_t(ctx->batLength));
            records->Read(buffer.data(), 0, int32_t(ctx->batLength));
        } catch (const std::exception &e) {
            BBB_DEBUG(1, "Unable to get the bat buffer, Reason %s", e.what());
            msg_print(199825, 215000, MSG_DEST_STDERR,
                      "Unable to obtain the bat buffer from XdrmmdStream.\n");
            return 0;
        }
        bat = bat_entries(buffer);
        if (!getVolumeUsedBlocksFromBat(bat.data(), bat.size(), ctx->startVolumeOffset, ctx->volumeLength,
                                        used)) {
            msg_print(199826, 55000, MSG_DEST_STDERR, "Unable to obtain the Volume Extents from Bat.\n");
            return 0;
        }
    }
    size_t first = 0, count = 0;
    bbb_task_share(used.size(), ctx->streamCount, ctx->streamIndex, first, count);
    if (count == 0) {
        BBB_DEBUG(1, "Nothing to be restored by this thread %d.\n", ctx->streamIndex);
        return 1;
    }
    std::vector<DiskExtent> share(used.begin() + ptrdiff_t(first), used.begin() + ptrdiff_t(first + count));
    try {
        VolumeStream volume(ctx->targetHandle, SECTOR, int32_t(BLOCK), true, false, true);
        volume.SetLength(ctx->volumeLength);
        TapeVolumeStream tape(records.get(), bat.data(), bat.size(), ctx->startVolumeOffset);
        tape.SetLength(ctx->volumeLength);
        SparseWrapperStream input(&tape, 0, share);
        StreamPump pump(&input, &volume, nullptr, uint32_t(BLOCK), uint32_t(BLOCK), 0);
        pump.SetRestore(true);
        pump.SetStartOffset(0);
        pump.SetProgressRecord(nullptr);
        pump.SetStreamOptions(ctx->streamIndex, ctx->prefetch != 0, ctx->streamCount > 1);
        msg_print(178900, 210000, MSG_DEST_STDOUT,
                  "Writing the data from the source volume to the target volume '%s'.\n", STX_KIND_TEXT,
                  text_or_empty(targetPath));
        pump.Run();
    } catch (const std::exception &e) {
        msg_print(199829, 55000, MSG_DEST_STDERR,
                  "Unable to perform the destructive recover from the file type device, Reason: %s\n",
                  STX_KIND_TEXT, e.what());
        return 0;
    }
    BBB_DEBUG(1, "Destructive Recover from device is successful.\n");
    return 1;
}

int bbb_image_restore_without_mount(recstream_info *binding, const std::vector<XdrMmdSegment> *recoverEntry,
                                    bbb_recover_ctx *ctx, const ss_t *ss)
{
    TargetNames names;
    bool preparedHere = false;
    if (ctx->targetHandle == -1) {
        int fd = bbb_prepare_target(ctx, &names.device, &names.mountPoint);
        if (fd == -1) {
            post_target_failure("Failed to unmount target restore volume.\n");
            return 0;
        }
        if (!check_target_volume_size(fd, ctx)) {
            close_target(fd);
            post_target_failure("Target restore volume is not compatible for restore.\n");
            return 0;
        }
        ctx->targetHandle = fd;
        preparedHere = true;
    }
    // A target prepared here has no other task writing it: this run restores all of the image,
    // whatever task count the request carries.
    const int32_t count = ctx->streamCount, index = ctx->streamIndex;
    if (preparedHere) ctx->streamCount = ctx->streamIndex = 1;
    int restored = bbb_destructive_restore_from_stream(binding, recoverEntry, ss, ctx->target, ctx);
    ctx->streamCount = count;
    ctx->streamIndex = index;
    if (!restored)
        msg_print(198362, 55000, MSG_DEST_STDERR, "Unable to perform image recovery without mount.\n");
    if (!preparedHere) return restored;

    close_target(ctx->targetHandle);
    ctx->targetHandle = -1;
    attrlist attrs = attrlist_dup(get_recover_attrs());
    int remounted = remount_target(names.device, names.mountPoint, attrs);
    attrlist_free(attrs);
    if (remounted != 0) {
        post_target_failure("Failed to re mount target restore volume.\n");
    }
    if (remounted != 0 || !restored) {
        set_recover_error_alert(text_or_empty(ctx->backupId), text_or_empty(ctx->target),
                                get_error_alert_context().hostName,
                                "Unable to perform image recovery without mount", &ctx->alert);
        return 0;
    }
    return 1;
}

bool bbb_restore_merged_chain(const int64_t *descriptors, int count, bbb_recover_ctx *ctx,
                              const drfile_info_t *directFileRecord)
{
    SaveSetChain chain;
    std::unique_ptr<VHDxMergeDynamicDiskBuilder> builder;
    std::unique_ptr<BuiltStream> merged;
    try {
        if (!LoadSaveSetChain(descriptors, count, directFileRecord, chain)) return false;
        builder.reset(new VHDxMergeDynamicDiskBuilder(chain));
        merged.reset(builder->BuildMergedStream());
    } catch (const std::exception &e) {
        BBB_DEBUG(1, "do_bbb_ssc failure. Exception messsage %s\n", e.what());
        return false;
    }
    const uint32_t B = chain.blockSize, S = recoverSectorSize;
    const uint32_t R = B != 0 ? S * uint32_t((uint64_t(1) << 23) / B) : 0;

    if (ctx->target == nullptr || *ctx->target == '\0') return false;
    TargetNames names;
    int fd = unmount_target_and_open_device(ctx->target, &names.device, &names.mountPoint);
    if (fd == -1) {
        msg_print(104250, 55000, MSG_DEST_STDERR, "Unable to get the Handle to the target volume\n");
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { close_target(fd); }
    } closer{fd};
    if (!check_target_volume_size(fd, ctx)) return false;
    msg_print(136787, 55000, MSG_DEST_STDOUT, "Volume '%s' recovery started.\n", STX_KIND_TEXT,
              text_or_empty(ctx->ssName));

    // Slots pair with volume blocks only for 2 MiB blocks and a volume that starts on one.
    if (B != BLOCK || ctx->startVolumeOffset < 0 || uint64_t(ctx->startVolumeOffset) % BLOCK != 0 ||
        ctx->volumeLength <= 0) {
        msg_print(141970, 55000, MSG_DEST_STDERR, "Unable to do the Destructive recover, Reason %s\n",
                  STX_KIND_TEXT, "the volume does not lie on the image's blocks");
        return false;
    }
    std::vector<const std::vector<uint64_t> *> bats;
    for (const std::vector<uint64_t> &b : chain.bats)
        bats.push_back(&b);
    std::vector<DiskExtent> extents;
    int64_t from = map_merged_blocks_to_volume(bats, R, extents, builder->DataStart(), chain.virtualDiskSize,
                                               B, ctx->startVolumeOffset, ctx->volumeLength);
    try {
        // An empty list would make the volume stream offer the whole volume, filled from wherever
        // the merged image happens to be: with no present block nothing is written.
        if (from >= 0) {
            VolumeStream volume(fd, SECTOR, int32_t(BLOCK), true, false, true);
            volume.GetExtentList() = extents;
            volume.SetLength(ctx->volumeLength);
            StreamPump pump(merged.get(), &volume, nullptr, uint32_t(BLOCK), uint32_t(BLOCK), 0);
            pump.SetRestore(true);
            pump.SetStartOffset(from);
            pump.SetProgressRecord(nullptr);
            pump.IncrImageRecoveryThreaded();
        }
    } catch (const std::exception &e) {
        msg_print(141970, 55000, MSG_DEST_STDERR, "Unable to do the Destructive recover, Reason %s\n",
                  STX_KIND_TEXT, e.what());
        return false;
    }
    close_target(fd);
    closer.fd = -1;

    kpui_t ssid{};
    unsigned long clone = 0;
    ss_t *ss = nullptr;
    if (ctx->backupId != nullptr && string_to_kpui_cloneid(ctx->backupId, &ssid, &clone) == 1)
        ss = host.fetch_save_set(&ssid);
    int remounted = remount_target(names.device, names.mountPoint, ss != nullptr ? ss->ss_al : nullptr);
    if (ss != nullptr) ss_free(ss);
    if (remounted != 0) {
        msg_print(137824, 55000, MSG_DEST_STDERR, "Error occured while remounting the target.\n");
        return false;
    }
    return true;
}
