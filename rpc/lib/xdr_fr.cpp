/*
** The file-record stream kind: output chunks handed to a sink, input chunks
** from a refill callback, large transfers straight between the caller and
** the transport; and its descriptor and socket forms with one buffer each.
*/
#include "rpc/lib/xdr_fr.h"
#include "rpc/lib/xdr_be32.h"

#include "liblocal/debug.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_file.h"
#include "rpc/lib/comssl.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{

// KIND_CHUNK is 0, so the zeroed block from new_state is a chunk stream without setting kind. The
// kind decides whether destroy flushes, whether interrupted calls are retried, and whether the
// stream has a descriptor to report or an output chunk it may give up.
enum { KIND_CHUNK = 0, KIND_FD = 1, KIND_SOCK = 2 };

extern const struct xdr_ops fr_ops;

inline xdrfr_state *st(XDR *xdrs)
{
    return static_cast<xdrfr_state *>(xdrs->x_private);
}

// Needs a non-null out_base; callers test for the null chunk first. The position is counted from
// the start of the chunk, not of the stream, and the alignment tests rely on that.
inline unsigned int out_used(const xdrfr_state *s)
{
    return (unsigned int)(s->out_pos - s->out_base);
}

// Cannot wrap below zero: writes are bounded by the free room and fr_setpostn refuses a position
// beyond out_cap.
inline unsigned int out_free(const xdrfr_state *s)
{
    return s->out_cap - out_used(s);
}

inline unsigned int in_used(const xdrfr_state *s)
{
    return (unsigned int)(s->in_pos - s->in_base);
}

// A missing chunk counts as an empty one, so readers can test for 0 alone before asking for more
// input.
inline unsigned int in_left(const xdrfr_state *s)
{
    return s->in_base == nullptr ? 0 : s->in_len - in_used(s);
}

/* Hands the chunk (and data) to the sink; the new capacity, or -1. */
long fr_flush(XDR *xdrs, const char *data, unsigned int datalen)
{
    xdrfr_state *s = st(xdrs);
    unsigned int count = s->out_base == nullptr ? 0 : out_used(s);
    char *next;
    // Positions from fr_getpostn are offsets into the current chunk. Zeroing x_handy makes
    // fr_setpostn refuse them once the chunk has gone to the sink.
    xdrs->x_handy = 0;
    if (s->sink2 != nullptr) {
        next = s->sink2(xdrs, s->out_base, &count, data, datalen);
    } else if (s->sink != nullptr) {
        // A first-form sink takes one block per call, so the chunk goes first and the caller's
        // data follows as if it were a chunk. The chunk returned by the last call is the one
        // filled next.
        next = s->sink(xdrs, s->out_base, &count, nullptr, 0);
        if (next != nullptr && data != nullptr && datalen > 0) {
            count = datalen;
            next = s->sink(xdrs, const_cast<char *>(data), &count, nullptr, 0);
        }
    } else {
        next = nullptr;
    }
    if (next == nullptr) {
        // After a failure the stream holds no chunk, so the next write comes back here with a null
        // chunk and a count of 0.
        s->out_cap = 0;
        s->out_base = s->out_pos = nullptr;
        return -1;
    }
    s->out_base = s->out_pos = next;
    s->out_cap = count;
    return (long)count;
}

/* Replaces the input chunk; false when none comes (the input is then empty). */
bool_t fr_next_chunk(XDR *xdrs, char *dst, unsigned int wanted)
{
    // The direct reader is preferred over the refill callback and is the only one that can fill
    // dst. With neither set, the call ends like an end of input. A true result may still bring a
    // chunk of length 0, so callers that need bytes must check in_left again.
    xdrfr_state *s = st(xdrs);
    unsigned int len = 0;
    char *next = nullptr;
    if (s->directread != nullptr)
        next = s->directread(xdrs, dst, wanted, s->in_base, &len);
    else if (s->refill != nullptr)
        next = s->refill(xdrs, s->in_base, &len);
    xdrs->x_handy = 0;
    if (next == nullptr) {
        s->in_base = s->in_pos = nullptr;
        s->in_len = 0;
        return 0;
    }
    s->in_base = s->in_pos = next;
    s->in_len = len;
    return 1;
}

// Copies through the chunk, flushing whenever it is full, except that a large block may go
// straight to the sink behind the bytes already waiting. The counter grows as bytes are accepted,
// so a failed call may have counted part of the block.
bool_t fr_putbytes(XDR *xdrs, const char *addr, unsigned int len)
{
    xdrfr_state *s = st(xdrs);
    if (len == 0) return 1;
    if (addr == nullptr) return 0;
    // The waiting bytes must end on a unit boundary before they are flushed early together with
    // the caller's data. Only whole units bypass the chunk: of 10003 bytes, 10000 go directly and
    // the last 3 are copied into the new chunk below.
    if (s->direct_write && len > XDRFR_DIRECT_MIN &&
        (s->out_base == nullptr || out_used(s) % BYTES_PER_XDR_UNIT == 0)) {
        unsigned int direct = len & ~(unsigned int)(BYTES_PER_XDR_UNIT - 1);
        if (fr_flush(xdrs, addr, direct) < 0) return 0;
        *s->counter += direct;
        addr += direct;
        len -= direct;
    }
    while (len > 0) {
        if (s->out_base == nullptr || out_free(s) == 0) {
            // A sink that hands back no room ends writing (as after end of input).
            if (fr_flush(xdrs, nullptr, 0) <= 0) return 0;
        }
        unsigned int n = out_free(s) < len ? out_free(s) : len;
        memcpy(s->out_pos, addr, n);
        s->out_pos += n;
        *s->counter += n;
        addr += n;
        len -= n;
    }
    return 1;
}

// Empties the current chunk first, then either loads further chunks or lets the direct reader
// place the rest in addr. With 10 bytes left and 100 wanted, 10 are copied and the direct reader
// is asked for 90, and it also supplies the next chunk.
bool_t fr_getbytes(XDR *xdrs, char *addr, unsigned int len)
{
    xdrfr_state *s = st(xdrs);
    if (len > 0 && addr == nullptr) return 0;
    while (len > 0) {
        unsigned int n = in_left(s) < len ? in_left(s) : len;
        if (n > 0) {
            memcpy(addr, s->in_pos, n);
            s->in_pos += n;
            *s->counter += n;
            addr += n;
            len -= n;
            continue;
        }
        if (s->directread != nullptr) {
            if (!fr_next_chunk(xdrs, addr, len)) return 0;
            *s->counter += len;
            return 1;
        }
        // A chunk of length 0 is not an error here: the loop finds nothing to copy and asks again
        // until bytes arrive or no chunk comes.
        if (!fr_next_chunk(xdrs, nullptr, 0)) return 0;
    }
    return 1;
}

// The short path needs an aligned position and room for the whole word. Otherwise the word is
// built in b and fr_putbytes splits it across chunks: with 2 bytes free, two go into this chunk
// and two into the next.
bool_t put_word(XDR *xdrs, uint32_t w)
{
    xdrfr_state *s = st(xdrs);
    if (s->out_base != nullptr && out_used(s) % 4 == 0 && out_free(s) >= 4) {
        store_be32(s->out_pos, w);
        s->out_pos += 4;
        *s->counter += 4;
        return 1;
    }
    char b[4];
    store_be32(b, w);
    return fr_putbytes(xdrs, b, 4);
}

bool_t get_word(XDR *xdrs, uint32_t *w)
{
    xdrfr_state *s = st(xdrs);
    // A word that straddles two chunks fails this test and is put together in b by fr_getbytes.
    if (s->in_base != nullptr && in_used(s) % 4 == 0 && in_left(s) >= 4) {
        *w = load_be32(s->in_pos);
        s->in_pos += 4;
        *s->counter += 4;
        return 1;
    }
    char b[4];
    if (!fr_getbytes(xdrs, b, 4)) return 0;
    *w = load_be32(b);
    return 1;
}

bool_t fr_getlong(XDR *xdrs, long *lp)
{
    uint32_t w;
    if (!get_word(xdrs, &w)) return 0;
    *lp = (long)w;
    return 1;
}

bool_t fr_putlong(XDR *xdrs, const long *lp)
{
    return put_word(xdrs, (uint32_t)*lp);
}

bool_t fr_getint32(XDR *xdrs, int32_t *ip)
{
    uint32_t w;
    if (!get_word(xdrs, &w)) return 0;
    *ip = (int32_t)w;
    return 1;
}

bool_t fr_putint32(XDR *xdrs, const int32_t *ip)
{
    return put_word(xdrs, (uint32_t)*ip);
}

// The high word comes first on the wire: the words 1 and 2 give 0x100000002. Both paths fill b, so
// the value is assembled in one place.
bool_t fr_getint64(XDR *xdrs, int64_t *ip)
{
    xdrfr_state *s = st(xdrs);
    char b[8];
    if (s->in_base != nullptr && in_used(s) % 4 == 0 && in_left(s) >= 8) {
        memcpy(b, s->in_pos, 8);
        s->in_pos += 8;
        *s->counter += 8;
    } else if (!fr_getbytes(xdrs, b, 8)) {
        return 0;
    }
    *ip = (int64_t)((uint64_t)load_be32(b) << 32 | load_be32(b + 4));
    return 1;
}

bool_t fr_putint64(XDR *xdrs, const int64_t *ip)
{
    xdrfr_state *s = st(xdrs);
    char b[8];
    store_be32(b, (uint32_t)((uint64_t)*ip >> 32));
    store_be32(b + 4, (uint32_t)*ip);
    if (s->out_base != nullptr && out_used(s) % 4 == 0 && out_free(s) >= 8) {
        memcpy(s->out_pos, b, 8);
        s->out_pos += 8;
        *s->counter += 8;
        return 1;
    }
    return fr_putbytes(xdrs, b, 8);
}

// Each position handed out raises x_handy, which is what allows a later fr_setpostn. When decoding
// with the chunk used up, the next chunk is loaded first, so the position belongs to the chunk the
// next item comes from and can be returned to.
unsigned int fr_getpostn(XDR *xdrs)
{
    xdrfr_state *s = st(xdrs);
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        xdrs->x_handy++;
        return s->out_base == nullptr ? 0 : out_used(s);
    case XDR_DECODE:
        if (in_left(s) == 0 && !fr_next_chunk(xdrs, nullptr, 0)) return 0xFFFFFFFFu;
        xdrs->x_handy++;
        return in_used(s);
    default:
        return 0xFFFFFFFFu;
    }
}

// Moves only within the current chunk and only if a position was taken since that chunk arrived.
// The counter follows the move by unsigned wraparound: going from 20 back to 8 adds -12 modulo
// 2^64, which takes 12 off.
bool_t fr_setpostn(XDR *xdrs, unsigned int pos)
{
    xdrfr_state *s = st(xdrs);
    if (xdrs->x_handy == 0 || pos == 0xFFFFFFFFu) return 0;
    if (xdrs->x_op == XDR_ENCODE) {
        if (s->out_base == nullptr || pos > s->out_cap) return 0;
        *s->counter += (uint64_t)((int64_t)pos - (int64_t)out_used(s));
        s->out_pos = s->out_base + pos;
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) {
        if (s->in_base == nullptr || pos > s->in_len) return 0;
        *s->counter += (uint64_t)((int64_t)pos - (int64_t)in_used(s));
        s->in_pos = s->in_base + pos;
        return 1;
    }
    return 0;
}

// Hands out a pointer into the chunk itself, and the bytes count as moved at once. An encoding
// caller must therefore fill them before anything flushes the chunk. Encoding never flushes to
// make room, and decoding loads a chunk only when the current one is empty; a null result means
// the caller must use the ordinary routines.
int32_t *fr_inline(XDR *xdrs, int len)
{
    xdrfr_state *s = st(xdrs);
    if (len < 0) return nullptr;
    unsigned int n = (unsigned int)len;
    char *p;
    if (xdrs->x_op == XDR_ENCODE) {
        if (s->out_base == nullptr || out_used(s) % 4 != 0 || out_free(s) < n) return nullptr;
        p = s->out_pos;
        s->out_pos += n;
    } else if (xdrs->x_op == XDR_DECODE) {
        if (in_left(s) == 0 && !fr_next_chunk(xdrs, nullptr, 0)) return nullptr;
        if (in_used(s) % 4 != 0 || in_left(s) < n) return nullptr;
        p = s->in_pos;
        s->in_pos += n;
    } else {
        return nullptr;
    }
    *s->counter += n;
    return reinterpret_cast<int32_t *>(p);
}

void fr_destroy(XDR *xdrs)
{
    xdrfr_state *s = st(xdrs);
    if (s == nullptr) return;
    // Only descriptor and socket streams write out waiting bytes here. The owner of a chunk stream
    // must flush it with XDR_CTL_FLUSH beforehand if the bytes matter. The result is dropped, so a
    // caller that needs to know about write errors should flush first too.
    if (s->kind != KIND_CHUNK && xdrs->x_op == XDR_ENCODE && s->out_base != nullptr && out_used(s) > 0)
        (void)fr_flush(xdrs, nullptr, 0);
    if (s->owned & XDRFR_OWN_BUFFER) free(s->buf);
    // A state block supplied by the caller outlives the stream, so its pointers to the buffer,
    // counter and digest are cleared. This must come before the state may be freed.
    s->buf = nullptr;
    s->counter = nullptr;
    s->digest = nullptr;
    if (s->owned & XDRFR_OWN_STATE) free(s);
    xdrs->x_private = nullptr;
    xdrs->x_ops = nullptr;
}

bool_t fr_control(XDR *xdrs, int request, void *info)
{
    xdrfr_state *s = st(xdrs);
    switch (request) {
    case XDR_CTL_BYTECOUNTER:
        // A null info goes back to the stream's own counter, so counter is never null while the
        // stream lives and the transfer routines add to it without a test.
        s->counter = info != nullptr ? static_cast<uint64_t *>(info) : &s->unread_counter;
        return 1;
    case XDR_CTL_FLUSH:
        return fr_flush(xdrs, nullptr, 0) >= 0;
    default:
        // Request 7 stays unanswered: a stream cannot tell how much input is still to come.
        return 0;
    }
}

// When decoding, an empty chunk makes this fetch the next one, so the call may wait for the
// transport. The answer covers the current chunk, not the whole stream.
unsigned int fr_remaining(XDR *xdrs)
{
    xdrfr_state *s = st(xdrs);
    if (xdrs->x_op == XDR_ENCODE) return s->out_base == nullptr ? 0 : out_free(s);
    if (xdrs->x_op == XDR_DECODE) {
        if (in_left(s) == 0 && !fr_next_chunk(xdrs, nullptr, 0)) return 0;
        return in_left(s);
    }
    return 0xFFFFFFFFu;
}

// Like fr_remaining but never calls a callback; 0 when decoding means only that nothing is held
// now.
unsigned int fr_peek(XDR *xdrs)
{
    xdrfr_state *s = st(xdrs);
    if (xdrs->x_op == XDR_ENCODE) return s->out_base == nullptr ? 0 : out_free(s);
    if (xdrs->x_op == XDR_DECODE) return in_left(s);
    return 0xFFFFFFFFu;
}

// The entries are positional and must keep the order of struct xdr_ops. The table's address also
// identifies the kind: xdrfr_is_fr compares x_ops with it.
const struct xdr_ops fr_ops = {
    fr_getlong, fr_putlong,  fr_getbytes, fr_putbytes, fr_getpostn, fr_setpostn,  fr_inline, fr_destroy,
    fr_control, fr_getint32, fr_putint32, fr_getint64, fr_putint64, fr_remaining, fr_peek,
};

xdrfr_state *new_state(XDR *xdrs, enum xdr_op op)
{
    xdrfr_state *s = static_cast<xdrfr_state *>(calloc(1, sizeof(xdrfr_state)));
    if (s == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    s->owned = XDRFR_OWN_STATE;
    s->fd = -1;
    s->counter = &s->unread_counter;
    xdrs->x_op = op;
    xdrs->x_ops = &fr_ops;
    xdrs->x_public = nullptr;
    xdrs->x_private = s;
    xdrs->x_base = nullptr;
    xdrs->x_handy = 0;
    return s;
}

/* ---- descriptor and socket callbacks ---- */

char *fd_refill(XDR *xdrs, char *, unsigned int *lenp)
{
    xdrfr_state *s = st(xdrs);
    *lenp = 0;
    // The first read that returns 0 still hands back the buffer, with length 0, and sets bufsize
    // to 0. The next call then stops here and returns null, which ends the loop in fr_getbytes.
    if (s->bufsize == 0) return nullptr;
    ssize_t n;
    do {
        n = read(s->fd, s->buf, s->bufsize);
    } while (n < 0 && errno == EINTR && s->kind == KIND_FD);
    if (n < 0) return nullptr;
    if (n == 0) s->bufsize = 0; // exhausted for good: later reads and writes fail
    *lenp = (unsigned int)n;
    return s->buf;
}

// The error object is released here after the optional debug line, so the caller learns only that
// the update failed. Null data is fine as long as n is 0.
bool_t fd_digest(xdrfr_state *s, const char *p, unsigned int n)
{
    if (s->digest == nullptr || n == 0) return 1;
    errinfo *e = comssl_digest_evp_update(s->digest, p, n);
    if (e == nullptr) return 1;
    if (KP_DEBUG_ON(5))
        debugprintf("Error occurred during digest generation(update) %s\n",
                    e->text != nullptr ? e->text : "");
    err_free(e);
    return 0;
}

char *fd_sink2(XDR *xdrs, char *chunk, unsigned int *countp, const char *data, unsigned int datalen)
{
    xdrfr_state *s = st(xdrs);
    unsigned int count = chunk == nullptr ? 0 : *countp;
    // The digest is fed before the write, chunk first and then data, in the same order as the
    // iovec entries below.
    if (!fd_digest(s, chunk, count) || !fd_digest(s, data, data == nullptr ? 0 : datalen)) return nullptr;
    struct iovec iov[2];
    int n = 0;
    // With nothing waiting and no data, n stays 0 and nothing is written. The first write of a
    // stream gets its buffer this way.
    if (count > 0) iov[n++] = {chunk, count};
    if (data != nullptr && datalen > 0) iov[n++] = {const_cast<char *>(data), datalen};
    int first = 0;
    while (first < n) {
        ssize_t w = s->kind == KIND_FD ? kp_writev(s->fd, iov + first, n - first)
                                       : writev(s->fd, iov + first, n - first);
        if (w < 0) {
            if (s->kind == KIND_FD && errno == EINTR) continue;
            return nullptr;
        }
        // A write that makes no progress is a failure; going on would loop for ever.
        if (w == 0) return nullptr;
        size_t done = (size_t)w;
        // Skips the entries a short write completed and trims the next one. With a chunk of 100
        // bytes, 8192 bytes of data and 150 written, the chunk is done and the data resumes at
        // offset 50 with 8142 bytes left.
        while (first < n && done >= iov[first].iov_len) {
            done -= iov[first].iov_len;
            first++;
        }
        if (first < n) {
            iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
    }
    *countp = s->bufsize;
    return s->buf;
}

bool_t fdbuf_create(XDR *xdrs, int kind, int fd, char *buf, unsigned int bufsize, xdrfr_state **statep,
                    struct comssl_digest_evp *digest, enum xdr_op op)
{
    if (bufsize == 0) bufsize = XDRFD_DEFAULT_BUFSIZE;
    xdrfr_state *s;
    if (statep != nullptr && *statep != nullptr) {
        // The block is wiped without a look at its contents, so a stream still using it must be
        // destroyed first or its own buffer is lost.
        s = *statep;
        memset(s, 0, sizeof *s);
    } else {
        s = static_cast<xdrfr_state *>(calloc(1, sizeof(xdrfr_state)));
        if (s == nullptr) {
            errno = ENOMEM;
            return 0;
        }
        if (statep == nullptr) s->owned = XDRFR_OWN_STATE;
    }
    if (buf == nullptr) {
        buf = static_cast<char *>(malloc(bufsize));
        if (buf == nullptr) {
            if (s->owned & XDRFR_OWN_STATE) free(s);
            errno = ENOMEM;
            return 0;
        }
        s->owned |= XDRFR_OWN_BUFFER;
    }
    if (statep != nullptr && *statep == nullptr) *statep = s;
    s->kind = kind;
    s->direct_write = 1;
    // No chunk is set up here: out_base and in_base stay null, so the first write gets buf from
    // fd_sink2 and the first read gets it from fd_refill.
    s->sink2 = fd_sink2;
    s->refill = fd_refill;
    s->fd = fd;
    s->bufsize = bufsize;
    s->buf = buf;
    s->counter = &s->unread_counter;
    s->digest = digest;
    xdrs->x_op = op;
    xdrs->x_ops = &fr_ops;
    xdrs->x_public = nullptr;
    xdrs->x_private = s;
    xdrs->x_base = nullptr;
    xdrs->x_handy = 0;
    return 1;
}

} // namespace

bool_t xdrfr_create(XDR *xdrs, xdrfr_refill_fn refill, xdrfr_sink_fn sink, int direct_write)
{
    xdrfr_state *s = new_state(xdrs, XDR_ENCODE);
    if (s == nullptr) return 0;
    s->refill = refill;
    s->sink = sink;
    s->direct_write = direct_write != 0;
    return 1;
}

bool_t xdrfrr2_create(XDR *xdrs, xdrfr_directread_fn directread, xdrfr_sink_fn sink, int direct_write)
{
    xdrfr_state *s = new_state(xdrs, XDR_DECODE);
    if (s == nullptr) return 0;
    s->directread = directread;
    s->sink = sink;
    s->direct_write = direct_write != 0;
    return 1;
}

// With the second-form sink, fr_flush passes the waiting chunk and a large direct write in a
// single call.
bool_t xdrfrw2_create(XDR *xdrs, xdrfr_refill_fn refill, xdrfr_sink_fn sink2)
{
    xdrfr_state *s = new_state(xdrs, XDR_ENCODE);
    if (s == nullptr) return 0;
    s->refill = refill;
    s->sink2 = sink2;
    s->direct_write = 1;
    return 1;
}

bool_t xdrfdbuf_create(XDR *xdrs, int fd, char *buf, unsigned int bufsize, xdrfr_state **statep,
                       struct comssl_digest_evp *digest, enum xdr_op op)
{
    return fdbuf_create(xdrs, KIND_FD, fd, buf, bufsize, statep, digest, op);
}

bool_t xdrfd_create(XDR *xdrs, int fd, enum xdr_op op)
{
    return fdbuf_create(xdrs, KIND_FD, fd, nullptr, 0, nullptr, nullptr, op);
}

bool_t xdrsockfdbuf_create2(XDR *xdrs, int fd, char *buf, unsigned int bufsize, xdrfr_state **statep,
                            struct comssl_digest_evp *digest, enum xdr_op op)
{
    return fdbuf_create(xdrs, KIND_SOCK, fd, buf, bufsize, statep, digest, op);
}

// Turns false after fr_destroy, which clears both pointers tested here. The public helpers below
// use it to reject foreign or finished streams before touching the state.
bool_t xdrfr_is_fr(const XDR *xdrs)
{
    return xdrs != nullptr && xdrs->x_ops == &fr_ops && xdrs->x_private != nullptr;
}

unsigned int xdrfr_buffered(XDR *xdrs)
{
    if (!xdrfr_is_fr(xdrs) || xdrs->x_op != XDR_DECODE) return 0;
    const xdrfr_state *s = st(xdrs);
    return s->in_base == nullptr ? 0 : in_left(s);
}

int xdrfd_getfd(XDR *xdrs)
{
    if (!xdrfr_is_fr(xdrs) || st(xdrs)->kind == KIND_CHUNK) return -1;
    return st(xdrs)->fd;
}

// Replaces the chunk even if it still has unread bytes, which the stream then skips. A length of 0
// is possible and differs from the failure value.
unsigned int xdrfr_refill(XDR *xdrs)
{
    if (!xdrfr_is_fr(xdrs)) return 0xFFFFFFFFu;
    if (!fr_next_chunk(xdrs, nullptr, 0)) return 0xFFFFFFFFu;
    return st(xdrs)->in_len;
}

bool_t xdrfr_drop_out(XDR *xdrs)
{
    if (!xdrfr_is_fr(xdrs) || xdrs->x_op != XDR_ENCODE) return 0;
    xdrfr_state *s = st(xdrs);
    // Descriptor and socket streams are refused as well as chunks with waiting bytes. Below,
    // x_handy is cleared because positions taken in the dropped chunk no longer mean anything.
    if (s->kind != KIND_CHUNK || (s->out_base != nullptr && out_used(s) != 0)) return 0;
    xdrs->x_handy = 0;
    s->out_base = s->out_pos = nullptr;
    s->out_cap = 0;
    return 1;
}

unsigned int xdrfr_splice_out(XDR *out, unsigned int wanted, xdrfr_read_fn read, void *handle, char *spill,
                              unsigned int *spilllen)
{
    if (!xdrfr_is_fr(out) || out->x_op != XDR_ENCODE || read == nullptr) return 0;
    xdrfr_state *s = st(out);
    unsigned int room = 0;
    if (spilllen != nullptr) {
        room = *spilllen;
        *spilllen = 0;
    }
    if (s->out_base == nullptr || out_free(s) == 0) {
        if (fr_flush(out, nullptr, 0) <= 0) return 0;
    }
    unsigned int amount = out_free(s) < wanted ? out_free(s) : wanted;
    if (amount == 0) return 0;
    // Spill is offered only when the chunk position and the amount are both whole units; otherwise
    // the reader gets a null spill and no room.
    if (out_used(s) % 4 != 0 || amount % 4 != 0 || spill == nullptr) room = 0;
    int got = read(handle, s->out_pos, amount, room > 0 ? spill : nullptr, room);
    if (got <= 0) return 0;
    unsigned int total = (unsigned int)got;
    if (total > amount + room) return 0; // a reader that claims more than it was given room for
    // The chunk is filled first and the rest is in spill. With an amount of 4096, room for 1000
    // and 4500 read, 4096 are taken and *spilllen becomes 404. Spilled bytes are not added to the
    // counter.
    unsigned int taken = total < amount ? total : amount;
    if (spilllen != nullptr) *spilllen = total - taken;
    s->out_pos += taken;
    *s->counter += taken;
    return taken;
}
