// The program's side of the write-tracking driver: one function per driver
// request (version, presence, tracking state, last backup time, changed
// extents, bitmaps, device UUID), the version check, the snapshot name the
// driver recognises and the UUID text. Requests go through a table of
// methods, the kernel's open and ioctl unless a stand-in is installed.
// Nothing here throws; each function answers a code and logs.
#pragma once

#include "agent/backup/bbcapture/DiskExtent.h"

#include <stdint.h>
#include <string>
#include <vector>

// Request numbers of the driver (ioctl encoding, type 0xA1).
constexpr unsigned long IS_DRIVER_PRESENT = 0xA101;
constexpr unsigned long GET_DRIVER_VERSION = 0x8094A102;
constexpr unsigned long GET_TRACKING_STATUS = 0x8010A103;
constexpr unsigned long SET_TRACKING = 0xC010A105;
constexpr unsigned long BACKUP_TIME = 0xC010A109;
constexpr unsigned long GET_CHANGED_EXTENTS = 0x8010A10A;
constexpr unsigned long CLEAR_SNAPSHOT_BITMAP = 0xA10B;
constexpr unsigned long SWITCH_BITMAP = 0xA10C;
constexpr unsigned long GET_VOLUME_UUID = 0x8010A10D;

// The driver's control device, where the version is asked.
#define WRITETRACKER_CONTROL_DEVICE "/dev/bxrbbb-control"
// Entries of one changed-extents answer.
constexpr uint64_t kWriteTrackerExtentsPerCall = 64;

// Answer of GET_DRIVER_VERSION (148 bytes).
struct WriteTrackerVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t reserved1;
    uint32_t patch;
    uint8_t reserved2;
    char text[131]; // NUL-terminated
};
static_assert(sizeof(WriteTrackerVersion) == 148, "the driver answers 148 bytes");

// Argument of GET_TRACKING_STATUS and SET_TRACKING.
struct WriteTrackerState {
    uint32_t value; // status answered, or 1 start / 0 stop
    uint8_t reserved[12];
};
// Argument of BACKUP_TIME.
struct WriteTrackerBackupTime {
    uint32_t operation; // 0 set, 1 get
    uint32_t reserved;
    uint64_t time;
};
// One changed range, in 512-byte sectors.
struct WriteTrackerSectorExtent {
    uint64_t start;
    uint64_t length;
};
// Argument of GET_CHANGED_EXTENTS (1040 bytes).
struct WriteTrackerExtentBuffer {
    uint64_t cursor;   // sector where the query goes on; 0 at the first call
    uint64_t capacity; // entries the buffer holds
    WriteTrackerSectorExtent extents[kWriteTrackerExtentsPerCall];
};
static_assert(sizeof(WriteTrackerState) == 16 && sizeof(WriteTrackerBackupTime) == 16 &&
                  sizeof(WriteTrackerExtentBuffer) == 1040,
              "the driver's record sizes");

// A UUID as kept by the program, the text's fields as numbers.
struct WriteTrackerUuid {
    uint32_t timeLow;
    uint16_t timeMid;
    uint16_t timeHiAndVersion;
    uint16_t clockSeq;
    uint8_t node[6];
};
// The record of 16 UUID bytes in text order.
WriteTrackerUuid writetracker_uuid_from_bytes(const uint8_t bytes[16]);

// How requests reach the driver; a null member keeps the built-in.
struct WriteTrackerDriverMethods {
    int (*open)(const char *path, int flags);                 // descriptor or -1 with errno
    int (*request)(int fd, unsigned long request, void *arg); // ioctl's answer, -1 with errno
    int (*close)(int fd);
};
// Installs methods (copied), or the kernel's for null.
void writetracker_driver_config(const WriteTrackerDriverMethods *methods);
// Installs the methods of the library at path (a stand-in of the driver for
// machines without it), which exports them as wtdriver_open,
// wtdriver_request and wtdriver_close; the library stays loaded. 0, or -1
// after the message when it cannot be loaded or lacks a method.
int writetracker_driver_load(const char *path);
// Whether the driver library at path may be loaded into this process: a
// regular file owned by root, in folders owned by root, that neither its
// group nor other users may write (links are followed first). True with the
// resolved path in resolved; false with the reason in why.
bool writetracker_library_trusted(const char *path, std::string &resolved, std::string &why);
// The driver stand-in that the setting BXR_BBB_DRIVER_LIBRARY names, loaded
// by every program that needs the driver: 1 when loaded (its resolved path in
// *loaded), 0 when the setting is absent or empty, -1 after a line saying why
// when the library is refused or cannot be loaded.
int writetracker_driver_from_setting(std::string *loaded);

// True when the driver's control device opens through the installed methods
// (it is closed again at once); nothing is printed or cached.
bool writetracker_control_device_present();
// 0 when the driver's module file of the running kernel exists, else the failure code.
int writetracker_module_file_exists();
// Fetches the driver's version once per process; 0 or errno.
int writetracker_get_version();
// The driver's version text, or null when it cannot be read.
const char *writetracker_version_text();
// 0 for a supported driver, -22 for another, else the fetch's failure;
// versionText (may be null) gets the text without newlines.
int writetracker_check_version(std::string *versionText);
// 0 when the driver tracks the device, else -22.
int writetracker_is_present(int fd);
// The tracking status word (1: tracking), or errno.
int writetracker_get_tracking_status(int fd);
int writetracker_start_tracking(int fd);
int writetracker_stop_tracking(int fd);
int writetracker_set_last_backup_time(int fd, uint64_t time);
// The driver's last backup time; 0 on failure.
uint64_t writetracker_get_last_backup_time(int fd);
// The ranges written since the last bitmap switch, in bytes; 0 or errno
// (the list then empty).
int writetracker_get_changed_extents(int fd, std::vector<DiskExtent> &extents);
int writetracker_clear_snapshot_bitmap(int fd);
int writetracker_switch_bitmap(int fd);
// The device's UUID text, "" on failure.
std::string writetracker_get_volume_uuid(int fd);
// "BBB_snapshot" and the volume path with '/' as '_'.
std::string writetracker_snapshot_name(const char *volumePath);
std::string format_uuid(const WriteTrackerUuid &uuid);
