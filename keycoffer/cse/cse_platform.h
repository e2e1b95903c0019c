/*
** The credential store's thin layer over the operating system: bounded string
** and formatting functions, time and environment, recursive mutexes, shared
** libraries by name or along a search path, and the library's own version.
*/
#pragma once

#include "keycoffer/cse/cse_file.h"

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version the programs check ("4." first) and the stores record. */
#define KCF_LIBRARY_VERSION "4.5.8"

/* Seven constant texts inside the library; the caller owns only the record. */
typedef struct keycoffer_libraryInfo {
    const char *version;        /* "4.5.8" */
    const char *sourceRevision; /* 40 lower-case hexadecimal digits fixed at build time */
    const char *architecture;   /* "Unknown arch" */
    const char *buildDate;      /* compiler date text */
    const char *buildTime;      /* compiler time text */
    const char *productName;    /* display name of the product */
    const char *libraryKind;    /* "Unknown Library" */
} keycoffer_libraryInfo;

/* ---- Strings and formatting ---- */

/* Copies at most count characters (bounded by size - 1) and terminates; null for null or zero arguments. */
KCF_EXPORT char *cse_safeStrcpy(char *dest, size_t size, const char *src, size_t count);
/* Appends at most count characters within size and terminates; null for null or zero arguments. */
KCF_EXPORT char *cse_safeStrcat(char *dest, size_t size, const char *src, size_t count);
/* Formats into at most size bytes; the characters written without the terminator. */
KCF_EXPORT int cse_safeSprintf(char *dest, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Formats into at most count bytes (size does not bound it); the formatted length. */
KCF_EXPORT int cse_safeVsprintf(char *dest, size_t size, size_t count, const char *format, va_list args);
KCF_EXPORT const char *cse_safeStrstr(const char *text, const char *pattern);
KCF_EXPORT int cse_safeStrncasecmp(const char *a, const char *b, size_t count);
KCF_EXPORT int cse_safeStrcmp(const char *a, const char *b);
/* Re-entrant tokeniser; *next keeps the position. */
KCF_EXPORT char *cse_safeStrtok(char *text, const char *delimiters, char **next);

/* ---- Time and environment ---- */

/* Local time of value into record, or null when the conversion fails. */
KCF_EXPORT struct tm *cse_safeLocaltime(struct tm *record, time_t value);
/* UTC time of value into record (null record: null). Not re-entrant. */
KCF_EXPORT struct tm *cse_safeGmtime(struct tm *record, time_t value);
/* The environment's own text of name (or null) in *value and its length in *length. */
KCF_EXPORT char *cse_safeGetenv(char **value, size_t *length, const char *name);
/* Releases nothing: the value belongs to the environment. */
KCF_EXPORT void cse_safeGetenvFree(char *value);

/* ---- Recursive mutexes: 0, the system's error number, or -41 for no mutex ---- */

KCF_EXPORT int cse_initializeMutex(pthread_mutex_t *mutex);
/* -1 when *cell already holds a mutex; else a new recursive mutex in *cell. */
KCF_EXPORT int cse_createMutex(pthread_mutex_t **cell);
KCF_EXPORT int cse_lockMutex(pthread_mutex_t *mutex);
KCF_EXPORT int cse_unlockMutex(pthread_mutex_t *mutex);
KCF_EXPORT int cse_destroyMutex(pthread_mutex_t *mutex);
/* Destroys *cell's mutex; only when that succeeds frees it and nulls the cell. */
KCF_EXPORT void cse_deleteMutex(pthread_mutex_t **cell);

/* ---- Shared libraries ---- */

/* Opens "lib" + name + ".so" (see the name rules in the source); handle or null. */
KCF_EXPORT void *cse_loadLibrary(const char *name);
KCF_EXPORT int cse_unloadLibrary(void *handle);
/* Null for a null handle or a null or empty name. */
KCF_EXPORT void *cse_loadSymbol(void *handle, const char *name);
/* 1 and the first existing "<dir>/<name>[suffix]" of the ":"-list in result, else 0. */
KCF_EXPORT int cse_findFileOnPath(const char *name, const char *searchPath, const char *suffix, char *result,
                                  size_t resultSize);
/* A new full path (caller frees) of "lib<name>.so" on the search path, or null. */
KCF_EXPORT char *cse_findLibrary(const char *name, const char *searchPath);
KCF_EXPORT void *cse_loadLibraryFromPath(const char *name, const char *searchPath);

/* ---- Library information ---- */

KCF_EXPORT void keycoffer_getLibraryInfo(keycoffer_libraryInfo *info);
KCF_EXPORT const char *keycoffer_getVersionString(void);

#ifdef __cplusplus
}
#endif
