// The write-tracking driver's requests, version check, snapshot name and
// UUID text.
#include "agent/backup/bbcapture/WriteTracker.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

namespace
{

int kernelOpen(const char *path, int flags)
{
    return kp_open(path, flags, 0644, 0);
}
int kernelRequest(int fd, unsigned long request, void *arg)
{
    return ioctl(fd, request, arg);
}
int kernelClose(int fd)
{
    return kp_close(fd);
}

// Driver requests in this file go through this table, so replacing its entries redirects them all.
// It is changed without a lock and therefore has to be set up before other threads use the driver.
WriteTrackerDriverMethods driver = {kernelOpen, kernelRequest, kernelClose};
// Written once by the first successful fetch, read afterwards.
WriteTrackerVersion version;
// Held for the entire fetch, so that callers arriving together do not see a half-copied version.
std::mutex versionLock;

// An empty text, or one that starts with a space, counts as not fetched, and the next call asks
// the driver again.
bool versionCached()
{
    return version.text[0] != '\0' && version.text[0] != ' ';
}

} // namespace

// Starts from the kernel functions each time, so entries left null fall back to the kernel and not
// to an earlier configuration. A null argument restores the defaults.
void writetracker_driver_config(const WriteTrackerDriverMethods *methods)
{
    driver = {kernelOpen, kernelRequest, kernelClose};
    if (methods == nullptr) return;
    if (methods->open) driver.open = methods->open;
    if (methods->request) driver.request = methods->request;
    if (methods->close) driver.close = methods->close;
}

int writetracker_driver_load(const char *path)
{
    void *library = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    WriteTrackerDriverMethods methods = {};
    if (library != nullptr) {
        methods.open = (int (*)(const char *, int))dlsym(library, "wtdriver_open");
        methods.request = (int (*)(int, unsigned long, void *))dlsym(library, "wtdriver_request");
        methods.close = (int (*)(int))dlsym(library, "wtdriver_close");
    }
    // All three functions are required. With one missing, writetracker_driver_config would fill
    // the gap with a kernel call and mix the library's descriptors with the kernel's.
    if (library == nullptr || methods.open == nullptr || methods.request == nullptr ||
        methods.close == nullptr) {
        // Read before dlclose, which may replace the message. It can be null, for instance when no
        // path was given and nothing was attempted.
        const char *why = dlerror();
        msg_print(0, 55000, MSG_DEST_STDERR, "Unable to load the write tracker driver library '%s': %s.\n",
                  STX_KIND_PATH, path != nullptr ? path : "", STX_KIND_TEXT, why != nullptr ? why : "");
        if (library != nullptr) dlclose(library);
        return -1;
    }
    // The library stays open from here on, because the table now points into it.
    writetracker_driver_config(&methods);
    return 0;
}

// Resolves links first and then checks the real file and each folder up to the root. resolved is
// filled only on success, and why only on failure.
bool writetracker_library_trusted(const char *path, std::string &resolved, std::string &why)
{
    resolved.clear();
    if (path == nullptr || *path == '\0') {
        why = "no library is named";
        return false;
    }
    // With a null buffer realpath allocates the result, which has to be freed here.
    char *real = realpath(path, nullptr);
    if (real == nullptr) {
        why = strerror(errno);
        return false;
    }
    std::string at = real;
    free(real);
    struct stat st;
    if (stat(at.c_str(), &st) != 0) {
        why = strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "'" + at + "' is not a regular file";
        return false;
    }
    // Loaded into a process that runs as root: whoever may change the file or
    // a folder above it could run code as root.
    auto rootOnly = [&](const struct stat &s, const std::string &name) {
        // Owner and write bits both count: root with mode 0755 passes, while 0775 is refused for
        // the group's write bit.
        if (s.st_uid != 0)
            why = name + " is not owned by root";
        else if ((s.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            why = name + " may be written by its group or by other users";
        else
            return true;
        return false;
    };
    if (!rootOnly(st, "'" + at + "'")) return false;
    std::string folder = at;
    // For /opt/lib/x.so this visits /opt/lib, /opt and /. The slash at position 0 needs its own
    // case, because cutting there would leave an empty path instead of the root folder.
    while (folder.size() > 1) {
        size_t slash = folder.rfind('/');
        folder = slash == 0 ? "/" : folder.substr(0, slash);
        if (stat(folder.c_str(), &st) != 0) {
            why = "'" + folder + "': " + strerror(errno);
            return false;
        }
        if (!rootOnly(st, "the folder '" + folder + "'")) return false;
    }
    resolved = at;
    return true;
}

// Returns 0 when the setting is absent or empty, 1 when the library was loaded and -1 when it was
// refused or failed to load. loaded is written only in the case of 1.
int writetracker_driver_from_setting(std::string *loaded)
{
    const char *named = getenv("BXR_BBB_DRIVER_LIBRARY");
    if (named == nullptr || *named == '\0') return 0;
    std::string resolved, why;
    if (!writetracker_library_trusted(named, resolved, why)) {
        msg_print(0, 55000, MSG_DEST_STDERR,
                  "Not loading the write tracker driver library '%s' named by BXR_BBB_DRIVER_LIBRARY: %s.\n",
                  STX_KIND_PATH, named, STX_KIND_TEXT, why.c_str());
        return -1;
    }
    // Loads the resolved path and not the one named, so that the file opened is the path that was
    // checked.
    if (writetracker_driver_load(resolved.c_str()) != 0) return -1;
    if (loaded != nullptr) *loaded = resolved;
    return 1;
}

// Reads the bytes most significant first, whatever the byte order of the host: 12 34 56 78 becomes
// 0x12345678. The casts on the first bytes keep the shift by 24 out of the sign bit of an int.
WriteTrackerUuid writetracker_uuid_from_bytes(const uint8_t b[16])
{
    WriteTrackerUuid u;
    u.timeLow = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    u.timeMid = (uint16_t)(b[4] << 8 | b[5]);
    u.timeHiAndVersion = (uint16_t)(b[6] << 8 | b[7]);
    u.clockSeq = (uint16_t)(b[8] << 8 | b[9]);
    memcpy(u.node, b + 10, 6);
    return u;
}

// Returns 0 when the module file for the running kernel exists, and an error number otherwise, so
// the result must not be read as a boolean.
int writetracker_module_file_exists()
{
    struct utsname os;
    if (uname(&os) != 0) {
        int e = errno;
        BB_TRACE(3, "Unable to fetch os details. Error=%s\n", strerror(e));
        return e;
    }
    char path[12288];
    snprintf(path, sizeof path, "/lib/modules/%s/extra/bxrbbb.ko", os.release);
    kpstat st;
    if (kp_stat(path, &st) != 0) {
        int e = errno;
        BB_TRACE(3, "Unable to stat BBB driver binary.\n");
        // 0 would mean that the file exists, so a failure that left no errno is reported as
        // ENOENT.
        return e != 0 ? e : ENOENT;
    }
    return 0;
}

bool writetracker_control_device_present()
{
    int fd = driver.open(WRITETRACKER_CONTROL_DEVICE, O_RDONLY);
    if (fd == -1) return false;
    driver.close(fd);
    return true;
}

// Asks the driver once and answers from the cached copy afterwards. A failed attempt leaves the
// cache alone, so a driver loaded later is still found.
int writetracker_get_version()
{
    std::lock_guard<std::mutex> hold(versionLock);
    if (versionCached()) return 0;
    int fd = driver.open(WRITETRACKER_CONTROL_DEVICE, O_RDONLY);
    if (fd == -1) {
        int e = errno;
        BB_TRACE(3, "Unable to open a filehandle to wt-control device. Error=%d\n", e);
        // Only selects the message: the module file tells a driver that is installed but not
        // loaded from one that is not installed. The caller gets the error of the open in both
        // cases.
        if (writetracker_module_file_exists() == 0)
            msg_print(
                137821, 1, 1,
                "BBB Writetracker driver is installed but not loaded. Please make sure bxrbbb service is "
                "started so that server initiated incremental BBB backups are supported.\n");
        else
            msg_print(
                137822, 1, 1,
                "BBB Writetracker driver not installed on this host. Please make sure it is installed so "
                "that server initiated incremental BBB backups are supported.\n");
        return e;
    }
    WriteTrackerVersion got = {};
    int result = 0;
    if (driver.request(fd, GET_DRIVER_VERSION, &got) < 0) {
        // Taken before the trace and the close below, which may change errno.
        result = errno;
        BB_TRACE(3, "Unable to fetch the driver version. Error=%d\n", result);
    } else {
        // The driver fills the text, so the last byte is forced to zero before the text is printed
        // or scanned.
        got.text[sizeof got.text - 1] = '\0';
        version = got;
        BB_TRACE(7, "Driver version available is [%s]\n", version.text);
    }
    driver.close(fd);
    return result;
}

// The pointer leads to the cached copy, so the caller must not free it.
const char *writetracker_version_text()
{
    if (writetracker_get_version() != 0) return nullptr;
    return version.text;
}

int writetracker_check_version(std::string *versionText)
{
    int rc = writetracker_get_version();
    if (rc != 0) {
        BB_TRACE(3, "Unable to fetch driver version. err=%d\n", rc);
        return rc;
    }
    if (versionText != nullptr) {
        // The text is handed out even when the version is then refused, which is how
        // WTFSVolumeImpl::checkWriteTracker tells an unsupported driver from one it could not
        // reach. Line breaks are dropped so that it fits into a message.
        versionText->clear();
        for (const char *p = version.text; *p != '\0'; p++)
            if (*p != '\n') *versionText += *p;
    }
    BB_TRACE(7, "Driver Version Expected %d.%d.%d\n", 8, 5, 268);
    BB_TRACE(7, "Driver Version Available %d.%d.%d\n", version.major, version.minor, version.patch);
    // The patch number is not compared: 8.5.999 and 8.0.1 are accepted, 8.6.0 and 7.5.0 are not.
    if (version.major == 8 && version.minor <= 5) {
        BB_TRACE(3, "Driver Version %d.%d.%d supported\n", version.major, version.minor, version.patch);
        return 0;
    }
    BB_TRACE(3, "Driver Version %d.%d.%d Not supported\n", version.major, version.minor, version.patch);
    return -22;
}

// Returns 0 when the driver is attached to the volume. The cause of a failure is only traced; the
// caller gets the same value for each.
int writetracker_is_present(int fd)
{
    if (driver.request(fd, IS_DRIVER_PRESENT, nullptr) < 0) {
        BB_TRACE(10, "Tracking not available for the volume. IS_DRIVER_PRESENT=%d\n", errno);
        return -22;
    }
    BB_TRACE(7, "Tracking available for the volume\n");
    return 0;
}

int writetracker_get_tracking_status(int fd)
{
    WriteTrackerState s = {};
    if (driver.request(fd, GET_TRACKING_STATUS, &s) < 0) {
        int e = errno;
        BB_TRACE(0, "Error retriving tracking status for the volume Error= %d\n", e);
        return e;
    }
    BB_TRACE(7, "Tracking Status for the volume = %d\n", (int)s.value);
    return (int)s.value;
}

static int setTracking(int fd, uint32_t on)
{
    WriteTrackerState s = {};
    s.value = on;
    if (driver.request(fd, SET_TRACKING, &s) < 0) {
        int e = errno;
        if (on)
            BB_TRACE(0, "Error starting tracking on the volume Error = %d\n", e);
        else
            BB_TRACE(0, "Error stopping  tracking on the volume Error = %d\n", e);
        return e;
    }
    BB_TRACE(7, on ? "Enabled tracking on volume\n" : "Disabled tracking on volume\n");
    return 0;
}

int writetracker_start_tracking(int fd)
{
    return setTracking(fd, 1);
}

int writetracker_stop_tracking(int fd)
{
    return setTracking(fd, 0);
}

// The BACKUP_TIME request works both ways: operation 0 stores the time and operation 1, used by
// the next function, reads it.
int writetracker_set_last_backup_time(int fd, uint64_t time)
{
    WriteTrackerBackupTime t = {};
    t.operation = 0;
    t.time = time;
    if (driver.request(fd, BACKUP_TIME, &t) < 0) {
        int e = errno;
        BB_TRACE(0, "Error setting last backup time status for volume Error = %d\n", e);
        return e;
    }
    BB_TRACE(7, "Set last backup time for volume  = %lu\n", (unsigned long)time);
    return 0;
}

uint64_t writetracker_get_last_backup_time(int fd)
{
    WriteTrackerBackupTime t = {};
    t.operation = 1;
    if (driver.request(fd, BACKUP_TIME, &t) < 0) {
        BB_TRACE(0, "Error retriving last backup time status for volume Error = %d\n", errno);
        // A failed query looks the same as a stored time of 0.
        return 0;
    }
    BB_TRACE(7, "Retrived last backup time for volume  = %ld\n", (long)t.time);
    return t.time;
}

// Fetches the list in batches until the driver returns 0, appending each batch to extents. On
// failure the vector is emptied, so the caller never works with part of a list, which would leave
// changed blocks out of the backup.
int writetracker_get_changed_extents(int fd, std::vector<DiskExtent> &extents)
{
    std::unique_ptr<WriteTrackerExtentBuffer> buf(new (std::nothrow) WriteTrackerExtentBuffer());
    int err = ENOMEM;
    if (buf) {
        buf->cursor = 0;
        buf->capacity = kWriteTrackerExtentsPerCall;
        BB_TRACE(7, "Fetching changed extents for the volume\n");
        for (;;) {
            int n = driver.request(fd, GET_CHANGED_EXTENTS, buf.get());
            if (n == 0) {
                BB_TRACE(7, "Fetched %lu change extents for volume\n", (unsigned long)extents.size());
                return 0;
            }
            if (n < 0) {
                err = errno;
                break;
            }
            // Limits the count to what the buffer holds, so the loop below cannot run past its
            // end.
            uint64_t count = (uint64_t)n > kWriteTrackerExtentsPerCall ? kWriteTrackerExtentsPerCall : n;
            try {
                // Memory is claimed for the batch up front, so running out is caught here and
                // turned into an error code, and the appends below need no new allocation.
                extents.reserve(extents.size() + count);
            } catch (const std::bad_alloc &) {
                err = ENOMEM;
                break;
            }
            for (uint64_t i = 0; i < count; i++) {
                const WriteTrackerSectorExtent &x = buf->extents[i];
                BB_TRACE(7, "Found Changed Extent %lu : %lu for volume(512-Byte Block)\n",
                         (unsigned long)x.start, (unsigned long)x.length);
                // The driver counts in sectors of 512 bytes: start 100 and length 8 become offset
                // 51200 and length 4096.
                extents.emplace_back(x.start * 512, x.length * 512);
                // The next request continues behind the last extent taken, sector 108 in that
                // example. Without this the driver would be asked for the same range again.
                buf->cursor = x.start + x.length;
            }
            // The driver receives a writable buffer, so the capacity is set anew before the next
            // request.
            buf->capacity = kWriteTrackerExtentsPerCall;
        }
    }
    BB_TRACE(3, "Error fetching change extents for volume err= %d\n", err);
    extents.clear();
    return err;
}

int writetracker_clear_snapshot_bitmap(int fd)
{
    if (driver.request(fd, CLEAR_SNAPSHOT_BITMAP, nullptr) < 0) {
        int e = errno;
        BB_TRACE(1, "Error clearing the SnapShot CBT Bitmap on the volume. Error = %d\n", e);
        return e;
    }
    BB_TRACE(7, "Cleared the snapshot bitmap on volume\n");
    return 0;
}

int writetracker_switch_bitmap(int fd)
{
    if (driver.request(fd, SWITCH_BITMAP, nullptr) < 0) {
        int e = errno;
        BB_TRACE(0, "Error switching volume bitmap the volume Error = %d\n", e);
        return e;
    }
    BB_TRACE(7, "Manually Switched the volume CBT\n");
    return 0;
}

std::string writetracker_get_volume_uuid(int fd)
{
    uint8_t raw[16] = {};
    if (driver.request(fd, GET_VOLUME_UUID, raw) < 0) {
        BB_TRACE(3, "Unable fetch the volume uuid. Error %d\n", -22);
        return "";
    }
    return format_uuid(writetracker_uuid_from_bytes(raw));
}

// The volume's path becomes part of the name, with each slash replaced because a device name
// cannot contain one: /dev/vg0/lv1 gives BBB_snapshot_dev_vg0_lv1. A null path gives the bare
// prefix.
std::string writetracker_snapshot_name(const char *volumePath)
{
    std::string name = "BBB_snapshot";
    for (const char *p = volumePath ? volumePath : ""; *p != '\0'; p++)
        name += *p == '/' ? '_' : *p;
    BB_TRACE(3, "Snapshot name generated for volume '%s' as '%s'\n", volumePath ? volumePath : "",
             name.c_str());
    return name;
}

// Gives the usual 36 characters in groups of 8, 4, 4, 4 and 12 lowercase hex digits. clockSeq is
// printed as two bytes, high byte first, so 0x80ab appears as 80ab.
std::string format_uuid(const WriteTrackerUuid &u)
{
    char text[64];
    snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", u.timeLow, u.timeMid,
             u.timeHiAndVersion, u.clockSeq >> 8, u.clockSeq & 0xff, u.node[0], u.node[1], u.node[2],
             u.node[3], u.node[4], u.node[5]);
    return text;
}
