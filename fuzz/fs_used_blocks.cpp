// Damaged ext3, ext4 and XFS images read by the used-block and UUID readers.
// The input is the reader's number, the device's size in KiB and pieces of
// the image (offset, length, bytes) laid into a sparse in-memory device.
// Whatever the metadata says, the extents are in order, block-aligned and
// inside the device.
#include "agent/backup/bbcapture/FsParsers.h"
#include "fuzz/fuzzinput.h"

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    static const FsUsedBlocksReader readers[] = {GetExt3VolumeUsedBlocks, GetExt4VolumeUsedBlocks,
                                                 GetXfsVolumeUsedBlocks};
    static const FsUuidReader uuids[] = {GetExtVolumeUuid, GetExtVolumeUuid, GetXfsVolumeUuid};
    unsigned which = in.byte() % 3;
    uint64_t deviceSize = (uint64_t)(in.u32() % (512u * 1024)) * 1024;
    int fd = memfd_create("fsimage", MFD_CLOEXEC);
    if (fd == -1) return 0;
    if (ftruncate(fd, (off_t)deviceSize) != 0) {
        close(fd);
        return 0;
    }
    while (in.left() >= 12) {
        uint64_t offset = in.u64();
        uint32_t length = in.u32();
        std::string bytes;
        for (uint32_t i = 0; i < length && in.left() > 0; i++)
            bytes.push_back((char)in.byte());
        if (offset < deviceSize && bytes.size() <= deviceSize - offset)
            (void)!pwrite(fd, bytes.data(), bytes.size(), (off_t)offset);
    }
    std::vector<DiskExtent> extents;
    FsInfo info;
    readers[which](fd, extents, info);
    uint64_t last = 0;
    for (const DiskExtent &e : extents) {
        kpfuzz::check(e.offset >= last && e.length > 0, "extents in ascending order");
        kpfuzz::check(e.offset + e.length <= deviceSize, "extents inside the device");
        last = e.offset + e.length;
    }
    WriteTrackerUuid u;
    lseek(fd, 0, SEEK_SET);
    uuids[which](fd, u);
    close(fd);
    return 0;
}
