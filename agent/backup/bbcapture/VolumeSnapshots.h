// Point-in-time copies of LVM and VxVM volumes, made and removed by the
// volume managers' own tools (run without a shell): which manager owns a
// volume, the free space for the copy-on-write store, creation, deletion and
// the LVM volume UUID. A snapshot name is fixed per volume, so a snapshot is
// locked from its creation to its deletion: another run can never remove
// one that is live. Statuses are the tools' wait statuses, errno values or
// the bitmap switch's error; path parsing may throw WTFSInvalidPathException.
#pragma once

#include <stdint.h>
#include <string>

bool isLvmVolume(const char *volumePath);
bool isVxvmVolume(const char *volumePath);
// MiB free in the volume's disk group; -1 on failure, 0 for an empty path.
int64_t getVxFreeSpaceMiB(const char *volumePath);
// Free bytes of the volume group; negative on failure, 0 for an empty name.
int64_t getVgFreeBytes(const char *volumeGroup);
// MiB of an LVM snapshot of a volume of volumeBytes (5 %, at least 1).
uint64_t lvmSnapshotSizeMiB(uint64_t volumeBytes);
// MiB of a VxVM cache volume for the free MiB of its disk group.
uint64_t vxvmCacheSizeMiB(int64_t freeMiB);

int createLvmSnapshot(const char *originPath, const char *snapshotPath, uint64_t sizeMiB);
int deleteLvmSnapshot(const char *snapshotPath);
// trackingHandle: the tracked device's descriptor whose bitmap is switched
// while the file system is frozen, negative for none; mountPoint may be null.
int createVxvmSnapshot(const char *volumePath, const char *snapshotName, const char *cacheVolume,
                       const char *cacheObject, uint64_t sizeMiB, int trackingHandle, const char *mountPoint);
int deleteVxvmSnapshot(const char *volumePath, const char *snapshotName, const char *cacheObject,
                       const char *cacheVolume, bool forced);
// The LVM volume's UUID, "" on failure.
std::string getLvUuid(const char *volumePath);

// Readers of the tools' output.
// MiB of the sector count vxassist maxsize prints (leading blanks skipped, no digits: 0).
int64_t vxMaxsizeMiB(const std::string &output);
// Extent size × free extents of a vgs line "size,count"; -22 when two numbers do not parse.
int64_t vgFreeBytesOf(const std::string &output);
// The first blank-separated word, "" for none.
std::string firstWordOf(const std::string &output);
