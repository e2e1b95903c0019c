/*
** The mount-table lookup of a recover destination: whether a path is the
** mount point or the device of a local file system, and its partner.
*/
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/*
** Looks path up in the mounted table (kp_mount_mtab_path), entries in table
** order, passing over those that are not local file systems: an entry whose
** mount point equals path (case ignored) gives *outDevice = its device and
** *outMountPoint = path; else one whose device equals path gives *outDevice
** = path and *outMountPoint = its mount point. Both outputs are new heap
** texts the caller frees with free; with no match, or when the table cannot
** be read, they are left as they were.
*/
void find_mount_entry(const char *path, char **outDevice, char **outMountPoint);

#ifdef __cplusplus
}
#endif
