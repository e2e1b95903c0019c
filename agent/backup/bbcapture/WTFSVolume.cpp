/*
 * Opens a volume, finds out which kinds of backup it supports, and runs backup sessions on it one
 * after another. open() resolves a path to a device, opens it and runs three probes (volume
 * manager, file system parser, write tracker), whose results decide which session bits are
 * accepted later. Beginning a session flushes caches, switches the change list, takes a snapshot
 * if asked, and fills the extents that getChangedBlocks then cuts the driver's list against.
 * Commit and abort both drop the snapshot; commit goes on to record the backup time, while abort
 * stops tracking for a session that asked for it. A nonzero sessionType marks the session as
 * active throughout.
 */
#include "agent/backup/bbcapture/WTFSVolume.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/bbcapture/FsParsers.h"
#include "agent/backup/bbcapture/VolumePaths.h"
#include "agent/backup/bbcapture/VolumeSnapshots.h"
#include "agent/backup/bbcapture/WTFSException.h"
#include "agent/backup/bbcapture/WriteTracker.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdexcept>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// State behind WTFSVolume. What the three probes find stays fixed after open(), while the shadow
// handle, the extents and the session type belong to a session and are reset by a completed commit
// or an abort.
class WTFSVolumeImpl
{
  public:
    WTFSVolumeImpl(int fd, const VolumeMountInfo &info) : volumeHandle(fd), mountInfo(info) {}
    ~WTFSVolumeImpl();

    void checkVolumeManagers();
    void selectFileSystemParser();
    void checkWriteTracker();

    // Asks the driver each time instead of caching, because tracking can be started and stopped
    // during the life of this object.
    bool isTrackingEnabled() const { return writetracker_get_tracking_status(volumeHandle) == 1; }
    uint64_t getVolumeSize();
    std::string getVolumeId() const;
    void BeginBackupSession(uint64_t lastBackupTime, int sessionType);
    void getChangedBlocks(std::vector<DiskExtent> &extents, int allChanged);
    void CommitBackupSession();
    void abortBackupSession();

    // Owned by this object and closed in its destructor. Driver requests go through this
    // descriptor even when the used blocks are read from a snapshot through shadowHandle.
    int volumeHandle;
    // -1 means not open, which is what lets closeShadow run at any time.
    int shadowHandle = -1;
    // The path shadowHandle is opened on: the snapshot, or volumePath when the session takes none.
    // In a shadow session an empty path tells removeShadow that there is nothing to delete.
    std::string m_volumeshadow;
    std::string volumePath;
    // Both cache names are set by createVxvmShadow and needed again by removeShadow to delete the
    // same objects.
    std::string vxCacheObject;
    std::string vxCacheVolume;
    // Held from the start of the session until commit, which writes it to the driver.
    uint64_t lastBackupTime = 0;
    VolumeMountInfo mountInfo;
    int lvmManaged = 0;
    int vxvmManaged = 0;
    std::string vxSnapshotName;
    // True when the driver version is supported and the driver is attached to this volume. Whether
    // tracking is switched on is a separate matter, answered by isTrackingEnabled().
    bool trackingAvailable = false;
    WriteTrackerUuid uuid = {};
    // Null for a raw volume, for a type without a parser, and when the parser could not read the
    // UUID; SESSION_FS_PARSE is then refused.
    const FsParser *parser = nullptr;
    std::string driverVersion;
    // In bytes. 0 means not known yet, so a failed query is tried again on the next call.
    uint64_t volumeSize = 0;
    // 0 when no session is active. It is set before the first step that changes anything, so that
    // an abort knows what there is to undo.
    int sessionType = 0;
    // What the session covers: the blocks the file system uses, or a single extent over the entire
    // device.
    std::vector<DiskExtent> extents;

  private:
    void createVxvmShadow();
    void createLvmShadow();
    void closeShadow();
    void removeShadow(bool commit);
};

namespace
{

std::string quoted(const std::string &text)
{
    return "'" + text + "'";
}

} // namespace

// The abort has to come before the close, because stopping the tracking is a request on
// volumeHandle.
WTFSVolumeImpl::~WTFSVolumeImpl()
{
    if (sessionType != 0) {
        BB_TRACE(
            1,
            "[WTFSWarn] Destructor called while in an active backup session.Aborting the backup session for "
            "volume '%s'\n",
            volumePath.c_str());
        abortBackupSession();
    }
    if (volumeHandle != -1) kp_close(volumeHandle);
}

// VxVM is tested only when the LVM test fails, so at most one of the two flags is set. A shadow
// session can therefore take "not VxVM" to mean LVM.
void WTFSVolumeImpl::checkVolumeManagers()
{
    lvmManaged = isLvmVolume(mountInfo.devicePath) ? 1 : 0;
    BB_TRACE(3, "Check for LVM Managed yielded: %d\n", lvmManaged);
    if (!lvmManaged) {
        vxvmManaged = isVxvmVolume(mountInfo.devicePath) ? 1 : 0;
        BB_TRACE(3, "Check for VxVM Managed yielded: %d\n", vxvmManaged);
        volumePath = mountInfo.devicePath;
        return;
    }
    // One logical volume can be reached under several device names. The volume group lookup and
    // the snapshot name are both built from the normalized form, so there is no going on without
    // it.
    volumePath = normalizeLvmPath(mountInfo.devicePath);
    if (volumePath.empty()) {
        BB_TRACE(1, "Unable to normalize the LVM path %s\n.", mountInfo.devicePath);
        throw std::runtime_error(std::string("Unable to process the Logical Volume Manager path.") +
                                 mountInfo.devicePath);
    }
    BB_TRACE(3, "Normalized LVM volume path to %s\n", volumePath.c_str());
}

void WTFSVolumeImpl::selectFileSystemParser()
{
    // A blank type marks a raw volume. It gets no parser, so its sessions take the entire device
    // as used.
    if (mountInfo.fsType[0] == '\0' || mountInfo.fsType[0] == ' ') {
        parser = nullptr;
        BB_TRACE(3, "No FS-Parser Suppport for raw volume %s avaible\n", volumePath.c_str());
        return;
    }
    parser = FindFsParser(mountInfo.fsType);
    BB_TRACE(3, "FS-Parser Suppport for %s type %s available\n", mountInfo.fsType, parser ? "is" : "not");
    // getVolumeId() uses the file system's UUID whenever a parser is set. A parser that cannot
    // deliver one is dropped, which also makes the file system count as unsupported, and the id
    // then comes from LVM or the driver.
    if (parser != nullptr && parser->uuid != nullptr) {
        int rc = parser->uuid(volumeHandle, uuid);
        if (rc != 0) {
            BB_TRACE(3, "FS-Parser Failed to fetch the volume uuid for %s volume err %dx\n",
                     volumePath.c_str(), rc);
            parser = nullptr;
        }
    }
}

void WTFSVolumeImpl::checkWriteTracker()
{
    trackingAvailable = false;
    int rc = writetracker_check_version(&driverVersion);
    // The version text is filled in before the numbers are compared. A failure with text thus
    // means a driver that answered but is not supported; a failure without text is handled below
    // as no contact with the driver.
    if (rc != 0 && !driverVersion.empty()) {
        BB_TRACE(1, "WT Driver Version Not Supported. Current Driver version is '%s'.\n",
                 driverVersion.c_str());
        msg_print(
            130355, 2, 2,
            "The writetracker driver version is not supported. The current driver version is '%s'. Untill a "
            "compatible driver is available only full backups are supported on the volume '%s'.\n",
            STX_KIND_VOLID, driverVersion.c_str(), STX_KIND_VOLID, volumePath.c_str());
        return;
    }
    if (rc != 0) {
        BB_TRACE(
            1, "Unable to communicate with the the writetracker driver. Verify that the driver is installed "
               "and loaded. Until then only full backups are supported.");
        return;
    }
    BB_TRACE(3, "Supported driver version '%s' is available.\n", driverVersion.c_str());
    // Zero means attached. A working driver alone is not enough, since it may not be attached to
    // this particular volume.
    if (writetracker_is_present(volumeHandle) == 0) {
        BB_TRACE(3, "WT Driver attached to the volume %s\n", volumePath.c_str());
        trackingAvailable = true;
        return;
    }
    BB_TRACE(3, "WT Driver Not attached to the volume %s\n", volumePath.c_str());
    msg_print(
        130356, 2, 2,
        "The writetracker driver is not attached to the volume '%s'. Only full backups are supported on this "
        "volume.\n",
        STX_KIND_VOLID, volumePath.c_str());
}

// Keeps the first size the kernel reports. A failed query is traced and gives 0, which callers see
// as an empty volume.
uint64_t WTFSVolumeImpl::getVolumeSize()
{
    if (volumeSize == 0) {
        uint64_t size = 0;
        if (ioctl(volumeHandle, BLKGETSIZE64, &size) != 0)
            BB_TRACE(1, "Error Fetching the %s volume size. Error = %d\n", volumePath.c_str(), errno);
        else
            volumeSize = size;
    }
    return volumeSize;
}

// Takes the first source the probes left available: file system UUID, logical volume UUID, the
// driver's UUID. With none of them the id is empty.
std::string WTFSVolumeImpl::getVolumeId() const
{
    if (parser != nullptr) return format_uuid(uuid);
    if (lvmManaged) return getLvUuid(volumePath.c_str());
    if (trackingAvailable) return writetracker_get_volume_uuid(volumeHandle);
    return "";
}

// Nothing is changed until sessionType is assigned, so a request refused by the checks leaves no
// session behind. For example type 9 (1 + 8) needs a volume manager and an attached driver, while
// type 6 (2 + 4) needs a parser and tracking that is already on.
void WTFSVolumeImpl::BeginBackupSession(uint64_t backupTime, int type)
{
    // Four bits give 1 to 15. 0 has to be refused because it stands for "no session" in
    // sessionType.
    if (type <= 0 || type > 15)
        throw std::invalid_argument("The backup level '" + std::to_string(type) + "' is invalid.");
    if (sessionType != 0)
        throw WTFSException(
            "Unable to start a backup session because an existing session is already running.");
    if ((type & SESSION_SHADOW) && !lvmManaged && !vxvmManaged)
        throw std::invalid_argument(
            "Backup session is invalid because shadowing is not supported on the volume " +
            quoted(volumePath) +
            ". Verify that the volume is on a Logical/Veritas Volume "
            "Manager.");
    if ((type & SESSION_FS_PARSE) && parser == nullptr)
        throw std::invalid_argument("The backup session is invalid as file system " +
                                    quoted(mountInfo.fsType) + " is not supported on the volume " +
                                    quoted(volumePath) + ".");
    if ((type & SESSION_TRACKING) && !trackingAvailable)
        throw std::invalid_argument(
            "The backup session is invalid because changed block tracking is not supported on the volume " +
            quoted(volumePath) + ".");
    // This looks at the driver's present state, so tracking must already run from an earlier
    // session. Adding SESSION_TRACKING to the same request does not help, as tracking is started
    // only further down.
    if ((type & SESSION_CHANGED_BLOCKS) && !isTrackingEnabled())
        throw std::invalid_argument(
            "The backup session is invalid and an incremental backup cannot be performed "
            "because changed block tracking is not supported on volume " +
            quoted(volumePath) + ".");
    // From here on the session is active, also when a later step fails.
    sessionType = type;
    BB_TRACE(3, "[WTFSInfo] Flushing Disk Caches\n");
    // The blocks are read from the device and not through the mounted file system, so data still
    // waiting in the page cache has to be written out first or it would be missing from the
    // snapshot.
    sync();
    // Tracking starts before the snapshot is taken, so that writes made once the snapshot exists
    // are already being recorded for the next backup.
    if (type & SESSION_TRACKING) {
        BB_TRACE(3, "[WTFSInfo] Starting volume tracking on volume '%s'\n", volumePath.c_str());
        int rc = writetracker_start_tracking(volumeHandle);
        if (rc != 0)
            throw WTFSException("Unable to start tracking on the volume " + quoted(volumePath) +
                                ". Driver returned an error " + std::to_string(rc));
        BB_TRACE(3, "[WTFSInfo] Started volume tracking on volume '%s'\n", volumePath.c_str());
    }
    // Writes from here on belong to the next backup: the list this one reads is switched out of the
    // driver's live bitmap, and cleared only when the backup is committed. The other volume
    // manager's snapshot switches it under its freeze.
    if ((type & (SESSION_TRACKING | SESSION_CHANGED_BLOCKS)) && !((type & SESSION_SHADOW) && vxvmManaged)) {
        // The switch has to precede the LVM snapshot. A write that falls between the two lands in
        // the live list and is picked up by the next backup. In the reverse order it would land in
        // the list of this backup, whose snapshot holds the older data, and clearing that list at
        // commit would lose the change.
        int rc = writetracker_switch_bitmap(volumeHandle);
        if (rc != 0)
            throw WTFSException("Unable to switch the changed block list of the volume " +
                                quoted(volumePath) + ". Driver returned an error " + std::to_string(rc));
    }
    if (type & SESSION_SHADOW) {
        BB_TRACE(3, "[WTFSInfo] Creating volume shadow of volume '%s'\n", volumePath.c_str());
        if (vxvmManaged)
            createVxvmShadow();
        else
            createLvmShadow();
    } else {
        // Without a snapshot the device itself is opened below. removeShadow tests SESSION_SHADOW
        // before anything else, so this path is not taken for a snapshot to delete.
        m_volumeshadow = volumePath;
    }
    if ((type & SESSION_SHADOW) && (type & SESSION_TRACKING)) {
        BB_TRACE(
            3,
            "[WTFSInfo] Clearing the volume shadow CBT bitmap as its not needed right now for volume '%s'\n",
            volumePath.c_str());
        if (writetracker_clear_snapshot_bitmap(volumeHandle) != 0)
            BB_TRACE(1, "[WTFSWarn] Unable to reset the CBT Bitmap on volume '%s'\n", volumePath.c_str());
    }
    shadowHandle = kp_open(m_volumeshadow.c_str(), O_RDONLY, 0, 0);
    if (shadowHandle == -1) {
        // Saved at once, because the trace call may change errno.
        int e = errno;
        BB_TRACE(1, "Cannot get a handle to the shadow volume %s.\n", m_volumeshadow.c_str());
        throw WTFSInvalidPathException(e, m_volumeshadow, "Cannot open a handle to the Shadow volume.");
    }
    if (type & SESSION_FS_PARSE) {
        FsInfo info = {};
        // Here 0 means failure, the opposite of parser->uuid, where 0 is success. Reading through
        // shadowHandle makes the list describe the snapshot and not the live device.
        if (parser->usedBlocks(shadowHandle, extents, info) == 0) {
            BB_TRACE(1, "[WTFSWarn] Unable to fetch used blocks from FSParser. Error %d\n", 0);
            throw WTFSException(
                "Unable to retrieve used blocks after file system processing for the volume " +
                quoted(volumePath) + ".");
        }
    } else {
        extents.push_back(DiskExtent(0, getVolumeSize()));
        BB_TRACE(2, "[WTFSInfo] Assuming entire volume to be used\n");
    }
    // Only remembered here. The driver gets it at commit, so an aborted session does not move the
    // recorded backup time.
    lastBackupTime = backupTime;
    BB_TRACE(3, "[WTFSInfo] Backup session type %d on volume '%s' started\n", type, volumePath.c_str());
}

// Places the snapshot next to the volume in the same device directory. For disk group dg1 and
// volume v1 the names are BBBsnap_dg1_v1, BBBchVol_v1 and BBBchObj_v1.
void WTFSVolumeImpl::createVxvmShadow()
{
    std::string group, volume;
    getVxDiskGroupAndVolume(volumePath.c_str(), group, volume);
    vxSnapshotName = "BBBsnap_" + group + "_" + volume;
    std::string dir(12288, '\0');
    if (kp_path_dirname(volumePath.c_str(), &dir[0], dir.size()) != 0)
        throw WTFSInvalidPathException((int)kp_error_get_last(), volumePath,
                                       "Encountered an error while processing the volume path.");
    // Cuts the buffer back to the text in it. Otherwise the zero bytes behind it would stay in the
    // string and end up in the middle of the shadow path.
    dir.resize(strlen(dir.c_str()));
    m_volumeshadow = dir + "/" + vxSnapshotName;
    vxCacheVolume = "BBBchVol_" + volume;
    vxCacheObject = "BBBchObj_" + volume;
    int64_t freeMiB = getVxFreeSpaceMiB(volumePath.c_str());
    BB_TRACE(1, "m_volumeshadow %s \n", m_volumeshadow.c_str());
    if (freeMiB < 0)
        throw WTFSException("Unable to determine free space available in the volume group " +
                            quoted(volumePath) + ". Error code: " + std::to_string(freeMiB));
    // The cache gets a tenth of the free space: 5000 MiB free gives 500 MiB, and a reported 0
    // gives 10 MiB. Negative values are error codes and have thrown above.
    uint64_t sizeMiB = freeMiB == 0 ? 10 : (uint64_t)freeMiB / 10;
    BB_TRACE(3, "[WTFSInfo] VxVM cache volume name <%s>.\n", vxCacheVolume.c_str());
    BB_TRACE(3, "[WTFSInfo] VxVM cache object name <%s>.\n", vxCacheObject.c_str());
    // BeginBackupSession leaves the bitmap switch to the snapshot for VxVM, so the descriptor the
    // switch needs is handed over here; -1 says that the session has no change list.
    int tracking = (sessionType & (SESSION_CHANGED_BLOCKS | SESSION_TRACKING)) ? volumeHandle : -1;
    int rc = createVxvmSnapshot(volumePath.c_str(), vxSnapshotName.c_str(), vxCacheVolume.c_str(),
                                vxCacheObject.c_str(), sizeMiB, tracking, mountInfo.mountPoint);
    if (rc != 0) {
        BB_TRACE(1, "[WTFSError] Unable to create shadow for volume '%s' named '%s'. Error code %d",
                 volumePath.c_str(), vxSnapshotName.c_str(), rc);
        // The shadow path stays set so that an abort removes what was made.
        throw WTFSException("Unable to create shadow for the volume " + quoted(volumePath) + " named " +
                            quoted(vxSnapshotName) + ". Error code: " + std::to_string(rc) +
                            ". Check if any other process is already accessing the snapshot or delete the "
                            "snapshot manually and try again.");
    }
}

// Reserves snapshot space of five percent of the volume, after checking that the volume group can
// provide it.
void WTFSVolumeImpl::createLvmShadow()
{
    std::string name = writetracker_snapshot_name(volumePath.c_str());
    // For a volume of 100 GiB this is 5120 MiB. The shift rounds down, so a volume of 10 MiB comes
    // to 0 and is raised to 1 below.
    uint64_t requiredMiB = (uint64_t)((double)getVolumeSize() * 0.05) >> 20;
    if (requiredMiB == 0) requiredMiB = 1;
    std::string group = getDmVolumeGroup(volumePath.c_str());
    int64_t freeBytes = getVgFreeBytes(group.c_str());
    if (freeBytes < 0)
        throw WTFSException("Unable to determine the free space available in the volume group " +
                            quoted(group) + " for creating shadow of the volume " + quoted(volumePath) +
                            ". Error code: " + std::to_string(freeBytes));
    int64_t freeMiB = freeBytes >> 20;
    // The group must have more than the required space: with 5120 MiB required, 5120 free is
    // refused and 5121 accepted. freeMiB cannot be negative here, which the cast relies on.
    if ((uint64_t)freeMiB <= requiredMiB)
        throw WTFSException("Insufficient space exists in the volume group " + quoted(group) +
                            " for creating shadow of the volume " + volumePath + ". Require " +
                            std::to_string(requiredMiB) + " MiB but only" + std::to_string(freeMiB) +
                            " MiB are available.");
    // Sessions with and without change tracking use different snapshot names. For /dev/vg0/lv1 in
    // group vg0 the path is /dev/vg0/BBB_snapshot_dev_vg0_lv1 with tracking and
    // /dev/vg0/_BBB_snapshot_dev_vg0_lv1 without.
    if (!(sessionType & (SESSION_CHANGED_BLOCKS | SESSION_TRACKING))) name = "_" + name;
    m_volumeshadow = "/dev/" + group + "/" + name;
    int rc = createLvmSnapshot(volumePath.c_str(), m_volumeshadow.c_str(), requiredMiB);
    if (rc != 0) {
        // An empty path makes removeShadow return early, so the abort that follows does not delete
        // a snapshot of the same name that this session did not make.
        m_volumeshadow.clear();
        throw WTFSException("Unable to create shadow for the volume " + quoted(volumePath) + " named " +
                            quoted(name) + ". Error code: " + std::to_string(rc) +
                            ". Check if any other process is already accessing the snapshot or delete the "
                            "snapshot manually and try again.");
    }
    BB_TRACE(3, "[WTFSInfo] Created volume shadow '%s' for volume '%s'\n", m_volumeshadow.c_str(),
             volumePath.c_str());
}

void WTFSVolumeImpl::getChangedBlocks(std::vector<DiskExtent> &out, int allChanged)
{
    if (sessionType == 0)
        throw WTFSException(
            "Error encountered in the writetracker file system process. No backup session is active.");
    // Without the changed-blocks bit the answer is the session's own extents, and allChanged has
    // no effect.
    if (!(sessionType & SESSION_CHANGED_BLOCKS)) {
        out = extents;
        BB_TRACE(3, "[WTFSInfo] Successfully fetched '%lu' used blocks from FSParser for volume '%s'\n",
                 (unsigned long)out.size(), volumePath.c_str());
        return;
    }
    std::vector<DiskExtent> changed;
    int rc = writetracker_get_changed_extents(volumeHandle, changed);
    if (rc != 0) {
        BB_TRACE(1, "[WTFSWarn] Unable to fetch changed blocks from driver. Error %d\n", rc);
        throw WTFSException("Unable to retrieve changed blocks from driver for the volume " +
                            quoted(volumePath) + ". Error code: " + std::to_string(rc) + ".");
    }
    BB_TRACE(3, "[WTFSInfo] Successfully fetched '%lu' changed blocks from driver for volume '%s'\n",
             (unsigned long)changed.size(), volumePath.c_str());
    // The driver's list is passed on unfiltered here, including changed blocks that the file
    // system no longer uses.
    if (allChanged) {
        out = changed;
    } else {
        // One merge pass over both lists, each ordered by offset.
        size_t j = 0;
        // Example: changed 0 to 100 against used 20 to 50 and 80 to 120 gives the pieces 20 to 50
        // and 80 to 100. j never moves back, which is why both lists must be in order; if they
        // were not, overlaps would be skipped.
        for (const DiskExtent &c : changed) {
            // Offsets that would be negative as signed values are passed over before an end is
            // computed from them.
            if ((int64_t)c.offset < 0) continue;
            uint64_t cEnd = c.offset + c.length;
            while (j < extents.size()) {
                const DiskExtent &u = extents[j];
                uint64_t uEnd = u.offset + u.length;
                // The changed extent ends before this used one begins, so the used extent is kept
                // for the next changed one.
                if (cEnd <= u.offset) break;
                if (c.offset < uEnd) {
                    uint64_t start = std::max(c.offset, u.offset), end = std::min(cEnd, uEnd);
                    // A piece keeps inBase and blockIndex of the changed extent it was cut from.
                    out.push_back(DiskExtent(start, end - start, c.inBase, c.blockIndex));
                    // The used extent reaches beyond this changed one, so j stays where it is: the
                    // next changed extent may overlap the same used extent.
                    if (end < uEnd) break;
                }
                j++;
            }
            // No used extents are left, so the remaining changed ones cannot match anything.
            if (j == extents.size()) break;
        }
    }
    BB_TRACE(3, "[WTFSInfo] Returning '%lu' changed blocks for backup of volume '%s'\n",
             (unsigned long)out.size(), volumePath.c_str());
    for (const DiskExtent &e : out)
        BB_TRACE(3, "[WTFSInfo] Returning Backup Extent Start='%lu' Length='%lu'\n", (unsigned long)e.offset,
                 (unsigned long)e.length);
}

void WTFSVolumeImpl::closeShadow()
{
    if (shadowHandle != -1) kp_close(shadowHandle);
    shadowHandle = -1;
}

// A snapshot that cannot be removed is reported and not thrown, so the session can still be ended.
// The commit flag only selects the message for VxVM. The path is cleared even after a failure, so
// a second call does not try the deletion again.
void WTFSVolumeImpl::removeShadow(bool commit)
{
    if (!(sessionType & SESSION_SHADOW) || m_volumeshadow.empty()) return;
    if (vxvmManaged) {
        int rc = deleteVxvmSnapshot(volumePath.c_str(), vxSnapshotName.c_str(), vxCacheObject.c_str(),
                                    vxCacheVolume.c_str(), false);
        if (rc != 0 && commit)
            msg_print(121865, 1, 2,
                      "Unable to remove the Veritas Volume Manager shadow volume '%s' for the save set "
                      "device '%s'. "
                      "Error ode: %d. You may have to delete the snapshot manually.\n",
                      STX_KIND_SAVESET, m_volumeshadow.c_str(), STX_KIND_SAVESET, volumePath.c_str(),
                      STX_KIND_INT, std::to_string(rc).c_str());
        else if (rc != 0)
            msg_print(121867, 1, 2,
                      "Unable to remove the Veritas volume manager shadow volume '%s' for the save set "
                      "device '%s'. "
                      "Error code: %d. You may have to delete the snapshot manually.\n",
                      STX_KIND_SAVESET, m_volumeshadow.c_str(), STX_KIND_SAVESET, volumePath.c_str(),
                      STX_KIND_INT, std::to_string(rc).c_str());
    } else {
        int rc = deleteLvmSnapshot(m_volumeshadow.c_str());
        if (rc != 0)
            msg_print(
                121866, 1, 2,
                "Unable to remove the shadow volume '%s' for the save set device '%s' due to an error (%d). "
                "Delete the snapshot manually by running the command 'lvremove -f %s'.\n",
                STX_KIND_SAVESET, m_volumeshadow.c_str(), STX_KIND_SAVESET, volumePath.c_str(), STX_KIND_INT,
                std::to_string(rc).c_str(), STX_KIND_SAVESET, m_volumeshadow.c_str());
    }
    m_volumeshadow.clear();
}

// Called without a session this only traces: there are no session bits, so the steps below find
// nothing to do.
void WTFSVolumeImpl::CommitBackupSession()
{
    if (sessionType == 0)
        BB_TRACE(1, "[WTFSError] CommitBackupSession called when no backup session active.\n");
    // The descriptor has to be closed first, since a logical volume that is still open cannot be
    // removed.
    closeShadow();
    removeShadow(true);
    if (sessionType & (SESSION_CHANGED_BLOCKS | SESSION_TRACKING)) {
        // What this backup took is now stored: a full's as well as an incremental's.
        {
            BB_TRACE(3,
                     "[WTFSInfo] Clearing the volume shadow CBT bitmap as its not needed any more now '%s'\n",
                     volumePath.c_str());
            if (writetracker_clear_snapshot_bitmap(volumeHandle) != 0)
                BB_TRACE(1, "[WTFSWarn] Unable to reset the CBT Bitmap on volume '%s'\n", volumePath.c_str());
        }
        int rc = writetracker_set_last_backup_time(volumeHandle, lastBackupTime);
        if (rc != 0) {
            // With the old time left in the driver, the next incremental would not match the
            // backup just taken. Once tracking is stopped, BeginBackupSession refuses
            // SESSION_CHANGED_BLOCKS until a session has started it again. The throw leaves
            // sessionType set, so the session still has to be aborted, by the caller or by the
            // destructor.
            writetracker_stop_tracking(volumeHandle);
            BB_TRACE(1,
                     "Unable to save the last backup timestamp for device '%s' in driver, error '%d'. "
                     "Stopping the  "
                     "volume changed block tracking of the volume so that the next backup is forced to full.",
                     volumePath.c_str(), rc);
            throw WTFSException(
                "Unable to save the last backup timestamp for the save set device " + quoted(volumePath) +
                " in the driver due to an error (" + std::to_string(rc) +
                "). Stopping the changed block tracking of the volume so that the next backup will "
                "be a full backup.");
        }
    }
    extents.clear();
    sessionType = 0;
}

// Failed steps are traced or printed and do not throw, which matters because the destructor calls
// this too.
void WTFSVolumeImpl::abortBackupSession()
{
    if (sessionType == 0)
        BB_TRACE(1, "[WTFSError] abortBackupSession called when no backup session active.\n");
    closeShadow();
    removeShadow(false);
    // Only a session that asked to start tracking stops it; a purely incremental one leaves it on.
    // The status is asked because the session may have failed before tracking was started.
    if ((sessionType & SESSION_TRACKING) && isTrackingEnabled()) {
        // Stopped tracking forces the next backup to be full.
        int rc = writetracker_stop_tracking(volumeHandle);
        if (rc != 0)
            msg_print(121868, 1, 2, "Unable to disable volume tracking on the volume '%s'. Error code: %d.\n",
                      STX_KIND_SAVESET, volumePath.c_str(), STX_KIND_INT, std::to_string(rc).c_str());
    }
    extents.clear();
    sessionType = 0;
}

std::unique_ptr<WTFSVolume> WTFSVolume::open(const char *path)
{
    VolumeMountInfo info = {};
    int rc = findVolumeMountPoint(path, info);
    // This result leads to the case of a block device that is not mounted; other failures go
    // straight to the throw below.
    if (rc == -2) {
        struct stat st;
        if (stat(path, &st) != 0) throw WTFSInvalidPathException(errno, path, "");
        if (!S_ISBLK(st.st_mode))
            throw WTFSInvalidPathException(-22, path, "Its not a mount-point/block-device");
        std::string dir = mountVolumeTemporarily(path);
        rc = findVolumeMountPoint(dir.c_str(), info);
        // The file system details are in info by now. Unmounting and removing the directory happen
        // before rc is examined, so a failed lookup does not leave the temporary mount behind.
        unmountVolume(dir.c_str());
        rmdir(dir.c_str());
        // The temporary mount point no longer exists and must not be reported as the volume's own.
        info.mountPoint[0] = '\0';
        if (rc != 0)
            BB_TRACE(1, "Unable to fetch the fsinfo for %s after temp mounting at %s\n", path, dir.c_str());
    }
    if (rc != 0) throw WTFSInvalidPathException(rc, path, "");
    int fd = kp_open(info.devicePath, O_RDONLY, 0, 0);
    if (fd == -1) {
        int e = errno;
        BB_TRACE(1, "Cannot get a handle to the source volume %s.\n", info.devicePath);
        throw WTFSInvalidPathException(e, path, "Cannot open a handle to the volume.");
    }
    // The implementation owns the descriptor from here and closes it when a check throws.
    auto impl = std::make_unique<WTFSVolumeImpl>(fd, info);
    // This probe has to be first, because it sets volumePath, which the other two use in their
    // messages.
    impl->checkVolumeManagers();
    impl->selectFileSystemParser();
    impl->checkWriteTracker();
    // The constructor is private, so std::make_unique cannot call it.
    std::unique_ptr<WTFSVolume> volume(new WTFSVolume(std::move(impl)));
    BB_TRACE(3, "Constructing WTFSVolume instance for volume %s\n", info.devicePath);
    return volume;
}

WTFSVolume::WTFSVolume(std::unique_ptr<WTFSVolumeImpl> impl_) : impl(std::move(impl_)) {}

// An active session is aborted after this body, when impl is destroyed.
WTFSVolume::~WTFSVolume()
{
    BB_TRACE(3, "Destroying WTFSVolume instance for volume %s\n", impl->mountInfo.devicePath);
}

bool WTFSVolume::isFileSystemSupported() const
{
    return impl->parser != nullptr;
}
bool WTFSVolume::isShadowSupported() const
{
    return impl->lvmManaged || impl->vxvmManaged;
}
bool WTFSVolume::isTrackingAvailable() const
{
    return impl->trackingAvailable;
}
bool WTFSVolume::isTrackingEnabled() const
{
    return impl->isTrackingEnabled();
}
// 0 stands both for a volume without tracking and for a driver query that failed.
uint64_t WTFSVolume::getLastBackupTime() const
{
    return impl->trackingAvailable ? writetracker_get_last_backup_time(impl->volumeHandle) : 0;
}
uint64_t WTFSVolume::getVolumeSize()
{
    return impl->getVolumeSize();
}
std::string WTFSVolume::getVolumeId() const
{
    return impl->getVolumeId();
}
std::string WTFSVolume::getFileSystemType() const
{
    return impl->mountInfo.fsType;
}
std::string WTFSVolume::getMountPoint() const
{
    return impl->mountInfo.mountPoint;
}
uint64_t WTFSVolume::getBlockSize() const
{
    return impl->mountInfo.blockSize;
}
// During a session without a snapshot this is the path of the volume itself.
std::string WTFSVolume::getShadowPath() const
{
    return impl->m_volumeshadow;
}
int WTFSVolume::getSessionType() const
{
    return impl->sessionType;
}
void WTFSVolume::BeginBackupSession(uint64_t lastBackupTime, int sessionType)
{
    impl->BeginBackupSession(lastBackupTime, sessionType);
}
// Copies what the session covers, without regard to the driver's change list, which only
// getChangedBlocks consults.
void WTFSVolume::getVolumeExtents(std::vector<DiskExtent> &extents) const
{
    if (impl->sessionType == 0)
        throw WTFSException("[WTFSError] getVolumeExtents called when no backup session active.");
    extents = impl->extents;
}
void WTFSVolume::getChangedBlocks(std::vector<DiskExtent> &extents, int allChanged)
{
    impl->getChangedBlocks(extents, allChanged);
}
void WTFSVolume::CommitBackupSession()
{
    impl->CommitBackupSession();
}
void WTFSVolume::abortBackupSession()
{
    impl->abortBackupSession();
}
