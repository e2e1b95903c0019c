/*
** Local time texts, "h:m" times, comparisons for sorting, and binary
** search with membership tests over sorted arrays.
*/
#include "bxr/lib/storage/timeutil.h"

#include "bxr/lib/media/mmdb_volsync.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <ctype.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#define TIMESTR_SIZE 100

char *i18n_timestr(const char *format, time_t t)
{
    static char buf[TIMESTR_SIZE];
    struct tm tm;
    if (format == nullptr || localtime_r(&t, &tm) == nullptr) return nullptr;
    // An empty result is ambiguous with strftime: a format that gives text but does not fit is refused.
    size_t n = strftime(buf, sizeof buf, format, &tm);
    if (n == 0 && format[0] != '\0') return nullptr;
    return buf;
}

char *ascii_timestr(const char *format, time_t t)
{
    const char *cur = setlocale(LC_TIME, nullptr);
    std::string saved = cur != nullptr ? cur : "C";
    setlocale(LC_TIME, "C");
    char *r = i18n_timestr(format, t);
    setlocale(LC_TIME, saved.c_str());
    return r;
}

long hhmm_to_seconds(const char *text)
{
    if (text == nullptr) return 0;
    char *end = nullptr;
    long h = strtol(text, &end, 10);
    long m = *end == ':' ? strtol(end + 1, nullptr, 10) : 0;
    return h * 3600 + m * 60;
}

#define DAY_SECONDS 86400L

/* Reads one or two digits at *p into *v; the count of digits read (up to 3, so that too many show). */
static int read_digits(const char **p, long *v)
{
    int n = 0;
    *v = 0;
    while (isdigit((unsigned char)**p) && n < 3) {
        *v = *v * 10 + (**p - '0');
        (*p)++;
        n++;
    }
    return n;
}

int validate_hhmm(const char *text, long *seconds, int h24)
{
    if (text == nullptr || *text == '\0') {
        msg_print(157958, 15022, MSG_DEST_STDERR, "No time of day was given.\n");
        return 0;
    }
    const char *end = text + strlen(text);
    const char *p = text;
    long h = 0, m = 0;
    int nh = read_digits(&p, &h);
    if (nh == 0) {
        msg_print(157952, 15022, MSG_DEST_STDERR, "Hours portion of time does not contain a number.\n");
        return 0;
    }
    if (nh > 2) {
        msg_print(157960, 15022, MSG_DEST_STDERR, "Hours and minutes can have at most two digits each.\n");
        return 0;
    }
    if (p == end || *p != ':') {
        msg_print(157953, 15022, MSG_DEST_STDERR,
                  "The separator between the hours and minutes must be a colon.\n");
        return 0;
    }
    p++;
    int nm = read_digits(&p, &m);
    if (nm == 0) {
        msg_print(157956, 15022, MSG_DEST_STDERR, "Minutes portion of time does not contain a number.\n");
        return 0;
    }
    if (nm > 2) {
        msg_print(157960, 15022, MSG_DEST_STDERR, "Hours and minutes can have at most two digits each.\n");
        return 0;
    }
    if (p != end) {
        msg_print(157959, 15022, MSG_DEST_STDERR, "Unexpected characters follow the minutes of the time.\n");
        return 0;
    }
    if (h > (h24 ? 24 : 23)) {
        msg_print(157957, 15022, MSG_DEST_STDERR, "Hours value is out of range.\n");
        return 0;
    }
    if (m > 59) {
        msg_print(157954, 15022, MSG_DEST_STDERR, "Minutes value is out of range.\n");
        return 0;
    }
    if (h == 24 && m != 0) {
        msg_print(157955, 15022, MSG_DEST_STDERR, "Hours can only be 24 if minutes are zero.\n");
        return 0;
    }
    if (seconds != nullptr) *seconds = h * 3600 + m * 60;
    return 1;
}

int validate_hhmmtz(const char *text, long *seconds, long *zone)
{
    const char *sign = text != nullptr ? strpbrk(text, "+-") : nullptr;
    std::string local = text == nullptr   ? ""
                        : sign == nullptr ? text
                                          : std::string(text, (size_t)(sign - text));
    long secs = 0, west = 0;
    if (!validate_hhmm(local.c_str(), &secs, 1)) {
        msg_print(157961, 15022, MSG_DEST_STDERR, "Unable to validate localtime: %s", STX_KIND_TEXT,
                  local.c_str());
        return 0;
    }
    if (sign != nullptr) {
        // A zone east of UTC is ahead of it: seconds west is negative.
        if (!validate_hhmm(sign + 1, &west, 0)) {
            msg_print(157962, 15022, MSG_DEST_STDERR, "Unable to validate timezone: %s", STX_KIND_TEXT, sign);
            return 0;
        }
        if (*sign == '+') west = -west;
    } else {
        tzset();
        west = timezone;
    }
    if (seconds != nullptr) *seconds = secs;
    if (zone != nullptr) *zone = west;
    return 1;
}

static long fold_day(long s)
{
    s %= DAY_SECONDS;
    return s < 0 ? s + DAY_SECONDS : s;
}

long hhmmtz_to_seconds(const char *text)
{
    long secs = 0, west = 0;
    if (!validate_hhmmtz(text, &secs, &west)) return -1;
    return fold_day(secs + west);
}

int mktime_hhmmtzp(const char *text, time_t *when)
{
    long secs = 0, west = 0;
    if (!validate_hhmmtz(text, &secs, &west)) return 0;
    // Midnight of today in the text's zone, expressed in UTC.
    long long shifted = (long long)time(nullptr) - west;
    long long midnight = shifted - fold_day((long)(shifted % DAY_SECONDS)) + west;
    *when = (time_t)(midnight + secs);
    return 1;
}

template <class T> static int three_way(const void *a, const void *b)
{
    T x = *(const T *)a, y = *(const T *)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

int comp_u_long(const void *a, const void *b)
{
    return three_way<unsigned long>(a, b);
}

int comp_u_time(const void *a, const void *b)
{
    return three_way<uint32_t>(a, b);
}

int comp_kp_time(const void *a, const void *b)
{
    return three_way<time64_t>(a, b);
}

void *bfsearch(const void *key, const void *array, size_t count, size_t size,
               int (*cmp)(const void *, const void *))
{
    size_t lo = 0, hi = count;
    const char *base = (const char *)array;
    // The lowest index whose element is not less than key.
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (cmp(base + mid * size, key) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < count && cmp(base + lo * size, key) == 0) return (void *)(base + lo * size);
    return nullptr;
}

int is_arraymem(unsigned long value, const unsigned long *array, size_t count)
{
    return bfsearch(&value, array, count, sizeof value, comp_u_long) != nullptr;
}

int is_in_time_array(uint32_t value, const uint32_t *array, size_t count)
{
    return bfsearch(&value, array, count, sizeof value, comp_u_time) != nullptr;
}

int is_in_kp_time_array(time64_t value, const time64_t *array, size_t count)
{
    return bfsearch(&value, array, count, sizeof value, comp_kp_time) != nullptr;
}

int is_in_kpui_array(const kpui_t *value, const kpui_t *array, size_t count)
{
    return bfsearch(value, array, count, sizeof *value, comp_kpui) != nullptr;
}

void add_time_stamp_to_msg(FILE *out)
{
    char buf[KP_LONG_TIME_SIZE * 2];
    fprintf(out, "%s ", i18n_long_time(kp_time(nullptr), buf, sizeof buf));
}
