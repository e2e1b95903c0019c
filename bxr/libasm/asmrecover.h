/*
** The recover side of one file's ASDF sections: the per-file recover state,
** the section handler table (data, seek, ACLs, attributes, other systems'
** metadata), the section loop and the finisher that sets owner and mode.
*/
#pragma once

#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asmfile.h"
#include "bxr/libasm/unixattr.h"

#include <stddef.h>
#include <stdint.h>

/* The per-file recover state. */
typedef struct asm_rcvfile {
    asmfile f;        /* status (3, 4, 5), descriptor (-1: handled by path), bytes written */
    const char *path; /* the target's path (for path calls and messages) */
    int is_symlink;   /* the target is a symbolic link */
    int acl_applied;  /* an access or default ACL was set on the target */
    int cap_pending;  /* a file capability waits for owner and mode to be set */
    char *cap_value;  /* its value (heap), or null */
    size_t cap_len;   /* bytes of cap_value */
    uint64_t end;     /* highest offset written */
    int write_failed; /* writing the data failed: the rest of it is read past */
} asm_rcvfile;

/* A cleared recover state for path (not copied; it must outlive the state), descriptor fd or -1. */
asm_rcvfile asm_rcvfile_init(const char *path, int fd);
/* Frees the pending capability of rf. */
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
** The section loop of one file: reads sections from xdrs (direct form) up to
** the end section, unwraps them and hands each to its handler; data sections
** are written at their offsets into rf's descriptor. rf's status is raised on
** failure (5: the stream cannot be read further). 1 when the end section was
** reached.
*/
int asdf_recover(XDR *xdrs, asm_rcvfile *rf);
/*
** One section already read and unwrapped (host-order header, body): data,
** seek or a handler's type; an unknown type raises rf's status to 4.
*/
void asdf_recover_section(asm_rcvfile *rf, const asdf_hdr *hdr, const char *body);

/*
** Sets ua's owner, mode (with an applied ACL only the set-user-ID, set-group-ID
** and sticky bits, so the ACL's mask stays) and times on rf's target, then the
** held-back file capability. Failures raise rf's status to 4.
*/
void asm_recover_finish(asm_rcvfile *rf, const unixattr *ua);
