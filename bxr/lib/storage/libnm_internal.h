/*
** What the files of libnm share: the 33-slot function table, the lock around
** library calls, the in-flight counter and the status-to-message helpers.
*/
#pragma once

#include "bxr/lib/storage/libnm.h"
#include "liblocal/debug.h"
#include "platform/tallowfs/tallowfs.h"

#include <atomic>
#include <stdint.h>

/* The 31 resolved functions, in resolution order: X(name). */
#define NMCL_SLOTS(X)                                                                                        \
    X(tallowfs_close)                                                                                        \
    X(tallowfs_fstat)                                                                                        \
    X(tallowfs_fsync)                                                                                        \
    X(tallowfs_ftruncate)                                                                                    \
    X(tallowfs_getOption)                                                                                    \
    X(tallowfs_getFileInfo)                                                                                  \
    X(tallowfs_init)                                                                                         \
    X(tallowfs_createDirectory)                                                                              \
    X(tallowfs_mount)                                                                                        \
    X(tallowfs_openFile)                                                                                     \
    X(tallowfs_openFile_ex)                                                                                  \
    X(tallowfs_readDirectoryByPath)                                                                          \
    X(tallowfs_read)                                                                                         \
    X(tallowfs_rename)                                                                                       \
    X(tallowfs_serverSideCopy)                                                                               \
    X(tallowfs_setOption)                                                                                    \
    X(tallowfs_shutdown)                                                                                     \
    X(tallowfs_getVolumeSizeInfo)                                                                            \
    X(tallowfs_statusToString)                                                                               \
    X(tallowfs_unlink)                                                                                       \
    X(tallowfs_unmount)                                                                                      \
    X(tallowfs_write)                                                                                        \
    X(tallowfs_get_exception)                                                                                \
    X(tallowfs_openDir)                                                                                      \
    X(tallowfs_getmode)                                                                                      \
    X(tallowfs_chmod)                                                                                        \
    X(tallowfs_freeMemory)                                                                                   \
    X(tallowfs_generateSecurityDescriptor)                                                                   \
    X(tallowfs_getModeBits)                                                                                  \
    X(tallowfs_isPosixMode)                                                                                  \
    X(tallowfs_setModeBits)

/* The function table: slot 0 the library handle, slot 1 unused, then the functions. */
typedef struct libnm_table {
    void *handle; /* the library, null while not loaded */
    void *unused; /* never used */
#define NMCL_SLOT_MEMBER(n) decltype(&::n) n;
    NMCL_SLOTS(NMCL_SLOT_MEMBER)
#undef NMCL_SLOT_MEMBER
} libnm_table;

extern libnm_table libnm;
extern std::atomic<int32_t> Nm_inflight;

/* Debug level at least n, or one of bits set in KpTrace. */
static inline bool nmcl_dbg(int n, int bits)
{
    return Debug >= n || (KpTrace & bits) != 0;
}

/* Takes and lets go of Nm_mutex; without a lock both do nothing. */
void nmcl_lock(void);
void nmcl_unlock(void);

/*
** Hands each key=value word of the gateway options file to the library's
** tallowfs_setOption (a leading "--" dropped); the first refusal ends the
** reading. A missing file is not an error. Nm_mutex held.
*/
void read_tallowfs_config_file(void);

/* Traces an exception status of the operation fn with the library's text; returns status. */
uint32_t nmcl_check(const char *fn, uint32_t status);
/*
** Message msgid (code 10022) whose last "%s" is the text of status; a1 and a2,
** when not null, fill the path slots before it. Traced as "Error in fn: ...".
*/
errinfo *nmcl_fail(const char *fn, int msgid, const char *form, uint32_t status, const char *a1,
                   const char *a2);
/* Message msgid (code 10022) with up to two path arguments, traced like nmcl_fail. */
errinfo *nmcl_refuse(const char *fn, int msgid, const char *form, const char *a1, const char *a2);
