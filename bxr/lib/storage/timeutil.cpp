/*
** Local time texts, "h:m" times, comparisons for sorting, and binary
** search with membership tests over sorted arrays.
*/
#include "bxr/lib/storage/timeutil.h"

#include "bxr/lib/media/mmdb_volsync.h"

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
