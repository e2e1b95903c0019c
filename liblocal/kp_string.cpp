/*
** String helpers of the procedural layers: bounded copies, null-safe
** comparisons, UTF-8 aware case mapping, string vectors, replacement,
** trimming and tokenising.
*/
#include "liblocal/kp_string.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_error.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wctype.h>

/* ---- bounded copies and lengths ---- */

size_t kp_strlcpy(char *dest, const char *src, size_t size)
{
    // A null source counts as an empty string, so dest still ends up terminated.
    if (src == nullptr) src = "";
    size_t len = strlen(src);
    if (dest != nullptr && size > 0) {
        // One place of size is kept for the terminator, so at most size - 1 bytes are copied. With
        // size 4, "abcdef" leaves "abc" in dest.
        size_t n = len < size - 1 ? len : size - 1;
        memmove(dest, src, n);
        dest[n] = '\0';
    }
    // The full source length comes back even when less was copied, so a result of size or more
    // tells the caller that the text was cut. A null dest or a size of 0 thus only measures.
    return len;
}

// Appends within size, the capacity of the whole of dest and not the room left in it. With dest
// "abc", src "defg" and size 6, room is 2, dest becomes "abcde" and 7 is returned; a result of
// size or more means the text was cut.
size_t kp_strlcat(char *dest, const char *src, size_t size)
{
    if (src == nullptr) src = "";
    size_t srclen = strlen(src);
    if (dest == nullptr) return srclen;
    size_t dlen = strnlen(dest, size);
    // No terminator lies within size bytes, so there is no end to append at and dest stays
    // untouched. This test also keeps the subtraction below from wrapping, size 0 included.
    if (dlen == size) return size + srclen;
    size_t room = size - dlen - 1;
    size_t n = srclen < room ? srclen : room;
    memmove(dest + dlen, src, n);
    dest[dlen + n] = '\0';
    return dlen + srclen;
}

// The wide counterpart of kp_strlcpy: size and the result count wchar_t elements, not bytes, so a
// caller must not pass a plain sizeof.
size_t kp_wcslcpy(wchar_t *dest, const wchar_t *src, size_t size)
{
    if (src == nullptr) src = L"";
    size_t len = wcslen(src);
    if (dest != nullptr && size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        wmemmove(dest, src, n);
        dest[n] = L'\0';
    }
    return len;
}

// Follows kp_strlcat with size, room and result in wchar_t elements; the same result of size or
// more marks a cut.
size_t kp_wcslcat(wchar_t *dest, const wchar_t *src, size_t size)
{
    if (src == nullptr) src = L"";
    size_t srclen = wcslen(src);
    if (dest == nullptr) return srclen;
    size_t dlen = wcsnlen(dest, size);
    // An unterminated dest is left as it is, and room below cannot wrap.
    if (dlen == size) return size + srclen;
    size_t room = size - dlen - 1;
    size_t n = srclen < room ? srclen : room;
    wmemmove(dest + dlen, src, n);
    dest[dlen + n] = L'\0';
    return dlen + srclen;
}

size_t kp_strlen(const char *s)
{
    return s == nullptr ? 0 : strlen(s);
}

char *substr(const char *s, size_t start, size_t count)
{
    if (s == nullptr) return nullptr;
    /* Never step past the terminator, whatever start the caller computed. */
    size_t len = strlen(s);
    if (start > len) start = len;
    // Bounding the count by the text left lets a caller pass a huge count for "up to the end". For
    // "hello", start 3 and count 10 give n = 2 and the result "lo".
    size_t n = strnlen(s + start, count);
    char *out = (char *)malloc(n + 1);
    // Null stands both for a null s and for failed memory; a start past the end gives an empty
    // heap string instead. The caller frees the result.
    if (out == nullptr) return nullptr;
    memcpy(out, s + start, n);
    out[n] = '\0';
    return out;
}

/* ---- comparisons and searches ---- */

/* Folds a-z to A-Z; every other byte stays itself. */
static const unsigned char fold_table[256] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,
    20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,
    40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,
    60,  61,  62,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,
    80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  96,  65,  66,  67,
    68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  81,  82,  83,  84,  85,  86,  87,
    88,  89,  90,  123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139,
    140, 141, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159,
    160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175, 176, 177, 178, 179,
    180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 191, 192, 193, 194, 195, 196, 197, 198, 199,
    200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219,
    220, 221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239,
    240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 253, 254, 255,
};

// Orders null before every string, the empty one included, and two nulls as equal, so it can serve
// as a sort order over values that may be null.
int kp_strcmp(const char *a, const char *b)
{
    if (a == nullptr) return b == nullptr ? 0 : -1;
    if (b == nullptr) return 1;
    return strcmp(a, b);
}

static int ascii_lower(int c)
{
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// Folds ASCII letters to lower case whatever the locale; bytes of 128 and up compare by value. The
// sign can differ from kp_straicmp for the characters between 'Z' and 'a': here "_" (95) sorts
// before "A" (folded to 97).
int kp_stricmp(const char *a, const char *b)
{
    if (a == nullptr) return b == nullptr ? 0 : -1;
    if (b == nullptr) return 1;
    const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
    for (;; p++, q++) {
        int d = ascii_lower(*p) - ascii_lower(*q);
        // Testing one side for the end is enough: with d at 0 both strings end here, and if just
        // one ended, d is not 0.
        if (d != 0 || *p == '\0') return d;
    }
}

// Folds to upper case through fold_table, so "_" (95) sorts after "a" (folded to 65), the reverse
// of kp_stricmp. Data sorted with one of the two must not be searched with the other.
int kp_straicmp(const char *a, const char *b)
{
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
    for (;; p++, q++) {
        int d = fold_table[*p] - fold_table[*q];
        if (d != 0 || *p == '\0') return d;
    }
}

int kp_streq_null_check(const char *a, const char *b)
{
    // With a null on either side the pointers themselves are compared, which gives 1 just when
    // both are null; null and "" are therefore different.
    if (a == nullptr || b == nullptr) return a == b;
    return strcmp(a, b) == 0;
}

/* Difference of two code points, kept inside int whatever their values. */
static int wide_diff(wint_t a, wint_t b)
{
    // The subtraction is done in 64 bits because two far apart 32-bit values could overflow an
    // int; the clamps then keep the sign, which is what callers compare.
    long long d = (long long)(int32_t)a - (long long)(int32_t)b;
    if (d > INT_MAX) return INT_MAX;
    if (d < INT_MIN) return INT_MIN;
    return (int)d;
}

// Compares at most n wide characters after towupper, so the folding follows the current locale,
// unlike the ASCII comparisons above. The null checks come first: a null and a string differ even
// when n is 0.
int kp_wcsnicmp(const wchar_t *a, const wchar_t *b, size_t n)
{
    if (a == nullptr) return b == nullptr ? 0 : -1;
    if (b == nullptr) return 1;
    for (size_t i = 0; i < n; i++) {
        wint_t x = towupper((wint_t)a[i]), y = towupper((wint_t)b[i]);
        if (x != y) return wide_diff(x, y);
        // Both strings end here, since x and y were equal; going on would read past the
        // terminators.
        if (a[i] == L'\0') break;
    }
    return 0;
}

int kp_wcsicmp(const wchar_t *a, const wchar_t *b)
{
    // The largest size_t serves as "no limit", leaving the terminator to end the comparison.
    return kp_wcsnicmp(a, b, (size_t)-1);
}

/* ---- case mapping ---- */

/*
** Decodes the character at s (1 to 6 bytes, first UTF-8 definition). Returns
** its byte length with the code point in *cp, or -1 when s starts no valid
** character (bad lead byte, missing continuation, overlong form).
*/
static int utf8_decode(const unsigned char *s, uint32_t *cp)
{
    // Smallest code point that needs each length, indexed by the length; a smaller value is an
    // overlong form. The bytes C0 80 decode to 0, below 0x80, and are rejected.
    static const uint32_t minimum[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    unsigned char c = s[0];
    int len;
    uint32_t v;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if (c >= 0xC0 && c <= 0xDF) {
        len = 2, v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF7) {
        len = 4, v = c & 0x07;
    } else if (c >= 0xF8 && c <= 0xFB) {
        len = 5, v = c & 0x03;
    } else if (c >= 0xFC && c <= 0xFD) {
        len = 6, v = c & 0x01;
    } else {
        return -1;
    }
    for (int i = 1; i < len; i++) {
        // The terminator is no continuation byte, so a sequence cut short by the end of the string
        // stops here before anything behind it is read.
        if ((s[i] & 0xC0) != 0x80) return -1;
        // Each continuation byte adds six bits. For C3 A9, v starts as 3 and becomes (3 << 6) |
        // 0x29 = 0xE9.
        v = (v << 6) | (s[i] & 0x3F);
    }
    if (v < minimum[len]) return -1;
    *cp = v;
    return len;
}

/* Encodes cp (up to 0x7FFFFFFF) into out, no terminator; returns the byte count. */
static int utf8_encode(uint32_t cp, unsigned char *out)
{
    // The caller's buffer must hold 6 bytes, the longest form.
    int len;
    if (cp < 0x80) {
        out[0] = (unsigned char)cp;
        return 1;
    }
    if (cp < 0x800)
        len = 2;
    else if (cp < 0x10000)
        len = 3;
    else if (cp < 0x200000)
        len = 4;
    else if (cp < 0x4000000)
        len = 5;
    else
        len = 6;
    static const unsigned char lead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // Fills from the last byte backwards, shifting off six bits each time, so that what remains in
    // cp fits beside the length mark of the lead byte. 0xE9 gives A9 last, leaves 3, and the lead
    // becomes C0 | 3 = C3.
    for (int i = len - 1; i > 0; i--) {
        out[i] = (unsigned char)(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = (unsigned char)(lead[len] | cp);
    return len;
}

/*
** Maps s in place character by character. The write position never passes
** the read position, because a character is only replaced by a form of at
** most its own length (same_length: of exactly its own length, so that byte
** offsets in the result are offsets in the original).
*/
static char *case_map(char *s, int upper, int same_length)
{
    if (s == nullptr) return nullptr;
    unsigned char *r = (unsigned char *)s, *w = r;
    while (*r != '\0') {
        uint32_t cp;
        int len = utf8_decode(r, &cp);
        // A byte that starts no valid character is kept and decoding resumes at the very next
        // byte, so damaged text or another encoding passes through without losing bytes.
        if (len < 0) {
            *w++ = *r++;
            continue;
        }
        uint32_t mapped = upper ? (uint32_t)towupper((wint_t)cp) : (uint32_t)towlower((wint_t)cp);
        unsigned char enc[6];
        // A mapped value too large to encode gets a length above len, which forces the branch that
        // keeps the original character.
        int elen = mapped <= 0x7FFFFFFF ? utf8_encode(mapped, enc) : len + 1;
        if (elen > len || (same_length && elen != len)) {
            // Once a shorter form has been written, w lags behind r and the two ranges may
            // overlap, hence memmove; enc below is a separate buffer.
            memmove(w, r, (size_t)len);
            w += len;
        } else {
            memcpy(w, enc, (size_t)elen);
            w += elen;
        }
        r += len;
    }
    *w = '\0';
    return s;
}

// Works in place and returns s itself. The text may get shorter but not longer, so the caller's
// buffer suffices; s must be writable.
char *kp_strlower(char *s)
{
    return case_map(s, 0, 0);
}

char *kp_strupper(char *s)
{
    return case_map(s, 1, 0);
}

// Searches upper-cased private copies and translates the hit back into hay, so the result points
// into the caller's string and must not be freed. Null means no match, a null hay or failed
// memory.
char *kp_stristr(const char *hay, const char *needle)
{
    if (hay == nullptr) return nullptr;
    if (needle == nullptr || *needle == '\0') return (char *)hay;
    char *h = strdup(hay);
    char *n = strdup(needle);
    char *found = nullptr;
    if (h != nullptr && n != nullptr) {
        /* The hay copy keeps its byte layout, so an offset in it is an offset in hay. */
        case_map(h, 1, 1);
        kp_strupper(n);
        char *at = strstr(h, n);
        if (at != nullptr) found = (char *)hay + (at - h);
    }
    free(h);
    free(n);
    return found;
}

// Finds needle only where it lies wholly within the first n bytes of hay, which need not be
// terminated if it has n readable bytes.
char *kp_strnstr(const char *hay, const char *needle, size_t n)
{
    if (hay == nullptr) return nullptr;
    if (needle == nullptr || *needle == '\0' || needle == hay) return (char *)hay;
    size_t nlen = strlen(needle);
    // nlen is at least 1 here, so the loop ends by the time i reaches n and n - i cannot wrap.
    // With n 5 and nlen 3, the last start tried is 2.
    for (size_t i = 0; nlen <= n - i && hay[i] != '\0'; i++) {
        if (hay[i] == needle[0] && strncmp(hay + i, needle, nlen) == 0) return (char *)hay + i;
    }
    return nullptr;
}

int str_end_with(const char *s, const char *suffix)
{
    if (s == nullptr || suffix == nullptr) return 0;
    size_t ls = strlen(s), lx = strlen(suffix);
    // The length test must come first, or the start of the compared tail would lie before s. An
    // empty suffix matches every string.
    return lx <= ls && memcmp(s + ls - lx, suffix, lx) == 0;
}

// Counts matches that do not overlap, as the search resumes behind each one: "aa" occurs once in
// "aaa". An empty pattern gives 0, while a null argument gives -1 and sets the error.
int kp_strcount(const char *s, const char *pattern)
{
    if (s == nullptr || pattern == nullptr) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    size_t plen = strlen(pattern);
    if (plen == 0) return 0;
    int count = 0;
    for (const char *p = strstr(s, pattern); p != nullptr; p = strstr(p + plen, pattern))
        count++;
    return count;
}

/* ---- classification ---- */

int kp_isspace(int c)
{
    // The range check precedes isspace because that function is defined just for EOF and unsigned
    // char values; it also keeps the locale from classing bytes of 128 and up as blanks.
    return c >= 0 && c < 128 && isspace(c) != 0;
}

int kp_isprint(int c)
{
    return c >= 0 && c < 128 && isprint(c) != 0;
}

// Any byte of 128 or more counts as alphanumeric, so text in a non-ASCII script qualifies without
// being decoded.
int kp_strhasalnum(const char *s)
{
    if (s == nullptr) return 0;
    for (const unsigned char *p = (const unsigned char *)s; *p != '\0'; p++)
        if (*p >= 128 || isalnum(*p)) return 1;
    return 0;
}

// Gives 1 when test accepts all bytes of s, and 0 for an empty string. Bytes reach test as 0 to
// 255, never negative.
int kp_strchrtest(const char *s, int (*test)(int))
{
    if (s == nullptr || test == nullptr || *s == '\0') return 0;
    for (const unsigned char *p = (const unsigned char *)s; *p != '\0'; p++)
        if (!test(*p)) return 0;
    return 1;
}

static int decimal_digit(int c)
{
    return c >= '0' && c <= '9';
}

int kp_strallnum(const char *s)
{
    return kp_strchrtest(s, decimal_digit);
}

// Differs from kp_strallnum on the empty string: this one returns 1, that one 0.
int is_digits(const char *s)
{
    if (s == nullptr) return 0;
    for (; *s != '\0'; s++)
        if (!decimal_digit((unsigned char)*s)) return 0;
    return 1;
}

// An empty string counts as all whitespace; remove_buffering_space_and_enclosing_quotes relies on
// that when nothing follows the closing quote.
int all_whitespace(const char *s)
{
    if (s == nullptr) return 0;
    for (; *s != '\0'; s++)
        if (!kp_isspace((unsigned char)*s)) return 0;
    return 1;
}

int is_ascii_string(const char *s)
{
    if (s == nullptr || *s == '\0') return 0;
    for (; *s != '\0'; s++)
        if ((unsigned char)*s >= 128) return 0;
    return 1;
}

/* ---- string vectors ---- */

char **kp_strvalloc(int count, size_t size)
{
    if (count < 0) return nullptr;
    // The extra zeroed slot is the null that ends the vector. Because the unfilled slots are null
    // too, kp_strvfree can release a half-built vector when an allocation fails below.
    char **v = (char **)calloc((size_t)count + 1, sizeof(char *));
    if (v == nullptr) return nullptr;
    for (int i = 0; i < count; i++) {
        v[i] = (char *)calloc(1, size > 0 ? size : 1);
        if (v[i] == nullptr) {
            kp_strvfree(v);
            return nullptr;
        }
    }
    return v;
}

int kp_strvsize(char **v)
{
    int n = 0;
    if (v != nullptr)
        while (v[n] != nullptr)
            n++;
    return n;
}

// Frees the strings up to the first null and then the array, so a null put in the middle would
// leave the strings behind it unfreed.
void kp_strvfree(char **v)
{
    if (v == nullptr) return;
    for (char **p = v; *p != nullptr; p++)
        free(*p);
    free(v);
}

// A deep copy: strings and array are both new, and the caller releases them with kp_strvfree,
// independently of v.
char **kp_strvdup(char **v)
{
    if (v == nullptr) return nullptr;
    int n = kp_strvsize(v);
    char **copy = (char **)calloc((size_t)n + 1, sizeof(char *));
    if (copy == nullptr) return nullptr;
    for (int i = 0; i < n; i++) {
        copy[i] = strdup(v[i]);
        if (copy[i] == nullptr) {
            kp_strvfree(copy);
            return nullptr;
        }
    }
    return copy;
}

char *kp_strvcat(char **v, char sep)
{
    // Reserves one separator per string plus the terminator, slightly more than needed. A null or
    // empty vector yields an allocated empty string, not null.
    size_t total = 1;
    int n = kp_strvsize(v);
    for (int i = 0; i < n; i++)
        total += strlen(v[i]) + 1;
    char *out = (char *)malloc(total);
    if (out == nullptr) {
        kp_error_set_last(errno != 0 ? errno : ENOMEM, KP_ERROR_KIND_ERRNO);
        return nullptr;
    }
    size_t len = 0;
    for (int i = 0; i < n; i++) {
        // A separator is written only once some text stands in out, so leading empty strings leave
        // no trace while later ones do: "", "a", "", "b" joined with ',' give "a,,b".
        if (sep != '\0' && i > 0 && len > 0) out[len++] = sep;
        size_t l = strlen(v[i]);
        memcpy(out + len, v[i], l);
        len += l;
    }
    out[len] = '\0';
    return out;
}

/* ---- building and editing ---- */

char *kp_strreplace(const char *s, const char *pattern, const char *replacement)
{
    if (s == nullptr) return nullptr;
    if (pattern == nullptr || *pattern == '\0' || replacement == nullptr) return strdup(s);
    size_t plen = strlen(pattern), rlen = strlen(replacement);
    size_t hits = 0;
    for (const char *p = strstr(s, pattern); p != nullptr; p = strstr(p + plen, pattern))
        hits++;
    size_t slen = strlen(s);
    /* hits * plen <= slen, so only the growth can overflow. */
    if (rlen > plen && hits > (SIZE_MAX - slen - 1) / (rlen - plen)) return nullptr;
    // The removed bytes are subtracted before the added ones, which keeps the sum from going below
    // zero. Replacing "." by "--" in "a.b.c" gives 5 - 2 + 4 + 1 = 8 bytes.
    char *out = (char *)malloc(slen - hits * plen + hits * rlen + 1);
    if (out == nullptr) return nullptr;
    char *w = out;
    const char *r = s;
    for (const char *p = strstr(r, pattern); p != nullptr; p = strstr(r, pattern)) {
        memcpy(w, r, (size_t)(p - r));
        w += p - r;
        memcpy(w, replacement, rlen);
        w += rlen;
        // Resuming behind the pattern finds the same matches as the counting pass, on which the
        // buffer size depends. The replacement is not searched again, so one that contains the
        // pattern cannot loop.
        r = p + plen;
    }
    strcpy(w, r);
    return out;
}

// Grows the heap string at *sp, which is replaced, so pointers into the old one become invalid.
// sep is written just between existing and new text: a null *sp starts with text alone.
char *kp_strappend(char **sp, const char *sep, const char *text)
{
    if (sp == nullptr) return nullptr;
    if (text == nullptr) return *sp;
    if (*sp == nullptr) {
        *sp = xstrdup(text);
        return *sp;
    }
    size_t l1 = strlen(*sp), l2 = sep ? strlen(sep) : 0, l3 = strlen(text);
    char *out = (char *)xmalloc(l1 + l2 + l3 + 1);
    memcpy(out, *sp, l1);
    if (l2 > 0) memcpy(out + l1, sep, l2);
    memcpy(out + l1 + l2, text, l3 + 1);
    // Freed only after the copies, so text or sep may point into the old string.
    free(*sp);
    *sp = out;
    return out;
}

int kp_strchar_replace(const char *src, char *dest, size_t size, char c, const char *replacement)
{
    if (src == nullptr || dest == nullptr || replacement == nullptr) {
        kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    // Clearing dest at once also provides the terminator, as none is written below. src must
    // therefore not overlap dest.
    memset(dest, 0, size);
    size_t rlen = strlen(replacement), need = 0;
    int count = 0;
    /* Measure first, so that a result that does not fit leaves dest empty. */
    for (const char *p = src; *p != '\0'; p++) {
        if (*p == c) {
            need += rlen;
            count++;
        } else {
            need++;
        }
    }
    // Equality fails too, since the terminator needs a byte. Replacing ';' by two characters in
    // "a;b" needs 4, so size must be at least 5. A size of 0 always ends here.
    if (need >= size) {
        kp_error_set_last(ENOSPC, KP_ERROR_KIND_ERRNO);
        return -1;
    }
    char *w = dest;
    for (const char *p = src; *p != '\0'; p++) {
        if (*p == c) {
            memcpy(w, replacement, rlen);
            w += rlen;
        } else {
            *w++ = *p;
        }
    }
    return count;
}

char *kp_strpath_unescape_inplace(char *s)
{
    if (s == nullptr) return nullptr;
    char *w = s;
    for (const char *r = s; *r != '\0'; r++) {
        *w++ = *r;
        // Skips the second of a pair, so it is not taken as the start of another: four backslashes
        // become two, three become two, and a single one stays.
        if (r[0] == '\\' && r[1] == '\\') r++;
    }
    *w = '\0';
    return s;
}

static int is_quote(char c)
{
    return c == '"' || c == '\'' || c == '`';
}

int remove_enclosing_quotes(char *s)
{
    if (s == nullptr) return 1;
    size_t len = strlen(s);
    // The minimum of 2 keeps a lone quote from serving as both opening and closing one. One pair
    // is removed per call, and both ends must use the same character.
    if (len >= 2 && is_quote(s[0]) && s[len - 1] == s[0]) {
        memmove(s, s + 1, len - 2);
        s[len - 2] = '\0';
    }
    return 0;
}

int remove_buffering_space(char *s)
{
    if (s == nullptr) return 1;
    size_t start = 0, end = strlen(s);
    while (kp_isspace((unsigned char)s[start]))
        start++;
    // The bound on start matters for an all-blank string: both indexes meet at its end and the
    // result is empty.
    while (end > start && kp_isspace((unsigned char)s[end - 1]))
        end--;
    memmove(s, s + start, end - start);
    s[end - start] = '\0';
    return 0;
}

// Strips blanks only together with a quote pair; unquoted text keeps its blanks. It returns 0 in
// every case, null included, unlike the two functions above.
int remove_buffering_space_and_enclosing_quotes(char *s)
{
    if (s == nullptr) return 0;
    static const char quotes[] = {'"', '\'', '`'};
    for (char q : quotes) {
        char *first = strchr(s, q);
        char *last = strrchr(s, q);
        // A kind that occurs once or not at all forms no pair, so the next kind is tried. The
        // first kind with a pair settles the result.
        if (first == nullptr || first == last) continue;
        for (char *p = s; p < first; p++)
            if (!kp_isspace((unsigned char)*p)) return 0;
        // Other text outside the quotes means they do not enclose the whole string, which then
        // stays unchanged: "a" b keeps its quotes.
        if (!all_whitespace(last + 1)) return 0;
        size_t n = (size_t)(last - first - 1);
        memmove(s, first + 1, n);
        s[n] = '\0';
        return 0;
    }
    return 0;
}

/* ---- tokenising ---- */

char *kpstrtok_r(char *s, const char *delim, char **save)
{
    if (delim == nullptr || save == nullptr) return nullptr;
    // As with strtok_r, a null s continues from *save. The string is cut in place, so it must be
    // writable and outlive the tokens.
    if (s == nullptr) s = *save;
    if (s == nullptr) return nullptr;
    // Skipping the whole run of delimiters means no empty tokens: "a,,b" with "," gives "a" and
    // "b".
    s += strspn(s, delim);
    if (*s == '\0') {
        *save = s;
        return nullptr;
    }
    char *end = s + strcspn(s, delim);
    if (*end != '\0') {
        *end = '\0';
        *save = end + 1;
    } else {
        *save = end;
    }
    return s;
}

// Splits s at blanks into the caller's buffers, given as pairs of char * and size_t. Sizes must
// really have type size_t, because va_arg reads them as such; a plain int constant would need a
// cast.
int kp_scanstrings(const char *s, int count, ...)
{
    static const char blanks[] = " \t\r\n\v\f";
    if (s == nullptr || *s == '\0' || count <= 0) return 0;
    va_list ap;
    va_start(ap, count);
    int stored = 0;
    const char *p = s;
    while (stored < count) {
        p += strspn(p, blanks);
        if (*p == '\0') break;
        size_t len = strcspn(p, blanks);
        char *dest = va_arg(ap, char *);
        size_t size = va_arg(ap, size_t);
        // A token that does not fit with its terminator ends the scan instead of being cut.
        // Buffers filled before it stay valid, and the returned count tells how many there are.
        if (dest == nullptr || len >= size) {
            if (KP_DEBUG_ON(2))
                debugprintf("%s: the token %u has insufficient buffer size\n", __func__,
                            (unsigned)stored + 1);
            break;
        }
        memcpy(dest, p, len);
        dest[len] = '\0';
        stored++;
        p += len;
    }
    va_end(ap);
    return stored;
}
