/*
** String helpers of the procedural layers: bounded copies, null-safe
** comparisons, UTF-8 aware case mapping, string vectors, replacement,
** trimming and tokenising. Strings are NUL-terminated UTF-8 byte strings.
*/
#pragma once

#include <stddef.h>
#include <wchar.h>

/* Wide strings are arrays of 32-bit code points; wchar_t is exactly that here. */
static_assert(sizeof(wchar_t) == 4, "wide strings hold 32-bit code points");

/* ---- bounded copies and lengths ---- */

/*
** Copies src into dest (size bytes), at most size - 1 bytes, always
** terminated; nothing is written when size is 0 or dest is null. A null src
** is taken as "". Returns the length of src, so a result >= size means cut.
*/
size_t kp_strlcpy(char *dest, const char *src, size_t size);

/*
** Appends src to the text in dest (size bytes in all), terminated. When dest
** holds no NUL within size bytes nothing is written. A null src is taken as
** "". Returns min(size, length of dest) + length of src.
*/
size_t kp_strlcat(char *dest, const char *src, size_t size);

/* kp_strlcpy for wide strings; size and result in code points. */
size_t kp_wcslcpy(wchar_t *dest, const wchar_t *src, size_t size);

/* kp_strlcat for wide strings; size and result in code points. */
size_t kp_wcslcat(wchar_t *dest, const wchar_t *src, size_t size);

/* Length of s; 0 for null. */
size_t kp_strlen(const char *s);

/*
** New string of count bytes of s from byte start on, stopping early at the
** end of s (a start beyond the end gives ""). Null for a null s or when out
** of memory. The caller frees it.
*/
char *substr(const char *s, size_t start, size_t count);

/* ---- comparisons and searches ---- */

/* strcmp that takes nulls: both null 0, only a null -1, only b null 1. */
int kp_strcmp(const char *a, const char *b);

/* ASCII case-insensitive kp_strcmp, with the same null rules. */
int kp_stricmp(const char *a, const char *b);

/*
** Compares through a fold table (a-z as A-Z, every other byte by value).
** The same pointer (also two nulls) gives 0; only a null -1, only b null 1.
** Else the folded byte of a minus the folded byte of b at the first difference.
*/
int kp_straicmp(const char *a, const char *b);

/* 1 when both are null or both are equal strings; else 0. */
int kp_streq_null_check(const char *a, const char *b);

/*
** Wide compare after upper-casing each code point (towupper, so it follows
** the locale); the difference of the first unequal pair, 0 when equal.
** Nulls as in kp_strcmp. kp_wcsnicmp looks at no more than n code points.
*/
int kp_wcsicmp(const wchar_t *a, const wchar_t *b);
int kp_wcsnicmp(const wchar_t *a, const wchar_t *b, size_t n);

/*
** Case-insensitive search of needle in hay (UTF-8 aware). Null hay gives
** null; a null or empty needle gives hay. Returns a pointer into hay, or null
** when not found or out of memory.
*/
char *kp_stristr(const char *hay, const char *needle);

/*
** First occurrence of needle lying wholly within the first n bytes of hay
** (never read past the end of hay). An empty or null needle, or needle being
** hay itself, gives hay; a null hay gives null.
*/
char *kp_strnstr(const char *hay, const char *needle, size_t n);

/* 1 when s and suffix are non-null and s ends with suffix; else 0. */
int str_end_with(const char *s, const char *suffix);

/*
** Number of non-overlapping occurrences of pattern in s; 0 for an empty
** pattern; -1 with EINVAL recorded as last error when either is null.
*/
int kp_strcount(const char *s, const char *pattern);

/* ---- classification ---- */

/* isspace / isprint for c in 0..127; false for every other value. */
int kp_isspace(int c);
int kp_isprint(int c);

/* 1 when s holds an ASCII letter or digit or any byte >= 128; 0 otherwise or for null. */
int kp_strhasalnum(const char *s);

/*
** 1 when s is non-empty and test (called with each byte as 0..255) holds
** for every byte; 0 otherwise, and for a null s or test.
*/
int kp_strchrtest(const char *s, int (*test)(int));

/* kp_strchrtest with the decimal-digit test. */
int kp_strallnum(const char *s);

/* 1 when every byte of s is '0'-'9' ("" counts); 0 otherwise or for null. */
int is_digits(const char *s);

/* 1 when every byte of s is white space ("" counts); 0 otherwise or for null. */
int all_whitespace(const char *s);

/* 1 when s is non-null, non-empty and every byte is below 128. */
int is_ascii_string(const char *s);

/* ---- case mapping ---- */

/*
** Lower-cases (kp_strlower) or upper-cases (kp_strupper) the UTF-8 string s
** in place, code point by code point with the locale's wide mapping. Bytes
** that start no valid character are left as they are, and a character whose
** mapped form would need more bytes is left as it is, so s never grows.
** Returns s; null gives null.
*/
char *kp_strlower(char *s);
char *kp_strupper(char *s);

/* ---- string vectors (arrays of strings ended by a null pointer) ---- */

/*
** New vector of count zero-filled strings of size bytes each. Null (nothing
** left allocated) when out of memory or count is negative. Free with kp_strvfree.
*/
char **kp_strvalloc(int count, size_t size);

/* Number of strings in v; 0 for null. */
int kp_strvsize(char **v);

/* Frees every string of v and v itself; null is ignored. */
void kp_strvfree(char **v);

/* Deep copy of v; null for null or when out of memory. Free with kp_strvfree. */
char **kp_strvdup(char **v);

/*
** One new string of all strings of v in order. When sep is not NUL it goes
** between two elements, but never after a still empty result. A null or empty
** vector gives "". Out of memory: portable error from errno recorded, null.
** The caller frees the result.
*/
char *kp_strvcat(char **v, char sep);

/* ---- building and editing ---- */

/*
** New string of s with every non-overlapping occurrence of pattern (left to
** right) replaced by replacement. A null or empty pattern or a null
** replacement gives a plain copy. Null for a null s or when out of memory.
** The caller frees it.
*/
char *kp_strreplace(const char *s, const char *pattern, const char *replacement);

/*
** When text is non-null, replaces *sp by a new heap string of *sp, sep and
** text (sep may be null; a null *sp gives a copy of text alone) and frees the
** old *sp. Returns the new *sp (unchanged *sp when text is null); null for a
** null sp. Never fails for lack of memory.
*/
char *kp_strappend(char **sp, const char *sep, const char *text);

/*
** Zero-fills dest (size bytes) and copies src into it with every byte c
** replaced by the string replacement. Returns the number of replacements;
** -1 with EINVAL recorded for a null argument, -1 with ENOSPC recorded (dest
** left empty) when the result and its terminator do not fit.
*/
int kp_strchar_replace(const char *src, char *dest, size_t size, char c, const char *replacement);

/* Turns every pair of backslashes in s into one backslash, in place. Returns s (null for null). */
char *kp_strpath_unescape_inplace(char *s);

/*
** Removes, in place, the first and last character of s when s has at least
** two characters and both are the same quote: '"', '\'' or '`'.
** Returns 1 for a null s, else 0.
*/
int remove_enclosing_quotes(char *s);

/* Removes leading and trailing white space of s in place. Returns 1 for a null s, else 0. */
int remove_buffering_space(char *s);

/*
** Takes the first of '"', '\'', '`' that occurs at least twice in s; when
** only white space lies before its first and after its last occurrence, s
** becomes the text between them, in place. Returns 0 (also for null).
*/
int remove_buffering_space_and_enclosing_quotes(char *s);

/* ---- tokenising ---- */

/*
** Re-entrant strtok: splits s (null to go on with *save) at runs of bytes of
** delim, writing terminators into the text. Returns the next token or null.
** A null delim or save gives null.
*/
char *kpstrtok_r(char *s, const char *delim, char **save);

/*
** Splits s at runs of space, tab, CR, LF, VT and FF and copies token i into
** the i-th destination. After count come count pairs (char *dest, size_t
** size). Returns the number of tokens stored (at most count); a token that
** does not fit its destination with its terminator (or a null destination)
** is not stored and ends the scan. A null or empty s or a count <= 0 gives 0.
*/
int kp_scanstrings(const char *s, int count, ...);
