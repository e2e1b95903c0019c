/* Standard Base64 encoding and the lenient in-place decoding of stored values. */
#include "liblocal/kp_base64.h"

#include <stdint.h>
#include <stdlib.h>

static const char b64chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_digit(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

void base64_dec(char *text, size_t *len)
{
    if (text == NULL) {
        if (len != NULL) *len = 0;
        return;
    }
    /* The output never overtakes the input: four digits make at most three bytes. */
    unsigned char *in = (unsigned char *)text, *out = (unsigned char *)text;
    uint32_t acc = 0;
    int bits = 0, d;
    while ((d = base64_digit(*in)) >= 0) {
        in++;
        acc = (acc << 6) | (uint32_t)d;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = (unsigned char)(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    *out = 0;
    if (len != NULL) *len = (size_t)(out - (unsigned char *)text);
}

long base64_enc(const void *bytes, char **out, size_t len, int unused)
{
    (void)unused;
    if (out == NULL) return -1;
    *out = NULL;
    if (len > ((size_t)-1 - 1) / 4 * 3 - 3) return -1;
    size_t n = (len + 2) / 3 * 4;
    char *r = (char *)malloc(n + 1);
    if (r == NULL) return -1;
    const unsigned char *s = (const unsigned char *)bytes;
    char *o = r;
    for (size_t i = 0; i < len; i += 3) {
        uint32_t v = (uint32_t)s[i] << 16;
        if (i + 1 < len) v |= (uint32_t)s[i + 1] << 8;
        if (i + 2 < len) v |= s[i + 2];
        *o++ = b64chars[(v >> 18) & 0x3F];
        *o++ = b64chars[(v >> 12) & 0x3F];
        *o++ = i + 1 < len ? b64chars[(v >> 6) & 0x3F] : '=';
        *o++ = i + 2 < len ? b64chars[v & 0x3F] : '=';
    }
    *o = 0;
    *out = r;
    return (long)n;
}
