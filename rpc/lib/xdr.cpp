/*
** The XDR routines of scalar values and of the constructed forms (opaque
** runs, counted bytes, texts, arrays, vectors, references, optional objects
** and unions), written once against the operations table of any stream.
*/
#include "rpc/lib/xdr.h"
#include "rpc/lib/xdr_be32.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Source of padding on encode; padding read on decode lands in a local word.
const char xdr_zero[BYTES_PER_XDR_UNIT] = {0, 0, 0, 0};

inline unsigned int pad_of(size_t len)
{
    return (unsigned int)((BYTES_PER_XDR_UNIT - len % BYTES_PER_XDR_UNIT) % BYTES_PER_XDR_UNIT);
}

inline unsigned int counted_limit(unsigned int maxsize)
{
    return maxsize > XDR_MAX_COUNTED ? XDR_MAX_COUNTED : maxsize;
}

bool_t put_pad(XDR *xdrs, size_t len)
{
    unsigned int pad = pad_of(len);
    return pad == 0 || xdr_putbytes(xdrs, xdr_zero, pad);
}

bool_t skip_pad(XDR *xdrs, size_t len)
{
    char scratch[BYTES_PER_XDR_UNIT];
    unsigned int pad = pad_of(len);
    return pad == 0 || xdr_getbytes(xdrs, scratch, pad);
}

// The 32-bit word behind the small scalar routines, sign taken by the caller.
bool_t put_word(XDR *xdrs, int32_t w)
{
    return xdr_putint32(xdrs, &w);
}

// A length from the wire, refused above max.
bool_t get_count(XDR *xdrs, unsigned int max, unsigned int *len)
{
    int32_t w;
    if (!xdr_getint32(xdrs, &w))
        return 0;
    *len = (unsigned int)w;
    return *len <= max;
}

// What a decode of counted bytes or a text allocated.
bool_t release(char **cpp)
{
    free(*cpp);
    *cpp = nullptr;
    return 1;
}

} // namespace

int32_t ixdr_get_word(int32_t **bufp)
{
    uint32_t v = load_be32(reinterpret_cast<const char *>(*bufp));
    *bufp += 1;
    return (int32_t)v;
}

void ixdr_put_word(int32_t **bufp, int32_t v)
{
    store_be32(reinterpret_cast<char *>(*bufp), (uint32_t)v);
    *bufp += 1;
}

/* ---- scalars ---- */

namespace
{

// The wire forms of the scalars through the stream's operations: one word,
// a long's low word, two words.
struct word {
    using type = int32_t;
    static bool_t put(XDR *xdrs, type *w) { return xdr_putint32(xdrs, w); }
    static bool_t get(XDR *xdrs, type *w) { return xdr_getint32(xdrs, w); }
};
struct long_word {
    using type = long;
    static bool_t put(XDR *xdrs, type *w) { return xdr_putlong(xdrs, w); }
    static bool_t get(XDR *xdrs, type *w) { return xdr_getlong(xdrs, w); }
};
struct two_words {
    using type = int64_t;
    static bool_t put(XDR *xdrs, type *w) { return xdr_putint64(xdrs, w); }
    static bool_t get(XDR *xdrs, type *w) { return xdr_getint64(xdrs, w); }
};

/*
** Every scalar in wire form F: out gives the value sent for *p, in the
** value a received one stands for; *p is set only when the whole value arrived.
*/
template <class F, class T, class Out, class In> bool_t scalar(XDR *xdrs, T *p, Out out, In in)
{
    typename F::type w;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        w = out(*p);
        return F::put(xdrs, &w);
    case XDR_DECODE:
        if (!F::get(xdrs, &w)) return 0;
        *p = in(w);
        return 1;
    default:
        return 1;
    }
}

// The same bits in the other type of the same size.
template <class To, class From> To bits(From v)
{
    static_assert(sizeof(To) == sizeof(From), "IEEE single and double precision");
    To t;
    memcpy(&t, &v, sizeof t);
    return t;
}

} // namespace

bool_t __krzm_xdr_void(XDR *, void *)
{
    return 1;
}

bool_t __krzm_xdr_int(XDR *xdrs, int *ip)
{
    return scalar<word>(
        xdrs, ip, [](int v) { return (int32_t)v; }, [](int32_t w) { return (int)w; });
}

bool_t __krzm_xdr_u_int(XDR *xdrs, unsigned int *up)
{
    return scalar<word>(
        xdrs, up, [](unsigned v) { return (int32_t)v; }, [](int32_t w) { return (unsigned)w; });
}

bool_t __krzm_xdr_int32_t(XDR *xdrs, int32_t *ip)
{
    return scalar<word>(
        xdrs, ip, [](int32_t v) { return v; }, [](int32_t w) { return w; });
}

bool_t __krzm_xdr_uint32_t(XDR *xdrs, uint32_t *up)
{
    return __krzm_xdr_int32_t(xdrs, reinterpret_cast<int32_t *>(up));
}

bool_t __krzm_xdr_enum(XDR *xdrs, enum_t *ep)
{
    return __krzm_xdr_int32_t(xdrs, ep);
}

bool_t __krzm_xdr_long(XDR *xdrs, long *lp)
{
    return scalar<long_word>(
        xdrs, lp, [](long v) { return v; }, [](long w) { return w; });
}

bool_t __krzm_xdr_u_long(XDR *xdrs, unsigned long *ulp)
{
    return scalar<long_word>(
        xdrs, ulp, [](unsigned long v) { return (long)v; },
        [](long w) { return (unsigned long)w & 0xFFFFFFFFul; });
}

bool_t __krzm_xdr_short(XDR *xdrs, short *sp)
{
    return scalar<word>(
        xdrs, sp, [](short v) { return (int32_t)v; }, [](int32_t w) { return (short)(uint16_t)w; });
}

bool_t __krzm_xdr_u_short(XDR *xdrs, unsigned short *usp)
{
    return scalar<word>(
        xdrs, usp, [](unsigned short v) { return (int32_t)(uint32_t)v; },
        [](int32_t w) { return (unsigned short)(uint16_t)w; });
}

bool_t __krzm_xdr_char(XDR *xdrs, char *cp)
{
    // Sign-extended whatever the signedness of char here, as peers expect.
    return scalar<word>(
        xdrs, cp, [](char v) { return (int32_t)(signed char)v; },
        [](int32_t w) { return (char)(unsigned char)w; });
}

bool_t (*const __krzm_xdr_u_char)(XDR *xdrs, char *cp) = __krzm_xdr_char;

bool_t __krzm_xdr_bool(XDR *xdrs, bool_t *bp)
{
    return scalar<word>(
        xdrs, bp, [](bool_t v) { return v ? 1 : 0; }, [](int32_t w) { return (bool_t)(w != 0); });
}

bool_t __krzm_xdr_int64_t(XDR *xdrs, int64_t *ip)
{
    return scalar<two_words>(
        xdrs, ip, [](int64_t v) { return v; }, [](int64_t w) { return w; });
}

bool_t __krzm_xdr_uint64_t(XDR *xdrs, uint64_t *up)
{
    return scalar<two_words>(
        xdrs, up, [](uint64_t v) { return (int64_t)v; }, [](int64_t w) { return (uint64_t)w; });
}

bool_t __krzm_xdr_float(XDR *xdrs, float *fp)
{
    return scalar<word>(xdrs, fp, bits<int32_t, float>, bits<float, int32_t>);
}

bool_t __krzm_xdr_double(XDR *xdrs, double *dp)
{
    return scalar<two_words>(xdrs, dp, bits<int64_t, double>, bits<double, int64_t>);
}

bool_t __krzm_xdr_time_t(XDR *xdrs, time_t *tp)
{
    return scalar<word>(
        xdrs, tp, [](time_t v) { return (int32_t)(uint32_t)(uint64_t)v; },
        [](int32_t w) { return (time_t)w; });
}

bool_t xdr_shorten(XDR *xdrs, long *lp)
{
    return scalar<word>(
        xdrs, lp, [](long v) { return (int32_t)(uint32_t)(unsigned long)v; },
        [](int32_t w) { return (long)w; });
}

bool_t xdr_u_shorten(XDR *xdrs, unsigned long *ulp)
{
    return scalar<word>(
        xdrs, ulp, [](unsigned long v) { return (int32_t)(uint32_t)v; },
        [](int32_t w) { return (unsigned long)(uint32_t)w; });
}

/* ---- constructed forms ---- */

bool_t __krzm_xdr_opaque(XDR *xdrs, char *cp, unsigned int cnt)
{
    if (cnt == 0)
        return 1;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return cp != nullptr && xdr_putbytes(xdrs, cp, cnt) && put_pad(xdrs, cnt);
    case XDR_DECODE:
        return cp != nullptr && xdr_getbytes(xdrs, cp, cnt) && skip_pad(xdrs, cnt);
    case XDR_FREE:
        return 1;
    }
    return 0;
}

bool_t __krzm_xdr_bytes(XDR *xdrs, char **cpp, unsigned int *sizep, unsigned int maxsize)
{
    unsigned int max = counted_limit(maxsize);
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        unsigned int len = *sizep;
        if (len > max || (len > 0 && *cpp == nullptr))
            return 0;
        if (!put_word(xdrs, (int32_t)len))
            return 0;
        return len == 0 || (xdr_putbytes(xdrs, *cpp, len) && put_pad(xdrs, len));
    }
    case XDR_DECODE: {
        unsigned int len;
        if (!get_count(xdrs, max, &len))
            return 0;
        *sizep = len;
        if (len == 0)
            return 1;
        if (*cpp != nullptr)
            return xdr_getbytes(xdrs, *cpp, len) && skip_pad(xdrs, len);
        return xdr_getcounted(xdrs, len, (size_t)len + pad_of(len), cpp);
    }
    case XDR_FREE:
        return release(cpp);
    }
    return 0;
}

bool_t __krzm_xdr_string(XDR *xdrs, char **cpp, unsigned int maxsize)
{
    unsigned int max = counted_limit(maxsize);
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        const char *s = *cpp != nullptr ? *cpp : "";
        size_t len = strlen(s);
        if (len > max)
            return 0;
        if (!put_word(xdrs, (int32_t)(uint32_t)len))
            return 0;
        // With one byte of padding the text's own terminator serves.
        if (len % BYTES_PER_XDR_UNIT == 3)
            return xdr_putbytes(xdrs, s, (unsigned int)len + 1);
        return xdr_putbytes(xdrs, s, (unsigned int)len) && put_pad(xdrs, len);
    }
    case XDR_DECODE: {
        unsigned int len;
        if (!get_count(xdrs, max, &len))
            return 0;
        unsigned int pad = pad_of(len);
        bool_t ok;
        if (*cpp != nullptr) {
            char *s = *cpp;
            ok = xdr_getbytes(xdrs, s, len);
            if (ok && pad == 1)
                ok = xdr_getbytes(xdrs, s + len, 1);
            else if (ok && pad > 1)
                ok = skip_pad(xdrs, len);
            s[len] = '\0';
            return ok;
        }
        char *s;
        if (!xdr_getcounted(xdrs, len, (size_t)len + 3, &s))
            return 0;
        s[len] = '\0';
        *cpp = s;
        return 1;
    }
    case XDR_FREE:
        return release(cpp);
    }
    return 0;
}

bool_t xdr_getcounted(XDR *xdrs, unsigned int len, size_t size, char **blockp)
{
    *blockp = nullptr;
    size_t need = (size_t)len + pad_of(len);
    if (size < need)
        return 0;
    unsigned int left = 0;
    bool_t known = xdr_control(xdrs, XDR_CTL_BYTESLEFT, &left);
    if (known && need > left)
        return 0;
    // Without knowing what the stream holds, allocate only a piece ahead of the bytes read.
    size_t cap = known || size <= XDR_DECODE_PIECE ? size : XDR_DECODE_PIECE;
    char *block = static_cast<char *>(malloc(cap));
    if (block == nullptr)
        return 0;
    size_t done = 0;
    for (;;) {
        size_t n = (need < cap ? need : cap) - done;
        if (n > 0 && !xdr_getbytes(xdrs, block + done, (unsigned int)n)) {
            free(block);
            return 0;
        }
        done += n;
        if (done == need && cap == size)
            break;
        size_t grown = done == need || cap > size / 2 ? size : cap * 2;
        char *bigger = static_cast<char *>(realloc(block, grown));
        if (bigger == nullptr) {
            free(block);
            return 0;
        }
        block = bigger;
        cap = grown;
    }
    *blockp = block;
    return 1;
}

bool_t __krzm_xdr_wrapstring(XDR *xdrs, char **cpp)
{
    return __krzm_xdr_string(xdrs, cpp, 0xFFFFFFFFu);
}

bool_t __krzm_xdr_array(XDR *xdrs, char **addrp, unsigned int *sizep, unsigned int maxsize,
                        unsigned int elsize, xdrproc_t elproc)
{
    if (!__krzm_xdr_u_int(xdrs, sizep))
        return 0;
    unsigned int count = *sizep;
    if (xdrs->x_op != XDR_FREE &&
        (count > maxsize || (elsize != 0 && count > UINT_MAX / elsize)))
        return 0;

    char *target = *addrp;
    unsigned int room = count; // elements target holds
    if (target == nullptr) {
        switch (xdrs->x_op) {
        case XDR_DECODE: {
            if (count == 0)
                return 1;
            unsigned int left = 0;
            bool_t known = xdr_control(xdrs, XDR_CTL_BYTESLEFT, &left);
            if (known && count > left / BYTES_PER_XDR_UNIT)
                return 0;
            // Without knowing what the stream holds, allocate only a piece ahead of the elements read.
            if (!known && elsize != 0 && (size_t)count * elsize > XDR_DECODE_PIECE)
                room = XDR_DECODE_PIECE / elsize > 0 ? XDR_DECODE_PIECE / elsize : 1;
            target = static_cast<char *>(calloc(room, elsize));
            if (target == nullptr) {
                errno = ENOMEM;
                return 0;
            }
            *addrp = target;
            break;
        }
        case XDR_FREE:
            return 1;
        default:
            // Nothing to send elements from.
            return count == 0;
        }
    }

    bool_t stat = 1;
    for (unsigned int i = 0; i < count && stat; i++) {
        if (i == room) {
            unsigned int grown = room > count / 2 ? count : room * 2;
            char *bigger = static_cast<char *>(realloc(target, (size_t)grown * elsize));
            if (bigger == nullptr) {
                errno = ENOMEM;
                stat = 0;
                break;
            }
            memset(bigger + (size_t)room * elsize, 0, (size_t)(grown - room) * elsize);
            *addrp = target = bigger;
            room = grown;
        }
        stat = elproc(xdrs, target + (size_t)i * elsize);
    }
    // A release walks *sizep elements: never more than the array holds.
    if (!stat && room < count)
        *sizep = room;

    if (xdrs->x_op == XDR_FREE) {
        free(*addrp);
        *addrp = nullptr;
    }
    return stat;
}

bool_t __krzm_xdr_vector(XDR *xdrs, char *basep, unsigned int nelem, unsigned int elemsize,
                         xdrproc_t elproc)
{
    for (unsigned int i = 0; i < nelem; i++)
        if (!elproc(xdrs, basep + (size_t)i * elemsize))
            return 0;
    return 1;
}

bool_t __krzm_xdr_reference(XDR *xdrs, char **pp, unsigned int size, xdrproc_t proc)
{
    char *loc = *pp;
    if (loc == nullptr) {
        switch (xdrs->x_op) {
        case XDR_FREE:
            return 1;
        case XDR_DECODE:
            loc = static_cast<char *>(calloc(1, size));
            if (loc == nullptr)
                return 0;
            *pp = loc;
            break;
        default:
            break;
        }
    }
    bool_t stat = proc(xdrs, loc);
    if (xdrs->x_op == XDR_FREE) {
        free(loc);
        *pp = nullptr;
    }
    return stat;
}

bool_t __krzm_xdr_pointer(XDR *xdrs, char **objpp, unsigned int objsize, xdrproc_t proc)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        bool_t more = *objpp != nullptr;
        if (!put_word(xdrs, more))
            return 0;
        return !more || __krzm_xdr_reference(xdrs, objpp, objsize, proc);
    }
    case XDR_DECODE: {
        int32_t w;
        if (!xdr_getint32(xdrs, &w))
            return 0;
        if (w == 0) {
            *objpp = nullptr;
            return 1;
        }
        return __krzm_xdr_reference(xdrs, objpp, objsize, proc);
    }
    case XDR_FREE:
        if (*objpp != nullptr)
            (void)__krzm_xdr_reference(xdrs, objpp, objsize, proc);
        return 1;
    }
    return 0;
}

bool_t __krzm_xdr_union(XDR *xdrs, enum_t *dscmp, char *unp, const struct xdr_discrim *choices,
                        xdrproc_t dfault)
{
    if (!__krzm_xdr_enum(xdrs, dscmp))
        return 0;
    enum_t value = *dscmp;
    for (; choices != nullptr && choices->proc != nullptr; choices++)
        if (choices->value == value)
            return choices->proc(xdrs, unp);
    return dfault != nullptr ? dfault(xdrs, unp) : 0;
}
