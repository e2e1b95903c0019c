/*
** The record-marking stream: ONC RPC record marking over caller-supplied
** transfer functions, with its extensions (direct writes, delayed ends of
** record, nofrag, fragment limit, per-fragment encryption, control frames).
*/
#include "rpc/lib/xdr_rec.h"

#include "liblocal/debug.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/xdr_be32.h"
#include "rpc/lib/xdr_debug.h"
#include "rpc/lib/xdr_fr.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Packs XDR items into length-prefixed fragments in a send buffer and takes them back out of a
// receive buffer, both kept in one heap block behind x_private. Output collects behind an open
// fragment header until flush_out fills that in and writes; a record's end may stay buffered and
// leave with later output. For input, set_input_fragment reads a header and sets fbtbc, and the
// getters stop where the last fragment ends. A reader therefore calls skiprecord before each
// record, the first included. With encryption on, whole fragments are decrypted into a separate
// block.
std::atomic<unsigned long> _Delayed_flushes{0};

namespace
{

/* Writes above this many bytes skip the send buffer. */
const unsigned int REC_DIRECT_MIN = 7999;
/* Reads above this many bytes skip the receive buffer when it is empty. */
const unsigned int REC_DIRECT_READ_MIN = 200;
/* Largest direct fragment written in one piece (its length must fit 31 bits). */
const unsigned int REC_DIRECT_PIECE = 0x40000000u;
/* First piece of a block that grows while its announced bytes arrive. */
const size_t REC_GROW_PIECE = 65536;

// Output invariant: from out_base to out_finger lie closed fragments, each a 4-byte header and its
// bytes, then one open fragment whose header slot is frag_header, so out_finger is at least
// frag_header + 4. Input invariant: fbtbc counts the unread bytes of the current fragment,
// buffered or not, so it may be larger or smaller than in_boundry - in_finger.
struct rec_strm {
    void *handle;            /* handed to every transfer function */
    int send_kind;           /* XDRREC_KIND_* of the write side */
    int recv_kind;           /* XDRREC_KIND_* of the read side */
    xdrrec_read_fn readit;   /* plain read */
    xdrrec_write_fn writeit; /* plain write */
    xdrrec_readv_fn readv;   /* vector read */
    xdrrec_writev_fn writev; /* vector write */
    uint64_t *counter;       /* every XDR byte moved is added here */
    uint64_t unread_counter; /* default counter, read by nothing */

    char *out_alloc;            /* send buffer as allocated */
    char *out_base;             /* its 4-aligned start */
    char *out_finger;           /* next free byte */
    char *out_boundry;          /* end of the buffer */
    char *frag_header;          /* header slot of the current fragment */
    unsigned int sendsize;      /* size of the send buffer */
    int frag_sent;              /* part of this record is already written out */
    unsigned long flush_cnt;    /* flushes so far */
    unsigned long flush_at_pos; /* flush_cnt at the last getpostn */
    int nofrag;                 /* every flush ends a record */
    int nofrag_closed;          /* nofrag: a direct write ended the record on the wire */

    char *in_alloc;              /* receive buffer as allocated */
    char *in_buf;                /* its 4-aligned start */
    char *in_base;               /* start of what in_finger walks (receive or decrypted buffer) */
    char *in_finger;             /* next unread byte */
    char *in_boundry;            /* end of the buffered bytes */
    unsigned int recvsize;       /* size of the receive buffer */
    int64_t fbtbc;               /* bytes left in the current fragment */
    int last_frag;               /* the current fragment is the last of its record */
    int in_record;               /* a header of the current record was read */
    unsigned long refill_cnt;    /* refills so far */
    unsigned long refill_at_pos; /* refill_cnt at the last getpostn */

    unsigned long fragmax;                   /* fragment limit, 0 for none */
    void (*exceeded)(void *, unsigned long); /* told of a fragment above the limit */
    void *exceeded_arg;                      /* its first argument */

    int encrypt;               /* fragments are encrypted */
    xdrrec_crypt crypt;        /* the encryption parameters */
    xdrrec_bufdesc dec;        /* decrypted fragment, given back through release */
    char *leftover;            /* plain input read before encryption went on */
    unsigned int leftover_cnt; /* bytes at leftover */
    int ctl_header_read;       /* a control frame's header was read already */
};

extern const struct xdr_ops rec_ops;

inline rec_strm *rs(XDR *xdrs)
{
    return static_cast<rec_strm *>(xdrs->x_private);
}

inline unsigned int misalign(const char *p)
{
    return (unsigned int)((uintptr_t)p & 3u);
}

// Consumes e: it is freed whether or not its text is printed, so the caller must not use it
// afterwards.
void print_err(struct errinfo *e)
{
    if (e == nullptr) return;
    if (KP_DEBUG_ON(3)) debugprintf("%s\n", e->text != nullptr ? e->text : "");
    err_free(e);
}

void internal_error(int line, const char *what)
{
    if (KP_DEBUG_ON(1))
        debugprintf("An unexpected error occured in file: %s, line: %d, message = \"%s\"\n", "rpc/lib/x_rec",
                    line, what);
}

/* ---- transport ---- */

bool_t write2(rec_strm *s, const char *b1, unsigned int l1, const char *b2, unsigned int l2)
{
    // A vector write counts as done only when both pieces went out whole, 4 + 100 bytes returning
    // 104. A short count is a failure and is not resumed.
    if (s->send_kind == XDRREC_KIND_VECTOR) {
        int w = s->writev(s->handle, b1, (int)l1, b2, (int)l2);
        return w >= 0 && (unsigned int)w == l1 + l2;
    }
    if (l1 > 0 && s->writeit(s->handle, b1, (int)l1) != (int)l1) return 0;
    if (l2 > 0 && s->writeit(s->handle, b2, (int)l2) != (int)l2) return 0;
    return 1;
}

/*
** One read into buf1 and, for the vector kind, the receive buffer behind it
** (buf2, may be null); the total, or -1. A 0 is the end of input.
*/
int read2(rec_strm *s, char *buf1, unsigned int l1, char *buf2, unsigned int l2)
{
    if (l1 == 0) {
        internal_error(__LINE__, s->recv_kind == XDRREC_KIND_VECTOR
                                     ? "Buffer length is zero in internal2_fill_input_bufs function"
                                     : "Buffer length is zero in internal_fill_input_bufs function");
        return -1;
    }
    if (s->recv_kind == XDRREC_KIND_VECTOR)
        return s->readv(s->handle, buf1, (int)l1, buf2, buf2 == nullptr ? 0 : (int)l2);
    return s->readit(s->handle, buf1, (int)l1);
}

/* Reads exactly n bytes straight from the transport into dst. */
bool_t read_exact(rec_strm *s, char *dst, unsigned int n)
{
    while (n > 0) {
        int r = read2(s, dst, n, nullptr, 0);
        if (r <= 0 || (unsigned int)r > n) return 0;
        dst += r;
        n -= (unsigned int)r;
    }
    return 1;
}

/* Refills the receive buffer at the alignment of the current position. */
bool_t fill_input_buf(rec_strm *s)
{
    // Ciphertext must not land in the receive buffer: it would be handed out undecrypted and could
    // overwrite the bytes that leftover points to.
    if (s->encrypt) {
        if (KP_DEBUG_ON(1))
            debugprintf("Attempted to fill the input buffers without calling "
                        "crypt_set_input_fragment when encryption was turned on");
        return 0;
    }
    // Runs only with the buffer used up, since it starts over at the front. Keeping the position's
    // remainder modulo 4 keeps XDR words on aligned addresses, which rec_inline needs: a finger at
    // remainder 2 reads to in_buf + 2, at most recvsize - 2 bytes.
    unsigned int align = misalign(s->in_finger);
    char *where = s->in_buf + align;
    s->refill_cnt++;
    int r = read2(s, where, s->recvsize - align, nullptr, 0);
    if (r <= 0 || (unsigned int)r > s->recvsize - align) return 0;
    s->in_base = s->in_buf;
    s->in_finger = where;
    s->in_boundry = where + r;
    return 1;
}

/* Takes len bytes of the current fragment from the receive buffer or the transport. */
bool_t get_input_bytes(rec_strm *s, char *addr, unsigned int len)
{
    while (len > 0) {
        // fbtbc is not changed here: rec_getbytes limits len to the fragment and subtracts it,
        // while header bytes are not counted in it.
        unsigned int have = (unsigned int)(s->in_boundry - s->in_finger);
        if (have == 0) {
            if (s->encrypt) return fill_input_buf(s); // reports and fails: no plain input while encrypting
            if (len > REC_DIRECT_READ_MIN) {
                // Straight into the caller's memory; the vector kind refills the buffer too.
                unsigned int align = (misalign(s->in_finger) + len) & 3u;
                // Bytes behind the caller's part must start at the remainder the stream position
                // then has. A finger at remainder 1 and len 401 give 402 & 3 = 2, so the spill
                // begins at in_buf + 2.
                char *spill = s->in_buf + align;
                unsigned int room = s->recvsize - align;
                int r = read2(s, addr, len, s->recv_kind == XDRREC_KIND_VECTOR ? spill : nullptr, room);
                if (r <= 0 || (unsigned int)r > len + room) return 0;
                if ((unsigned int)r >= len) {
                    s->refill_cnt++;
                    s->in_base = s->in_buf;
                    s->in_finger = spill;
                    s->in_boundry = spill + ((unsigned int)r - len);
                    return 1;
                }
                // Keep the buffer at the alignment of the stream position for the next refill.
                unsigned int now = (misalign(s->in_finger) + (unsigned int)r) & 3u;
                s->in_base = s->in_buf;
                s->in_finger = s->in_boundry = s->in_buf + now;
                addr += r;
                len -= (unsigned int)r;
                continue;
            }
            if (!fill_input_buf(s)) return 0;
            continue;
        }
        unsigned int n = have < len ? have : len;
        memcpy(addr, s->in_finger, n);
        s->in_finger += n;
        addr += n;
        len -= n;
    }
    return 1;
}

/* Plain input before the transport: leftover (while encrypting) or the receive buffer. */
bool_t raw_read(rec_strm *s, char *dst, unsigned int n)
{
    // While encrypting, in_finger walks decrypted bytes, so raw input comes from leftover first,
    // in arrival order. The transport is then read for exactly n bytes, because nothing would hold
    // a surplus.
    if (s->encrypt) {
        unsigned int k = s->leftover_cnt < n ? s->leftover_cnt : n;
        if (k > 0) {
            memcpy(dst, s->leftover, k);
            s->leftover += k;
            s->leftover_cnt -= k;
            dst += k;
            n -= k;
        }
        return n == 0 || read_exact(s, dst, n);
    }
    unsigned int have = (unsigned int)(s->in_boundry - s->in_finger);
    unsigned int k = have < n ? have : n;
    if (k > 0) {
        memcpy(dst, s->in_finger, k);
        s->in_finger += k;
        dst += k;
        n -= k;
    }
    return n == 0 || read_exact(s, dst, n);
}

/*
** Reads n announced bytes into a new block that grows as they arrive, so
** that a length word alone never decides the allocation. Null on failure.
*/
char *raw_read_block(rec_strm *s, unsigned int n)
{
    // An announced 200000 bytes allocates 65536, then 131072, then 200000, each step only after
    // the previous size has arrived. The caller frees the block; n = 0 still gives a non-null one.
    size_t cap = n < REC_GROW_PIECE ? n : REC_GROW_PIECE;
    char *block = static_cast<char *>(malloc(cap > 0 ? cap : 1));
    if (block == nullptr) return nullptr;
    size_t done = 0;
    while (done < n) {
        if (done == cap) {
            size_t grown = cap * 2 < n ? cap * 2 : n;
            char *bigger = static_cast<char *>(realloc(block, grown));
            if (bigger == nullptr) {
                free(block);
                return nullptr;
            }
            block = bigger;
            cap = grown;
        }
        if (!raw_read(s, block + done, (unsigned int)(cap - done))) {
            free(block);
            return nullptr;
        }
        done = cap;
    }
    return block;
}

/* The limit for bytes the stream must hold whole: the fragment limit, else the default. */
inline unsigned long held_limit(const rec_strm *s)
{
    // With no limit set, a fragment held whole in memory still gets a ceiling, while streamed ones
    // are unlimited.
    return s->fragmax != 0 ? s->fragmax : XDRREC_HELD_MAX;
}

/* False when a fragment of len must be refused (the limit's callback told). */
bool_t frag_allowed(rec_strm *s, unsigned long len, bool_t held)
{
    unsigned long limit = held ? held_limit(s) : s->fragmax;
    if (limit == 0 || len <= limit) return 1;
    // Only a streamed fragment may pass on "noabortconn": a held one would be allocated whole.
    if (!held && x_noabortconn()) {
        if (Debug >= 0) debugprintf("pid %u got record frag of %lu bytes\n", (unsigned int)getpid(), len);
        return 1;
    }
    if (s->exceeded != nullptr) s->exceeded(s->exceeded_arg, len);
    return 0;
}

// Needs the release callback, so it must run before crypt is cleared. Resetting dec makes a second
// call do nothing.
void release_dec(rec_strm *s)
{
    if (s->dec.ptr != nullptr && s->crypt.release != nullptr) s->crypt.release(s->crypt.context, &s->dec);
    s->dec.ptr = nullptr;
    s->dec.len = 0;
}

/* Reads the next header (and, encrypting, the whole fragment). */
bool_t set_input_fragment(rec_strm *s)
{
    char hb[4];
    // Called once fbtbc is 0, when the next four bytes are a header: 0x80000010 means a last
    // fragment of 16 bytes. A plain header that is refused leaves last_frag and fbtbc unchanged.
    if (!s->encrypt) {
        if (!get_input_bytes(s, hb, 4)) return 0;
        uint32_t header = load_be32(hb);
        unsigned long len = header & XDRREC_FRAG_MASK;
        if (!frag_allowed(s, len, 0)) return 0;
        s->last_frag = (header & XDRREC_LAST_FRAG) != 0;
        s->fbtbc = (int64_t)len;
        s->in_record = 1;
        return 1;
    }
    uint32_t header;
    for (;;) {
        if (!raw_read(s, hb, 4)) return 0;
        header = load_be32(hb);
        // Control frames go to the callback and the loop reads the next header, so several may
        // precede a fragment. Without a callback the word is taken as an ordinary header.
        if (!(header & XDRREC_CTL_FRAME) || (header & XDRREC_LAST_FRAG) || s->crypt.ctlframe == nullptr)
            break;
        // The first header word is already consumed; the flag keeps ctl_get_frame from reading it
        // again when the callback fetches the frame.
        s->ctl_header_read = 1;
        struct errinfo *e = s->crypt.ctlframe(s->crypt.context);
        s->ctl_header_read = 0;
        if (e != nullptr) {
            print_err(e);
            return 0;
        }
    }
    unsigned long len = header & XDRREC_FRAG_MASK;
    if (!frag_allowed(s, len, 1)) return 0;
    // The previous fragment is used up by now, and pointers that rec_inline gave into it end here.
    release_dec(s);
    s->in_base = s->in_finger = s->in_boundry = nullptr;
    s->last_frag = (header & XDRREC_LAST_FRAG) != 0;
    s->fbtbc = 0;
    s->in_record = 1;
    // An empty fragment is not decrypted. The input pointers stay null, and readers go on to the
    // next header unless this was the last.
    if (len == 0) return 1;
    char *cipher = raw_read_block(s, (unsigned int)len);
    if (cipher == nullptr) return 0;
    xdrrec_bufdesc in = {cipher, (int32_t)len};
    xdrrec_bufdesc out = {nullptr, 0};
    struct errinfo *e = s->crypt.decrypt(s->crypt.context, &in, &out);
    free(cipher);
    if (e != nullptr) {
        print_err(e);
        if (out.ptr != nullptr) s->crypt.release(s->crypt.context, &out);
        return 0;
    }
    if (out.len < 0 || (out.ptr == nullptr && out.len > 0)) {
        if (out.ptr != nullptr) s->crypt.release(s->crypt.context, &out);
        return 0;
    }
    s->dec = out;
    s->in_base = s->in_finger = out.ptr;
    s->in_boundry = out.ptr + out.len;
    s->fbtbc = out.len;
    return 1;
}

/* Skips cnt bytes of the current fragment. */
bool_t skip_input_bytes(rec_strm *s, int64_t cnt, int readahead)
{
    while (cnt > 0) {
        int64_t have = s->in_boundry - s->in_finger;
        if (have == 0) {
            if (s->encrypt) return 0;
            if (readahead) {
                if (!fill_input_buf(s)) return 0;
            } else {
                // Without readahead no byte beyond cnt leaves the transport here. Each round takes
                // at most one buffer: 10000 bytes through a 4000-byte buffer at remainder 0 go as
                // 4000, 4000 and 2000.
                unsigned int align = misalign(s->in_finger);
                unsigned int n =
                    cnt < (int64_t)(s->recvsize - align) ? (unsigned int)cnt : s->recvsize - align;
                char *where = s->in_buf + align;
                s->refill_cnt++;
                if (!read_exact(s, where, n)) return 0;
                s->in_base = s->in_buf;
                s->in_finger = where;
                s->in_boundry = where + n;
            }
            continue;
        }
        int64_t n = have < cnt ? have : cnt;
        s->in_finger += n;
        cnt -= n;
    }
    return 1;
}

/* Moves on to a fragment with bytes left; false when none (record end or failure). */
bool_t wait_fragment(rec_strm *s)
{
    while (s->fbtbc == 0) {
        // Empty fragments are passed over. After the last fragment it gives up without reading, so
        // asking at a record's end does not wait for the next record.
        if (s->last_frag || !set_input_fragment(s)) return 0;
    }
    return 1;
}

/* ---- output ---- */

/* Encrypts one fragment (retrying once after a refresh) and writes it. */
bool_t put_crypt_fragment(rec_strm *s, const char *data, unsigned int len, int last)
{
    char hb[4];
    if (len == 0) {
        store_be32(hb, last ? XDRREC_LAST_FRAG : 0);
        return write2(s, hb, 4, nullptr, 0);
    }
    xdrrec_bufdesc in = {const_cast<char *>(data), (int32_t)len};
    xdrrec_bufdesc out = {nullptr, 0};
    struct errinfo *e = s->crypt.encrypt(s->crypt.context, &in, &out);
    if (e != nullptr) {
        // The first failure is final only without a refresh callback. Otherwise the error is
        // dropped, any output given back and the same plaintext encrypted once more.
        if (s->crypt.refresh == nullptr) {
            print_err(e);
            return 0;
        }
        err_free(e);
        if (KP_DEBUG_ON(3))
            debugprintf("The information that is needed to encrypt data may be expired. "
                        "Attempting to refresh it\n");
        if (out.ptr != nullptr) s->crypt.release(s->crypt.context, &out);
        out = {nullptr, 0};
        e = s->crypt.refresh(s->crypt.context);
        if (e == nullptr) e = s->crypt.encrypt(s->crypt.context, &in, &out);
        if (e != nullptr) {
            print_err(e);
            if (out.ptr != nullptr) s->crypt.release(s->crypt.context, &out);
            return 0;
        }
    }
    // The header carries the ciphertext length, which may exceed len; above the mask it would run
    // into the last-fragment bit.
    bool_t ok = out.len >= 0 && (uint32_t)out.len <= XDRREC_FRAG_MASK && (out.ptr != nullptr || out.len == 0);
    if (ok) {
        store_be32(hb, (last ? XDRREC_LAST_FRAG : 0) | (uint32_t)out.len);
        ok = write2(s, hb, 4, out.ptr, (unsigned int)out.len);
    }
    if (out.ptr != nullptr) s->crypt.release(s->crypt.context, &out);
    return ok;
}

// Empties the buffer by moving pointers, not bytes, so flush_out can still write the old contents
// afterwards. Raising flush_cnt voids positions taken with rec_getpostn, which are buffer offsets.
void reset_output(rec_strm *s)
{
    s->frag_header = s->out_base;
    s->out_finger = s->out_base + 4;
    s->flush_cnt++;
}

// Closes the open fragment and sends the whole buffer, delayed records included, with eor marking
// the end of the record. In plain mode the open header covers extra as well: 12 buffered bytes
// plus 8000 extra give a length of 8012. Encrypted, each buffered fragment is sent on its own and
// extra follows as one more. Once writing has begun the buffer is reset even on failure, so lost
// bytes are not sent again.
bool_t flush_out(rec_strm *s, int eor, const char *extra, unsigned int extralen)
{
    uint64_t len = (uint64_t)(s->out_finger - s->frag_header - 4) + extralen;
    if (s->nofrag) {
        // With nofrag a record is a single fragment, so a flush in the middle is refused. At the
        // end nothing is sent from an untouched buffer, as after a direct write that already
        // closed the record.
        if (!eor) return 0;
        if (len == 0 && s->frag_header == s->out_base) return 1;
    }
    if (len > XDRREC_FRAG_MASK) return 0;
    if (!s->encrypt) {
        store_be32(s->frag_header, (uint32_t)len | (eor ? XDRREC_LAST_FRAG : 0));
        unsigned int buffered = (unsigned int)(s->out_finger - s->out_base);
        reset_output(s);
        return write2(s, s->out_base, buffered, extra, extra != nullptr ? extralen : 0);
    }
    // Close the current fragment in place, then send each buffered fragment encrypted.
    unsigned int cur = (unsigned int)(s->out_finger - s->frag_header - 4);
    // Extra becomes a fragment of its own below, so the last-fragment bit is left to it when there
    // is any.
    store_be32(s->frag_header, cur | (eor && extralen == 0 ? XDRREC_LAST_FRAG : 0));
    if (s->crypt.needs_refresh != nullptr && s->crypt.refresh != nullptr &&
        s->crypt.needs_refresh(s->crypt.context)) {
        struct errinfo *e = s->crypt.refresh(s->crypt.context);
        if (e != nullptr) {
            print_err(e);
            return 0;
        }
    }
    bool_t ok = 1;
    // The stored headers lead from fragment to fragment: 12 bytes at out_base put the next header
    // at out_base + 16. Their last-fragment bits keep the ends of delayed records.
    for (char *p = s->out_base; ok && p + 4 <= s->out_finger;) {
        uint32_t h = load_be32(p);
        unsigned int flen = h & XDRREC_FRAG_MASK;
        ok = put_crypt_fragment(s, p + 4, flen, (h & XDRREC_LAST_FRAG) != 0);
        p += 4 + flen;
    }
    if (ok && extra != nullptr && extralen > 0) ok = put_crypt_fragment(s, extra, extralen, eor);
    reset_output(s);
    return ok;
}

// Large blocks go straight from addr to the transport behind whatever is buffered, and the rest is
// copied: without nofrag, 10001 bytes become 10000 direct and 1 in the buffer. On failure part of
// the block may already be out.
bool_t rec_putbytes(XDR *xdrs, const char *addr, unsigned int len)
{
    rec_strm *s = rs(xdrs);
    if (len == 0) return 1;
    if (addr == nullptr) return 0;
    // Bytes after a nofrag direct write would start another record on the
    // wire: the encoding fails instead of sending a record cut in two.
    if (s->nofrag_closed) return 0;
    while (len > REC_DIRECT_MIN) {
        unsigned int direct;
        if (s->nofrag) {
            direct = len;
        } else {
            // Sending whole words leaves 0 to 3 bytes for the buffer, where the bytes added next
            // can complete the word.
            direct = len & ~3u;
            if (direct > REC_DIRECT_PIECE) direct = REC_DIRECT_PIECE;
        }
        s->frag_sent = 1;
        if (!flush_out(s, s->nofrag, addr, direct)) return 0;
        if (s->nofrag) s->nofrag_closed = 1;
        *s->counter += direct;
        addr += direct;
        len -= direct;
    }
    while (len > 0) {
        unsigned int room = (unsigned int)(s->out_boundry - s->out_finger);
        if (room == 0) {
            s->frag_sent = 1;
            // Fails with nofrag, so such a record must fit the buffer unless one large write ends
            // it.
            if (!flush_out(s, 0, nullptr, 0)) return 0;
            continue;
        }
        unsigned int n = room < len ? room : len;
        memcpy(s->out_finger, addr, n);
        s->out_finger += n;
        *s->counter += n;
        addr += n;
        len -= n;
    }
    return 1;
}

// Keeps a word in one piece: when the n bytes do not fit, the buffer is flushed first instead of
// splitting them between two fragments.
bool_t put_raw(rec_strm *s, const char *b, unsigned int n)
{
    if (s->nofrag_closed) return 0;
    if (s->out_finger + n > s->out_boundry) {
        s->frag_sent = 1;
        if (!flush_out(s, 0, nullptr, 0)) return 0;
    }
    memcpy(s->out_finger, b, n);
    s->out_finger += n;
    *s->counter += n;
    return 1;
}

/* ---- operations ---- */

bool_t rec_getbytes(XDR *xdrs, char *addr, unsigned int len)
{
    rec_strm *s = rs(xdrs);
    if (len > 0 && addr == nullptr) return 0;
    while (len > 0) {
        // An item may span fragments: 10 bytes with 6 left in this one come as 6, then a header,
        // then 4.
        int64_t cur = s->fbtbc < (int64_t)len ? s->fbtbc : (int64_t)len;
        if (cur == 0) {
            // Reading stops at the record's end until skiprecord is called. Bytes copied before a
            // failure stay consumed.
            if (s->last_frag || !set_input_fragment(s)) return 0;
            continue;
        }
        if (!get_input_bytes(s, addr, (unsigned int)cur)) return 0;
        addr += cur;
        len -= (unsigned int)cur;
        s->fbtbc -= cur;
        *s->counter += (uint64_t)cur;
    }
    return 1;
}

// Takes the short way when the word lies whole in both the fragment and the buffer. Both tests
// count: the buffer may already hold the next fragment, and the fragment may not have arrived
// fully. Otherwise rec_getbytes joins the pieces.
bool_t get_word(XDR *xdrs, char *b, unsigned int n)
{
    rec_strm *s = rs(xdrs);
    if (s->fbtbc >= (int64_t)n && s->in_boundry - s->in_finger >= (ptrdiff_t)n) {
        memcpy(b, s->in_finger, n);
        s->in_finger += n;
        s->fbtbc -= n;
        *s->counter += n;
        return 1;
    }
    return rec_getbytes(xdrs, b, n);
}

bool_t rec_getlong(XDR *xdrs, long *lp)
{
    char b[4];
    if (!get_word(xdrs, b, 4)) return 0;
    *lp = (long)load_be32(b);
    return 1;
}

bool_t rec_putlong(XDR *xdrs, const long *lp)
{
    char b[4];
    store_be32(b, (uint32_t)*lp);
    return put_raw(rs(xdrs), b, 4);
}

bool_t rec_getint32(XDR *xdrs, int32_t *ip)
{
    char b[4];
    if (!get_word(xdrs, b, 4)) return 0;
    *ip = (int32_t)load_be32(b);
    return 1;
}

bool_t rec_putint32(XDR *xdrs, const int32_t *ip)
{
    char b[4];
    store_be32(b, (uint32_t)*ip);
    return put_raw(rs(xdrs), b, 4);
}

bool_t rec_getint64(XDR *xdrs, int64_t *ip)
{
    char b[8];
    if (!get_word(xdrs, b, 8)) return 0;
    *ip = (int64_t)((uint64_t)load_be32(b) << 32 | load_be32(b + 4));
    return 1;
}

bool_t rec_putint64(XDR *xdrs, const int64_t *ip)
{
    char b[8];
    store_be32(b, (uint32_t)((uint64_t)*ip >> 32));
    store_be32(b + 4, (uint32_t)*ip);
    return put_raw(rs(xdrs), b, 8);
}

// Gives an offset into the current buffer, not a count over the stream, so it is of use only until
// the next flush or refill. The counter saved here lets rec_setpostn notice one.
unsigned int rec_getpostn(XDR *xdrs)
{
    rec_strm *s = rs(xdrs);
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        s->flush_at_pos = s->flush_cnt;
        return (unsigned int)(s->out_finger - s->out_base);
    case XDR_DECODE:
        (void)wait_fragment(s);
        // Saved after wait_fragment, which may itself refill the buffer; saved earlier, the
        // position would be void at once.
        s->refill_at_pos = s->refill_cnt;
        return s->in_base == nullptr ? 0 : (unsigned int)(s->in_finger - s->in_base);
    default:
        return 0xFFFFFFFFu;
    }
}

// Moves only within what is still buffered. Encoding may go back to the open fragment's first
// byte, not into its header or a closed fragment. The byte counter follows, unsigned wraparound
// doing the subtraction on a move back.
bool_t rec_setpostn(XDR *xdrs, unsigned int pos)
{
    rec_strm *s = rs(xdrs);
    if (pos == 0xFFFFFFFFu) return 0;
    if (xdrs->x_op == XDR_ENCODE) {
        if (pos > (unsigned int)(s->out_boundry - s->out_base)) return 0;
        char *np = s->out_base + pos;
        if (np < s->frag_header + 4 || s->flush_cnt != s->flush_at_pos) return 0;
        *s->counter += (uint64_t)(np - s->out_finger);
        s->out_finger = np;
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) {
        if (s->in_base == nullptr || s->refill_cnt != s->refill_at_pos) return 0;
        if (pos > (unsigned int)(s->in_boundry - s->in_base)) return 0;
        char *np = s->in_base + pos;
        // With fbtbc 40, moving back 12 bytes gives moved = -12 and leaves 52 to read; moving
        // ahead 41 would give -1 and is refused.
        int64_t moved = np - s->in_finger;
        if (s->fbtbc - moved < 0) return 0;
        s->fbtbc -= moved;
        *s->counter += (uint64_t)moved;
        s->in_finger = np;
        return 1;
    }
    return 0;
}

// Gives out buffer memory for n bytes and counts them as moved at once. Null is an ordinary answer
// when the bytes are unaligned, not all buffered or split between fragments; no data is consumed
// then. The pointer holds until the buffer is refilled, flushed or released.
int32_t *rec_inline(XDR *xdrs, int len)
{
    rec_strm *s = rs(xdrs);
    if (len < 0) return nullptr;
    unsigned int n = (unsigned int)len;
    char *p;
    if (xdrs->x_op == XDR_DECODE) {
        if (!wait_fragment(s)) return nullptr;
        if (misalign(s->in_finger) != 0 || (int64_t)n > s->fbtbc ||
            n > (unsigned int)(s->in_boundry - s->in_finger))
            return nullptr;
        p = s->in_finger;
        s->in_finger += n;
        s->fbtbc -= n;
    } else if (xdrs->x_op == XDR_ENCODE) {
        if (misalign(s->out_finger) != 0 || n > (unsigned int)(s->out_boundry - s->out_finger))
            return nullptr;
        p = s->out_finger;
        s->out_finger += n;
    } else {
        return nullptr;
    }
    *s->counter += n;
    return reinterpret_cast<int32_t *>(p);
}

// Does not flush: output still buffered is lost unless the caller sent it before. The transport
// handle is not closed. Zeroing the XDR makes xdrrec_is_rec answer 0 afterwards.
void rec_destroy(XDR *xdrs)
{
    rec_strm *s = rs(xdrs);
    if (s != nullptr) {
        if (s->encrypt) release_dec(s);
        free(s->out_alloc);
        free(s->in_alloc);
        memset(s, 0, sizeof *s);
        free(s);
    }
    free(xdrs->x_base);
    memset(xdrs, 0, sizeof *xdrs);
}

// Drops the rest of the current record; clearing last_frag then lets the getters read the next
// header when they are called. Two calls with no read between them skip a whole record, since the
// second finds last_frag 0 and reads on until it has passed a last fragment.
bool_t skiprecord(rec_strm *s, int readahead)
{
    for (;;) {
        if (!skip_input_bytes(s, s->fbtbc, readahead)) return 0;
        s->fbtbc = 0;
        if (s->last_frag) break;
        if (!set_input_fragment(s)) return 0;
    }
    if (s->in_finger != nullptr && misalign(s->in_finger) != 0) {
        if (Debug >= 0) debugprintf("xdrrec_skiprecord unaligned input pointer\n");
        return 0;
    }
    s->last_frag = 0;
    s->in_record = 0;
    return 1;
}

// Returns to plain mode at a record boundary. The current record is skipped and buffered output
// sent while encryption still applies; only then is the decrypted block released and crypt
// cleared, after a copy to out if that is given. Encryption goes off even when one of these steps
// failed.
bool_t ctl_crypt_off(rec_strm *s, xdrrec_crypt *out)
{
    if (!s->encrypt) return 0;
    // Between records there is nothing to skip: skiprecord could wait for a record not yet begun
    // and discard it.
    bool_t ok = !s->in_record || skiprecord(s, 0);
    s->fbtbc = 0;
    s->last_frag = 1;
    s->in_record = 0;
    // True for buffered bytes and for delayed record ends. flush_out stands first in the && so
    // that it runs even after a failed skip.
    if (s->out_finger != s->out_base + 4 || s->frag_header != s->out_base)
        ok = flush_out(s, 1, nullptr, 0) && ok;
    release_dec(s);
    s->encrypt = 0;
    s->in_base = s->in_finger = s->in_boundry = s->in_buf;
    s->leftover = nullptr;
    s->leftover_cnt = 0;
    if (out != nullptr) *out = s->crypt;
    memset(&s->crypt, 0, sizeof s->crypt);
    // Reported honestly: a lost end of record or input is not a success.
    return ok;
}

// The context and the encrypt, decrypt and release callbacks are required; the code copes without
// refresh, needs_refresh and ctlframe. Pending output leaves in plain form first, and a failure
// there or in skipping the current record leaves encryption off.
bool_t ctl_crypt_on(rec_strm *s, const xdrrec_crypt *p)
{
    if (s->encrypt || p == nullptr || p->context == nullptr || p->encrypt == nullptr ||
        p->decrypt == nullptr || p->release == nullptr)
        return 0;
    bool_t ok = !s->in_record || skiprecord(s, 0);
    if (s->out_finger != s->out_base + 4 || s->frag_header != s->out_base)
        ok = flush_out(s, 1, nullptr, 0) && ok;
    if (!ok) return 0;
    // Bytes read ahead belong to the time after the switch, so raw_read must see them first. They
    // stay in the receive buffer, which is not refilled while encrypt is set.
    s->leftover = s->in_finger;
    s->leftover_cnt = (unsigned int)(s->in_boundry - s->in_finger);
    s->crypt = *p;
    s->encrypt = 1;
    s->in_base = s->in_finger = s->in_boundry = nullptr;
    // At a record end, as after control 0: the reader's next skiprecord starts the next record.
    s->fbtbc = 0;
    s->last_frag = 1;
    s->in_record = 0;
    return 1;
}

// Writes straight to the transport, so bytes still in the send buffer go out after the frame. A
// marker word and a length word precede the data: blocks of 10, 20 and 30 bytes give length 60 and
// go as 10 with 20, then 30 alone. The array ends at the first null pointer or length not above 0.
bool_t ctl_put_frame(rec_strm *s, const xdrrec_bufdesc *d)
{
    if (d == nullptr) return 0;
    uint64_t total = 0;
    size_t n = 0;
    for (; d[n].ptr != nullptr && d[n].len > 0; n++)
        total += (uint32_t)d[n].len;
    if (total > 0xFFFFFFFFu) return 0;
    char hb[8];
    store_be32(hb, XDRREC_CTL_FRAME);
    store_be32(hb + 4, (uint32_t)total);
    if (!write2(s, hb, 8, nullptr, 0)) return 0;
    for (size_t i = 0; i < n; i += 2) {
        const xdrrec_bufdesc *b = i + 1 < n ? &d[i + 1] : nullptr;
        if (!write2(s, d[i].ptr, (unsigned int)d[i].len, b != nullptr ? b->ptr : nullptr,
                    b != nullptr ? (unsigned int)b->len : 0))
            return 0;
    }
    return 1;
}

// Fills the caller's blocks in turn until an entry of length 0. Length -1 takes the rest into a
// new malloc block, left to the caller, and must be the final entry: a 60-byte frame read into
// lengths 10, -1, 0 gives 10 bytes, then a block of 50 whose length is set to 50.
bool_t ctl_get_frame(rec_strm *s, xdrrec_bufdesc *d)
{
    if (d == nullptr) return 0;
    char hb[4];
    if (s->ctl_header_read) {
        s->ctl_header_read = 0;
    } else {
        if (!raw_read(s, hb, 4) || !(load_be32(hb) & XDRREC_CTL_FRAME)) return 0;
    }
    if (!raw_read(s, hb, 4)) return 0;
    uint32_t left = load_be32(hb);
    // The frame is taken whole: refused above the limit before anything is allocated.
    if (!frag_allowed(s, left, 1)) return 0;
    for (size_t i = 0; d[i].len != 0; i++) {
        if (d[i].len == -1) {
            if (d[i + 1].len != 0) return 0;
            d[i].ptr = nullptr;
            char *block = left > 0 ? raw_read_block(s, left) : static_cast<char *>(malloc(1));
            if (block == nullptr) return 0;
            d[i].ptr = block;
            d[i].len = (int32_t)left;
            left = 0;
            break;
        }
        if (d[i].len < 0 || (uint32_t)d[i].len > left || d[i].ptr == nullptr) return 0;
        if (!raw_read(s, d[i].ptr, (unsigned int)d[i].len)) return 0;
        left -= (uint32_t)d[i].len;
    }
    return 1;
}

bool_t rec_control(XDR *xdrs, int request, void *info)
{
    rec_strm *s = rs(xdrs);
    switch (request) {
    case XDRREC_CTL_CRYPT_OFF:
        return ctl_crypt_off(s, static_cast<xdrrec_crypt *>(info));
    case XDRREC_CTL_CRYPT_ON:
        return ctl_crypt_on(s, static_cast<const xdrrec_crypt *>(info));
    case XDRREC_CTL_CRYPT_GET:
        if (info == nullptr) return 0;
        *static_cast<int *>(info) = s->encrypt;
        return 1;
    case XDRREC_CTL_PUT_FRAME:
        return ctl_put_frame(s, static_cast<const xdrrec_bufdesc *>(info));
    case XDRREC_CTL_GET_FRAME:
        return ctl_get_frame(s, static_cast<xdrrec_bufdesc *>(info));
    case XDR_CTL_BYTECOUNTER:
        // Null goes back to the private counter, so the transfers can add to it without a test.
        s->counter = info != nullptr ? static_cast<uint64_t *>(info) : &s->unread_counter;
        return 1;
    case XDR_CTL_FLUSH:
        s->frag_sent = 1;
        return flush_out(s, 0, nullptr, 0);
    default:
        // Request 7 stays unanswered: a record can always bring more bytes.
        return 0;
    }
}

// Tells what is at hand, not what is left in total: the free send buffer space, or the smaller of
// buffered and fragment bytes. With 500 buffered and 120 left in the fragment it gives 120; at a
// record's end, 0.
unsigned int rec_remaining(XDR *xdrs)
{
    rec_strm *s = rs(xdrs);
    if (xdrs->x_op == XDR_ENCODE) return (unsigned int)(s->out_boundry - s->out_finger);
    if (xdrs->x_op == XDR_DECODE) {
        if (!wait_fragment(s)) return 0;
        int64_t have = s->in_boundry - s->in_finger;
        int64_t n = have < s->fbtbc ? have : s->fbtbc;
        return n > 0xFFFFFFFF ? 0xFFFFFFFFu : (unsigned int)n;
    }
    return 0xFFFFFFFFu;
}

const struct xdr_ops rec_ops = {
    rec_getlong,  rec_putlong,  rec_getbytes, rec_putbytes,  rec_getpostn,
    rec_setpostn, rec_inline,   rec_destroy,  rec_control,   rec_getint32,
    rec_putint32, rec_getint64, rec_putint64, rec_remaining, rec_remaining,
};

// Sizes below 100, 0 included, select 4000; others go up to a multiple of 4, so 101 becomes 104.
unsigned int fix_size(unsigned int size)
{
    if (size < 100) return 4000;
    return (size + 3u) & ~3u;
}

} // namespace

// Touches xdrs only after every check and allocation has succeeded, so a failure leaves the handle
// as it was. An unknown kind returns 0 without setting errno, lack of memory sets ENOMEM.
bool_t xdrrec2_create(XDR *xdrs, const xdrrec_params *p)
{
    if (p->send_kind != XDRREC_KIND_PLAIN && p->send_kind != XDRREC_KIND_VECTOR) {
        if (Debug >= 0) debugprintf("%s: Invalid send buffer type\n", __func__);
        return 0;
    }
    if (p->recv_kind != XDRREC_KIND_PLAIN && p->recv_kind != XDRREC_KIND_VECTOR) {
        if (Debug >= 0) debugprintf("%s: Invalid receive buffer type\n", __func__);
        return 0;
    }
    rec_strm *s = static_cast<rec_strm *>(calloc(1, sizeof(rec_strm)));
    if (s == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    s->sendsize = fix_size(p->sendsize);
    s->recvsize = fix_size(p->recvsize);
    if (s->sendsize > 0x7FFFFFF0u || s->recvsize > 0x7FFFFFF0u) {
        free(s);
        errno = ENOMEM;
        return 0;
    }
    s->out_alloc = static_cast<char *>(malloc((size_t)s->sendsize + 4));
    s->in_alloc = static_cast<char *>(malloc((size_t)s->recvsize + 4));
    if (s->out_alloc == nullptr || s->in_alloc == nullptr) {
        free(s->out_alloc);
        free(s->in_alloc);
        free(s);
        errno = ENOMEM;
        return 0;
    }
    s->handle = p->handle;
    s->send_kind = p->send_kind;
    s->recv_kind = p->recv_kind;
    s->writeit = p->write;
    s->writev = p->writev;
    s->readit = p->read;
    s->readv = p->readv;
    s->counter = &s->unread_counter;
    s->out_base = s->out_alloc + ((4 - misalign(s->out_alloc)) & 3u);
    s->out_boundry = s->out_base + s->sendsize;
    s->frag_header = s->out_base;
    s->out_finger = s->out_base + 4;
    s->in_buf = s->in_alloc + ((4 - misalign(s->in_alloc)) & 3u);
    s->in_base = s->in_finger = s->in_boundry = s->in_buf;
    // A new stream stands at a record's end, so the first read fails until skiprecord has been
    // called.
    s->last_frag = 1;
    // The owner sets the direction of each message; until then the stream encodes.
    xdrs->x_op = XDR_ENCODE;
    xdrs->x_ops = &rec_ops;
    xdrs->x_private = s;
    xdrs->x_public = nullptr;
    xdrs->x_base = nullptr;
    xdrs->x_handy = 0;
    return 1;
}

bool_t __krzm_xdrrec_create(XDR *xdrs, unsigned int sendsize, unsigned int recvsize, void *handle,
                            xdrrec_read_fn readit, xdrrec_write_fn writeit)
{
    xdrrec_params p = {
        handle, XDRREC_KIND_PLAIN, sendsize, writeit, nullptr, XDRREC_KIND_PLAIN, recvsize, readit, nullptr};
    return xdrrec2_create(xdrs, &p);
}

bool_t xdrrecw2_create(XDR *xdrs, unsigned int sendsize, unsigned int recvsize, void *handle,
                       xdrrec_readv_fn readv, xdrrec_writev_fn writev)
{
    xdrrec_params p = {
        handle, XDRREC_KIND_VECTOR, sendsize, nullptr, writev, XDRREC_KIND_VECTOR, recvsize, nullptr, readv};
    return xdrrec2_create(xdrs, &p);
}

bool_t xdrrec_is_rec(const XDR *xdrs)
{
    return xdrs != nullptr && xdrs->x_ops == &rec_ops && xdrs->x_private != nullptr;
}

// Ends the record in one of three ways. A record still whole in the buffer is closed in place and
// waits for later output, if more than a sixteenth of the buffer is free (250 of 4000 bytes). One
// already sent, with nothing in its open fragment, keeps only its closing header back. Anything
// else is flushed, as it is with sendnow or nofrag; a caller about to wait for the peer's answer
// needs sendnow.
bool_t __krzm_xdrrec_endofrecord(XDR *xdrs, bool_t sendnow)
{
    rec_strm *s = rs(xdrs);
    if (!s->nofrag && !sendnow) {
        unsigned int cur = (unsigned int)(s->out_finger - s->frag_header - 4);
        if (!s->frag_sent && (unsigned long)(s->out_boundry - s->out_finger) > s->sendsize / 16) {
            store_be32(s->frag_header, cur | XDRREC_LAST_FRAG);
            s->frag_header = s->out_finger;
            s->out_finger += 4;
            return 1;
        }
        if (s->frag_sent && cur == 0 && !X_nodelayeor) {
            // An empty last fragment is enough to end the record. frag_sent stays set, so a
            // following record with bytes in its fragment is flushed at its end and takes this
            // header along.
            store_be32(s->frag_header, XDRREC_LAST_FRAG);
            s->frag_header = s->out_finger;
            s->out_finger += 4;
            _Delayed_flushes.fetch_add(1, std::memory_order_relaxed);
            return 1;
        }
    }
    s->frag_sent = 0;
    s->nofrag_closed = 0;
    return flush_out(s, 1, nullptr, 0);
}

bool_t __krzm_xdrrec_skiprecord(XDR *xdrs, int readahead)
{
    return skiprecord(rs(xdrs), readahead);
}

// Returns 0 when more input is already at hand and 1 otherwise, which does not mean that the
// transport has closed. The rest of the current record is used up, possibly by reading. With
// encryption on, leftover bytes alone decide.
bool_t __krzm_xdrrec_eof(XDR *xdrs)
{
    rec_strm *s = rs(xdrs);
    if ((!s->encrypt || s->leftover_cnt == 0) && s->in_boundry == s->in_finger) return 1;
    if (!skiprecord(s, 1)) return 1;
    // Left at the end of the skipped record, so that the reader's own skiprecord starts the next.
    s->last_frag = 1;
    if (s->encrypt) return s->leftover_cnt > 0 ? 0 : 1;
    const char *p = s->in_finger;
    // Walks the buffered headers without consuming them. In 24 bytes, a fragment of 8 and a last
    // one of 8 take 12 + 12, so the record is whole; with 20 bytes the second reaches past the end
    // and the answer is 1.
    while (s->in_boundry - p >= 4) {
        uint32_t h = load_be32(p);
        int64_t end = 4 + (int64_t)(h & XDRREC_FRAG_MASK);
        if (h & XDRREC_LAST_FRAG) return end <= s->in_boundry - p ? 0 : 1;
        if (end > s->in_boundry - p) return 1;
        p += end;
    }
    return 1;
}

// At a record's end this is an ordinary skip and *pending stays 1. If a record had to be dropped
// and the buffer is then empty, *pending becomes 0 and the stream is left at a record's end, so
// the caller must skip again before reading.
bool_t xdrrec_skiprecord_pendingdata(XDR *xdrs, int *pending)
{
    rec_strm *s = rs(xdrs);
    *pending = 1;
    if (s->fbtbc == 0 && s->last_frag) return skiprecord(s, 1);
    int buffered = s->in_boundry != s->in_finger;
    if (KP_DEBUG_ON(4))
        debugprintf("xdrrec: skipping previous record cnt:%ld, mid:%d, bufd:%d\n", (long)s->fbtbc,
                    s->last_frag, buffered);
    bool_t ok = skiprecord(s, 1);
    if (s->in_boundry == s->in_finger) {
        *pending = 0;
        s->last_frag = 1;
        if (KP_DEBUG_ON(1)) debugprintf("xdrrec: skipped previous record, new record is not buffered\n");
    } else {
        s->last_frag = 0;
    }
    return ok;
}

// Also false while a finished record waits in the buffer, since closing it moved frag_header past
// out_base.
bool_t xdrrec_outputbufempty(XDR *xdrs)
{
    rec_strm *s = rs(xdrs);
    return s->frag_header == s->out_base && s->out_finger == s->out_base + 4;
}

// Holds back the sixteenth that endofrecord wants free for a delayed end: an empty 4000-byte
// buffer gives 3996 - 250 = 3746. The difference is signed because it may fall below 0.
unsigned int xdrrec_buffer_space(XDR *xdrs)
{
    rec_strm *s = rs(xdrs);
    long free_bytes = (long)(s->out_boundry - s->out_finger) - (long)(s->sendsize / 16);
    return free_bytes < 0 ? 0u : (unsigned int)free_bytes;
}

// A limit of 0 lifts the cap on streamed fragments, while held ones fall back to XDRREC_HELD_MAX.
// A stream of another kind is ignored.
void xdrrec_set_fragmax(XDR *xdrs, unsigned long limit, void (*exceeded)(void *, unsigned long), void *arg)
{
    if (!xdrrec_is_rec(xdrs)) return;
    rec_strm *s = rs(xdrs);
    s->fragmax = limit;
    s->exceeded = exceeded;
    s->exceeded_arg = arg;
}

void xdrrec_set_nofrag(XDR *xdrs, int on)
{
    if (xdrrec_is_rec(xdrs)) rs(xdrs)->nofrag = on != 0;
}

void *xdrrec_get_handle(XDR *xdrs)
{
    return xdrrec_is_rec(xdrs) ? rs(xdrs)->handle : nullptr;
}

namespace
{

/* Reader handed to xdrfr_splice_out: the record's bytes straight from the transport. */
struct splice_src {
    rec_strm *s; /* the input stream */
};

int splice_read(void *handle, char *dst, unsigned int amount, char *spill, unsigned int spilllen)
{
    rec_strm *s = static_cast<splice_src *>(handle)->s;
    int r = s->readv(s->handle, dst, (int)amount, spill, spill != nullptr ? (int)spilllen : 0);
    return r;
}

bool_t put_zeros(XDR *out, uint64_t n)
{
    static const char zeros[4096] = {0};
    while (n > 0) {
        unsigned int k = n < sizeof zeros ? (unsigned int)n : (unsigned int)sizeof zeros;
        if (!xdr_putbytes(out, zeros, k)) return 0;
        n -= k;
    }
    return 1;
}

/* Moves *sizep bytes; *sizep becomes what was really taken from the record. */
bool_t splice_direct(XDR *in, XDR *out, unsigned int *sizep)
{
    rec_strm *s = rs(in);
    uint64_t left = *sizep;
    uint64_t moved = 0;
    bool_t ok = 1;
    while (left > 0 && ok) {
        if (s->fbtbc == 0) {
            if (s->last_frag || !set_input_fragment(s)) {
                ok = 0;
                break;
            }
            continue;
        }
        uint64_t want = left < (uint64_t)s->fbtbc ? left : (uint64_t)s->fbtbc;
        unsigned int have = (unsigned int)(s->in_boundry - s->in_finger);
        if (have > 0) {
            unsigned int n = want < have ? (unsigned int)want : have;
            ok = xdr_putbytes(out, s->in_finger, n);
            if (ok) {
                s->in_finger += n;
                s->fbtbc -= n;
                left -= n;
                moved += n;
            }
            continue;
        }
        // With the receive buffer empty, a vector reader and an xdrfr output can move bytes
        // without passing them through that buffer. Other pairs refill it and come round to the
        // branch above.
        if (s->recv_kind == XDRREC_KIND_VECTOR && xdrfr_is_fr(out)) {
            splice_src src = {s};
            unsigned int align = misalign(s->in_finger);
            unsigned int spilllen = s->recvsize - align;
            unsigned int wanted = want > 0x7FFFFFF0u ? 0x7FFFFFF0u : (unsigned int)want;
            // spilllen goes in as the room for surplus input and comes back as the bytes stored
            // there, which become the buffer contents.
            unsigned int n = xdrfr_splice_out(out, wanted, splice_read, &src, s->in_buf + align, &spilllen);
            if (n == 0) {
                ok = 0;
                break;
            }
            s->refill_cnt++;
            s->in_base = s->in_buf;
            s->in_finger = s->in_buf + align;
            s->in_boundry = s->in_finger + spilllen;
            s->fbtbc -= n;
            left -= n;
            moved += n;
            continue;
        }
        ok = fill_input_buf(s);
    }
    // If 100 bytes were asked and 60 moved, 40 zeros follow and *sizep becomes 60.
    if (!ok) (void)put_zeros(out, left); // the output stays well formed
    *s->counter += moved;
    *sizep = (unsigned int)moved;
    return ok;
}

} // namespace

// Moves whole XDR units, so the size is rounded up and reported back: 5 becomes 8. The direct way
// needs a record stream as input and no encryption on either side. Otherwise everything passes
// through one temporary block of the full size, and a failed read writes nothing to out.
bool_t xdrrec_splice2(XDR *in, XDR *out, unsigned int *sizep)
{
    if (sizep == nullptr) return 0;
    // Worked out in 64 bits, so that 0xFFFFFFFE rounds to 0x100000000 and is refused instead of
    // wrapping to 0.
    uint64_t rounded = ((uint64_t)*sizep + 3u) & ~(uint64_t)3u;
    if (rounded > 0xFFFFFFFCu) return 0;
    *sizep = (unsigned int)rounded;
    bool_t out_crypt = 0;
    if (xdrrec_is_rec(out)) out_crypt = rs(out)->encrypt;
    if (xdrrec_is_rec(in) && !rs(in)->encrypt && !out_crypt) {
        unsigned int moved = *sizep;
        bool_t ok = splice_direct(in, out, &moved);
        if (moved != *sizep) *sizep = moved;
        return ok;
    }
    char *tmp = static_cast<char *>(malloc(*sizep > 0 ? *sizep : 1));
    if (tmp == nullptr) return 0;
    // The opaque routine follows x_op, so each handle gets its direction for the copy and its old
    // one back, even after a failure.
    enum xdr_op inop = in->x_op, outop = out->x_op;
    in->x_op = XDR_DECODE;
    bool_t ok = __krzm_xdr_opaque(in, tmp, *sizep);
    in->x_op = inop;
    if (ok) {
        out->x_op = XDR_ENCODE;
        ok = __krzm_xdr_opaque(out, tmp, *sizep);
        out->x_op = outop;
    }
    free(tmp);
    return ok;
}

bool_t xdrrec_splice(XDR *in, XDR *out, unsigned int size)
{
    return xdrrec_splice2(in, out, &size);
}
