/*
** What the coders rpcgen writes from a .x file expect of <rpc/rpc.h>, over
** this runtime: its types, TRUE and FALSE, and the primitives under the names
** rpcgen calls them by. kp_rpcgen (cmake/Rpcgen.cmake) points the generated
** files here and hands every element routine over through xdr_rpcgen_proc
** rather than a cast to xdrproc_t.
*/
#pragma once

#include "rpc/lib/xdr.h"

#include <sys/types.h>

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define xdr_void       __krzm_xdr_void
#define xdr_int        __krzm_xdr_int
#define xdr_u_int      __krzm_xdr_u_int
#define xdr_long       __krzm_xdr_long
#define xdr_u_long     __krzm_xdr_u_long
#define xdr_short      __krzm_xdr_short
#define xdr_u_short    __krzm_xdr_u_short
#define xdr_char       __krzm_xdr_char
#define xdr_u_char     __krzm_xdr_u_char
#define xdr_bool       __krzm_xdr_bool
#define xdr_enum       __krzm_xdr_enum
#define xdr_enum_t     __krzm_xdr_enum /* a member declared enum_t */
#define xdr_quad_t     __krzm_xdr_int64_t
#define xdr_u_quad_t   __krzm_xdr_uint64_t
#define xdr_int64_t    __krzm_xdr_int64_t
#define xdr_u_int64_t  __krzm_xdr_uint64_t
#define xdr_float      __krzm_xdr_float
#define xdr_double     __krzm_xdr_double
#define xdr_opaque     __krzm_xdr_opaque
#define xdr_bytes      __krzm_xdr_bytes
#define xdr_string     __krzm_xdr_string
#define xdr_wrapstring __krzm_xdr_wrapstring
#define xdr_array      __krzm_xdr_array
#define xdr_vector     __krzm_xdr_vector
#define xdr_reference  __krzm_xdr_reference
#define xdr_pointer    __krzm_xdr_pointer
#define xdr_union      __krzm_xdr_union

#ifdef __cplusplus
/* The value type T of a routine bool_t P(XDR *, T *). */
template <class T> T *xdr_rpcgen_arg(bool_t (*)(XDR *, T *));

/* P as an xdrproc_t that calls it through its own type. */
template <auto P> bool_t xdr_rpcgen_proc(XDR *xdrs, void *objp)
{
    return P(xdrs, static_cast<decltype(xdr_rpcgen_arg(P))>(objp));
}

/*
** The next of a list node declared in a .x as a member of its own type whose
** routine this is: nothing on the wire, the list's routine sends the more
** word after the node and walks to the next one itself.
*/
template <class T> bool_t xdr_rpcgen_link(XDR *, T **)
{
    return 1;
}

/* A T through P that is always present (no presence word); encoding a null one fails. */
template <class T, bool_t (*P)(XDR *, T *)> bool_t xdr_rpcgen_ref(XDR *xdrs, T **p)
{
    if (xdrs->x_op == XDR_ENCODE && *p == nullptr) return 0;
    return __krzm_xdr_reference(xdrs, reinterpret_cast<char **>(p), sizeof(T), xdr_rpcgen_proc<P>);
}
#endif
