/*
** The memory stream: XDR over a buffer that the caller owns. Its whole state
** sits in the handle: x_base the buffer start, x_private the current
** position, x_handy the bytes left.
*/
#include "rpc/lib/xdr.h"
#include "rpc/lib/xdr_be32.h"

#include <limits.h>
#include <string.h>

namespace {

// Moves big-endian words and raw bytes between the caller's variables and one contiguous buffer,
// without allocating or growing it. A transfer asks have() for its full size and only then copies
// and calls step(), so a refused item leaves position and buffer untouched. step() moves x_private
// and x_handy by the same amount, which keeps the buffer end fixed; mem_setpostn depends on that.
inline char *cur(XDR *xdrs)
{
    return static_cast<char *>(xdrs->x_private);
}

// The sign test comes first: a negative x_handy would turn into a huge unsigned count and pass.
inline bool_t have(XDR *xdrs, unsigned int n)
{
    return xdrs->x_handy >= 0 && static_cast<unsigned int>(xdrs->x_handy) >= n;
}

inline void step(XDR *xdrs, unsigned int n)
{
    xdrs->x_private = cur(xdrs) + n;
    xdrs->x_handy -= static_cast<int>(n);
}

bool_t mem_getlong(XDR *xdrs, long *lp)
{
    if (!have(xdrs, 4))
        return 0;
    *lp = (long)load_be32(cur(xdrs));
    step(xdrs, 4);
    return 1;
}

bool_t mem_putlong(XDR *xdrs, const long *lp)
{
    if (!have(xdrs, 4))
        return 0;
    store_be32(cur(xdrs), (uint32_t)*lp);
    step(xdrs, 4);
    return 1;
}

bool_t mem_getint32(XDR *xdrs, int32_t *ip)
{
    if (!have(xdrs, 4))
        return 0;
    *ip = (int32_t)load_be32(cur(xdrs));
    step(xdrs, 4);
    return 1;
}

bool_t mem_putint32(XDR *xdrs, const int32_t *ip)
{
    if (!have(xdrs, 4))
        return 0;
    store_be32(cur(xdrs), (uint32_t)*ip);
    step(xdrs, 4);
    return 1;
}

bool_t mem_getint64(XDR *xdrs, int64_t *ip)
{
    if (!have(xdrs, 8))
        return 0;
    // High word first: words 1 and 2 give 0x0000000100000002. Both halves are unsigned, so a low
    // word with its top bit set does not spread into the high half.
    uint64_t hi = load_be32(cur(xdrs));
    uint64_t lo = load_be32(cur(xdrs) + 4);
    *ip = (int64_t)(hi << 32 | lo);
    step(xdrs, 8);
    return 1;
}

bool_t mem_putint64(XDR *xdrs, const int64_t *ip)
{
    if (!have(xdrs, 8))
        return 0;
    uint64_t v = (uint64_t)*ip;
    store_be32(cur(xdrs), (uint32_t)(v >> 32));
    store_be32(cur(xdrs) + 4, (uint32_t)v);
    step(xdrs, 8);
    return 1;
}

bool_t mem_getbytes(XDR *xdrs, char *addr, unsigned int len)
{
    if (!have(xdrs, len) || (addr == nullptr && len > 0))
        return 0;
    if (len > 0)
        memcpy(addr, cur(xdrs), len);
    step(xdrs, len);
    return 1;
}

bool_t mem_putbytes(XDR *xdrs, const char *addr, unsigned int len)
{
    // Zero bytes succeed before the buffer or addr is looked at, so an empty item may come with a
    // null addr.
    if (len == 0)
        return 1;
    if (!have(xdrs, len) || addr == nullptr)
        return 0;
    memcpy(cur(xdrs), addr, len);
    step(xdrs, len);
    return 1;
}

unsigned int mem_getpostn(XDR *xdrs)
{
    return (unsigned int)(cur(xdrs) - static_cast<char *>(xdrs->x_base));
}

bool_t mem_setpostn(XDR *xdrs, unsigned int pos)
{
    char *base = static_cast<char *>(xdrs->x_base);
    // The size is not stored, so the end is derived: 100 bytes with 40 used give the position plus
    // 60. A pos equal to the size is allowed and leaves x_handy 0.
    char *end = cur(xdrs) + xdrs->x_handy;
    if ((size_t)pos > (size_t)(end - base))
        return 0;
    xdrs->x_private = base + pos;
    xdrs->x_handy = (int)(end - (base + pos));
    return 1;
}

// Hands out the buffer itself, already stepped over; the caller handles the bytes there in wire
// order.
int32_t *mem_inline(XDR *xdrs, int len)
{
    if (len < 0 || !have(xdrs, (unsigned int)len))
        return nullptr;
    char *p = cur(xdrs);
    step(xdrs, (unsigned int)len);
    return reinterpret_cast<int32_t *>(p);
}

void mem_destroy(XDR *)
{
}

bool_t mem_control(XDR *xdrs, int request, void *info)
{
    if (request == XDR_CTL_BYTESLEFT && info != nullptr) {
        *static_cast<unsigned int *>(info) = xdrs->x_handy < 0 ? 0u : (unsigned int)xdrs->x_handy;
        return 1;
    }
    // Nothing is held back here, so a flush succeeds without any work.
    return request == XDR_CTL_FLUSH;
}

unsigned int mem_remaining(XDR *xdrs)
{
    return xdrs->x_handy < 0 ? 0u : (unsigned int)xdrs->x_handy;
}

const struct xdr_ops mem_ops = {
    mem_getlong,  mem_putlong,  mem_getbytes,  mem_putbytes,  mem_getpostn,
    mem_setpostn, mem_inline,   mem_destroy,   mem_control,   mem_getint32,
    mem_putint32, mem_getint64, mem_putint64,  mem_remaining, mem_remaining,
};

} // namespace

void __krzm_xdrmem_create(XDR *xdrs, void *addr, unsigned int size, enum xdr_op op)
{
    xdrs->x_op = op;
    xdrs->x_ops = &mem_ops;
    xdrs->x_public = nullptr;
    xdrs->x_private = addr;
    xdrs->x_base = addr;
    // No buffer, no bytes: every operation then refuses instead of touching address 0.
    xdrs->x_handy = addr == nullptr ? 0 : size > (unsigned int)INT_MAX ? INT_MAX : (int)size;
}
