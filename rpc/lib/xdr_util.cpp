/*
** Whole-object helpers over the XDR routines: release through the shared
** free-direction stream, measure, deep copy by encode and decode, and the
** bulk copy of raw bytes from one stream to another.
*/
#include "rpc/lib/xdr.h"

#include "liblocal/kp_alloc.h"

#include <limits.h>
#include <stdlib.h>

namespace {

/*
** Every operation of the free-direction stream refuses: release routines
** never touch the stream, and one that tried must not succeed.
*/
bool_t none_getlong(XDR *, long *) { return 0; }
bool_t none_putlong(XDR *, const long *) { return 0; }
bool_t none_getbytes(XDR *, char *, unsigned int) { return 0; }
bool_t none_putbytes(XDR *, const char *, unsigned int) { return 0; }
unsigned int none_getpostn(XDR *) { return 0; }
bool_t none_setpostn(XDR *, unsigned int) { return 0; }
int32_t *none_inline(XDR *, int) { return nullptr; }
void none_destroy(XDR *) {}
bool_t none_control(XDR *, int, void *) { return 0; }
bool_t none_getint32(XDR *, int32_t *) { return 0; }
bool_t none_putint32(XDR *, const int32_t *) { return 0; }
bool_t none_getint64(XDR *, int64_t *) { return 0; }
bool_t none_putint64(XDR *, const int64_t *) { return 0; }
unsigned int none_remaining(XDR *) { return 0; }

const struct xdr_ops none_ops = {
    none_getlong,  none_putlong,  none_getbytes, none_putbytes,  none_getpostn,
    none_setpostn, none_inline,   none_destroy,  none_control,   none_getint32,
    none_putint32, none_getint64, none_putint64, none_remaining, none_remaining,
};

// Runs larger than this are lent in place instead of copied through a buffer.
const unsigned int SHUFFLE_DIRECT_MIN = 7999;
const unsigned int SHUFFLE_BUFSIZE = 32768;

} // namespace

XDR __xdr = {XDR_FREE, &none_ops, nullptr, nullptr, nullptr, 0};

void __krzm_xdr_free(xdrproc_t proc, void *objp)
{
    if (objp != nullptr)
        (void)proc(&__xdr, objp);
}

void __krzm_xdr_free_pointer(xdrproc_t proc, void *objp)
{
    if (objp == nullptr)
        return;
    (void)proc(&__xdr, objp);
    free(objp);
}

uint64_t __krzm_xdr_sizeof(xdrproc_t proc, void *objp)
{
    uint64_t counter = 0;
    XDR xdrs;
    xdrcount_create(&xdrs, &counter);
    if (!proc(&xdrs, objp))
        return 0;
    xdr_destroy(&xdrs);
    return counter;
}

void *__krzm_xdr_dup(xdrproc_t proc, void *objp, unsigned int size)
{
    uint64_t need = 0;
    XDR xdrs;
    xdrcount_create(&xdrs, &need);
    if (!proc(&xdrs, objp))
        return nullptr;
    xdr_destroy(&xdrs);
    // A memory stream holds at most INT_MAX bytes.
    if (need > (uint64_t)INT_MAX)
        return nullptr;

    char *wire = static_cast<char *>(malloc(need > 0 ? (size_t)need : 1));
    if (wire == nullptr)
        return nullptr;

    void *copy = nullptr;
    __krzm_xdrmem_create(&xdrs, wire, (unsigned int)need, XDR_ENCODE);
    bool_t encoded = proc(&xdrs, objp);
    xdr_destroy(&xdrs);
    if (encoded) {
        copy = xcalloc(1, size);
        __krzm_xdrmem_create(&xdrs, wire, (unsigned int)need, XDR_DECODE);
        bool_t decoded = proc(&xdrs, copy);
        xdr_destroy(&xdrs);
        if (!decoded) {
            (void)proc(&__xdr, copy);
            free(copy);
            copy = nullptr;
        }
    }
    free(wire);
    return copy;
}

bool_t xdr_data_shuffle(uint64_t count, XDR *in, XDR *out, XDR *direct)
{
    XDR *lender = direct == out ? out : in;
    char buf[SHUFFLE_BUFSIZE];
    bool_t ok = 1;

    while (count > 0 && ok) {
        unsigned int avail = xdr_remaining(lender);
        if (avail > SHUFFLE_DIRECT_MIN && count > SHUFFLE_DIRECT_MIN) {
            uint64_t take = avail < count ? avail : count;
            if (take > (uint64_t)INT_MAX)
                take = INT_MAX;
            take &= ~(uint64_t)(BYTES_PER_XDR_UNIT - 1);
            int32_t *run = xdr_inline(lender, (int)take);
            if (run != nullptr) {
                char *p = reinterpret_cast<char *>(run);
                if (lender == in)
                    ok = xdr_putbytes(out, p, (unsigned int)take);
                else
                    ok = xdr_getbytes(in, p, (unsigned int)take);
                count -= take;
                continue;
            }
        }
        unsigned int n = count < SHUFFLE_BUFSIZE ? (unsigned int)count : SHUFFLE_BUFSIZE;
        ok = xdr_getbytes(in, buf, n) && xdr_putbytes(out, buf, n);
        count -= n;
    }
    // A copy that stopped short is a failure whatever the flush says.
    if (!ok)
        return 0;
    if (out->x_ops->x_control == nullptr)
        return 0;
    return xdr_control(out, XDR_CTL_FLUSH, nullptr);
}
