/*
** Locked whole-file access of the credential store: open under an advisory
** whole-file lock with retries, read and write a file whole, append with forced
** synchronisation, and tell by size and modification time whether a file changed.
*/
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KCF_EXPORT __attribute__((visibility("default")))

/* Status numbers of the file functions. */
enum {
    CSE_FILE_OK = 0,
    CSE_FILE_ARGUMENT = 1,       /* missing argument or unknown mode */
    CSE_FILE_NO_MEMORY = 2,      /* no memory for the record or buffer */
    CSE_FILE_DENIED = 8,         /* access denied or read-only file system */
    CSE_FILE_NOT_FOUND = 9,      /* no such file */
    CSE_FILE_READ_SEEK = 10,     /* positioning for reading failed */
    CSE_FILE_READ = 11,          /* reading failed */
    CSE_FILE_WRITE = 12,         /* writing or synchronising failed */
    CSE_FILE_OPEN = 14,          /* any other failure to open */
    CSE_FILE_LOCK = 15,          /* locking failed, not for a conflicting lock */
    CSE_FILE_UNLOCK = 18,        /* releasing the lock failed */
    CSE_FILE_TRUNCATE = 19,      /* truncating failed */
    CSE_FILE_WRITE_SEEK = 20,    /* positioning for writing failed */
    CSE_FILE_LOCK_CONFLICT = 21, /* another process holds a conflicting lock */
};

/* Open modes. */
enum {
    CSE_OPEN_READ = 1,   /* read only, must exist, shared lock */
    CSE_OPEN_WRITE = 2,  /* read and write, must exist, exclusive lock */
    CSE_OPEN_CREATE = 3, /* read and write, created (0600) when missing, exclusive lock */
};

/* One open, locked file. */
typedef struct cse_file {
    int32_t descriptor;     /* the open file; 0 after close */
    int64_t lastSyncSecs;   /* wall-clock seconds of the last forced sync of an append */
    int64_t lastSyncMicros; /* its microseconds */
} cse_file;

/* What a staleness check compares. */
typedef struct cse_fileStats {
    int64_t size;      /* bytes */
    int64_t mtime;     /* modification time, whole seconds */
    int64_t takenSecs; /* wall-clock seconds when taken; never compared */
} cse_fileStats;

/*
** Opens path in mode (CSE_OPEN_*) and takes the mode's lock without waiting.
** Writing modes never follow a symbolic link at the last component; every
** descriptor is closed on exec. Returns a status number; on success
** record->descriptor holds the file.
*/
KCF_EXPORT int internal_OpenFile(const char *path, int mode, cse_file *record);

/* The pause between two open attempts: 500 milliseconds. */
KCF_EXPORT void internal_sleepForAWhile(void);

/*
** Replaces the pause between open attempts (so tests count attempts without
** waiting); null restores internal_sleepForAWhile. Process-wide.
*/
KCF_EXPORT void cse_setSleepForAWhile(void (*pause)(void));

/*
** Opens with up to retries further attempts after a failure other than 8 or 9,
** pausing between them. On success *cell holds a new record the caller closes
** with cse_safeCloseFile.
*/
KCF_EXPORT int cse_safeOpenFile(const char *path, int mode, int retries, cse_file **cell);

/* Releases the lock, closes and frees the record: 0, 18, or 1 for null. */
KCF_EXPORT int cse_safeCloseFile(cse_file *record);

/*
** Reads the whole file (readMode 1: by its size, 2: by counting its bytes) into
** a new zero-terminated buffer with "\r\n" folded to "\n"; the caller frees
** *buffer with cse_safeFreeBuffer.
*/
KCF_EXPORT int cse_safeReadContents(cse_file *record, int readMode, char **buffer, uint64_t *length);

/* Writes bytes: writeMode 1 replaces the file, 2 appends, else writes in place. */
KCF_EXPORT int cse_safeWriteContents(cse_file *record, int writeMode, const void *bytes, uint64_t length);

/* Forces the file to disk: 0 or 12. */
KCF_EXPORT int cse_safeSyncFile(cse_file *record);

/* Fills stats from the open file or the path: 0, 1 for a missing argument, -1. */
KCF_EXPORT int cse_safeHandleStats(cse_file *record, cse_fileStats *stats);
KCF_EXPORT int cse_safeFileStats(const char *path, cse_fileStats *stats);

/* Always 0; *exists is 1 when the path's status can be read. */
KCF_EXPORT int cse_safeFileExists(const char *path, int *exists);

/* 1 when the two differ (size, or modification time at equal non-zero size), else 0. */
KCF_EXPORT int cse_safeCompareStats(const cse_fileStats *a, const cse_fileStats *b);

/* 1 when the file changed since recorded (which then takes the fresh values) or cannot be read; else 0. */
KCF_EXPORT int cse_safeFileStatsAreStale(const char *path, cse_fileStats *recorded);
KCF_EXPORT int cse_safeHandleStatsAreStale(cse_file *record, cse_fileStats *recorded);

/* Frees a buffer of cse_safeReadContents: 1 for null, else 0. */
KCF_EXPORT int cse_safeFreeBuffer(void *buffer);

/* chmod(2)'s result. */
KCF_EXPORT int cse_safeChmod(const char *path, unsigned int mode);

#ifdef __cplusplus
}
#endif
