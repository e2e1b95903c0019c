/*
** libnm: the storage access layer's wrapper of the cloud gateway's file-system
** library. It opens the library by name, resolves its functions into one
** process-wide table, mounts gateway targets and offers file and directory
** operations on a mount. Every operation returns an errinfo (null for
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

/* Library file name and the options file read at every mount. */
#define NMCL_LIB_NAME "libtallowfswrapper.so"
#define NMCL_CONFIG_FILE "/bxr/debug/bxrnmconfig"
/* Host handed to the library's mount; the gateways reached are the discovery host names. */
#define NMCL_DEFAULT_HOST "localhost"

/* Status words the wrapper gives a meaning of its own. */
#define NMCL_STATUS_EXCEPTION 0xC0000144u       /* exception inside the library */
#define NMCL_STATUS_NOT_A_DIRECTORY 0xC0000103u /* the path is not a directory */
#define NMCL_STATUS_NAME_NOT_FOUND 0xC0000034u  /* no entry of that name */
#define NMCL_STATUS_PATH_NOT_FOUND 0xC000003Au  /* a folder of the path is missing */

/* Bounds of texts the wrapper copies. */
#define NMCL_OPTION_MAX 12288 /* option values and options-file words */
#define NMCL_PATH_MAX 4096    /* paths it builds */
#define NMCL_NAME_MAX 12288   /* names of directory entries */
/* The largest piece one library read or write moves. */
#define NMCL_CHUNK 1048576

/* One directory entry (caller-owned). */
typedef struct nmcl_dirent {
    uint64_t d_ino;             /* entry identifier */
    char d_name[NMCL_NAME_MAX]; /* name, terminated */
} nmcl_dirent;

/* A directory opened by bq_nmcl_opendir; freed by bq_nmcl_closedir. */
typedef struct nmcl_dir {
    int32_t fd;    /* directory descriptor */
    int32_t index; /* entry last returned, -1 before the first */
    void *listing; /* the listing taken at open (library memory) */
} nmcl_dir;

/* ---- binding and mount ---- */

/*
** Names the library file and the options file used from now on (null: the
** defaults above); for stand-ins and tests. A loaded library stays loaded.
*/
void bq_nmcl_set_paths(const char *library, const char *config_file);
/* Loads and binds the library unless it is loaded already. */
errinfo *bq_nmcl_init(void);
/*
** Mounts a gateway target: *mount gets the handle (0 on failure). hosts are
** the discovery host names; options a list of key=value texts ("cacheLocation"
** and "log_dir" first, then gateway options); user, password the credentials.
*/
errinfo *bq_nmcl_connect(void **mount, const char *hosts, const char *user, const char *password,
                         vallist options);
/* Unmounts mount (0: none) and shuts the library down; always null. */
errinfo *bq_nmcl_disconnect(void *mount);
/* Null for status 0, else message 34245 with the library's text of status. */
errinfo *bq_nmcl_create_error(uint32_t status);
/* Unloads the library and clears the function table. */
void bq_nmcl_free(void);
/* True while the library is loaded. */
int bq_nmcl_loaded(void);
/* Reads and writes running in the library now. */
int32_t bq_nmcl_inflight(void);
/* Releases memory the library returned (a listing of bq_nmcl_getchilds); null is ignored. */
void bq_nmcl_freemem(void *memory);
/* The "not supported" message of the operation name. */
errinfo *not_implemented(const char *name);
/* The "unsupported platform" message of the program name. */
errinfo *unsupported_platform(const char *program);

/* ---- file and directory operations on a mount ---- */

/* Opens path (flags: open flags; mode not used); *fd the descriptor, -1 on failure. */
errinfo *bq_nmcl_open(void *mount, const char *path, int flags, mode_t mode, int32_t *fd);
errinfo *bq_nmcl_close(void *mount, int32_t fd);
/* Reads up to count bytes at offset; *done the bytes read (0 at end of file). */
errinfo *bq_nmcl_read(void *mount, int32_t fd, void *buf, uint64_t count, uint64_t offset, uint64_t *done);
/* Writes count bytes at offset; *done the bytes written. */
errinfo *bq_nmcl_write(void *mount, int32_t fd, const void *buf, uint64_t count, uint64_t offset,
                       uint64_t *done);
/* Fills the n buffers from offset in pieces of at most 1 MiB; *total the bytes read (flags not used). */
errinfo *bq_nmcl_readv(void *mount, int32_t fd, const struct iovec *iov, int n, int flags, uint64_t offset,
                       uint64_t *total);
/* Writes the n buffers at offset in pieces of at most 1 MiB; *total the bytes written. */
errinfo *bq_nmcl_writev(void *mount, int32_t fd, const struct iovec *iov, int n, uint64_t offset,
                        uint64_t *total);
errinfo *bq_nmcl_fstat(void *mount, int32_t fd, kpstat *st);
errinfo *bq_nmcl_stat(void *mount, const char *path, kpstat *st);
/* Succeeds when path exists; only mode 0 is accepted. */
errinfo *bq_nmcl_access(void *mount, const char *path, int mode);
errinfo *bq_nmcl_statfs(void *mount, kpstatvfs *out);
/* Opens a snapshot of the directory path; *dir freed by bq_nmcl_closedir. */
errinfo *bq_nmcl_opendir(void *mount, const char *path, nmcl_dir **dir);
/* The next entry of dir into *entry and *end 0, or *end 1 past the last. */
errinfo *bq_nmcl_readdir(void *mount, nmcl_dir *dir, nmcl_dirent *entry, int *end);
/* Closes and frees dir, also when the close fails. */
errinfo *bq_nmcl_closedir(void *mount, nmcl_dir *dir);
errinfo *bq_nmcl_fsync(void *mount, int32_t fd);
errinfo *bq_nmcl_ftruncate(void *mount, int32_t fd, uint64_t size);
errinfo *bq_nmcl_rename(void *mount, const char *from, const char *to);
/* Removes a file or an empty directory. */
errinfo *bq_nmcl_unlink(void *mount, const char *path);
errinfo *bq_nmcl_rmdir(void *mount, const char *path);
/* Creates path and every folder above it, then sets its mode. */
errinfo *bq_nmcl_mkdir(void *mount, const char *path, mode_t mode);
errinfo *bq_nmcl_mkdirpath(void *mount, const char *path, mode_t mode);
errinfo *bq_nmcl_chmod(void *mount, const char *path, mode_t mode);
errinfo *bq_nmcl_getmod(void *mount, const char *path, uint32_t *mode);
/* Copies source to target inside the gateway. */
errinfo *bq_nmcl_copy_file(void *mount, const char *source, const char *target);
/* Client-side copy and clone: not supported on the gateway. */
errinfo *bq_nmcl_copyfile(void *mount, const char *source, const char *target);
errinfo *bq_nmcl_clone(void *mount, const char *source, const char *target);
/* Removes path and everything below it; a listing that cannot be read counts as removed. */
errinfo *bq_nmcl_remove_path(void *mount, const char *path);
/*
** Removes path when it exists. With missing_ok a path the gateway reports as
** not found succeeds; any other failed look-up is returned. st is scratch.
*/
errinfo *bq_nmcl_stat_unlink(void *mount, const char *path, kpstat *st, int missing_ok);
/* *listing the library's listing of path (release with bq_nmcl_freemem). */
errinfo *bq_nmcl_getchilds(void *mount, const char *path, void **listing);
/* *total the bytes of path: a file's size, or a folder's with everything below it. */
errinfo *bq_nmcl_diskusage(void *mount, const char *path, uint64_t *total);
/* *names (count *count) the entry names of path; the caller frees each name and the array. */
errinfo *bq_nmcl_dirchilds(void *mount, const char *path, char ***names, uint32_t *count);

#ifdef __cplusplus
}
#endif
