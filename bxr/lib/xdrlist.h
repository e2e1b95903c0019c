/*
** The linked-list form shared by the save stream's records: a presence word,
** then each element followed by a word that another follows. Internal to
** libasm's coders.
*/
#pragma once

#include "rpc/lib/xdr.h"

#include <stdlib.h>

/* A truth word both ways; any word other than 0 or 1 fails. */
static inline bool_t xdrlist_flag(XDR *xdrs, int *v)
{
    bool_t b = *v ? 1 : 0;
    if (!__krzm_xdr_bool(xdrs, &b)) return 0;
    *v = b != 0;
    return 1;
}

/*
** Codes the list at *list with body (XDR *, T *) for each element. Decoding
** allocates element by element (each needs stream bytes, so the stream
** bounds the list) and on failure frees what it made. Free runs body in the
** free direction on each element, then releases it.
*/
template <typename T, typename Body> static bool_t xdr_list(XDR *xdrs, T **list, Body body)
{
    if (xdrs->x_op == XDR_FREE) {
        for (T *e = *list; e != nullptr;) {
            T *next = e->next;
            body(xdrs, e);
            free(e);
            e = next;
        }
        *list = nullptr;
        return 1;
    }
    int more = *list != nullptr;
    if (xdrs->x_op == XDR_ENCODE) {
        if (!xdrlist_flag(xdrs, &more)) return 0;
        for (T *e = *list; e != nullptr; e = e->next) {
            more = e->next != nullptr;
            if (!body(xdrs, e) || !xdrlist_flag(xdrs, &more)) return 0;
        }
        return 1;
    }
    *list = nullptr;
    if (!xdrlist_flag(xdrs, &more)) return 0;
    T **tail = list;
    while (more) {
        T *e = (T *)calloc(1, sizeof(T));
        if (e == nullptr) break;
        *tail = e;
        tail = &e->next;
        if (!body(xdrs, e) || !xdrlist_flag(xdrs, &more)) break;
    }
    if (!more) return 1;
    XDR f = *xdrs;
    f.x_op = XDR_FREE;
    xdr_list(&f, list, body);
    return 0;
}

/* proc (XDR *, T *) as an xdrproc_t. */
template <typename T, bool_t (*P)(XDR *, T *)> static bool_t xdr_as_proc(XDR *xdrs, void *obj)
{
    return P(xdrs, (T *)obj);
}

/* An optional record of type T coded by P: a presence word, then the record. */
template <typename T, bool_t (*P)(XDR *, T *)> static bool_t xdr_opt(XDR *xdrs, T **p)
{
    return __krzm_xdr_pointer(xdrs, (char **)p, sizeof(T), xdr_as_proc<T, P>);
}

/* A counted array of at most max records of type T coded by P; decode allocates. */
template <typename T, bool_t (*P)(XDR *, T *)>
static bool_t xdr_arr(XDR *xdrs, T **val, uint32_t *len, unsigned max)
{
    return __krzm_xdr_array(xdrs, (char **)val, len, max, sizeof(T), xdr_as_proc<T, P>);
}
