/*
** The library's own file callbacks. A store is never rewritten in place: the
** new content is flushed to a file beside it and renamed over it under the
** exclusive lock, so a crash or a full disk mid-write leaves the old store.
*/
#include "keycoffer/core/file_callbacks.h"

#include "keycoffer/api/kcf_api.h"
#include "keycoffer/cse/cse_platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const int k_storeRetries = 30;
const int k_counterRetries = 5;
const char k_counterChar = '#';

void wipe(void *p, uint64_t n)
{
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    for (uint64_t i = 0; i < n; i++)
        v[i] = 0;
}

int file_status(int fileError)
{
    switch (fileError) {
    case CSE_FILE_OK:
        return KCF_OK;
    case 1:
        return KCF_INVALID_ARGS;
    case 2:
        return KCF_NO_MEMORY;
    case 3:
        return -41;
    case 8:
    case 21:
        return -43;
    case 9:
    case 10:
        return -44;
    case 11:
        return -52;
    case 12:
        return -54;
    default:
        return -28;
    }
}

void drop_cache(kcf_fileRecord *record)
{
    if (record->cached) {
        wipe(record->cached, record->cachedLength);
        free(record->cached);
    }
    record->cached = nullptr;
    record->cachedLength = 0;
}

bool keep_cache(kcf_fileRecord *record, const char *bytes, uint64_t length)
{
    auto *copy = static_cast<char *>(malloc(length + 1));
    if (!copy) return false;
    if (length) memcpy(copy, bytes, length);
    copy[length] = '\0';
    drop_cache(record);
    record->cached = copy;
    record->cachedLength = length;
    return true;
}

/* Creates path when missing (0600, exclusive lock) and closes it again. */
int create_closed(const char *path)
{
    cse_file *file = nullptr;
    int status = cse_safeOpenFile(path, CSE_OPEN_CREATE, k_storeRetries, &file);
    if (status != CSE_FILE_OK) return status;
    return cse_safeCloseFile(file);
}

/* True when the open file is still the one at path. */
bool still_at_path(const cse_file *file, const char *path)
{
    struct stat open_st, path_st;
    if (fstat(file->descriptor, &open_st) != 0 || stat(path, &path_st) != 0) return false;
    return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

/* The rename is made durable with the folder's entry. */
void sync_folder(const char *path)
{
    std::string folder = path;
    size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

} // namespace

extern "C" {

int internal_kcf_cbIOInit(const char *path, void *, int mode, void **io)
{
    if (!path || !io || mode < 0 || mode > KCF_IO_CREATE_OR_USE) return KCF_INVALID_ARGS;
    // A cut path would name another store, and the counter path must fit as well.
    size_t length = strlen(path);
    if (length + strlen(KCF_COUNTER_SUFFIX) > KCF_IO_PATH_MAX) return KCF_INVALID_ARGS;
    auto *record = static_cast<kcf_fileRecord *>(calloc(1, sizeof(kcf_fileRecord)));
    if (!record) return KCF_NO_MEMORY;
    memcpy(record->storePath, path, length + 1);
    memcpy(record->counterPath, path, length);
    memcpy(record->counterPath + length, KCF_COUNTER_SUFFIX, strlen(KCF_COUNTER_SUFFIX) + 1);
    record->mode = mode;

    if (mode != KCF_IO_CREATE_OR_USE) {
        int exists = 0;
        cse_safeFileExists(path, &exists);
        if (mode == KCF_IO_CREATE_NEW && exists) {
            free(record);
            return -51;
        }
        if (mode == KCF_IO_MUST_EXIST) {
            if (!exists) {
                free(record);
                return -44;
            }
            *io = record;
            return KCF_OK;
        }
    }
    int status = create_closed(record->storePath);
    if (status == CSE_FILE_OK) status = create_closed(record->counterPath);
    if (status != CSE_FILE_OK) {
        free(record);
        return file_status(status);
    }
    *io = record;
    return KCF_OK;
}

int internal_kcf_cbOpenLock(void *io, int readOnly)
{
    auto *record = static_cast<kcf_fileRecord *>(io);
    if (!record) return KCF_INVALID_ARGS;
    if (record->open) return KCF_INVALID_ARGS;
    int mode = readOnly ? CSE_OPEN_READ : CSE_OPEN_WRITE;
    // A writer renames its new store over the one others may be waiting to
    // lock: a lock taken on the replaced file guards nothing, so open again.
    for (int attempt = 0; attempt <= k_storeRetries; attempt++) {
        cse_file *file = nullptr;
        int status = cse_safeOpenFile(record->storePath, mode, k_storeRetries, &file);
        if (status != CSE_FILE_OK) return file_status(status);
        if (still_at_path(file, record->storePath)) {
            record->open = file;
            return KCF_OK;
        }
        cse_safeCloseFile(file);
    }
    return -43;
}

int internal_kcf_cbRead(void *io, char **buffer, uint32_t *length)
{
    auto *record = static_cast<kcf_fileRecord *>(io);
    if (!record || !buffer || !length) return KCF_INVALID_ARGS;
    *length = 0;
    if (!record->open) return -35;
    char *content = nullptr;
    uint64_t size = 0;
    int status = cse_safeReadContents(record->open, 1, &content, &size);
    if (status == CSE_FILE_NO_MEMORY) return KCF_NO_MEMORY;
    if (status != CSE_FILE_OK || size == 0 || size > UINT32_MAX - 1) {
        if (content) {
            wipe(content, size);
            cse_safeFreeBuffer(content);
        }
        return -35;
    }
    auto *copy = static_cast<char *>(malloc(size + 1));
    bool kept = copy && keep_cache(record, content, size);
    if (kept) {
        memcpy(copy, content, size);
        copy[size] = '\0';
    }
    wipe(content, size);
    cse_safeFreeBuffer(content);
    if (!kept) {
        free(copy);
        return KCF_NO_MEMORY;
    }
    *buffer = copy;
    *length = static_cast<uint32_t>(size);
    return KCF_OK;
}

int internal_kcf_cbWrite(void *io, const char *buffer, uint32_t length)
{
    auto *record = static_cast<kcf_fileRecord *>(io);
    if (!record || !buffer || !record->open) return KCF_INVALID_ARGS;
    struct stat old_st;
    if (fstat(record->open->descriptor, &old_st) != 0) return -28;
    if ((fcntl(record->open->descriptor, F_GETFL) & O_ACCMODE) != O_RDWR) return KCF_INVALID_ARGS;

    // Only the holder of the store's exclusive lock writes the replacement, so
    // one left by a crashed writer may be taken over.
    std::string replacement = std::string(record->storePath) + KCF_REPLACEMENT_SUFFIX;
    cse_file *next = nullptr;
    int status = cse_safeOpenFile(replacement.c_str(), CSE_OPEN_CREATE, 0, &next);
    if (status != CSE_FILE_OK) return file_status(status);
    // The store keeps the group it was given as well as its mode.
    if (fchown(next->descriptor, static_cast<uid_t>(-1), old_st.st_gid) != 0) {
    }
    fchmod(next->descriptor, old_st.st_mode & 07777);
    status = cse_safeWriteContents(next, 1, buffer, length);
    if (status == CSE_FILE_OK && rename(replacement.c_str(), record->storePath) != 0) status = CSE_FILE_WRITE;
    if (status != CSE_FILE_OK) {
        unlink(replacement.c_str());
        cse_safeCloseFile(next);
        return file_status(status);
    }
    sync_folder(record->storePath);
    // The new file is locked before it appears at the path; the old one is let go after.
    cse_safeCloseFile(record->open);
    record->open = next;
    if (!keep_cache(record, buffer, length)) drop_cache(record);
    internal_kcutls_UpdateSequenceNum(record->counterPath, &record->counter);
    return KCF_OK;
}

int internal_kcf_cbRemove(void *io, const char *path)
{
    auto *record = static_cast<kcf_fileRecord *>(io);
    if (!record) {
        if (!path) return EINVAL;
        return unlink(path) == 0 ? 0 : errno;
    }
    drop_cache(record);
    int first = unlink(record->storePath) == 0 ? 0 : errno;
    int second = unlink(record->counterPath) == 0 ? 0 : errno;
    return first ? first : second;
}

int internal_kcf_cbCloseUnlock(void *io)
{
    auto *record = static_cast<kcf_fileRecord *>(io);
    if (!record) return KCF_INVALID_ARGS;
    if (!record->open) return KCF_OK;
    int status = cse_safeCloseFile(record->open);
    record->open = nullptr;
    return file_status(status);
}

int internal_kcf_cbIsCacheInSync(void *io)
{
    if (!io) return KCF_INVALID_ARGS;
    return internal_cacheStale(io) ? 0 : 1;
}

void internal_kcf_cbIORelease(void *io)
{
    auto *record = static_cast<kcf_fileRecord *>(io);
    if (!record) return;
    drop_cache(record);
    free(record);
}

void internal_kcf_cbFree(void *, void *buffer, uint32_t length)
{
    if (!buffer) return;
    wipe(buffer, length);
    free(buffer);
}

int internal_kcutls_UpdateSequenceNum(const char *counterPath, cse_fileStats *stats)
{
    if (!counterPath || !stats) return KCF_INVALID_ARGS;
    cse_file *file = nullptr;
    int status = cse_safeOpenFile(counterPath, CSE_OPEN_WRITE, k_counterRetries, &file);
    if (status == CSE_FILE_NOT_FOUND)
        status = cse_safeOpenFile(counterPath, CSE_OPEN_CREATE, k_counterRetries, &file);
    if (status != CSE_FILE_OK) return -41;
    // The decision follows the size this process saw last, not a fresh look.
    int writeMode = stats->size < KCF_COUNTER_WRAP ? 2 : 1;
    status = cse_safeWriteContents(file, writeMode, &k_counterChar, 1);
    cse_safeCloseFile(file);
    if (status != CSE_FILE_OK) return -54;
    if (cse_safeFileStats(counterPath, stats) != 0) return -54;
    return KCF_OK;
}

int internal_kcutls_FileInSync(const char *counterPath, cse_fileStats *stats)
{
    return cse_safeFileStatsAreStale(counterPath, stats) ? 0 : 1;
}

int internal_cacheStale(void *io)
{
    auto *record = static_cast<kcf_fileRecord *>(io);
    if (!record) return 1;
    if (!internal_kcutls_FileInSync(record->counterPath, &record->counter)) return 1;
    int exists = 0;
    cse_safeFileExists(record->storePath, &exists);
    return exists ? 0 : 1;
}

} // extern "C"
