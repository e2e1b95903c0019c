/*
** Immediate-mode recover: the set-up with the media daemon and the decoding
** stream that serves the recover stream out of the shared chunk file.
*/
#include "bxr/lib/storage/irecover.h"

#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/lib/media/mmd_rec.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/storage/dfread.h"
#include "bxr/lib/storage/isave.h"
#include "liblocal/debug.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_shmem.h"
#include "rpc/lib/xdr_fr.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

// Feeds a recover stream from memory shared with the media daemon. immediate_retrieve asks the
// daemon for a chunk file and starts the retrieve; xdrimmediate_create wraps the reply in an outer
// stream for the caller and an inner one that calls fill for data. fill reads the reply's records,
// maps the file when one names it, points the reader straight into a slot, and frees the slot by
// zeroing its owner word. One irec_state holds all of this and embeds the outer stream, so ending
// the stream also frees the XDR the caller holds.
int Recv_immediate = 1; /* immediate recovers are tried until switched off */

int Irs_established;
int Do_bogus_sum = 1;
volatile uint32_t Bogus_sum;

namespace
{

/* The state of one immediate recover stream. */
struct irec_state {
    shmem_handle *chunkfile;   /* the mapped chunk file, or null */
    volatile uint32_t *header; /* its control header */
    uint64_t size;             /* bytes mapped */
    int64_t slot;              /* slot being read, -1 when none */
    chunk_t inline_data;       /* bytes of the last inline record (owned) */
    int ended;                 /* the end of the records was read */
    XDR *reply;                /* the RPC reply stream of the records */
    XDR inner;                 /* the fill stream over the records */
    XDR outer;                 /* the stream handed out */
    char zero[4];              /* the word handed out at the end */
};

void noimmediate_once()
{
    // The marker is looked for once per process, at the first immediate_retrieve. It overrides a
    // set_immediate_recover(1) made before that, while one made later stands.
    static const bool checked = [] {
        const char *dir = find_bxrdebugdir();
        struct stat st;
        if (dir != nullptr && stat((std::string(dir) + "/noimmediate").c_str(), &st) == 0) Recv_immediate = 0;
        return true;
    }();
    (void)checked;
}

void free_inline(irec_state *st)
{
    free(st->inline_data.chunk_val);
    st->inline_data.chunk_val = nullptr;
    st->inline_data.chunk_len = 0;
}

/* The owner word of slot idx, or null when it lies outside the mapping. */
volatile uint32_t *owner_word(irec_state *st, int64_t idx)
{
    if (st->header == nullptr || idx < 0) return nullptr;
    // Counted in bytes from the start of the mapping: a header at 64 and idx 2 give 64 + 4 *
    // (ICHDR_OWNER + 2), and the whole four-byte word must end within size.
    uint64_t at = (uint64_t)((const char *)st->header - (const char *)st->chunkfile->addr) +
                  4 * ((uint64_t)ICHDR_OWNER + (uint64_t)idx);
    return at + 4 <= st->size ? st->header + ICHDR_OWNER + idx : nullptr;
}

void release_slot(irec_state *st)
{
    volatile uint32_t *w = owner_word(st, st->slot);
    // Zero marks the slot as free to claim. With slot at -1 owner_word gives null, so a repeated
    // release writes nothing.
    if (w != nullptr) *w = 0;
    st->slot = -1;
}

void unmap(irec_state *st)
{
    // The owner word is not written here and cannot be reached once the mapping is closed, which
    // is why end_stream releases the slot first.
    if (st->chunkfile != nullptr) st->chunkfile->ops->close(st->chunkfile);
    st->chunkfile = nullptr;
    st->header = nullptr;
    st->size = 0;
    st->slot = -1;
}

/* Maps the chunk file a set-up record names; its header must lie inside the mapping. */
bool map_chunkfile(irec_state *st, const ichunk_setup_results *r)
{
    unmap(st);
    uint64_t size = r->size;
    const char *name = r->shm_name != nullptr ? r->shm_name : "";
    errinfo *e = nullptr;
    // Tested before anything is mapped: the header must be word-aligned with room for at least one
    // owner word, and the word at map_flag rounded up to 16 must fit. A map_flag of 100 rounds to
    // 112, so size must be at least 116.
    if (size == 0 || r->hdr_off % 4 != 0 || (uint64_t)r->hdr_off + 4ull * (ICHDR_OWNER + 1) > size ||
        (uint64_t)r->map_flag > size || ((uint64_t)r->map_flag + 15) / 16 * 16 + 4 > size)
        e = err_set(1, EINVAL);
    else
        e = shmem_map(name, size, r->map_flag, &st->chunkfile);
    if (e != nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("failed to map `%s' for ichunk file: %s\n", name, e->text != nullptr ? e->text : "");
        err_free(e);
        return false;
    }
    st->size = size;
    st->header = (volatile uint32_t *)((char *)st->chunkfile->addr + r->hdr_off);
    st->slot = -1;
    return true;
}

/* The bytes a slot record names, checked against the mapping; null when they lie outside it. */
char *slot_piece(irec_state *st, const ichunk_t *c)
{
    if (st->header == nullptr) return nullptr;
    // Another process can change these words at any time, so each is read once into a local and
    // the checks and the address use that copy.
    uint64_t slots_off = st->header[ICHDR_SLOTS_OFF], slot_size = st->header[ICHDR_SLOT_SIZE];
    uint64_t nslots = st->header[ICHDR_NSLOTS];
    if (c->recidx >= nslots || owner_word(st, c->recidx) == nullptr) return nullptr;
    if ((uint64_t)c->off + c->len > slot_size) return nullptr;
    uint64_t at = slots_off + (uint64_t)c->recidx * slot_size + c->off;
    // Comparing len with what is left after at, rather than adding the two, keeps the test free of
    // wrap-around.
    if (at > st->size || c->len > st->size - at) return nullptr;
    return (char *)st->chunkfile->addr + at;
}

void free_item(ichunk_recitem *r)
{
    __krzm_xdr_free(mmdbxdr::thunk<ichunk_recitem, xdr_ichunk_recitem>, r);
}

/* The fill routine of the inner stream: the next piece of the recover stream. */
char *fill(XDR *inner, char *prev, unsigned int *lenp)
{
    (void)prev;
    irec_state *st = static_cast<irec_state *>(inner->x_public);
    *lenp = 0;
    // An inline piece lives only until the next fill, so a pointer into it must not be kept beyond
    // that.
    free_inline(st);
    if (st->ended) return nullptr;
    for (;;) {
        bool_t more = 0;
        // A boolean precedes each record, and false closes the list. One that cannot be read is a
        // failure, not an end, so ended stays 0.
        if (!__krzm_xdr_bool(st->reply, &more)) return nullptr;
        if (!more) {
            release_slot(st);
            // The end reaches the reader as a single zero word; the fill after that sees ended and
            // returns null.
            st->ended = 1;
            memset(st->zero, 0, sizeof st->zero);
            *lenp = sizeof st->zero;
            return st->zero;
        }
        ichunk_recitem r;
        memset(&r, 0, sizeof r);
        if (!xdr_ichunk_recitem(st->reply, &r)) {
            free_item(&r);
            return nullptr;
        }
        switch (r.type) {
        case ICHUNK_SETUP: {
            bool ok = map_chunkfile(st, &r.setup);
            free_item(&r);
            if (!ok) return nullptr;
            // A set-up record carries no data for the reader, so the loop goes on to the next
            // record.
            continue;
        }
        case ICHUNK_ONE: {
            char *p = slot_piece(st, &r.ichunk);
            if (p == nullptr) return nullptr;
            // The reader works directly in shared memory, so the slot stays owned while p is in
            // use. It is freed at ICHUNK_END, at the end of the records or in end_stream.
            st->slot = r.ichunk.recidx;
            *lenp = r.ichunk.len;
            return p;
        }
        case ICHUNK_CHUNK:
            st->inline_data = r.chunk; // kept until the next fill
            *lenp = r.chunk.chunk_len;
            // An inline record without bytes has no buffer; the address of zero stands in with
            // length 0, because null would mean failure.
            return st->inline_data.chunk_val != nullptr ? st->inline_data.chunk_val : st->zero;
        case ICHUNK_END:
            release_slot(st);
            continue;
        default:
            free_item(&r);
            return nullptr;
        }
    }
}

irec_state *state(XDR *x)
{
    return static_cast<irec_state *>(x->x_private);
}

XDR *in(XDR *x)
{
    XDR *i = &state(x)->inner;
    // The caller may change x_op on the outer stream, so it is carried over before the inner
    // stream is used.
    i->x_op = x->x_op;
    return i;
}

bool_t imm_getlong(XDR *x, long *lp)
{
    return xdr_getlong(in(x), lp);
}
bool_t imm_putlong(XDR *, const long *)
{
    // The stream only decodes, so this and the other put calls fail.
    return 0;
}
bool_t imm_getbytes(XDR *x, char *addr, unsigned int len)
{
    return xdr_getbytes(in(x), addr, len);
}
bool_t imm_putbytes(XDR *, const char *, unsigned int)
{
    return 0;
}
unsigned int imm_getpostn(XDR *x)
{
    return xdr_getpos(in(x));
}
bool_t imm_setpostn(XDR *x, unsigned int pos)
{
    return xdr_setpos(in(x), pos);
}
int32_t *imm_inline(XDR *x, int len)
{
    static const bool touch = getenv("NO_REFERENCE_IMMEDIATE_INLINE") == nullptr;
    // The variable is read once, but it acts on every call: while it is set, a Do_bogus_sum
    // switched back to 1 is cleared again here.
    if (!touch) Do_bogus_sum = 0;
    int32_t *p = xdr_inline(in(x), len);
    if (p != nullptr && len > 0 && Do_bogus_sum) {
        const unsigned char *b = reinterpret_cast<const unsigned char *>(p);
        Bogus_sum = Bogus_sum + b[0] + b[len - 1]; // touches the shared pages before use
    }
    return p;
}
void end_stream(irec_state *st)
{
    // A slot still held when the stream is cut short is given back, else the daemon never reuses it.
    release_slot(st);
    // The inner stream may still point into the inline bytes or the mapping, so it is destroyed
    // before either is released.
    if (st->inner.x_ops != nullptr) xdr_destroy(&st->inner);
    free_inline(st);
    unmap(st);
    memset(st, 0, sizeof *st);
    free(st);
}
void imm_destroy(XDR *x)
{
    irec_state *st = state(x);
    // Fetched before end_stream, which frees the state and with it x itself.
    XDR *reply = st->reply;
    end_stream(st);
    if (reply != nullptr && reply->x_ops != nullptr) xdr_destroy(reply);
}
bool_t imm_control(XDR *x, int request, void *info)
{
    return xdr_control(in(x), request, info);
}
bool_t imm_getint32(XDR *x, int32_t *ip)
{
    return xdr_getint32(in(x), ip);
}
bool_t imm_putint32(XDR *, const int32_t *)
{
    return 0;
}
bool_t imm_getint64(XDR *x, int64_t *ip)
{
    return xdr_getint64(in(x), ip);
}
bool_t imm_putint64(XDR *, const int64_t *)
{
    return 0;
}
unsigned int imm_remaining(XDR *x)
{
    return xdr_remaining(in(x));
}
unsigned int imm_peek(XDR *x)
{
    return xdr_inline_peek2(in(x));
}

// The table's address also identifies an immediate stream in xdrimmediate_detach_ext. The entries
// are positional and must follow the member order of struct xdr_ops.
const struct xdr_ops imm_ops = {imm_getlong,  imm_putlong,  imm_getbytes, imm_putbytes,  imm_getpostn,
                                imm_setpostn, imm_inline,   imm_destroy,  imm_control,   imm_getint32,
                                imm_putint32, imm_getint64, imm_putint64, imm_remaining, imm_peek};

} // namespace

XDR **immediate_retrieve(uint32_t rsid, struct mm_handle *h, XDR **out)
{
    Irs_established = 0;
    noimmediate_once();
    if (!Recv_immediate) {
        if (KP_DEBUG_ON(3)) debugprintf("skipping attempt to use immediate recovers\n");
        return nullptr;
    }
    if (h == nullptr || out == nullptr) return nullptr;
    // Memory can be shared only within one host, so a daemon elsewhere is refused before any call
    // is made; a null host counts as this one.
    if (h->host != nullptr && !is_myname(h->host)) return nullptr;
    if (h->clnt == nullptr) {
        errinfo *e = mm_init(h, 1);
        if (e != nullptr) {
            err_free(e);
            return nullptr;
        }
    }
    MM_IREC_SETUP_args a = {rsid, ISAVE_PROTOCOL_VERSION};
    ichunk_setup_results r;
    memset(&r, 0, sizeof r);
    if (clntmm_irec_setup_5(&a, h->clnt, &r) == nullptr) return nullptr;
    // The answer is used only to learn whether a chunk file is on offer. The mapping is made later
    // by fill, from the set-up record in the reply stream.
    bool offered = r.shm_name != nullptr && r.shm_name[0] != '\0' && r.size != 0;
    __krzm_xdr_free(mmdbxdr::thunk<ichunk_setup_results, xdr_ichunk_setup_results>, &r);
    if (!offered) return nullptr;
    MM_IRETRIEVE_args ra = {rsid};
    mmretrieve_reply rr = {nullptr};
    if (clntmm_iretrieve_5(&ra, h->clnt, &rr) == nullptr || rr.xdrs == nullptr) return nullptr;
    Irs_established = 1;
    *out = rr.xdrs;
    return out;
}

XDR *xdrimmediate_create(XDR *reply)
{
    if (reply == nullptr) return nullptr;
    if (reply->x_op != XDR_DECODE) return reply;
    irec_state *st = static_cast<irec_state *>(calloc(1, sizeof(irec_state)));
    if (st == nullptr) return nullptr;
    st->slot = -1;
    st->reply = reply;
    if (!xdrfr_create(&st->inner, fill, nullptr, 0)) {
        free(st);
        return nullptr;
    }
    st->inner.x_op = XDR_DECODE;
    // fill receives only the inner stream and finds the state through x_public; the outer stream's
    // calls find it through x_private.
    st->inner.x_public = st;
    st->outer.x_op = XDR_DECODE;
    st->outer.x_ops = &imm_ops;
    st->outer.x_private = st;
    return &st->outer;
}

void xdrimmediate_detach_ext(XDR *xdrs, struct dfa_ssdf_opener *opener)
{
    if (xdrs == nullptr) return;
    if (xdrs->x_ops != &imm_ops) {
        xdrdfr_detach(xdrs, opener);
        return;
    }
    end_stream(state(xdrs));
}

void xdrimmediate_detach(XDR *xdrs)
{
    xdrimmediate_detach_ext(xdrs, nullptr);
}

void set_immediate_recover(int on)
{
    Recv_immediate = on;
}

int is_immediate_recover_enabled(void)
{
    return Recv_immediate;
}
