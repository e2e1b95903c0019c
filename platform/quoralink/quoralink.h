/*
** The appliance client library (libQuoralink.so): the functions, records and
** result codes that the backup engine links and the storage access layer
** resolves by name. Our build carries its own implementation, which keeps an
** "appliance" in a local folder:
**   - a host that begins with '/' is the appliance folder; any other host is
**     $ZQPSTUB_ROOT/<host in lower case> (default for root
**     /var/opt/quenapps/zqpstub, for other users $XDG_DATA_HOME/zqpstub, else
**     ~/.local/share/zqpstub); object targets use $ZQPSTUB_ROOT/cloud/<bucket>;
**     a missing appliance folder below that root is made (for its owner alone,
**     named once on standard error) only by a connection that ZQPSTUB_MAKE_APPLIANCE
**     names (keladmin keycoffer -set sets it for its login) or with
**     ZQPSTUB_AUTOCREATE=1; any other missing one is an unknown host (5040,
**     "Can't connect to NFS server '<host>': Name or service not known", then the
**     folder it lacks and the keladmin command that makes it), as on
**     a network, so a mistyped name makes nothing;
**   - storage units are its first-level folders (never one whose name begins
**     with '.'); files and folders in them are plain files and folders;
**   - <appliance>/.zqpstub/ holds the lock, the optional "users" file
**     (user:crypt(3) hash[:unit,unit...]), "facts" (key=value: os_text, serial,
**     model, capability, compatible, tier_on_mark, retention_flags, synth_info, network_percent,
**     retention_delay), the side files of metadata (meta/...), tokens,
**     snapshots and the appliance's own log; no link there is ever followed,
**     and a call whose metadata could not be recorded there answers 5040;
**   - settings: ZQPSTUB_ROOT, ZQPSTUB_AUTOCREATE (0: connects make no unit;
**     1: they make a missing appliance too), ZQPSTUB_VERSION (3.4.3.0),
**     ZQPSTUB_OS_TEXT ("Dovrel OS 7.13.0.0-1"), ZQPSTUB_SERIAL, ZQPSTUB_MODEL,
**     ZQPSTUB_CAPABILITY (0x8), ZQPSTUB_COMPATIBLE (1), ZQPSTUB_TIER_ON_MARK, ZQPSTUB_SYNTH_INFO,
**     ZQPSTUB_NETWORK_PERCENT (100: the file-copy statistics' network bytes, in per cent),
**     ZQPSTUB_RETENTION_FLAGS / _DELAY / _MIN / _MAX, ZQPSTUB_VERIFY_CHECKSUMS;
**   - a copied range (synthesis, file copy, clone) shares blocks where the
**     folder's file system reflinks; elsewhere (ext4, tmpfs) the copy refers
**     to the bytes where they are stored (.zqpstub/shared: donors, their
**     counts and the files' maps, named by an id each such file carries in
**     its attribute "user.zqpstub.map"; platform/quoralink/ql_share.cpp) and
**     is a hole in the file, so sizes stay what was written while du and df
**     show the space used; the bytes go with the last file that refers to
**     them. Such a file reads right through the library only (zqp_read, the
**     checksum calls, zqpstub_read), not as a plain file; a copy of the folder
**     (cp -a) reads the same, and a file whose map is lost fails its reads.
**     A copy from another appliance folder is made of bytes. On by default;
**     ZQPSTUB_SHARE_COPIES=0 makes new copies plain bytes again (maps already
**     stored are honoured either way).
**     Tests change stored bytes through zqpstub_damage or the "zqpstub" tool;
**   - faults and trace: ZQPSTUB_FAULTS, ZQPSTUB_FAULTS_FILE, ZQPSTUB_TRACE
**     (rule syntax in platform/common/stub_faults.h); ZQPSTUB_CRASH_AT=<step>
**     kills the process at a step of a change to the shared store (donor,
**     counted, mapped, unshare, forget) for the crash tests.
** Where the callers leave a choice to the library, the comment of the record or
** function says what this library does. Programs link libQuoralink.so only:
** libQuoralinkObj.so is opened by name, never linked, or its connect would
** stand in for the core's.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZQP_EXPORT __attribute__((visibility("default")))

/* ---- Result codes ---- */
/* Every zqp_* function returns one of these (0 = success), except zqp_errstr. */
#define ZQP_OK 0
#define ZQP_ERR_PANIC 9              /* descriptor closed after a library panic */
#define ZQP_ERR_MORE 5002            /* more names than room; also "busy" of a tier move */
#define ZQP_ERR_END_OF_DIR 5003      /* end of a directory stream (never given: see 5006) */
#define ZQP_ERR_NOENT 5004           /* no such file, directory or storage unit */
#define ZQP_ERR_NOSPACE 5005         /* lack of space */
#define ZQP_ERR_NO_INFO 5006         /* no error information; end of a directory stream */
#define ZQP_ERR_HA_UNSUPPORTED 5007  /* HA information not available */
#define ZQP_ERR_INVALID 5008         /* invalid argument, or not supported on this appliance */
#define ZQP_ERR_BUSY 5009            /* busy, already marked, general failure */
#define ZQP_ERR_CHECKSUM 5011        /* checksum mismatch (only with checksum verification on) */
#define ZQP_ERR_RPC 5028             /* remote-call failure to an object target */
#define ZQP_ERR_ACCESS 5034          /* permission denied: retention lock, cloud tier, escape */
#define ZQP_ERR_SYSCALL 5040         /* a system call failed on the appliance; unknown handle */
#define ZQP_ERR_NOT_EMPTY 5043       /* directory not empty */
#define ZQP_ERR_VERSION 5045         /* record version not supported */
#define ZQP_ERR_EXISTS 5056          /* already exists */
#define ZQP_ERR_NOT_FILE 5066        /* not a file (a directory where a file is needed) */
#define ZQP_ERR_NO_RIGHTS 5075       /* user may not use this storage unit, or bad token */
#define ZQP_ERR_BAD_LOGIN 5094       /* invalid user name or password */
#define ZQP_ERR_NO_XATTR 5189        /* extended attribute absent */
#define ZQP_ERR_QUOTA 5194           /* hard quota reached */
#define ZQP_ERR_STREAM_LIMIT 5519    /* stream limit exceeded */
#define ZQP_ERR_NODE_UNAVAILABLE 5913 /* data-target node unavailable */

/* ---- Handles and small records ---- */

/* Directory stream handle: a non-zero 32-bit number. */
typedef uint32_t zqp_dir_t;

/*
** A path on the appliance: storage unit, then the path inside it. An empty or
** null storage unit means that the first component of path is the unit
** ("/su/dir/file"). Leading and doubled '/' are ignored; "." and ".." are refused,
** and so is a null path (5008).
*/
typedef struct zqp_path {
    const char *storage_unit; /* storage unit name, or "" / null */
    const char *path;         /* path inside the unit (or whole path) */
} zqp_path_t;

/* Client information handed to zqp_instance_create. */
typedef struct zqp_client_info {
    int32_t type;          /* client kind (3 engine, 6 storage access layer, 11 ...) */
    char description[128]; /* NUL-terminated product text */
} zqp_client_info_t;

/* Library version record (36 bytes). */
typedef struct zqp_version {
    uint8_t major;       /* major version */
    uint8_t minor;       /* minor version */
    uint8_t patch;       /* patch level */
    uint8_t engineering; /* engineering number */
    char build[32];      /* build text, NUL-terminated */
} zqp_version_t;

/* Detail of the last failure: a NUL-terminated text at the start of 4156 bytes. */
typedef struct zqp_error_info {
    char text[4156]; /* error text */
} zqp_error_info_t;

/*
** Log, event and panic callback: context is always null, text a line without
** line end, level 0 none, 1 error, 2 warning, 3 information, 4 debug (panics
** come with level 0). Called on the thread whose call produced the line.
*/
typedef int (*zqp_callback_t)(void *context, const char *text, int level);

/* Instance parameters (40 bytes): version 1 in word 0. */
typedef struct zqp_params {
    int32_t version;           /* 1 in */
    int32_t reserved0[2];      /* unused */
    int32_t client_buffers_mb; /* out: client buffers in MB (0 here) */
    int32_t reserved1[6];      /* unused */
} zqp_params_t;

/*
** Connection configuration, versions 1 (no storage unit), 4 (storage unit) and
** 6 (storage unit and certificate text), 4352 bytes zeroed by the caller.
** One layout serves the engine and the storage access layer: version 6 puts the
** certificate text in server_cert; ip_family sits in a word that version 4 leaves
** free. With token set (and no user), the token authenticates the connection.
*/
typedef struct zqp_connect_config {
    char user[32];          /* @0 user name, at most 31 characters */
    char password[64];      /* @32 password, at most 63 characters */
    char storage_unit[51];  /* @96 storage unit (first path component), at most 50 */
    uint8_t encrypt;        /* @147 encryption requested (1) */
    int32_t strength;       /* @148 encryption strength 0, 1 or 2 */
    int32_t auth_mode;      /* @152 1/2 certificate, 3 encryption without certificate */
    char server_cert[1025]; /* @156 server certificate path, or certificate text (v6) */
    char client_cert[1025]; /* @1181 client certificate path */
    char client_key[1025];  /* @2206 client key path */
    char chain_cert[1025];  /* @3231 chain certificate path */
    uint8_t reserved0[8];   /* @4256 unused */
    int32_t timeout;        /* @4264 30, or 0 (recorded only) */
    int32_t ip_family;      /* @4268 1, 2, 16, 32 or 51 (recorded only) */
    const uint8_t *token;   /* @4272 token bytes from zqp_get_token, or null */
    int32_t token_length;   /* @4280 token length in bytes */
    uint8_t reserved1[68];  /* @4284 unused */
} zqp_connect_config_t;

/* Proxy record of object targets: six texts (may be empty or null). */
typedef struct zqp_proxy {
    const char *scheme;      /* proxy scheme */
    const char *certificate; /* proxy certificate */
    const char *host;        /* proxy host */
    const char *port;        /* proxy port */
    const char *user;        /* proxy user */
    const char *password;    /* proxy password */
} zqp_proxy_t;

/*
** Object-target configuration, kind 1 (not Azure), 136 bytes zeroed. Only the
** libQuoralinkObj.so form of zqp_connect_with_config takes it (host null).
** base_path, target_path and log_level sit where the engine leaves zeros.
*/
typedef struct zqp_object_config {
    const char *endpoint;      /* @0 */
    const char *buffer;        /* @8 certificate or buffer text */
    const char *provider;      /* @16 provider profile */
    const char *storage_class; /* @24 */
    const char *region;        /* @32 */
    const char *bucket;        /* @40 bucket: the folder "cloud/<bucket>" of the stand-in root */
    const char *user;          /* @48 access key */
    const char *password;      /* @56 secret */
    int32_t chunk_size;        /* @64 4194304 */
    int32_t log_level;         /* @68 1, 3 or 4 */
    uint8_t reserved0[8];      /* @72 */
    const char *base_path;     /* @80 connection path / base path */
    const char *temp_folder;   /* @88 */
    const char *target_path;   /* @96 */
    uint8_t reserved1[8];      /* @104 */
    uint8_t flag1;             /* @112 1 */
    uint8_t flag2;             /* @113 0 */
    uint8_t reserved2[6];      /* @114 */
    const zqp_proxy_t *proxy;  /* @120 */
    uint8_t reserved3[8];      /* @128 */
} zqp_object_config_t;

/* Object-target configuration, kind 2 (Azure), 128 bytes zeroed. */
typedef struct zqp_object_config_azure {
    const char *endpoint;      /* @0 */
    const char *buffer;        /* @8 */
    const char *provider;      /* @16 */
    const char *storage_class; /* @24 */
    const char *region;        /* @32 */
    const char *bucket;        /* @40 */
    int32_t chunk_size;        /* @48 4194304 */
    int32_t log_level;         /* @52 */
    uint8_t reserved0[8];      /* @56 */
    const char *base_path;     /* @64 connection path / base path */
    const char *temp_folder;   /* @72 */
    const char *target_path;   /* @80 */
    uint8_t reserved1[8];      /* @88 */
    uint8_t flag1;             /* @96 */
    uint8_t flag2;             /* @97 */
    uint8_t reserved2[6];      /* @98 */
    const zqp_proxy_t *proxy;  /* @104 */
    uint8_t reserved3[8];      /* @112 */
    const char *credential;    /* @120 */
} zqp_object_config_azure_t;

/* System information (224 bytes). */
typedef struct zqp_system_info {
    uint64_t total_bytes;        /* @0 capacity of the appliance's file system */
    uint64_t used_bytes;         /* @8 */
    uint64_t available_bytes;    /* @16 */
    uint64_t used_logical_bytes; /* @24 */
    char model[64];              /* @32 */
    char serial[64];             /* @96 */
    char os_version[64];         /* @160 "Dovrel OS 7.13.0.0-1" by default */
} zqp_system_info_t;

/* One node of the HA information (84 bytes). */
typedef struct zqp_ha_node {
    int32_t state;      /* 1 stand-alone */
    int32_t health;     /* 0 OK */
    char serial[64];    /* serial number */
    int32_t role;       /* 0 unknown */
    int32_t identifier; /* node number */
    uint8_t master;     /* 1 for the master node */
    uint8_t enabled;    /* 1 when enabled */
    uint8_t pad[2];     /* unused */
} zqp_ha_node_t;

/* HA information (184 bytes); the caller puts 3 in version. */
typedef struct zqp_ha_info {
    int32_t version;         /* @0 structure version, 3 */
    int32_t server_buffers;  /* @4 MB */
    int32_t mode;            /* @8 0 stand-alone, 1 active-passive, 2 active-active */
    zqp_ha_node_t local;     /* @12 */
    zqp_ha_node_t peer;      /* @96 */
    int32_t system_type;     /* @180 1 stand-alone, 2 HA appliance, 3 cluster */
} zqp_ha_info_t;

/* Token request (48 bytes). */
typedef struct zqp_token_path {
    uint32_t permission; /* permission bits */
    uint32_t pad;        /* unused */
    zqp_path_t path;     /* path the token grants */
} zqp_token_path_t;

typedef struct zqp_token_request {
    int32_t host_count;             /* @0 at most 16 */
    int32_t pad0;                   /* @4 */
    const char *hosts;              /* @8 host_count entries of 256 bytes */
    int32_t path_count;             /* @16 at most 4 */
    int32_t pad1;                   /* @20 */
    const zqp_token_path_t *paths;  /* @24 */
    int32_t pad2;                   /* @32 */
    int32_t lifetime;               /* @36 seconds */
    int32_t kind;                   /* @40 2 or 6 (recorded only) */
    int32_t pad3;                   /* @44 */
} zqp_token_request_t;

/* Token bytes are always this long. */
#define ZQP_TOKEN_LENGTH 32

/* Token extension record: the token's address, the rest zero. */
typedef struct zqp_token_extend {
    const uint8_t *token;    /* ZQP_TOKEN_LENGTH bytes */
    uint64_t reserved[3];    /* zero */
} zqp_token_extend_t;

/* Storage-unit list request: capacity in, number of units out. */
typedef struct zqp_su_list {
    int32_t count; /* in: room in names; out: units found */
    int32_t pad;   /* unused */
    char *names;   /* count entries of 51 bytes, NUL-terminated, sorted */
} zqp_su_list_t;

#define ZQP_SU_NAME_SIZE 51

/* Storage-unit information: four texts valid until the thread's next call. */
typedef struct zqp_su_info {
    const char *name;     /* unit name */
    const char *status;   /* "RW" */
    const char *tier;     /* "active" or "active+cloud" */
    const char *created;  /* creation time, seconds since 1970 as text */
} zqp_su_info_t;

/*
** Stream counts of the appliance (72 bytes). Where the engine and the storage
** access layer read these records with different widths, the stand-in fills the
** 32-bit form of the storage access layer.
** values: [0] active write, [1] active read, [2] replication destination,
** [3] replication source, [4..7] soft limits (write, read, replication,
** combined), [8..11] hard limits (same order), [12..17] zero.
*/
typedef struct zqp_stream_counts {
    uint32_t values[18];
} zqp_stream_counts_t;

/* Stream counts of one storage unit (48 bytes), same order as values[0..11] above. */
typedef struct zqp_su_stream_counts {
    int32_t active_write, active_read, active_repl_dst, active_repl_src;
    int32_t soft_write, soft_read, soft_repl, soft_combined;
    int32_t hard_write, hard_read, hard_repl, hard_combined;
} zqp_su_stream_counts_t;

/* File-system statistics (48 bytes, the storage access layer's form). */
typedef struct zqp_statfs {
    uint32_t block_size;    /* @0 */
    uint32_t fragment_size; /* @4 */
    uint64_t blocks;        /* @8 in fragment units */
    uint64_t blocks_free;   /* @16 */
    uint64_t blocks_avail;  /* @24 */
    uint64_t files;         /* @32 */
    uint64_t files_free;    /* @40 */
} zqp_statfs_t;

/* Snapshot entry (88 bytes) and list (room for ZQP_SNAPSHOT_MAX entries). */
typedef struct zqp_snapshot {
    char name[56];        /* @0 */
    int64_t create_time;  /* @56 */
    int64_t delete_time;  /* @64 expiry, 0 = none */
    uint64_t size;        /* @72 bytes of the unit when taken */
    uint32_t status;      /* @80 0 unexpired, 1 expired */
    uint32_t pad;         /* @84 */
} zqp_snapshot_t;

#define ZQP_SNAPSHOT_MAX 256

typedef struct zqp_snapshot_list {
    int32_t count;             /* out: entries written (at most ZQP_SNAPSHOT_MAX) */
    int32_t pad;               /* unused */
    zqp_snapshot_t *entries;   /* caller's area of ZQP_SNAPSHOT_MAX entries */
} zqp_snapshot_list_t;

/* File status record (80 bytes). */
typedef struct zqp_stat {
    uint32_t dev;     /* @0 */
    uint32_t pad0;    /* @4 */
    uint64_t ino;     /* @8 */
    uint32_t nlink;   /* @16 */
    uint32_t mode;    /* @20 0x4000 directory, 0x8000 regular, low 9 bits permissions */
    uint32_t uid;     /* @24 */
    uint32_t gid;     /* @28 */
    uint32_t rdev;    /* @32 */
    uint32_t pad1;    /* @36 */
    uint64_t size;    /* @40 */
    uint64_t blksize; /* @48 */
    uint64_t blocks;  /* @56 512-byte blocks */
    uint32_t atime;   /* @64 seconds */
    uint32_t mtime;   /* @68 */
    uint32_t ctime;   /* @72 */
    uint32_t pad2;    /* @76 */
} zqp_stat_t;

/* Times for zqp_utime, seconds since 1970. */
typedef struct zqp_utimes {
    uint64_t atime; /* access time */
    uint64_t mtime; /* modification time */
} zqp_utimes_t;

/* Open flags (zqp_open_file: access in flags & 3: 0 read, 1 write, 2 read-write). */
#define ZQP_O_ACCMODE 0x3
#define ZQP_O_EXCL 0x4      /* with ZQP_O_CREAT: refuse an existing file (5056) */
#define ZQP_O_CREAT 0x100
#define ZQP_O_TRUNC 0x200
#define ZQP_O_DSYNC 0x1000
#define ZQP_O_FSS 0x4000    /* new file uses fixed-size segments (segment type 2) */
/* With write access: the file keeps the appliance's sums of its stored bytes from now on (a CRC-32
   per 4 KiB block, kept as each is written or copied); every read of it, through any descriptor,
   checks them and answers 5011 naming the offset of a block that fails. A file never opened so
   keeps none and reads as before (platform/quoralink/ql_sums.cpp). */
#define ZQP_O_SUMS 0x20000

/* Access words of zqp_open_file_ext. */
#define ZQP_ACCESS_READ 0x80000000u
#define ZQP_ACCESS_WRITE 0x40000000u
#define ZQP_ACCESS_READ_WRITE 0x10000000u

/* Tag kinds of the open extension record. */
#define ZQP_TAG_NONE 0
#define ZQP_TAG_NUMERIC 32
#define ZQP_TAG_STRING 64
#define ZQP_TAG_APPEND 128

/* Open extension / placement record (328 bytes), zeroed by the caller. */
typedef struct zqp_open_ext {
    int32_t tag_kind;        /* @0 ZQP_TAG_* */
    uint8_t reserved0[40];   /* @4 */
    int32_t mode;            /* @44 permission bits of a new file (0 = 0600) */
    uint64_t numeric_tag;    /* @48 */
    uint8_t reserved1[16];   /* @56 */
    char tag[255];           /* @72 tag string, at most 254 characters */
    uint8_t pad;             /* @327 */
} zqp_open_ext_t;

/* Directory entry (1032 bytes). */
typedef struct zqp_dirent {
    int32_t inode;     /* @0 low 32 bits of the inode number */
    int32_t position;  /* @4 position after this entry (for zqp_seekdir) */
    uint16_t namelen;  /* @8 */
    uint8_t type;      /* @10 DT_DIR 4, DT_REG 8, DT_LNK 10, other DT_* */
    char name[1021];   /* @11 NUL-terminated */
} zqp_dirent_t;

/* Region of a synthesis: source range and a word (its checksum or 0). */
typedef struct zqp_region {
    uint64_t offset; /* source offset */
    uint64_t length; /* bytes */
    uint32_t word;   /* checksum of the range in the call's kind, or 0 */
    uint32_t pad;    /* unused */
} zqp_region_t;

#define ZQP_SYNTH_MAX_REGIONS 64

/* Write statistics of an open file: [0] bytes written, [1] bytes synthesised,
** [2] before compression, [3] after compression (both written + synthesised),
** [4] write calls, [5] network bytes (= bytes written). */
typedef struct zqp_write_stats {
    uint64_t words[6];
} zqp_write_stats_t;

/* Read statistics: [0] bytes read, [1] read calls, [2] = [3] network bytes,
** [4] low byte 1 (word [2] is valid). */
typedef struct zqp_read_stats {
    uint64_t words[5];
} zqp_read_stats_t;

/* Compression statistics: logical size, segments (8 KiB), redundant segments (0),
** size before and after local compression (both the size). */
typedef struct zqp_comp_stats {
    uint64_t words[5];
} zqp_comp_stats_t;

/* File-copy statistics: original size, size before compression, network bytes. */
typedef struct zqp_filecopy_stats {
    uint64_t words[3];
} zqp_filecopy_stats_t;

/*
** Retention information of a storage unit. kind 2 and storage_unit in. The
** numbers: flags (0x100000 = automatic retention lock), alr (1 when the
** automatic lock is on), ald (its delay in seconds), min and max period (s),
** mode (0 none, 1 governance), reserved.
*/
#define ZQP_RETENTION_AUTO_LOCK 0x100000u
typedef struct zqp_retention_info {
    int32_t kind;               /* 2 in */
    char storage_unit[1025];    /* in: unit name; out unchanged */
    uint32_t flags;             /* 1 */
    uint32_t alr;               /* 2 */
    uint64_t ald;               /* 3 */
    uint64_t min_period;        /* 4 */
    uint32_t mode;              /* 5 */
    uint64_t max_period;        /* 6 */
    uint32_t reserved0;         /* 7 */
    uint64_t reserved1;         /* 8 */
    uint64_t reserved2;         /* 9 */
    uint32_t reserved3;         /* 10 */
    uint64_t reserved4;         /* 11 */
} zqp_retention_info_t;

/*
** Extended attribute. For reading, value null and length 0 in; the library then
** points value at a copy that stays valid until the calling thread's next
** zqp_get_file_xattr_by_pathname (the caller does not free it).
*/
typedef struct zqp_xattr {
    const char *name;  /* attribute name */
    const void *value; /* value bytes */
    uint64_t length;   /* value length */
} zqp_xattr_t;

/* Checksum kinds. */
#define ZQP_CKSUM_NONE 0
#define ZQP_CKSUM_XOR 1   /* byte i XOR-ed into lane i mod 4 of a 32-bit word */
#define ZQP_CKSUM_CRC32 2 /* CRC-32 (as zlib's crc32) */

/* Opaque checksum context. */
typedef struct zqp_checksum_ctx zqp_checksum_ctx_t;

/* ---- Start-up, instance, version, errors, logging ---- */

/* Starts one user of the library (counted); progname may be null. */
ZQP_EXPORT int zqp_init(const char *progname);
/* Ends one user; the last one with no instance left releases the library's tables. */
ZQP_EXPORT int zqp_shutdown(void);
/*
** Creates an instance (number >= 1 in *instance). size is recorded only; info may
** be null. Needs a prior zqp_init. Several instances may live at once.
*/
ZQP_EXPORT int zqp_instance_create(int size, const zqp_client_info_t *info, int *instance);
/* Retires an instance; its open connections stay usable until they are closed. */
ZQP_EXPORT int zqp_instance_destroy(int instance);
/* Fills the library version (ZQPSTUB_VERSION, default 3.4.3.0); 5008 when that text is no version. */
ZQP_EXPORT int zqp_get_version(zqp_version_t *version);
/* Static text for a code; never null (one fixed "Unknown error" for unknown codes). */
ZQP_EXPORT const char *zqp_errstr(int code);
/*
** The calling thread's last failure texts, oldest first: *count is the room in
** records (at most 16 used) and comes back as the number filled. 5006 when the
** thread has no failure recorded.
*/
ZQP_EXPORT int zqp_get_error_info(int *count, zqp_error_info_t *records);
/* Registers the log callback of an instance; level "DEBUG", "WARN", "ERROR" or null (all). */
ZQP_EXPORT int zqp_log_init(int instance, const char *level, zqp_callback_t callback);
/* Registers the event callback (events come only from injected faults). */
ZQP_EXPORT int zqp_event_init(int instance, const char *level, zqp_callback_t callback);
/* Registers the panic callback (panics come only from injected faults). */
ZQP_EXPORT int zqp_exception_init(int instance, zqp_callback_t callback);
/* Sets the folder of the library's own log file ("quoralink_<pid>.log"). */
ZQP_EXPORT int zqp_set_log_path(const char *folder);
/*
** As zqp_set_log_path with a trace context in the file name
** ("quoralink_<context>_<pid>.log"); the file's full name goes to name (1024 bytes).
*/
ZQP_EXPORT int zqp_set_log_path_ext(const char *folder, const char *context, char *name, int flags);
/* Cuts short the injected delays of the process (cancel of a run). */
ZQP_EXPORT int zqp_reconnect_cancel(int instance);
/* Instance parameters: version 1 in; client buffers out. */
ZQP_EXPORT int zqp_get_params(int instance, zqp_params_t *params);

/* ---- Connections and appliance facts ---- */

/*
** Connects to the appliance named by host (a folder when it begins with '/',
** else $ZQPSTUB_ROOT/<host in lower case>). version 1, 4 or 6 with a
** zqp_connect_config_t; *cd gets the connection (-1 on failure). Checks the
** user against <appliance>/.zqpstub/users when that file exists.
*/
ZQP_EXPORT int zqp_connect_with_config(int instance, const char *host, int reserved, int version,
                                       const void *config, int *cd);
/* Connects with user and password only (no storage unit). */
ZQP_EXPORT int zqp_connect_with_user_pwd(int instance, const char *host, int reserved, const char *user,
                                         const char *password, int *cd);
/* Connects without credentials (host only). */
ZQP_EXPORT int zqpi_connect(int instance, const char *host, int reserved, int *cd);
/* Closes a connection; its open files and directories stay usable until closed. */
ZQP_EXPORT int zqp_disconnect(int cd);
ZQP_EXPORT int zqp_get_system_info(int cd, zqp_system_info_t *info);
/* HA information: stand-alone; version other than 3 gives 5045. */
ZQP_EXPORT int zqp_get_ha_info(int cd, zqp_ha_info_t *info);
/* Capability word (bit 0x8 virtual synthesis, 0x400000 cloud tier); 0 stored on failure. */
ZQP_EXPORT int zqp_get_capability(int cd, uint32_t *capability);
/* 1 when the library and the appliance are compatible. */
ZQP_EXPORT int zqp_zqos_compatible(int cd, uint8_t *compatible);
/* Appends a line (at most 4096 characters) to the appliance's own log. */
ZQP_EXPORT int zqp_log_to_zqos(int cd, const char *text);
/*
** Makes a token of ZQP_TOKEN_LENGTH bytes for the connection's user and unit;
** *bytes is malloc'ed (the caller frees it with free).
*/
ZQP_EXPORT int zqp_get_token(int cd, int version, const zqp_token_request_t *request, uint8_t **bytes,
                             uint32_t *length);
/* Extends a token's lifetime to seconds from now. */
ZQP_EXPORT int zqp_extend_token(int cd, const zqp_token_extend_t *token, uint32_t seconds, int version);
/* Fibre Channel server name; *name stays valid until the thread's next call of this function. */
ZQP_EXPORT int zqp_get_zfc_server_name(int cd, const char **name, uint64_t *length);

/* ---- Storage units ---- */

/* Creates a storage unit (5056 when it exists); options is ignored. */
ZQP_EXPORT int zqp_create_storage_unit(int cd, const char *name, const char *options);
/* Deletes a storage unit with its contents (5034 while a file in it is retention-locked). */
ZQP_EXPORT int zqp_delete_storage_unit(int cd, const char *name, const char *options);
ZQP_EXPORT int zqp_rename_storage_unit(int cd, const char *old_name, const char *new_name);
/* Fills up to request->count names; 5002 with the real count when more exist; 5004 for none. */
ZQP_EXPORT int zqp_get_storage_units_list(int cd, zqp_su_list_t *request);
ZQP_EXPORT int zqp_get_storage_unit_info(int cd, const char *name, zqp_su_info_t *info);
ZQP_EXPORT int zqp_get_stream_counts(int cd, zqp_stream_counts_t *counts);
ZQP_EXPORT int zqp_get_storage_unit_stream_counts(int cd, const char *name, zqp_su_stream_counts_t *counts,
                                                  int flags);
ZQP_EXPORT int zqp_statfs(int cd, zqp_statfs_t *stats);
/* Snapshots of a storage unit: full copies under the appliance's private folder. */
ZQP_EXPORT int zqp_snapshot_create(int cd, const char *unit, const char *name, uint64_t expire_time,
                                   uint32_t flags);
ZQP_EXPORT int zqp_snapshot_expire(int cd, const char *unit, const char *name, uint64_t expire_time,
                                   uint32_t flags);
ZQP_EXPORT int zqp_snapshot_rename(int cd, const char *unit, const char *old_name, const char *new_name,
                                   uint32_t flags);
ZQP_EXPORT int zqp_snapshot_list(int cd, const char *unit, zqp_snapshot_list_t *list, uint32_t flags);

/* ---- Files ---- */

/*
** Opens a file (or a directory, read-only). *fd gets a descriptor unique in the
** process (-1 on failure) that stays valid across connections.
*/
ZQP_EXPORT int zqp_open_file(int cd, const zqp_path_t *path, int flags, int mode, int *fd);
/* As zqp_open_file with a separate access word (ZQP_ACCESS_*) and an optional extension record. */
ZQP_EXPORT int zqp_open_file_ext(int cd, const zqp_path_t *path, int flags, uint32_t access, int reserved1,
                                 int reserved2, const zqp_open_ext_t *ext, int *fd);
ZQP_EXPORT int zqp_close_file(int fd);
/* Positioned read; short at end of file, *done 0 only at or after the end. */
ZQP_EXPORT int zqp_read(int fd, void *buffer, uint64_t count, uint64_t offset, uint64_t *done);
/* Positioned write; a success always moves at least one byte of a non-empty request. */
ZQP_EXPORT int zqp_write(int fd, const void *data, uint64_t count, uint64_t offset, uint64_t *done);
/* A file's status; its mtime is the newest of its own and that of the stored bytes it shares. */
ZQP_EXPORT int zqp_fstat(int fd, zqp_stat_t *st);
ZQP_EXPORT int zqp_stat(int cd, const zqp_path_t *path, zqp_stat_t *st);
/* The same records as zqp_fstat / zqp_stat (their sizes are already 64-bit). */
ZQP_EXPORT int zqp_fstat64(int fd, zqp_stat_t *st);
ZQP_EXPORT int zqp_stat64(int cd, const zqp_path_t *path, zqp_stat_t *st);
ZQP_EXPORT int zqp_fsync(int fd);
ZQP_EXPORT int zqp_ftruncate(int fd, uint64_t length);
ZQP_EXPORT int zqp_fchmod(int fd, uint32_t mode);
ZQP_EXPORT int zqp_utime(int cd, const zqp_path_t *path, const zqp_utimes_t *times);
/* Access check: mode 0 existence, else bits 4 read, 2 write, 1 execute. */
ZQP_EXPORT int zqp_access(int cd, const zqp_path_t *path, int mode);
ZQP_EXPORT int zqp_unlink(int cd, const zqp_path_t *path);
ZQP_EXPORT int zqp_link(int cd, const zqp_path_t *existing, const zqp_path_t *new_path);
ZQP_EXPORT int zqp_rename(int cd, const zqp_path_t *old_path, const zqp_path_t *new_path);
ZQP_EXPORT int zqp_get_active_write_stats(int fd, zqp_write_stats_t *stats);
ZQP_EXPORT int zqp_get_active_read_stats(int fd, zqp_read_stats_t *stats);
/* Compression statistics; 5066 for a directory. */
ZQP_EXPORT int zqp_comp_stat(int fd, zqp_comp_stats_t *stats);
/* Segment type: 2 for a file created with ZQP_O_FSS, else 0. */
ZQP_EXPORT int zqp_get_file_segment_type(int cd, const zqp_path_t *path, uint32_t *type);
/*
** Checksum the appliance keeps for the whole file (4 bytes little-endian in
** buffer when length >= 4): kind 2 (CRC-32 of the content) for a file that
** keeps sums (ZQP_O_SUMS), made from the kept sums of blocks known checked and
** failing (5011) where a block read fails its sum; else kind 1 over its bytes.
*/
ZQP_EXPORT int zqp_checksum_file(int fd, void *buffer, uint32_t *kind, uint64_t length);

/* ---- Directories ---- */

/* Makes one directory (5056 when it exists, 5004 when the parent is missing). */
ZQP_EXPORT int zqp_mkdir(int cd, const zqp_path_t *path, int mode);
/* Removes an empty directory (5043 when not empty). */
ZQP_EXPORT int zqp_rmdir(int cd, const zqp_path_t *path);
/* Removes a directory with its contents. */
ZQP_EXPORT int zqp_rmdir_rf(int cd, const zqp_path_t *path);
ZQP_EXPORT int zqp_rmdir_rf_start(int cd, const zqp_path_t *path, uint64_t *job);
/* *state 1 = done. */
ZQP_EXPORT int zqp_rmdir_rf_status(int cd, const zqp_path_t *path, uint64_t job, uint32_t timeout,
                                   uint8_t *state);
/* Opens a directory stream ("." and ".." first, then the names as they were at open). */
ZQP_EXPORT int zqp_open_dir(int cd, const zqp_path_t *path, zqp_dir_t *handle);
/* Next entry; 5006 at the end. */
ZQP_EXPORT int zqp_readdir(zqp_dir_t handle, zqp_dirent_t *entry);
ZQP_EXPORT int zqp_close_dir(zqp_dir_t handle);
ZQP_EXPORT int zqp_rewinddir(zqp_dir_t handle);
ZQP_EXPORT int zqp_seekdir(zqp_dir_t handle, int64_t position);
ZQP_EXPORT int zqp_telldir(zqp_dir_t handle, int64_t *position);

/* ---- Appliance-side copies ---- */

/*
** Fast copy of a file or a whole folder. flag 1 overwrites an existing target,
** 0 refuses it with 5056.
*/
ZQP_EXPORT int zqp_clone(int cd, const zqp_path_t *source, const zqp_path_t *target, uint8_t flag);
/* As zqp_clone; flags bit 0x1 overwrites, value is ignored. */
ZQP_EXPORT int zqp_clone_with_flags(int cd, const zqp_path_t *source, const zqp_path_t *target,
                                    uint32_t flags, uint64_t value);
ZQP_EXPORT int zqp_clone_start(int cd, const zqp_path_t *source, const zqp_path_t *target, int overwrite,
                               uint64_t *job);
ZQP_EXPORT int zqp_clone_status(int cd, const zqp_path_t *source, const zqp_path_t *target, uint64_t job,
                                uint32_t timeout, uint8_t *state);
/*
** Copies the listed source ranges one after the other into dst_fd from
** target_offset; *bytes gets the bytes copied (short when a range runs past the
** source's end). flags and option (checksum kind) are recorded; with
** ZQPSTUB_VERIFY_CHECKSUMS=1 a non-zero region word is checked (5011).
*/
ZQP_EXPORT int zqp_synthesize_file(int src_fd, int dst_fd, uint64_t target_offset, uint32_t flags,
                                   uint64_t count, const zqp_region_t *regions, uint32_t option,
                                   uint64_t *bytes);
/* Starts a copy of the whole source (its size now) into the destination. */
ZQP_EXPORT int zqp_filecopy_start(int src_fd, int dst_fd, const char *remote_host);
/* Starts a copy of [offset, offset + length) of the source to the start of the destination. */
ZQP_EXPORT int zqp_filecopy_region_start(int src_fd, uint64_t offset, uint64_t length, int dst_fd,
                                         uint64_t value, const char *remote_host);
/*
** Copies the window [offset, offset + length) of the copy (relative to its
** start) and gives in *done the bytes of the window the copy holds.
*/
ZQP_EXPORT int zqp_filecopy_status(int src_fd, int dst_fd, uint64_t offset, uint64_t length, uint64_t *done);
/* Ends the copy into dst_fd (0 when there is none). */
ZQP_EXPORT int zqp_filecopy_stop(int src_cd, int dst_fd);
ZQP_EXPORT int zqp_get_filecopy_stats(int src_fd, int dst_fd, zqp_filecopy_stats_t *stats);
/* Virtual synthetic replication information: the fact synth_info "use,count,mask" (default "0,0,0", not used;
** zeros stored even on failure). */
ZQP_EXPORT int zqp_filecopy_synth_info(int cd, const zqp_path_t *path, const char *dest_host, uint8_t *use,
                                       uint64_t *base_count, uint64_t *usable_mask);
/* Records that target (on dest_host, null = this appliance) is a replica of source. */
ZQP_EXPORT int zqp_filecopy_record_replica(int cd, const zqp_path_t *source, const zqp_path_t *target,
                                           const char *dest_host);
/* Opens a file on the appliance named by host (flags as zqp_open_file). */
ZQP_EXPORT int zqp_open_remote_file(int cd, const char *host, const zqp_path_t *path, int flags, int mode,
                                    int *fd);
ZQP_EXPORT int zqp_unlink_remote_file(int cd, const char *host, const zqp_path_t *path);

/* ---- Tiering, retention lock, extended attributes ---- */

/* 1 active tier, 2 cloud tier (a value:<n> fault answers tier n). */
ZQP_EXPORT int zqp_get_file_storage_tier_location(int cd, const zqp_path_t *path, int *tier);
/* flag 0 marks the file for the cloud tier (5009 when already marked), 1 unmarks it. */
ZQP_EXPORT int zqp_mark_for_tier_movement(int cd, const zqp_path_t *path, int flag);
/* Recalls the file to the active tier (completes at once). */
ZQP_EXPORT int zqp_move_to_tier_start(int cd, const zqp_path_t *path, int tier, int flags);
ZQP_EXPORT int zqp_move_to_tier_stop(int cd, const zqp_path_t *path, int tier, int flags);
/* *state 1 = completed; *value the file's size. */
ZQP_EXPORT int zqp_move_to_tier_status(int cd, const zqp_path_t *path, int tier, int flags, uint64_t *value,
                                       uint8_t *state);
/* Retention lock until time (seconds since 1970); a holding lock can be extended, not shortened (5034). */
ZQP_EXPORT int zqp_set_retention_time(int cd, const zqp_path_t *path, uint64_t time);
ZQP_EXPORT int zqp_get_retention_info(int cd, zqp_retention_info_t *info);
ZQP_EXPORT int zqp_get_file_xattr_by_pathname(int cd, const zqp_path_t *path, zqp_xattr_t *attr);
ZQP_EXPORT int zqp_set_file_xattr_by_pathname(int cd, const zqp_path_t *path, const zqp_xattr_t *attrs,
                                              int count);

/* ---- Checksums (no instance needed; a context belongs to one thread at a time) ---- */

/* Allocates a context of the kind through *ctx. */
ZQP_EXPORT int zqp_checksum_alloc(uint32_t type, zqp_checksum_ctx_t **ctx);
/* Restarts a context with a kind. */
ZQP_EXPORT int zqp_checksum_init(zqp_checksum_ctx_t *ctx, uint32_t type);
/* Feeds bytes (data may be null when length is 0). */
ZQP_EXPORT int zqp_checksum_update(zqp_checksum_ctx_t *ctx, const void *data, uint32_t length);
/* The checksum of everything fed so far (the context goes on unchanged). */
ZQP_EXPORT int zqp_checksum_final(zqp_checksum_ctx_t *ctx, uint32_t *checksum);
/* Appends a finished checksum of length bytes as if those bytes had been fed. */
ZQP_EXPORT int zqp_checksum_combine(zqp_checksum_ctx_t *ctx, uint32_t partial, uint64_t length);
/* Frees a context of zqp_checksum_alloc; 5008 (and nothing freed) for one freed already. */
ZQP_EXPORT int zqp_checksum_free(zqp_checksum_ctx_t *ctx);
ZQP_EXPORT int zqp_checksum_buf(const void *data, uint64_t length, uint32_t type, uint32_t *checksum);

/* ---- Test helpers (outside the zqp_ names) ---- */

/* Replaces the in-process fault rules (null or "" clears them); 0, or 5008 for a bad rule. */
ZQP_EXPORT int zqpstub_faults(const char *rules);
/* Calls made to a function since the start or the last zqpstub_reset. */
ZQP_EXPORT long zqpstub_calls(const char *function);
/* Clears counters and in-process rules, and reads the ZQPSTUB_* environment again. */
ZQP_EXPORT void zqpstub_reset(void);

/*
** Stored bytes, for tests that damage them (also the "zqpstub" tool). path is
** a file's absolute path in an appliance folder; its appliance is the nearest
** folder above it holding ".zqpstub". A copied range may be stored once for
** several files (in ".zqpstub/shared/donors"), so a file's bytes need not lie
** in the file itself.
**
** zqpstub_where puts into out (size bytes) one line "<path> <offset> <length>"
** per stretch of [offset, offset + length) of the file, in order, saying
** which file holds it and where; the range ends at the file's end.
** zqpstub_damage XORs those stored bytes with pattern (0xff inverts them), so
** that every file sharing them reads the damage; 5008 when the file ends first.
** zqpstub_read reads the file's bytes as the library does (*got short at its end).
** Each returns 0 or a library code.
*/
ZQP_EXPORT int zqpstub_where(const char *path, uint64_t offset, uint64_t length, char *out, size_t size);
ZQP_EXPORT int zqpstub_damage(const char *path, uint64_t offset, uint64_t length, unsigned char pattern);
ZQP_EXPORT int zqpstub_read(const char *path, void *buffer, uint64_t count, uint64_t offset, uint64_t *got);

/*
** Used by libQuoralinkObj.so: connects an object target (object 1: version 1
** zqp_object_config_t, version 2 zqp_object_config_azure_t) or, with object 0,
** an appliance as zqp_connect_with_config does.
*/
ZQP_EXPORT int zqpstub_connect(int instance, const char *host, int object, int version, const void *config,
                               int *cd);

/* Used by libQuoralinkObj.so: zqp_set_log_path (name null) and zqp_set_log_path_ext. */
ZQP_EXPORT int zqpstub_set_log_path(const char *folder, const char *context, char *name);

#ifdef __cplusplus
}
#endif
