/*
** Mount-point directives of a save: every mount point of the mount table
** gets the mount-point module in its parent folder, so that the walker
** hands a folder that is a mount point to that module instead of crossing
** into another file system by itself.
*/
#pragma once

/* The directives of the host's mount table (kp_mount_mtab_path). */
void setup_mntasm(void);
/* The same from the mount table at path (for a test's own table). */
void setup_mntasm_from(const char *path);
