/*
** Typed XDR routines as xdrproc_t: a routine is called through the pointer
** type it has, never through a cast of another type (which the function
** sanitizer reports).
*/
#pragma once

#include "rpc/lib/xdr.h"

/* P(XDR *, T *) called as an xdrproc_t. */
template <class T, bool_t (*P)(XDR *, T *)> bool_t xdr_untyped(XDR *xdrs, void *objp)
{
    return P(xdrs, static_cast<T *>(objp));
}
