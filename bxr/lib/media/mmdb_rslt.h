/*
** The walkers and list results of the media-database filters (mmdb_rec.cpp,
** mmdb5_rec.cpp), each written once and named for its list or record.
** Internal to bxr/lib/media.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/xdr_liblocal.h"

/*
** The result of a list query R: the status word, then on success the
** optional list at member M through its walker F (and R's more word where R
** has one), else the error.
*/
template <class R, class L, L *R::*M, bool_t (*F)(XDR *, L *)> bool_t mmdb_list_rslt(XDR *xdrs, R *r)
{
    if (!__krzm_xdr_enum(xdrs, &r->status)) return 0;
    if (r->status != MMDB_STATUS_OK) return xdr_errinfo(xdrs, &r->err);
    if (!__krzm_xdr_pointer(xdrs, reinterpret_cast<char **>(&(r->*M)), sizeof(L), xdr_rpcgen_proc<F>))
        return 0;
    if constexpr (requires { r->more; })
        return __krzm_xdr_int32_t(xdrs, &r->more);
    else
        return 1;
}

/* bool_t name(XDR *, R *): the list result R of lists L at member M through walker F. */
#define MMDB_LIST_RSLT(name, R, L, M, F)                                                                     \
    bool_t name(XDR *xdrs, R *r)                                                                             \
    {                                                                                                        \
        return mmdb_list_rslt<R, L, &R::M, F>(xdrs, r);                                                      \
    }

/* bool_t name(XDR *, N *first): the list of nodes N, each through fields, then its more word. */
#define MMDB_LIST_WALKER(name, N, fields)                                                                    \
    bool_t name(XDR *xdrs, N *first)                                                                         \
    {                                                                                                        \
        return mmdbxdr::chain(xdrs, first, fields);                                                          \
    }
