/*
** The built-in block compressor.
*/
#include "liblocal/kp_blockcomp.h"

#include "liblocal/kp_cksum.h"

#include <string.h>
#include <vector>

namespace
{

const uint32_t Min_match = 3;
const uint32_t Max_match = 130;
const uint32_t Max_literals = 128;
const uint32_t Max_distance = 65535;
const int Hash_bits = 13;

uint32_t hash3(const unsigned char *p)
{
    uint32_t v = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    return (v * 2654435761u) >> (32 - Hash_bits);
}

/* Writes the pending literals; false when they do not fit. */
bool flush_literals(const unsigned char *lit, uint32_t n, unsigned char *dst, uint32_t cap, uint32_t *out)
{
    while (n > 0) {
        uint32_t k = n < Max_literals ? n : Max_literals;
        if (*out + 1 + k > cap) return false;
        dst[(*out)++] = (unsigned char)(k - 1);
        memcpy(dst + *out, lit, k);
        *out += k;
        lit += k;
        n -= k;
    }
    return true;
}

bool refused(uint32_t length, uint32_t capacity)
{
    return length <= 34 || (uint64_t)length + 34 >= capacity;
}

uint32_t crc_of(const unsigned char *p, uint32_t n)
{
    uint32_t st;
    init_posix_crc(&st);
    update_posix_crc(&st, p, n);
    final_posix_crc(&st, n);
    return st;
}

/* Appends the check word of the decoded data; -1 when it does not fit. */
int seal(const unsigned char *src, uint32_t length, unsigned char *dst, uint32_t out, uint32_t capacity)
{
    if (out + 4 > capacity) return -1;
    uint32_t c = crc_of(src, length);
    dst[out] = (unsigned char)(c >> 24);
    dst[out + 1] = (unsigned char)(c >> 16);
    dst[out + 2] = (unsigned char)(c >> 8);
    dst[out + 3] = (unsigned char)c;
    return (int)out + 4;
}

/* Checks the trailing check word against the decoded bytes; the decoded length or -1. */
int unseal(const unsigned char *word, const unsigned char *dst, uint32_t out)
{
    uint32_t c = (uint32_t)word[0] << 24 | (uint32_t)word[1] << 16 | (uint32_t)word[2] << 8 | word[3];
    return c == crc_of(dst, out) ? (int)out : -1;
}

} // namespace

int builtin_compress(const void *srcv, void *dstv, uint32_t length, uint32_t capacity)
{
    if (srcv == nullptr || dstv == nullptr || refused(length, capacity)) return -1;
    const unsigned char *src = (const unsigned char *)srcv;
    unsigned char *dst = (unsigned char *)dstv;
    std::vector<int64_t> head((size_t)1 << Hash_bits, -1);
    uint32_t out = 0, lit_start = 0, i = 0;
    while (i + Min_match <= length) {
        uint32_t h = hash3(src + i);
        int64_t cand = head[h];
        head[h] = i;
        uint32_t len = 0;
        if (cand >= 0 && i - (uint32_t)cand <= Max_distance) {
            uint32_t limit = length - i < Max_match ? length - i : Max_match;
            while (len < limit && src[(uint32_t)cand + len] == src[i + len])
                len++;
        }
        if (len < Min_match) {
            i++;
            continue;
        }
        if (!flush_literals(src + lit_start, i - lit_start, dst, capacity, &out)) return -1;
        if (out + 3 > capacity) return -1;
        uint32_t dist = i - (uint32_t)cand;
        dst[out++] = (unsigned char)(128 + len - Min_match);
        dst[out++] = (unsigned char)(dist >> 8);
        dst[out++] = (unsigned char)dist;
        for (uint32_t k = 1; k < len && i + k + Min_match <= length; k++)
            head[hash3(src + i + k)] = i + k;
        i += len;
        lit_start = i;
    }
    if (!flush_literals(src + lit_start, length - lit_start, dst, capacity, &out)) return -1;
    return seal(src, length, dst, out, capacity);
}

int builtin_decompress(const void *srcv, uint32_t length, void *dstv, uint32_t capacity)
{
    if (srcv == nullptr || (dstv == nullptr && capacity > 0)) return -1;
    const unsigned char *src = (const unsigned char *)srcv;
    unsigned char *dst = (unsigned char *)dstv;
    if (length < 4) return -1;
    const unsigned char *check = src + length - 4;
    length -= 4;
    uint32_t in = 0, out = 0;
    while (in < length) {
        uint32_t c = src[in++];
        if (c < 128) {
            uint32_t k = c + 1;
            if (k > length - in || k > capacity - out) return -1;
            memcpy(dst + out, src + in, k);
            in += k;
            out += k;
            continue;
        }
        if (length - in < 2) return -1;
        uint32_t len = c - 128 + Min_match;
        uint32_t dist = (uint32_t)src[in] << 8 | src[in + 1];
        in += 2;
        if (dist == 0 || dist > out || len > capacity - out) return -1;
        for (uint32_t k = 0; k < len; k++, out++) /* overlapping copies repeat the pattern */
            dst[out] = dst[out - dist];
    }
    return unseal(check, dst, out);
}

int builtin_compress_old(const void *srcv, void *dstv, uint32_t length, uint32_t capacity)
{
    if (srcv == nullptr || dstv == nullptr || refused(length, capacity)) return -1;
    const unsigned char *src = (const unsigned char *)srcv;
    unsigned char *dst = (unsigned char *)dstv;
    uint32_t out = 0, lit_start = 0, i = 0;
    while (i < length) {
        uint32_t run = 1;
        while (i + run < length && run < Max_match && src[i + run] == src[i])
            run++;
        if (run < Min_match) {
            i++;
            continue;
        }
        if (!flush_literals(src + lit_start, i - lit_start, dst, capacity, &out)) return -1;
        if (out + 2 > capacity) return -1;
        dst[out++] = (unsigned char)(128 + run - Min_match);
        dst[out++] = src[i];
        i += run;
        lit_start = i;
    }
    if (!flush_literals(src + lit_start, length - lit_start, dst, capacity, &out)) return -1;
    return seal(src, length, dst, out, capacity);
}

int builtin_decompress_old(const void *srcv, uint32_t length, void *dstv, uint32_t capacity)
{
    if (srcv == nullptr || (dstv == nullptr && capacity > 0)) return -1;
    const unsigned char *src = (const unsigned char *)srcv;
    unsigned char *dst = (unsigned char *)dstv;
    if (length < 4) return -1;
    const unsigned char *check = src + length - 4;
    length -= 4;
    uint32_t in = 0, out = 0;
    while (in < length) {
        uint32_t c = src[in++];
        if (c < 128) {
            uint32_t k = c + 1;
            if (k > length - in || k > capacity - out) return -1;
            memcpy(dst + out, src + in, k);
            in += k;
            out += k;
            continue;
        }
        if (in >= length) return -1;
        uint32_t run = c - 128 + Min_match;
        if (run > capacity - out) return -1;
        memset(dst + out, src[in++], run);
        out += run;
    }
    return unseal(check, dst, out);
}
