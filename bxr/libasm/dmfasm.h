/*
** The data-migration module: files of a hierarchical-storage file system
** saved and recovered through its backup interface library (opened by name
** after the file system's handle library), their migration metadata as
** type-0x40 sections and their resident data as file-data sections.
*/
#pragma once

#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmfile.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmsv.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* Library names, looked for in the folders the settings name (none: the loader's search path). */
#define DMF_HANDLE_LIBRARY "libhandle.so"
#define DMF_BAPI_LIBRARY "libbapi.so"
/* Settings (environment) naming the folders of the two libraries. */
#define DMF_HANDLE_LIBDIR_SETTING "BXR_DMF_HANDLE_LIBDIR"
#define DMF_BAPI_LIBDIR_SETTING "BXR_DMF_BAPI_LIBDIR"

/* Library results: 0 success; the reading calls end a part with these. */
#define BAPI_OK 0
#define BAPI_END_OF_PART 15
#define BAPI_END_OF_FILE 16
/* Extent type of a hole. */
#define BAPI_EXTENT_HOLE 2
/* Section type word of migration metadata. */
#define DMF_METADATA_TYPEVERS 0x4000u
/* Largest relative offset one data section carries. */
#define DMF_MAX_RELOFF 0xc0000000ull

/* Callbacks handed to the library (the layout is the library's). */
typedef struct bapi_bkp_callbacks {
    void *reserved1;                   /* none */
    void (*message)(const char *text); /* the library's messages */
    void *reserved2;                   /* none */
} bapi_bkp_callbacks;
typedef struct bapi_rst_callbacks {
    int (*name)(void *ctx, const char **name); /* the file in recover */
    int (*complete)(void *ctx, int success);   /* the library is done with the file */
    int (*error)(void *ctx, const char *text); /* an error of the library */
} bapi_rst_callbacks;

/* The 16 entry points of the library, resolved at every load. */
typedef struct bapi_functions {
    int (*BapiBkpFileClose)(void *h, int abort_flag);
    int (*BapiBkpFileOpen)(void *h, const char *name, int mode);
    int (*BapiBkpFileQueryExtent)(void *h, int *type, uint64_t *length);
    int (*BapiBkpFileReadData)(void *h, char *buf, size_t length, ssize_t *got);
    int (*BapiBkpFileReadOpaque)(void *h, char *buf, size_t room, size_t *length);
    int (*BapiBkpFileSeek)(void *h, uint64_t length, int whence);
    int (*BapiBkpFileStat)(void *h, uint64_t *status);
    int (*BapiBkpSessionCreate)(const char *app, const char *version, int zero, int kind, const char *session,
                                const bapi_bkp_callbacks *cb, int zero2, void **handle);
    int (*BapiBkpSessionDestroy)(void *h);
    const char *(*BapiLogGetLastMessage)(void *h);
    int (*BapiRstFileSeek)(void *h, uint64_t offset, int whence);
    int (*BapiRstFileWriteData)(void *h, const char *data, size_t length, size_t *written);
    int (*BapiRstFileWriteOpaque)(void *h, const char *body, size_t length, int *value);
    int (*BapiRstResetStream)(void *h);
    int (*BapiRstSessionCreate)(int zero, const bapi_rst_callbacks *cb, void *ctx, void **handle);
    int (*BapiRstSessionDestroy)(void *h);
} bapi_functions;

/* Words of the library's file status record (unsigned 64-bit, by byte offset / 8). */
#define BAPI_STAT_META_BEFORE 0
#define BAPI_STAT_DATA_EXTENTS 1
#define BAPI_STAT_HOLE_EXTENTS 3
#define BAPI_STAT_DATA_BYTES 4
#define BAPI_STAT_META_AFTER 5
#define BAPI_STAT_WORDS 6

/* The file in recover, whose address the library gets as its restore context. */
typedef struct dmf_restore_item {
    const char *name;     /* the file's name, or null */
    char mbname[12288];   /* its multibyte form */
    int file_open;        /* the library has the file open (save side: BapiBkpFileOpen succeeded) */
    int metadata_written; /* its metadata went to the library */
    int error;            /* the library reported an error */
} dmf_restore_item;

/* 1 when both libraries were opened and all 16 entry points found, else 0 (the reason on the debug output).
 */
int bapi_load(void);
/* The resolved entry points (valid after bapi_load gave 1). */
const bapi_functions *bapi_table(void);
/* The calling thread's restore item. */
dmf_restore_item *dmf_thread_item(void);
/* The recover's create routine names the file in recover: copies name, clears the flags. */
void dmf_note_recover_file(const char *name);
/* The rest of a file was skipped: the restore stream drops what it holds and the flags are cleared. */
void dmf_reset_stream(void);

/* Creates the thread's backup session on first use, then opens the walker's file in the library; f's status.
 */
void dmf_open(asm_sv *sv, asmfile *f);
/* Closes the library file when it is open (abort unless f's status is 3) and clears the flag. */
void dmf_close(const char *path, asmfile *f);
/* The module's save, count and recover routines (rows of the module tables). */
int dmf_save(asm_sv *sv, uca *u, void *st);
int dmf_count(asm_sv *sv, uca *u, void *st);
int dmf_recover(asm_rcv_ctx *c, sfhead *h, uca *u);
/* Section handlers: metadata (type 0x40, default list), data and its verify while dmf_recover runs. */
void dmf_recover_metadata(asm_rcvfile *rf, const char *body, uint32_t length);
void dmf_recover_data(asm_rcvfile *rf, const char *body, uint32_t length);
void dmf_verify_data(asm_rcvfile *rf, const char *body, uint32_t length);
/* Forgets the loaded libraries and the thread's sessions (tests load another stand-in). */
void dmf_reset_for_tests(void);
