/*
** Number texts in per-thread rotating buffers, the 64-bit parses, hex texts
** of binary data and digests, the two string hashes and URL encoding.
*/
#include "liblocal/kp_numtext.h"

#include "liblocal/kp_alloc.h"
#include "liblocal/liblocal_vars.h"

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- rotating number buffers ---- */

char *get_next_buffer(size_t *size)
{
    liblocal_t *t = get_liblocal_t_varp();
    t->numbuf_index = (t->numbuf_index + 1) % KP_NUMBUF_COUNT;
    if (size != nullptr) *size = KP_NUMBUF_SIZE;
    return t->numbuf[t->numbuf_index];
}

/* ---- number texts ---- */

/* Writes the digits of n so that they end just before byte 64; returns the first digit. */
static char *digits_backwards(char *buffer, uint64_t n)
{
    char *p = buffer + KP_NUMBUF_SIZE - 1;
    *p = '\0';
    do {
        *--p = (char)('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return p;
}

char *kp_uint64str_buf(char *buffer, uint64_t n)
{
    if (buffer == nullptr) return nullptr;
    if (n == 0) {
        buffer[0] = '0';
        buffer[1] = '\0';
        return buffer;
    }
    return digits_backwards(buffer, n);
}

char *kp_int64str_buf(char *buffer, int64_t n)
{
    if (buffer == nullptr) return nullptr;
    if (n >= 0) return kp_uint64str_buf(buffer, (uint64_t)n);
    /* The magnitude is taken in unsigned arithmetic so INT64_MIN has one too. */
    char *p = digits_backwards(buffer, 0 - (uint64_t)n);
    *--p = '-';
    return p;
}

char *kp_uint64str(uint64_t n)
{
    return kp_uint64str_buf(get_next_buffer(nullptr), n);
}

char *kp_int64str(int64_t n)
{
    return kp_int64str_buf(get_next_buffer(nullptr), n);
}

char *kp_uint64xstr(uint64_t n)
{
    size_t size;
    char *buf = get_next_buffer(&size);
    snprintf(buf, size, "%" PRIx64, n);
    return buf;
}

char *kp_ptrstr(const void *p)
{
    size_t size;
    char *buf = get_next_buffer(&size);
    snprintf(buf, size, "0x%0*lx", 16, (unsigned long)(uintptr_t)p);
    return buf;
}

/* ---- parses ---- */

/* Value of c as a digit of base, or -1 when it is none. */
static int digit_value(char c, int base)
{
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') v = c - 'A' + 10;
    else return -1;
    return v < base ? v : -1;
}

/*
** Shared core of both parses: reads the sign and the magnitude. Sets *minus
** when the sign was "-"; the error is 0, EINVAL or ERANGE (value all ones).
*/
static uint64_t parse_magnitude(const char *text, char **end, int base, int *error, int *minus)
{
    const char *p = text;
    uint64_t value = 0;
    int err = EINVAL;

    *minus = 0;
    if (*p == '-' || *p == '+') {
        *minus = (*p == '-');
        p++;
    }
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    if (base >= 2 && base <= 36) {
        int d;
        while ((d = digit_value(*p, base)) >= 0) {
            if (value > (UINT64_MAX - (uint64_t)d) / (uint64_t)base) {
                value = UINT64_MAX;
                err = ERANGE;
                break;
            }
            value = value * (uint64_t)base + (uint64_t)d;
            err = 0;
            p++;
        }
    }
    if (end != nullptr) *end = (char *)p;
    if (error != nullptr) *error = err;
    return value;
}

uint64_t kp_strtoui64(const char *text, char **end, int base, int *error)
{
    int err, minus;
    uint64_t value = parse_magnitude(text, end, base, &err, &minus);
    if (err != EINVAL && minus) {
        err = ERANGE;
        value = 0;
    }
    if (error != nullptr) *error = err;
    return value;
}

int64_t kp_strtoi64(const char *text, char **end, int base, int *error)
{
    int err, minus;
    uint64_t mag = parse_magnitude(text, end, base, &err, &minus);
    int64_t value;

    if (err == EINVAL) {
        value = 0;
    } else if (err == ERANGE) {
        value = minus ? INT64_MIN : INT64_MAX;
    } else if (minus) {
        if (mag <= (uint64_t)INT64_MAX + 1) {
            value = mag == (uint64_t)INT64_MAX + 1 ? INT64_MIN : -(int64_t)mag;
        } else {
            err = ERANGE;
            value = INT64_MIN;
        }
    } else if (mag > (uint64_t)INT64_MAX) {
        err = ERANGE;
        value = INT64_MAX;
    } else {
        value = (int64_t)mag;
    }
    if (error != nullptr) *error = err;
    return value;
}

/* ---- hex texts ---- */

static ssize_t bin_to_hex(const void *data, size_t length, char *out, size_t out_size, const char *form)
{
    const unsigned char *in = (const unsigned char *)data;
    if (data == nullptr && length != 0) return -1;
    if (out_size == 0 || out == nullptr) return (ssize_t)(2 * length);

    char *p = out;
    size_t room = out_size;
    *p = '\0';
    for (size_t i = 0; i < length && room >= 2; i++) {
        if (snprintf(p, room, form, in[i]) != 2) return -1;
        p += 2;
        room -= 2;
    }
    return (ssize_t)(2 * length);
}

ssize_t kp_bin2hex(const void *data, size_t length, char *out, size_t out_size)
{
    return bin_to_hex(data, length, out, out_size, "%02x");
}

ssize_t kp_bin2HEX(const void *data, size_t length, char *out, size_t out_size)
{
    return bin_to_hex(data, length, out, out_size, "%02X");
}

ssize_t kp_hex2bin(const char *text, void *out, size_t out_size)
{
    if (text == nullptr) return -1;
    unsigned char *o = (unsigned char *)out;
    size_t len = strlen(text);
    if (len % 2 != 0) return -1;
    for (size_t i = 0; i < len; i += 2) {
        int hi = digit_value(text[i], 16);
        int lo = digit_value(text[i + 1], 16);
        if (hi < 0 || lo < 0) return -1;
        if (o != nullptr && i / 2 < out_size) o[i / 2] = (unsigned char)(hi << 4 | lo);
    }
    return (ssize_t)(len / 2);
}

char *sha1_to_krzmstr(const unsigned char *digest, char *out, size_t size)
{
    if (digest == nullptr || out == nullptr || size == 0) return nullptr;
    snprintf(out, size,
             "%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x",
             digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
             digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14],
             digest[15], digest[16], digest[17], digest[18], digest[19]);
    return out;
}

char *sha_to_string(const unsigned char *digest, char *out)
{
    return sha1_to_krzmstr(digest, out, 48);
}

/* ---- string hashes ---- */

uint64_t kp_hash_string(const char *text)
{
    uint64_t h = 5381;
    if (text == nullptr) return h;
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) h = h * 33 + *p;
    return h;
}

typedef struct lower_table {
    unsigned char map[256]; /* lower-case byte of each byte */
} lower_table;

static lower_table make_lower_table(void)
{
    lower_table t;
    for (int c = 0; c < 256; c++) t.map[c] = (unsigned char)tolower(c);
    return t;
}

uint32_t hashstr(const char *text, uint32_t seed)
{
    /* Filled once, from the locale in force at the first call. */
    static const lower_table lower = make_lower_table();

    if (text == nullptr || *text == '\0') return seed;
    uint32_t h = seed;
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++)
        h = h * 231u + lower.map[*p];
    return h == 0 ? 1 : h;
}

/* ---- URL encoding ---- */

/*
** Only ASCII letters and digits pass unchanged: with isalnum alone a byte
** above 127 would pass raw in some locales, so one text would encode
** differently from one process to the next.
*/
static int url_plain(unsigned char c)
{
    return c < 0x80 && isalnum(c);
}

int url_encode(const char *text, char **out)
{
    if (text == nullptr || out == nullptr) return 1;
    size_t need = 1;
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++)
        need += url_plain(*p) ? 1 : 3;

    char *res = (char *)xmalloc(need);
    char *o = res;
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
        if (url_plain(*p)) {
            *o++ = (char)*p;
        } else {
            snprintf(o, 4, "%%%02x", *p);
            o += 3;
        }
    }
    *o = '\0';
    *out = res;
    return 0;
}

int url_decode(const char *text, char **out)
{
    if (text == nullptr || out == nullptr) return 1;
    char *res = (char *)malloc(strlen(text) + 1);
    if (res == nullptr) return 1;

    char *o = res;
    for (const char *p = text; *p != '\0';) {
        int hi, lo;
        if (p[0] == '%' && (hi = digit_value(p[1], 16)) >= 0 && (lo = digit_value(p[2], 16)) >= 0) {
            *o++ = (char)(hi << 4 | lo);
            p += 3;
        } else {
            *o++ = *p++;
        }
    }
    *o = '\0';
    *out = res;
    return 0;
}
