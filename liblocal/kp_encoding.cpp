/*
** Encoding conversions between UTF-8, wide strings and the locale's code set,
** the marked form of raw file-name bytes, and the per-thread buffers through
** which the file-system wrappers pass their paths.
*/
#include "liblocal/kp_encoding.h"

#include <errno.h>
#include <langinfo.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_thread.h"
#include "liblocal/liblocal_vars.h"

/* Index of the encodings' growing buffer in liblocal_t.grow_buf. */
#define ENC_GROW_SLOT 2

/* ---- the built-in converters ---- */

static const char *locale_codeset(void)
{
    const char *cs = nl_langinfo(CODESET);
    if (cs == nullptr || *cs == '\0' || strcmp(cs, "646") == 0 || strcmp(cs, "ANSI_X3.4-1968") == 0)
        return "ISO8859-1";
    return cs;
}

static int builtin_needs_conversion(void)
{
    return strcmp(locale_codeset(), "UTF-8") != 0;
}

static iconv_t builtin_cd[2] = {(iconv_t)-1, (iconv_t)-1}; /* [0] UTF-8 -> locale, [1] locale -> UTF-8 */
static int builtin_errno[2];                                /* errno of a failed open */
static kp_once_t builtin_once[2] = {KP_ONCE_INIT, KP_ONCE_INIT};

static void builtin_open(int dir)
{
    const char *cs = locale_codeset();
    builtin_cd[dir] = dir == 0 ? iconv_open(cs, "UTF-8") : iconv_open("UTF-8", cs);
    builtin_errno[dir] = builtin_cd[dir] == (iconv_t)-1 ? errno : 0;
}

static void builtin_open_to_locale(void)
{
    builtin_open(0);
}

static void builtin_open_to_utf8(void)
{
    builtin_open(1);
}

static iconv_t builtin_to_locale(void)
{
    kp_once(&builtin_once[0], builtin_open_to_locale);
    if (builtin_cd[0] == (iconv_t)-1) errno = builtin_errno[0];
    return builtin_cd[0];
}

static iconv_t builtin_to_utf8(void)
{
    kp_once(&builtin_once[1], builtin_open_to_utf8);
    if (builtin_cd[1] == (iconv_t)-1) errno = builtin_errno[1];
    return builtin_cd[1];
}

static kp_codeset_methods codesets = {builtin_needs_conversion, builtin_to_locale, builtin_to_utf8};

void kp_encoding_config(const kp_codeset_methods *methods)
{
    if (methods == nullptr)
        codesets = {builtin_needs_conversion, builtin_to_locale, builtin_to_utf8};
    else
        codesets = *methods;
}

int kp_encoding_needs_conversion(void)
{
    return codesets.needs_conversion();
}

iconv_t kp_encoding_to_locale(void)
{
    return codesets.to_locale();
}

iconv_t kp_encoding_to_utf8(void)
{
    return codesets.to_utf8();
}

/* ---- the two direction locks ---- */

static kp_mutex *lock_to_locale = nullptr;
static kp_mutex *lock_to_utf8 = nullptr;
static kp_once_t once_to_locale = KP_ONCE_INIT;
static kp_once_t once_to_utf8 = KP_ONCE_INIT;

/* The library cannot convert without its lock: the message goes straight to descriptor 2. */
static void lock_failed(const char *message)
{
    ssize_t rc = write(STDERR_FILENO, message, strlen(message));
    (void)rc;
    raise(SIGTERM);
}

static void make_lock_to_locale(void)
{
    lock_to_locale = kp_mutex_new();
    if (lock_to_locale == nullptr)
        lock_failed("Operation could not be completed. Lock creation failed for ANSI conversion. Try again.\n");
}

static void make_lock_to_utf8(void)
{
    lock_to_utf8 = kp_mutex_new();
    if (lock_to_utf8 == nullptr)
        lock_failed("Operation could not be completed. Lock creation failed for UTF-8 conversion. Try again.\n");
}

static void take(kp_mutex *m)
{
    while (kp_mutex_lock(m) != 0) kp_thread_yield();
}

/* ---- characters ---- */

static inline int is_cont(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

/* Length and smallest value of the sequence a lead byte starts; 0 for a byte that starts none. */
static int lead_class(unsigned char b, uint32_t *min)
{
    if (b < 0x80) { *min = 0; return 1; }
    if (b < 0xC0) return 0;
    if (b < 0xE0) { *min = 0x80; return 2; }
    if (b < 0xF0) { *min = 0x800; return 3; }
    if (b < 0xF8) { *min = 0x10000; return 4; }
    if (b < 0xFC) { *min = 0x200000; return 5; }
    if (b < 0xFE) { *min = 0x4000000; return 6; }
    return 0;
}

unsigned int kp_utf8_to_wc(wchar_t *wc, const char *s, size_t n, int *length)
{
    int len = -1;
    uint32_t value = 0, min = 0;
    unsigned int rc = KP_ENC_REPLACED;
    if (s == nullptr || n == 0) {
        if (length) *length = 0;
        return KP_ENC_NOTHING;
    }
    const unsigned char *u = (const unsigned char *)s;
    int need = lead_class(u[0], &min);
    if (u[0] == 0) {
        len = 0;
        rc = KP_ENC_DONE;
    } else if (need == 1) {
        value = u[0];
        len = 1;
        rc = KP_ENC_DONE;
    } else if (need > 1 && (size_t)need <= n) {
        value = u[0] & (0x7Fu >> need);
        int k = 1;
        /* A NUL is no continuation byte, so this never reads past the text. */
        for (; k < need && is_cont(u[k]); k++) value = (value << 6) | (u[k] & 0x3Fu);
        if (k == need && value >= min) {
            len = need;
            rc = KP_ENC_DONE;
        }
    }
    if (rc != KP_ENC_DONE) value = 0;
    if (wc) *wc = (wchar_t)value;
    if (length) *length = len;
    return rc;
}

unsigned int kp_wc_to_utf8(char *buffer, wchar_t wc, int *count)
{
    if (count) *count = 0;
    if (buffer == nullptr) return KP_ENC_NOTHING;
    uint32_t v = (uint32_t)wc;
    unsigned char *b = (unsigned char *)buffer;
    int n;
    if (v < 0x80) {
        b[0] = (unsigned char)v;
        n = 1;
    } else {
        if (v > 0x7FFFFFFF) return KP_ENC_REPLACED;
        n = v < 0x800 ? 2 : v < 0x10000 ? 3 : v < 0x200000 ? 4 : v < 0x4000000 ? 5 : 6;
        for (int k = n - 1; k > 0; k--) {
            b[k] = (unsigned char)(0x80 | (v & 0x3F));
            v >>= 6;
        }
        b[0] = (unsigned char)((0xFF00u >> n) | v);
    }
    if (count) *count = n;
    return KP_ENC_DONE;
}

int kp_utf8_len(const char *s, size_t n)
{
    int len = -1;
    if (kp_utf8_to_wc(nullptr, s, n, &len) != KP_ENC_DONE) return -1;
    return len;
}

int is_utf8_mb(const char *s, size_t n)
{
    return kp_utf8_len(s, n) >= 0;
}

long kp_utf8s_len(const char *s)
{
    long count = 0;
    if (s == nullptr) return 0;
    while (*s) {
        int len = kp_utf8_len(s, 6);
        if (len <= 0) return -1;
        s += len;
        count++;
    }
    return count;
}

int is_utf8_mbs(const char *s)
{
    return kp_utf8s_len(s) >= 0;
}

long kp_mbs_len(const char *s)
{
    long count = 0;
    if (s == nullptr) return 0;
    size_t left = strlen(s);
    mbstate_t st;
    memset(&st, 0, sizeof st);
    while (left > 0) {
        size_t r = mbrlen(s, left < 16 ? left : 16, &st);
        if (r == (size_t)-1 || r == (size_t)-2) return -1;
        if (r == 0) break;
        s += r;
        left -= r;
        count++;
    }
    return count;
}

long num_chars_in_utf8_str(const char *s)
{
    long count = 0;
    if (s == nullptr) return 0;
    const unsigned char *u = (const unsigned char *)s;
    while (*u) {
        uint32_t min;
        int need = lead_class(*u, &min);
        if (need == 0) return -1;
        for (int k = 1; k < need; k++)
            if (u[k] == 0) return -1;
        u += need;
        count++;
    }
    return count;
}

int utf8_num_bytes_in_next_utf8_char(const char *s)
{
    if (s == nullptr || *s == '\0') return 0;
    const unsigned char *u = (const unsigned char *)s;
    if (u[1] == 0 || u[0] < 0xC0) return 1;
    int n = 1;
    while (n < 6 && is_cont(u[n])) n++;
    return n;
}

char *utf8_truncate_to_char_boundary(const char *s, char *dest, size_t size)
{
    if (s == nullptr || dest == nullptr || *s == '\0' || size <= 6) return nullptr;
    size_t len = strlen(s);
    if (len < size) {
        memcpy(dest, s, len + 1);
        return dest;
    }
    for (size_t k = 1; k <= 6; k++) {
        size_t at = size - k;
        if (!is_cont((unsigned char)s[at])) {
            memcpy(dest, s, at);
            dest[at] = '\0';
            return dest;
        }
    }
    if (KP_DEBUG_ON(3)) debugprintf("No lead UTF-8 byte found for truncation\n");
    return nullptr;
}

/* ---- wide strings ---- */

unsigned int kp_utf8s_to_wcs(wchar_t *dest, const char *s, size_t size, size_t *count)
{
    size_t n = 0;
    unsigned int rc = KP_ENC_DONE;
    if (count) *count = 0;
    if (dest == nullptr || size == 0) return KP_ENC_NOTHING;
    dest[0] = 0;
    if (s == nullptr || *s == '\0') return KP_ENC_NOTHING;
    while (*s && n + 1 < size) {
        wchar_t wc;
        int len;
        if (kp_utf8_to_wc(&wc, s, 6, &len) == KP_ENC_DONE) {
            dest[n++] = wc;
            s += len;
        } else {
            dest[n++] = L'?';
            s++;
            rc = KP_ENC_REPLACED;
        }
    }
    if (*s) rc = KP_ENC_FULL;
    dest[n] = 0;
    if (count) *count = n;
    return rc;
}

unsigned int kp_wcs_to_utf8s(char *dest, const wchar_t *w, size_t size, size_t *length)
{
    size_t pos = 0;
    unsigned int rc = KP_ENC_DONE;
    if (length) *length = 0;
    if (dest != nullptr && size == 0) return KP_ENC_NOTHING;
    if (dest) dest[0] = '\0';
    if (w == nullptr || *w == 0) return KP_ENC_NOTHING;
    for (; *w; w++) {
        char one[6];
        int n;
        if (kp_wc_to_utf8(one, *w, &n) != KP_ENC_DONE) {
            one[0] = '?';
            n = 1;
            rc = KP_ENC_REPLACED;
        }
        if (dest) {
            if (pos + (size_t)n >= size) {
                rc = KP_ENC_FULL;
                break;
            }
            memcpy(dest + pos, one, (size_t)n);
        }
        pos += (size_t)n;
    }
    if (dest) dest[pos] = '\0';
    if (length) *length = pos;
    return rc;
}

/* ---- locale code set ---- */

/* The code of a failure without its errno: "no counterpart". */
static unsigned int errno_code(int e)
{
    unsigned int code = kp_error_from_errno((unsigned int)e);
    return code == 0 ? KP_ERROR_UNKNOWN : code;
}

/* Without a converter: ASCII copied, every other byte '?'. */
static size_t copy_ascii_only(char *dest, const char *s, size_t slen, size_t size, size_t *consumed)
{
    size_t pos = 0, i = 0;
    for (; i < slen && s[i] && pos + 1 < size; i++)
        dest[pos++] = (unsigned char)s[i] < 0x80 ? s[i] : '?';
    dest[pos] = '\0';
    *consumed = i;
    return pos;
}

/*
** kp_utf8s_to_mbs, also telling how many bytes of s were used so that the
** stream writers can go on from there.
*/
static unsigned int utf8_to_mbs(char *dest, const char *s, size_t size, size_t *length, size_t *consumed)
{
    size_t pos = 0, i = 0;
    unsigned int rc = KP_ENC_DONE;
    *consumed = 0;
    if (length) *length = 0;
    if (dest != nullptr && size > 0) dest[0] = '\0';
    if (s == nullptr || *s == '\0' || dest == nullptr || size == 0) return KP_ENC_NOTHING;

    int needs = codesets.needs_conversion();
    iconv_t cd = (iconv_t)-1;
    if (needs) {
        cd = codesets.to_locale();
        if (cd == (iconv_t)-1) {
            int e = errno;
            pos = copy_ascii_only(dest, s, strlen(s), size, consumed);
            if (length) *length = pos;
            return errno_code(e);
        }
        kp_once(&once_to_locale, make_lock_to_locale);
    }
    const unsigned char *u = (const unsigned char *)s;
    int locked = 0;
    while (u[i] && size - pos >= 2) {
        unsigned char b = u[i];
        if (b == 0xEF && (u[i + 1] == 0xA2 || u[i + 1] == 0xA3)) {
            unsigned char t = u[i + 2];
            if (t < 0x80 || t > 0xBF) {
                if (locked) kp_mutex_unlock(lock_to_locale);
                dest[0] = '\0';
                if (length) *length = 0;
                return KP_ENC_NOTHING;
            }
            dest[pos++] = (char)(u[i + 1] == 0xA2 ? t : t + 0x40);
            i += 3;
            continue;
        }
        int n = b < 0x80 ? 1 : kp_utf8_len(s + i, 6);
        if (n <= 1) {
            dest[pos++] = (char)b;
            i++;
            continue;
        }
        if (!needs) {
            if (pos + (size_t)n > size - 1) break;
            memcpy(dest + pos, s + i, (size_t)n);
            pos += (size_t)n;
            i += (size_t)n;
            continue;
        }
        if (!locked) {
            take(lock_to_locale);
            locked = 1;
        }
        char *in = (char *)s + i, *out = dest + pos;
        size_t inleft = (size_t)n, outleft = size - 1 - pos;
        /* Each character ends in the initial shift state: the ASCII copied inline must read as ASCII. */
        size_t r = iconv(cd, &in, &inleft, &out, &outleft);
        if (r != (size_t)-1) r = iconv(cd, nullptr, nullptr, &out, &outleft);
        if (r != (size_t)-1) {
            pos = (size_t)(out - dest);
            i += (size_t)n;
            continue;
        }
        int e = errno;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (e == E2BIG) break;
        dest[pos++] = '?';
        i += (size_t)n;
        rc = errno_code(e);
    }
    if (locked) kp_mutex_unlock(lock_to_locale);
    if (u[i]) rc = KP_ENC_FULL;
    dest[pos] = '\0';
    *consumed = i;
    if (length) *length = pos;
    return rc;
}

unsigned int kp_utf8s_to_mbs(char *dest, const char *s, size_t size, size_t *length)
{
    size_t consumed;
    return utf8_to_mbs(dest, s, size, length, &consumed);
}

/* Length of the text before a cut that would split a UTF-8 character at len. */
static size_t utf8_cut(const char *s, size_t len)
{
    size_t at = len;
    while (at > 0 && len - at < 6 && is_cont((unsigned char)s[at])) at--;
    if (at < len && is_cont((unsigned char)s[len])) {
        int n = kp_utf8_len(s + at, 6);
        if (n > 0 && at + (size_t)n > len) return at;
    }
    return len;
}

/*
** kp_mbs_to_utf8s of the first slen bytes of s, also telling how many bytes
** were used.
*/
static unsigned int mbs_to_utf8(char *dest, const char *s, size_t slen, size_t size, size_t *length,
                                size_t *consumed)
{
    unsigned int rc = KP_ENC_DONE;
    *consumed = 0;
    if (length) *length = 0;
    if (dest != nullptr && size > 0) dest[0] = '\0';
    if (s == nullptr || slen == 0 || *s == '\0' || dest == nullptr || size == 0) return KP_ENC_NOTHING;
    size_t real = strnlen(s, slen);

    if (!codesets.needs_conversion()) {
        size_t n = real < size - 1 ? real : utf8_cut(s, size - 1);
        memcpy(dest, s, n);
        dest[n] = '\0';
        *consumed = n;
        if (length) *length = n;
        return n < real ? KP_ENC_FULL : KP_ENC_DONE;
    }
    iconv_t cd = codesets.to_utf8();
    if (cd == (iconv_t)-1) {
        int e = errno;
        size_t pos = copy_ascii_only(dest, s, real, size, consumed);
        if (length) *length = pos;
        return errno_code(e);
    }
    kp_once(&once_to_utf8, make_lock_to_utf8);
    char *in = (char *)s, *out = dest;
    size_t inleft = real, outleft = size - 1;
    take(lock_to_utf8);
    while (inleft > 0) {
        if (iconv(cd, &in, &inleft, &out, &outleft) != (size_t)-1) break;
        int e = errno;
        if (e == E2BIG) {
            rc = KP_ENC_FULL;
            break;
        }
        if (e != EILSEQ && e != EINVAL) {
            rc = errno_code(e);
            break;
        }
        rc = errno_code(e);
        if (outleft == 0) {
            rc = KP_ENC_FULL;
            break;
        }
        *out++ = '?';
        outleft--;
        in++;
        inleft--;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    kp_mutex_unlock(lock_to_utf8);
    *out = '\0';
    *consumed = (size_t)(in - s);
    if (length) *length = (size_t)(out - dest);
    return rc;
}

unsigned int kp_mbs_to_utf8s(char *dest, const char *s, size_t size, size_t *length)
{
    size_t consumed;
    return mbs_to_utf8(dest, s, s ? strlen(s) : 0, size, length, &consumed);
}

unsigned int _kp_utf8s_to_mbs_part(char *dest, const char *s, size_t size, size_t *length, size_t *consumed)
{
    return utf8_to_mbs(dest, s, size, length, consumed);
}

unsigned int _kp_mbs_to_utf8s_part(char *dest, const char *s, size_t slen, size_t size, size_t *length,
                                   size_t *consumed)
{
    return mbs_to_utf8(dest, s, slen, size, length, consumed);
}

/* ---- allocating forms ---- */

char *kp_alloc_wcs_to_utf8s(const wchar_t *w)
{
    if (w == nullptr) return nullptr;
    size_t size = 6 * wcslen(w) + 6;
    char *out = (char *)malloc(size);
    if (out == nullptr) return nullptr;
    kp_wcs_to_utf8s(out, w, size, nullptr);
    return out;
}

wchar_t *kp_alloc_utf8s_to_wcs(const char *s)
{
    if (s == nullptr) return nullptr;
    size_t count = strlen(s) + 1;
    wchar_t *out = (wchar_t *)malloc(count * sizeof(wchar_t));
    if (out == nullptr) return nullptr;
    kp_utf8s_to_wcs(out, s, count, nullptr);
    return out;
}

char *kp_alloc_mbs_to_utf8s(const char *s)
{
    if (s == nullptr) return nullptr;
    long n = kp_mbs_len(s);
    if (n < 0) return nullptr;
    size_t size = 6 * (size_t)n + 1;
    char *out = (char *)malloc(size);
    if (out == nullptr) return nullptr;
    kp_mbs_to_utf8s(out, s, size, nullptr);
    return out;
}

char *kp_alloc_utf8s_to_mbs(const char *s)
{
    if (s == nullptr) return nullptr;
    long n = kp_utf8s_len(s);
    if (n < 0) return nullptr;
    size_t size = 16 * (size_t)n + 1;
    char *out = (char *)malloc(size);
    if (out == nullptr) return nullptr;
    if (kp_utf8s_to_mbs(out, s, size, nullptr) == KP_ENC_NOTHING && *s != '\0') {
        free(out);
        return nullptr;
    }
    return out;
}

/* ---- per-thread system-call buffers ---- */

const char *kp_syscalls_utf8s_to_mbs(const char *s)
{
    int saved = errno;
    liblocal_t *t = get_liblocal_t_varp();
    if (t->path_buf == nullptr) t->path_buf = (char *)xcalloc(1, KP_SYSCALL_PATH_SIZE);
    kp_utf8s_to_mbs(t->path_buf, s, KP_SYSCALL_PATH_SIZE, nullptr);
    errno = saved;
    return t->path_buf;
}

const char *kp_syscalls_mbs_to_utf8s(const char *s, size_t length)
{
    liblocal_t *t = get_liblocal_t_varp();
    size_t real = s ? strnlen(s, length) : 0;
    /* No code set takes more than 4 UTF-8 bytes for one of its bytes. */
    size_t want = 4 * real + 1;
    if (want < KP_SYSCALL_TEXT_SIZE) want = KP_SYSCALL_TEXT_SIZE;
    if (t->grow_size[ENC_GROW_SLOT] < want) {
        free(t->grow_buf[ENC_GROW_SLOT]);
        t->grow_buf[ENC_GROW_SLOT] = (char *)xmalloc(want);
        t->grow_size[ENC_GROW_SLOT] = want;
    }
    char *buf = t->grow_buf[ENC_GROW_SLOT];
    size_t consumed;
    unsigned int rc = mbs_to_utf8(buf, s, real, t->grow_size[ENC_GROW_SLOT], nullptr, &consumed);
    if (rc != KP_ENC_DONE && rc != KP_ENC_NOTHING) return "?";
    return buf;
}

/* ---- marked form ---- */

unsigned int kp_mbs_to_mbts(char *dest, const char *s, size_t size, size_t *length)
{
    size_t pos = 0;
    if (length) *length = 0;
    if (dest == nullptr || size == 0) return KP_ENC_NOTHING;
    dest[0] = '\0';
    if (s == nullptr || *s == '\0') return KP_ENC_NOTHING;
    unsigned int rc = KP_ENC_DONE;
    for (const unsigned char *u = (const unsigned char *)s; *u; u++) {
        size_t need = *u < 0x80 ? 1 : 3;
        if (pos + need + 1 > size) {
            rc = KP_ENC_REPLACED;
            break;
        }
        if (*u < 0x80) {
            dest[pos++] = (char)*u;
        } else {
            dest[pos++] = (char)0xEF;
            dest[pos++] = (char)(*u < 0xC0 ? 0xA2 : 0xA3);
            dest[pos++] = (char)(*u < 0xC0 ? *u : *u - 0x40);
        }
    }
    dest[pos] = '\0';
    if (length) *length = pos;
    return rc;
}

unsigned int kp_mbts_to_mbs(char *dest, const char *s, size_t size, size_t *length)
{
    size_t pos = 0;
    if (length) *length = 0;
    if (dest == nullptr || size == 0) return KP_ENC_NOTHING;
    dest[0] = '\0';
    if (s == nullptr || *s == '\0') return KP_ENC_NOTHING;
    unsigned int rc = KP_ENC_DONE;
    const unsigned char *u = (const unsigned char *)s;
    while (*u) {
        if (pos + 2 > size) {
            rc = KP_ENC_REPLACED;
            break;
        }
        if (*u < 0x80) {
            dest[pos++] = (char)*u++;
            continue;
        }
        if (u[0] != 0xEF || (u[1] != 0xA2 && u[1] != 0xA3) || u[2] < 0x80 || u[2] > 0xBF) {
            rc = KP_ENC_REPLACED;
            break;
        }
        dest[pos++] = (char)(u[1] == 0xA2 ? u[2] : u[2] + 0x40);
        u += 3;
    }
    dest[pos] = '\0';
    if (length) *length = pos;
    return rc;
}

unsigned int kp_utf8s_to_mbts(char *dest, const char *s, size_t size, size_t *length)
{
    if (length) *length = 0;
    if (dest == nullptr || size == 0) return KP_ENC_NOTHING;
    dest[0] = '\0';
    char *local = (char *)malloc(KP_SYSCALL_PATH_SIZE);
    if (local == nullptr) return errno_code(ENOMEM);
    unsigned int rc = kp_utf8s_to_mbs(local, s, KP_SYSCALL_PATH_SIZE, nullptr);
    if (rc != KP_ENC_NOTHING && kp_mbs_to_mbts(dest, local, size, length) != KP_ENC_DONE) rc = KP_ENC_REPLACED;
    free(local);
    return rc;
}

unsigned int kp_ensure_path_encoding(char *dest, const char *s, size_t size, size_t *length)
{
    return kp_utf8s_to_mbts(dest, s, size, length);
}

int kp_ismbts(const char *s)
{
    if (s == nullptr) return 0;
    const unsigned char *u = (const unsigned char *)s;
    while (*u) {
        if (*u < 0x80) {
            u++;
            continue;
        }
        if (u[0] != 0xEF || (u[1] != 0xA2 && u[1] != 0xA3) || u[2] == 0) return 0;
        u += 3;
    }
    return 1;
}

int containsMBT(const char *s)
{
    if (s == nullptr) return 0;
    for (const unsigned char *u = (const unsigned char *)s; *u; u++)
        if (u[0] == 0xEF && (u[1] == 0xA2 || u[1] == 0xA3) && u[2] >= 0x80 && u[2] <= 0xBF) return 1;
    return 0;
}
