/*
** Host facts the backup front ends choose save sets by: the table of
** mounted file systems, which of them count as local, the names of special
** save sets, the temporary NFS mount of a "/net/" path, shell-style name
** patterns and two host probes.
*/
#pragma once

#include "liblocal/kp_file.h"

struct errinfo;

/* One file system of the table. */
typedef struct kp_fstab {
    struct kp_fstab *next; /* the following entry, or null */
    kp_mntent ent;         /* device, folder, type, options (heap texts) and the numeric fields */
    char *configured_dir;  /* the configured folder when found mounted elsewhere by device, else null */
} kp_fstab;

/* Runs argv (argv[0] an absolute path) without a shell; null, or the error object of a failure. */
typedef struct errinfo *(*kp_command_runner)(char *const argv[]);

/*
** Where the table and the commands come from. A null member keeps the
** built-in: "/etc/fstab", the host's mounted table (kp_mount_mtab_path), the built-in runner, no cluster,
** "/bin/mount" and "/bin/umount".
*/
typedef struct kp_mount_methods {
    const char *fstab_path;                 /* configured table */
    const char *mtab_path;                  /* mounted table */
    kp_command_runner run_command;          /* runs the mount and unmount commands */
    int (*is_cluster_host)(void);           /* 1 on a cluster node */
    kp_mntent *(*vhost_mntent)(void **cur); /* next mount of the cluster's virtual hosts, or null */
    const char *mount_command;              /* mount program */
    const char *umount_command;             /* unmount program */
} kp_mount_methods;

/*
** Runs argv (argv[0] an absolute path) without a shell and waits for it:
** its standard output (and standard error when with_stderr, else those go
** to "/dev/null") lands in out, at most size - 1 bytes kept and the text
** terminated (out may be null with size 0). *status gets the wait status.
** 0, or -1 with errno when it cannot be started or reaped.
*/
int kp_command_output(char *const argv[], int with_stderr, char *out, size_t size, int *status);

/* Installs methods (copied; the texts must outlive their use), or the built-ins for null. */
void kp_mount_config(const kp_mount_methods *methods);
/*
** The mounted table's path in force, which every reader of the mounts opens:
** the configured one, else "/etc/mtab" where the host has it, else the
** kernel's "/proc/self/mounts".
*/
const char *kp_mount_mtab_path(void);

/*
** The file-system table, built on the first call and kept until donefstab:
** the configured entries mounted now (with the mounted names) followed by
** the mounted entries not configured. Null with *error 20 when the
** configured table cannot be read, 21 for the mounted one; *error 0
** otherwise. error may be null. The caller does not free the list.
*/
kp_fstab *getfstab(int *error);
/* As getfstab. */
kp_fstab *getfstab_allow_overrided(int *error);
/* Releases the kept table; the next getfstab builds it again. */
void donefstab(void);

/* 1 unless the entry's options exclude it or its type is not a local file system. */
int is_local_saveset(const kp_fstab *entry);
/* Always 0. */
int is_mntpt_saveset(const kp_fstab *entry);

/* Save-set name kinds, each 1 or 0 (0 for null). */
int is_ow_saveset(const char *name);
int is_sow_saveset(const char *name);
int is_ossr_saveset(const char *name);
int is_WRF_saveset(const char *name);
int is_snapvss_saveset(const char *name);
int is_windows_saveset(const char *name);
int is_sow_fake_path(const char *path);
/* Always 0. */
int is_qwm_client(void);
/* Always 1; traces once when the write-tracking control device is missing. */
int is_bbb_supported_os(void);
/* Online processors, or -1 when the system reports none. */
int get_num_processors(void);

/*
** Mounts the "/net/server/export" path over NFS on a new folder below
** local_root (named with prefix, the pid and the time). Null and *folder (a
** heap text the caller frees) on success, else an error object (173271 for a
** path outside "/net/", 173272 folder, 173273 mount). *error is set to 0.
** The two unnamed arguments are unused.
*/
struct errinfo *mount_remote_path_prefix(const char *path, void *, void *, const char *local_root,
                                         const char *prefix, int *error, char **folder);
/* mount_remote_path_prefix without prefix. */
struct errinfo *mount_remote_path(const char *path, void *, void *, const char *local_root, int *error,
                                  char **folder);
/* Unmounts folder and removes it. Null, or the error object (173274). */
struct errinfo *unmount_remote_path(const char *folder);

/*
** 1 when name matches the shell-style pattern ('*', '?', "[...]" with '!'
** and ranges, '\' escapes, quotes; neither crosses '/' nor matches a leading
** '.'), 0 when not, -1 when either is null or a quote is left open. A match
** that needs more than about a million steps (stars in a row against a long
** name) counts as no match.
*/
int fmatch(const char *pattern, const char *name);
