// The iSCSI client of block-based image recovery: the operations that start
// the iSCSI target for a backup, learn its port over a pipe, let the host's
// initiator (iscsiadm) discover and log in to it at 127.0.0.1, find the disk
// the kernel attached, mount its first partition read-only and later unmount
// and log out.
//
// Every program runs through spawn with an argument vector and no shell;
// output to be examined goes to a capture file made afresh in the
// installation's temporary folder (0700) and is read back through the
// descriptor that made it. The waits are parameters (IscsiWaits), so that a
// caller may bound them and a test never waits on a clock.
//
// Thread safety: the operations run on the calling thread and block; they
// share nothing but the temporary folder, whose file names carry the port,
// the target's pid or the backup id.
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <string>
#include <sys/types.h>
#include <vector>

// The naming authority of the target's name, shared with the target server.
constexpr const char *ISCSI_NAMING_AUTHORITY = "2026-12.local.garrison";

// How long the client waits for what others do.
struct IscsiWaits {
    int portTimeoutMs = 120000; // for the target to write its port; -1 waits for ever
    int diskAttempts = 240;     // session queries before the disk search gives up
    int deviceWaits = 240;      // looks for the device node before the mount gives up
    int intervalMs = 500;       // between two attempts of either
};

// "iqn.<pid>.<naming authority>:BBB", the name the target gives itself.
std::string iscsi_target_name(pid_t pid);

// Joins name to the temporary folder into buffer (size bytes); false when
// there is no temporary folder or the name does not fit.
bool make_temp_file_name(const char *name, char *buffer, size_t size);

// Slots of the target's argument vector, its null included.
constexpr int ISCSI_SERVER_ARGS_MAX = 64;

// Device types of the target's "-t" (4 and above are not served).
enum IscsiDeviceType {
    ISCSI_DEV_APPLIANCE = 0,
    ISCSI_DEV_FILE = 1,
    ISCSI_DEV_NFS = 2,
    ISCSI_DEV_CLOUD_GATEWAY = 3
};

// What the target is told of the device it reads from: the storage user
// ("-u") and host ("-d"), both ignored for a local file device. Until the
// mount road keeps its own device record the caller fills this one.
struct IscsiDevice {
    const char *user;
    const char *host;
};

// Fills args (ISCSI_SERVER_ARGS_MAX slots, zeroed here) with the target's
// vector for save set ssid: creates the port pipe into portPipe, writes the
// list file of the image's path and takes the mode, the compressed transfer,
// the data-target attributes and the trace id from the calling thread. The
// vector borrows the device's texts and the thread's data-target attribute
// values: both must outlive it. Free it with free_iscsi_server_args; on
// failure throws errfailure with nothing left allocated or open.
void build_iscsi_server_args(char *args[], const IscsiDevice *device, const ssid_t *ssid, int portPipe[2],
                             int deviceType);
// Frees what build_iscsi_server_args allocated and removes its list file.
void free_iscsi_server_args(char *args[]);
// Writes the appliance path of save set ssid's image, one line, to a new file
// in the temporary folder, whose name goes to *outPath (heap). Throws
// errfailure with no file left.
void get_prev_backup_path(char **outPath, const ssid_t *ssid);

// Starts the target program args[0] (null-terminated vector) without waiting,
// its environment added "g_pwdenctd=<encryptedPassword>", both ends of
// portPipe kept open in the child. The parent's write end is closed and set
// to -1 whatever the outcome, so that a target that dies before writing
// ends the read of its port. A fresh CHAP name and secret go to the target on
// a pipe of their own ("-K"), for login_iscsi_target to set on the node
// record. The target's pid, or -1.
pid_t start_iscsi_target(char *const args[], int portPipe[2], const char *encryptedPassword);
// The CHAP name every started target is given with its secret.
#define ISCSI_CHAP_NAME "bxrinitiator"
// The CHAP name and one-time secret handed over to the target started as pid (on the
// "-K" descriptor); false for a target this process did not start with one.
bool iscsi_chap_credentials(pid_t pid, std::string *name, std::string *secret);

// The port the target wrote on readFd as one XDR integer, or -1 when it wrote
// -1, the pipe ended first, or nothing came within timeoutMs (-1: no limit).
int receive_iscsi_port(int readFd, int timeoutMs);
// The target's side: writes port as one XDR integer on writeFd; true when sent.
bool send_iscsi_port(int port, int writeFd);

// Writes "<port>_<pid>_<start time>_<executable>" of the target pid to
// "iscsi_<backup id, first '/' as '_'>" in the temporary folder (made 0700
// when missing), a 0600 file replacing the old one whole. Refused when the
// folder is not this user's or others may write to it, when the name would
// not be one file of that folder, or when the process cannot be identified.
bool write_iscsi_info_file(int port, pid_t pid, const char *backupId);
// The start time (clock ticks after boot) and the executable of process
// pid, from /proc; false when it has ended or cannot be read.
bool iscsi_process_identity(pid_t pid, unsigned long long *startTime, std::string *executable);

// False when getsebool reports nis_enabled off (the initiator would be kept
// from connecting); true otherwise, also when getsebool is missing.
bool check_nis_enabled(int port);
// Runs the initiator's sendtargets discovery at the portal; true when the
// target's name is among the answers.
bool discover_iscsi_target(int port, pid_t pid);
// Sets up the target's node and starts the login without waiting; the login
// process's pid goes to *loginPid (when not null) for the caller to reap.
bool login_iscsi_target(int port, pid_t pid, const char *backupId, pid_t *loginPid = nullptr);
// check_nis_enabled, discover_iscsi_target and login_iscsi_target in turn.
bool connect_iscsi_target(int port, pid_t pid, const char *backupId, pid_t *loginPid = nullptr);

// The initiator's output (any bytes) as lines, without their line ends.
std::vector<std::string> iscsi_output_lines(const std::string &text);
// The session id of the first line of a session list that names target
// ("tcp: [3] 127.0.0.1:3260,1 <target>" gives "3"), or "".
std::string iscsi_session_id(const std::vector<std::string> &lines, const std::string &target);
// The disk of the first "Attached scsi disk <disk> ... State: running" line
// of a session's details, or "".
std::string iscsi_attached_disk(const std::vector<std::string> &lines);

// "/dev/<disk>1" of the disk attached through the target's session, or ""
// after waits.diskAttempts queries without one.
std::string get_iscsi_disk(pid_t pid, const char *backupId, const IscsiWaits &waits = IscsiWaits());

// Mounts device on mountPoint read-only, never replaying a journal and with
// no set-user-id programs, device nodes or programs usable. The mount point
// is made 0700 when missing and refused when it is not a directory owned by
// root. attrs: the save set's attributes ("*BBB_FS_TYPE"), may be null.
bool mount_iscsi_disk(const char *device, const char *mountPoint, attrlist attrs,
                      const IscsiWaits &waits = IscsiWaits());
// Unmounts (lazily) and removes the mount point: 0, or -1.
int unmount_iscsi_disk(const char *mountPoint);
// Logs the initiator out of the target's node, waiting for it.
bool logout_iscsi_target(int port, pid_t pid, const char *backupId);
