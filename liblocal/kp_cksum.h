/*
** Data transforms over caller buffers: the POSIX cksum checksum, the LZRW3-A
** block compressor and decompressor used for save-stream data blocks, and a
** decoder of LZW code streams written by older producers.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>

/* ---- POSIX cksum checksum ---- */

/* Starts a checksum: *state = 0. state must not be null. */
void init_posix_crc(uint32_t *state);

/*
** Advances *state over count bytes at bytes (null only when count is 0).
** May be called any number of times; the caller keeps the total length.
*/
void update_posix_crc(uint32_t *state, const void *bytes, size_t count);

/* Folds the total length in bytes into *state, which then holds the final checksum. */
void final_posix_crc(uint32_t *state, uint64_t length);

/*
** Reads the open descriptor fd to its end and gives the checksum of the
** bytes read in *checksum and their number in *length (either may be null).
** Returns 0, or 1 when a read fails (the outputs are then not set).
*/
int crc(int fd, uint32_t *checksum, uint64_t *length);

/* ---- LZRW3-A block compression ---- */

/*
** Compresses src_len bytes of src into dst (dst_cap bytes; src and dst must
** not overlap). Returns the compressed length (never above src_len), or -1
** when src_len is 34 or less, dst_cap is not above src_len + 34, an argument
** is null, or the data does not shrink (the caller then keeps it as it is).
*/
long lzrw3a_compress(const void *src, void *dst, size_t src_len, size_t dst_cap);

/*
** Reverses lzrw3a_compress: src_len bytes of src into dst (dst_cap bytes).
** dst_cap must exceed the decompressed length by at least 288 bytes.
** Returns the decompressed length, or -1 when the source ends inside an
** item, the output would come within 288 bytes of dst_cap, or an argument
** is null.
*/
long lzrw3a_decompress(const void *src, size_t src_len, void *dst, size_t dst_cap);

/* ---- LZW decoding ---- */

/*
** Decodes the code stream of the Unix compress format (16-bit codes at
** most, block mode, without the three-byte header) from src_len bytes of
** src into dst (dst_cap bytes). Decoding stops at the end of the source,
** when dst is full, or at a code that cannot occur in a sound stream.
** Returns the number of bytes written (0 when the source holds no code).
*/
size_t lzw_decode(const void *src, size_t src_len, void *dst, size_t dst_cap);
