/*
** The storage access handle: one file interface (fsys_*) over every kind of
** backup target, the three target records a handle points to, and the
** descriptor-based file operations that dispatch on the handle's kind.
*/
#pragma once

#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_user.h"
#include "liblocal/kp_vallist.h"

#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <utime.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of an fsys_handle. */
#define DEV_TYPE_ZQ 1       /* appliance */
#define DEV_TYPE_AFTD 2     /* file device, local or on an NFS server */
#define DEV_TYPE_ZQ_EXT 3   /* appliance; borrowed connections belong to the owner identity */
#define DEV_TYPE_NM 4       /* cloud gateway */
#define DEV_TYPE_ZQ_CLONE 5 /* appliance, variant that clones with flags */

/* The device-kind message of an operation a kind does not serve. */
#define FSYS_MSG_UNSUPPORTED 75654
#define FSYS_CODE_UNSUPPORTED 52170

/* Access modes of an aftdinfo. */
#define AFTD_ACCESS_LOCAL 1
#define AFTD_ACCESS_NFS 2

/* Bytes of a directory entry's name. */
#define FSYS_NAME_MAX 12288

/* Internal open flag that a client-direct save with ENABLE_FSS adds. */
#define FSYS_IFLAG_FSS 0x4000

/* The object-storage settings of an appliance record (texts owned by whoever built them). */
typedef struct zq_obj_settings {
    char *region;         /* region */
    char *bucket;         /* bucket */
    char *cert;           /* certificate or buffer text (DFA_SI_CLOUD_BUFFER) */
    char *conn_path;      /* connection path */
    char *provider;       /* provider */
    char *storage_class;  /* storage class */
    char *endpoint;       /* endpoint */
    char *proxy_host;     /* proxy host */
    char *proxy_port;     /* proxy port */
    char *proxy_user;     /* proxy user */
    char *proxy_password; /* proxy password */
    char *proxy_scheme;   /* proxy scheme */
    char *proxy_cert;     /* proxy certificate */
    char *trace_id;       /* trace identifier */
    char *credential;     /* credential (Azure provider) */
    int flag;             /* 1 */
} zq_obj_settings;

/* The appliance target record. */
typedef struct zqinfo {
    int cd;               /* connection descriptor; -1: pooled (borrowed per operation) */
    char *host;           /* appliance host (heap) */
    char *storage_unit;   /* storage unit (heap), or null: the device path is used */
    char *device_path;    /* storage unit followed by folders (heap) */
    int int1;             /* carried and copied, not read here */
    int int2;             /* carried and copied, not read here */
    char *user;           /* appliance user (heap) */
    char *password;       /* password (heap); overwritten with zeros before release */
    int fc_flag;          /* non-zero: connect through the fibre-channel service */
    char *fc_service;     /* fibre-channel service name (heap) */
    char *client_info;    /* client information for the library's initialisation (heap) */
    int auto_recall;      /* non-zero: reads recall files from the cloud tier */
    int read_only;        /* non-zero: writes and deletions refused */
    char *file_tag;       /* file tag handed to every open (heap) */
    int file_tag_value;   /* 1: internal open flag 32, else 64 */
    char *cert;           /* appliance certificate (heap), or null */
    zq_obj_settings *obj; /* object-storage settings (not owned), or null */
} zqinfo;

/* The extended appliance record of kind 3. */
typedef struct zqinfo_ext {
    zqinfo zq;      /* the record itself */
    void *owner;    /* owner identity of borrowed connections (not owned) */
    attrlist attrs; /* attribute list (owned) */
} zqinfo_ext;

/* The file-device record. */
typedef struct aftdinfo {
    void *carried[3];        /* carried and copied unchanged */
    uint64_t nfs_xfer_size;  /* NFS read and write size; 0: the client's default */
    int access_mode;         /* AFTD_ACCESS_LOCAL or AFTD_ACCESS_NFS */
    char dirsep;             /* '/' */
    int nfs_cd;              /* NFS connection number, -1 when not connected */
    char *nfs_server;        /* NFS server (heap) */
    char *nfs_cred;          /* the user the NFS client authenticates as (heap) */
    char *user;              /* user name (heap) */
    char *secret;            /* secret for the NFS connect (heap); overwritten before release */
    spawn_user_context *imp; /* impersonation of local path operations (owned), or null */
    vallist values;          /* texts carried for the caller (owned) */
} aftdinfo;

/* The cloud-gateway record. */
typedef struct nminfo {
    void *mount;        /* mount handle, 0 when not mounted */
    char *host;         /* gateway host (heap) */
    char *path;         /* path (heap) */
    char *user;         /* user (heap) */
    char *password;     /* password (heap); overwritten before release */
    vallist options;    /* first value: comma-separated key=value options (owned) */
    int close_on_close; /* non-zero: the gateway connection ends with the handle's close */
} nminfo;

/* The target handle: a kind and its record (not owned). */
typedef struct fsys_handle {
    int kind;   /* DEV_TYPE_* */
    void *info; /* zqinfo, zqinfo_ext, aftdinfo or nminfo */
} fsys_handle;

/* A directory entry as every back end fills it. */
typedef struct fsys_dirent {
    uint64_t d_ino;             /* file number */
    uint64_t d_off;             /* offset or cookie */
    uint32_t d_reclen;          /* record length */
    uint8_t d_type;             /* type, 0 when unknown */
    char d_name[FSYS_NAME_MAX]; /* name */
} fsys_dirent;

/* Name of a kind in messages: "Dovrel", "adv_file", "Nimbrel" or "DEV_TYPE_UNKNOWN". */
const char *fsys_kind_name(int kind);
/* The device-kind message for kind (ring errinfo). */
errinfo *fsys_unsupported(int kind);

/* Clears copy and duplicates source's connection fields (see the header of zqinfo); source may be null. */
void xdup_zqinfo(zqinfo *copy, const zqinfo *source);
/* xdup_zqinfo, the owner pointer and a copy of the attribute list. */
void xdup_zqinfo_ext(zqinfo_ext *copy, const zqinfo_ext *source);
/* Releases the texts of record (the password overwritten first), leaving them null; null accepted. */
void xfree_zqinfo(zqinfo *record);
/* xfree_zqinfo and the attribute list. */
void xfree_zqinfo_ext(zqinfo_ext *record);
/* Clears copy; copies the plain members and duplicates texts, impersonation and values. */
void xdup_aftdinfo(aftdinfo *copy, const aftdinfo *source);
/* Releases the texts (the secret overwritten first), the values and the impersonation; null accepted. */
void xfree_aftdinfo(aftdinfo *record);
/* Releases the texts (the password overwritten first) and the options; null accepted. */
void xfree_nminfo(nminfo *record);

/* Connects an NFS file device (path: the export path); a local one does nothing. */
errinfo *fsys_connect(fsys_handle *h, const char *path);
/* Disconnects an NFS file device (its connection number becomes -1). */
errinfo *fsys_disconnect(fsys_handle *h);
/* Opens path: *fd the descriptor, -1 on failure. */
errinfo *fsys_open(fsys_handle *h, const char *path, int flags, mode_t mode, int option, int *fd);
/* fsys_open with an extra internal open flag for the appliance. */
errinfo *fsys_open_with_flags(fsys_handle *h, const char *path, int flags, mode_t mode, int option, int *fd,
                              int iflags);
errinfo *fsys_close(fsys_handle *h, int fd);
/* Reads up to size bytes at offset; *count (may be null) the bytes read, -1 on failure. */
errinfo *fsys_read(fsys_handle *h, int fd, void *buf, int64_t size, int64_t offset, int64_t *count);
/* The vector form; total is the vector's whole length. */
errinfo *fsys_readv(fsys_handle *h, int fd, const struct iovec *iov, int n, int64_t total, int64_t offset,
                    int64_t *count);
/* Writes size bytes at offset: the bytes written, -1 on failure (0 for an unsupported kind). */
int fsys_write(fsys_handle *h, int fd, const void *buf, int size, int64_t offset);
/* The vector form. */
int fsys_writev(fsys_handle *h, int fd, const struct iovec *iov, int n, int64_t offset);
/* The new position: appliance and gateway by arithmetic, file devices by their seek; -1 on failure. */
int64_t fsys_lseek(fsys_handle *h, int64_t current, int fd, int64_t offset, int whence);
/* Opens a directory stream: *dir the stream, 0 on failure. */
errinfo *fsys_opendir(fsys_handle *h, const char *path, intptr_t *dir);
/* The next entry into entry, or null at the end (*eof 1) or on failure (*err, when given, the error). */
fsys_dirent *fsys_readdir(fsys_handle *h, intptr_t dir, fsys_dirent *entry, int *eof, errinfo **err);
errinfo *fsys_closedir(fsys_handle *h, intptr_t dir);
errinfo *fsys_fsync(fsys_handle *h, int fd);
errinfo *fsys_ftruncate(fsys_handle *h, int fd, int64_t length);
errinfo *fsys_fstat(fsys_handle *h, int fd, kpstat *st);
/* '/'. */
char fsys_get_dir_sep(void);

/*
** Path operations, for every kind: the appliance on the record's dedicated
** descriptor or a borrowed connection, file devices through the NFS client or
** the local calls (under the record's impersonation), the gateway on the
** record's mount. Unlink, rmdir and chmod on a read-only record of kind 1 or 5
** are refused with 184065. A kind an operation does not serve gets the
** device-kind message.
*/

/* The three compression totals of an appliance file. */
typedef struct fsys_compstat {
    uint64_t total[3]; /* the wrapper's first, fourth and fifth compression counters */
} fsys_compstat;

errinfo *fsys_stat(fsys_handle *h, const char *path, kpstat *st);
/* File-system statistics of path (the appliance: of its connection; the path is not passed). */
errinfo *fsys_statvfs(fsys_handle *h, const char *path, kpstatvfs *st);
errinfo *fsys_access(fsys_handle *h, const char *path, int mode);
errinfo *fsys_unlink(fsys_handle *h, const char *path);
/* Removes path (a folder tree on the gateway); st gets its status first; missing_ok: absence succeeds. */
errinfo *fsys_stat_unlink(fsys_handle *h, const char *path, kpstat *st, int missing_ok);
errinfo *fsys_rename(fsys_handle *h, const char *from, const char *to);
errinfo *fsys_mkdir(fsys_handle *h, const char *path, mode_t mode);
/* Makes path and its missing parents. */
errinfo *fsys_mkdirpath(fsys_handle *h, const char *path, mode_t mode);
errinfo *fsys_rmdir(fsys_handle *h, const char *path);
/* Removes a file or a whole folder tree; a file of the record still open at path is closed first. */
errinfo *fsys_remove_path(fsys_handle *h, const char *path);
errinfo *fsys_chmod(fsys_handle *h, const char *path, mode_t mode);
/*
** Changes path's owner on a file device (uid, gid may be null: unchanged),
** never under the record's impersonation; appliance and gateway: nothing done.
*/
errinfo *fsys_chown(fsys_handle *h, const char *path, const uid_t *uid, const gid_t *gid);
/* Sets path's access and modification times on the appliance (times null: now); other kinds unsupported. */
errinfo *fsys_utime(fsys_handle *h, const char *path, const struct utimbuf *times);
/* Bytes of path (a folder with all below it) into *total: 0, or -1 on failure or an unsupported kind. */
int fsys_diskusage(fsys_handle *h, const char *path, uint64_t *total);
/* Whether path fits the target: the appliance's path rules, an NFS file device's server; 96180 when not. */
errinfo *fsys_valid_dirsep(fsys_handle *h, const char *path);
/* Compression totals of the open file fd (cleared first). */
errinfo *fsys_comp_stat(fsys_handle *h, int fd, fsys_compstat *out);
/* The write total of the open file fd. */
errinfo *fsys_write_stat(fsys_handle *h, int fd, uint64_t *total);
/* The appliance's capability word; an unsupported kind prints its message before returning it. */
errinfo *fsys_get_capability(fsys_handle *h, uint32_t *capability);
/* The stream counts of storage_unit (cleared first); an unsupported kind prints its message too. */
errinfo *fsys_get_storage_unit_stream_counts(fsys_handle *h, const char *storage_unit,
                                             zqcl_su_stream_counts *counts);
/* Reads attribute name of path into buf (size bytes, terminated). */
errinfo *fsys_get_file_xattr_by_pathname(fsys_handle *h, const char *path, const char *name, char *buf,
                                         size_t size);
errinfo *fsys_set_file_xattr_by_pathname(fsys_handle *h, const char *path, const char *name,
                                         const void *value, size_t length);
/* Clones src to dst (a file device: nothing done); on failure dst is unlinked (that result dropped). */
errinfo *fsys_file_clone(fsys_handle *h, const char *src, const char *dst, int flags);
/* Clones with flags and a value passed on; kind 5 only, others 163811. */
errinfo *fsys_file_clone_with_flags(fsys_handle *h, const char *src, const char *dst, uint32_t flags,
                                    uint64_t value);
/*
** Copies src of from to dst of to; both handles of one kind (else 75656).
** A failed copy unlinks dst on to (a failure to connect or open does not).
*/
errinfo *fsys_file_copy(fsys_handle *from, fsys_handle *to, const char *src, const char *dst);
/* Copies src to dst inside the gateway; appliance and file devices: nothing done. */
errinfo *fsys_server_side_copy(fsys_handle *h, const char *src, const char *dst);
/* Recalls path from the cloud tier, polling until done or *cancel (may be null) is set. */
errinfo *fsys_move_to_active_tier(fsys_handle *h, const char *path, const volatile int *cancel);
/* *location 1 active, 2 cloud (kind 1 without a cloud tier: 1; other kinds then 164690). */
errinfo *fsys_get_file_storage_tier_location(fsys_handle *h, const char *path, int *location);
/* Marks path for the cloud tier; already marked is success (not on kind 5); no cloud tier: 164010. */
errinfo *fsys_mark_for_tier_movement(fsys_handle *h, const char *path);

/*
** Whether a client-direct save to a file device must sync its writes now.
** A local path never syncs (0). On a remote mount the free space is checked
** at most every 1 or 2 seconds: 1 (sync) unless more than 2000 MiB are free;
** *lowspace becomes 1 when fewer than 200 MiB are free. *lastcheck (0 at the
** first call) is the time of the last check; *remote is set at the first call;
** *freeblocks gets the available blocks of each check. Any null or empty
** argument: 0.
*/
int fsync_needed(fsys_handle *h, const char *path, uint64_t *lastcheck, int *lowspace, uint32_t *remote,
                 uint64_t *freeblocks);

#ifdef __cplusplus
}
#endif
