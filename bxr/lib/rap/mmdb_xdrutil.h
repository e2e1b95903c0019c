/*
** Helpers shared by the media-database filters: counted arrays, optional
** records, the iterative chains of nodes with more words, and the call every
** client stub makes. Internal to bxr/lib.
*/
#pragma once

#include "rpc/lib/clnt.h"
#include "rpc/lib/clnt_rpcgen.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

namespace mmdbxdr
{

template <class T> inline bool_t arr(XDR *x, uint32_t *len, T **val, xdrproc_t proc)
{
    return __krzm_xdr_array(x, (char **)val, len, ~0u, sizeof(T), proc);
}

// A filter of T under the generic signature the stream helpers call.
template <class T, bool_t (*F)(XDR *, T *)> bool_t thunk(XDR *x, void *p)
{
    return F(x, (T *)p);
}

/*
** One stub call: the result cleared, the call, and on failure the release of
** what was decoded and the result cleared again; the result, or null.
*/
template <class R>
R *stub_call(CLIENT *clnt, uint32_t proc, xdrproc_t args, void *argp, xdrproc_t reply, R *res,
             struct timeval wait)
{
    return xdr_rpcgen_call(clnt, proc, args, argp, reply, res, wait);
}

template <class T, bool_t (*F)(XDR *, T *)> bool_t opt(XDR *x, T **p)
{
    return __krzm_xdr_pointer(x, (char **)p, sizeof(T), thunk<T, F>);
}

/*
** A chain of nodes whose next pointer comes first: each node through fields,
** then the more word. Decoding allocates further nodes zeroed and links them
** at once, so a failure leaves them reachable for the free direction.
*/
template <class N> bool_t chain(XDR *x, N *first, bool_t (*fields)(XDR *, N *))
{
    if (first == nullptr) return 0;
    switch (x->x_op) {
    case XDR_ENCODE:
        for (N *n = first; n != nullptr; n = n->next) {
            uint32_t more = n->next != nullptr;
            if (!fields(x, n) || !__krzm_xdr_uint32_t(x, &more)) return 0;
        }
        return 1;
    case XDR_DECODE:
        for (N *n = first;; n = n->next) {
            uint32_t more = 0;
            if (!fields(x, n) || !__krzm_xdr_uint32_t(x, &more)) return 0;
            if (more == 0) return 1;
            if (more != 1) return 0;
            n->next = (N *)calloc(1, sizeof(N));
            if (n->next == nullptr) return 0;
        }
    default: {
        for (N *n = first; n != nullptr;) {
            fields(x, n);
            N *next = n->next;
            if (n != first) free(n);
            n = next;
        }
        first->next = nullptr;
        return 1;
    }
    }
}

} // namespace mmdbxdr
