/*
** The mount-table lookup of a recover destination (mountentry.h).
*/
#include "bxr/browser/mountentry.h"

#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_mount.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Trace lines of level 1.
#define trace(...)                                                                                           \
    do {                                                                                                     \
        if (KP_DEBUG_ON(1)) debugprintf(__VA_ARGS__);                                                        \
    } while (0)

// Reads the mounted table from its start and stops at the first local file system that path names,
// by mount point or by device, handing back both names. Each entry gets both comparisons before
// the next is read, so an earlier entry's device match wins over a later entry's mount point
// match. Once opened, the table is closed whether or not anything matched.
void find_mount_entry(const char *path, char **outDevice, char **outMountPoint)
{
    if (path == nullptr) return;
    FILE *table = kp_setmntent(kp_mount_mtab_path(), "r");
    if (table == nullptr) {
        trace("Cannot open the mount table entries for volume points.\n");
        return;
    }
    for (kp_mntent *m = kp_getmntent(table); m != nullptr; m = kp_getmntent(table)) {
        kp_fstab entry = {};
        entry.ent = *m;
        // An entry lacking a name is passed over here, because strcasecmp below needs both texts.
        if (m->mnt_dir == nullptr || m->mnt_fsname == nullptr || m->mnt_type == nullptr ||
            !is_local_saveset(&entry)) {
            trace("Mount point '%s' is not a local save set.\n", m->mnt_dir ? m->mnt_dir : "");
            continue;
        }
        // The output keeps the caller's spelling: /DATA, matched against /data in the table, comes
        // back as /DATA.
        if (strcasecmp(m->mnt_dir, path) == 0) {
            trace("Mount point '%s' is a volume.\n", path);
            trace("Device name for the mount point '%s' is '%s'.\n", path, m->mnt_fsname);
            *outDevice = strdup(m->mnt_fsname);
            *outMountPoint = strdup(path);
            break;
        }
        if (strcasecmp(m->mnt_fsname, path) == 0) {
            trace("Device name '%s' is a valid.\n", path);
            trace("Mount point for the device '%s' is '%s'.\n", path, m->mnt_dir);
            *outDevice = strdup(path);
            *outMountPoint = strdup(m->mnt_dir);
            break;
        }
        trace("Mount point '%s' does not match the save set '%s'.\n", m->mnt_dir, path);
    }
    kp_endmntent(table);
}
