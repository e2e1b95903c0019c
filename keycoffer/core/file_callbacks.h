/*
** The store's input/output callbacks and the library's own file set: the
** store file under whole-file locks and its change-counter file (the store
** path and ".FCD"), whose size and time tell a process its copy is stale.
*/
#pragma once

#include "keycoffer/cse/cse_file.h"

#include <stdint.h>

/* Bytes a file record holds of the store path and of the counter path, without terminators. */
#define KCF_IO_PATH_MAX 4095
/* Appended to the store path for the change counter, and for the text a write puts in place. */
#define KCF_COUNTER_SUFFIX ".FCD"
#define KCF_REPLACEMENT_SUFFIX ".tmp"
/* The counter file is rewritten to one character once this process saw it this long. */
#define KCF_COUNTER_WRAP 4096

/* Init modes. */
enum {
    KCF_IO_MUST_EXIST = 0,
    KCF_IO_CREATE_NEW = 1,
    KCF_IO_CREATE_OR_USE = 2,
};

typedef int (*kcf_ioInit_fn)(const char *path, void *context, int mode, void **io);
typedef int (*kcf_ioOpenLock_fn)(void *io, int readOnly);
typedef int (*kcf_ioRead_fn)(void *io, char **buffer, uint32_t *length);
typedef int (*kcf_ioWrite_fn)(void *io, const char *buffer, uint32_t length);
typedef int (*kcf_ioRemove_fn)(void *io, const char *path);
typedef int (*kcf_ioCloseUnlock_fn)(void *io);
typedef int (*kcf_ioInSync_fn)(void *io);
typedef void (*kcf_ioRelease_fn)(void *io);
typedef void (*kcf_ioFree_fn)(void *context, void *buffer, uint32_t length);

/* The set a store_state record holds, in its order. */
typedef struct kcf_ioCallbacks {
    kcf_ioInit_fn init;               /* makes the IO handle */
    kcf_ioOpenLock_fn openLock;       /* opens and locks the store */
    kcf_ioRead_fn read;               /* the whole store, a new buffer */
    kcf_ioWrite_fn write;             /* replaces the store's content */
    kcf_ioRemove_fn remove;           /* deletes the store */
    kcf_ioCloseUnlock_fn closeUnlock; /* unlocks and closes */
    kcf_ioInSync_fn inSync;           /* 1 current, 0 stale; may be null */
    kcf_ioRelease_fn release;         /* frees the IO handle */
    kcf_ioFree_fn freeBuffer;         /* frees what read returned */
} kcf_ioCallbacks;

/* The default IO handle. */
typedef struct kcf_fileRecord {
    char storePath[KCF_IO_PATH_MAX + 1];   /* the store file */
    char counterPath[KCF_IO_PATH_MAX + 1]; /* the store path and ".FCD" */
    int32_t mode;                          /* the init mode */
    cse_file *open;                        /* the locked store between open-and-lock and close-and-unlock */
    cse_fileStats counter;                 /* the counter file as this process last saw it */
    char *cached;                          /* the last content read or written (owned, wiped) */
    uint64_t cachedLength;                 /* its length */
} kcf_fileRecord;

extern "C" {

/*
** A file record for path in *io. mode 0: the store must exist; 1: it must not
** and is created with an empty counter file; 2: created when missing. -1 for
** a null path, a mode above 2 or a path whose counter path would not fit
** 4095 bytes; -24; -51 (mode 1, exists); -44 (mode 0, missing); else the file
** error's status. Nothing is left open.
*/
KCF_EXPORT int internal_kcf_cbIOInit(const char *path, void *context, int mode, void **io);
/*
** Opens the store (readOnly: shared lock, else read-write and exclusive) with
** 30 retries; a lock on a file that another process has since replaced at the
** path is dropped and the path opened again.
*/
KCF_EXPORT int internal_kcf_cbOpenLock(void *io, int readOnly);
/* A new copy (one byte longer, zero-terminated) of the open store; -35 with *length 0 when empty. */
KCF_EXPORT int internal_kcf_cbRead(void *io, char **buffer, uint32_t *length);
/*
** Replaces the locked store's content: the new text goes to the store path
** and ".tmp" (0600, flushed) and is renamed over the store, so a failed write
** leaves the old store whole; the lock moves to the new file. Then the change
** counter is bumped (its failure is not reported). 0; -1 without a handle or
** without the exclusive open; -24; the file error's status.
*/
KCF_EXPORT int internal_kcf_cbWrite(void *io, const char *buffer, uint32_t length);
/* Deletes the store and its counter (with a handle) or path: 0 or the first failing errno. */
KCF_EXPORT int internal_kcf_cbRemove(void *io, const char *path);
KCF_EXPORT int internal_kcf_cbCloseUnlock(void *io);
/* 1 when this process's copy is current, 0 when stale, -1 without a handle. */
KCF_EXPORT int internal_kcf_cbIsCacheInSync(void *io);
/* Wipes the cached content and frees the record; an open file stays open. */
KCF_EXPORT void internal_kcf_cbIORelease(void *io);
/* Zeroes length bytes of buffer and frees it. */
KCF_EXPORT void internal_kcf_cbFree(void *context, void *buffer, uint32_t length);

/* Adds one counter character (or rewrites the file to one at 4096) and records the stats: 0, -41, -54. */
KCF_EXPORT int internal_kcutls_UpdateSequenceNum(const char *counterPath, cse_fileStats *stats);
/* 1 when the counter's stats equal the recorded ones; else 0, and the record takes the new ones. */
KCF_EXPORT int internal_kcutls_FileInSync(const char *counterPath, cse_fileStats *stats);
/* 1 stale, 0 current. */
KCF_EXPORT int internal_cacheStale(void *io);
}
