/* Standard Base64 (RFC 4648 alphabet, '=' padding) for texts that carry
 * binary values, such as enciphered keys in configuration objects. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The value (0 to 63) of a character of the alphabet; -1 for any other. */
int base64_digit(unsigned char c);

/* Decodes text in place: decoding stops at the first character outside the
 * alphabet ('=' included), the result is NUL-terminated and *len (may be
 * null) gets its byte count. A null text does nothing. */
void base64_dec(char *text, size_t *len);

/* Encodes len bytes (bytes may be null when len is 0) into a new
 * NUL-terminated text at *out, which the caller frees with free. unused has
 * no effect. Returns the text's length, or -1 when out is null or memory
 * runs out (then *out is null). */
long base64_enc(const void *bytes, char **out, size_t len, int unused);

#ifdef __cplusplus
}
#endif
