/*
** Small text conversions used by every layer: 64-bit numbers to and from
** text (with per-thread rotating buffers), hex texts of binary data, the
** SHA-1 digest text, two string hashes, and URL percent-encoding.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* ---- rotating per-thread number buffers ---- */

/*
** Advances the calling thread's buffer counter (19 wraps to 0) and returns
** that buffer of KP_NUMBUF_SIZE (65) bytes; size, when not null, receives 65.
** The buffer stays the caller's until 20 further requests on this thread.
** Never null; the library owns it (do not free).
*/
char *get_next_buffer(size_t *size);

/* ---- number texts ---- */

/*
** Decimal text of n in the next rotating buffer (valid for 20 further
** requests on this thread). Never null; not to be freed.
*/
char *kp_uint64str(uint64_t n);

/*
** Decimal text of a signed n ("-" and the magnitude when negative, also for
** INT64_MIN) in the next rotating buffer. Never null; not to be freed.
*/
char *kp_int64str(int64_t n);

/* Lower-case hex text of n, no prefix, in the next rotating buffer. Never null; not to be freed. */
char *kp_uint64xstr(uint64_t n);

/* "0x" and 16 lower-case hex digits of the address p (may be null) in the next rotating buffer. */
char *kp_ptrstr(const void *p);

/*
** Decimal text of n written into buffer, which must hold at least 65 bytes.
** The digits end just before byte 64; zero is written as "0" at the start.
** Returns a pointer to the text inside buffer, or null for a null buffer.
*/
char *kp_uint64str_buf(char *buffer, uint64_t n);

/* As kp_uint64str_buf for a signed n (a leading "-" when negative). */
char *kp_int64str_buf(char *buffer, int64_t n);

/*
** Reads an unsigned number at the start of text (no white space skipped;
** one "+" or "-" taken as sign; with base 16 a "0x"/"0X" prefix skipped).
** base is 2 to 36; any other base reads no digit. end, when not null,
** receives the first character not read; error, when not null, receives
** 0, EINVAL (no digit read, result 0) or ERANGE (overflow: all ones; or a
** minus sign: 0). text must not be null.
*/
uint64_t kp_strtoui64(const char *text, char **end, int base, int *error);

/*
** Signed form of kp_strtoui64: out-of-range values give ERANGE and
** INT64_MAX, or INT64_MIN when the sign was minus; no digit gives EINVAL
** and 0. text must not be null; end and error may be null.
*/
int64_t kp_strtoi64(const char *text, char **end, int base, int *error);

/* ---- hex texts and digests ---- */

/*
** Writes each of the length bytes of data as two lower-case hex digits into
** out (out_size bytes, always terminated, cut short when too small). An
** out_size of 0 or a null out only measures. data may be null only when
** length is 0. Returns 2 * length (also when cut), or -1 on a failed print
** or a null data with a non-zero length.
*/
ssize_t kp_bin2hex(const void *data, size_t length, char *out, size_t out_size);

/* kp_bin2hex with upper-case digits. */
ssize_t kp_bin2HEX(const void *data, size_t length, char *out, size_t out_size);

/*
** Reads pairs of hex digits (either case) from text into out (out_size
** bytes; bytes beyond out_size are checked but not stored; out may be null
** when out_size is 0). Returns the number of pairs (length of text / 2), or
** -1 for a null text, a character that is no hex digit or a final unpaired
** digit.
*/
ssize_t kp_hex2bin(const char *text, void *out, size_t out_size);

/*
** The 20 bytes of a SHA-1 digest as five groups of eight lower-case hex
** digits separated by single blanks (44 characters and a NUL) into out of
** size bytes (cut and terminated when smaller). Returns out, or null when
** digest or out is null or size is 0.
*/
char *sha1_to_krzmstr(const unsigned char *digest, char *out, size_t size);

/* sha1_to_krzmstr into out, which must hold 48 bytes. */
char *sha_to_string(const unsigned char *digest, char *out);

/* ---- string hashes ---- */

/*
** Case-sensitive 64-bit hash of text: 5381, then h * 33 + byte for each
** byte. A null text hashes as "".
*/
uint64_t kp_hash_string(const char *text);

/*
** Case-insensitive 32-bit hash of text: from seed, h * 231 + lower-case byte
** for each byte; a final 0 becomes 1. A null or empty text returns seed.
** The lower-case mapping is that of the locale in force at the first call.
** Chain calls by passing one result as the seed of the next.
*/
uint32_t hashstr(const char *text, uint32_t seed);

/* ---- URL encoding ---- */

/*
** Stores in *out a new text in which every byte other than an ASCII letter
** or digit is written as "%" and two lower-case hex digits. Returns 0, or 1
** (nothing stored) when text or out is null. The caller frees *out.
*/
int url_encode(const char *text, char **out);

/*
** Stores in *out a new text in which "%" followed by two hex digits (either
** case) becomes that byte; any other "%" and every "+" stay as they are.
** Returns 0, or 1 (nothing stored) when text or out is null or memory
** cannot be had. The caller frees *out.
*/
int url_decode(const char *text, char **out);
