/*
** Sections that other platforms write: Windows backup-API streams, password
** protected data, extended-attribute folders (saved as a nested save stream
** in type-0x55 sections) and the resource-fork, catalog and extended
** attribute sections this platform cannot apply.
*/
#pragma once

#include "bxr/libasm/asmfile.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmsv.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* Bytes of a Win32 stream header before its name. */
#define NT_STREAM_HEADER_SIZE 20
/* Most body bytes of one type-0x55 section of a nested attribute-folder stream. */
#define XATTR_SECTION_MAX 31744
/* Path-configuration queries: the file has extended attributes / attribute folders are enabled. */
#define XATTR_PC_HAS_XATTRS 101
#define XATTR_PC_XATTR_ENABLED 100

/* Stream ids of the Win32 backup interface named here. */
#define NT_STREAM_DATA 1
#define NT_STREAM_EA 2
#define NT_STREAM_SECURITY 3
#define NT_STREAM_ALTERNATE 4
#define NT_STREAM_LINK 5
#define NT_STREAM_PROPERTY 6
#define NT_STREAM_OBJECT_ID 7
#define NT_STREAM_REPARSE 8
#define NT_STREAM_SPARSE 9

/* One file's recover of its nested attribute-folder stream. */
typedef struct xattr_rcv_state {
    int failed;        /* the remaining 0x55 sections of the file are ignored */
    int folder_fd;     /* the file's attribute folder, or -1 */
    int write_fd;      /* write end of the pipe to the recovering child, or -1 */
    int read_fd;       /* read end of that pipe, or -1 */
    pid_t child;       /* the recovering child, or -1 */
    asm_rcvfile *file; /* the file whose attribute folder this is */
} xattr_rcv_state;

/*
** Section handlers of the recover list (asdf_handler form): 0x1c00 decodes
** backup-API streams (data of other files is appended to the file); 0x1a00
** and 0x1e00 close the file as password protected; 0x5500 feeds a nested
** attribute-folder stream to its recovering child; 0x5200, 0x5300 and 0x6200
** only report that they cannot be applied here. rf and body may not be null
** (body holds length bytes).
*/
void asdf_recover_ntdata(asm_rcvfile *rf, const char *body, uint32_t length);
void asdf_recover_pwprotected(asm_rcvfile *rf, const char *body, uint32_t length);
void asdf_recover_xattr_folder(asm_rcvfile *rf, const char *body, uint32_t length);
void asdf_recover_resource_fork(asm_rcvfile *rf, const char *body, uint32_t length);
void asdf_recover_catalog_info(asm_rcvfile *rf, const char *body, uint32_t length);
void asdf_recover_foreign_xattrs(asm_rcvfile *rf, const char *body, uint32_t length);

/* Ends a nested attribute-folder recover rf still has open (pipe closed, child reaped). */
void xattr_recover_drop(asm_rcvfile *rf);

/* The file's attribute folder: a descriptor, or -1 (always on Linux, which has none). */
int open_xattr_folder(void);
/*
** Makes the pipe, ignores SIGCHLD and SIGPIPE and forks the child that runs
** xattr_recover_child over s (not null; folder_fd set). The pipe's write end,
** or -1 (both ends closed again).
*/
int xattr_recover_start(xattr_rcv_state *s);
/*
** The recovering child (arg: an xattr_rcv_state): changes into the attribute
** folder and recovers the nested stream from the pipe there with a fresh
** module state. Ends the process: 0 recovered, 1 no folder, 3 no stream, 5
** failed.
*/
void xattr_recover_child(void *arg);

/*
** Saves the extended-attribute folder of the file sv stands on (u its client
** attributes, f its state, not null) as a nested save stream in type-0x55
** sections of xdrs; the outcome is raised into f's status. A file system
** that cannot tell (EINVAL, as on Linux) sets the thread's unsupported flag
** and no later file of the thread is asked.
*/
void xattr_save_folder(asm_sv *sv, uca *u, asmfile *f);
/*
** The sink of the nested stream: writes the count bytes of chunk (null or
** count 0: the closing section of length 0) as 0x55 sections of at most
** XATTR_SECTION_MAX bytes to the outer stream of the nested save running on
** the calling thread. The chunk to fill next, with *count its room; null
** with *count -1 after a failed write.
*/
char *xattr_stream_flush(XDR *nested, char *chunk, unsigned int *count, const char *data,
                         unsigned int datalen);

/* ---- flag conversions between status records and attribute records ---- */

/* The status words of a client that keeps attribute bits (first word, flag word, 64-bit file number). */
typedef struct asm_flagstat {
    uint32_t word0; /* first word: the attribute word in its low 16 bits */
    uint32_t flags; /* flag word: ASM_STF_* */
    uint64_t ino;   /* file number; 0 for none */
} asm_flagstat;

#define ASM_STF_HIDDEN 0x1u       /* <-> attribute flag 0x10000000 */
#define ASM_STF_ARCHIVE 0x2u      /* <-> attribute flag 0x80000 */
#define ASM_STF_SYSTEM 0x4u       /* <-> attribute flag 0x10000 */
#define ASM_STF_READONLY 0x8u     /* <-> attribute flag 0x20000 */
#define ASM_STF_COMPRESSED 0x10u  /* <-> attribute flag 0x80000000 (also bits 28-31 equal to 4) */
#define ASM_STF_DIRENTRIES 0x20u  /* <-> extension kind 2 (directory entries) */
#define ASM_CAF_NO_FILENO 0x8000u /* attribute flag of a record whose file number is 0 */

struct _ntattr;
/*
** Clears a's flag word, copies st's attribute word into it and sets a's
** flag bits and extension kind from st's flag word (table above). Returns
** st's file number. st and a may not be null.
*/
uint64_t ca_flags_from_stat(const asm_flagstat *st, struct _ntattr *a);
/*
** The reverse: st's first word becomes a's attribute word, its flag word is
** rebuilt from a's flags, and a file number of 0 is set when a carries
** ASM_CAF_NO_FILENO. st and a may not be null.
*/
void stat_flags_from_ca(const struct _ntattr *a, asm_flagstat *st);
