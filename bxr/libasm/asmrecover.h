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

/* Recover handler of one section type: the unwrapped body of length bytes. */
typedef void (*asdf_section_handler)(asm_rcvfile *rf, const char *body, uint32_t length);
/* The handler of section type word typevers (data and seek excluded), or null when none. */
asdf_section_handler asdf_find_section_handler(uint32_t typevers);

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
