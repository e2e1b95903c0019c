// Volume paths and mounts of the write-tracker layer: the tool runner, the
// device-mapper and VxVM name parsers, the mount-table lookup, mount and
// unmount, the temporary read-only mount and the blkid UUID query.
#include "agent/backup/bbcapture/VolumePaths.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/bbcapture/WTFSException.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_string.h"

#include <errno.h>
#include <fcntl.h>
#include <new>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

// Longest volume-group, logical-volume or directory part the parsers look at.
static const size_t kNameMax = 127;

// The template is split at spaces before values go in, so a value that contains spaces stays a
// single argument and no shell quoting is needed. "mount -v %1% %2%" with the values "/dev/a b"
// and "/mnt" gives four words, the third being "/dev/a b".
std::vector<std::string> volumeToolCommand(const char *tmpl, const std::vector<std::string> &values)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (const char *p = tmpl; *p != '\0'; p++) {
        if (*p == ' ') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        // Set before substitution, so a placeholder whose value is empty still yields an empty
        // argument instead of shifting the later ones.
        inWord = true;
        if (*p == '%' && p[1] == '%') {
            word += '%';
            p++;
            continue;
        }
        if (*p == '%' && p[1] >= '1' && p[1] <= '9') {
            const char *q = p + 1;
            size_t n = 0;
            while (*q >= '0' && *q <= '9')
                n = n * 10 + (size_t)(*q++ - '0');
            // Placeholders count from 1. One without its closing percent sign, or with a number
            // beyond the values, is copied literally: "%3%" with two values stays "%3%".
            if (*q == '%' && n >= 1 && n <= values.size()) {
                word += values[n - 1];
                p = q;
                continue;
            }
        }
        word += *p;
    }
    if (inWord) words.push_back(word);
    return words;
}

// For trace messages only: words are joined without quoting, so argument boundaries are lost and
// the result must not be split again to run it.
static std::string commandLine(const std::vector<std::string> &argv)
{
    std::string line;
    for (const std::string &a : argv) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

// Returns the wait status, not the exit code: on Linux a tool that exits with 1 gives 256. Callers
// may compare with 0, but need the wait macros for anything finer. When no child could be started,
// out keeps its former content.
int runVolumeTool(const std::vector<std::string> &argv, std::string &out, bool joinStderr)
{
    std::string line = commandLine(argv);
    BB_TRACE(7, "Executing command %s\n", line.c_str());
    // These pointers borrow the strings in argv, which must stay unchanged until the fork.
    // Building the array here also spares the child any allocation between fork and exec.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    int devnull = -1;
    pid_t pid = -1;
    // Close-on-exec keeps the pipe's own descriptors out of the executed tool. The copies dup2
    // makes on 1 and 2 do not carry the flag, so the tool still has its output.
    if (!argv.empty() && pipe2(fds, O_CLOEXEC) == 0) {
        if (!joinStderr) devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (joinStderr || devnull != -1) {
            pid = fork();
            if (pid == 0) {
                dup2(fds[1], 1);
                dup2(joinStderr ? fds[1] : devnull, 2);
                execvp(args[0], args.data());
                // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers
                // inherited from the parent, which exit would run and flush a second time. The
                // caller sees this as an ordinary status, 127 * 256 = 32512, not as a spawn
                // failure.
                _exit(127);
            }
        }
        // The closes below may change errno, so the value left by a failed open or fork is put
        // back for the caller.
        int saved = errno;
        // The parent has to give up its write end, or the read loop below would never see end of
        // file.
        close(fds[1]);
        if (devnull != -1) close(devnull);
        if (pid == -1) close(fds[0]);
        errno = saved;
    }
    if (pid == -1) {
        BB_TRACE(1, "Unable to spawn command %s.\n", line.c_str());
        return kVolumeToolSpawnFailed;
    }
    std::string got;
    char buf[4096];
    // Output is drained before the child is waited for: a tool that fills the pipe would block on
    // its write while the parent blocked in the wait. An interrupted read is repeated; another
    // error ends the loop and keeps what has arrived.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0)
            got.append(buf, (size_t)n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    out = got;
    BB_TRACE(10, "Cmd %s Output: %s\n", line.c_str(), out.c_str());
    int status = 0;
    if (waitchild(pid, &status, 0) != pid) return kVolumeToolSpawnFailed;
    return status;
}

// Both output streams are captured and dropped, so the tool's messages appear in the trace but not
// on this process's own output.
int runVolumeToolStatus(const std::vector<std::string> &argv)
{
    std::string ignored;
    return runVolumeTool(argv, ignored, true);
}

static std::string lastComponent(const char *path)
{
    std::string out(KP_PATH_BUFSIZE, '\0');
    if (kp_path_basename(path, &out[0], out.size()) != 0)
        throw WTFSInvalidPathException((int)kp_error_get_last(), path ? path : "",
                                       "Error Parsing Volume Path");
    // The buffer was filled with NULs to its full size; cutting at the first one makes size() and
    // comparisons right.
    out.resize(strlen(out.c_str()));
    return out;
}

// The last component of the directory part, of which only the first 127
// characters are looked at.
static std::string parentName(const char *path)
{
    std::string dir(KP_PATH_BUFSIZE, '\0');
    if (kp_path_dirname(path, &dir[0], dir.size()) != 0)
        throw WTFSInvalidPathException((int)kp_error_get_last(), path ? path : "",
                                       "Error Parsing Volume Path");
    dir.resize(std::min(strlen(dir.c_str()), kNameMax));
    std::string name = lastComponent(dir.c_str());
    if (name.size() > kNameMax) name.resize(kNameMax);
    return name;
}

static bool isMapperPath(const char *path)
{
    return path != nullptr && strstr(path, "/mapper/") != nullptr;
}

// Copies from name[at] up to the next single '-' (or the end), "--" read as
// one '-'; at is left past that '-' (or at the end). True when a single
// '-' ended the copy.
static bool copyDmName(const std::string &name, size_t &at, std::string &out)
{
    // With "my--vg-root" and at 0, the first call gives "my-vg", leaves at on 7 and returns true;
    // a second call gives "root" and returns false, as the end stopped it.
    bool single = false;
    while (at < name.size()) {
        if (name[at] == '-') {
            if (at + 1 < name.size() && name[at + 1] == '-') {
                out += '-';
                at += 2;
                continue;
            }
            at++;
            single = true;
            break;
        }
        out += name[at++];
    }
    // Shortened only after the scan, so at still lands behind the whole name when that name is too
    // long.
    if (out.size() > kNameMax) out.resize(kNameMax);
    return single;
}

// Both spellings of a volume give the same group: "/dev/mapper/my--vg-root" is decoded to "my-vg",
// while "/dev/my-vg/root" takes its parent directory. A mapper name without a single '-' comes
// back whole.
std::string getDmVolumeGroup(const char *volumePath)
{
    if (!isMapperPath(volumePath)) return parentName(volumePath);
    std::string name = lastComponent(volumePath);
    size_t at = 0;
    std::string group;
    copyDmName(name, at, group);
    return group;
}

std::string getDmLogicalVolume(const char *volumePath)
{
    std::string name = lastComponent(volumePath);
    if (!isMapperPath(volumePath)) return name;
    size_t at = 0;
    std::string group, volume;
    // Without a separator the name has no volume part. The empty result is how normalizeLvmPath
    // recognises mapper devices that are not named group-volume.
    if (!copyDmName(name, at, group)) return "";
    // A further single '-' ends the volume name and the rest is ignored: "vg-lv-real" gives "lv".
    copyDmName(name, at, volume);
    return volume;
}

// Turns "/dev/mapper/my--vg-root" into "/dev/my-vg/root". Paths outside /mapper/ come back
// unchanged, and a mapper name such as "mpatha" gives an empty string, which callers must not use
// as a path.
std::string normalizeLvmPath(const char *volumePath)
{
    if (!isMapperPath(volumePath)) return volumePath ? volumePath : "";
    std::string group = getDmVolumeGroup(volumePath);
    std::string volume = getDmLogicalVolume(volumePath);
    if (group.empty() || volume.empty()) return "";
    std::string path = volumePath;
    return path.substr(0, path.find("/mapper/")) + "/" + group + "/" + volume;
}

std::string getVxDiskGroup(const char *volumePath)
{
    return parentName(volumePath);
}

std::string getVxVolumeName(const char *volumePath)
{
    if (volumePath == nullptr || *volumePath == '\0' || *volumePath == ' ') {
        BB_TRACE(10, "Invalid path to extract vxvm lv name. \n");
        return "";
    }
    const char *slash = strrchr(volumePath, '/');
    if (slash == nullptr) return "";
    std::string name = slash + 1;
    if (!name.empty()) BB_TRACE(10, "Volume name extracted as %s. \n", name.c_str());
    return name;
}

// On false both outputs are left untouched. True means only that the path was not blank: a path
// ending in '/' still gives an empty volume. A path that cannot be parsed throws from
// getVxDiskGroup.
bool getVxDiskGroupAndVolume(const char *volumePath, std::string &diskGroup, std::string &volume)
{
    if (volumePath == nullptr || *volumePath == '\0' || *volumePath == ' ') return false;
    diskGroup = getVxDiskGroup(volumePath);
    volume = getVxVolumeName(volumePath);
    return true;
}

// Accepts a device path or a mount directory. Returns 0 with info filled, -2 when the path is
// empty or nothing matches, or the errno of the call that failed.
int findVolumeMountPoint(const char *volumePath, VolumeMountInfo &info)
{
    if (volumePath == nullptr || *volumePath == '\0') return -2;
    std::string work = volumePath;
    // The mount table is compared as text, so "/data/" has to become "/data"; "/" alone is kept.
    if (work.size() > 1 && work.back() == '/') work.pop_back();
    kpstat pathStat;
    if (kp_stat(volumePath, &pathStat) != 0) {
        int e = errno;
        BB_TRACE(1, "Unable to fetch the stat information of the device %s. Error %d\n", volumePath, e);
        return e;
    }
    FILE *table = kp_setmntent(kp_mount_mtab_path(), "r");
    if (table == nullptr) {
        int e = errno;
        BB_TRACE(1, "Cannot open the mount table entries for volume points. Error %d.\n", e);
        return e;
    }
    int result = -2;
    while (kp_mntent *ent = kp_getmntent(table)) {
        kp_fstab entry{};
        entry.ent = *ent;
        if (!is_local_saveset(&entry)) {
            BB_TRACE(10, "Mount point '%s' is not a local save set.\n", ent->mnt_dir);
            continue;
        }
        kpstat devStat;
        if (kp_stat(ent->mnt_fsname, &devStat) != 0) {
            BB_TRACE(1, "Unable to fetch the stat information of mounted volume %s. Error %d\n",
                     ent->mnt_fsname, errno);
            // An entry whose source cannot be examined is passed over even if its directory is the
            // one asked for.
            continue;
        }
        BB_TRACE(10, "Local Volume %s mounted on %s. Devid:%lu vs Devid:%lu \n", ent->mnt_fsname,
                 ent->mnt_dir, (unsigned long)devStat.st.st_rdev, (unsigned long)pathStat.st.st_rdev);
        // Folders and plain files all have device number 0: only a device
        // is matched by its number.
        bool sameDevice = pathStat.st.st_rdev != 0 && devStat.st.st_rdev == pathStat.st.st_rdev;
        // The device number lets different names of one device match, such as a /dev/mapper entry
        // and a link to it.
        if (work != ent->mnt_dir && !sameDevice) continue;
        kpstatvfs vfs;
        if (kp_statvfs(ent->mnt_dir, &vfs) != 0) {
            result = errno;
            BB_TRACE(1, "Unable to do statvfs of [%s]; error [%s]", ent->mnt_dir, strerror(result));
            break;
        }
        info.deviceId = devStat.st.st_rdev;
        kp_strlcpy(info.mountPoint, ent->mnt_dir, sizeof info.mountPoint);
        kp_strlcpy(info.fsType, ent->mnt_type, sizeof info.fsType);
        kp_strlcpy(info.devicePath, ent->mnt_fsname, sizeof info.devicePath);
        info.blockSize = vfs.f_bsize;
        // The scan goes on after a match, so with several matching entries the last one in the
        // table fills info.
        result = 0;
    }
    kp_endmntent(table);
    if (result != 0) {
        BB_TRACE(2, "Mount point entry for volume '%s' not found.\n", volumePath);
        return result;
    }
    BB_TRACE(7, "Mount point for volume '%s' found at %s.\n", info.devicePath, info.mountPoint);
    return 0;
}

// A read-only mount that still replays a journal writes to the volume being
// backed up; the option that leaves the log alone, by the superblock's magic.
static const char *readOnlyOptions(const char *device)
{
    // Long enough for both magics: XFS has its own at byte 0, ext has 0xEF53, low byte first, 56
    // bytes into the superblock at 1024, hence bytes 1080 and 1081. A device that cannot be read,
    // or shows neither, gets plain "ro".
    unsigned char head[1084];
    int fd = kp_open(device, O_RDONLY, 0, 0);
    if (fd == -1) return "ro";
    ssize_t got = pread(fd, head, sizeof head, 0);
    kp_close(fd);
    if (got >= 4 && memcmp(head, "XFSB", 4) == 0) return "ro,norecovery";
    if (got >= 1082 && head[1080] == 0x53 && head[1081] == 0xEF) return "ro,noload";
    return "ro";
}

int mountVolume(const char *device, const char *directory, bool readOnly)
{
    BB_TRACE(10, "Mounting %s on %s\n", device, directory);
    std::vector<std::string> argv =
        readOnly ? volumeToolCommand("mount -v -o %1% %2% %3%", {readOnlyOptions(device), device, directory})
                 : volumeToolCommand("mount -v %1% %2%", {device, directory});
    int status = runVolumeToolStatus(argv);
    BB_TRACE(10, "Mounting command status %d\n", status);
    return status;
}

int unmountVolume(const char *directory)
{
    BB_TRACE(10, "Un-Mounting %s\n", directory);
    int status = runVolumeToolStatus(volumeToolCommand("umount %1%", {directory}));
    BB_TRACE(10, "Un-Mounting command status %d\n", status);
    return status;
}

// The caller owns the returned mount and has to unmount it and remove the directory. Only
// directory creation is retried under the next number; a failed mount throws at once.
std::string mountVolumeTemporarily(const char *device)
{
    const char *tmp = find_bxrtmpdir();
    if (tmp == nullptr) throw std::bad_alloc();
    int lastErrno = 0;
    char dir[12288];
    for (unsigned index = 0; index < 4096; index++) {
        snprintf(dir, sizeof dir, "%s/bxr-bbb-mount-%u", tmp, index);
        // Only a directory made here is mounted on: an entry already there
        // may be another run's mount or a link elsewhere.
        if (!kp_mkdirpath(tmp, 0700) || kp_mkdir(dir, 0700) != 0) {
            lastErrno = errno;
            BB_TRACE(1, "Unable to create directory %s. Error:%d.. retrying next\n", dir, lastErrno);
            continue;
        }
        BB_TRACE(7, "Create mount directory %s for volume %s\n", dir, device);
        int status = mountVolume(device, dir, true);
        if (status != 0) {
            BB_TRACE(1, "Unable to mount the volume %s to path %s. Error %d", device, dir, status);
            // Removed before throwing, so failed attempts do not use up the numbered names.
            kp_rmdir(dir);
            throw WTFSMountException(device, status, dir);
        }
        return dir;
    }
    // The empty directory distinguishes this case, where no directory could be made and the code
    // is an errno, from a failed mount, which carries a tool status.
    throw WTFSMountException(device, lastErrno, "");
}

// Every failure gives an empty string, so callers cannot tell a failed blkid from a volume without
// a UUID.
std::string getFileSystemUuid(const char *device)
{
    if (device == nullptr || *device == '\0') return "";
    std::string out;
    int status = runVolumeTool(volumeToolCommand("/sbin/blkid %1%", {device}), out, true);
    if (status != 0) {
        BB_TRACE(10, "Error fetching volume UUID for the volume %s. \n", device);
        return "";
    }
    BB_TRACE(10, "blkid output volume <%s> output:  <%s>. \n", device, out.c_str());
    size_t at = out.find("UUID=\"");
    if (at == std::string::npos) return "";
    // Skips the six characters of the key and its opening quote: UUID="ab-12" gives ab-12.
    at += 6;
    size_t end = out.find('"', at);
    if (end == std::string::npos) return "";
    return out.substr(at, end - at);
}
