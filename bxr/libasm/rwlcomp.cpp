/*
** The RWL codec: byte-coded and bit-coded forms both ways, the adaptive code
** tables, and the "rwlcompasm" wrapper and unwrapper over the thread's state.
*/
#include "bxr/libasm/rwlcomp.h"

#include "bxr/libasm/asm_t.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <algorithm>
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

/* Length and distance slots: extra-bit counts, and bases summed from them. */
struct slots {
    // Slot s covers the values from base[s] up to base[s] + 2^bits[s] - 1. The coder sends the
    // slot as a symbol and the offset from the base as raw extra bits, so coder and decoder must
    // share these tables exactly.
    uint32_t lbits[RWL_LENGTH_SLOTS], lbase[RWL_LENGTH_SLOTS];
    uint32_t dbits[RWL_DIST_SYMBOLS], dbase[RWL_DIST_SYMBOLS];
    uint8_t lsmall[1024], dsmall[1024]; /* slot of each value below 1024 */
    slots()
    {
        // The length runs must add up to RWL_LENGTH_SLOTS: 10 + 11 + 8 + 11 + 10 = 50. One slot
        // too many would write past lbits.
        uint32_t n = 0;
        auto lput = [&](uint32_t bits, int count) {
            while (count-- > 0)
                lbits[n++] = bits;
        };
        lput(0, 10);
        lput(1, 11);
        for (uint32_t b = 2; b <= 9; b++)
            lput(b, 1);
        lput(10, 11);
        for (uint32_t b : {11, 12, 13, 14, 15, 15, 16, 17, 20, 28})
            lput(b, 1);
        // The distance runs must add up to RWL_DIST_SYMBOLS in the same way: 10 + 20 + 20 + 80 + 5
        // + 3 + 1 + 1 + 20 + 3 + 7 = 170.
        n = 0;
        auto dput = [&](uint32_t bits, int count) {
            while (count-- > 0)
                dbits[n++] = bits;
        };
        dput(0, 10);
        dput(1, 20);
        dput(2, 20);
        for (uint32_t b = 3; b <= 10; b++)
            dput(b, 10);
        dput(11, 5);
        dput(12, 3);
        dput(13, 1);
        dput(14, 1);
        for (uint32_t b = 15; b <= 18; b++)
            dput(b, 5);
        dput(19, 3);
        for (uint32_t b : {20, 21, 22, 23, 24, 25, 28})
            dput(b, 1);
        // Summing the sizes leaves no gaps or overlaps. Length slots 0 to 9 stand for themselves,
        // slots 10 to 20 hold two values each from 10 on, and slot 21 (2 bits) therefore starts at
        // 10 + 11 * 2 = 32.
        lbase[0] = dbase[0] = 0;
        for (int s = 1; s < RWL_LENGTH_SLOTS; s++)
            lbase[s] = lbase[s - 1] + (1u << lbits[s - 1]);
        for (int s = 1; s < RWL_DIST_SYMBOLS; s++)
            dbase[s] = dbase[s - 1] + (1u << dbits[s - 1]);
        // ls and ds only move forward as v grows, so one pass fills both lookup tables.
        for (uint32_t v = 0, ls = 0, ds = 0; v < 1024; v++) {
            while (ls + 1 < RWL_LENGTH_SLOTS && lbase[ls + 1] <= v)
                ls++;
            while (ds + 1 < RWL_DIST_SYMBOLS && dbase[ds + 1] <= v)
                ds++;
            lsmall[v] = (uint8_t)ls;
            dsmall[v] = (uint8_t)ds;
        }
    }
};

const slots &Slots()
{
    // A function-local static is built once, on the first call, even when several threads arrive
    // together; later calls only read it.
    static const slots s;
    return s;
}

/* The last slot whose base does not exceed v. */
uint32_t slot_of(uint32_t v, const uint32_t *base, uint32_t count, const uint8_t *small)
{
    // small covers values below 1024. Above that a binary search runs, with mid rounded up: with
    // hi = lo + 1, a mid rounded down would equal lo and the loop would never end.
    if (v < 1024) return small[v];
    uint32_t lo = 0, hi = count - 1;
    while (lo < hi) {
        uint32_t mid = (lo + hi + 1) / 2;
        if (base[mid] <= v)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// Sets starting weights only; codes and decode stay zero until table_build runs, so no symbol may
// be coded before that.
void table_init(rwlcomp_table *t, uint32_t n)
{
    memset(t, 0, sizeof *t);
    t->n = n;
    t->increment = 1;
    for (uint32_t i = 0; i < n; i++)
        t->weight[i] = RWL_WEIGHT_START;
}

/* Builds the tree, codes and decode table from the current weights. */
void table_build(rwlcomp_table *t)
{
    // Huffman construction from two queues: the leaves sorted by weight, and the internal nodes,
    // which come into being in rising weight order. Internal nodes are numbered n + 2 to 2n, the
    // root being 2n; numbers below n are symbols.
    const uint32_t n = t->n;
    uint16_t order[RWL_LL_SYMBOLS];
    for (uint32_t i = 0; i < n; i++)
        order[i] = (uint16_t)i;
    // Equal weights must keep symbol order. The codes are never transmitted, so both sides have to
    // break ties identically to build the same tree.
    std::stable_sort(order, order + n, [t](uint16_t a, uint16_t b) { return t->weight[a] < t->weight[b]; });
    // Nodes not yet made weigh 0x1000000, more than all real weights together (307 * 20001 is
    // about 6.1 million), and leaves past the end weigh more still. The comparisons below thus
    // never pick a missing entry while a real one is left.
    uint32_t nodew[2 * RWL_LL_SYMBOLS + 3];
    for (uint32_t &w : nodew)
        w = 0x1000000u;
    auto leafw = [&](uint32_t j) -> uint32_t {
        if (j < n) return t->weight[order[j]];
        return j == n ? 0x10000001u : 0x10000002u;
    };
    uint32_t j = 0, i = n + 2;
    for (uint32_t k = n + 2; k <= 2 * n; k++) {
        uint32_t c0, c1, w;
        // Takes the two lightest items: two leaves, two nodes, or one of each. Both comparisons
        // are strict, so ties fall to the mixed case; changing that would change the codes and
        // make existing streams unreadable.
        if (leafw(j + 1) < nodew[i]) {
            c0 = order[j];
            c1 = order[j + 1];
            w = leafw(j) + leafw(j + 1);
            j += 2;
        } else if (nodew[i + 1] < leafw(j)) {
            c0 = i;
            c1 = i + 1;
            w = nodew[i] + nodew[i + 1];
            i += 2;
        } else {
            c0 = order[j];
            c1 = i;
            w = leafw(j) + nodew[i];
            j += 1;
            i += 1;
        }
        t->child0[k] = (uint16_t)c0;
        t->child1[k] = (uint16_t)c1;
        nodew[k] = w;
    }
    /* codes: depth-first from the root */
    struct item {
        uint16_t node;
        uint8_t depth;
        uint32_t code;
    } stack[2 * RWL_LL_SYMBOLS + 2];
    int sp = 0;
    // An explicit stack replaces recursion. The bit chosen at depth d lands in bit d of the code,
    // so the first branch from the root is the first bit in the stream.
    stack[sp++] = {(uint16_t)(2 * n), 0, 0};
    while (sp > 0) {
        item it = stack[--sp];
        if (it.node < n) {
            t->code[it.node] = it.code;
            t->codelen[it.node] = it.depth;
            continue;
        }
        // Shifting a 32-bit value by 32 or more is undefined, hence the guard.
        uint32_t bit = it.depth < 32 ? 1u << it.depth : 0;
        stack[sp++] = {t->child0[it.node], (uint8_t)(it.depth + 1), it.code};
        stack[sp++] = {t->child1[it.node], (uint8_t)(it.depth + 1), it.code | bit};
    }
    for (uint32_t s = 0; s < n; s++) {
        uint32_t b = t->codelen[s];
        // A code of up to 7 bits fills each entry whose low b bits equal it, with the unused bit
        // count as tag. A 3-bit code gets tag 5 in 32 entries, and decode_symbol then advances 8 -
        // 5 = 3 bits.
        if (b <= 7) {
            for (uint32_t idx = t->code[s]; idx < 256; idx += 1u << b)
                t->decode[idx] = (uint16_t)(s * 32 + (8 - b));
        } else {
            // Longer codes store the node reached after 8 bits with tag 9, a value the short codes
            // can't produce. An 8-bit code ends on its own leaf, so no further bits are read for
            // it.
            uint32_t node = 2 * n;
            for (uint32_t d = 0; d < 8; d++)
                node = (t->code[s] >> d) & 1 ? t->child1[node] : t->child0[node];
            t->decode[t->code[s] & 0xff] = (uint16_t)(node * 32 + 9);
        }
    }
}

/* Weights fall to a quarter (6 at the least) after the tree was rebuilt from them. */
void table_rebuild_if_due(rwlcomp_table *t)
{
    // Coder and decoder must call this at the same point, before each literal or match; a rebuild
    // at a different symbol would leave them with different codes. The new tree uses the full
    // weights, and the reduced ones first count in the next rebuild.
    if (!t->rebuild) return;
    table_build(t);
    for (uint32_t i = 0; i < t->n; i++) {
        uint32_t w = t->weight[i] / 4u;
        t->weight[i] = (uint16_t)(w <= 5 ? 6 : w);
    }
    t->rebuild = 0;
}

// Counts one use of s. While a rebuild is pending the weights stay frozen, so none goes beyond
// RWL_WEIGHT_LIMIT + 1, which fits 16 bits.
void adapt(rwlcomp_table *t, uint32_t s)
{
    if (t->rebuild) return;
    t->weight[s] = (uint16_t)(t->weight[s] + t->increment);
    if (t->weight[s] > RWL_WEIGHT_LIMIT) t->rebuild = 1;
}

// Unlike table_rebuild_if_due, drops everything learned and returns to equal weights, also
// cancelling a pending rebuild.
void table_reset(rwlcomp_table *t)
{
    for (uint32_t i = 0; i < t->n; i++)
        t->weight[i] = RWL_WEIGHT_START;
    t->rebuild = 0;
    table_build(t);
}

// Changes the window geometry but not the buffer: the caller must make sure that window holds 2^e
// bytes.
void set_exponent(rwlcomp_state *s, uint32_t e)
{
    s->exponent = e;
    s->size = 1u << e;
    s->mask = s->size - 1;
    // A match entry packs a check byte above an e-bit position in 32 bits. With e = 16 all 8 bits
    // of the byte fit; with e = 26 only 6 do, giving a checkmask of 0x3f.
    uint32_t check = std::min<uint32_t>(8, 32 - e);
    s->checkmask = (1u << check) - 1;
}

// Restores the state a stream starts from. The window bytes stay, but filled = 0 makes decode_bits
// refuse any distance into them. The match table is not cleared; full_reset does that.
void reset(rwlcomp_state *s)
{
    table_reset(&s->ll);
    table_reset(&s->dist);
    s->wpos = 0;
    s->filled = 0;
}

// The same memory serves either coder, so it takes the larger need: 2^e bytes for the 32-bit table
// (65536 for e = 16) against 16384 for the byte coder's 16-bit entries.
size_t match_bytes(uint32_t creation_exponent, int hashed)
{
    size_t enc = hashed ? ((size_t)4 << (creation_exponent - 2)) : 0;
    return std::max<size_t>(enc, RWL_BYTE_TABLE * 2);
}

void full_reset(rwlcomp_state *s)
{
    reset(s);
    // All ones is the empty mark that rwlcomp_bitcode looks for. Positions left from an earlier
    // stream would point at window bytes the decoder of the new stream doesn't have.
    if (s->hashed) memset(s->match, 0xff, (size_t)4 * (s->hashmask + 1));
}

/* ---- bit access ---- */

bool put_bits(rwlcomp_bits *b, uint32_t v, uint32_t n)
{
    // The room check comes first, so a refused value leaves no partial bits. n may be at most 32.
    if (b->pos + n > b->capacity) return false;
    uint64_t p = b->pos;
    while (n > 0) {
        uint32_t sh = (uint32_t)(p & 7), take = std::min<uint32_t>(8 - sh, n);
        // Bits are ORed in, so the buffer must be zero from pos on. With pos = 6 and n = 5, two
        // bits go to the top of the first byte and three to the bottom of the next.
        b->bytes[p >> 3] |= (uint8_t)((v & ((1u << take) - 1)) << sh);
        v = take < 32 ? v >> take : 0;
        n -= take;
        p += take;
    }
    b->pos = p;
    return true;
}

/* A reader that sees zero bits past the coded bytes. */
struct reader {
    const uint8_t *bytes;
    uint64_t nbytes;
    uint64_t pos;
    uint32_t peek(uint32_t n) const
    {
        // Five bytes are gathered because 32 bits starting at bit 7 of a byte span 39 bits.
        uint64_t v = 0;
        uint64_t first = pos >> 3;
        for (uint32_t k = 0; k < 5; k++)
            if (first + k < nbytes) v |= (uint64_t)bytes[first + k] << (8 * k);
        v >>= (pos & 7);
        return (uint32_t)(v & ((n >= 32) ? 0xffffffffu : ((1u << n) - 1)));
    }
    // Advances even past the end of the input; decode_bits catches that afterwards by comparing
    // pos with the stream's bit count.
    uint32_t get(uint32_t n)
    {
        uint32_t v = peek(n);
        pos += n;
        return v;
    }
};

// Looks up the next 8 bits, and only for codes of 8 bits or more moves on through the tree bit by
// bit. Weights are left alone: the caller must call adapt, as put_symbol does on the coding side.
uint32_t decode_symbol(const rwlcomp_table *t, reader &r)
{
    uint16_t entry = t->decode[r.peek(8)];
    uint32_t tag = entry & 31u, node = entry >> 5;
    if (tag != 9) {
        r.pos += 8 - tag;
        return node;
    }
    r.pos += 8;
    while (node >= t->n)
        node = r.get(1) ? t->child1[node] : t->child0[node];
    return node;
}

bool put_symbol(rwlcomp_bits *b, rwlcomp_table *t, uint32_t s)
{
    // The symbol goes out under the current code before its weight changes, the same order the
    // decoder follows.
    bool ok = put_bits(b, t->code[s], t->codelen[s]);
    adapt(t, s);
    return ok;
}

/* ---- byte-coded form ---- */

/*
** One chunk of the byte coder: its output size, or -1. before is what the
** coded output held ahead of this chunk (the form word included), which the
** incompressibility test counts as output.
*/
int64_t code_chunk(uint16_t *tab, const uint8_t *src, uint32_t end, uint8_t *out, uint32_t room,
                   uint32_t before, uint32_t checkpoint, uint32_t threshold)
{
    // p is the read position, q the start of the literals not yet written, o the output size.
    // Every write is preceded by a room check that keeps o below room, so room - o can't wrap.
    uint32_t p = 0, q = 0, o = 0;
    bool tested = false;
    auto flush = [&](uint32_t count) -> bool {
        if (count == 0) return true;
        if (room - o <= count + 4) return false;
        // Runs of 1 to 31 literals take one head byte, 0xC1 to 0xDF; longer ones take 0xE0 and a
        // 16-bit count, which is enough because a chunk has at most 65000 bytes.
        if (count <= 31) {
            out[o++] = (uint8_t)(0xC0 | count);
        } else {
            out[o++] = 0xE0;
            out[o++] = (uint8_t)(count >> 8);
            out[o++] = (uint8_t)count;
        }
        memcpy(out + o, src + q, count);
        o += count;
        return true;
    };
    while (p < end) {
        uint32_t h = 0;
        // The hash reads four bytes, so the last four positions of a chunk all use entry 0 instead
        // of reading past the end.
        if (p + 4 < end)
            h = (src[p] + 257u * src[p + 1] + 17u * src[p + 2] + 97u * src[p + 3]) & (RWL_BYTE_TABLE - 1);
        uint32_t c = tab[h];
        tab[h] = (uint16_t)p;
        uint32_t len = 0;
        // tab may still hold positions of an earlier chunk or call. That does no harm: a candidate
        // must lie before p, and the bytes themselves are compared, so a stale entry only costs a
        // missed match.
        if (c < p) {
            uint32_t most = std::min<uint32_t>(1023, end - p);
            while (len < most && src[c + len] == src[p + len])
                len++;
        }
        if (len < 4) {
            // The shrink test runs once, when p first passes checkpoint. Literals still waiting to
            // be flushed count as output, since they will be written out in full.
            p++;
            if (!tested && p > checkpoint) {
                tested = true;
                if (before + o + (p - 1 - q) > threshold) return -1;
            }
            continue;
        }
        if (!flush(p - q)) return -1;
        if (room - o <= 4) return -1;
        uint32_t d = p - c;
        // Three match forms, told apart by the first byte: below 0x80, 0x80 to 0xBF, and from
        // 0xF0. A distance of 300 with length 6 gives 300 & 0x7f = 0x2C, then 2 << 3 | 2 = 0x12;
        // decode_bytes turns that back into 44 + 2 * 128 = 300 and 2 + 4 = 6.
        if (len <= 10 && d <= 4095) {
            out[o++] = (uint8_t)(d & 0x7f);
            out[o++] = (uint8_t)(((d >> 7) & 0x1f) << 3 | (len - 4));
        } else if (len <= 255 && d <= 16383) {
            out[o++] = (uint8_t)(0x80 | (d & 0x3f));
            out[o++] = (uint8_t)(d >> 6);
            out[o++] = (uint8_t)len;
        } else {
            out[o++] = (uint8_t)(0xF0 | ((len >> 8) & 0x0f));
            out[o++] = (uint8_t)len;
            out[o++] = (uint8_t)(d >> 8);
            out[o++] = (uint8_t)d;
        }
        // Positions inside the match are not entered into tab, which saves time at the cost of
        // some later matches.
        p += len;
        q = p;
        if (!tested && p > checkpoint) {
            tested = true;
            if (before + o > threshold) return -1;
        }
    }
    if (!flush(p - q)) return -1;
    return o;
}

int compress_bytes(rwlcomp_state *s, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t room,
                   uint32_t *coded, uint32_t checkpoint, uint32_t threshold)
{
    // Leaves space for the form word and for padding to a multiple of 4. With room = 103 this is
    // 104 - 8 = 96, so at most 4 + 96 = 100 bytes are written. room must be at least 8, which
    // rwlcomp_compress checks.
    uint32_t croom = (uint32_t)((((uint64_t)room + 3) & ~(uint64_t)3) - 8);
    uint8_t *dst = out + 4;
    uint32_t n = 0;
    uint16_t *tab = (uint16_t *)s->match;
    // Input shorter than one chunk is tested once p passes threshold; checkpoint is used only for
    // longer input.
    if (len < RWL_CHUNK) {
        int64_t r = code_chunk(tab, data, len, dst, croom, 4, threshold, threshold);
        if (r < 0) return -1;
        n = (uint32_t)r;
    } else {
        // Each chunk is coded on its own with positions from 0, so that they fit tab's 16 bits.
        // checkpoint is made relative to the chunk: 100000 is out of reach in the first, 35000 in
        // the second, and wraps to a huge value in the third, so no test runs there.
        for (uint32_t at = 0, k = 0; at < len; at += RWL_CHUNK, k++) {
            uint32_t part = std::min<uint32_t>(RWL_CHUNK, len - at);
            int64_t r = code_chunk(tab, data + at, part, dst + n, croom - n, 4 + n,
                                   checkpoint - RWL_CHUNK * k, threshold - RWL_CHUNK * k);
            if (r < 0) return -1;
            n += (uint32_t)r;
        }
    }
    // The top bit marks the byte-coded form for rwlcomp_decompress. The word holds the unpadded
    // length, while coded includes the padding.
    uint32_t word = 0x80000000u + n;
    for (int k = 0; k < 4; k++)
        out[k] = (uint8_t)(word >> (8 * k));
    uint32_t padded = (n + 3) & ~3u;
    memset(dst + n, 0, padded - n);
    *coded = 4 + padded;
    return 0;
}

int decode_bytes(const uint8_t *in, uint32_t n, uint8_t *out, uint32_t room, uint32_t *decoded)
{
    // Output of a chunk or more is decoded in steps of exactly RWL_CHUNK bytes, matching the
    // coder, whose runs and matches never cross a chunk end. A token that would cross one is
    // refused as damaged.
    const bool chunked = room >= RWL_CHUNK;
    uint32_t ip = 0, o = 0, left = room;
    do {
        uint32_t croom = chunked ? std::min<uint32_t>(RWL_CHUNK, left) : room;
        uint32_t start = o;
        while (ip < n && !(chunked && o - start == RWL_CHUNK)) {
            uint32_t b0 = in[ip], used = o - start;
            if (b0 >= 0xC0 && b0 < 0xF0) {
                uint32_t count, head = b0 < 0xE0 ? 1 : 3;
                // The head must be complete before the count bytes are read, and the count is then
                // checked against both remaining output and remaining input.
                if (head > n - ip) return -1;
                count = b0 < 0xE0 ? (b0 & 0x1f) : ((uint32_t)in[ip + 1] << 8 | in[ip + 2]);
                if (count > croom - used || count > n - ip - head) return -1;
                memcpy(out + o, in + ip + head, count);
                ip += head + count;
                o += count;
                continue;
            }
            uint32_t d, len, size = b0 < 0x80 ? 2 : b0 < 0xC0 ? 3 : 4;
            if (size > n - ip) return -1;
            const uint8_t *t = in + ip;
            if (b0 < 0x80) {
                d = (t[0] & 0x7fu) | (uint32_t)(t[1] >> 3) << 7;
                len = (t[1] & 7u) + 4;
            } else if (b0 < 0xC0) {
                d = (t[0] & 0x3fu) | (uint32_t)t[1] << 6;
                len = t[2];
            } else {
                len = (t[0] & 0x0fu) << 8 | t[1];
                d = (uint32_t)t[2] << 8 | t[3];
            }
            /* a distance of 0 or one reaching before the output has no source */
            if (len > croom - used || d == 0 || d > o) return -1;
            // Copies byte by byte because source and target may overlap: distance 1 with length 5
            // repeats the last byte five times, which memcpy can't do.
            for (uint32_t k = 0; k < len; k++, o++)
                out[o] = out[o - d];
            ip += size;
        }
        if (!chunked) break;
        left -= croom;
    } while (ip < n);
    *decoded = o;
    return 0;
}

/* ---- bit-coded form ---- */

uint32_t hash5(const rwlcomp_state *s, const uint8_t *data, uint32_t len, uint32_t i)
{
    // Positions past the end count as zero bytes, so the last four positions can be hashed too. A
    // hash hit is only a hint; the coder compares the real bytes.
    uint32_t h = 0;
    for (uint32_t k = 0; k < 5; k++)
        h ^= s->hash[k][i + k < len ? data[i + k] : 0];
    return h & s->hashmask;
}

int decode_bits(rwlcomp_state *s, const uint8_t *in, uint32_t nbytes, uint32_t total, uint8_t *out,
                uint32_t room, uint32_t *decoded)
{
    const slots &sl = Slots();
    reader r = {in, nbytes, 0};
    // The stream opens with the window exponent, sent as an ordinary literal/length symbol and
    // counted in the weights like one, since the coder does the same.
    uint32_t e = decode_symbol(&s->ll, r);
    adapt(&s->ll, e);
    if (e != s->exponent) {
        if (s->wpos != 0 || e > RWL_MAX_EXPONENT) return -1;
        // The new window is allocated before the old one is freed, so running out of memory leaves
        // the state usable. A smaller exponent keeps the larger buffer.
        if (e > s->allocated) {
            uint8_t *w = (uint8_t *)malloc((size_t)1 << e);
            if (w == nullptr) return -1;
            free(s->window);
            s->window = w;
            s->allocated = e;
        }
        set_exponent(s, e);
    }
    uint32_t o = 0;
    while (r.pos < total) {
        table_rebuild_if_due(&s->ll);
        table_rebuild_if_due(&s->dist);
        uint32_t sym = decode_symbol(&s->ll, r);
        adapt(&s->ll, sym);
        if (sym < 256) {
            if (o >= room) return -1;
            out[o++] = (uint8_t)sym;
            s->window[s->wpos] = (uint8_t)sym;
            s->wpos = (s->wpos + 1) & s->mask;
            s->filled++;
            continue;
        }
        uint32_t slot = sym - 256;
        // The alphabet has 307 symbols but only 256 + 50 have a meaning; symbol 306 has a code and
        // is refused here.
        if (slot >= RWL_LENGTH_SLOTS) return -1;
        uint64_t len = (uint64_t)sl.lbase[slot] + r.get(sl.lbits[slot]);
        uint32_t t = decode_symbol(&s->dist, r);
        adapt(&s->dist, t);
        uint64_t dist = (uint64_t)sl.dbase[t] + r.get(sl.dbits[t]);
        if (len > room - o) return -1;
        /* the source must lie in what this stream put into the window */
        if (dist == 0 || dist > s->filled || dist > s->size) return -1;
        uint32_t from = (uint32_t)((s->wpos - dist) & s->mask);
        // Each byte goes to the output and the window at once, so a match longer than its distance
        // reads bytes it has just written.
        for (uint64_t k = 0; k < len; k++) {
            uint8_t v = s->window[from];
            from = (from + 1) & s->mask;
            out[o++] = v;
            s->window[s->wpos] = v;
            s->wpos = (s->wpos + 1) & s->mask;
        }
        s->filled += len;
    }
    // The last token must end exactly on the stream's bit count; one that ran past it was read
    // partly from beyond the stream.
    if (r.pos != total) return -1;
    *decoded = o;
    return 0;
}

} // namespace

/* ---- state ---- */

int rwlcomp_create(rwlcomp_state *s, int type, int hashed)
{
    // Zeroing first lets the failure path call rwlcomp_release when only one of the two
    // allocations succeeded.
    memset(s, 0, sizeof *s);
    uint32_t e;
    switch (type) {
    case RWL_FORM_BYTES:
    case RWL_FORM_BITS:
        e = 16;
        break;
    case RWL_TYPE_BITS20:
        e = 20;
        break;
    case RWL_TYPE_BITS26:
        e = 26;
        break;
    default:
        return -1;
    }
    s->type = type;
    s->form = RWL_FORM_BYTES;
    s->reset_switch = 1;
    set_exponent(s, e);
    s->allocated = e;
    s->window = (uint8_t *)malloc((size_t)1 << e);
    size_t mb = match_bytes(e, hashed);
    s->match = malloc(mb);
    if (s->window == nullptr || s->match == nullptr) {
        rwlcomp_release(s);
        return -1;
    }
    memset(s->match, 0xff, mb);
    s->hashed = hashed != 0;
    s->hashmask = hashed ? (1u << (e - 2)) - 1 : 0;
    table_init(&s->ll, RWL_LL_SYMBOLS);
    table_init(&s->dist, RWL_DIST_SYMBOLS);
    table_build(&s->ll);
    table_build(&s->dist);
    // Fixed pseudo-random tables, the same in every state. Only the coder uses them, but they
    // decide which matches it finds, so changing the constants or the order of draws changes its
    // output.
    uint32_t x = 3123;
    auto draw = [&x]() -> uint32_t {
        x = x * 77941757u - 1257966803u;
        return x % 256u;
    };
    for (uint32_t i = 0; i < 256; i++)
        for (int k = 0; k < 5; k++) {
            uint32_t a = draw(), b = draw(), c = draw();
            s->hash[k][i] = i + (a << 8) + (b << 16) + (c << 24);
        }
    for (uint32_t i = 0; i < 256; i++)
        for (int k = 0; k < 5; k++) {
            // A forward shuffle: j lies between i and 255. The low byte of each entry was its
            // index, so the low bytes of a table stay a permutation, and changing a single one of
            // the five bytes always changes the hash.
            uint32_t j = i + draw() % (256 - i);
            std::swap(s->hash[k][i], s->hash[k][j]);
        }
    return 0;
}

void rwlcomp_release(rwlcomp_state *s)
{
    if (s == nullptr) return;
    // Frees the buffers, not s itself. The cleared pointers make a second release harmless.
    free(s->window);
    free(s->match);
    s->window = nullptr;
    s->match = nullptr;
}

int rwlcomp_form(const rwlcomp_state *s)
{
    return s->form;
}

int rwlcomp_reset_unless_bytes(rwlcomp_state *s)
{
    if (s->form != RWL_FORM_BYTES) full_reset(s);
    return 0;
}

int rwlcomp_compress(rwlcomp_state *s, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t room,
                     uint32_t *coded, uint32_t checkpoint, uint32_t threshold)
{
    // Set even when the call fails. It also tells the next rwlcomp_decompress whether the code
    // tables may have been used and need a reset.
    s->form = s->type;
    if (room < 8 || len < 8) return -1;
    if (s->type == RWL_FORM_BYTES)
        return compress_bytes(s, data, len, out, room, coded, checkpoint, threshold);
    if (s->reset_switch) full_reset(s);
    /* The words are zeroed only inside room, which need not be a multiple of 4. */
    rwlcomp_bits b;
    rwlbits_setup(&b, out + 4, 8 * (uint64_t)(room & ~3u) - 32);
    // put_bits only ORs, so the target must be zero beforehand.
    memset(out + 4, 0, (room & ~3u) - 4);
    int r = rwlcomp_bitcode(s, data, len, &b, 0, checkpoint, threshold);
    if (r < 0) return r;
    // The form word here is the exact bit count; below 2^31 its top bit is clear, which sets it
    // apart from the byte-coded form. The coded size rounds up to whole words: 33 bits give 4 + 8
    // = 12 bytes.
    uint32_t bits = (uint32_t)b.pos;
    for (int k = 0; k < 4; k++)
        out[k] = (uint8_t)(bits >> (8 * k));
    *coded = 4 + 4 * ((bits + 31) / 32);
    return 0;
}

int rwlcomp_bitcode(rwlcomp_state *s, const uint8_t *data, uint32_t len, rwlcomp_bits *b, int level,
                    uint32_t checkpoint, uint32_t threshold)
{
    const slots &sl = Slots();
    // Higher levels trade compression for speed. m2 limits searches to every second or fourth
    // position, m3 limits which literal positions are entered, and k sets how distant a match must
    // be before its positions are entered: any distance at level 0, over a quarter of the window
    // at 1 and 2, over half from 3 on.
    uint32_t m2 = 0, m3 = 0, k = 31;
    if (level >= 1) k = 2;
    if (level >= 2) m2 = 1;
    if (level >= 3) k = 1;
    if (level >= 4) m2 = 3;
    if (level >= 5) m3 = (1u << std::min(level - 4, 31)) - 1;
    const uint32_t e = s->exponent, size = s->size, mask = s->mask;
    if (!put_symbol(b, &s->ll, e)) return RWL_NO_ROOM;
    uint32_t *mt = s->hashed ? (uint32_t *)s->match : nullptr;
    // W is the position being coded, while wpos runs ahead to the end of the loaded block. W isn't
    // wrapped, so each use masks it.
    uint32_t W = s->wpos;
    bool tested = false;
    auto enter = [&](uint32_t h, uint32_t w) { mt[h] = (uint32_t)s->window[w & mask] << e | (w & mask); };
    for (uint32_t off = 0; off < len;) {
        // Blocks are at most half the window, so loading one leaves at least half a window of
        // history to match against.
        uint32_t m = std::min<uint32_t>(len - off, size / 2);
        for (uint32_t k2 = 0; k2 < m;) {
            uint32_t part = std::min<uint32_t>(m - k2, size - s->wpos);
            memcpy(s->window + s->wpos, data + off + k2, part);
            s->wpos = (s->wpos + part) & mask;
            k2 += part;
        }
        s->filled += m;
        for (uint32_t d = 0; d < m;) {
            table_rebuild_if_due(&s->ll);
            table_rebuild_if_due(&s->dist);
            const uint32_t i = off + d;
            const uint8_t byte = data[i];
            uint32_t h = 0, L = 0, D = 0;
            bool searched = false;
            if ((d & m2) == 0 && mt != nullptr) {
                h = hash5(s, data, len, i);
                searched = true;
                uint32_t c = mt[h];
                // The check byte rejects most false hash hits without touching the window.
                if (c != 0xffffffffu && ((c >> e) & s->checkmask) == (byte & s->checkmask)) {
                    D = (W - (c & mask)) & mask;
                    // The block's bytes not yet coded have already overwritten the oldest part of
                    // the window. With size 65536 and 1000 bytes left in the block, distances from
                    // 64536 up are refused.
                    if (D != 0 && D < size - (m - d)) {
                        uint32_t src = c & mask;
                        while (d + L < m && data[i + L] == s->window[(src + L) & mask])
                            L++;
                    }
                }
            }
            // A length of 75 falls in slot 24 (base 60, 5 bits): symbol 280, extra 15. A distance
            // of 100 falls in slot 42 (base 98, 2 bits): extra 2. decode_bits reads the four parts
            // in this same order.
            if (L >= 6) {
                uint32_t ls = slot_of(L, sl.lbase, RWL_LENGTH_SLOTS, sl.lsmall);
                uint32_t ds = slot_of(D, sl.dbase, RWL_DIST_SYMBOLS, sl.dsmall);
                if (!put_symbol(b, &s->ll, 256 + ls) || !put_bits(b, L - sl.lbase[ls], sl.lbits[ls]) ||
                    !put_symbol(b, &s->dist, ds) || !put_bits(b, D - sl.dbase[ds], sl.dbits[ds]))
                    return RWL_NO_ROOM;
                if (D > (size >> k))
                    for (uint32_t t = 0; t < L; t++)
                        enter(t == 0 ? h : hash5(s, data, len, i + t), W + t);
                W += L;
                d += L;
                continue;
            }
            if (!put_symbol(b, &s->ll, byte)) return RWL_NO_ROOM;
            if ((W & m3) == 0 && mt != nullptr) enter(searched ? h : hash5(s, data, len, i), W);
            W += 1;
            d += 1;
            // The shrink test is made once, at the first literal past checkpoint; matches skip it
            // through the continue above.
            if (!tested && off + d > checkpoint) {
                tested = true;
                if ((b->pos + 7) / 8 > threshold) return RWL_NOT_WORTH;
            }
            // At least 1000 bits must remain after each literal, so a small buffer is refused even
            // if the stream might just have fitted.
            if (b->pos + 999 >= b->capacity) return RWL_NO_ROOM;
        }
        off += m;
    }
    return 0;
}

int rwlcomp_decompress(rwlcomp_state *s, const uint8_t *coded, uint32_t codedlen, uint8_t *out, uint32_t room,
                       uint32_t *decoded)
{
    if (codedlen < 4) return -1;
    uint32_t word =
        (uint32_t)coded[0] | (uint32_t)coded[1] << 8 | (uint32_t)coded[2] << 16 | (uint32_t)coded[3] << 24;
    // After a bit-coded stream or a bit-coded compression the tables and window hold old data, so
    // they go back to the start. A byte-coded stream uses neither, which is why the reset further
    // down runs when the form changes from bytes to bits.
    if (s->form != RWL_FORM_BYTES) reset(s);
    const uint8_t *body = coded + 4;
    uint32_t have = codedlen - 4;
    if (word & 0x80000000u) {
        s->form = RWL_FORM_BYTES;
        uint32_t n = word - 0x80000000u;
        // Checking the claimed size against the bytes present keeps the decoders inside coded.
        // Padding after the n bytes is ignored.
        if (n > have) return -1;
        return decode_bytes(body, n, out, room, decoded);
    }
    if (s->form == RWL_FORM_BYTES) {
        reset(s);
        s->form = RWL_FORM_BITS;
    }
    if ((uint64_t)word > 8 * (uint64_t)have) return -1;
    return decode_bits(s, body, have, word, out, room, decoded);
}

/* ---- bit buffers ---- */

int rwlbits_alloc(rwlcomp_bits *b, uint64_t capacity, int clear_all)
{
    size_t words = (size_t)((capacity + 31) / 32);
    // The extra 4 bytes keep the request above zero even for a capacity of 0, so a null result
    // means failure.
    b->bytes = (uint8_t *)malloc(words * 4 + 4);
    b->pos = 0;
    b->capacity = capacity;
    b->owned = 1;
    if (b->bytes == nullptr) return -1;
    // Without clear_all, words past the first four hold arbitrary data and must be zeroed before
    // put_bits writes there.
    memset(b->bytes, 0, clear_all || words <= 3 ? words * 4 : 16);
    return 0;
}

void rwlbits_setup(rwlcomp_bits *b, uint8_t *bytes, uint64_t capacity)
{
    // Takes the bytes as they are; a caller that means to write must zero them, as
    // rwlcomp_compress does.
    b->bytes = bytes;
    b->pos = 0;
    b->capacity = capacity;
    b->owned = 0;
}

void rwlbits_free(rwlcomp_bits *b)
{
    if (b->owned) free(b->bytes);
    b->bytes = nullptr;
    b->owned = 0;
}

void rwlbits_fill_ones(rwlcomp_bits *b)
{
    if (b->bytes != nullptr) memset(b->bytes, 0xff, (size_t)((b->capacity + 31) / 32) * 4);
}

/* ---- the wrapper module ---- */

rwlcomp_state *rwl_thread_state(void)
{
    asm_t *t = get_asm_t_varp();
    // The state is stored only once fully created, so a failed attempt is simply retried on the
    // next call. Wrapping and unwrapping on a thread share it, including the form left by the last
    // call.
    if (t->rwl == nullptr) {
        rwlcomp_state *s = (rwlcomp_state *)malloc(sizeof *s);
        if (s == nullptr) return nullptr;
        if (rwlcomp_create(s, RWL_FORM_BYTES, 1) != 0) {
            free(s);
            return nullptr;
        }
        t->rwl = s;
    }
    return t->rwl;
}

static void put_be32(char *p, uint32_t v)
{
    v = htonl(v);
    // memcpy because p need not be aligned for a 32-bit access.
    memcpy(p, &v, 4);
}

static uint32_t get_be32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

asdf_hdr *rwl_wrap(asdf_hdr *sect, asdf_hdr *out, asmfile *file, char **separate)
{
    (void)file;
    if (sect == nullptr || out == nullptr) return sect;
    rwlcomp_state *s = rwl_thread_state();
    if (s == nullptr) return sect;
    uint32_t len = sect->length;
    const char *src = (const char *)sect + 8;
    // separate counts only when it points to a real body; for null or the immediate marker the
    // body follows the 8-byte section header.
    bool sep = separate != nullptr && *separate != nullptr && *separate != ASDF_IMMEDIATE_BODY;
    if (sep) src = *separate;
    // For a body of 1000 bytes the quarter is 250 and the threshold 225. On entry out->length
    // gives the room for coded bytes from offset 16.
    uint32_t quarter = len / 4, coded = 0;
    if (rwlcomp_compress(s, (const uint8_t *)src, len, (uint8_t *)out + 16, out->length, &coded, quarter,
                         quarter * 9 / 10) != 0)
        return sect;
    // The original type and length go in big-endian order ahead of the coded bytes, where
    // rwl_unwrap reads them; the 8 added to the length accounts for them.
    put_be32((char *)out + 8, sect->typevers);
    put_be32((char *)out + 12, len);
    out->typevers = RWL_TYPEVERS;
    out->length = 8 + coded;
    // The body now lives in out, so the caller must no longer use the separate one. On the failure
    // return above, separate and out's header are unchanged.
    if (sep) *separate = nullptr;
    return out;
}

asdf_hdr *rwl_unwrap(asdf_hdr *sect, char *body, asdf_hdr *out, asmfile *file)
{
    rwlcomp_state *s = rwl_thread_state();
    uint32_t n = 0;
    // The order of tests matters: the length check must come before sect->length - 8, which would
    // wrap for shorter sections. out->length is the room on entry and is replaced by the inner
    // length only after decoding.
    if (sect == nullptr || body == nullptr || out == nullptr || s == nullptr || sect->length < 8 ||
        rwlcomp_decompress(s, (const uint8_t *)body + 8, sect->length - 8, (uint8_t *)out + 8, out->length,
                           &n) != 0) {
        msg_print(72251, 2, MSG_DEST_STDERR, "RWL decompression error.\n");
        asmfile_raise(file, ASMFILE_WARNING);
        return nullptr;
    }
    // Read after decoding has written to out, so body must not overlap out.
    out->typevers = get_be32(body);
    out->length = get_be32(body + 4);
    // A stream can decode without error and still be too short or too long; the length stored by
    // rwl_wrap is the final check.
    if (n != out->length) {
        char want[24], got[24];
        snprintf(want, sizeof want, "%lu", (unsigned long)out->length);
        snprintf(got, sizeof got, "%d", (int)n);
        msg_print(72252, 2, MSG_DEST_STDERR, "RWL decompression error: expected %lu bytes, got %d\n",
                  STX_KIND_LONG, want, STX_KIND_INT, got);
        asmfile_raise(file, ASMFILE_WARNING);
        return nullptr;
    }
    return out;
}
