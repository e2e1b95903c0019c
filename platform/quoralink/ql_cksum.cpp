/*
** Checksums of our appliance client library: kind 1 ("xor", byte i of a stream
** XOR-ed into byte lane i mod 4 of a 32-bit word, so that a finished checksum of
** a run combines exactly at any position) and kind 2 (CRC-32 with zlib's combine).
*/
#include "platform/quoralink/ql_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <set>

// Computes XOR and CRC-32 checksums step by step through a context, in one call over a buffer, and
// over a range read from a share. All three start from 0 and use ql_xor_update or zlib's crc32, so
// they agree on the same bytes. A context is allocated, fed with data or finished partial sums,
// read by final and then freed; final changes nothing, so feeding can go on after it. The byte
// total gives the lane of the next XOR byte, so update and combine both advance it.
struct zqp_checksum_ctx {
    uint32_t type;  /* ZQP_CKSUM_* */
    uint32_t acc;   /* running value */
    uint64_t total; /* bytes fed or combined so far */
};

namespace {

// A shift by 32 is undefined in C++, so a count that masks to 0 returns v unchanged.
uint32_t rotl32(uint32_t v, unsigned bits)
{
    bits &= 31;
    return bits ? (v << bits) | (v >> (32 - bits)) : v;
}

bool valid_type(uint32_t type)
{
    return type <= ZQP_CKSUM_CRC32;
}

/* Contexts given out and not yet freed: a second free of one is refused, not done. */
pthread_mutex_t g_ctx_lock = PTHREAD_MUTEX_INITIALIZER;
// Null until the first allocation creates it under g_ctx_lock, hence the null test in forget_ctx.
std::set<zqp_checksum_ctx_t *> *g_ctxs;

/* Takes ctx off the list of live contexts; false when it is not on it. */
bool forget_ctx(zqp_checksum_ctx_t *ctx)
{
    pthread_mutex_lock(&g_ctx_lock);
    // Lookup and removal are one step under the lock, so of two threads freeing the same context
    // just one gets true. The pointer is compared, not followed.
    bool live = g_ctxs && g_ctxs->erase(ctx) == 1;
    pthread_mutex_unlock(&g_ctx_lock);
    return live;
}

} // namespace

// pos is the stream offset of data[0]. With pos 3 and length 6, byte 0 goes to lane 3, bytes 1 to
// 4 (offsets 4 to 7) form one word, and byte 5 at offset 8 goes to lane 0. A stream may be split
// into calls anywhere, provided pos is carried on.
uint32_t ql_xor_update(uint32_t acc, uint64_t pos, const void *data, size_t length)
{
    const unsigned char *p = (const unsigned char *)data;
    size_t i = 0;
    while (i < length && (pos + i) % 4) {
        acc ^= (uint32_t)p[i] << (8 * ((pos + i) % 4));
        i++;
    }
    /* From a lane-0 position on, each little-endian 32-bit word lines up with the lanes; the
       words are XOR-ed 64 bits at a time in a counted loop the compiler widens, and folded once. */
    size_t longs = (length - i) / 8;
    uint64_t wide = 0;
    for (size_t k = 0; k < longs; k++) {
        uint64_t w;
        memcpy(&w, p + i + 8 * k, 8);
        wide ^= w;
    }
    i += longs * 8;
    // Bytes 0 and 4 of a 64-bit word share a lane, so its two halves fold together without a
    // shift.
    uint32_t words = (uint32_t)wide ^ (uint32_t)(wide >> 32);
    for (; i + 4 <= length; i += 4) {
        uint32_t w;
        memcpy(&w, p + i, 4);
        words ^= w;
    }
    // Words were loaded in machine order. XOR treats each byte apart, so one swap at the end does
    // for all of them.
    if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) words = __builtin_bswap32(words);
    acc ^= words;
    for (; i < length; i++) acc ^= (uint32_t)p[i] << (8 * ((pos + i) % 4));
    return acc;
}

// Sums the bytes from off to off + len in pieces of at most 1 MiB. A read of 0 bytes ends the loop
// with rc 0, and the sum then covers the bytes read up to there.
int ql_cksum_range(uint32_t type, ql_appliance *a, int fd, uint64_t off, uint64_t len, uint32_t *sum)
{
    *sum = 0;
    if (!valid_type(type)) return ql_fail(ZQP_ERR_INVALID, "checksum kind %u", type);
    size_t bufsize = 1 << 20;
    char *buf = (char *)malloc(bufsize);
    if (!buf) return ql_fail(ZQP_ERR_SYSCALL, "out of memory");
    uint32_t acc = 0;
    uint64_t at = 0;
    int rc = 0;
    while (at < len) {
        uint64_t n = 0;
        rc = ql_share_pread(a, fd, buf, len - at < bufsize ? len - at : bufsize, off + at, &n);
        if (rc || n == 0) break;
        // The position is at, not off + at: lanes count from the start of the range, as in
        // zqp_checksum_buf over the same bytes.
        if (type == ZQP_CKSUM_XOR) acc = ql_xor_update(acc, at, buf, (size_t)n);
        else if (type == ZQP_CKSUM_CRC32) acc = (uint32_t)crc32(acc, (const Bytef *)buf, (uInt)n);
        at += (uint64_t)n;
    }
    free(buf);
    *sum = acc;
    return rc;
}

void ql_cksum_fork(int phase)
{
    stub_fork_lock(&g_ctx_lock, phase);
}

extern "C" {

int zqp_checksum_alloc(uint32_t type, zqp_checksum_ctx_t **ctx)
{
    STUB_FN(fn, "zqp_checksum_alloc");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "type=%u", type);
    if (rc == 0 && (!ctx || !valid_type(type))) rc = ql_fail(ZQP_ERR_INVALID, "bad checksum allocation");
    if (rc == 0) {
        // The zeros from calloc are the start values of the running value and the total.
        zqp_checksum_ctx_t *c = (zqp_checksum_ctx_t *)calloc(1, sizeof(*c));
        if (!c) {
            rc = ql_fail(ZQP_ERR_SYSCALL, "out of memory");
        } else {
            c->type = type;
            pthread_mutex_lock(&g_ctx_lock);
            if (!g_ctxs) g_ctxs = new std::set<zqp_checksum_ctx_t *>;
            g_ctxs->insert(c);
            pthread_mutex_unlock(&g_ctx_lock);
        }
        *ctx = c;
    }
    return ql_finish(&call, rc);
}

int zqp_checksum_init(zqp_checksum_ctx_t *ctx, uint32_t type)
{
    STUB_FN(fn, "zqp_checksum_init");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "type=%u", type);
    if (rc == 0 && (!ctx || !valid_type(type))) rc = ql_fail(ZQP_ERR_INVALID, "bad checksum context or kind");
    if (rc == 0) {
        ctx->type = type;
        ctx->acc = 0;
        ctx->total = 0;
    }
    return ql_finish(&call, rc);
}

int zqp_checksum_update(zqp_checksum_ctx_t *ctx, const void *data, uint32_t length)
{
    STUB_FN(fn, "zqp_checksum_update");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "length=%u", length);
    if (rc == 0 && (!ctx || (!data && length))) rc = ql_fail(ZQP_ERR_INVALID, "bad checksum update");
    if (rc == 0 && length) {
        if (ctx->type == ZQP_CKSUM_XOR) ctx->acc = ql_xor_update(ctx->acc, ctx->total, data, length);
        else if (ctx->type == ZQP_CKSUM_CRC32) ctx->acc = (uint32_t)crc32(ctx->acc, (const Bytef *)data, length);
        ctx->total += length;
    }
    return ql_finish(&call, rc);
}

int zqp_checksum_final(zqp_checksum_ctx_t *ctx, uint32_t *checksum)
{
    STUB_FN(fn, "zqp_checksum_final");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "%s", "");
    if (rc == 0 && (!ctx || !checksum)) rc = ql_fail(ZQP_ERR_INVALID, "bad checksum final");
    if (rc == 0) *checksum = ctx->type == ZQP_CKSUM_NONE ? 0 : ctx->acc;
    return ql_finish(&call, rc);
}

int zqp_checksum_combine(zqp_checksum_ctx_t *ctx, uint32_t partial, uint64_t length)
{
    STUB_FN(fn, "zqp_checksum_combine");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "partial=0x%08x length=%llu", partial, (unsigned long long)length);
    if (rc == 0 && !ctx) rc = ql_fail(ZQP_ERR_INVALID, "no checksum context");
    if (rc == 0) {
        // partial was computed as if its run began in lane 0, so it is turned to the current lane.
        // With total 3, a partial of 0x000000AB turns by 24 bits into 0xAB000000, as if byte 0xAB
        // had been fed at offset 3.
        if (ctx->type == ZQP_CKSUM_XOR) ctx->acc ^= rotl32(partial, (unsigned)(8 * (ctx->total % 4)));
        else if (ctx->type == ZQP_CKSUM_CRC32) ctx->acc = (uint32_t)crc32_combine64(ctx->acc, partial, (z_off64_t)length);
        ctx->total += length;
    }
    return ql_finish(&call, rc);
}

int zqp_checksum_free(zqp_checksum_ctx_t *ctx)
{
    STUB_FN(fn, "zqp_checksum_free");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "%s", "");
    if (rc == 0 && !ctx) rc = ql_fail(ZQP_ERR_INVALID, "no checksum context");
    if (rc == 0 && !forget_ctx(ctx))
        rc = ql_fail(ZQP_ERR_INVALID, "checksum context freed already, or never allocated");
    if (rc == 0) free(ctx);
    return ql_finish(&call, rc);
}

int zqp_checksum_buf(const void *data, uint64_t length, uint32_t type, uint32_t *checksum)
{
    STUB_FN(fn, "zqp_checksum_buf");
    ql_call call;
    int rc = ql_start(&call, &fn, 0, "", "length=%llu type=%u", (unsigned long long)length, type);
    if (rc == 0 && (!checksum || (!data && length) || !valid_type(type)))
        rc = ql_fail(ZQP_ERR_INVALID, "bad checksum request");
    if (rc == 0) {
        uint32_t acc = 0;
        if (type == ZQP_CKSUM_XOR) {
            acc = ql_xor_update(0, 0, data, (size_t)length);
        } else if (type == ZQP_CKSUM_CRC32) {
            const Bytef *p = (const Bytef *)data;
            for (uint64_t at = 0; at < length;) {
                // zlib takes the length as a uInt, which can be narrower than 64 bits. A buffer of
                // 2.5 GiB goes through as 1, 1 and 0.5 GiB, linked by the running value.
                uInt n = (uInt)(length - at < (1u << 30) ? length - at : (1u << 30));
                acc = (uint32_t)crc32(acc, p + at, n);
                at += n;
            }
        }
        *checksum = acc;
    }
    return ql_finish(&call, rc);
}

} // extern "C"
