/*
** The counting stream: an encoding stream that stores nothing and adds the
** size of every item to the caller's 64-bit counter, so that a value can be
** measured with the same routine that will encode it.
*/
#include "rpc/lib/xdr.h"

namespace {

inline uint64_t *counter(XDR *xdrs)
{
    return static_cast<uint64_t *>(xdrs->x_private);
}

bool_t count_getlong(XDR *, long *)
{
    return 0;
}

bool_t count_putlong(XDR *xdrs, const long *)
{
    *counter(xdrs) += 4;
    return 1;
}

bool_t count_getbytes(XDR *, char *, unsigned int)
{
    return 0;
}

bool_t count_putbytes(XDR *xdrs, const char *, unsigned int len)
{
    *counter(xdrs) += len;
    return 1;
}

unsigned int count_getpostn(XDR *xdrs)
{
    return (unsigned int)*counter(xdrs);
}

bool_t count_setpostn(XDR *, unsigned int)
{
    return 0;
}

int32_t *count_inline(XDR *, int)
{
    return nullptr;
}

void count_destroy(XDR *)
{
}

bool_t count_control(XDR *, int request, void *)
{
    return request == XDR_CTL_FLUSH;
}

bool_t count_getint32(XDR *, int32_t *)
{
    return 0;
}

bool_t count_putint32(XDR *xdrs, const int32_t *)
{
    *counter(xdrs) += 4;
    return 1;
}

bool_t count_getint64(XDR *, int64_t *)
{
    return 0;
}

bool_t count_putint64(XDR *xdrs, const int64_t *)
{
    *counter(xdrs) += 8;
    return 1;
}

unsigned int count_remaining(XDR *)
{
    return 0;
}

const struct xdr_ops count_ops = {
    count_getlong,   count_putlong,   count_getbytes,  count_putbytes, count_getpostn,
    count_setpostn,  count_inline,    count_destroy,   count_control,  count_getint32,
    count_putint32,  count_getint64,  count_putint64,  count_remaining, count_remaining,
};

} // namespace

void xdrcount_create(XDR *xdrs, uint64_t *counter)
{
    xdrs->x_op = XDR_ENCODE;
    xdrs->x_ops = &count_ops;
    xdrs->x_public = nullptr;
    xdrs->x_private = counter;
    xdrs->x_base = nullptr;
    xdrs->x_handy = 0;
}
