/*
** The library's own block compressor (a small LZ77 coder) with its current
** decompressor and the decompressor of the older run-length form.
**
** Current form: a control byte c < 128 is followed by c + 1 literal bytes;
** c >= 128 is a copy of c - 125 bytes (3 to 130) from a big-endian 16-bit
** distance (1 to 65535) back in the output.
** Older form: c < 128 as above; c >= 128 is one byte repeated c - 125 times.
** Both end in a big-endian POSIX CRC of the decoded bytes, checked on decoding,
** so that damaged data is refused rather than passed on.
*/
#pragma once

#include <stdint.h>

/*
** Compresses length bytes of src into dst (capacity bytes). -1 when length is
** 34 or less, when length + 34 is not below capacity, or when the output
** would not fit; else the compressed length.
*/
int builtin_compress(const void *src, void *dst, uint32_t length, uint32_t capacity);
/* Decodes length bytes of src into dst (capacity bytes): the decoded length, or -1 on a malformed or
 * too long input. */
int builtin_decompress(const void *src, uint32_t length, void *dst, uint32_t capacity);
/* builtin_decompress for the older run-length form. */
int builtin_decompress_old(const void *src, uint32_t length, void *dst, uint32_t capacity);
/* Encodes the older run-length form (for tests and tools): as builtin_compress. */
int builtin_compress_old(const void *src, void *dst, uint32_t length, uint32_t capacity);
