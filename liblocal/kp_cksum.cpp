/*
** The POSIX cksum checksum over buffers and descriptors, the LZRW3-A block
** compressor and decompressor of save-stream data blocks, and the decoder
** of LZW code streams (compress format) written by older producers.
*/
#include "liblocal/kp_cksum.h"

#include "liblocal/kp_alloc.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* ---- POSIX cksum checksum ---- */

typedef struct crc_table_t {
    uint32_t v[256]; /* CRC of each byte value, polynomial 0x04C11DB7, MSB first */
} crc_table_t;

static constexpr crc_table_t make_crc_table(void)
{
    crc_table_t t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t.v[i] = c;
    }
    return t;
}

static constexpr crc_table_t crc_table = make_crc_table();

#define CRC_STEP(c, b) ((c) = ((c) << 8) ^ crc_table.v[((c) >> 24) ^ (b)])

void init_posix_crc(uint32_t *state)
{
    *state = 0;
}

void update_posix_crc(uint32_t *state, const void *bytes, size_t count)
{
    const unsigned char *p = (const unsigned char *)bytes;
    uint32_t c = *state;

#define CRC_STEP4(o) CRC_STEP(c, p[o]); CRC_STEP(c, p[o + 1]); CRC_STEP(c, p[o + 2]); CRC_STEP(c, p[o + 3])
    while (count >= 32) {
        CRC_STEP4(0); CRC_STEP4(4); CRC_STEP4(8); CRC_STEP4(12);
        CRC_STEP4(16); CRC_STEP4(20); CRC_STEP4(24); CRC_STEP4(28);
        p += 32;
        count -= 32;
    }
#undef CRC_STEP4
    while (count-- > 0) CRC_STEP(c, *p++);
    *state = c;
}

void final_posix_crc(uint32_t *state, uint64_t length)
{
    uint32_t c = *state;
    for (; length != 0; length >>= 8) CRC_STEP(c, (unsigned char)(length & 0xFF));
    *state = ~c;
}

int crc(int fd, uint32_t *checksum, uint64_t *length)
{
    unsigned char buf[16384];
    uint32_t state;
    uint64_t total = 0;

    init_posix_crc(&state);
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        if (n == 0) break;
        update_posix_crc(&state, buf, (size_t)n);
        total += (uint64_t)n;
    }
    final_posix_crc(&state, total);
    if (checksum != nullptr) *checksum = state;
    if (length != nullptr) *length = total;
    return 0;
}

/* ---- LZRW3-A ---- */

#define LZ_TABLE_LENGTH 4096 /* entries of the table */
#define LZ_DEPTH 8           /* entries of one partition */
#define LZ_DEPTH_MASK (LZ_DEPTH - 1)
#define LZ_MAX_ITEM 18                /* longest copy item in source bytes */
#define LZ_GROUP_RAW (16 * LZ_MAX_ITEM) /* source bytes of one full group: 288 */
#define LZ_GROUP_CMP 34               /* output bytes of one full group: control word and 16 copies */
#define LZ_TOPWORD 0xFFFF0000u

typedef struct lz_table {
    const unsigned char *entry[LZ_TABLE_LENGTH]; /* earlier positions, by partition */
} lz_table;

/* Every entry of a fresh table points here, so a lookup never needs a null test. */
static const unsigned char lz_start_string[LZ_MAX_ITEM + 1] = "abcdefghijklmnopqr";

static lz_table make_lz_master(void)
{
    lz_table t;
    for (int i = 0; i < LZ_TABLE_LENGTH; i++) t.entry[i] = lz_start_string;
    return t;
}

/* The process-wide initial table; filled once, never changed afterwards. */
static const lz_table *lz_master(void)
{
    static const lz_table master = make_lz_master();
    return &master;
}

/* Index of the first entry of the partition of the three bytes at p. */
static inline unsigned lz_hash(const unsigned char *p)
{
    unsigned h = ((unsigned)p[0] << 8) ^ ((unsigned)p[1] << 4) ^ (unsigned)p[2];
    return (((h * 40543u) >> 4) & 511u) << 3;
}

/* Replaces the next entry of the partition at base, in turn by the shared counter. */
#define LZ_UPDATE(base, ptr)          \
    do {                              \
        (base)[cycle++] = (ptr);      \
        cycle &= LZ_DEPTH_MASK;       \
    } while (0)

long lzrw3a_compress(const void *src_v, void *dst_v, size_t src_len, size_t dst_cap)
{
    if (src_v == nullptr || dst_v == nullptr) return -1;
    if (src_len <= LZ_GROUP_CMP || dst_cap <= src_len + LZ_GROUP_CMP) return -1;

    lz_table table = *lz_master();
    const unsigned char **hash = table.entry;
    const unsigned char *src = (const unsigned char *)src_v;
    const unsigned char *p_src = src;
    unsigned char *dst = (unsigned char *)dst_v;
    unsigned char *p_dst = dst;
    unsigned char *p_dst_post = dst + src_len;

    /* Pending literals whose hash update waits for two more source bytes. */
    const unsigned char **p_h1 = nullptr;
    const unsigned char **p_h2 = nullptr;
    unsigned cycle = 0;

    /* The top half of control holds ones that run out after 16 items. */
    uint32_t control = LZ_TOPWORD;
    unsigned char *p_control = p_dst;
    p_dst += 2;

    for (;;) {
        /* At most one group's output beyond the source length before this check. */
        if (p_dst > p_dst_post) return -1;

        size_t pos = (size_t)(p_src - src);
        int unroll = 16;
        int endgame = 0;
        if (src_len < LZ_GROUP_RAW || pos > src_len - LZ_GROUP_RAW) {
            unroll = 1;
            if (pos > src_len - LZ_MAX_ITEM) {
                if (pos == src_len) break;
                endgame = 1; /* too near the end to look for a match */
            }
        }

        while (unroll-- > 0) {
            const unsigned char *p_ziv = p_src;
            const unsigned char **p_h0 = &hash[0];
            unsigned index = 0;
            unsigned bestlen = 0;
            unsigned bestpos = 0;

            if (!endgame) {
                index = lz_hash(p_src);
                p_h0 = &hash[index];
                for (unsigned d = 0; d < LZ_DEPTH && bestlen < LZ_MAX_ITEM; d++) {
                    const unsigned char *p = p_h0[d];
                    if (p_src[bestlen] != p[bestlen]) continue;
                    unsigned len = 0;
                    while (len < LZ_MAX_ITEM && p_src[len] == p[len]) len++;
                    if (len > bestlen) {
                        bestpos = d;
                        bestlen = len;
                    }
                }
            }

            if (bestlen < 3) {
                *p_dst++ = *p_src++;
                control &= 0xFFFEFFFFu;
                if (p_h2 != nullptr) LZ_UPDATE(p_h2, p_ziv - 2);
                p_h2 = p_h1;
                p_h1 = p_h0;
            } else {
                unsigned item = index + bestpos;
                *p_dst++ = (unsigned char)(((item & 0xF00) >> 4) | (bestlen - 3));
                *p_dst++ = (unsigned char)(item & 0xFF);
                p_src += bestlen;
                if (p_h1 != nullptr) {
                    if (p_h2 != nullptr) {
                        LZ_UPDATE(p_h2, p_ziv - 2);
                        p_h2 = nullptr;
                    }
                    LZ_UPDATE(p_h1, p_ziv - 1);
                    p_h1 = nullptr;
                }
                LZ_UPDATE(p_h0, p_ziv);
            }
            control >>= 1;
        }

        if ((control & LZ_TOPWORD) == 0) {
            p_control[0] = (unsigned char)(control & 0xFF);
            p_control[1] = (unsigned char)((control >> 8) & 0xFF);
            p_control = p_dst;
            p_dst += 2;
            control = LZ_TOPWORD;
        }
    }

    while (control & LZ_TOPWORD) control >>= 1;
    p_control[0] = (unsigned char)(control & 0xFF);
    p_control[1] = (unsigned char)((control >> 8) & 0xFF);
    if (p_control + 2 == p_dst) p_dst -= 2;
    return (long)(p_dst - dst);
}

long lzrw3a_decompress(const void *src_v, size_t src_len, void *dst_v, size_t dst_cap)
{
    if (src_v == nullptr || dst_v == nullptr) return -1;
    if (dst_cap < LZ_GROUP_RAW) return -1;

    lz_table table = *lz_master();
    const unsigned char **hash = table.entry;
    const unsigned char *p_src = (const unsigned char *)src_v;
    const unsigned char *p_src_post = p_src + src_len;
    unsigned char *dst = (unsigned char *)dst_v;
    unsigned char *p_dst = dst;
    /* Room for one more full group is kept free, as older writers expect. */
    size_t limit = dst_cap - LZ_GROUP_RAW;

    uint32_t control = 1; /* 1: the next item needs a new control word */
    unsigned literals = 0;
    unsigned cycle = 0;

    while (p_src != p_src_post) {
        if (control == 1) {
            if (p_src_post - p_src < 2) return -1;
            control = 0x10000u | p_src[0] | ((uint32_t)p_src[1] << 8);
            p_src += 2;
            if (p_src == p_src_post) return -1;
        }
        size_t written = (size_t)(p_dst - dst);

        if (control & 1) {
            if (p_src_post - p_src < 2) return -1;
            unsigned lenmt = p_src[0];
            unsigned index = ((lenmt & 0xF0) << 4) | p_src[1];
            p_src += 2;
            unsigned len = (lenmt & 0xF) + 3;
            if (written + len > limit) return -1;

            unsigned char *p_ziv = p_dst;
            const unsigned char *p = hash[index];
            for (unsigned i = 0; i < len; i++) *p_dst++ = *p++;

            if (literals > 0) {
                const unsigned char *r = p_ziv - literals;
                LZ_UPDATE(hash + lz_hash(r), r);
                if (literals == 2) {
                    r++;
                    LZ_UPDATE(hash + lz_hash(r), r);
                }
                literals = 0;
            }
            LZ_UPDATE(hash + (index & ~(unsigned)LZ_DEPTH_MASK), p_ziv);
        } else {
            if (written + 1 > limit) return -1;
            *p_dst++ = *p_src++;
            if (++literals == 3) {
                const unsigned char *r = p_dst - 3;
                LZ_UPDATE(hash + lz_hash(r), r);
                literals = 2;
            }
        }
        control >>= 1;
    }
    return (long)(p_dst - dst);
}

/* ---- LZW decoding ---- */

#define LZW_INIT_BITS 9
#define LZW_MAX_BITS 16
#define LZW_CLEAR 256
#define LZW_FIRST 257
#define LZW_MAXMAXCODE (1u << LZW_MAX_BITS) /* largest code at the widest width */

typedef struct lzw_state {
    uint16_t prefix[LZW_MAXMAXCODE];        /* code of the string without its last byte */
    unsigned char suffix[LZW_MAXMAXCODE];   /* last byte of the string */
    unsigned char stack[LZW_MAXMAXCODE + 1]; /* one string, built back to front */
} lzw_state;

/* Skips the rest of the group of n_bits bytes begun at group_start. */
static uint64_t lzw_skip_group(uint64_t pos, uint64_t group_start, unsigned n_bits)
{
    uint64_t group = (uint64_t)n_bits * 8;
    uint64_t used = (pos - group_start) % group;
    return used == 0 ? pos : pos + (group - used);
}

/* The n_bits-wide code at bit pos, least significant bit first. */
static unsigned lzw_read_code(const unsigned char *src, uint64_t pos, unsigned n_bits)
{
    size_t byte = (size_t)(pos >> 3);
    unsigned shift = (unsigned)(pos & 7);
    /* A code of 16 bits at a shift of up to 7 spans at most three bytes. */
    uint32_t word = src[byte];
    if (shift + n_bits > 8) word |= (uint32_t)src[byte + 1] << 8;
    if (shift + n_bits > 16) word |= (uint32_t)src[byte + 2] << 16;
    return (word >> shift) & ((1u << n_bits) - 1);
}

size_t lzw_decode(const void *src_v, size_t src_len, void *dst_v, size_t dst_cap)
{
    if (src_v == nullptr || dst_v == nullptr || src_len == 0 || dst_cap == 0) return 0;

    const unsigned char *src = (const unsigned char *)src_v;
    unsigned char *dst = (unsigned char *)dst_v;
    lzw_state *st = (lzw_state *)xmalloc(sizeof *st);
    unsigned char *stack_end = st->stack + sizeof st->stack;

    const uint64_t total_bits = (uint64_t)src_len * 8;
    uint64_t pos = 0;
    uint64_t group_start = 0;
    unsigned n_bits = LZW_INIT_BITS;
    uint32_t maxcode = (1u << n_bits) - 1;
    uint32_t free_ent = LZW_FIRST;
    int32_t oldcode = -1;
    unsigned char finchar = 0;
    size_t out = 0;

    while (out < dst_cap) {
        if (free_ent > maxcode) {
            /* The writer widened its codes only after padding out the group. */
            pos = lzw_skip_group(pos, group_start, n_bits);
            group_start = pos;
            n_bits++;
            maxcode = n_bits == LZW_MAX_BITS ? LZW_MAXMAXCODE : (1u << n_bits) - 1;
            continue;
        }
        if (pos + n_bits > total_bits) break;
        unsigned code = lzw_read_code(src, pos, n_bits);
        pos += n_bits;

        if (oldcode == -1) {
            /* The first code must be a plain byte; anything else (a clear too) ends the data. */
            if (code >= 256) break;
            oldcode = (int32_t)code;
            finchar = (unsigned char)code;
            dst[out++] = finchar;
            continue;
        }
        if (code == LZW_CLEAR) {
            pos = lzw_skip_group(pos, group_start, n_bits);
            group_start = pos;
            n_bits = LZW_INIT_BITS;
            maxcode = (1u << n_bits) - 1;
            /* The next code re-makes entry 256, which is never read back. */
            free_ent = LZW_FIRST - 1;
            continue;
        }

        unsigned incode = code;
        unsigned char *sp = stack_end;
        if (code >= free_ent) {
            if (code > free_ent) break; /* a code not made yet: damaged data */
            *--sp = finchar;
            code = (unsigned)oldcode;
        }
        while (code >= 256 && sp > st->stack) {
            *--sp = st->suffix[code];
            code = st->prefix[code];
        }
        if (code >= 256) break;
        finchar = (unsigned char)code;
        *--sp = finchar;

        size_t n = (size_t)(stack_end - sp);
        if (n > dst_cap - out) n = dst_cap - out;
        memcpy(dst + out, sp, n);
        out += n;

        if (free_ent < LZW_MAXMAXCODE) {
            st->prefix[free_ent] = (uint16_t)oldcode;
            st->suffix[free_ent] = finchar;
            free_ent++;
        }
        oldcode = (int32_t)incode;
    }
    free(st);
    return out;
}
