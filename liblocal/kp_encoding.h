/*
** Encoding conversions: UTF-8 (the six-byte form), wide strings of 32-bit
** code points, the locale's multibyte code set, and the marked form that
** carries raw file-name bytes 0x80-0xFF as the characters U+F800 + byte.
*/
#pragma once

#include <iconv.h>
#include <stddef.h>
#include <wchar.h>

/*
** Result codes of the converters (portable error codes):
**   0  done
**   1  done with replacements ('?' for what could not be converted); for the
**      marked-form converters: failure
**   31 nothing to convert (null or empty input, no output buffer), or a
**      broken marked sequence
**   46 output full, the text was cut
**   any other value: the portable code of the errno of the failure
*/
#define KP_ENC_DONE      0u
#define KP_ENC_REPLACED  1u
#define KP_ENC_NOTHING   31u
#define KP_ENC_FULL      46u

/* Size of the per-thread buffer for paths handed to system calls. */
#define KP_SYSCALL_PATH_SIZE 12288
/* Smallest size of the per-thread buffer for texts coming back from the system. */
#define KP_SYSCALL_TEXT_SIZE 6144

/*
** Where the two shared converters come from. The locale layer owns them;
** until it installs its own, a built-in set is used that reads the code set
** with nl_langinfo(CODESET) ("646" and "ANSI_X3.4-1968" taken as ISO8859-1)
** and opens each converter on first use. The descriptors handed out are
** shared by every thread and used here only under the direction's lock.
*/
typedef struct kp_codeset_methods {
    int (*needs_conversion)(void); /* 0 when the locale's code set is UTF-8, else 1 */
    iconv_t (*to_locale)(void);    /* UTF-8 -> locale converter; (iconv_t)-1 with errno set when none */
    iconv_t (*to_utf8)(void);      /* locale -> UTF-8 converter; (iconv_t)-1 with errno set when none */
} kp_codeset_methods;

/*
** Installs methods (copied; every member must be set), or the built-in set
** when methods is null. Call it while a single thread runs.
*/
void kp_encoding_config(const kp_codeset_methods *methods);

/* The installed methods' answers: whether the locale's code set is not UTF-8, and the two shared converters. */
int kp_encoding_needs_conversion(void);
iconv_t kp_encoding_to_locale(void);
iconv_t kp_encoding_to_utf8(void);

/* ---- characters and lengths ---- */

/*
** Decodes the first character of s, reading at most n bytes. wc and length
** may be null. Returns 0 with the code point and its byte length (an empty s
** gives code point 0 and length 0); 1 for an invalid sequence (length -1);
** 31 for a null s or n of 0 (length 0).
*/
unsigned int kp_utf8_to_wc(wchar_t *wc, const char *s, size_t n, int *length);

/*
** Encodes code point wc into buffer (at least 6 bytes), no terminator; count
** (may be null) gets the byte count. 31 for a null buffer, 1 for a value
** above 0x7FFFFFFF (count 0), else 0.
*/
unsigned int kp_wc_to_utf8(char *buffer, wchar_t wc, int *count);

/* Byte length of the first character of s (at most n bytes read); -1 when invalid. */
int kp_utf8_len(const char *s, size_t n);

/* 1 when kp_utf8_len(s, n) is not negative, else 0. */
int is_utf8_mb(const char *s, size_t n);

/* Number of characters of the UTF-8 text s; -1 when any is invalid; 0 for null or "". */
long kp_utf8s_len(const char *s);

/* 1 when kp_utf8s_len(s) is not negative, else 0. */
int is_utf8_mbs(const char *s);

/*
** Number of characters of s in the locale's multibyte code set (the C
** library's LC_CTYPE, at most 16 bytes a character); -1 when invalid; 0 for
** null or "".
*/
long kp_mbs_len(const char *s);

/*
** Number of characters of s judged by lead bytes only; -1 when a character
** would run past the end or a lead byte is a continuation byte, 0xFE or 0xFF;
** 0 for null or "".
*/
long num_chars_in_utf8_str(const char *s);

/*
** 0 for null or ""; 1 when s is shorter than 2 bytes or its first byte is
** below 0xC0; else 1 plus the number of continuation bytes that follow, at
** most 6 in all.
*/
int utf8_num_bytes_in_next_utf8_char(const char *s);

/*
** Copies s into dest (size bytes). When s does not fit it is cut before the
** last character that would not fit whole. Returns dest; null (dest untouched)
** when s or dest is null, s is empty, size is 6 or less, or no lead byte is
** found among the last 6 bytes that would fit.
*/
char *utf8_truncate_to_char_boundary(const char *s, char *dest, size_t size);

/* ---- strings; length/count arguments may be null ---- */

/*
** Decodes UTF-8 s into dest (size elements, terminated); an invalid byte
** becomes '?' (result 1). count gets the code points written. 46 when the
** text was cut, 31 for a null or empty s, a null dest or size 0.
*/
unsigned int kp_utf8s_to_wcs(wchar_t *dest, const char *s, size_t size, size_t *count);

/*
** Encodes w into dest (size bytes, terminated); a code point that cannot be
** encoded becomes '?' (result 1); when the next character would reach size
** the output stops there with 46. With a null dest only the length is
** counted (size ignored). length gets the bytes written (or needed).
** 31 for a null or empty w, or a non-null dest with size 0.
*/
unsigned int kp_wcs_to_utf8s(char *dest, const wchar_t *w, size_t size, size_t *length);

/*
** Converts s from the locale's code set to UTF-8 into dest (size bytes,
** terminated; a character is never split). In a UTF-8 locale s is copied.
** A byte the converter refuses becomes '?'; the result is then the portable
** code of that failure. 46 when the text was cut; 31 for a null or empty s,
** a null dest or size 0. Without a converter, bytes below 0x80 are copied and
** the others become '?', and the result is the code of the open failure.
*/
unsigned int kp_mbs_to_utf8s(char *dest, const char *s, size_t size, size_t *length);

/*
** Converts UTF-8 s to the locale's code set into dest (size bytes,
** terminated). Marked sequences give back their raw byte; bytes that start no
** valid character are copied as they are; a character the locale cannot
** represent becomes '?' and the result is the portable code of that failure.
** In a UTF-8 locale characters are copied unchanged. 46 when the text was
** cut; 31 for a null or empty s, a null dest or size 0, and for a marked
** sequence whose third byte is not 0x80-0xBF (dest then "", length 0).
*/
unsigned int kp_utf8s_to_mbs(char *dest, const char *s, size_t size, size_t *length);

/*
** New allocations sized for the worst case, converted as the functions above
** (results with replacements are kept). Null for a null input, when memory
** runs out, and for kp_alloc_mbs_to_utf8s / kp_alloc_utf8s_to_mbs also when
** the input is not valid text (its characters cannot be counted) or holds a
** broken marked sequence. The caller frees the result.
*/
char *kp_alloc_wcs_to_utf8s(const wchar_t *w);
wchar_t *kp_alloc_utf8s_to_wcs(const char *s);
char *kp_alloc_mbs_to_utf8s(const char *s);
char *kp_alloc_utf8s_to_mbs(const char *s);

/*
** kp_utf8s_to_mbs of s (may be null: gives "") into the calling thread's
** KP_SYSCALL_PATH_SIZE buffer, cut to fit; errno is left as it was. The text
** stays valid until the same thread's next call: a caller needing two paths
** copies the first. Never null; the caller does not free it.
*/
const char *kp_syscalls_utf8s_to_mbs(const char *s);

/*
** kp_mbs_to_utf8s of the first length bytes of s (stopping early at a NUL)
** into the calling thread's return buffer (at least KP_SYSCALL_TEXT_SIZE
** bytes, grown to fit the converted text). Returns that buffer ("" for a null
** s or length 0), or the literal "?" when the conversion reports an error.
** Valid until the same thread's next call; the caller does not free it.
*/
const char *kp_syscalls_mbs_to_utf8s(const char *s, size_t length);

/*
** For the stream functions: kp_utf8s_to_mbs and kp_mbs_to_utf8s (of the
** first slen bytes of s) that also report in *consumed how many bytes of s
** were used, so that a cut text can be taken up again from there.
*/
unsigned int _kp_utf8s_to_mbs_part(char *dest, const char *s, size_t size, size_t *length, size_t *consumed);
unsigned int _kp_mbs_to_utf8s_part(char *dest, const char *s, size_t slen, size_t size, size_t *length,
                                   size_t *consumed);

/* ---- marked form ---- */

/*
** Marks every byte of s of 0x80 or more (as 0xEF 0xA2 b or 0xEF 0xA3 b-0x40)
** into dest (size bytes, terminated; a sequence is never split). 0 when done;
** 1 when the output with its terminator does not fit (dest holds what did);
** 31 for a null or empty s, a null dest or size 0.
*/
unsigned int kp_mbs_to_mbts(char *dest, const char *s, size_t size, size_t *length);

/*
** Unmarks: each marked sequence gives its raw byte, bytes below 0x80 are
** copied. 1 when a byte of 0x80 or more starts no marked sequence or the
** output does not fit (dest holds what was done, terminated); 31 as above.
*/
unsigned int kp_mbts_to_mbs(char *dest, const char *s, size_t size, size_t *length);

/*
** UTF-8 (or marked) s to the locale's code set, then marked: every name ends
** up in one marked form whatever form it came in. Results as
** kp_utf8s_to_mbs, and 1 when the marked text does not fit.
*/
unsigned int kp_utf8s_to_mbts(char *dest, const char *s, size_t size, size_t *length);

/* The same as kp_utf8s_to_mbts. */
unsigned int kp_ensure_path_encoding(char *dest, const char *s, size_t size, size_t *length);

/*
** 1 when every byte of s of 0x80 or more starts a marked sequence (0xEF,
** then 0xA2 or 0xA3, then one more byte); 0 otherwise and for null.
*/
int kp_ismbts(const char *s);

/* 1 when s holds a marked sequence (0xEF, 0xA2 or 0xA3, a byte 0x80-0xBF); 0 otherwise and for null. */
int containsMBT(const char *s);
