// One volume as the block save sees it: its device and file system, the
// volume manager that owns it, the write-tracking driver's state for it, and
// at most one backup session at a time (snapshot, change tracking and the
// used and changed extents), ended by commit or abort. Used from one thread.
#pragma once

#include "agent/backup/bbcapture/DiskExtent.h"

#include <memory>
#include <stdint.h>
#include <string>
#include <vector>

// Session type bits; a valid type is 1 to 15.
constexpr int SESSION_SHADOW = 1;         // read from a snapshot
constexpr int SESSION_FS_PARSE = 2;       // only the blocks the file system uses
constexpr int SESSION_CHANGED_BLOCKS = 4; // incremental: changed extents from the driver
constexpr int SESSION_TRACKING = 8;       // start change tracking in this session

class WTFSVolumeImpl;

class WTFSVolume
{
  public:
    // A volume by its mount point, mount-table device or block device; an
    // unmounted block device is mounted read-only only long enough to learn
    // its file system. Throws WTFSInvalidPathException, WTFSMountException or
    // std::runtime_error.
    static std::unique_ptr<WTFSVolume> open(const char *path);
    // Aborts a session still active.
    virtual ~WTFSVolume();
    WTFSVolume(const WTFSVolume &) = delete;
    WTFSVolume &operator=(const WTFSVolume &) = delete;

    bool isFileSystemSupported() const;
    bool isShadowSupported() const;
    bool isTrackingAvailable() const;
    bool isTrackingEnabled() const;
    uint64_t getLastBackupTime() const;
    uint64_t getVolumeSize();
    std::string getVolumeId() const;
    std::string getFileSystemType() const;
    std::string getMountPoint() const;
    uint64_t getBlockSize() const;
    std::string getShadowPath() const;
    int getSessionType() const;

    // Invalid requests throw std::invalid_argument and leave no session;
    // later failures throw WTFSException with the session left active.
    void BeginBackupSession(uint64_t lastBackupTime, int sessionType);
    void getVolumeExtents(std::vector<DiskExtent> &extents) const;
    // The session's extents, or with changed blocks the driver's changed
    // extents within them (all of them when allChanged is set).
    void getChangedBlocks(std::vector<DiskExtent> &extents, int allChanged);
    void CommitBackupSession();
    void abortBackupSession();

  private:
    explicit WTFSVolume(std::unique_ptr<WTFSVolumeImpl> impl);
    std::unique_ptr<WTFSVolumeImpl> impl;
};
