/*
** What the dispatcher records' generated coders (disp_records.x) lean on:
** lists walked without recursion, each record followed by a continuation
** word; optional members with presence words of 0 or 1 only; the header
** stamp of every parameter and reply record decoded; and the row type of the
** opcode table that names a record type by its size, links and list routine.
*/
#pragma once

#include "bxr/lib/dispatcher/disp_common.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/xdr.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_rpcgen.h"
#include "rpc/lib/xdr_untyped.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An offset a record type lacks. */
#define DISP_NO_NEXT ((size_t)-1)

/* A parameter or reply record type of the opcode table. */
typedef struct disp_desc {
    size_t size;                  /* bytes of one record */
    size_t next_off;              /* offset of next */
    int own_next;                 /* next points to records of this type */
    const struct disp_desc *held; /* !own_next: the type of the records next holds */
    size_t label_off;             /* offset of the label, or DISP_NO_NEXT */
    size_t err_off;               /* offset of the record's error, or DISP_NO_NEXT */
    xdrproc_t list;               /* the record and, by next, the records behind it */
} disp_desc;

/*
** A list from its first record (not null) linked by the pointer at next_off:
** each record through rec, then a word, 1 when another follows (only 0 and 1
** are taken). Decoding allocates every further record zeroed and links it at
** once (a failure leaves it reachable for free); a decoded list ends where
** the wire ends it. Free releases what every record holds and every record
** but the first, and clears the first one's next.
*/
bool_t disp_xdr_list(XDR *xdrs, void *first, size_t size, size_t next_off, xdrproc_t rec);
/*
** An optional list at *slot: a presence word (0 or 1), then disp_xdr_list,
** decoded into a zeroed new first record when *slot is null. Free releases
** the whole list and sets *slot null.
*/
bool_t disp_xdr_optional_list(XDR *xdrs, void **slot, size_t size, size_t next_off, xdrproc_t rec);
/*
** An optional object of size bytes through proc: a presence word (only 0 and
** 1 are taken), then the object, decoded into a zeroed new block when *slot
** is null. Free runs proc, releases the object and sets *slot null.
*/
bool_t disp_xdr_optional(XDR *xdrs, void **slot, unsigned int size, xdrproc_t proc);
/* A record's optional error. */
bool_t xdr_disp_errp(XDR *xdrs, errinfo **err);
/* The free direction of desc's list routine, then first itself (null does nothing). */
void disp_free_list(void *first, const disp_desc *desc);

#ifdef __cplusplus
}

/* An optional T through P. */
template <class T, bool_t (*P)(XDR *, T *)> bool_t disp_xdr_opt(XDR *xdrs, T **p)
{
    return disp_xdr_optional(xdrs, reinterpret_cast<void **>(p), sizeof(T), xdr_untyped<T, P>);
}

/*
** One record through P; a parameter or reply record decoded is stamped with
** the opcode and structure type it was decoded as (St 0: none), so that its
** release never follows a header the peer sent.
*/
template <class T, bool_t (*P)(XDR *, T *), int Op, int St> bool_t disp_xdr_stamped(XDR *xdrs, T *rec)
{
    if (!P(xdrs, rec)) return 0;
    if (St != 0 && xdrs->x_op == XDR_DECODE) disp_set_header(rec, Op, St);
    return 1;
}

/* A list of T from its first record. */
template <class T, bool_t (*P)(XDR *, T *), int Op, int St> bool_t disp_xdr_list_of(XDR *xdrs, T *first)
{
    return disp_xdr_list(xdrs, first, sizeof(T), offsetof(T, next), xdr_untyped<T, disp_xdr_stamped<T, P, Op, St>>);
}

/* An optional list of T. */
template <class T, bool_t (*P)(XDR *, T *), int Op, int St> bool_t disp_xdr_optlist(XDR *xdrs, T **p)
{
    return disp_xdr_optional_list(xdrs, reinterpret_cast<void **>(p), sizeof(T), offsetof(T, next),
                                  xdr_untyped<T, disp_xdr_stamped<T, P, Op, St>>);
}
#endif
