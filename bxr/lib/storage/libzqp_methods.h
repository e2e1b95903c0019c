/*
** The appliance client library's entry points as one table of function
** pointers, and the one loader that fills such a table. A program that links
** the library sets its linked entries as the local implementation
** (zqp_methods_set_linked: the engine does, zqrmgr/zqplibrary.cpp); a start
** of the library then takes those. In a program that does not link it, and
** for the object variant, which no program links, the loader opens the
** library by name and resolves each entry with dlsym. The storage access
** layer (libzqp) and the engine's cloud sessions (zqrmgr) load through it.
*/
#pragma once

#include "platform/quoralink/quoralink.h"

#include <stddef.h>

struct errinfo;

/* Groups of entries, as the loader resolves them. */
#define ZQP_G_ALL 1    /* required of every library, the object variant too */
#define ZQP_G_FULL 2   /* required of the full library */
#define ZQP_G_ENGINE 3 /* further calls of the engine: linked, or taken where the object variant has them */
#define ZQP_G_OBJECT 4 /* the object variant's log calls: resolved by name when asked */
/* Any other group is a library version (2311 is 2.3.1.1 and later): resolved all when the version
   reaches it. */

/* Every entry, in one list: X(name, group); within a group, in the order a missing one is named. */
#define ZQP_METHODS(X)                                                                                       \
    X(zqp_errstr, ZQP_G_ALL)                                                                                 \
    X(zqp_get_version, ZQP_G_ALL)                                                                            \
    X(zqp_init, ZQP_G_ALL)                                                                                   \
    X(zqp_shutdown, ZQP_G_ALL)                                                                               \
    X(zqp_instance_create, ZQP_G_ALL)                                                                        \
    X(zqp_instance_destroy, ZQP_G_ALL)                                                                       \
    X(zqp_log_init, ZQP_G_ALL)                                                                               \
    X(zqp_disconnect, ZQP_G_ALL)                                                                             \
    X(zqp_open_file, ZQP_G_ALL)                                                                              \
    X(zqp_open_file_ext, ZQP_G_ALL)                                                                          \
    X(zqp_close_file, ZQP_G_ALL)                                                                             \
    X(zqp_read, ZQP_G_ALL)                                                                                   \
    X(zqp_write, ZQP_G_ALL)                                                                                  \
    X(zqp_fstat, ZQP_G_ALL)                                                                                  \
    X(zqp_stat, ZQP_G_ALL)                                                                                   \
    X(zqp_unlink, ZQP_G_ALL)                                                                                 \
    X(zqp_mkdir, ZQP_G_ALL)                                                                                  \
    X(zqp_close_dir, ZQP_G_ALL)                                                                              \
    X(zqp_open_dir, ZQP_G_ALL)                                                                               \
    X(zqp_readdir, ZQP_G_ALL)                                                                                \
    X(zqp_access, ZQP_G_ALL)                                                                                 \
    X(zqp_clone, ZQP_G_ALL)                                                                                  \
    X(zqp_event_init, ZQP_G_FULL)                                                                            \
    X(zqp_connect_with_user_pwd, ZQP_G_FULL)                                                                 \
    X(zqp_comp_stat, ZQP_G_FULL)                                                                             \
    X(zqp_create_storage_unit, ZQP_G_FULL)                                                                   \
    X(zqp_delete_storage_unit, ZQP_G_FULL)                                                                   \
    X(zqp_utime, ZQP_G_FULL)                                                                                 \
    X(zqp_fchmod, ZQP_G_FULL)                                                                                \
    X(zqp_get_active_write_stats, ZQP_G_FULL)                                                                \
    X(zqp_rename, ZQP_G_FULL)                                                                                \
    X(zqp_link, ZQP_G_FULL)                                                                                  \
    X(zqp_statfs, ZQP_G_FULL)                                                                                \
    X(zqp_fsync, ZQP_G_FULL)                                                                                 \
    X(zqp_ftruncate, ZQP_G_FULL)                                                                             \
    X(zqp_rmdir, ZQP_G_FULL)                                                                                 \
    X(zqp_rewinddir, ZQP_G_FULL)                                                                             \
    X(zqp_telldir, ZQP_G_FULL)                                                                               \
    X(zqp_seekdir, ZQP_G_FULL)                                                                               \
    X(zqp_filecopy_start, ZQP_G_FULL)                                                                        \
    X(zqp_filecopy_stop, ZQP_G_FULL)                                                                         \
    X(zqp_filecopy_status, ZQP_G_FULL)                                                                       \
    X(zqp_exception_init, 2222)                                                                              \
    X(zqp_get_storage_units_list, 2311)                                                                      \
    X(zqp_get_stream_counts, 2311)                                                                           \
    X(zqp_get_system_info, 2311)                                                                             \
    X(zqp_get_storage_unit_info, 2500)                                                                       \
    X(zqp_zqos_compatible, 2500)                                                                             \
    X(zqp_fstat64, 2500)                                                                                     \
    X(zqp_stat64, 2500)                                                                                      \
    X(zqp_synthesize_file, 2500)                                                                             \
    X(zqp_checksum_file, 2500)                                                                               \
    X(zqp_checksum_alloc, 2500)                                                                              \
    X(zqp_checksum_init, 2500)                                                                               \
    X(zqp_checksum_update, 2500)                                                                             \
    X(zqp_checksum_combine, 2500)                                                                            \
    X(zqp_checksum_final, 2500)                                                                              \
    X(zqp_checksum_free, 2500)                                                                               \
    X(zqp_checksum_buf, 2500)                                                                                \
    X(zqp_log_to_zqos, 2500)                                                                                 \
    X(zqp_get_error_info, 2600)                                                                              \
    X(zqp_rmdir_rf, 2600)                                                                                    \
    X(zqp_get_storage_unit_stream_counts, 3000)                                                              \
    X(zqp_filecopy_synth_info, 3000)                                                                         \
    X(zqp_connect_with_config, 3000)                                                                         \
    X(zqp_get_zfc_server_name, 3000)                                                                         \
    X(zqp_open_remote_file, 3000)                                                                            \
    X(zqp_unlink_remote_file, 3000)                                                                          \
    X(zqp_get_capability, 3000)                                                                              \
    X(zqp_filecopy_record_replica, 3000)                                                                     \
    X(zqp_get_file_segment_type, 3200)                                                                       \
    X(zqp_set_retention_time, 3200)                                                                          \
    X(zqp_get_retention_info, 3200)                                                                          \
    X(zqp_filecopy_region_start, 3300)                                                                       \
    X(zqp_mark_for_tier_movement, 3300)                                                                      \
    X(zqp_move_to_tier_start, 3300)                                                                          \
    X(zqp_move_to_tier_stop, 3300)                                                                           \
    X(zqp_move_to_tier_status, 3300)                                                                         \
    X(zqp_clone_with_flags, 3300)                                                                            \
    X(zqp_get_file_storage_tier_location, 3300)                                                              \
    X(zqp_get_file_xattr_by_pathname, 3430)                                                                  \
    X(zqp_set_file_xattr_by_pathname, 3430)                                                                  \
    X(zqp_set_log_path, ZQP_G_OBJECT)                                                                        \
    X(zqp_set_log_path_ext, ZQP_G_OBJECT)                                                                    \
    X(zqp_clone_start, ZQP_G_ENGINE)                                                                         \
    X(zqp_clone_status, ZQP_G_ENGINE)                                                                        \
    X(zqp_extend_token, ZQP_G_ENGINE)                                                                        \
    X(zqp_get_active_read_stats, ZQP_G_ENGINE)                                                               \
    X(zqp_get_filecopy_stats, ZQP_G_ENGINE)                                                                  \
    X(zqp_get_ha_info, ZQP_G_ENGINE)                                                                         \
    X(zqp_get_params, ZQP_G_ENGINE)                                                                          \
    X(zqp_get_token, ZQP_G_ENGINE)                                                                           \
    X(zqp_reconnect_cancel, ZQP_G_ENGINE)                                                                    \
    X(zqpi_connect, ZQP_G_ENGINE)                                                                            \
    X(zqp_rename_storage_unit, ZQP_G_ENGINE)                                                                 \
    X(zqp_rmdir_rf_start, ZQP_G_ENGINE)                                                                      \
    X(zqp_rmdir_rf_status, ZQP_G_ENGINE)                                                                     \
    X(zqp_snapshot_create, ZQP_G_ENGINE)                                                                     \
    X(zqp_snapshot_expire, ZQP_G_ENGINE)                                                                     \
    X(zqp_snapshot_list, ZQP_G_ENGINE)                                                                       \
    X(zqp_snapshot_rename, ZQP_G_ENGINE)

/* The table: one function pointer per entry, null where not resolved. */
typedef struct zqp_methods {
#define ZQP_METHOD_MEMBER(n, g) decltype(&::n) n;
    ZQP_METHODS(ZQP_METHOD_MEMBER)
#undef ZQP_METHOD_MEMBER
} zqp_methods;

/* Where a table's entries came from (caller-owned; all zero when nothing is open). */
typedef struct zqp_source {
    void *handle;              /* the library opened by name, or null */
    const zqp_methods *linked; /* the program's linked entries, or null */
} zqp_source;

/*
** The setting that chooses the road: the entries of the library the program
** links (every slot set), or null (the default) to open the library by name.
** Set before any start of the library (the engine sets it before main); the
** table must live as long as the program.
*/
void zqp_methods_set_linked(const zqp_methods *linked);
/* The linked entries set, or null. */
const zqp_methods *zqp_methods_linked(void);

/*
** Fills m with the library lib's entries every library has (ZQP_G_ALL) and,
** unless object, those of the full library (ZQP_G_FULL); the object variant's
** missing rename, time and mode calls answer ZQP_ERR_INVALID. lib is a path,
** or a file name for the loader's search. The full library comes from the
** linked entries when they are set, else, like the object variant, from lib
** opened by name. m and *src are zeroed first. On success *src says where the
** entries came from (a library opened is never unmapped); on failure *src
** and m are all zero, and the message names a second file of a library this
** program has loaded already (207020), the library that did not load
** (103062), or the first missing entry (79242). The caller frees the message.
*/
struct errinfo *zqp_methods_open(const char *lib, int object, zqp_source *src, zqp_methods *m);

/* Takes every entry of group from src into m: null, or 79242 naming the first missing one (the
   group's entries already taken stay). */
struct errinfo *zqp_methods_group(const zqp_source *src, int group, zqp_methods *m);

/* Takes the one entry name from src into m: null, or 79242 naming it; name must be in the list. */
struct errinfo *zqp_methods_entry(const zqp_source *src, const char *name, zqp_methods *m);

/* Takes every entry of m still null that src has, of any group; no message for those it lacks. */
void zqp_methods_rest(const zqp_source *src, zqp_methods *m);

/* Closes what zqp_methods_open opened (a library opened by name stays mapped) and zeroes *src. */
void zqp_methods_close(zqp_source *src);

/* The entry name of m, or null when not taken or not in the list. */
void *zqp_methods_find(const zqp_methods *m, const char *name);
