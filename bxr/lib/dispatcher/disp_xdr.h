/*
** The dispatcher records' XDR engine: each record type is described by a
** table of its fields in wire order, and one routine encodes, decodes and
** releases any record or list of records from its table.
*/
#pragma once

#include "bxr/lib/dispatcher/disp_common.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/xdr.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of field. */
enum disp_field_kind {
    DF_NONE,   /* a record without fields */
    DF_HYPER,  /* int64_t */
    DF_UHYPER, /* uint64_t */
    DF_INT,    /* int32_t */
    DF_UINT,   /* uint32_t */
    DF_ULONG,  /* unsigned long; the wire carries the low 32 bits */
    DF_ENUM,   /* enum_t */
    DF_BOOL,   /* bool_t */
    DF_DOUBLE, /* double */
    DF_STRING, /* char *, unbounded; null is sent as "" */
    DF_ATTRS,  /* optional attrlist */
    DF_ERR,    /* optional errinfo * (heap) */
    DF_VALS,   /* optional vallist */
    DF_REC,    /* optional nested record (pointer to sub) */
    DF_LIST,   /* optional list of sub records (pointer to the first) */
    DF_INLINE, /* a sub record held in place, always present */
    DF_PROC,   /* a value sent in place through proc */
    DF_EXT     /* an optional object of size bytes through proc */
};

/* next_off of a record that is no list element. */
#define DISP_NO_NEXT ((size_t)-1)

struct disp_desc;

/* One field of a record. */
typedef struct disp_field {
    int kind;                    /* disp_field_kind */
    size_t off;                  /* offset in the record */
    const struct disp_desc *sub; /* DF_REC, DF_LIST, DF_INLINE: the sub record's table */
    xdrproc_t proc;              /* DF_PROC, DF_EXT: the routine */
    unsigned int size;           /* DF_EXT: bytes of the object */
} disp_field;

/* A record type. */
typedef struct disp_desc {
    const char *name;         /* the type's name */
    size_t size;              /* bytes of one record */
    size_t next_off;          /* offset of next, or DISP_NO_NEXT */
    int own_next;             /* next points to records of this type */
    int nfields;              /* entries of fields */
    const disp_field *fields; /* the fields in wire order */
    int opcode;               /* a parameter or reply record's opcode, else 0 */
    int st_type;              /* its structure type, else 0 */
} disp_desc;

/*
** One record through its table, in the stream's direction. Decoding fills
** a zeroed record (allocating what it holds) and then stamps the header
** word of a parameter or reply record with the opcode and structure type it
** was decoded as, so that its release never follows a header the peer sent.
** Presence and continuation words other than 0 and 1 are refused. Free
** releases what the record holds (not the record). 1 or 0; after a failed
** decode what was decoded stays in the record for the free direction.
*/
bool_t disp_xdr_record(XDR *xdrs, void *rec, const disp_desc *desc);
/*
** A list from its first record (not null): each record followed by a word, 1
** when another follows. Decoding allocates every further record; free
** releases the fields of every record and every record but the first. A type
** whose next holds other records is sent as one record.
*/
bool_t disp_xdr_list(XDR *xdrs, void *first, const disp_desc *desc);
/*
** An optional object of size bytes through proc: a presence word (only 0 and
** 1 are taken), then the object, decoded into a zeroed new block when *slot
** is null. Free runs proc, releases the object and sets *slot null.
*/
bool_t disp_xdr_optional(XDR *xdrs, void **slot, unsigned int size, xdrproc_t proc);
/* The free direction of disp_xdr_list, then first itself (null does nothing). */
void disp_free_list(void *first, const disp_desc *desc);

#ifdef __cplusplus
}
#endif
