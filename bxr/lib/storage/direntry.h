/*
** Client namespaces of the per-thread client state: the namespace this
** system saves in, the folder separator of each namespace and the
** entry-list nodes of the index's folder entries with their operations.
*/
#pragma once

#include "bxr/lib/bxr_varp.h" /* BXR_NATIVE_NAMESPACE */

#include <stdint.h>

/* Selects the native namespace in t's client namespace. Null does nothing. */
void set_native_namespace(struct bxr_t *t);

/* The native namespace: always BXR_NATIVE_NAMESPACE. */
int get_native_namespace(void);

/* The folder separator of a client namespace: '\\' for 2, 5, 6, 7 and 8, '/' otherwise. */
char bxr_dirsep_from_namespace(int ns);
/* The folder separator of the calling thread's client namespace. */
char bxr_dirsep(void);
/* '/' for the UNIX client-attribute types, '\\' for every other type. */
char catype_to_dirsep(unsigned long catype);

/* Entry-list node of namespaces 1 and 12 (24 bytes). */
typedef struct bxr_direntry_fileno {
    char *name;                       /* entry name (heap), or null */
    uint64_t fileno;                  /* file number */
    struct bxr_direntry_fileno *next; /* following node, or null */
} bxr_direntry_fileno;

/* Entry-list node of namespaces 2 and 10 (16 bytes): no file number. */
typedef struct bxr_direntry_name {
    char *name;                     /* entry name (heap), or null */
    struct bxr_direntry_name *next; /* following node, or null */
} bxr_direntry_name;

/* The operations on the entry-list nodes of a namespace, in table order. */
typedef struct direntry_ops {
    void *(*alloc)(void);                            /* a zeroed node, or null */
    void (*free)(void *node);                        /* frees its name, then the node; null ignored */
    char *(*name)(const void *node);                 /* its name */
    uint64_t (*fileno)(const void *node);            /* its file number (0 where the node has none) */
    void *(*next)(const void *node);                 /* following node */
    void **(*next_addr)(void *node);                 /* address of its next field */
    void (*set_name)(void *node, char *name);        /* takes ownership of name */
    void (*set_fileno)(void *node, uint64_t fileno); /* nothing where the node has none */
    void (*set_next)(void *node, void *next);
    /* fetch_continuation_dir: null until the client-file-index lookup exists in this library */
    void *(*fetch_cont)(const char *dir, const char *name, uint64_t fileno, const char *key, char sep);
    int (*is_cont)(const void *node); /* 1 for a continuation marker */
} direntry_ops;

/* The table of the thread's namespace: 1 and 12, 2 and 10, or the generic one for others. */
const direntry_ops *get_direntry_ops(void);
/* Fills the process-wide generic table (idempotent). */
void init_direntry_ops(void);
