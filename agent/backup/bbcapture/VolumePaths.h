// What the write-tracker layer shares to reach volumes: the runner of the
// volume and mount tools (never through a shell), the names inside
// device-mapper and VxVM paths, a volume's entry in the mount table, mount,
// unmount, the temporary read-only mount and the file-system UUID.
// Nothing is kept between calls; each tool runs in a child of its own.
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

// What the mount table says of a mounted volume.
struct VolumeMountInfo {
    uint64_t deviceId;      // st_rdev of the mounted device
    char fsType[64];        // file-system type, cut to 63 characters
    char mountPoint[12288]; // mount directory, cut to 12287 characters
    char devicePath[1024];  // device field of the table, cut to 1023 characters
    uint64_t blockSize;     // f_bsize of the mounted file system
};

// Status of a tool that could not be started.
constexpr int kVolumeToolSpawnFailed = -3;

// The argument words of a command template: each blank-separated word one
// argument, %1%, %2%, ... replaced by values in order, %% by one '%'.
std::vector<std::string> volumeToolCommand(const char *tmpl, const std::vector<std::string> &values = {});

// Runs argv[0] (absolute, or found through PATH) with argv; out is replaced
// by all it printed (standard error too when joinStderr). The wait status,
// or kVolumeToolSpawnFailed with out untouched.
int runVolumeTool(const std::vector<std::string> &argv, std::string &out, bool joinStderr);
// runVolumeTool with standard error joined and the output dropped.
int runVolumeToolStatus(const std::vector<std::string> &argv);

// Volume group of a device-mapper or /dev/<group>/<volume> path; throws
// WTFSInvalidPathException when the path cannot be split.
std::string getDmVolumeGroup(const char *volumePath);
// Logical volume of such a path ("" for a mapper name without a single '-').
std::string getDmLogicalVolume(const char *volumePath);
// /dev/mapper/<group>-<volume> as /dev/<group>/<volume>; other paths as they are.
std::string normalizeLvmPath(const char *volumePath);

// Disk group of /dev/vx/dsk/<group>/<volume>; throws as getDmVolumeGroup.
std::string getVxDiskGroup(const char *volumePath);
// The text after the last '/', "" without one.
std::string getVxVolumeName(const char *volumePath);
// Both names; false with the outputs untouched for an empty path.
bool getVxDiskGroupAndVolume(const char *volumePath, std::string &diskGroup, std::string &volume);

// The mount-table entry of a device or mount directory into info (written
// only on a match; the last match wins). 0, -2 when none matches, else errno.
int findVolumeMountPoint(const char *volumePath, VolumeMountInfo &info);

// mount of device on directory (read-only with the log replay left off);
// the tool's status.
int mountVolume(const char *device, const char *directory, bool readOnly);
// umount of directory; the tool's status.
int unmountVolume(const char *directory);
// Mounts device read-only on a fresh directory under the temporary folder
// and returns it; throws WTFSMountException. The caller unmounts and
// removes the directory.
std::string mountVolumeTemporarily(const char *device);
// The UUID blkid reports for device, "" when it reports none.
std::string getFileSystemUuid(const char *device);
