/*
** Lists walked without recursion and optional members with strict presence
** words, for the dispatcher records' generated coders.
*/
#include "bxr/lib/dispatcher/disp_xdr.h"

#include "liblocal/kp_alloc.h"

#include <stdlib.h>
#include <string.h>

namespace
{

void **next_of(void *rec, size_t next_off)
{
    return reinterpret_cast<void **>(static_cast<char *>(rec) + next_off);
}

// A presence or continuation word: only 0 and 1 are taken from a peer.
bool_t flag(XDR *xdrs, bool present, bool *out)
{
    unsigned int w = present ? 1 : 0;
    if (!__krzm_xdr_u_int(xdrs, &w)) return 0;
    if (xdrs->x_op == XDR_DECODE && w > 1) return 0;
    *out = w == 1;
    return 1;
}

// An optional object at *slot through code: a presence word, then the object,
// decoded into a zeroed new block of size bytes when *slot is null. Free runs
// code, releases the object and sets *slot null.
template <class F> bool_t optional(XDR *xdrs, void **slot, size_t size, F code)
{
    if (xdrs->x_op == XDR_FREE) {
        if (*slot != nullptr) {
            code(*slot);
            free(*slot);
            *slot = nullptr;
        }
        return 1;
    }
    bool present = false;
    if (!flag(xdrs, *slot != nullptr, &present)) return 0;
    if (!present) return 1;
    if (*slot == nullptr) *slot = xcalloc(1, size);
    return code(*slot);
}

} // namespace

bool_t disp_xdr_list(XDR *xdrs, void *first, size_t size, size_t next_off, xdrproc_t rec)
{
    if (first == nullptr) return 0;
    if (xdrs->x_op == XDR_FREE) {
        void *r = first;
        while (r != nullptr) {
            void *next = *next_of(r, next_off);
            rec(xdrs, r);
            if (r != first) free(r);
            r = next;
        }
        *next_of(first, next_off) = nullptr;
        return 1;
    }
    void *r = first;
    for (;;) {
        if (!rec(xdrs, r)) return 0;
        void **next = next_of(r, next_off);
        bool more = false;
        if (!flag(xdrs, *next != nullptr, &more)) return 0;
        if (!more) {
            // A decoded list ends here even if the record held a chain before.
            if (xdrs->x_op == XDR_DECODE) *next = nullptr;
            return 1;
        }
        if (xdrs->x_op == XDR_DECODE && *next == nullptr) *next = xcalloc(1, size);
        r = *next;
    }
}

bool_t disp_xdr_optional_list(XDR *xdrs, void **slot, size_t size, size_t next_off, xdrproc_t rec)
{
    return optional(xdrs, slot, size, [&](void *first) { return disp_xdr_list(xdrs, first, size, next_off, rec); });
}

bool_t disp_xdr_optional(XDR *xdrs, void **slot, unsigned int size, xdrproc_t proc)
{
    return optional(xdrs, slot, size, [&](void *obj) { return proc(xdrs, obj); });
}

bool_t xdr_disp_errp(XDR *xdrs, errinfo **err)
{
    return disp_xdr_optional(xdrs, reinterpret_cast<void **>(err), sizeof(errinfo),
                             xdr_untyped<errinfo, xdr_errinfo>);
}

void disp_free_list(void *first, const disp_desc *desc)
{
    if (first == nullptr || desc == nullptr) return;
    XDR x;
    memset(&x, 0, sizeof x);
    x.x_op = XDR_FREE;
    desc->list(&x, first);
    free(first);
}
