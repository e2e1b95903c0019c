// The mount of a block-based backup: each backup's mount point, the iSCSI
// target server started for it and stopped again, the information file that
// tells a later run which server serves which backup, whether a backup is
// mounted, and the mount road of a recovery request by its mode (mount,
// unmount, file-level recovery of a list, interactive session).
//
// A mount and its unmount usually happen in two runs of the recover program;
// what links them is the mount point, computed the same way each time, and
// the information file "iscsi_<backup id>" in the installation's temporary
// folder. That file records the server's port, its process id, the start
// time of that process and its executable, so that an unmount never signals
// a process that merely took over a recycled process id: the file must be a
// regular 0600 file of this user in a folder only this user may write to,
// and the process it names must still be the installation's bxriscsi
// started at that time.
//
// Thread safety: everything runs on the recover program's main thread; the
// mount point store has no lock of its own.
#pragma once

#include "agent/backup/vhdx/IscsiClient.h"
#include "agent/recover/bbrestore/BbbRecoverCtx.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/storage/dfread.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>
#include <string>
#include <sys/types.h>

// The server-independent mount point store: backup ID text -> mount point,
// both owned by the table. Create makes it when there is none; destroy frees
// it with its entries.
void bbb_mount_point_store_create();
void bbb_mount_point_store_destroy();

// The client name of the mount points: the recover client, else the local
// host's name; null when neither is known. Valid until the next call.
const char *bbb_client_name();

// "<tmp>/BBB/<client>/<save-set id>[-<clone id>]" of backupId (heap, the
// caller frees it), or null with a message.
char *bbb_get_mount_point(const char *backupId);

// What one information file holds.
struct IscsiInfo {
    int port = -1;                    // the server's port
    pid_t pid = -1;                   // its process id
    unsigned long long startTime = 0; // its start time, in clock ticks after boot
    std::string executable;           // its program, as the kernel names it
};

// Parses one information line "<port>_<pid>_<start time>_<executable>"
// (length bytes, no terminator needed; a line end ends it). False, with out
// unchanged, unless the port is 1 to 65535, the pid above 1, the start time
// a decimal number and the executable an absolute path.
bool parse_iscsi_info_line(const char *line, size_t length, IscsiInfo &out);

// Reads and removes the information file of backupId: 1 with the port and
// pid (outInfo, when not null, gets the whole record), else 0 with a
// message; a file that is not a regular 0600 file of this user in a folder
// only this user may write to is refused and left alone.
int read_iscsi_info_file(const char *backupId, int *outPort, pid_t *outPid, IscsiInfo *outInfo = nullptr);

// True when pid runs the executable named and was started at startTime, and
// that executable is the installation's bxriscsi.
bool is_iscsi_server_process(const IscsiInfo &info);

// Sends SIGTERM to pid, a child of this process, then polls it up to three
// times without waiting, 500 ms apart. The last status word (0 when none was
// reaped); *reaped (may be null) tells whether it was.
int stop_child_process(pid_t pid, bool *reaped);

// Sends SIGTERM to the server named by info when is_iscsi_server_process
// says it is still that server, then polls it up to three times without
// waiting, 500 ms apart; a server of this process that has ended already is
// only reaped, and one that ended elsewhere is left without a warning. The
// last status word (0 when none was reaped), or -1 when the process was not
// signalled.
int stop_child_process(pid_t pid, const IscsiInfo &info);

// Starts the server (serverArgs from build_iscsi_server_args), reads its
// port from portPipe, writes the information file, logs the initiator in,
// finds the disk and mounts it read-only on the backup's mount point (the
// file-system type from attrs, may be null). 1 mounted, 0 failed (a started
// server is left for the caller's unmount).
int bbb_iscsi_mount(char *const serverArgs[], const char *backupId, const char *devicePassword,
                    int portPipe[2], attrlist attrs, const IscsiWaits &waits = IscsiWaits());

// Unmounts and removes the mount point, logs the initiator out and stops
// the server named by the information file. 1 done, 0 failed.
int bbb_iscsi_unmount(const char *backupId);

// 1 when the request's backup is mounted on its mount point (an empty
// mount counts), else 0; fills the request's alert on the way.
int bbb_is_mounted(bbb_recover_ctx *ctx);

// The target server's device values of one mount road.
struct bbb_mount_params {
    int localFile; // file device, local access
    int nfsFile;   // file device, NFS access
    int appliance; // the appliance
    int cloud;     // the cloud gateway
    char *host;    // storage host ("-d") (owned), or null
    char *user;    // storage user ("-u") (owned), or null
};

// Fills params (zeroed first; its texts freed with bbb_mount_params_clear)
// from the recover stream's direct-file record (may be null).
void set_bbb_mount_params(bbb_mount_params *params, const drfile_info_t *record);
void bbb_mount_params_clear(bbb_mount_params *params);

// The stored device password of save set ssid (heap, in the media
// database's enciphered form), or null.
char *bbb_get_device_password(mm_handle *mediaHandle, const ssid_t *ssid);

// The mount road of a request by its mode. record: the recover stream's
// direct-file record (may be null); saveContext: the session's (its media
// handle); ss: the save set of the recover entry (its id and attributes).
// Throws errfailure of the error.
void bbb_mount_and_recover(bbb_recover_ctx *ctx, const drfile_info_t *record, bxr_sc *saveContext,
                           const ss_t *ss);

// The waits the mount road hands to the iSCSI client; tests shorten them.
void bbb_set_iscsi_waits(const IscsiWaits &waits);
