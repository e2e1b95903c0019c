/*
** Locked whole-file access: the store file and its change counter are read
** under a shared lock and written under an exclusive one, with retries while
** another process holds the file.
*/
#include "keycoffer/cse/cse_file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace
{

std::atomic<void (*)(void)> g_pause{nullptr};

int map_open_error(int err)
{
    if (err == 0 || err == ENOENT) return CSE_FILE_NOT_FOUND;
    if (err == EACCES || err == EPERM || err == EROFS) return CSE_FILE_DENIED;
    if (err == EINVAL) return CSE_FILE_ARGUMENT;
    return CSE_FILE_OPEN;
}

/*
** A store file holds every item of the store: a new one is made 0600 whatever
** the umask, and an existing one keeps its own mode.
*/
int open_or_create(const char *path)
{
    for (;;) {
        int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (fchmod(fd, 0600) != 0) {
                int err = errno;
                close(fd);
                unlink(path);
                errno = err;
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
}

int lock_whole(int fd, short type)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fcntl(fd, F_SETLK, &fl);
}

int fill_stats(const struct stat &st, cse_fileStats *stats)
{
    stats->size = st.st_size;
    stats->mtime = st.st_mtim.tv_sec;
    stats->takenSecs = time(nullptr);
    return 0;
}

/* "\r\n" becomes "\n" in place; a lone '\r' and the last byte stay. */
void fold_line_ends(char *buf, uint64_t *length)
{
    if (*length < 2) return;
    uint64_t out = 0;
    for (uint64_t i = 0; i < *length; i++) {
        if (buf[i] == '\r' && i + 1 < *length && buf[i + 1] == '\n') continue;
        buf[out++] = buf[i];
    }
    buf[out] = '\0';
    *length = out;
}

} // namespace

extern "C" {

int internal_OpenFile(const char *path, int mode, cse_file *record)
{
    if (!path || !record) return CSE_FILE_ARGUMENT;
    int fd;
    short type;
    switch (mode) {
    case CSE_OPEN_READ:
        fd = open(path, O_RDONLY | O_CLOEXEC);
        type = F_RDLCK;
        break;
    case CSE_OPEN_WRITE:
        fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        type = F_WRLCK;
        break;
    case CSE_OPEN_CREATE:
        fd = open_or_create(path);
        type = F_WRLCK;
        break;
    default:
        return CSE_FILE_ARGUMENT;
    }
    if (fd < 0) return map_open_error(errno);
    if (lock_whole(fd, type) != 0) {
        int err = errno;
        close(fd);
        record->descriptor = 0;
        return (err == EAGAIN || err == EACCES) ? CSE_FILE_LOCK_CONFLICT : CSE_FILE_LOCK;
    }
    record->descriptor = fd;
    record->lastSyncSecs = 0;
    record->lastSyncMicros = 0;
    return CSE_FILE_OK;
}

void internal_sleepForAWhile(void)
{
    struct timespec ts = {0, 500 * 1000 * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void cse_setSleepForAWhile(void (*pause)(void))
{
    g_pause.store(pause);
}

int cse_safeOpenFile(const char *path, int mode, int retries, cse_file **cell)
{
    if (!cell) return CSE_FILE_ARGUMENT;
    auto *record = static_cast<cse_file *>(calloc(1, sizeof(cse_file)));
    if (!record) return CSE_FILE_NO_MEMORY;
    int status = internal_OpenFile(path, mode, record);
    for (int left = retries; status != CSE_FILE_OK && left > 0; left--) {
        if (status == CSE_FILE_DENIED || status == CSE_FILE_NOT_FOUND) break;
        void (*pause)(void) = g_pause.load();
        (pause ? pause : internal_sleepForAWhile)();
        status = internal_OpenFile(path, mode, record);
    }
    if (status != CSE_FILE_OK) {
        free(record);
        return status;
    }
    *cell = record;
    return CSE_FILE_OK;
}

int cse_safeCloseFile(cse_file *record)
{
    if (!record) return CSE_FILE_ARGUMENT;
    int status = lock_whole(record->descriptor, F_UNLCK) == 0 ? CSE_FILE_OK : CSE_FILE_UNLOCK;
    close(record->descriptor);
    record->descriptor = 0;
    free(record);
    return status;
}

int cse_safeReadContents(cse_file *record, int readMode, char **buffer, uint64_t *length)
{
    if (!record || !length || !buffer) return CSE_FILE_ARGUMENT;
    int fd = record->descriptor;
    uint64_t size = 0;
    if (readMode == 1) {
        off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) return CSE_FILE_READ_SEEK;
        size = static_cast<uint64_t>(end);
    } else if (readMode == 2) {
        if (lseek(fd, 0, SEEK_SET) < 0) return CSE_FILE_READ_SEEK;
        char piece[1024];
        for (;;) {
            ssize_t n = read(fd, piece, sizeof piece);
            if (n < 0) return CSE_FILE_READ;
            if (n == 0) break;
            size += static_cast<uint64_t>(n);
        }
        if (lseek(fd, 0, SEEK_SET) < 0) return CSE_FILE_READ_SEEK;
    } else {
        if (lseek(fd, 0, SEEK_SET) < 0) return CSE_FILE_READ_SEEK;
    }
    char *buf = static_cast<char *>(calloc(size + 1, 1));
    if (!buf) return CSE_FILE_NO_MEMORY;
    ssize_t got = size ? read(fd, buf, size) : 0;
    if (got < 0) {
        free(buf);
        *buffer = nullptr;
        return CSE_FILE_READ;
    }
    uint64_t len = static_cast<uint64_t>(got);
    buf[len] = '\0';
    fold_line_ends(buf, &len);
    *buffer = buf;
    *length = len;
    return CSE_FILE_OK;
}

int cse_safeSyncFile(cse_file *record)
{
    if (!record) return CSE_FILE_ARGUMENT;
    return fsync(record->descriptor) == 0 ? CSE_FILE_OK : CSE_FILE_WRITE;
}

int cse_safeWriteContents(cse_file *record, int writeMode, const void *bytes, uint64_t length)
{
    if (!record || !bytes) return CSE_FILE_ARGUMENT;
    int fd = record->descriptor;
    if (writeMode == 1) {
        if (ftruncate(fd, 0) != 0) return CSE_FILE_TRUNCATE;
        if (lseek(fd, 0, SEEK_SET) < 0) return CSE_FILE_WRITE_SEEK;
    } else if (writeMode == 2) {
        if (lseek(fd, 0, SEEK_END) < 0) return CSE_FILE_WRITE_SEEK;
    }
    ssize_t n = write(fd, bytes, length);
    if (n < 0 || static_cast<uint64_t>(n) != length) return CSE_FILE_WRITE;
    if (writeMode == 2) {
        // The change counter grows by a byte per change: one forced sync a second is enough.
        struct timeval now;
        gettimeofday(&now, nullptr);
        if (now.tv_sec == record->lastSyncSecs) return CSE_FILE_OK;
        if (fsync(fd) != 0) return CSE_FILE_WRITE;
        record->lastSyncSecs = now.tv_sec;
        record->lastSyncMicros = now.tv_usec;
        return CSE_FILE_OK;
    }
    return fsync(fd) == 0 ? CSE_FILE_OK : CSE_FILE_WRITE;
}

int cse_safeHandleStats(cse_file *record, cse_fileStats *stats)
{
    if (!record || !stats) return CSE_FILE_ARGUMENT;
    struct stat st;
    if (fstat(record->descriptor, &st) != 0) return -1;
    return fill_stats(st, stats);
}

int cse_safeFileStats(const char *path, cse_fileStats *stats)
{
    if (!path || !stats) return CSE_FILE_ARGUMENT;
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return fill_stats(st, stats);
}

int cse_safeFileExists(const char *path, int *exists)
{
    struct stat st;
    if (exists) *exists = (path && stat(path, &st) == 0) ? 1 : 0;
    return 0;
}

int cse_safeCompareStats(const cse_fileStats *a, const cse_fileStats *b)
{
    if (a->size != b->size) return 1;
    if (a->size == 0) return 0;
    return a->mtime != b->mtime ? 1 : 0;
}

static int refresh_if_changed(int got, const cse_fileStats &fresh, cse_fileStats *recorded)
{
    if (got != 0) return 1;
    if (cse_safeCompareStats(&fresh, recorded) == 0) return 0;
    *recorded = fresh;
    return 1;
}

int cse_safeFileStatsAreStale(const char *path, cse_fileStats *recorded)
{
    cse_fileStats fresh;
    if (!recorded) return 1;
    return refresh_if_changed(cse_safeFileStats(path, &fresh), fresh, recorded);
}

int cse_safeHandleStatsAreStale(cse_file *record, cse_fileStats *recorded)
{
    cse_fileStats fresh;
    if (!recorded) return 1;
    return refresh_if_changed(cse_safeHandleStats(record, &fresh), fresh, recorded);
}

int cse_safeFreeBuffer(void *buffer)
{
    if (!buffer) return 1;
    free(buffer);
    return 0;
}

int cse_safeChmod(const char *path, unsigned int mode)
{
    return chmod(path, mode);
}

} // extern "C"
