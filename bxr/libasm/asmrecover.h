/*
** The recover side of one file's ASDF sections: the per-file recover state,
** the section handler table (data, seek, ACLs, attributes, other systems'
** metadata), the section loop and the finisher that sets owner and mode.
*/
#pragma once

#include "bxr/lib/storage/unixattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asmfile.h"

#include <stddef.h>
#include <stdint.h>

struct asm_rcv_ctx;
struct sfhead;
struct uca;

/* No limit on where holes and seeks may lead (the saved size is not known). */
#define ASM_RCV_NO_LIMIT UINT64_MAX

/* The per-file recover state. */
typedef struct asm_rcvfile {
    asmfile f;                 /* status (3, 4, 5), descriptor (-1: handled by path), bytes written */
    const char *path;          /* the target's path (for path calls and messages) */
    int is_symlink;            /* the target is a symbolic link */
    int acl_applied;           /* an access or default ACL was set on the target */
    int cap_pending;           /* a file capability waits for owner and mode to be set */
    char *cap_value;           /* its value (heap), or null */
    size_t cap_len;            /* bytes of cap_value */
    uint64_t end;              /* highest offset written */
    int write_failed;          /* writing the data failed: the rest of it is read past */
    struct asm_rcv_ctx *ctx;   /* the recover context (stop-on-warning), or null */
    const struct sfhead *head; /* the file's save-file header, or null */
    const struct uca *attrs;   /* its client attributes, or null */
    uint64_t size_limit;       /* holes and seeks may not lead past it (ASM_RCV_NO_LIMIT: none) */
    int skip_remainder;        /* the rest of the file's sections is read and ignored */
    int mode_set;              /* only the special bits (07000) of the saved mode are left to set */
    int owner_set;             /* owner and group are not to be set at finish */
    int times_set;             /* the times are not to be set at finish */
    int noattrs;               /* finish applies no mode, owner or times */
    int type_differs;          /* verify: the object on disk has another type */
    int data_differs;          /* verify: different bytes, or the file on disk ends early */
    int times_differ;          /* verify: modification or change time differs */
    int size_differs;          /* verify: the size differs */
    int nosizecheck;           /* a section handler turned the size check off */
    char *final_path;          /* overwrite: the name the new file replaces at finish (heap), or null */
    /* other platforms' sections (asmforeign.h) */
    uint32_t nt_stream_type;       /* backup-API stream in progress: its stream id */
    uint64_t nt_stream_left;       /* its size; 0: the next bytes are a stream header */
    uint64_t nt_stream_done;       /* bytes of its body already passed */
    int pwprotected;               /* password-protected data closed the file */
    struct xattr_rcv_state *xattr; /* nested attribute-folder recover in progress, or null */
} asm_rcvfile;

/*
** A cleared recover state for path (not copied; it must outlive the state),
** descriptor fd or -1: no context, no saved size limit.
*/
asm_rcvfile asm_rcvfile_init(const char *path, int fd);
/* Frees the pending capability and the overwrite name of rf. */
void asm_rcvfile_free(asm_rcvfile *rf);

/* Recover or verify routine of one section type: the unwrapped body of length bytes. */
typedef void (*asdf_section_handler)(asm_rcvfile *rf, const char *body, uint32_t length);

/*
** One element of a thread's section handler list, searched first match first.
** A module may put an element of its own in front of the list (asm_t's
** handlers) for one recover call and put the previous head back afterwards.
*/
typedef struct asdf_handler {
    uint32_t typevers;               /* section type << 8, version 0 */
    asdf_section_handler recover;    /* routine while the thread recovers, or null */
    asdf_section_handler verify;     /* routine while it verifies, or null */
    const struct asdf_handler *next; /* following element, or null */
} asdf_handler;

/* Head of the process-wide default list (never null, not to be changed). */
const asdf_handler *asdf_default_handlers(void);
/*
** The routine for section type word typevers (data and seek excluded) in t's
** list (the default list when t has none): the recover routine when t's mode
** is 'r', else the verify routine. Null when the type is not in the list or
** the element has no routine for the mode.
*/
asdf_section_handler asdf_find_handler(uint32_t typevers, const struct asm_t *t);

/*
** The recover and verify loop of one file: reads sections from xdrs in rf's
** form (new_format) up to the end section, unwraps them and hands each to the
** handler of the thread's mode (data sections are written at their offsets
** into rf's descriptor, or compared with it). With skip_remainder set, a
** broken section or a warning under stop-on-warning, the rest of the file's
** sections is read past. rf's status is raised on failure. 1 when the stream
** stands after the file's end section (its checksum word comes next).
*/
int asdf_recover(XDR *xdrs, asm_rcvfile *rf);
/*
** One section already read and unwrapped (host-order header, body) handed to
** its handler; an unknown type raises rf's status to a warning (87283).
*/
void asdf_recover_section(asm_rcvfile *rf, const asdf_hdr *hdr, const char *body);

/*
** Default routines of the data (0x01) and seek (0x21) sections. The data
** routine seeks over the hole in front (relative offset R; a hole with no
** data behind it as R - 1 bytes and one written zero byte, so that the file
** grows over it) and writes the data; the seek routine moves to the absolute
** offset (the high word must be 0). A hole or seek leading past rf's
** size_limit raises the file's status to a warning (5 under
** stop-on-warning) and the rest of its data is read past. The verify
** routines compare with the file open in rf instead and set data_differs
** and skip_remainder on a difference.
*/
void asdf_recover_data(asm_rcvfile *rf, const char *body, uint32_t length);
void asdf_verify_data(asm_rcvfile *rf, const char *body, uint32_t length);
void asdf_recover_seek(asm_rcvfile *rf, const char *body, uint32_t length);
void asdf_verify_seek(asm_rcvfile *rf, const char *body, uint32_t length);
/* Reads count bytes of rf's file and requires zeros (data_differs and skip_remainder otherwise). */
void asdf_verify_hole(asm_rcvfile *rf, uint64_t count);
/* 5 when rf's context stops on warnings, else 4. */
int asm_rcvfile_warning(const asm_rcvfile *rf);

/*
** Sets ua's times (unless times_set), mode (only the special bits when
** mode_set, or when an ACL was applied, so the ACL's mask stays), owner
** (unless owner_set; a symbolic link's own) and the mode again (the owner
** change may clear set-user-ID and set-group-ID), then the held-back file
** capability, on rf's descriptor or, without one, on its path; noattrs
** applies nothing but the capability. Failures raise rf's status to 4.
*/
void asm_recover_finish(asm_rcvfile *rf, const unixattr *ua);
