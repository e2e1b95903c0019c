/*
** File-system wrappers over UTF-8 paths, stat records, byte-order marks,
** recursive create, copy and remove, temporary files, standard descriptors
** and the terminal. The lock files live in kp_filelock.cpp.
*/
#include "liblocal/kp_file.h"

#include "liblocal/debug.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <mntent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <string>

/* Wrapper traces: debug level 10 or trace bit 0x200. */
#define TRACE_CALL(text)                                                                                     \
    do {                                                                                                     \
        if (KP_DEBUG_ON(10)) debugprintf(text);                                                              \
    } while (0)

/* Byte-order-mark messages: debug level 3 or trace bit 0x4. */
#define BOM_DEBUG(...)                                                                                       \
    do {                                                                                                     \
        if (KP_DEBUG_ON(3)) debugprintf(__VA_ARGS__);                                                        \
    } while (0)

/* Folder-copy and folder-making messages: debug level 1 or trace bit 0x1. */
#define COPY_DEBUG(...)                                                                                      \
    do {                                                                                                     \
        if (KP_DEBUG_ON(1)) debugprintf(__VA_ARGS__);                                                        \
    } while (0)

#define COPY_BLOCK_SIZE 8192
#define MNTENT_TEXT_SIZE 4096
// Six hexadecimal digits give 16^6 = 16777216 different names, which is this value. It has to
// match the "%06x" and the six X that mkstemp_with_mode fills in.
#define MKSTEMP_NUMBERS 0x1000000u

static const unsigned char utf8_bom[3] = {0xEF, 0xBB, 0xBF};

/* ---- path conversion ---- */

/* The locale form of a UTF-8 path in the calling thread's buffer (valid until its next conversion). */
static const char *local_path(const char *path)
{
    return kp_syscalls_utf8s_to_mbs(path);
}

/* A heap copy of the locale form of path; null with ENOMEM when memory runs out. Free with free(). */
static char *local_path_copy(const char *path)
{
    // The conversion result sits in a buffer that the thread's next conversion overwrites. A
    // caller that needs two converted paths at once keeps one of them in such a copy.
    char *copy = strdup(local_path(path));
    if (copy == nullptr) errno = ENOMEM;
    return copy;
}

/* Frees mem keeping errno. */
static void free_keep_errno(void *mem)
{
    // free may change errno, while the callers still have to hand on the errno of the call that
    // failed before it.
    int saved = errno;
    free(mem);
    errno = saved;
}

/* Records errno as the portable last error (errno is kept). */
static void record_errno(void)
{
    // For this kind kp_error_set_last writes the value back to errno, so a wrapper can call this
    // and still return with the failing call's errno in place.
    kp_error_set_last(errno, KP_ERROR_KIND_ERRNO);
}

/* ---- stat records ---- */

static void fill_kpstat(kpstat *st)
{
    st->kp_st_ino64 = (uint64_t)st->st.st_ino;
    st->kp_st_size64 = (uint64_t)st->st.st_size;
    st->kp_st_blocks64 = (uint64_t)st->st.st_blocks;
}

// The wrappers fill a record on their own stack and copy it here only on success, so a failed call
// leaves the caller's record as it was.
static void fill_kpstatvfs(const struct statvfs *vfs, kpstatvfs *out)
{
    out->f_bsize = vfs->f_bsize;
    out->f_frsize = vfs->f_frsize;
    out->f_blocks = vfs->f_blocks;
    out->f_bfree = vfs->f_bfree;
    out->f_bavail = vfs->f_bavail;
    out->f_files = vfs->f_files;
    out->f_ffree = vfs->f_ffree;
    out->f_fsid = vfs->f_fsid;
    out->f_flag = vfs->f_flag;
}

// The system record is embedded in kpstat and filled directly. The separate 64-bit fields are
// derived from it only when stat succeeds, so after a failure they still hold whatever was there
// before.
int kp_stat(const char *path, kpstat *st)
{
    // The comma expression sets errno first and then yields -1, so one return does both. The null
    // guards across the file use this form.
    if (path == nullptr || st == nullptr) return errno = EINVAL, -1;
    TRACE_CALL("kp_stat(): Calling stat().\n");
    int rc = stat(local_path(path), &st->st);
    if (rc == 0) fill_kpstat(st);
    return rc;
}

// Describes a link itself where kp_stat describes its target. kp_stat_unlink depends on that
// difference to remove a link rather than judge it by what it points to.
int kp_lstat(const char *path, kpstat *st)
{
    if (path == nullptr || st == nullptr) return errno = EINVAL, -1;
    TRACE_CALL("kp_lstat(): Calling lstat().\n");
    int rc = lstat(local_path(path), &st->st);
    if (rc == 0) fill_kpstat(st);
    return rc;
}

int kp_fstat(int fd, kpstat *st)
{
    if (st == nullptr) return errno = EINVAL, -1;
    TRACE_CALL("kp_fstat(): Calling fstat().\n");
    int rc = fstat(fd, &st->st);
    if (rc == 0) fill_kpstat(st);
    return rc;
}

int kp_statvfs(const char *path, kpstatvfs *out)
{
    struct statvfs vfs;
    if (path == nullptr || out == nullptr) return errno = EINVAL, -1;
    TRACE_CALL("kp_statvfs(): Calling statvfs().\n");
    int rc = statvfs(local_path(path), &vfs);
    if (rc == 0) fill_kpstatvfs(&vfs, out);
    return rc;
}

int kp_fstatvfs(int fd, kpstatvfs *out)
{
    struct statvfs vfs;
    if (out == nullptr) return errno = EINVAL, -1;
    TRACE_CALL("kp_fstatvfs(): Calling fstatvfs().\n");
    int rc = fstatvfs(fd, &vfs);
    if (rc == 0) fill_kpstatvfs(&vfs, out);
    return rc;
}

/* ---- wrappers ---- */

/* Calls fn with both paths converted: the second first, copied, then the first. */
static int two_paths(const char *from, const char *to, int (*fn)(const char *, const char *))
{
    if (from == nullptr || to == nullptr) return errno = EINVAL, -1;
    // Both conversions use the thread's one buffer, so converting from straight after to would
    // overwrite to's text. The heap copy keeps both alive while fn runs.
    char *local_to = local_path_copy(to);
    if (local_to == nullptr) return -1;
    int rc = fn(local_path(from), local_to);
    free_keep_errno(local_to);
    return rc;
}

int kp_rename(const char *from, const char *to)
{
    return two_paths(from, to, rename);
}

int kp_symlink(const char *from, const char *to)
{
    // Here from is the text stored in the link. It goes through the same conversion as a path, but
    // need not name anything that exists.
    return two_paths(from, to, symlink);
}

int kp_link(const char *from, const char *to)
{
    return two_paths(from, to, link);
}

// Opens the file and then applies the mark options. Trouble with the mark is only reported as a
// debug message: once open has succeeded, the descriptor is returned.
int kp_open(const char *path, int flags, mode_t mode, int options)
{
    if (path == nullptr) return errno = EINVAL, -1;
    const char *local = local_path(path);
    // The access mode is a small number inside flags and not a set of separate bits (O_RDONLY is
    // 0), so it has to be masked out before it can be compared.
    int access_mode = flags & O_ACCMODE;
    bool created = false;
    // This has to be found out before the open, because afterwards the file exists either way.
    // With O_EXCL no probe is needed, since the open can then succeed only by making the file.
    if ((options & KP_OPEN_BOM_UTF8) && (flags & O_CREAT))
        created = (flags & O_EXCL) || access(local, F_OK) != 0;
    TRACE_CALL("kp_open(): Calling open().\n");
    int fd = open(local, flags, mode);
    if (fd < 0) return fd;
    // The check has to read the first bytes, which a write-only descriptor cannot do.
    if ((options & KP_OPEN_BOM_CHECK) && access_mode != O_WRONLY) {
        int rc = check_for_utf8_fd(fd);
        if (rc != 0) BOM_DEBUG("check_for_utf8_fd failed, errno = %d\n", rc);
    }
    if (options & KP_OPEN_BOM_UTF8) {
        // Only a file that starts out empty is handled here. O_WRONLY|O_CREAT|O_TRUNC on an
        // existing file counts as truncating, a missing file opened with O_CREAT counts as
        // created, and O_RDWR|O_CREAT on an existing file is neither, so its content is left as it
        // is.
        bool truncating = access_mode != O_RDONLY && (flags & O_TRUNC);
        if (truncating || created) utf8_fd(fd);
    }
    return fd;
}

int kp_creat(const char *path, mode_t mode)
{
    if (path == nullptr) return errno = EINVAL, -1;
    TRACE_CALL("kp_creat(): Calling creat().\n");
    return creat(local_path(path), mode);
}

int kp_mknod(const char *path, mode_t mode, dev_t device)
{
    if (path == nullptr) return errno = EINVAL, -1;
    return mknod(local_path(path), mode, device);
}

int kp_access(const char *path, int mode)
{
    if (path == nullptr) return errno = EINVAL, -1;
    return access(local_path(path), mode);
}

int kp_chdir(const char *path)
{
    if (path == nullptr) return errno = EINVAL, -1;
    return chdir(local_path(path));
}

DIR *kp_opendir(const char *path)
{
    if (path == nullptr) return errno = EINVAL, nullptr;
    return opendir(local_path(path));
}

int kp_rmdir(const char *path)
{
    if (path == nullptr) return errno = EINVAL, -1;
    return rmdir(local_path(path));
}

int kp_mkdir(const char *path, mode_t mode)
{
    if (path == nullptr) return errno = EINVAL, -1;
    return mkdir(local_path(path), mode);
}

int kp_utime(const char *path, const struct utimbuf *times)
{
    if (path == nullptr) return errno = EINVAL, -1;
    return utime(local_path(path), times);
}

int kp_chown(const char *path, uid_t user, gid_t group)
{
    if (path == nullptr) return errno = EINVAL, -1;
    return chown(local_path(path), user, group);
}

int kp_lchown(const char *path, uid_t user, gid_t group)
{
    if (path == nullptr) return errno = EINVAL, -1;
    return lchown(local_path(path), user, group);
}

int kp_unlink_file(const char *path)
{
    if (path == nullptr) return errno = EINVAL, -1;
    return unlink(local_path(path));
}

int kp_truncate(const char *path, off_t length)
{
    if (path == nullptr) return errno = EINVAL, -1;
    // Working through a descriptor lets kp_ftruncate do the job, at the price of needing both read
    // and write permission. A failure in kp_ftruncate is also recorded as the thread's last error,
    // whereas a failed open sets errno alone.
    int fd = open(local_path(path), O_RDWR);
    if (fd < 0) return -1;
    int rc = kp_ftruncate(fd, length);
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

/* Whether a stream of mode reads (for the mark check) and writes a new text (for the UTF-8 mark). */
static bool mode_reads(const char *mode)
{
    return strchr(mode, 'r') != nullptr || strcmp(mode, "a+") == 0;
}

static bool mode_writes(const char *mode, bool existed)
{
    // A "w" stream starts empty whether or not the file was there. An "a" stream starts empty only
    // when the open made the file, so appending to an existing file gives false.
    return strchr(mode, 'w') != nullptr || (strchr(mode, 'a') != nullptr && !existed);
}

/* The byte-order-mark handling of a stream just opened with mode. */
static void stream_options(FILE *stream, const char *mode, bool existed, int options)
{
    // The two options exclude each other on one stream, and the check goes first. With both set,
    // "r+" is only checked, while "w" and "w+" fail mode_reads and go on to the second branch.
    if ((options & KP_OPEN_BOM_CHECK) && mode_reads(mode)) {
        int rc = check_for_utf8_file(stream, options & KP_OPEN_BOM_USER);
        if (rc != 0) BOM_DEBUG("check_for_utf8_file failed, errno = %d\n", rc);
    } else if ((options & KP_OPEN_BOM_UTF8) && mode_writes(mode, existed)) {
        utf8_fp(stream);
    }
}

/* fopen of a file made (or brought to) mode 0600: open with that mode, then fdopen. */
static FILE *fopen_private(const char *path, const char *mode)
{
    // Translates the fopen mode into open flags: "r" gives O_RDONLY, "r+" gives O_RDWR, and "w+x"
    // gives O_RDWR|O_CREAT|O_TRUNC|O_EXCL.
    int flags = strchr(mode, '+') != nullptr ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
    if (mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
    if (mode[0] == 'a') flags |= O_CREAT | O_APPEND;
    if (strchr(mode, 'x') != nullptr) flags |= O_EXCL;
    if (strchr(mode, 'e') != nullptr) flags |= O_CLOEXEC;
    int fd = open(path, flags, 0600);
    if (fd < 0) return nullptr;
    // The mode passed to open counts only for a file being made, and the umask cuts it. This call
    // brings an existing file to 0600 as well, before the caller gets a stream to write to. It
    // fails when the file belongs to someone else, and then no stream is returned.
    if (fchmod(fd, 0600) != 0) {
        int e = errno;
        close(fd);
        return errno = e, nullptr;
    }
    FILE *stream = fdopen(fd, mode);
    // fdopen takes over the descriptor only when it succeeds, so after a failure it still has to
    // be closed here.
    if (stream == nullptr) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return stream;
}

FILE *kp_fopen(const char *path, const char *mode, int options)
{
    if (path == nullptr || mode == nullptr) return errno = EINVAL, nullptr;
    const char *local = local_path(path);
    // Probed before the open, which may create the file. Without the UTF-8 option the answer is
    // not needed, so the probe is skipped and the file counts as existing.
    bool existed = !(options & KP_OPEN_BOM_UTF8) || access(local, F_OK) == 0;
    FILE *stream = (options & KP_OPEN_PRIVATE) ? fopen_private(local, mode) : fopen(local, mode);
    if (stream == nullptr) return nullptr;
    stream_options(stream, mode, existed, options);
    return stream;
}

FILE *kp_freopen(const char *path, const char *mode, FILE *stream, int options)
{
    if (mode == nullptr || stream == nullptr) return errno = EINVAL, nullptr;
    // A null path is passed on as null, which asks freopen to change the mode of the file the
    // stream already has. No new file can result, so existed is then true.
    const char *local = path != nullptr ? local_path(path) : nullptr;
    bool existed = local == nullptr || !(options & KP_OPEN_BOM_UTF8) || access(local, F_OK) == 0;
    // freopen closes the stream's old file even when it cannot open the new one, so after a null
    // result the caller must not go on using stream.
    FILE *result = freopen(local, mode, stream);
    if (result == nullptr) return nullptr;
    // The user option is masked out, so user_fp is not reached when a stream is reopened.
    stream_options(result, mode, existed, options & ~KP_OPEN_BOM_USER);
    return result;
}

ssize_t kp_readlink(const char *path, char *buf, size_t size)
{
    if (path == nullptr || buf == nullptr || size == 0) return errno = EINVAL, -1;
    // readlink delivers the link's text in the locale's code set and without a terminator. It is
    // collected here first and then converted into buf.
    char *work = (char *)malloc(size);
    if (work == nullptr) return errno = ENOMEM, -1;
    ssize_t n = readlink(local_path(path), work, size);
    if (n < 0) {
        free_keep_errno(work);
        return -1;
    }
    // A full buffer leaves no room for the terminator, so the last byte is given up: with size 8
    // and 8 bytes read, n becomes 7 and work[7] takes the terminator.
    if ((size_t)n >= size) n = (ssize_t)size - 1;
    work[n] = '\0';
    size_t length = 0;
    // An empty text skips the converter and gives "" with length 0. Otherwise the length returned
    // is that of the converted text, which can differ from n. Any converter error empties buf and
    // comes out as ENAMETOOLONG.
    unsigned int rc = n == 0 ? 0 : kp_mbs_to_mbts(buf, work, size, &length);
    free(work);
    if (n == 0) buf[0] = '\0';
    if (rc != 0) {
        buf[0] = '\0';
        return errno = ENAMETOOLONG, -1;
    }
    return (ssize_t)length;
}

// With a null buf the result is allocated with size bytes and the caller frees it. Size therefore
// has to be non-zero even then.
char *kp_getcwd(char *buf, size_t size)
{
    if (size == 0) return errno = EINVAL, nullptr;
    char *work = (char *)malloc(KP_FILE_PATH_SIZE);
    if (work == nullptr) return errno = ENOMEM, nullptr;
    if (getcwd(work, KP_FILE_PATH_SIZE) == nullptr) {
        free_keep_errno(work);
        return nullptr;
    }
    char *out = buf != nullptr ? buf : (char *)malloc(size);
    if (out == nullptr) {
        free(work);
        return errno = ENOMEM, nullptr;
    }
    size_t length = 0;
    unsigned int rc = kp_mbs_to_mbts(out, work, size, &length);
    free(work);
    if (rc != 0) {
        // Only a buffer allocated here may be freed; the caller's own buf stays with the caller.
        if (out != buf) free(out);
        return errno = ERANGE, nullptr;
    }
    return out;
}

/* ---- mount table ---- */

static kp_once_t mnt_once = KP_ONCE_INIT;
static kp_threadstorage *mnt_key = nullptr; /* per-thread entry text buffer */
// The strings of this record point into the calling thread's text buffer, and the next
// kp_getmntent overwrites the record. Copy what has to last longer.
static kp_mntent mnt_shared;                /* the record handed out, shared by the process */

static void mnt_key_init(void)
{
    mnt_key = kp_threadstorage_new(free);
    // The callback has no result through which to report a failure, and kp_getmntent uses the key
    // without testing it, so a missing key raises SIGTERM here.
    if (mnt_key == nullptr) raise(SIGTERM);
}

FILE *kp_setmntent(const char *path, const char *mode)
{
    if (path == nullptr || mode == nullptr) return errno = EINVAL, nullptr;
    return setmntent(local_path(path), mode);
}

int kp_endmntent(FILE *table)
{
    // endmntent itself returns 1 in every case, so a null table gives the same answer as a closed
    // one.
    if (table == nullptr) return 1;
    return endmntent(table);
}

kp_mntent *kp_getmntent(FILE *table)
{
    if (table == nullptr) return errno = EINVAL, nullptr;
    kp_once(&mnt_once, mnt_key_init);
    char *text = (char *)kp_threadstorage_get(mnt_key);
    // A thread's first call allocates its buffer and stores it under the key; later calls by that
    // thread reuse it.
    if (text == nullptr) {
        text = (char *)malloc(MNTENT_TEXT_SIZE);
        if (text == nullptr) return errno = ENOMEM, nullptr;
        kp_threadstorage_set(mnt_key, text);
    }
    struct mntent entry;
    // Null is also the normal end of the table, so a caller's read loop stops on it.
    if (getmntent_r(table, &entry, text, MNTENT_TEXT_SIZE) == nullptr) return nullptr;
    mnt_shared.mnt_fsname = entry.mnt_fsname;
    mnt_shared.mnt_dir = entry.mnt_dir;
    mnt_shared.mnt_type = entry.mnt_type;
    mnt_shared.mnt_opts = entry.mnt_opts;
    mnt_shared.mnt_freq = entry.mnt_freq;
    mnt_shared.mnt_passno = entry.mnt_passno;
    return &mnt_shared;
}

FILE *kp_fdopen(int fd, const char *mode)
{
    if (mode == nullptr) return errno = EINVAL, nullptr;
    return fdopen(fd, mode);
}

/* ---- descriptor calls ---- */

int kp_fsync(int fd)
{
    int rc = fsync(fd);
    if (rc != 0) record_errno();
    return rc;
}

// Like the other descriptor calls in this group, a failure is recorded as the thread's last error
// besides setting errno. Most path wrappers above set errno alone.
off_t kp_lseek(int fd, off_t offset, int whence)
{
    off_t rc = lseek(fd, offset, whence);
    if (rc < 0) record_errno();
    return rc;
}

ssize_t kp_writev(int fd, const struct iovec *iov, int count)
{
    ssize_t rc = writev(fd, iov, count);
    if (rc < 0) record_errno();
    return rc;
}

int kp_ftruncate(int fd, off_t length)
{
    if (ftruncate(fd, length) != 0) {
        record_errno();
        return -1;
    }
    // Moves an offset beyond the new end back to it. With the offset at 100 and a cut to 40, the
    // next write would otherwise land at 100 and leave 60 zero bytes in between. A descriptor that
    // cannot seek gives -1 here, which is not greater than length, so it counts as success.
    off_t position = lseek(fd, 0, SEEK_CUR);
    if (position > length && lseek(fd, length, SEEK_SET) < 0) {
        record_errno();
        return -1;
    }
    return 0;
}

// Fills each buffer completely before going on to the next, where a plain readv may stop short.
// Buffers of 4 and 6 bytes fed by reads of 3, 1 and 6 bytes return 10. A smaller total means end
// of input or an error.
ssize_t kp_readv(int fd, const struct iovec *iov, int count)
{
    ssize_t total = 0;
    if (iov == nullptr && count > 0) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    for (int i = 0; i < count; i++) {
        char *at = (char *)iov[i].iov_base;
        size_t left = iov[i].iov_len;
        while (left > 0) {
            ssize_t n = read(fd, at, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                record_errno();
                // Bytes already delivered are not thrown away: the caller gets their count, and
                // the error shows only in errno and the last-error record. With nothing read the
                // result is -1.
                return total > 0 ? total : -1;
            }
            if (n == 0) return total;
            at += n;
            left -= (size_t)n;
            total += n;
        }
    }
    return total;
}

/* ---- byte-order marks ---- */

int check_for_utf8_file(FILE *stream, int options)
{
    if (stream == nullptr) return EINVAL;
    // Besides a stream already past its start, this also leaves out one that cannot tell its
    // position, such as a pipe: ftell gives -1, and no byte is taken that could not be put back.
    if (ftell(stream) != 0) return 0;
    // Zeroed because a short file fills only some of the bytes, while the message below prints all
    // three.
    unsigned char bytes[3] = {0, 0, 0};
    size_t n = fread(bytes, 1, sizeof bytes, stream);
    // On a match the stream stays behind the mark, so the caller's first read delivers text.
    // Otherwise the bytes belong to the content and fseek goes back to them.
    if (n == sizeof bytes && memcmp(bytes, utf8_bom, sizeof bytes) == 0) {
        utf8_fp(stream);
        return 0;
    }
    // Taken at once, since the message and the fseek that follow may change errno.
    int read_error = ferror(stream) ? errno : 0;
    BOM_DEBUG("Bytes 0x%x 0x%x 0x%x are not UTF-8 BOM\n", bytes[0], bytes[1], bytes[2]);
    if (fseek(stream, 0, SEEK_SET) != 0) {
        int rc = errno;
        BOM_DEBUG("kp_lseek reset failed, errno = %d\n", rc);
        return rc;
    }
    if (read_error != 0) return read_error;
    if (options & KP_OPEN_BOM_USER) user_fp(stream);
    return 0;
}

int check_for_utf8_fd(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int rc = errno;
        BOM_DEBUG("fstat failed in check_for_utf8_fd, errno = %d\n", rc);
        return rc;
    }
    // Reading from a pipe or a device could block, or use up data that cannot be restored, so only
    // regular files are examined.
    if (!S_ISREG(st.st_mode)) {
        BOM_DEBUG("skip check_for_utf8_fd for non-regular file\n");
        return 0;
    }
    // The mark is looked for at the current position, and that same position is restored when it
    // is missing. A freshly opened descriptor stands at 0.
    off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0) {
        int rc = errno;
        BOM_DEBUG("lseek failed, errno = %d\n", rc);
        return rc;
    }
    unsigned char bytes[3];
    ssize_t n;
    do {
        n = read(fd, bytes, sizeof bytes);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int rc = errno;
        BOM_DEBUG("read failed, errno = %d\n", rc);
        return rc;
    }
    // A file of fewer than three bytes cannot match and takes the path that restores the position.
    if (n == (ssize_t)sizeof bytes && memcmp(bytes, utf8_bom, sizeof bytes) == 0) {
        utf8_fd(fd);
        return 0;
    }
    if (lseek(fd, position, SEEK_SET) < 0) {
        int rc = errno;
        BOM_DEBUG("Failed to restore original file position, errno = %d\n", rc);
        return rc;
    }
    return 0;
}

int write_utf8bom_file(FILE *stream)
{
    if (stream == nullptr) return EINVAL;
    // A failed fwrite need not set errno. EIO then stands in, so that a failure never comes out as
    // 0.
    if (fwrite(utf8_bom, 1, sizeof utf8_bom, stream) != sizeof utf8_bom) return errno != 0 ? errno : EIO;
    return 0;
}

int write_utf8bom_fd(int fd)
{
    ssize_t n = write(fd, utf8_bom, sizeof utf8_bom);
    if (n < 0) return errno;
    // A short write is continued once from where it stopped: after 1 byte, the second write sends
    // the remaining 2 from offset 1.
    if (n < (ssize_t)sizeof utf8_bom) {
        ssize_t more = write(fd, utf8_bom + n, sizeof utf8_bom - (size_t)n);
        if (more < 0) return errno;
        if (n + more < (ssize_t)sizeof utf8_bom) {
            BOM_DEBUG("Failed to write all bytes in UTF-8 BOM\n");
            return 105;
        }
    }
    return 0;
}

/* ---- files and folders ---- */

int kp_stat_unlink(const char *path, kpstat *st, int missing_ok)
{
    if (path == nullptr || st == nullptr) return errno = EINVAL, -1;
    if (kp_lstat(path, st) != 0) {
        int rc = errno;
        // Zeroed so that a caller can still test the record after a failure. kp_remove_path reads
        // the mode from it, and a mode of 0 is no folder.
        memset(st, 0, sizeof *st);
        errno = rc;
        if (rc == ENOENT && missing_ok) return 0;
        return -1;
    }
    /* Changing the mode would not help (removal is a right on the folder) and would follow links. */
    if (S_ISDIR(st->st.st_mode)) return kp_rmdir(path);
    // When removal fails the record stays filled, so kp_remove_path can tell a folder that is not
    // empty from a file that could not be removed.
    return kp_unlink_file(path);
}

// Removes a file, a link or an empty folder. Here a missing path is a failure, with ENOENT.
int kp_unlink(const char *path)
{
    kpstat st;
    return kp_stat_unlink(path, &st, 0);
}

int remove_my_file(const char *path)
{
    return kp_unlink(path);
}

/*
** Removes everything inside the folder whose locale-form path is in
** path[0..length) (path holds KP_FILE_PATH_SIZE bytes); links are removed,
** not followed. Failures are left for the final rmdir to report.
*/
static void empty_tree(char *path, size_t length)
{
    DIR *dir = opendir(path);
    if (dir == nullptr) return;
    struct dirent *entry;
    while ((entry = readdir(dir)) != nullptr) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        size_t name_length = strlen(entry->d_name);
        // The path needs a slash, the name and a terminator on top of length. An entry that does
        // not fit is skipped, and the folder then fails to go at the final rmdir because it is not
        // empty.
        if (length + 1 + name_length >= KP_FILE_PATH_SIZE) continue;
        path[length] = '/';
        memcpy(path + length + 1, entry->d_name, name_length + 1);
        struct stat st;
        if (lstat(path, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                // All levels share one buffer. With "/a" (length 2) and the entry "b" it holds
                // "/a/b", and the inner call gets length 2 + 1 + 1 = 4. Each level cuts the buffer
                // back to its own length before the next entry.
                empty_tree(path, length + 1 + name_length);
                rmdir(path);
            } else {
                unlink(path);
            }
        }
        path[length] = '\0';
    }
    closedir(dir);
}

struct errinfo *kp_remove_path(const char *path)
{
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return msg_create(127158, 10022, "can't remove path. invalid arguments passed.\n");
    }
    kpstat st;
    // This first try settles files, links, empty folders and missing paths. Only a folder that
    // would not go leads to the recursive part below.
    if (kp_stat_unlink(path, &st, 1) == 0) return nullptr;
    int rc = errno;
    if (!S_ISDIR(st.st.st_mode))
        return msg_create(28246, 10000 + rc, "can't remove file '%s'\n", STX_KIND_PATH, path);
    char *local = (char *)malloc(KP_FILE_PATH_SIZE);
    if (local == nullptr)
        return msg_create(28247, 10000 + ENOMEM, "can't remove directory '%s'\n", STX_KIND_PATH, path);
    kp_strlcpy(local, local_path(path), KP_FILE_PATH_SIZE);
    empty_tree(local, strlen(local));
    int removed = rmdir(local);
    rc = errno;
    free(local);
    if (removed == 0) return nullptr;
    errno = rc;
    // The status is 10000 plus the errno, so an errno of 39 is passed as 10039. errno is set again
    // just before because free may have changed it.
    return msg_create(28247, 10000 + rc, "can't remove directory '%s'\n", STX_KIND_PATH, path);
}

/*
** Opens the folder name of dirfd as a path descriptor without following a
** link. -1 with errno otherwise: ELOOP when name is a link, ENOTDIR when it
** is something else that is no folder, ENOENT when it is missing.
*/
static int open_level(int dirfd, const char *name)
{
    int fd = openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The errno for a link differs with the combination of open flags, so both values lead to a
    // look at the entry itself, which then decides between ELOOP and ENOTDIR.
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
    int saved = errno;
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        errno = saved;
    else
        errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    return -1;
}

/*
** kp_mkdirpath on a locale-form path in a KP_FILE_PATH_SIZE buffer: each
** level is opened (or made) below the descriptor of the one above, so a link
** planted anywhere on the way cannot send the folder elsewhere.
*/
static int mkdirpath_local(char *path, mode_t mode)
{
    // O_PATH is enough to reach the entries below and does not need read permission on the folder
    // itself.
    int dirfd = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return 0;
    char *name = path;
    for (;;) {
        while (*name == '/')
            name++;
        if (*name == '\0') break;
        char *slash = strchr(name, '/');
        // Cuts the path after the current level, so that name is one component and path, as shown
        // in the message below, ends at that level. The slash is put back before moving on; after
        // a failure the buffer stays cut.
        if (slash != nullptr) *slash = '\0';
        int next = open_level(dirfd, name);
        if (next < 0 && errno == ENOENT) {
            // EEXIST means that someone else made the folder in the meantime, and it is then
            // opened like one that was there before. The value -2 marks a real failure and keeps
            // the second open from replacing its errno.
            if (mkdirat(dirfd, name, mode) != 0 && errno != EEXIST) next = -2;
            if (next == -1) next = open_level(dirfd, name);
        }
        if (next < 0) {
            int saved = errno;
            if (saved == ELOOP) COPY_DEBUG("'%s' is a symbolic link: no folder is made through it\n", path);
            close(dirfd);
            errno = saved;
            return 0;
        }
        close(dirfd);
        dirfd = next;
        if (slash == nullptr) break;
        *slash = '/';
        name = slash + 1;
    }
    close(dirfd);
    // Clears the ENOENT or EEXIST that levels made on the way leave behind after a successful run.
    errno = 0;
    return 1;
}

/* Links followed on one walk, as the kernel's own limit. */
#define FOLDER_MAX_LINKS 40

// The state of one walk. A nested walk through a link gets its own copy with changed flags, and
// its link count is carried back afterwards. why may be null when the caller wants no details.
struct folder_walk {
    int flags;
    int links; /* followed so far */
    struct kp_folder_refusal *why;
};

// Declared ahead because the two functions call each other: a path is walked step by step, and a
// step that meets a link walks the link's path.
static int folder_walk_path(struct folder_walk *w, int dirfd, const char *path, const std::string &base);

static void folder_refuse(struct folder_walk *w, const char *shown, uid_t owner, const struct stat *folder)
{
    if (w->why == nullptr) return;
    // The earlier path is released first, so the caller has to start with a null path in the
    // record. The new string is the caller's to free.
    free(w->why->path);
    w->why->path = strdup(shown);
    w->why->owner = owner;
    // A non-null folder says that the folder's permissions caused the refusal. Otherwise the
    // folder's owner is given as the link's owner and open_folder is 0.
    w->why->folder_owner = folder != nullptr ? folder->st_uid : owner;
    w->why->open_folder = folder != nullptr;
}

/* Root, or the user the walk runs as: the only owners whose entries it trusts. */
static int trusted_owner(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

/*
** The sticky bit lets only an entry's owner and the folder's rename it. The
** kernel's protected_symlinks rule, for every folder rather than only the
** sticky world-writable ones.
*/
int kp_folder_closed(const struct stat *st, uid_t entry_owner)
{
    if (!trusted_owner(st->st_uid)) return 0;
    // A root folder of mode 0755 gives 1 for any entry. With mode 1777 it gives 1 for an entry of
    // root or of the calling user and 0 for anyone else's. With mode 0775 it gives 0, as the
    // sticky bit is missing.
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) == 0) return 1;
    return (st->st_mode & S_ISVTX) != 0 && trusted_owner(entry_owner);
}

static int folder_step(struct folder_walk *w, int dirfd, const char *name, const char *shown)
{
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        if ((w->flags & KP_FOLDER_DOTS) == 0) return errno = EINVAL, -1;
        return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    /* Made first when asked for, root's alone until its own owner and mode are
       given to it; one there (a link too) stays as it is. */
    const int made = (w->flags & KP_FOLDER_CREATE) != 0 && mkdirat(dirfd, name, 0700) == 0;
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && made) {
        /* Another user who can write dirfd may have renamed the new folder
           away and put one of theirs at its name before it was opened. */
        struct stat st;
        // The folder was made with 0700, so a different owner or any group or other permission
        // shows that this is not the one just made. The mask leaves out the setgid bit, which a
        // new folder can inherit from its parent.
        if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
            close(fd);
            return errno = EACCES, -1;
        }
    }
    // What goes on from here is a link or an entry that is no folder. The second kind is sorted
    // out below and returns the errno saved next.
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
    int saved = errno;
    /* The link itself, held, so that the one whose owner is looked at is the one read. */
    int link = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (link < 0 || fstat(link, &st) != 0 || !S_ISLNK(st.st_mode)) {
        if (link >= 0) close(link);
        return errno = saved, -1;
    }
    /* Who owns a link does not tell who put it at its name: anyone who can
       write its folder can rename any entry there, so a trusted owner's link
       is followed only in a folder no one else can write. */
    struct stat folder;
    // A folder that cannot be examined counts as one that others can write, so its link is
    // refused.
    const int have_folder = fstat(dirfd, &folder) == 0;
    const int open_folder = !have_folder || !kp_folder_closed(&folder, st.st_uid);
    // The counter comes last in the chain, so it rises only for a link that passed the other
    // tests. The 41st link of a walk is refused.
    if ((w->flags & KP_FOLDER_OWNED_LINKS) == 0 || !trusted_owner(st.st_uid) || open_folder ||
        ++w->links > FOLDER_MAX_LINKS) {
        close(link);
        folder_refuse(w, shown, st.st_uid, trusted_owner(st.st_uid) && have_folder && open_folder ? &folder : nullptr);
        return errno = ELOOP, -1;
    }
    // One byte beyond the reported length is for the terminator and one shows that the text has
    // grown. For 5 bytes the buffer is 7, and a read that fills all 7 may have been cut, so it
    // ends in EIO.
    size_t size = (size_t)st.st_size + 2;
    char *text = (char *)malloc(size);
    // The empty name makes readlinkat read the link held by the descriptor, even if its name in
    // the folder has meanwhile been given to something else.
    ssize_t n = text != nullptr ? readlinkat(link, "", text, size) : -1;
    close(link);
    if (n <= 0 || (size_t)n >= size) {
        free(text);
        return errno = EIO, -1;
    }
    text[n] = '\0';
    /* A link's text is its owner's path: its steps may hold "." and "..", and nothing is made in it. */
    struct folder_walk inner = {(w->flags | KP_FOLDER_DOTS) & ~KP_FOLDER_CREATE, w->links, w->why};
    std::string link_path(shown);
    // Names inside a relative link are shown below the folder that holds the link: "a/b/c" gives
    // the base "a/b", "/x" gives "/" and "x" gives an empty base.
    size_t slash = link_path.rfind('/');
    fd = folder_walk_path(&inner, dirfd, text,
                          slash == std::string::npos ? std::string() : link_path.substr(0, slash == 0 ? 1 : slash));
    saved = errno;
    // Carried back so that the limit covers the whole walk, including links found inside other
    // links.
    w->links = inner.links;
    free(text);
    errno = saved;
    return fd;
}

/* Walks path from dirfd (AT_FDCWD: the current folder; "/" for an absolute path); a
** relative path's names are told below base. */
static int folder_walk_path(struct folder_walk *w, int dirfd, const char *path, const std::string &base)
{
    // The walk closes each descriptor it leaves behind. It therefore starts on one of its own, a
    // duplicate where dirfd is given, and the caller's dirfd stays open.
    int at = path[0] == '/' ? open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                            : dirfd == AT_FDCWD ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                : fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (at < 0) return -1;
    std::string seen = path[0] == '/' ? std::string("/") : base;
    const char *p = path;
    while (*p != '\0') {
        while (*p == '/')
            p++;
        if (*p == '\0') break;
        const char *end = strchr(p, '/');
        std::string name = end != nullptr ? std::string(p, (size_t)(end - p)) : std::string(p);
        // Builds the path shown in a refusal: "a" and "b" give "a/b", "/" and "b" give "/b", and
        // an empty base gives just "b".
        if (!seen.empty() && seen.back() != '/') seen += '/';
        seen += name;
        int next = folder_step(w, at, name.c_str(), seen.c_str());
        int saved = errno;
        close(at);
        if (next < 0) return errno = saved, -1;
        at = next;
        if (end == nullptr) break;
        p = end;
    }
    // The caller owns this descriptor. A path made only of slashes returns the root folder itself.
    return at;
}

int kp_folder_step(int dirfd, const char *name, int flags, const char *shown, struct kp_folder_refusal *why)
{
    // Takes a single name and nothing with a slash; a whole path goes through kp_folder_open. Each
    // call starts counting links from 0.
    if (name == nullptr || *name == '\0' || strchr(name, '/') != nullptr) return errno = EINVAL, -1;
    struct folder_walk w = {flags, 0, why};
    return folder_step(&w, dirfd, name, shown != nullptr ? shown : name);
}

int kp_folder_open(int dirfd, const char *path, int flags, struct kp_folder_refusal *why)
{
    if (path == nullptr || *path == '\0') return errno = ENOENT, -1;
    struct folder_walk w = {flags, 0, why};
    return folder_walk_path(&w, dirfd, path, std::string());
}

int kp_mkdirpath(const char *path, mode_t mode)
{
    if (path == nullptr || *path == '\0') return 1;
    char *local = (char *)malloc(KP_FILE_PATH_SIZE);
    if (local == nullptr) return errno = ENOMEM, 0;
    // A path cut to the buffer would make its folders in another place.
    if (kp_strlcpy(local, local_path(path), KP_FILE_PATH_SIZE) >= KP_FILE_PATH_SIZE) {
        free(local);
        return errno = ENAMETOOLONG, 0;
    }
    int rc = mkdirpath_local(local, mode);
    free_keep_errno(local);
    return rc;
}

int kp_mkdirpath_bytes(const char *path, mode_t mode)
{
    if (path == nullptr || *path == '\0') return 1;
    // The copy may be exactly as long as the path, since mkdirpath_local only cuts it at slashes
    // and never makes it longer. The bytes are used as they come, without the conversion that
    // kp_mkdirpath does.
    char *copy = strdup(path);
    if (copy == nullptr) return errno = ENOMEM, 0;
    int rc = mkdirpath_local(copy, mode);
    free_keep_errno(copy);
    return rc;
}

// Only 1 is a definite answer: the folder was opened and has no entry besides "." and "..". A
// null, missing or unreadable path also gives 0.
int kp_dir_isempty(const char *path)
{
    if (path == nullptr) return 0;
    DIR *dir = opendir(local_path(path));
    if (dir == nullptr) return 0;
    int empty = 1;
    struct dirent *entry;
    while ((entry = readdir(dir)) != nullptr) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            empty = 0;
            break;
        }
    }
    closedir(dir);
    return empty;
}

int dir_exists(const char *path)
{
    kpstat st;
    if (path == nullptr) return 0;
    return kp_stat(path, &st) == 0 && S_ISDIR(st.st.st_mode);
}

// Takes the path's bytes unconverted, for names already in the locale's form. Like dir_exists it
// follows links, so a link to a folder counts.
int dir_exists_bytes(const char *path)
{
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Writes all of data to fd, repeating short and interrupted writes. False with errno set. */
static bool write_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= (size_t)n;
    }
    return true;
}

/*
** Copies the file at from to to, both locale-form paths. 0, or -1 with
** errno set. A target that is the source itself is left alone.
*/
static int copyfile_local(const char *from, const char *to, int no_overwrite)
{
    /* Not blocking keeps a FIFO without writer from stopping the copy. */
    int in = open(from, O_RDONLY | O_NONBLOCK);
    if (in < 0) return -1;
    struct stat src, dst;
    if (fstat(in, &src) != 0) {
        int rc = errno;
        close(in);
        return errno = rc, -1;
    }
    // Compares device and inode, which also catches a hard link or a symbolic link to the source.
    // This has to come before the open below, whose O_TRUNC would empty the source.
    if (stat(to, &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
        close(in);
        if (no_overwrite) return errno = EEXIST, -1;
        return 0;
    }
    int flags = O_WRONLY | O_CREAT | O_TRUNC | (no_overwrite ? O_EXCL : 0);
    // Only the permission bits are taken over, without setuid, setgid and sticky, and the umask
    // cuts them further. A target that already exists keeps its own mode.
    int out = open(to, flags, src.st_mode & 0777);
    if (out < 0) {
        int rc = errno;
        close(in);
        return errno = rc, -1;
    }
    char *block = (char *)malloc(COPY_BLOCK_SIZE);
    int result = block != nullptr ? 0 : (errno = ENOMEM, -1);
    while (result == 0) {
        ssize_t n = read(in, block, COPY_BLOCK_SIZE);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && !write_all(out, block, (size_t)n))) result = -1;
        if (n <= 0) break;
    }
    int rc = errno;
    free(block);
    close(in);
    // Some file systems report a failed write only at close, so its result counts too. An earlier
    // error takes precedence and keeps its errno.
    if (close(out) != 0 && result == 0) {
        rc = errno;
        result = -1;
    }
    errno = rc;
    return result;
}

int kp_copyfile(const char *from, const char *to, int no_overwrite)
{
    if (from == nullptr || to == nullptr) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    if (strcmp(from, to) == 0) return 0;
    char *local_to = local_path_copy(to);
    if (local_to == nullptr) {
        record_errno();
        return -1;
    }
    int rc = copyfile_local(local_path(from), local_to, no_overwrite);
    // Recorded before the free, while errno still belongs to the copy.
    if (rc != 0) record_errno();
    free_keep_errno(local_to);
    return rc;
}

/*
** Copies the folder from into the new folder to; both locale-form paths in
** KP_FILE_PATH_SIZE buffers that are extended in place for the entries. 0,
** or -1 when anything failed (the copy goes on past failures).
*/
static int copydir_local(char *from, char *to)
{
    struct stat st;
    if (stat(from, &st) != 0) {
        COPY_DEBUG("Unable to obtain source directory '%s' properties: %s\n", from, kp_strerror(errno));
        return -1;
    }
    // The target must not exist yet, since mkdir fails on an existing one. Nothing is merged into
    // a folder already there, and this holds for each subfolder too.
    if (mkdir(to, st.st_mode & 07777) != 0) {
        COPY_DEBUG("Unable to create destination directory '%s': %s\n", to, kp_strerror(errno));
        return -1;
    }
    DIR *dir = opendir(from);
    if (dir == nullptr) {
        COPY_DEBUG("Unable to open source directory '%s': %s\n", from, kp_strerror(errno));
        return -1;
    }
    int result = 0;
    // Remembered so that both buffers can be cut back to their folder after each entry, as the
    // recursion extends them in place.
    size_t from_length = strlen(from), to_length = strlen(to);
    struct dirent *entry;
    while ((entry = readdir(dir)) != nullptr) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        size_t name_length = strlen(entry->d_name);
        if (from_length + 1 + name_length >= KP_FILE_PATH_SIZE ||
            to_length + 1 + name_length >= KP_FILE_PATH_SIZE) {
            result = -1;
            continue;
        }
        from[from_length] = '/';
        memcpy(from + from_length + 1, entry->d_name, name_length + 1);
        to[to_length] = '/';
        memcpy(to + to_length + 1, entry->d_name, name_length + 1);
        /* Links are not followed into folders, so a link to a parent cannot make the copy endless. */
        if (lstat(from, &st) != 0) {
            COPY_DEBUG("Unable to stat file '%s': %s\n", from, kp_strerror(errno));
            result = -1;
        } else if (S_ISDIR(st.st_mode)) {
            if (copydir_local(from, to) != 0) result = -1;
        } else if (copyfile_local(from, to, 0) != 0) {
            result = -1;
        }
        from[from_length] = '\0';
        to[to_length] = '\0';
    }
    if (closedir(dir) != 0)
        COPY_DEBUG("Unable to close source directory '%s': %s\n", from, kp_strerror(errno));
    return result;
}

int kp_copydir(const char *from, const char *to)
{
    if (from == nullptr || to == nullptr) return errno = EINVAL, -1;
    char *local_from = (char *)malloc(KP_FILE_PATH_SIZE);
    char *local_to = (char *)malloc(KP_FILE_PATH_SIZE);
    int rc = -1;
    if (local_from != nullptr && local_to != nullptr) {
        kp_strlcpy(local_from, local_path(from), KP_FILE_PATH_SIZE);
        kp_strlcpy(local_to, local_path(to), KP_FILE_PATH_SIZE);
        rc = copydir_local(local_from, local_to);
    }
    free(local_from);
    free(local_to);
    return rc;
}

/* ---- temporary files ---- */

static kp_once_t mkstemp_once = KP_ONCE_INIT;
static kp_mutex *mkstemp_lock = nullptr;
// Shared by all threads and changed only under mkstemp_lock. The first number handed out is 1.
static unsigned int mkstemp_counter = 0; /* last number handed out */

static void mkstemp_lock_init(void)
{
    mkstemp_lock = kp_mutex_new();
    if (mkstemp_lock == nullptr) raise(SIGTERM);
}

int mkstemp_with_mode(char *tmpl, mode_t mode)
{
    if (tmpl == nullptr) return errno = EINVAL, -1;
    size_t length = strlen(tmpl);
    if (length == 0) return errno = EEXIST, -1;
    if (length < 6 || strspn(tmpl + length - 6, "X") != 6) return errno = EINVAL, -1;
    char *number = tmpl + length - 6;
    kp_once(&mkstemp_once, mkstemp_lock_init);
    kp_mutex_lock(mkstemp_lock);
    int fd = -1;
    // Ends after 16777215 names that are all taken, with -1 and EEXIST. After any failure the
    // template holds the last number tried instead of its X, so it cannot be passed in again as it
    // is.
    for (unsigned int tries = 0; tries < MKSTEMP_NUMBERS - 1; tries++) {
        // The remainder keeps the number within six digits: after ffffff comes 000000.
        mkstemp_counter = (mkstemp_counter + 1) % MKSTEMP_NUMBERS;
        snprintf(number, 7, "%06x", mkstemp_counter);
        // O_EXCL makes the test for a free name and the making of the file one step, so another
        // process cannot take the name in between.
        fd = kp_open(tmpl, O_RDWR | O_CREAT | O_EXCL, mode, 0);
        /* Only a taken name is worth another number; a missing folder or a full disk is not. */
        if (fd >= 0 || errno != EEXIST) break;
    }
    int rc = errno;
    kp_mutex_unlock(mkstemp_lock);
    errno = rc;
    return fd;
}

int kp_mkstemp(char *tmpl)
{
    if (tmpl == nullptr) return errno = EINVAL, -1;
    size_t length = strlen(tmpl);
    if (length < 6 || strspn(tmpl + length - 6, "X") != 6) return errno = EINVAL, -1;
    char *local = local_path_copy(tmpl);
    if (local == nullptr) return -1;
    size_t local_length = strlen(local);
    // mkstemp fills in the last six bytes of the converted path, so the X must still be there
    // after conversion.
    if (local_length < 6 || strspn(local + local_length - 6, "X") != 6) {
        free(local);
        return errno = EINVAL, -1;
    }
    /* mkstemp creates with 0600; the fchmod only matters under a mask that takes owner bits. */
    int fd = mkstemp(local);
    if (fd >= 0) {
        fchmod(fd, 0600);
        // The path before the suffix can differ in length between the two forms, so each offset is
        // counted from its own end. The six characters mkstemp puts in are plain ASCII and need no
        // conversion back.
        memcpy(tmpl + length - 6, local + local_length - 6, 6);
    }
    free_keep_errno(local);
    return fd;
}

/* ---- standard descriptors and the terminal ---- */

void kp_openstdfiles(void)
{
    for (int i = 0; i < 3; i++) {
        // open hands out the lowest free number. With only 1 closed, the first round fills 1, the
        // second gets a number above 2, closes it and stops.
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0) return;
        if (fd > 2) {
            close(fd);
            return;
        }
    }
}

/* Closes descriptors first..last; one system call where the kernel has close_range. */
static int close_between(unsigned int first, unsigned int last)
{
    if (close_range(first, last, 0) == 0) return 0;
    if (errno != ENOSYS) return -1;
    struct rlimit limit;
    // Used where the limit is unlimited, unreadable or lower. A descriptor opened before the limit
    // was reduced can lie above it, so at least the numbers below 1024 are tried.
    unsigned int top = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > top)
        top = (unsigned int)limit.rlim_cur;
    for (unsigned int fd = first; fd <= last && fd < top; fd++)
        close((int)fd);
    return 0;
}

int kp_closenstdfiles(const int64_t *keep, int count)
{
    unsigned int next_open = 3;
    if (keep == nullptr) count = 0;
    for (;;) {
        /* The smallest kept descriptor not below next_open; sorting would need memory. */
        long kept = -1;
        for (int i = 0; i < count; i++) {
            // Only the low 32 bits of each entry count. Negative values, those below 3 and
            // repeated ones fall below next_open and are ignored.
            int fd = (int)(uint32_t)((uint64_t)keep[i] & 0xffffffffu);
            if (fd >= (int)next_open && (kept < 0 || fd < kept)) kept = fd;
        }
        // Nothing more to keep, so everything from here up is closed. With {7, 4} the rounds close
        // 3, then 5 to 6, and finally 8 and above.
        if (kept < 0) return close_between(next_open, ~0u);
        if ((unsigned int)kept > next_open && close_between(next_open, (unsigned int)kept - 1) != 0)
            return -1;
        next_open = (unsigned int)kept + 1;
    }
}

// Opens the controlling terminal, even where stdin and stdout are redirected. The caller gets both
// streams or neither, as a failed second open closes the first again.
int open_console(FILE **in, FILE **out)
{
    if (in == nullptr || out == nullptr) return errno = EINVAL, -1;
    *in = fopen("/dev/tty", "r");
    if (*in == nullptr) {
        *out = nullptr;
        return -1;
    }
    *out = fopen("/dev/tty", "w");
    if (*out == nullptr) {
        int rc = errno;
        fclose(*in);
        *in = nullptr;
        return errno = rc, -1;
    }
    return 0;
}

// The pointers are set to null after closing, so a second call with the same variables does
// nothing.
void close_console(FILE **in, FILE **out)
{
    if (in != nullptr && *in != nullptr) {
        fclose(*in);
        *in = nullptr;
    }
    if (out != nullptr && *out != nullptr) {
        fclose(*out);
        *out = nullptr;
    }
}

int read_password_line(char *buf, size_t size)
{
    if (buf == nullptr || size == 0) return -1;
    struct termios saved, quiet;
    // Fails when stdin is no terminal, for example a pipe. The line is then read without touching
    // any settings, and nothing is restored.
    bool restore = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (restore) {
        quiet = saved;
        // Only the echo is turned off. Line editing stays as it was, so the user can still correct
        // the input before ending the line.
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    size_t n = 0;
    bool at_end = false;
    // Leaves room for the terminator: a size of 8 takes at most 7 characters, and the rest of a
    // longer line stays unread in stdin.
    while (n + 1 < size) {
        int c = fgetc(stdin);
        if (c == EOF) at_end = true;
        if (c == EOF || c == '\n' || c == '\r') break;
        buf[n++] = (char)c;
    }
    buf[n] = '\0';
    if (restore) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // Tells the end of input from an empty line: end of input before any character gives -1, an
    // empty line gives 0, and "abc" cut off by the end of input still gives 3.
    if (n == 0 && at_end) return -1;
    return (int)n;
}
