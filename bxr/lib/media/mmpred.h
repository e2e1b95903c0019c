/*
** Predicates over the backup server's pools, groups, devices, jukeboxes and
** volumes for clone, label and recover operations, with the media-type sets
** and the rules for mirror (read-only companion) device and volume names.
*/
#pragma once

#include "bxr/lib/media/cloneflags.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/resdb/resdb.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stddef.h>
#include <stdint.h>

#define MMPRED_NOLIMIT 0x7ffffff /* "no limit" of the queries below */
#define MMPRED_MTYPE_MAX 64      /* buffer of is_device_defined's media type */

/* ---- media types and names ---- */

/* 1 for "adv_file", "Dovrel", "Nimbrel", "ZQ Cloud Tier", "objstr", "ambrisol" (any case); else 0. */
int is_disk_mtype(const char *mtype);
/* is_disk_mtype or "file" (any case). */
int is_disk_or_file_mtype(const char *mtype);
/* 1 when a is a prefix of b without regard to case (either null: 0). */
int islike(const char *a, const char *b);
/* 1 for a device path whose last component is "_AF_readonly" or "_OS_readonly". */
int is_mirror_device(const char *path);
/* For a mirror device path: cuts it before its last separator and returns that position; else null. */
char *strip_mirrordevice_suffix(char *path);
/* 1 when the text after the last full stop of name is exactly "RO". */
int is_mirror_volume(const char *name);
/* 1 for the media type "Velmora COS" exactly. */
int is_cloud_backup(const char *mtype);
/*
** 1 for "~N~..." with N a decimal number above 0 that fits 64 bits; *number
** (may be null) receives N, or 0 for any other name.
*/
int is_temporary_volume(const char *name, int64_t *number);
/* 1 for "host:/path" whose first slash directly follows the first colon and is not doubled. */
int is_nfs_path(const char *path);
/* Null, or 74940 for a missing, empty or blank-led path, 74941 for one with a backslash. Caller frees. */
errinfo *valid_zq_disk_path(const char *path);
/*
** The companion volume name of vol (on a disk media type) into buf: N.RO
** for a writable N (mirror 0) unless clone (may be null) is a mirror clone,
** N for N.RO (mirror 1). 0 for a missing record, buffer or name, a non-disk
** type, a name that does not fit, or a mirror without the ".RO" ending.
*/
int get_companion_volname(const vol_t *vol, const ssclone_t *clone, char *buf, size_t size, int *mirror);
/*
** 1 for a block-based save set (attribute list al; null: 0). *vhdx (may be
** null) becomes 1 with "*VHDX_PATH", 0 with "*VHD_PATH", else is unchanged.
*/
int is_bbb_saveset(attrlist al, int *vhdx);
/*
** 1 when the jukebox resource (attributes jb) shows a volume loaded in
** device (null: in any device); *volname (may be null) then points at that
** value in jb.
*/
int is_device_loaded(attrlist jb, const char *device, const char **volname);
/* 1 when ".disable_synthetic_full" exists in the debug folder; decided once per process. */
int is_synthetic_full_disabled(void);

/* ---- pools and groups (errors: caller frees) ---- */

/* Null when pool exists (exact name); 31975 when check is 1 and it is disabled; 31974 when none. */
errinfo *is_valid_pool(resdb *db, const char *pool, int check);
/* *name = a heap copy of the stored name of the pool named so in any case; 31974 when none. */
errinfo *get_valid_pool(resdb *db, const char *pool, char **name);
/* As is_valid_pool for groups: 3995 disabled, 31978 none. */
errinfo *is_valid_group(resdb *db, const char *group, int check);
/* As get_valid_pool for groups: 31978 when none. */
errinfo *get_valid_group(resdb *db, const char *group, char **name);
/* 1 when the pool's "auto media verify" is "Yes". */
int is_pool_auto_verify(resdb *db, const char *pool);
/* 1 when the pool's "Recycle to other pools" is exactly "Yes". */
int is_recycle_to_other_pools(resdb *db, const char *pool);
/* 1 when the pool's "Recycle from other pools" is exactly "Yes". */
int is_recycle_from_other_pools(resdb *db, const char *pool);
/* 1 when device may not be used with pool (see the pool's "devices"). */
int is_not_allowed(resdb *db, const char *device, const char *pool);
/*
** 1 when the pool's "media type required" is "Dovrel"; the first call with
** db or server decides for the whole process. db null: server's database.
*/
int is_zq_pool(resdb *db, const char *pool, const char *server);
/* *type = a heap copy of the pool's first "pool type" (unchanged without one); 130113, 130114 or the query
 * error. */
errinfo *get_pool_type(resdb *db, const char *pool, const char *server, char **type);
/* Null when the pool has exactly one "ambrisol" device with one volume name; else 137143 to 137146. */
errinfo *is_valid_pool_for_ambrisol_ops(resdb *db, const char *server, const char *pool);

/* ---- devices ---- */

/* 1 when a device of the local host's server shows volname (exact); 0 also on a query error. */
int is_mounted(const char *volname);
/* 1 "Yes", 0 "No", 2 any other value; 1 when there is no device or value, or on a query error (printed). */
int get_device_enabled(resdb *db, const char *device);
/* " " for 1, the localised "disabled" for 0, "service mode" for any other (a literal buffer). */
const char *device_enabled_to_str(int state);
/* 1 when one of the devices (value list) is read only. */
int is_anydev_readonly(resdb *db, vallist devices);
/* 1 when device is read only. */
int is_device_readonly(resdb *db, const char *device);
/* 1 when device exists; mtype (may be null, MMPRED_MTYPE_MAX bytes) receives its media type. */
int is_device_defined(resdb *db, const char *device, char *mtype);
/* 1 when device's "media family" is "cloud" (any case). */
int is_cloud_device(resdb *db, const char *device);
/* 1 when a jukebox lists device among its "devices". */
int is_jb_device(resdb *db, const char *device);
/* 1 busy, 0 idle: device, or every device sharing its hardware id (hwid may be null or empty). */
int is_instance_busy(resdb *db, const char *device, const char *hwid);
/* The label check "Verify label" on device: *label = heap copy of its "volume label" (unchanged without one).
 */
errinfo *is_bq_tape(resdb *db, const char *device, char **label);
/* Null, 86794, 86795 or 86796: whether mtype is a "media type" the device type offers. */
errinfo *is_valid_media_type(resdb *db, const char *mtype);
