/*
** The cloud gateway's file-system library (libtallowfswrapper.so): functions,
** records and status words the cloud wrapper resolves by name. Our build
** carries its own implementation over a local folder: a mount is the folder
** $NMSTUB_ROOT/<first discovery host>/<share> (a discovery host that begins
** with '/' is a folder itself).
*/
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TALLOWFS_EXPORT __attribute__((visibility("default")))

/* ---- Status words (NT numbering); 0 is success ---- */
#define TALLOWFS_OK 0u
#define TALLOWFS_UNSUCCESSFUL 0xC0000001u      /* any other failure */
#define TALLOWFS_INVALID_HANDLE 0xC0000008u    /* unknown mount or descriptor */
#define TALLOWFS_INVALID_PARAMETER 0xC000000Du /* bad argument, option refused */
#define TALLOWFS_ACCESS_DENIED 0xC0000022u     /* path leaves the mount, link, bad login */
#define TALLOWFS_NOT_FOUND 0xC0000034u         /* no such file or folder */
#define TALLOWFS_EXISTS 0xC0000035u            /* already exists */
#define TALLOWFS_DISK_FULL 0xC000007Fu         /* no space */
#define TALLOWFS_NOT_EMPTY 0xC0000101u         /* folder not empty */
#define TALLOWFS_NOT_A_DIRECTORY 0xC0000103u   /* path or descriptor is not a folder */
#define TALLOWFS_EXCEPTION 0xC0000144u         /* exception inside the library: see tallowfs_get_exception */
#define TALLOWFS_IS_A_DIRECTORY 0xC00000BAu    /* a folder where a file is needed */
#define TALLOWFS_NOT_SUPPORTED 0xC00000BBu     /* entry not supported */

/* Mount handle; null = none. */
typedef struct tallowfs_mount *tallowfs_mount_t;

/* Open request (2084 bytes, zeroed by the caller). */
typedef struct tallowfs_open_request {
    char path[2048];       /* @0 path relative to the mount root */
    uint32_t disposition;  /* @2048 1 open existing, 3 open or create */
    uint32_t reserved0;    /* @2052 */
    uint32_t access;       /* @2056 0x8000000 read-only, 0x2000000 read-write */
    uint8_t reserved1[24]; /* @2060 */
} tallowfs_open_request_t;

#define TALLOWFS_OPEN_EXISTING 1u
#define TALLOWFS_OPEN_OR_CREATE 3u
#define TALLOWFS_ACCESS_READ 0x8000000u
#define TALLOWFS_ACCESS_WRITE 0x2000000u

/* File information (336 bytes). Times are seconds since 1970. */
typedef struct __attribute__((packed)) tallowfs_file_info {
    uint64_t reserved0;     /* @0 */
    uint64_t atime;         /* @8 */
    uint64_t mtime;         /* @16 */
    uint64_t ctime;         /* @24 */
    uint32_t reserved1;     /* @32 */
    uint64_t size;          /* @36 */
    uint32_t is_directory;  /* @44 non-zero for a folder */
    uint64_t identifier;    /* @48 inode number */
    uint32_t reserved2;     /* @56 */
    uint32_t mode;          /* @60 type and permission bits (st_mode) */
    uint8_t reserved3[272]; /* @64 */
} tallowfs_file_info_t;

/*
** Directory listing: a header, then count packed entries of 316 bytes.
** "." comes first and describes the folder itself, then "..", then the names.
*/
typedef struct __attribute__((packed)) tallowfs_dir_entry {
    uint64_t identifier;   /* @0 inode number */
    uint8_t reserved0[12]; /* @8 */
    uint64_t atime;        /* @20 */
    uint64_t mtime;        /* @28 */
    uint64_t ctime;        /* @36 */
    uint64_t size;         /* @44 */
    uint32_t reserved1;    /* @52 */
    char name[260];        /* @56 NUL-terminated */
} tallowfs_dir_entry_t;

typedef struct tallowfs_listing {
    uint32_t count;    /* @0 entries */
    uint32_t reserved; /* @4 */
    /* @8: count entries of tallowfs_dir_entry_t */
} tallowfs_listing_t;

/* The entry i of a listing. */
#define TALLOWFS_LISTING_ENTRY(listing, i) \
    ((tallowfs_dir_entry_t *)((char *)(listing) + sizeof(tallowfs_listing_t) + (size_t)(i) * sizeof(tallowfs_dir_entry_t)))

/* Volume size. */
typedef struct tallowfs_volume_info {
    uint64_t total_units;      /* allocation units */
    uint64_t available_units;  /* free units for the caller */
    uint32_t sectors_per_unit; /* sectors of a unit */
    uint32_t bytes_per_sector; /* bytes of a sector */
} tallowfs_volume_info_t;

/* Memory the library hands out (texts, listings, records) is released with tallowfs_freeMemory. */

/* Closes a file or folder descriptor. */
TALLOWFS_EXPORT uint32_t tallowfs_close(tallowfs_mount_t mount, int32_t fd);
/* Listing of a folder descriptor; TALLOWFS_NOT_A_DIRECTORY for a file descriptor. */
TALLOWFS_EXPORT uint32_t tallowfs_fstat(tallowfs_mount_t mount, int32_t fd, tallowfs_listing_t **listing);
TALLOWFS_EXPORT uint32_t tallowfs_fsync(tallowfs_mount_t mount, int32_t fd);
TALLOWFS_EXPORT uint32_t tallowfs_ftruncate(tallowfs_mount_t mount, int32_t fd, uint64_t size);
/* Current value of an option (malloc'ed, released with tallowfs_freeMemory). */
TALLOWFS_EXPORT uint32_t tallowfs_getOption(const char *name, char **value);
TALLOWFS_EXPORT uint32_t tallowfs_getFileInfo(tallowfs_mount_t mount, int32_t fd, tallowfs_file_info_t *info);
/* Starts the library; "cacheLocation" and "log_dir" must be set first. */
TALLOWFS_EXPORT uint32_t tallowfs_init(void);
/* Makes one folder level; an existing folder gives 0. */
TALLOWFS_EXPORT uint32_t tallowfs_createDirectory(tallowfs_mount_t mount, const char *path);
/* Mounts share ("cloud") of the gateway; host is used when no discovery host is set. */
TALLOWFS_EXPORT uint32_t tallowfs_mount(const char *host, const char *share, const char *user, const char *password,
                                        tallowfs_mount_t *mount);
/* Opens a file by path with a disposition and access word. */
TALLOWFS_EXPORT uint32_t tallowfs_openFile(tallowfs_mount_t mount, const char *path, uint32_t disposition,
                                           uint32_t access, int32_t *fd);
/* Opens or creates a file; *record gets its file information (release it), *fd the descriptor (-1 on failure). */
TALLOWFS_EXPORT uint32_t tallowfs_openFile_ex(tallowfs_mount_t mount, const tallowfs_open_request_t *request,
                                              tallowfs_file_info_t **record, int32_t *fd);
TALLOWFS_EXPORT uint32_t tallowfs_readDirectoryByPath(tallowfs_mount_t mount, const char *path,
                                                      tallowfs_listing_t **listing);
/* Positioned read; *count in: bytes wanted, out: bytes read (0 at end of file). */
TALLOWFS_EXPORT uint32_t tallowfs_read(tallowfs_mount_t mount, int32_t fd, void *buffer, uint64_t *count,
                                       uint64_t offset);
TALLOWFS_EXPORT uint32_t tallowfs_rename(tallowfs_mount_t mount, const char *old_path, const char *new_path);
/* Copies a file inside the gateway (the target is replaced). */
TALLOWFS_EXPORT uint32_t tallowfs_serverSideCopy(tallowfs_mount_t mount, const char *source, const char *target);
/* Sets an option before tallowfs_init; TALLOWFS_INVALID_PARAMETER for an unknown name or a bad value. */
TALLOWFS_EXPORT uint32_t tallowfs_setOption(const char *name, const char *value);
TALLOWFS_EXPORT uint32_t tallowfs_shutdown(void);
TALLOWFS_EXPORT uint32_t tallowfs_getVolumeSizeInfo(tallowfs_mount_t mount, tallowfs_volume_info_t *info);
/* Text of a status (malloc'ed, released with tallowfs_freeMemory). */
TALLOWFS_EXPORT uint32_t tallowfs_statusToString(uint32_t status, char **text);
/* Removes a file or an empty folder. */
TALLOWFS_EXPORT uint32_t tallowfs_unlink(tallowfs_mount_t mount, const char *path);
TALLOWFS_EXPORT uint32_t tallowfs_unmount(tallowfs_mount_t mount);
/* Positioned write; *count in: bytes to write, out: bytes written (never 0 on success for a non-empty request). */
TALLOWFS_EXPORT uint32_t tallowfs_write(tallowfs_mount_t mount, int32_t fd, const void *buffer, uint64_t *count,
                                        uint64_t offset);
/* Text behind the calling thread's last TALLOWFS_EXCEPTION (library-owned, never null). */
TALLOWFS_EXPORT const char *tallowfs_get_exception(void);
/* Opens a folder descriptor; TALLOWFS_NOT_A_DIRECTORY for a file. */
TALLOWFS_EXPORT uint32_t tallowfs_openDir(tallowfs_mount_t mount, const char *path, int32_t *fd);
TALLOWFS_EXPORT uint32_t tallowfs_getmode(tallowfs_mount_t mount, const char *path, uint32_t *mode);
TALLOWFS_EXPORT uint32_t tallowfs_chmod(tallowfs_mount_t mount, const char *path, uint32_t mode);
TALLOWFS_EXPORT uint32_t tallowfs_freeMemory(void *memory);
/* Security-descriptor helpers: not supported (TALLOWFS_NOT_SUPPORTED). */
TALLOWFS_EXPORT uint32_t tallowfs_generateSecurityDescriptor(uint32_t mode, void **descriptor);
TALLOWFS_EXPORT uint32_t tallowfs_getModeBits(const void *descriptor, uint32_t *mode);
TALLOWFS_EXPORT uint32_t tallowfs_isPosixMode(const void *descriptor, uint32_t *answer);
TALLOWFS_EXPORT uint32_t tallowfs_setModeBits(void *descriptor, uint32_t mode);

/* ---- Test helpers ---- */
TALLOWFS_EXPORT int nmstub_faults(const char *rules);
TALLOWFS_EXPORT long nmstub_calls(const char *function);
TALLOWFS_EXPORT void nmstub_reset(void);

#ifdef __cplusplus
}
#endif
