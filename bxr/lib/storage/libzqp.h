/*
** libzqp: the storage access layer's wrapper of the appliance client library.
** It opens the library by name, resolves its zqp_* functions by version
** group into one process-wide table, creates and counts the library's single
** instance, maps its error numbers to message codes, and offers connections
** and file operations on top. Every operation returns an errinfo (null for
** success) unless its comment says otherwise.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_file.h"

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

/* The library version (caller-owned). */
typedef struct zqcl_version {
    uint8_t major;       /* major */
    uint8_t minor;       /* minor */
    uint8_t patch;       /* patch */
    uint8_t engineering; /* engineering */
    char build[32];      /* build text, terminated */
} zqcl_version;

/* True when v is at least a.b.c.d (bytes compared in order). */
int zqcl_version_at_least(const zqcl_version *v, int a, int b, int c, int d);

/* The message code of a library error number: class 29 for 5034, 5040, 5913; else class 1 mapped. */
int zqcl_error_code(int err);

/*
** Loads the library at path (null: "libQuoralink.so"; a path ending in
** "libQuoralinkObj.so" loads the object variant), creates the instance when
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
/* Whether the loaded library is the object variant. */
int bq_zqcl_is_obj(void);
/*
** The resolved function name in the table, or null when not resolved (for
** the optional functions of later Parts). The result is the library's.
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
/* Stats path, then removes it (a directory with rmdir); missing_ok makes a missing path success. */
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

#ifdef __cplusplus
}
#endif
