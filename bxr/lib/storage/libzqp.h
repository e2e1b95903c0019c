/*
** libzqp: the storage access layer's wrapper of the appliance client library.
** It takes the library's zqp_* entries by version group into one process-wide
** table through the one loader (libzqp_methods.h: the entries a program links,
** or the library opened by name), creates and counts the library's single
** instance, maps its error numbers to message codes, and offers connections
** and file operations on top. Every operation returns an errinfo (null for
** success) unless its comment says otherwise.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_vallist.h"

#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Library file names. */
#define ZQCL_LIB_NAME "libQuoralink.so"
#define ZQCL_OBJ_LIB_NAME "libQuoralinkObj.so"

/* Error numbers of the library that the wrapper tests by value. */
#define ZQCL_ERR_MORE 5002
#define ZQCL_ERR_END_OF_DIR 5003
#define ZQCL_ERR_NOENT 5004
#define ZQCL_ERR_NOSPACE 5005
#define ZQCL_ERR_NO_INFO 5006
#define ZQCL_ERR_INVALID 5008
#define ZQCL_ERR_BUSY 5009
#define ZQCL_ERR_RPC 5028
#define ZQCL_ERR_ACCESS 5034
#define ZQCL_ERR_SYSCALL 5040
#define ZQCL_ERR_NOT_EMPTY 5043
#define ZQCL_ERR_VERSION 5045
#define ZQCL_ERR_NO_RIGHTS 5075
#define ZQCL_ERR_BAD_LOGIN 5094
#define ZQCL_ERR_QUOTA 5194
#define ZQCL_ERR_STREAM_LIMIT 5519

/* Message number of a connection refused because the storage unit it names does not exist. */
#define ZQCL_MSG_NO_STORAGE_UNIT 188063
/* Message number of a connection refused because no appliance answers to the host's name. */
#define ZQCL_MSG_UNKNOWN_HOST 166407

/* The library version (caller-owned). */
typedef struct zqcl_version {
    uint8_t major;       /* major */
    uint8_t minor;       /* minor */
    uint8_t patch;       /* patch */
    uint8_t engineering; /* engineering */
    char build[32];      /* build text, terminated */
} zqcl_version;

/* Client information handed to instance creation. */
typedef struct zqcl_client_info {
    int type;              /* client type number */
    char description[129]; /* at most 128 characters, terminated */
} zqcl_client_info;

/* True when v is at least a.b.c.d (bytes compared in order). */
int zqcl_version_at_least(const zqcl_version *v, int a, int b, int c, int d);

/* The message code of a library error number: class 29 for 5034, 5040, 5913; else class 1 mapped. */
int zqcl_error_code(int err);

/*
** Loads the library at path (null: "libQuoralink.so"; a path ending in
** "libQuoralinkObj.so" loads the object variant; in a program that links the
** library its linked entries serve for the full library), creates the instance when
** none exists (size <= 0: 16777216) with client_info "<type>|<description>"
** (null or empty: type 6 and the product's own description), and adds a user.
*/
errinfo *bq_zqcl_init_ex(const char *path, int size, const char *client_info);
/* bq_zqcl_init_ex(null, 0, null). */
errinfo *bq_zqcl_init(void);
/*
** Loads the object variant (path null: "libQuoralinkObj.so"), sets its log
** folder (with trace_context: the per-context log, whose name goes to
** *logname as a new text the caller frees) and its log level.
*/
errinfo *bq_zqcl_obj_init(const char *path, int size, const char *client_info, const char *logdir,
                          const char *trace_context, char **logname);
/* Removes one user; the last destroys the instance and shuts the library down; unload 1 closes it. Null. */
errinfo *bq_zqcl_fini_and_unload_lib(int unload);
/* bq_zqcl_fini_and_unload_lib(1). */
errinfo *bq_zqcl_fini(void);
/* Unloads and clears the state without shutting the library down (not for normal use); 0. */
int bq_zqcl_free(void);
/* The library's version into *v. */
errinfo *bq_zqcl_version(zqcl_version *v);
/* The instance, -1 when none. */
int bq_zqcl_get_instance(void);
/* The process that created the instance. */
pid_t bq_zqcl_get_instance_pid(void);
/* 1 when the library (version 2.4.0.2 or later) is safe for several threads; 0 otherwise or unknown. */
int bq_zqcl_is_mtsafe_ex(const char *path, int size, const char *client_info);
/* bq_zqcl_is_mtsafe_ex(null, 0, null). */
int bq_zqcl_is_mtsafe(void);
/* The library's text for err (the detailed last error when available) as a new text the caller frees. */
char *bq_zqcl_get_last_error_info(int err, char **text);
/* The standard library's path: the library folder's "libQuoralink.so" when present, else the bare name. */
const char *zq_get_quoralink_lib(void);
/* The object variant's path the same way ("libQuoralinkObj.so"); chosen once per process. */
const char *zq_get_quoralinkobj_lib(void);
/* Whether the loaded library is the object variant. */
int bq_zqcl_is_obj(void);
/*
** The resolved function name in the table, or null when not resolved (for
** the optional functions of newer library versions). The result is the library's.
*/
void *bq_zqcl_fn(const char *name);

/* ---- connections ---- */

/* The connection configuration the wrapper builds (versions 1, 4 and 6). */
typedef struct zqcl_connect_config {
    int version;           /* 1, 4 or 6 */
    char user[32];         /* at most 31 characters */
    char password[64];     /* at most 63 characters; cleared after the connect */
    char storage_unit[51]; /* at most 50 characters */
    char cert[1025];       /* version 6 */
    uint8_t encrypt;       /* encryption requested */
    int strength;          /* encryption strength */
    int auth_mode;         /* 3 for versions 1 and 4, 1 for version 6 */
    int ip_family;         /* 1, 2, 16, 32 or 51 */
    int verify_peer;       /* version 6: verify the appliance's certificate (default 1) */
    char peer_name[256];   /* version 6: the name the certificate must carry (the dialled host) */
} zqcl_connect_config;

/* The object-storage configuration (texts the caller keeps). */
typedef struct zqcl_proxy {
    const char *host, *port, *user, *password, *scheme, *cert; /* proxy settings */
} zqcl_proxy;
typedef struct zqcl_object_config {
    const char *endpoint, *provider, *region, *bucket, *storage_class, *user, *password, *cert;
    const char *base_path, *target_path, *temp_folder;
    uint8_t flag;            /* the settings' flag */
    const zqcl_proxy *proxy; /* or null */
    const char *credential;  /* Azure provider */
} zqcl_object_config;
/* The result record of an object connect: its first member receives the descriptor. */
typedef struct zqcl_object_conn {
    int cd; /* connection descriptor */
} zqcl_object_conn;

/* A compatibility check run on a new connection. */
typedef errinfo *(*zqcl_compat_check)(int cd);

errinfo *bq_zqcl_connect_ex_secure(int *cd, const char *host, const char *user, const char *password,
                                   const char *storage_unit, const char *cert, zqcl_compat_check check);
errinfo *bq_zqcl_connect_config_with_cert(int *cd, const char *host, const char *user, const char *password,
                                          const char *storage_unit, const char *cert);
errinfo *bq_zqcl_connect_config(int *cd, const char *host, const char *user, const char *password,
                                const char *storage_unit);
errinfo *bq_zqcl_connect_ex(int *cd, const char *host, const char *user, const char *password,
                            const char *storage_unit, zqcl_compat_check check);
errinfo *bq_zqcl_connect(int *cd, const char *host, const char *user, const char *password);
/* Connects with cfg (its password is cleared afterwards) and runs check (null: bq_zqcl_zqos_compatible). */
errinfo *bq_zqcl_connect_with_config_ex(int *cd, const char *host, zqcl_connect_config *cfg,
                                        zqcl_compat_check check);
errinfo *bq_zqcl_connect_with_config(int *cd, const char *host, zqcl_connect_config *cfg);
errinfo *bq_zqcl_connect_object_config(zqcl_object_conn *result, const char *host,
                                       const zqcl_object_config *oc);
/* User and password only, no check (testing and debugging). */
errinfo *bq_zqcl_connect_test_debug(int *cd, const char *host, const char *user, const char *password);
errinfo *bq_zqcl_disconnect(int cd);
/* The default compatibility check between the library and the appliance's OS. */
errinfo *bq_zqcl_zqos_compatible(int cd);

/* ---- file operations (paths start with the storage unit) ---- */

/* Tag kinds. */
#define ZQCL_TAG_NUMERIC 32
#define ZQCL_TAG_STRING 64
#define ZQCL_TAG_APPEND 128

errinfo *bq_zqcl_open_ex_with_iflags(int cd, const char *path, int flags, mode_t mode, int *fd, int iflags,
                                     const char *tag, int tag_kind);
errinfo *bq_zqcl_open(int cd, const char *path, int flags, mode_t mode, int *fd);
errinfo *bq_zqcl_open_ex(int cd, const char *path, int flags, mode_t mode, int *fd);
errinfo *bq_zqcl_close(int fd);
/* Reads count bytes at offset; *done the bytes read. */
errinfo *bq_zqcl_read(int fd, void *buf, uint64_t count, uint64_t offset, uint64_t *done);
/* Reads the vector at offset in pieces of 256 KiB, adding to *total (set by the caller). */
errinfo *bq_zqcl_readv(int fd, const struct iovec *iov, int n, int stop_short, uint64_t offset,
                       uint64_t *total);
errinfo *bq_zqcl_write(int fd, const void *buf, uint64_t count, uint64_t offset, uint64_t *done);
/* Writes the vector at offset in pieces of 1 MiB; *total the bytes written. */
errinfo *bq_zqcl_writev(int fd, const struct iovec *iov, int n, uint64_t offset, uint64_t *total);
errinfo *bq_zqcl_fstat(int fd, kpstat *st);
errinfo *bq_zqcl_stat(int cd, const char *path, kpstat *st);
errinfo *bq_zqcl_fsync(int fd);
errinfo *bq_zqcl_ftruncate(int fd, uint64_t size);
errinfo *bq_zqcl_unlink(int cd, const char *path);
/*
** Stats path, then removes it (a directory with rmdir). missing_ok makes a
** missing path (5004) success; any other failed status is 107489.
*/
errinfo *bq_zqcl_stat_unlink(int cd, const char *path, kpstat *st, int missing_ok);
errinfo *bq_zqcl_link(int cd, const char *existing, const char *newpath);
/* Renames; a directory refused with 5034 is cloned to the new place and the old tree removed. */
errinfo *bq_zqcl_rename(int cd, const char *from, const char *to);
errinfo *bq_zqcl_chmod(int cd, const char *path, mode_t mode);
errinfo *bq_zqcl_fchmod(int fd, mode_t mode);
/* Access and modification times, seconds. */
typedef struct zqcl_utimes {
    int64_t atime; /* access time */
    int64_t mtime; /* modification time */
} zqcl_utimes;
errinfo *bq_zqcl_utime(int cd, const char *path, const zqcl_utimes *times);
errinfo *bq_zqcl_access(int cd, const char *path, int mode);
/* Six counters of the open file's writes. */
errinfo *bq_zqcl_write_stat(int fd, uint64_t stats[6]);
/* Five counters of the open file's compression. */
errinfo *bq_zqcl_comp_stats(int fd, uint64_t stats[5]);
/* Copies a library status record into a kpstat. */
void zqcl_copy_stat(kpstat *out, const void *zqp_stat_record);

/* ---- directories and path trees ---- */

/* Longest entry name a directory read returns, plus the terminator. */
#define ZQCL_NAME_MAX 12288

/* One directory entry (caller-owned; cleared by each read). */
typedef struct zqcl_dirent {
    uint64_t d_ino;             /* inode number (the library's 32 bits, sign-widened) */
    uint64_t d_off;             /* position after this entry (sign-widened) */
    uint16_t d_namlen;          /* length of d_name */
    uint8_t d_type;             /* DT_* type */
    char d_name[ZQCL_NAME_MAX]; /* name, terminated, at most 12287 characters */
} zqcl_dirent;

/* A directory stream: the library's non-zero handle. */
typedef uint32_t zqcl_dir;

errinfo *bq_zqcl_mkdir(int cd, const char *path, mode_t mode);
/* Creates path and every missing folder above it; an existing folder path succeeds. */
errinfo *bq_zqcl_mkdirpath(int cd, const char *path, mode_t mode);
errinfo *bq_zqcl_rmdir(int cd, const char *path);
/* recursive: removes with contents; else an empty folder only, *not_empty (may be null) 1 on 5043. */
errinfo *bq_zqcl_rmdir_rf(int cd, const char *path, int recursive, int *not_empty);
/* Removes path: a file, or a folder tree walked entry by entry. */
errinfo *bq_zqcl_remove_path(int cd, const char *path);
/* Opens a directory stream into *dir (0 on failure); close with bq_zqcl_closedir. */
errinfo *bq_zqcl_opendir(int cd, const char *path, zqcl_dir *dir);
/* The next entry into *entry; *end 1 (and success) past the last one. */
errinfo *bq_zqcl_readdir(zqcl_dir dir, zqcl_dirent *entry, int *end);
errinfo *bq_zqcl_closedir(zqcl_dir dir);
errinfo *bq_zqcl_rewinddir(zqcl_dir dir);
errinfo *bq_zqcl_seekdir(zqcl_dir dir, int64_t position);
/* *position set to 0 first. */
errinfo *bq_zqcl_telldir(zqcl_dir dir, int64_t *position);
/* Bytes of path: a file's size, or the sizes of everything below a folder. */
errinfo *bq_zqcl_diskusage(int cd, const char *path, uint64_t *total);
/* The connection's file-system statistics (unknown members 0). */
errinfo *bq_zqcl_statfs(int cd, kpstatvfs *out);
/* Writes dir + '/' + name into buf (size bytes, cut and terminated); returns the length needed. */
int bq_zqcl_build_full_path(const char *dir, const char *name, char *buf, size_t size);
/* True for the names every tree walk skips: ".", ".." and names that begin with "..". */
int zqcl_skip_name(const char *name);

/* ---- storage units, versions and capabilities ---- */

/* Stream counts of the appliance: the library's 18 counters in [0..8] and [10..18]; [9] is 0. */
typedef struct zqcl_stream_counts {
    uint32_t v[19]; /* counters */
} zqcl_stream_counts;

/* System information (the library's 224-byte record). */
typedef struct zqcl_system_info {
    uint64_t total_bytes;        /* capacity */
    uint64_t used_bytes;         /* used */
    uint64_t available_bytes;    /* available */
    uint64_t used_logical_bytes; /* logical bytes used */
    char model[64];              /* model */
    char serial[64];             /* serial number */
    char os_version[64];         /* "Dovrel OS %d.%d.%d.%d-%d" */
} zqcl_system_info;

/* Stream counts of one storage unit. */
typedef struct zqcl_su_stream_counts {
    int32_t active_write, active_read, active_repl_dst, active_repl_src; /* active streams */
    int32_t soft_write, soft_read, soft_repl, soft_combined;             /* soft limits */
    int32_t hard_write, hard_read, hard_repl, hard_combined;             /* hard limits */
} zqcl_su_stream_counts;

/* Storage-unit information: four texts the library owns (valid until the thread's next call). */
typedef struct zqcl_su_info {
    const char *name, *status, *tier, *created; /* filled by the library */
} zqcl_su_info;

/* A counted buffer the wrapper allocates; the caller frees data. */
typedef struct zqcl_buffer {
    uint64_t length; /* bytes in data */
    char *data;      /* heap bytes, or null */
} zqcl_buffer;

/* Sorted names of the storage units into *list (null when none); the caller frees it. */
errinfo *bq_zqcl_get_storage_units(int cd, vallist *list);
errinfo *bq_zqcl_get_stream_counts(int cd, zqcl_stream_counts *counts);
errinfo *bq_zqcl_get_system_info(int cd, zqcl_system_info *info);
errinfo *bq_zqcl_get_su_stream_counts(int cd, const char *storage_unit, zqcl_su_stream_counts *counts);
errinfo *bq_zqcl_get_su_info(int cd, const char *storage_unit, zqcl_su_info *info);
/* The Fibre Channel server name into *name (data allocated here). */
errinfo *bq_zqcl_get_zfc_name(int cd, zqcl_buffer *name);
/* The capability word, masked with 0x1600b3b (0 after a failure). */
errinfo *bq_zqcl_get_capability(int cd, uint32_t *capability);
errinfo *bq_zqcl_create_storage_unit(int cd, const char *name, const char *options);
errinfo *bq_zqcl_delete_storage_unit(int cd, const char *name, const char *options);
/* Appends text to the appliance's own log. */
errinfo *bq_zqcl_log_to_zqos(int cd, const char *text);
/* The appliance OS version; returns the number of fields read (0 on any failure). */
int bq_zqcl_get_zqos_version(int cd, int *major, int *minor, int *patch, int *engineering, int *build);
/* Succeeds when the library is at least version text ("a.b.c.d", missing fields 0). */
errinfo *bq_zqcl_min_version(const char *version);
/* As bq_zqcl_min_version, answering through *ok instead of a message. */
errinfo *bq_zqcl_min_version_v2(const char *version, int *ok);
/* Succeeds when the appliance OS is at least major.minor.0.0. */
errinfo *bq_zqcl_min_zqos_version(int cd, int major, int minor);
errinfo *bq_zqcl_min_zqos_version_v2(int cd, int major, int minor, int *ok);
/* *ok 1 when library (3.3) and appliance (6.0) both serve the cloud tier. */
errinfo *bq_zqcl_is_zqct_capable(int cd, int *ok);
/* Succeeds when library (3.2) and appliance (5.7) serve file-system snapshots. */
errinfo *bq_zqcl_is_fss_capable(int cd);
/* Always *ok 0. */
errinfo *bq_zqcl_is_zqct_recall_throw_overflow_error_capable(int cd, int *ok);
/* Succeeds when the appliance serves secure multi-tenancy (OS above 5.4). */
errinfo *bq_zqcl_is_smt_capable(int cd);
/* 1 when virtual synthetic replication works from src to dst, else 0. */
int bq_zqcl_is_vsr_capable(int src, int dst);

/* ---- appliance-side copies, clones and synthesis ---- */

/* One extent of a synthesis: a source range and a value passed on. */
typedef struct zqcl_extent {
    uint64_t offset; /* source offset */
    uint64_t length; /* bytes */
    uint32_t value;  /* passed on unchanged (the range's checksum or 0) */
} zqcl_extent;
#define ZQCL_SYNTH_MAX_EXTENTS 64

/* One file of a group copy (caller-owned). */
typedef struct zqcl_gcopy_entry {
    const char *src_path; /* source path */
    const char *dst_path; /* destination path on the remote host */
    int src_fd;           /* source descriptor, -1 when not open */
    int dst_fd;           /* destination descriptor, -1 when not open */
    kpstat src_stat;      /* source status */
    uint64_t copied;      /* bytes copied */
    uint32_t flags;       /* ZQCL_GCOPY_* */
    errinfo *error;       /* the entry's failure, or null (the caller frees it) */
} zqcl_gcopy_entry;
#define ZQCL_GCOPY_OPENING 0x1
#define ZQCL_GCOPY_SRC_OPEN 0x2
#define ZQCL_GCOPY_DST_OPEN 0x4
#define ZQCL_GCOPY_STATTED 0x8
#define ZQCL_GCOPY_STARTED 0x10
#define ZQCL_GCOPY_STOPPED 0x20
#define ZQCL_GCOPY_NO_PATH 0x100
#define ZQCL_GCOPY_SRC_FAIL 0x200
#define ZQCL_GCOPY_DST_FAIL 0x400
#define ZQCL_GCOPY_STAT_FAIL 0x800
#define ZQCL_GCOPY_START_FAIL 0x1000
#define ZQCL_GCOPY_STATUS_FAIL 0x2000

errinfo *bq_zqcl_filecopy_start(int src_fd, int dst_fd, const char *remote_host);
errinfo *bq_zqcl_filecopy_region_start(int src_fd, uint64_t offset, uint64_t length, int dst_fd,
                                       uint64_t value, const char *remote_host);
errinfo *bq_zqcl_filecopy_stop(int first, int dst_fd);
/* *done (set to 0 first) the bytes of the window the copy holds. */
errinfo *bq_zqcl_filecopy_status(int src_fd, int dst_fd, uint64_t offset, uint64_t length, uint64_t *done);
/* Opens path on remote_host; *fd gets the library's descriptor even on failure. */
errinfo *bq_zqcl_open_remote(int cd, const char *remote_host, const char *path, int flags, mode_t mode,
                             int *fd);
errinfo *bq_zqcl_unlink_remote(int cd, const char *remote_host, const char *path);
errinfo *bq_zqcl_clone(int cd, const char *src, const char *dst, uint8_t flag);
errinfo *bq_zqcl_clone_with_flags(int cd, const char *src, const char *dst, uint32_t flags, uint64_t value);
errinfo *bq_zqcl_filecopy_record_replica(int cd, const char *src, const char *dst, const char *dest_host,
                                         uint64_t unused1, uint64_t unused2);
/* The three outputs are stored even after a failure. */
errinfo *bq_zqcl_filecopy_synth_info(int cd, const char *dest_host, const char *path, uint8_t *use,
                                     uint64_t *base_count, uint64_t *usable_mask);
/*
** Synthesises into dst_fd at target_offset from count extents of src_fd;
** *total_length is the expected length in, the written length out on success
** and after a short write (136748).
*/
errinfo *bq_zqcl_synthesize_file(int src_fd, int dst_fd, uint64_t target_offset, int flag, int count,
                                 const zqcl_extent *extents, int checksum_type, uint64_t *total_length);
/* The appliance's checksum of path into buffer (length bytes); *kind in and out. */
errinfo *bq_zqcl_checksum_file(int cd, const char *path, void *buffer, uint32_t *kind, uint64_t length);
/* Copies src (on src_cd) to dst (on dst_cd), whole or [offset, offset + length) with range set. */
errinfo *bq_zqcl_copyfile_region(int src_cd, const char *src, int range, uint64_t offset, uint64_t length,
                                 int dst_cd, const char *dst);
errinfo *bq_zqcl_copyfile(int src_cd, const char *src, int dst_cd, const char *dst);
/* Copies src to dst on the appliance remote_host. */
errinfo *bq_zqcl_copyfile_remote(int cd, const char *src, const char *remote_host, const char *dst);
/* As bq_zqcl_copyfile_remote with the destination opened on dst_cd. */
errinfo *bq_zqcl_copyfile_remote_ex(int src_cd, int dst_cd, const char *src, const char *remote_host,
                                    const char *dst);
/* Copies count files to remote_host; each entry records its own result. */
errinfo *bq_zqcl_gcopyfile_remote(int cd, const char *remote_host, zqcl_gcopy_entry *entries, int count);

/* ---- tiering, retention lock and extended attributes ---- */

/* Retention information of a storage unit (cleared first). */
typedef struct zqcl_retention_info {
    int kind;                /* the library's kind (asked with 2) */
    char storage_unit[1025]; /* unit name, terminated */
    uint32_t flags;          /* 1: flags (0x100000 automatic lock) */
    uint32_t alr;            /* 2: automatic lock on */
    uint64_t ald;            /* 3: its delay, seconds */
    uint64_t min_period;     /* 4 */
    uint32_t mode;           /* 5 */
    uint64_t max_period;     /* 6 */
    uint32_t reserved0;      /* 7 */
    uint64_t reserved1;      /* 8 */
    uint64_t reserved2;      /* 9 */
    uint32_t reserved3;      /* 10 */
    uint64_t reserved4;      /* 11 */
} zqcl_retention_info;

/* A non-zero flag marks the file for the cloud tier; 0 takes the mark away. */
errinfo *bq_zqcl_mark_for_tier_movement(int cd, const char *path, int flag);
/* Starts the recall of path to the active tier, retrying the busy answers (10 attempts, 60 s apart). */
errinfo *bq_zqcl_move_to_tier_start(int cd, const char *path);
errinfo *bq_zqcl_move_to_tier_stop(int cd, const char *path);
/* *value and *state (1 completed) of a recall. */
errinfo *bq_zqcl_move_to_tier_status(int cd, const char *path, uint64_t *value, int *state);
/* *tier 1 active, 2 cloud, 0 anything else. */
errinfo *bq_zqcl_get_file_storage_tier_location(int cd, const char *path, int *tier);
/* Locks path (a folder: every file below it) until time, seconds since 1970. */
errinfo *bq_zqcl_set_retention_time(int cd, const char *path, uint64_t time);
/* The retention information of the storage unit path begins with. */
errinfo *bq_zqcl_get_retention_info(int cd, const char *su_path, zqcl_retention_info *info);
/* Reads attribute name of path into buf (size bytes, always terminated). */
errinfo *bq_zqcl_get_file_xattr_by_pathname(int cd, const char *path, const char *name, char *buf,
                                            size_t size);
errinfo *bq_zqcl_set_file_xattr_by_pathname(int cd, const char *path, const char *name, const void *value,
                                            uint64_t length);
/* *flag 1 when path has fixed-size segments. */
errinfo *bq_zqcl_get_file_segment_type(int cd, const char *path, int *flag);
/* ---- file split and join for automated multi-streaming ---- */

#define ZQCL_AMS_PATH_MAX 4096
#define ZQCL_AMS_DEFAULT_FACTOR 31

/* One slice of a split file (allocated by the split, freed by the clean-up). */
typedef struct zqcl_ams_slice {
    struct zqcl_ams_slice *next, *prev;   /* list links */
    char src_path[ZQCL_AMS_PATH_MAX];     /* the slice file on the source, or the whole file */
    char dst_path[ZQCL_AMS_PATH_MAX];     /* the slice file on the destination */
    int src_fd, dst_fd;                   /* -1 */
    int32_t reserved0;                    /* 0 */
    uint64_t offset;                      /* in the whole file */
    uint64_t length;                      /* bytes */
    uint32_t number;                      /* slice number */
    int32_t reserved1, reserved2, reserved3; /* 0 */
    int level; /* 1: a file of its own on the source; else an offset range of src_path */
} zqcl_ams_slice;

/* A caller-owned list of slices. */
typedef struct zqcl_ams_slice_list {
    zqcl_ams_slice *first, *last; /* the slices in order */
    uint32_t next_number;         /* number of the next slice */
} zqcl_ams_slice_list;

/* 0 not supported, 1 basic, 2 range copies; the reasons are printed. */
int bq_zqcl_is_ams_supported_zq_env(int src_cd, int dst_cd);
/* 1 when a file of size is large enough to be split for streams. */
int bq_zqcl_is_ams_supported_file_size(uint64_t size, int factor, int streams);
/* Slice length for a file of size: 2 to the factor (31 by default), shared among streams. */
uint64_t zqcl_ams_slice_length(uint64_t size, int factor, int streams);
/*
** Cuts src_path into slices listed in *list: at level 1 each slice is made a
** file of its own on the source by synthesis; otherwise the slices are
** ranges of src_path. Slices made before a failure stay in the list.
*/
errinfo *bq_zqcl_split_file(int src_cd, int dst_cd, const char *src_path, const char *dst_path,
                            const char *name, int factor, int streams, zqcl_ams_slice_list *list, int level);
/* Joins the destination slices into dst_path by synthesis, in order. */
errinfo *bq_zqcl_join_file(int dst_cd, const char *dst_path, zqcl_ams_slice_list *list);
/*
** Removes the slices and work directories, frees the slices and empties the
** list; with delete_whole, also whole_path on the destination.
*/
errinfo *bq_zqcl_cleanup_ams_resources(zqcl_ams_slice_list *list, int src_cd, int dst_cd, const char *whole_path,
                                       int delete_whole);

/* Replaces the pause between recall attempts (null: kp_thread_sleep); for tests. */
void bq_zqcl_set_sleep_hook(unsigned int (*sleep_ms)(unsigned int));

#ifdef __cplusplus
}
#endif
