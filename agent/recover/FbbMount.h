// The mount and unmount of a file-based backup: a mount copies the backup's
// metadata database from the data target to a read-only local mount file
// that a browse service opens; an unmount deletes that file.
//
// The mount file is <tmp folder>/FBB/<folder name>/<file name>. The folder
// name comes from the caller and names a host, so only letters, digits, '-'
// and '.' (never "..") are taken; the file name is the backup identifier
// (decimal in the Oruvel layout), checked as the data-target paths check it.
// Both are refused otherwise: an unmount deletes the file it names.
//
// Runs on the main thread, like the data-target connection it uses.
#pragma once

#include "agent/backup/main/ErrorAlert.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "quillet/base/ustring.h"

// The modes of mount_file_backup.
enum { FBB_MOUNT = 0, FBB_UNMOUNT = 1 };

// Mounts (mode 0) or unmounts (mode 1) backupId. attributes replace the
// recover attributes (a copy). For a mount, a non-empty *mountPath names the
// mount folder, and on a successful copy *mountPath gets the mount file's
// path. Failures fill alert. With closeConnection the data-target connection
// is closed before returning (but not when the tmp folder is unknown).
// Throws errfailure of the failure.
void mount_file_backup(attrlist attributes, const char *backupId, const char *folderName, int mode,
                       const char *assetName, ustring *mountPath, ErrorAlert *alert, bool closeConnection);

// Whether name may name a mount folder: a host name of letters, digits,
// '-' and '.', not empty and without "..".
bool valid_mount_folder_name(const char *name);
