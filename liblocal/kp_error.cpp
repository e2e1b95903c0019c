/*
** Portable error codes: the fixed tables between errno values, resolver
** results and portable codes, and each thread's last-error record with its
** converter from the locale's code set to UTF-8.
*/
#include "liblocal/kp_error.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "liblocal/kp_list.h"
#include "liblocal/kp_string.h"

struct kp_error_record {
    unsigned int kind;               /* source kind; 1 when new */
    int value;                       /* the source's own error value; 0 when new */
    char text[KP_ERROR_TEXT_SIZE];   /* kp_strerror's text */
    iconv_t cd;                      /* locale code set -> UTF-8, or (iconv_t)-1 */
};

#define KP_ERRNO_TABLE_SIZE 123  /* errno values 0..122 have an entry */
#define KP_CODE_TABLE_SIZE 85    /* codes 0..84; 3..84 map to errno values */

/*
** errno value of each portable code; 0 where a code stands for none. Both
** tables are spelled with the errno names so they hold on any numbering.
*/
static constexpr std::array<int, KP_CODE_TABLE_SIZE> code_to_errno = {
    0, 0, 0, E2BIG, EACCES, EADDRINUSE, EADDRNOTAVAIL, EAFNOSUPPORT, EAGAIN, EINPROGRESS,
    EBADF, EBADMSG, EBUSY, 0, ECHILD, ECONNABORTED, ECONNREFUSED, ECONNRESET, EDEADLK, EDESTADDRREQ,
    EDOM, EDQUOT, EEXIST, EFAULT, EFBIG, 0, EHOSTUNREACH, EIDRM, EILSEQ, EINPROGRESS,
    EINTR, EINVAL, EIO, EISCONN, EISDIR, ELOOP, EMFILE, EMLINK, EMSGSIZE, EMULTIHOP,
    ENAMETOOLONG, ENETDOWN, ENETRESET, ENETUNREACH, ENFILE, 0, ENOBUFS, ENODATA, ENODEV, ENOENT,
    ENOEXEC, ENOLCK, ENOLINK, ENOMEM, ENOMSG, ENOPROTOOPT, ENOSPC, ENOSR, ENOSTR, ENOSYS,
    ENOTCONN, ENOTDIR, ENOTEMPTY, ENOTSOCK, ENOTSUP, ENOTTY, ENXIO, 0, EOVERFLOW, EPERM,
    EPIPE, EPROTO, EPROTONOSUPPORT, EPROTOTYPE, ERANGE, EROFS, 0, ESPIPE, ESRCH, ESTALE,
    ETIME, ETIMEDOUT, ETXTBSY, 0, EXDEV,
};

/* The inverse: portable code of each errno value below 123. */
static constexpr std::array<unsigned char, KP_ERRNO_TABLE_SIZE> make_errno_to_code()
{
    std::array<unsigned char, KP_ERRNO_TABLE_SIZE> t{};
    for (auto &c : t) c = KP_ERROR_UNKNOWN;
    t[0] = KP_ERROR_SUCCESS;
    for (unsigned int code = 3; code < KP_CODE_TABLE_SIZE; code++) {
        int e = code_to_errno[code];
        /* Code 9 is only ever produced from EINPROGRESS through 29. */
        if (e > 0 && e < KP_ERRNO_TABLE_SIZE && code != 9) t[e] = (unsigned char)code;
    }
    t[EALREADY] = 29;
    t[EREMOTE] = KP_ERROR_REMOTE;
    return t;
}

static constexpr std::array<unsigned char, KP_ERRNO_TABLE_SIZE> errno_to_code = make_errno_to_code();

static_assert(errno_to_code[EINPROGRESS] == 29 && errno_to_code[EALREADY] == 29);
static_assert(errno_to_code[EWOULDBLOCK] == 8 && errno_to_code[EOPNOTSUPP] == 64);
static_assert(errno_to_code[ENOENT] == 49 && errno_to_code[EXDEV] == 84 && errno_to_code[EREMOTE] == 85);

unsigned int kp_error_from_errno(unsigned int value)
{
    if (value >= KP_ERRNO_TABLE_SIZE) return KP_ERROR_UNKNOWN;
    return errno_to_code[value];
}

int kp_error_to_errno(unsigned int code)
{
    if (code >= KP_CODE_TABLE_SIZE) return 0;
    return code_to_errno[code];
}

unsigned int kp_error_from_gai(int result)
{
    switch (result) {
    case EAI_BADFLAGS: return 31;
    case EAI_NONAME: return 31;
    case EAI_AGAIN: return 8;
    case EAI_FAIL: return 45;
    case EAI_NODATA: return 1;
    case EAI_FAMILY: return 7;
    case EAI_SOCKTYPE: return 76;
    case EAI_SERVICE: return 31;
    case EAI_ADDRFAMILY: return 1;
    case EAI_MEMORY: return 53;
    case EAI_SYSTEM: return 1;
    case EAI_OVERFLOW: return 68;
    default: return KP_ERROR_UNKNOWN;
    }
}

unsigned int kp_error_from_win32(unsigned int)
{
    return KP_ERROR_REFUSED;
}

unsigned int kp_error_from_winsock(int)
{
    return KP_ERROR_REFUSED;
}

static unsigned int code_of(int value, unsigned int kind)
{
    switch (kind) {
    case KP_ERROR_KIND_ERRNO: return kp_error_from_errno((unsigned int)value);
    case KP_ERROR_KIND_GAI: return kp_error_from_gai(value);
    case KP_ERROR_KIND_WIN32:
    case KP_ERROR_KIND_WINSOCK: return KP_ERROR_REFUSED;
    default: return KP_ERROR_UNKNOWN;
    }
}

/*
** The converter of a new record. "646" and "ANSI_X3.4-1968" (the C locale's
** names for ASCII) are widened to Latin-1 so that stray high bytes still come
** out as characters instead of question marks.
*/
static iconv_t open_converter(void)
{
    const char *codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || *codeset == '\0' || strcmp(codeset, "646") == 0 ||
        strcmp(codeset, "ANSI_X3.4-1968") == 0)
        codeset = "ISO8859-1";
    return iconv_open("UTF-8", codeset);
}

/* The calling thread's record, made when create is set and it has none; null when it cannot be had. */
static kp_error_record *thread_record(int create)
{
    kp_tavrin *block = _kp_tavrin_get();
    if (block == nullptr) return nullptr;
    if (block->error == nullptr && create) {
        kp_error_record *r = (kp_error_record *)calloc(1, sizeof *r);
        if (r == nullptr) return nullptr;
        r->kind = KP_ERROR_KIND_ERRNO;
        r->value = 0;
        r->cd = open_converter();
        block->error = r;
    }
    return block->error;
}

void _kp_error_record_free(kp_error_record *record)
{
    if (record == nullptr) return;
    if (record->cd != (iconv_t)-1) iconv_close(record->cd);
    free(record);
}

unsigned int kp_error_set_last(int value, unsigned int kind)
{
    /* errno is set before the record is looked up, whose making may itself disturb it. */
    int saved = errno;
    kp_error_record *r = thread_record(1);
    if (r != nullptr) {
        r->kind = kind;
        r->value = value;
    }
    errno = kind == KP_ERROR_KIND_ERRNO ? value : saved;
    return code_of(value, kind);
}

unsigned int kp_error_get_last(void)
{
    kp_error_record *r = thread_record(0);
    if (r == nullptr) return KP_ERROR_SUCCESS;
    return code_of(r->value, r->kind);
}

/* Copies text into buf through cd (or byte-wise when cd is invalid); see kp_error_get_message. */
static void render(iconv_t cd, const char *text, char *buf, size_t size)
{
    char *out = buf;
    size_t outleft = size;
    buf[0] = '\0';
    if (text == nullptr) return;

    if (cd != (iconv_t)-1) {
        char *in = (char *)text;
        size_t inleft = strlen(text);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        while (outleft >= 2 && inleft > 0) {
            /* One byte stays back for the terminator, so a character is never cut in half. */
            size_t room = outleft - 1;
            size_t rc = iconv(cd, &in, &inleft, &out, &room);
            outleft = room + 1;
            if (rc != (size_t)-1) break;
            if (errno == E2BIG) break;
            /* EILSEQ or EINVAL: one byte that cannot be converted becomes "?". */
            if (outleft >= 2) {
                *out++ = '?';
                outleft--;
            }
            in++;
            inleft--;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    } else {
        for (const char *p = text; *p != '\0' && outleft > 1; p++) {
            *out++ = ((unsigned char)*p & 0x80) ? '?' : *p;
            outleft--;
        }
    }
    if (outleft > 0)
        *out = '\0';
    else
        buf[size - 1] = '\0';
}

char *_kp_error_render(const char *text, char *buf, size_t size)
{
    if (buf == nullptr || size == 0) return buf;
    int saved = errno;
    kp_error_record *r = thread_record(1);
    render(r != nullptr ? r->cd : (iconv_t)-1, text, buf, size);
    errno = saved;
    return buf;
}

char *kp_error_get_message(char *buf, size_t size)
{
    if (buf == nullptr || size == 0) return buf;
    int saved = errno;
    kp_error_record *r = thread_record(1);
    const char *text = nullptr;
    if (r != nullptr && r->kind == KP_ERROR_KIND_ERRNO)
        text = strerror(r->value);
    else if (r != nullptr && r->kind == KP_ERROR_KIND_GAI)
        text = gai_strerror(r->value);
    if (text == nullptr) {
        kp_strlcpy(buf, "Unknown error", size);
    } else {
        render(r->cd, text, buf, size);
    }
    errno = saved;
    return buf;
}

char *kp_strerror(int value)
{
    int saved = errno;
    kp_error_record *r = thread_record(1);
    if (r == nullptr) {
        errno = saved;
        return strerror(0);
    }
    unsigned int kind = r->kind;
    int old = r->value;
    if (value & KP_STRERROR_WIN32_BIT) {
        r->kind = KP_ERROR_KIND_WIN32;
        r->value = value & ~KP_STRERROR_WIN32_BIT;
    } else {
        r->kind = KP_ERROR_KIND_ERRNO;
        r->value = value;
    }
    kp_error_get_message(r->text, sizeof r->text);
    r->kind = kind;
    r->value = old;
    errno = saved;
    return r->text;
}
