/*
** What the files of libzqp share: the process-wide state with its resolved
** function slots, the trace tests, and the minimal directory calls that the
** file operations and the connection tables need.
*/
#pragma once

#include "bxr/lib/storage/libzqp.h"
#include "liblocal/debug.h"
#include "platform/quoralink/quoralink.h"

#include <stdint.h>

/* Every function slot, in one list: X(name). */
#define ZQCL_SLOTS(X)                                                                                        \
    X(zqp_errstr)                                                                                            \
    X(zqp_get_version)                                                                                       \
    X(zqp_init)                                                                                              \
    X(zqp_shutdown)                                                                                          \
    X(zqp_instance_create)                                                                                   \
    X(zqp_instance_destroy)                                                                                  \
    X(zqp_log_init) X(zqp_disconnect) X(zqp_open_file) X(zqp_open_file_ext) X(zqp_close_file) X(zqp_read) X( \
        zqp_write) X(zqp_fstat) X(zqp_stat) X(zqp_unlink) X(zqp_mkdir) X(zqp_close_dir) X(zqp_open_dir)      \
        X(zqp_readdir) X(zqp_access) X(zqp_clone) X(zqp_event_init) X(zqp_connect_with_user_pwd) X(          \
            zqp_comp_stat) X(zqp_create_storage_unit) X(zqp_delete_storage_unit) X(zqp_utime) X(zqp_fchmod)  \
            X(zqp_get_active_write_stats) X(zqp_rename) X(zqp_link) X(zqp_statfs) X(zqp_fsync) X(            \
                zqp_ftruncate) X(zqp_rmdir) X(zqp_rewinddir) X(zqp_telldir) X(zqp_seekdir)                   \
                X(zqp_filecopy_start) X(zqp_filecopy_stop) X(zqp_filecopy_status) X(zqp_exception_init) X(   \
                    zqp_get_storage_units_list) X(zqp_get_stream_counts) X(zqp_get_system_info)              \
                    X(zqp_get_storage_unit_info) X(zqp_zqos_compatible) X(zqp_fstat64) X(zqp_stat64) X(      \
                        zqp_synthesize_file) X(zqp_checksum_file) X(zqp_checksum_alloc) X(zqp_checksum_init) \
                        X(zqp_checksum_update) X(zqp_checksum_combine) X(zqp_checksum_final) X(              \
                            zqp_checksum_free) X(zqp_checksum_buf) X(zqp_log_to_zqos) X(zqp_get_error_info)  \
                            X(zqp_rmdir_rf) X(zqp_get_storage_unit_stream_counts) X(zqp_filecopy_synth_info) \
                                X(zqp_connect_with_config) X(zqp_get_zfc_server_name)                        \
                                    X(zqp_open_remote_file) X(zqp_unlink_remote_file) X(zqp_get_capability)  \
                                        X(zqp_filecopy_record_replica) X(zqp_get_file_segment_type)          \
                                            X(zqp_set_retention_time) X(zqp_get_retention_info)              \
                                                X(zqp_filecopy_region_start) X(zqp_mark_for_tier_movement)   \
                                                    X(zqp_move_to_tier_start) X(zqp_move_to_tier_stop)       \
                                                        X(zqp_move_to_tier_status) X(zqp_clone_with_flags)   \
                                                            X(zqp_get_file_storage_tier_location)            \
                                                                X(zqp_get_file_xattr_by_pathname)            \
                                                                    X(zqp_set_file_xattr_by_pathname)        \
                                                                        X(zqp_set_log_path)                  \
                                                                            X(zqp_set_log_path_ext)

/* The process-wide state of the wrapper. */
typedef struct libzqp_state {
    void *handle;           /* the library, or null */
    int instance;           /* -1 when none */
    int64_t zqp_init_calls; /* users not yet finished */
    int obj;                /* 1: the object variant is loaded */
    pid_t create_pid;       /* the process that created the instance */
#define ZQCL_SLOT_MEMBER(n) decltype(&::n) n;
    struct {
        ZQCL_SLOTS(ZQCL_SLOT_MEMBER)
    } fn; /* resolved functions, null when not resolved */
#undef ZQCL_SLOT_MEMBER
} libzqp_state;

extern libzqp_state libzqp;

/* Debug level at least n, or one of bits set in KpTrace. */
static inline bool zqcl_dbg(int n, int bits)
{
    return Debug >= n || (KpTrace & bits) != 0;
}

/* The error text of err, newly allocated (the caller frees it). */
char *zqcl_errtext(int err);
/* A path record with an empty storage unit. */
static inline zqp_path_t zqcl_path(const char *p)
{
    zqp_path_t r = {"", p};
    return r;
}
/* The failure message of an operation: form's last two arguments are err and its text; the mapped code. */
errinfo *zqcl_fail(int msgid, const char *form, int err, const char *a1, const char *a2);
/* The message of an operation without an instance (code 10022 unless given). */
errinfo *zqcl_uninit(int msgid, int code, const char *form, const char *a1, const char *a2);

/* Sleeps ms milliseconds through the pause hook of bq_zqcl_set_sleep_hook. */
unsigned int zqcl_pause(unsigned int ms);

/* The address family QUORALINK_IP_FAMILY_MODE selects (51 when unset or unknown). */
int zqcl_ip_family_from_env(void);
/* The encryption flag and strength from ENCRYPT_USING_DEFAULT_VALUES and ENCRYPTION_STRENGTH. */
void zqcl_encryption_from_env(uint8_t *flag, int *strength);
