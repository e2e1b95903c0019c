// LVM and VxVM snapshots through the volume managers' tools, and the lock
// that keeps a snapshot of a fixed name to one run at a time.
#include "agent/backup/bbcapture/VolumeSnapshots.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/bbcapture/VolumePaths.h"
#include "agent/backup/bbcapture/WriteTracker.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <initializer_list>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{

bool isEmpty(const char *s)
{
    return s == nullptr || *s == '\0' || *s == ' ';
}

int runLvm(const std::vector<std::string> &argv, std::string &out, bool joinStderr)
{
    const char *now = getenv("LVM_SUPPRESS_FD_WARNINGS");
    if (now == nullptr || strcmp(now, "1") != 0) setenv("LVM_SUPPRESS_FD_WARNINGS", "1", 1);
    return runVolumeTool(argv, out, joinStderr);
}

// A listing filtered for lines holding every text: 0 when one does, else 256.
int listingHas(const std::vector<std::string> &argv, std::initializer_list<std::string> texts)
{
    std::string out;
    int status = runVolumeTool(argv, out, true);
    if (status < 0) return status;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        bool all = true;
        for (const std::string &t : texts)
            all = all && line.find(t) != std::string::npos;
        if (all) return 0;
        at = end + 1;
    }
    return 256;
}

// Locks of the snapshots this process holds, by snapshot key.
std::mutex locksGuard;
std::map<std::string, int> locks;

std::string lockPath(const std::string &key)
{
    const char *tmp = find_bxrtmpdir();
    if (tmp == nullptr) return "";
    std::string name = key;
    for (char &c : name)
        if (c == '/') c = '_';
    return std::string(tmp) + "/bxr-bbb-snapshot-" + name + ".lock";
}

// Takes the snapshot's lock for its life; 0, EBUSY while another run holds
// it, or errno.
int lockSnapshot(const std::string &key)
{
    std::lock_guard<std::mutex> hold(locksGuard);
    if (locks.count(key)) return EBUSY;
    std::string path = lockPath(key);
    if (path.empty() || !kp_mkdirpath(find_bxrtmpdir(), 0700)) return errno != 0 ? errno : ENOENT;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd == -1) return errno;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno == EWOULDBLOCK ? EBUSY : errno;
        close(fd);
        BB_TRACE(1, "Snapshot '%s' is in use by another backup.\n", key.c_str());
        return e;
    }
    locks[key] = fd;
    return 0;
}

void unlockSnapshot(const std::string &key)
{
    std::lock_guard<std::mutex> hold(locksGuard);
    auto it = locks.find(key);
    if (it == locks.end()) return;
    close(it->second);
    locks.erase(it);
}

bool holdsSnapshot(const std::string &key)
{
    std::lock_guard<std::mutex> hold(locksGuard);
    return locks.count(key) != 0;
}

// The lock a deletion takes for itself, given back when it ends; a lock the
// deletion found held stays with its holder when keep is set.
struct DeletionLock {
    std::string key;
    bool keep;
    ~DeletionLock()
    {
        if (!keep) unlockSnapshot(key);
    }
};

std::string vxKey(const std::string &group, const char *snapshot)
{
    return "vx-" + group + "-" + (snapshot ? snapshot : "");
}

bool lvmTest(const char *path, bool retry)
{
    if (isEmpty(path)) return false;
    std::string out;
    int status = runLvm(volumeToolCommand("/sbin/lvdisplay -c %1%", {path}), out, true);
    BB_TRACE(10, "Tested volume %s for lvm support. Ret=%d\n", path, status);
    if (status == 0) return out.find("Invalid path for Logical Volume") == std::string::npos;
    if (retry && WIFEXITED(status) && WEXITSTATUS(status) == 5) {
        std::string normal = normalizeLvmPath(path);
        BB_TRACE(10, "Retrying with normalized path %s for lvm support\n", normal.c_str());
        return lvmTest(normal.c_str(), false);
    }
    return false;
}

} // namespace

bool isLvmVolume(const char *volumePath)
{
    return lvmTest(volumePath, true);
}

bool isVxvmVolume(const char *volumePath)
{
    if (isEmpty(volumePath)) return false;
    std::string group, volume;
    getVxDiskGroupAndVolume(volumePath, group, volume);
    if (group.empty() || volume.empty()) {
        BB_TRACE(1, "Unable to get diskgroup or volume from the given volume path %s.\n", volumePath);
        return false;
    }
    std::string out;
    int status = runVolumeTool({"/usr/sbin/vxinfo", "-g", group, volume}, out, true);
    BB_TRACE(10, "Tested dg %s, volume %s for VxVM support. Ret=%d\n", group.c_str(), volume.c_str(), status);
    if (status != 0) {
        BB_TRACE(10, "Error executing Vxinfo for '%s'. Ret=%d.\n", volumePath, status);
        return false;
    }
    BB_TRACE(10, "command output <%s>. \n", out.c_str());
    if (out.find(volume) != std::string::npos) return true;
    BB_TRACE(10, "Volume/path %s is not managed by VxVM.\n", volumePath);
    return false;
}

int64_t getVxFreeSpaceMiB(const char *volumePath)
{
    if (isEmpty(volumePath)) {
        BB_TRACE(10, "Unable to calculate the free size. Volume is empty path. \n");
        return 0;
    }
    std::string group = getVxDiskGroup(volumePath), out;
    int status = runVolumeTool(volumeToolCommand("/usr/sbin/vxassist -p -g %1% maxsize", {group}), out, true);
    if (status != 0) {
        BB_TRACE(1, "Unable to get free space on diskgroup :  <%s>.\n", group.c_str());
        BB_TRACE(1, "command output: <%s>.\n", out.c_str());
        return -1;
    }
    return vxMaxsizeMiB(out);
}

int64_t vxMaxsizeMiB(const std::string &output)
{
    const char *p = output.c_str();
    while (*p == ' ' || *p == '\t')
        p++;
    int64_t sectors = 0;
    while (*p >= '0' && *p <= '9' && sectors <= (INT64_MAX - 9) / 10)
        sectors = sectors * 10 + (*p++ - '0');
    return sectors >> 11;
}

int64_t getVgFreeBytes(const char *volumeGroup)
{
    if (isEmpty(volumeGroup)) return 0;
    std::string out;
    int status = runLvm(volumeToolCommand("/sbin/vgs --noheading --nosuffix --units 1B -o "
                                          "vg_extent_size,vg_free_count --separator , %1%",
                                          {volumeGroup}),
                        out, false);
    if (status != 0) {
        BB_TRACE(1, "Error fetching stat information for volume-group '%s' . Error %d", volumeGroup, status);
        return -(int64_t)llabs(status);
    }
    int64_t bytes = vgFreeBytesOf(out);
    if (bytes == -22) BB_TRACE(1, "Error parsing the vgs command output: %s\n", out.c_str());
    return bytes;
}

int64_t vgFreeBytesOf(const std::string &output)
{
    unsigned long size = 0, count = 0;
    if (sscanf(output.c_str(), " %lu,%lu", &size, &count) < 2) return -22;
    return (int64_t)(size * count);
}

uint64_t lvmSnapshotSizeMiB(uint64_t volumeBytes)
{
    uint64_t size = (uint64_t)((double)volumeBytes * 0.05) >> 20;
    return size < 1 ? 1 : size;
}

uint64_t vxvmCacheSizeMiB(int64_t freeMiB)
{
    return freeMiB == 0 ? 10 : (uint64_t)(freeMiB / 10);
}

int createLvmSnapshot(const char *originPath, const char *snapshotPath, uint64_t sizeMiB)
{
    std::string key = std::string("lvm-") + (snapshotPath ? snapshotPath : "");
    int locked = lockSnapshot(key);
    if (locked != 0) return locked;
    std::string name = getDmLogicalVolume(snapshotPath);
    std::string out;
    for (int attempt = 0;; attempt++) {
        int status = runLvm(volumeToolCommand("/sbin/lvcreate -s -L %1% -n %2% %3% ",
                                              {std::to_string(sizeMiB), name, originPath}),
                            out, true);
        if (status == 0) return 0;
        if (attempt == 0 && out.find("already exists in volume group") != std::string::npos) {
            // Only a left-over of an earlier run: a live one holds the lock.
            BB_TRACE(1, "Snapshot '%s' already exists. Retrying after deleting it\n", snapshotPath);
            deleteLvmSnapshot(snapshotPath);
            locked = lockSnapshot(key);
            if (locked != 0) return locked;
            continue;
        }
        BB_TRACE(1, "Error creating Snapshot '%s' for volume '%s'. Error (%d): %s\n", snapshotPath,
                 originPath, status, out.c_str());
        unlockSnapshot(key);
        return status;
    }
}

int deleteLvmSnapshot(const char *snapshotPath)
{
    std::string key = std::string("lvm-") + (snapshotPath ? snapshotPath : "");
    if (!holdsSnapshot(key) && lockSnapshot(key) != 0) return EBUSY;
    DeletionLock release{key, false};
    std::string out;
    int status = runLvm(volumeToolCommand("/sbin/lvdisplay %1%", {snapshotPath}), out, true);
    if (status != 0) {
        BB_TRACE(1, "Unable to fetch the information about snapshot '%s' before deleting it. Error %d.\n",
                 snapshotPath, status);
        return status;
    }
    if (out.find("LV snapshot status") == std::string::npos) {
        BB_TRACE(1, "!!!Attempting to delete a non snapshot lvm volume '%s'\n", snapshotPath);
        return EINVAL;
    }
    status = runLvm(volumeToolCommand("/sbin/lvremove -f %1%", {snapshotPath}), out, true);
    if (status != 0) {
        BB_TRACE(1, "Error deleting Snapshot '%s' . Error %d", snapshotPath, status);
        return status;
    }
    return 0;
}

int createVxvmSnapshot(const char *volumePath, const char *snapshotName, const char *cacheVolume,
                       const char *cacheObject, uint64_t sizeMiB, int trackingHandle, const char *mountPoint)
{
    std::string group = getVxDiskGroup(volumePath), volume = getVxVolumeName(volumePath);
    std::string key = vxKey(group, snapshotName);
    int locked = lockSnapshot(key);
    if (locked != 0) return locked;
    const char *g = group.c_str();
    BB_TRACE(1, "Create Snapshot: volume group <%s>.\n", g);
    BB_TRACE(1, "Create Snapshot: snapshot volume  <%s>.\n", snapshotName);
    BB_TRACE(1, "Create Snapshot: cache object <%s>.\n", cacheObject);
    BB_TRACE(1, "Create Snapshot: cache volume <%s>.\n", cacheVolume);
    BB_TRACE(1, "Create Snapshot: VxVM cow size calculated as <%ld>.\n", (long)sizeMiB);
    deleteVxvmSnapshot(volumePath, snapshotName, cacheObject, cacheVolume, true);

    std::string out;
    auto fail = [&](const char *message, const char *what, int status) {
        BB_TRACE(1, message, what);
        BB_TRACE(1, "command output: <%s>.\n", out.c_str());
        return status;
    };
    int status =
        runVolumeTool(volumeToolCommand("/usr/sbin/vxsnap -g %1% prepare %2%", {g, volume}), out, true);
    BB_TRACE(1, "Create Snapshot: prepare: retVal %d \n", status);
    if (status != 0 && status != 5120)
        return fail("Create Snapshot: Unable to prepare volume <%s>.\n", volume.c_str(), status);
    std::vector<std::string> fastresync =
        volumeToolCommand("/usr/sbin/vxprint -g %1% -F%%fastresync %2%", {g, volume});
    status = runVolumeTool(fastresync, out, true);
    if (status != 0)
        return fail("Create Snapshot: Unable to check fastresync option on the volume <%s>.\n",
                    volume.c_str(), status);
    if (out.find("off") != std::string::npos) {
        BB_TRACE(1, "Create Snapshot: setting fastresync on dg  %s and  vol %s\n", g, volume.c_str());
        status = runVolumeTool(volumeToolCommand("/usr/sbin/vxvol -g %1% set fastresync=on %2%", {g, volume}),
                               out, true);
        if (status != 0)
            return fail("Create Snapshot: Unable to set fastresync option on the volume <%s>.\n",
                        volume.c_str(), status);
        status = runVolumeTool(fastresync, out, true);
        if (status != 0)
            return fail("Create Snapshot: unable to recheck fastresync option on the volume <%s>.\n",
                        volume.c_str(), status);
    }
    runVolumeTool(volumeToolCommand("/usr/sbin/vxprint -g %1% -F%%instant %2%", {g, volume}), out, true);
    if (out.find("off") != std::string::npos) {
        BB_TRACE(
            1, "Create Snapshot: instant flag on <%s> is off. doing unprepare/prepare on to set the flag.\n",
            volume.c_str());
        status = runVolumeTool(volumeToolCommand("/usr/sbin/vxsnap -g %1% -f unprepare %2%", {g, volume}),
                               out, true);
        if (status != 0)
            return fail("Create Snapshot: Unable to unprepare volume <%s>.\n", volume.c_str(), status);
        status =
            runVolumeTool(volumeToolCommand("/usr/sbin/vxsnap -g %1% prepare %2%", {g, volume}), out, true);
        BB_TRACE(1, "Create Snapshot: prepare(for instant flag): retVal %d \n", status);
        if (status != 0)
            return fail("Create Snapshot: Unable to prepare(for instant flag)  volume <%s>.\n",
                        volume.c_str(), status);
    }
    status = runVolumeTool(volumeToolCommand("/usr/sbin/vxassist -g %1% make %2% %3%M ",
                                             {g, cacheVolume, std::to_string(sizeMiB)}),
                           out, true);
    if (status != 0)
        return fail("Create Snapshot: Unable to create cache volume <%s>.\n", cacheVolume, status);
    status = runVolumeTool(volumeToolCommand("/usr/sbin/vxmake -g %1% cache %2% cachevolname=%3%",
                                             {g, cacheObject, cacheVolume}),
                           out, true);
    if (status != 0)
        return fail("Create Snapshot: Unable to create cache object <%s>.\n", cacheObject, status);
    status =
        runVolumeTool(volumeToolCommand("/usr/sbin/vxcache -g %1% start %2%", {g, cacheObject}), out, true);
    if (status != 0)
        return fail("Create Snapshot: Unable to start cache object <%s>.\n", cacheObject, status);
    sync();

    int frozen = -1;
    if (isEmpty(mountPoint)) {
        BB_TRACE(1, "Create snapshot: No volume mount point received.\n");
    } else {
        BB_TRACE(1, "volume mount point <%s>.\n", mountPoint);
        frozen = open(mountPoint, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (frozen == -1) {
            int e = errno;
            BB_TRACE(1, "Create snapshot: Unable to get fd to FIFREEZE for volume <%s> errno <%d>.\n",
                     mountPoint, e);
            return e;
        }
        BB_TRACE(1, "Create snapshot: FIFREEZE on volume mount point <%s>. FD <%d>\n", mountPoint, frozen);
        if (ioctl(frozen, FIFREEZE, 0) != 0) {
            int e = errno;
            close(frozen);
            BB_TRACE(1, "Create snapshot: FIFREEZE on volume mount point <%s> failed error code <%d>.\n",
                     mountPoint, e);
            return e;
        }
        BB_TRACE(1, "Create snapshot: FIFREEZE on volume mount point <%s> is complete.\n", mountPoint);
    }
    int result = 0;
    if (trackingHandle >= 0) {
        BB_TRACE(1, "Create Snapshot: Switching CBT of the volume handle <%d>.\n", trackingHandle);
        result = writetracker_switch_bitmap(trackingHandle);
        if (result != 0) BB_TRACE(1, "Unable to switch CBT for the volume. Error = %d\n", result);
    } else {
        BB_TRACE(1, "Create Snapshot: No CBT swtich for Volume handle is <%d>.\n", trackingHandle);
    }
    if (result == 0) {
        result = runVolumeTool(
            {"/usr/sbin/vxsnap", "-g", g, "make",
             "source=" + volume + "/newvol=" + snapshotName + "/cache=" + std::string(cacheObject)},
            out, true);
        if (result != 0) {
            BB_TRACE(1, "Unable to create snapshot <%s> on volume <%s>. \n", snapshotName, volume.c_str());
            BB_TRACE(1, "command output: <%s>.\n", out.c_str());
        }
    }
    if (frozen != -1) {
        BB_TRACE(1, "FITHAW on volume mount point <%s>. FD <%d>\n", mountPoint, frozen);
        int thawed = ioctl(frozen, FITHAW, 0) == 0 ? 0 : errno;
        close(frozen);
        if (result == 0) result = thawed;
    }
    return result;
}

int deleteVxvmSnapshot(const char *volumePath, const char *snapshotName, const char *cacheObject,
                       const char *cacheVolume, bool forced)
{
    std::string group = getVxDiskGroup(volumePath), volume = getVxVolumeName(volumePath);
    std::string key = vxKey(group, snapshotName);
    // The forced clean-up of a creation runs under that creation's lock,
    // which stays with it.
    bool held = holdsSnapshot(key);
    if (!held && lockSnapshot(key) != 0) return EBUSY;
    DeletionLock release{key, forced && held};
    const char *g = group.c_str();
    std::string out;
    auto fail = [&](const char *message, const char *a, const char *b, int status) {
        BB_TRACE(1, message, a, b);
        BB_TRACE(1, "Command output: %s.\n", out.c_str());
        return status;
    };
    int status =
        runVolumeTool(volumeToolCommand("/usr/sbin/vxsnap -g %1% dis %2%", {g, snapshotName}), out, true);
    BB_TRACE(1, "Delete snapshot: Returned value is: %d \n.", status);
    if (status != 0 && !forced)
        return fail("Delete snapshot: Unable to ditach snapshot '%s' from the volume '%s'.\n", snapshotName,
                    volume.c_str(), status);
    if (status != 0 && forced) {
        status = runVolumeTool(
            volumeToolCommand("/usr/sbin/vxedit -g %1% -rf rm %2% %3%", {g, snapshotName, cacheObject}), out,
            true);
        if (status == 0) return 0;
        if (listingHas({"/usr/sbin/vxprint", "-g", g}, {cacheObject, "DISABLED"}) == 0)
            runVolumeTool(volumeToolCommand("/usr/sbin/vxcache -g %1% start %2%", {g, cacheObject}), out,
                          true);
    }
    status = runVolumeTool(volumeToolCommand("/usr/sbin/vxedit -g %1% -f -r rm %2%", {g, snapshotName}), out,
                           true);
    if (status != 0 && !forced)
        return fail("Delete snapshot: Unable to remove the snapshot object '%s'.\n", snapshotName, "",
                    status);
    status =
        runVolumeTool(volumeToolCommand("/usr/sbin/vxcache -g %1% -f stop %2%", {g, cacheObject}), out, true);
    if (status != 0 && !forced)
        return fail("Delete snapshot: Unable to stop the cache object '%s'.\n", cacheObject, "", status);
    status =
        runVolumeTool(volumeToolCommand("/usr/sbin/vxedit -g %1% -rf rm %2%", {g, cacheObject}), out, true);
    if (status != 0 && !forced)
        return fail("Delete snapshot: Unable to delete the cache object '%s'.\n", cacheObject, "", status);
    if (listingHas({"/usr/sbin/vxprint", "-g", g}, {cacheVolume}) != 0) {
        BB_TRACE(1, "Delete snapshot: The cache volume '%s' does not exist.\n", cacheVolume);
        return 0;
    }
    status =
        runVolumeTool(volumeToolCommand("/usr/sbin/vxedit -g %1% -rf rm %2%", {g, cacheVolume}), out, true);
    if (status != 0 && !forced)
        return fail("Delete snapshot: Unable to delete the cache volume '%s'.\n", cacheVolume, "", status);
    return 0;
}

std::string getLvUuid(const char *volumePath)
{
    if (isEmpty(volumePath)) return "";
    std::string out;
    int status =
        runLvm(volumeToolCommand("/sbin/lvs --noheading --nosuffix -o lv_uuid %1%", {volumePath}), out, true);
    if (status != 0) {
        BB_TRACE(1, "Error fetching volume uuid for volume '%s' . Error %d", volumePath, status);
        return "";
    }
    return firstWordOf(out);
}

std::string firstWordOf(const std::string &output)
{
    size_t a = output.find_first_not_of(" \t\n");
    if (a == std::string::npos) return "";
    return output.substr(a, output.find_first_of(" \t\n", a) - a);
}
