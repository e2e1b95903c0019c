/*
** Time values, their forever and indefinite markers, calendar conversions
** into the calling thread's buffers, and the time texts of messages, logs
** and displays.
*/
#include "liblocal/kp_time.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_locale.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_string.h"
#include "liblocal/liblocal_vars.h"

#include <errno.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define FOREVER_TEXT "forever"

/* Work sizes of kp_strftime: the converted format and the system's result. */
#define STRFTIME_FORMAT_SIZE 8192
// Size in bytes, terminator included. A longer result makes strftime answer 0, which kp_strftime
// passes on as a failure. gmt_ctime_in_locale sizes its front text with it too.
#define STRFTIME_RESULT_SIZE 600

/* ---- code-set conversion of format and result texts ---- */

/* UTF-8 to the locale's code set, and back: the system's strftime and strptime see the locale's. */
static void text_to_local(char *dest, const char *src, size_t size)
{
    kp_utf8s_to_mbs(dest, src, size, nullptr);
}

static void text_to_utf8(char *dest, const char *src, size_t size)
{
    kp_mbs_to_utf8s(dest, src, size, nullptr);
}

/* English text of a catalogue message, localised when the catalogues are loaded. */
static const char *catalogue_text(int number, const char *text)
{
    const char *localised = kp_catgets(kp_get_my_locale(), number, text);
    return localised != nullptr ? localised : text;
}

/* ---- clock and conversions ---- */

time64_t kp_time(time64_t *out)
{
    /* Not time(): it may read a coarser clock that lags the stamps' by a tick. */
    struct timeval tv;
    time64_t now =
        kp_gettimeofday_current_time(&tv, nullptr) == 0 ? (time64_t)tv.tv_sec : (time64_t)time(nullptr);
    // A clock reading equal to the forever marker becomes the indefinite one, so that callers do
    // not take the present moment for "forever". kp_timeoffset_to_64 treats its sums the same way.
    if (now == KP_TIME_FOREVER) now = KP_TIME_INDEFINITE;
    if (out != nullptr) *out = now;
    return now;
}

/* localtime_r of a 64-bit time into tm; false when it cannot be converted. */
static bool to_local(time64_t t, struct tm *tm)
{
    time_t tt = (time_t)t;
    return localtime_r(&tt, tm) != nullptr;
}

static bool to_utc(time64_t t, struct tm *tm)
{
    time_t tt = (time_t)t;
    return gmtime_r(&tt, tm) != nullptr;
}

// The result lies in the calling thread's tm_local and holds until that thread's next kp_localtime
// or kp_ts_localtime. Null when t cannot be converted.
struct tm *kp_localtime(time64_t t)
{
    return kp_ts_localtime(&t);
}

char *kp_ctime(time64_t t)
{
    return kp_ts_ctime(&t);
}

// Reads tm as local time, and mktime normalises the fields in place, so the caller's struct may
// change. -1 stands for a failure and also for the second before the epoch.
time64_t kp_mktime(struct tm *tm)
{
    if (tm == nullptr) return -1;
    return (time64_t)mktime(tm);
}

/* The asctime form of tm into buf; names out of range print as "???". */
static void format_asctime(const struct tm *tm, char *buf, size_t size)
{
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char *day = (tm->tm_wday >= 0 && tm->tm_wday < 7) ? days[tm->tm_wday] : "???";
    const char *month = (tm->tm_mon >= 0 && tm->tm_mon < 12) ? months[tm->tm_mon] : "???";
    // The fixed widths matter to gmt_ctime, which cuts this text by position: "Tue Mar  5 14:07:09
    // 2024\n" has 19 characters before the blank and the year from offset 20. The year is added up
    // as long long because tm_year + 1900 could overflow an int.
    snprintf(buf, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n", day, month, tm->tm_mday, tm->tm_hour,
             tm->tm_min, tm->tm_sec, (long long)tm->tm_year + 1900);
}

// Uses a buffer apart from the one of kp_ts_ctime, so a thread can hold one result of each. A
// second call in the same thread overwrites the first text.
char *kp_ts_asctime(const struct tm *tm)
{
    if (tm == nullptr) return nullptr;
    liblocal_t *tv = get_liblocal_t_varp();
    format_asctime(tm, tv->asctime_buf, sizeof tv->asctime_buf);
    return tv->asctime_buf;
}

char *kp_ts_ctime(const time64_t *t)
{
    struct tm tm;
    if (t == nullptr || !to_local(*t, &tm)) return nullptr;
    liblocal_t *tv = get_liblocal_t_varp();
    format_asctime(&tm, tv->ctime_buf, sizeof tv->ctime_buf);
    return tv->ctime_buf;
}

struct tm *kp_ts_gmtime(const time64_t *t)
{
    if (t == nullptr) return nullptr;
    liblocal_t *tv = get_liblocal_t_varp();
    return to_utc(*t, &tv->tm_utc) ? &tv->tm_utc : nullptr;
}

struct tm *kp_ts_localtime(const time64_t *t)
{
    if (t == nullptr) return nullptr;
    liblocal_t *tv = get_liblocal_t_varp();
    return to_local(*t, &tv->tm_local) ? &tv->tm_local : nullptr;
}

// Moves t to 23:59:59 of its local day, counting the day as 86400 seconds. At 10:30:15 local time
// 37815 seconds have passed, so 86399 - 37815 = 48584 are added. A time that cannot be converted
// comes back unchanged.
time64_t kp_time_roundup(time64_t t)
{
    struct tm tm;
    if (!to_local(t, &tm)) return t;
    return t + 86399 - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

// Seconds east of UTC, negative to the west, with any daylight saving included: 3600 for an hour
// ahead. A given tm answers with the offset stored in it, while null asks for the offset in force
// now, or 0 when the present time cannot be converted.
long seceastgmt(const struct tm *tm)
{
    if (tm != nullptr) return tm->tm_gmtoff;
    struct tm now;
    if (!to_local(kp_time(nullptr), &now)) return 0;
    return now.tm_gmtoff;
}

int kp_gettimeofday_current_time(struct timeval *tv, void *zone)
{
    return gettimeofday(tv, zone);
}

// Reads the same wall clock as kp_gettimeofday_current_time, so a clock that is set between two
// readings shows up in their difference.
int kp_gettimeofday_perf(struct timeval *tv, void *zone)
{
    return gettimeofday(tv, zone);
}

struct timeval timeval_diff(const struct timeval *start, const struct timeval *end)
{
    struct timeval d;
    d.tv_sec = end->tv_sec - start->tv_sec;
    d.tv_usec = end->tv_usec - start->tv_usec;
    // Borrows a second so that tv_usec stays within 0 to 999999. From 10.900000 to 12.100000 the
    // raw difference is 2 s and -800000 us, which becomes 1 s and 200000 us. When end lies half a
    // second before start the result is -1 s and 500000 us, which gettimediff_usec adds up to
    // -500000.
    if (end->tv_usec < start->tv_usec) {
        d.tv_sec -= 1;
        d.tv_usec += 1000000;
    }
    return d;
}

int64_t gettimediff_usec(const struct timeval *start, const struct timeval *end)
{
    struct timeval d = timeval_diff(start, end);
    return (int64_t)d.tv_sec * 1000000 + d.tv_usec;
}

/* ---- service time ---- */

static kp_once_t svc_once = KP_ONCE_INIT;
// Guards svc_value. Both users go through svc_once first, so the lock exists before it is taken.
static kp_mutex *svc_lock = nullptr;
static time64_t svc_value = 0; /* 0: not read yet */

static void svc_lock_init(void)
{
    svc_lock = kp_mutex_new();
    // svc_time and svc_time_reset have no failure result to hand back, so a lock that cannot be
    // made raises SIGTERM.
    if (svc_lock == nullptr) raise(SIGTERM);
}

// The first call reads the clock and later calls repeat that value until svc_time_reset. Reading
// and storing under the lock makes threads that arrive together agree on one time.
time64_t svc_time(void)
{
    kp_once(&svc_once, svc_lock_init);
    kp_mutex_lock(svc_lock);
    if (svc_value == 0) svc_value = kp_time(nullptr);
    time64_t t = svc_value;
    kp_mutex_unlock(svc_lock);
    return t;
}

void svc_time_reset(void)
{
    kp_once(&svc_once, svc_lock_init);
    kp_mutex_lock(svc_lock);
    svc_value = 0;
    kp_mutex_unlock(svc_lock);
}

/* ---- forever and indefinite ---- */

int kp_is_forever_time(time64_t t)
{
    return t == KP_TIME_FOREVER;
}

int kp_is_indefinite_time(time64_t t)
{
    return t == KP_TIME_INDEFINITE;
}

int32_t kp_forever_timeoffset(void)
{
    return KP_TIMEOFFSET_FOREVER;
}

int32_t kp_indefinite_timeoffset(void)
{
    return KP_TIMEOFFSET_INDEFINITE;
}

int kp_is_forever_timeoffset(int32_t o)
{
    return o == KP_TIMEOFFSET_FOREVER;
}

int kp_is_indefinite_timeoffset(int32_t o)
{
    return o == KP_TIMEOFFSET_INDEFINITE;
}

// The offset is the low 32 bits of t - base, so it is exact for times from base up to 2^32 - 1
// seconds later. The markers are translated first, because a subtraction would turn them into
// ordinary numbers.
int32_t kp_time64_to_offset(time64_t t, time64_t base)
{
    if (t == KP_TIME_FOREVER) return KP_TIMEOFFSET_FOREVER;
    if (t == KP_TIME_INDEFINITE) return KP_TIMEOFFSET_INDEFINITE;
    // Unsigned arithmetic: times read from records may lie anywhere in the 64-bit range.
    int32_t o = (int32_t)(uint32_t)((uint64_t)t - (uint64_t)base);
    // An ordinary difference that happens to have the forever pattern must not read as forever, so
    // it is given as indefinite.
    return o == KP_TIMEOFFSET_FOREVER ? KP_TIMEOFFSET_INDEFINITE : o;
}

time64_t kp_timeoffset_to_64(int32_t o, time64_t base)
{
    if (o == KP_TIMEOFFSET_FOREVER || base == KP_TIME_FOREVER) return KP_TIME_FOREVER;
    if (o == KP_TIMEOFFSET_INDEFINITE || base == KP_TIME_INDEFINITE) return KP_TIME_INDEFINITE;
    // The offset is added as an unsigned number, matching kp_time64_to_offset: a negative o that
    // is no marker counts as o + 2^32 seconds after base, not as a time before it.
    time64_t t = (time64_t)((uint64_t)base + (uint32_t)o);
    return t == KP_TIME_FOREVER ? KP_TIME_INDEFINITE : t;
}

// Negative times all become -1, and times from forever upwards become forever instead of wrapping.
// The indefinite marker has no case of its own and goes through the same range tests.
int32_t kp_time64_to_32(time64_t t)
{
    if (t < 0) return -1;
    if (t >= KP_TIME_FOREVER) return (int32_t)KP_TIME_FOREVER;
    return (int32_t)t;
}

// Forever sorts after every other value, even a numerically larger one. The equality test has to
// come first so that two forevers compare as 0.
int kp_time_cmp(time64_t a, time64_t b)
{
    if (a == b) return 0;
    if (a == KP_TIME_FOREVER) return 1;
    if (b == KP_TIME_FOREVER) return -1;
    return a < b ? -1 : 1;
}

/* ---- time texts ---- */

/* Copies text into buf (cut to fit, terminated) and returns buf; a null buf or size 0 writes nothing. */
static char *put_text(char *buf, size_t size, const char *text)
{
    if (buf != nullptr && size > 0) kp_strlcpy(buf, text, size);
    return buf;
}

/*
** strftime of a numeric form (no locale-dependent names) into buf; the
** length, or 0 with buf emptied when it does not fit or is empty.
*/
static size_t format_numeric(char *buf, size_t size, const char *form, const struct tm *tm)
{
    if (buf == nullptr || size == 0) return 0;
    size_t n = strftime(buf, size, form, tm);
    // After a result of 0 the contents left by strftime are unspecified, so the buffer is
    // terminated here before anyone prints it.
    if (n == 0) buf[0] = '\0';
    return n;
}

size_t kp_str8601_time(char *buf, size_t size, time64_t t)
{
    struct tm tm;
    if (buf == nullptr || size == 0) return 0;
    if (!to_local(t, &tm)) {
        buf[0] = '\0';
        return 0;
    }
    // Gives for example "2024-03-05T14:07:09+0100", 24 characters, so a four-digit year needs a
    // buffer of at least 25 bytes. kp_8601ptime reads this form back.
    return format_numeric(buf, size, "%FT%T%z", &tm);
}

size_t kp_str8601_time_comp(char *buf, size_t size, time64_t t, int compact)
{
    struct tm tm;
    if (buf == nullptr || size == 0) return 0;
    if (!to_local(t, &tm)) {
        buf[0] = '\0';
        return 0;
    }
    // No zone is written, so the text means local time, and kp_8601ptime takes it as such. Compact
    // gives "20240305T140709", otherwise "2024-03-05T14:07:09".
    return format_numeric(buf, size, compact ? "%Y%m%dT%H%M%S" : "%Y-%m-%dT%H:%M:%S", &tm);
}

size_t kp_str8601_time_compz(char *buf, size_t size, time64_t t, int compact)
{
    struct tm tm;
    if (buf == nullptr || size == 0) return 0;
    if (!to_utc(t, &tm)) {
        buf[0] = '\0';
        return 0;
    }
    return format_numeric(buf, size, compact ? "%Y%m%dT%H%M%SZ" : "%Y-%m-%dT%H:%M:%SZ", &tm);
}

/* Broken-down fields read from an ISO 8601 text. */
typedef struct iso_fields {
    int year, month, day;  /* calendar date, month 1-12 */
    int hour, minute, sec; /* time of day */
} iso_fields;

/* Fills tm from f; false when a field is out of its range. */
static bool iso_to_tm(const iso_fields *f, struct tm *tm)
{
    // Second 60 is let through for leap seconds. Day 31 passes in every month, and timegm or
    // mktime then carries the excess over: 30 February 2023 becomes 2 March.
    if (f->month < 1 || f->month > 12 || f->day < 1 || f->day > 31 || f->hour < 0 || f->hour > 23 ||
        f->minute < 0 || f->minute > 59 || f->sec < 0 || f->sec > 60)
        return false;
    memset(tm, 0, sizeof *tm);
    tm->tm_year = f->year - 1900;
    tm->tm_mon = f->month - 1;
    tm->tm_mday = f->day;
    tm->tm_hour = f->hour;
    tm->tm_min = f->minute;
    tm->tm_sec = f->sec;
    return true;
}

/* sscanf of six date and time fields that must consume the whole text. */
static bool scan_six(const char *text, const char *form, iso_fields *f)
{
    // sscanf stores %n only when it gets that far, and does not count it. With a missing final Z
    // the count is still 6 but end stays -1, which is how a local text is kept from matching a UTC
    // form.
    int end = -1;
    int n = sscanf(text, form, &f->year, &f->month, &f->day, &f->hour, &f->minute, &f->sec, &end);
    return n == 6 && end >= 0 && text[end] == '\0';
}

// Tries the forms with an offset, then UTC, then local time. A text that fits a form but has a
// field out of range gives 0 at once, without trying the rest. 0 is also the valid result for the
// epoch itself.
time64_t kp_8601ptime(const char *text)
{
    iso_fields f;
    struct tm tm;
    int end;
    long offset;
    if (text == nullptr) return 0;

    /* Fields in local time at a numeric offset hhmm west ('-') or east ('+') of UTC. */
    static const struct {
        const char *form;
        int sign;
    } zoned[] = {{"%d-%d-%dT%d:%d:%d-%ld%n", -1}, {"%d-%d-%dT%d:%d:%d+%ld%n", 1}};
    for (const auto &z : zoned) {
        end = -1;
        int n = sscanf(text, z.form, &f.year, &f.month, &f.day, &f.hour, &f.minute, &f.sec, &offset, &end);
        if (n != 7 || end < 0 || text[end] != '\0') continue;
        // The offset is read as one decimal number hhmm, so its last two digits are minutes. %ld
        // accepts a sign of its own, hence the test for a negative value after the form's '+' or
        // '-'.
        if (offset < 0 || offset % 100 > 59 || offset / 100 > 23) return 0;
        if (!iso_to_tm(&f, &tm)) return 0;
        time64_t utc_fields = (time64_t)timegm(&tm);
        // East of UTC the local clock is ahead, so the offset is taken off; west of it the offset
        // is added. "14:07:09+0100" reads 100, that is 3600 seconds, and gives 13:07:09 UTC.
        // "-0530" reads 530 and adds 19800 seconds.
        return utc_fields - z.sign * ((offset / 100) * 3600 + (offset % 100) * 60);
    }

    // The field widths are what split the unbroken digits of the compact form; a plain %d would
    // take "20240305" as the year.
    static const char *const utc_forms[] = {"%04d%02d%02dT%02d%02d%02dZ%n",
                                            "%04d-%02d-%02dT%02d:%02d:%02dZ%n"};
    for (const char *form : utc_forms) {
        if (!scan_six(text, form, &f)) continue;
        if (!iso_to_tm(&f, &tm)) return 0;
        return (time64_t)timegm(&tm);
    }

    static const char *const local_forms[] = {"%04d%02d%02dT%02d%02d%02d%n",
                                              "%04d-%02d-%02dT%02d:%02d:%02d%n"};
    for (const char *form : local_forms) {
        if (!scan_six(text, form, &f)) continue;
        if (!iso_to_tm(&f, &tm)) return 0;
        // iso_to_tm left 0 here, which would claim standard time and shift summer times. -1 lets
        // mktime find out whether daylight saving applies.
        tm.tm_isdst = -1;
        time_t t = mktime(&tm);
        return t == (time_t)-1 ? 0 : (time64_t)t;
    }
    return 0;
}

// UTC with milliseconds, cut and not rounded: 42999 microseconds print as ".042Z". A missing or
// too small buffer gives null, while a clock that cannot be read or converted gives an empty text.
char *log_entry_time_usec(char *buf, size_t size)
{
    struct timeval now;
    struct tm tm;
    if (buf == nullptr || size < KP_LOG_ENTRY_TIME_SIZE) return nullptr;
    if (kp_gettimeofday_current_time(&now, nullptr) != 0 || !to_utc(now.tv_sec, &tm)) {
        buf[0] = '\0';
        return buf;
    }
    size_t n = strftime(buf, size, "%Y-%m-%dT%H:%M:%S.", &tm);
    snprintf(buf + n, size - n, "%03dZ", (int)(now.tv_usec / 1000));
    return buf;
}

/* The shared buffers of the displays that may be called without one. */
static char log_entry_shared[KP_LOG_ENTRY_TIME_SIZE];
// One buffer for each display, so texts of different displays can be used side by side. They
// belong to the process, not the thread: a text lasts until any thread calls the same display
// without a buffer.
static char log_long_shared[KP_DISPLAY_TIME_SIZE];
static char log_hdb_shared[KP_DISPLAY_TIME_SIZE];
static char short_time_shared[KP_SHORT_TIME_SIZE];
static char long_time_shared[KP_LONG_TIME_SIZE];
static char i18n_long_shared[KP_DISPLAY_TIME_SIZE];
static char i18n_long_date_shared[KP_DISPLAY_TIME_SIZE];
static char i18n_short_shared[KP_DISPLAY_TIME_SIZE];
static char i18n_time_only_shared[KP_DISPLAY_TIME_SIZE];
static char i18n_day_hm_shared[KP_DISPLAY_TIME_SIZE];

/* Points buf at shared (and size at its size) when the caller gave no buffer. */
static void shared_unless_given(char **buf, size_t *size, char *shared, size_t shared_size)
{
    if (*buf == nullptr) {
        *buf = shared;
        *size = shared_size;
    }
}

/*
** A numeric local display: "forever" for forever, the form of t's local
** time, or fail_text when t cannot be converted.
*/
static char *numeric_display(time64_t t, char *buf, size_t size, const char *form, const char *fail_text)
{
    struct tm tm;
    if (size == 0) return buf;
    if (kp_is_forever_time(t)) return put_text(buf, size, FOREVER_TEXT);
    // format_numeric also answers 0 when the text does not fit, so a buffer that is too small gets
    // fail_text, itself cut to size.
    if (!to_local(t, &tm) || format_numeric(buf, size, form, &tm) == 0) return put_text(buf, size, fail_text);
    return buf;
}

char *log_entry_time(time64_t t, char *buf, size_t size)
{
    shared_unless_given(&buf, &size, log_entry_shared, sizeof log_entry_shared);
    return numeric_display(t, buf, size, "%m/%d/%y %H:%M:%S", "no-time");
}

char *log_i18n_long_time(time64_t t, char *buf, size_t size)
{
    shared_unless_given(&buf, &size, log_long_shared, sizeof log_long_shared);
    return numeric_display(t, buf, size, "%Y_%m_%d.%H_%M_%S", "");
}

char *log_hdbbackint_i18n_long_time(time64_t t, char *buf, size_t size)
{
    shared_unless_given(&buf, &size, log_hdb_shared, sizeof log_hdb_shared);
    return numeric_display(t, buf, size, "%Y%m%d%H%M%S", "");
}

char *short_time(time64_t t, char *buf, size_t size)
{
    struct tm tm;
    shared_unless_given(&buf, &size, short_time_shared, sizeof short_time_shared);
    if (size == 0) return buf;
    if (kp_is_forever_time(t)) return put_text(buf, size, FOREVER_TEXT);
    if (!to_local(t, &tm)) {
        // Padded to 8 characters, the width of a normal result such as " 3/05/24", so columns stay
        // aligned.
        snprintf(buf, size, "%8.8s", "no date");
        return buf;
    }
    snprintf(buf, size, "%2d/%2.2d/%2.2d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
    return buf;
}

char *long_time(time64_t t, char *buf, size_t size)
{
    struct tm tm;
    shared_unless_given(&buf, &size, long_time_shared, sizeof long_time_shared);
    if (size == 0) return buf;
    if (kp_is_forever_time(t)) return put_text(buf, size, FOREVER_TEXT);
    if (!to_local(t, &tm)) {
        // 17 characters, as wide as a normal result such as " 3/05/24 14:07:09".
        snprintf(buf, size, "%17.17s", "-----no time-----");
        return buf;
    }
    snprintf(buf, size, "%2d/%2.2d/%2.2d %2d:%2.2d:%2.2d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

/*
** A locale display through kp_strftime: "forever" for forever when
** show_forever is set; on failure the catalogue text of fail_number (its
** English text fail_text), or the empty text when fail_number is 0.
*/
static char *locale_display(time64_t t, char *buf, size_t size, const char *form, int show_forever,
                            int fail_number, const char *fail_text)
{
    struct tm tm;
    if (buf == nullptr || size == 0) return buf;
    if (show_forever && kp_is_forever_time(t)) return put_text(buf, size, FOREVER_TEXT);
    // kp_strftime leaves buf alone when strftime produces nothing, so the lines below have to
    // write a text of their own. The conversion must succeed first, since tm is not set otherwise.
    if (to_local(t, &tm) && kp_strftime(buf, size, form, &tm) > 0) return buf;
    if (fail_number == 0) return put_text(buf, size, "");
    return put_text(buf, size, catalogue_text(fail_number, fail_text));
}

char *i18n_long_time(time64_t t, char *buf, size_t size)
{
    shared_unless_given(&buf, &size, i18n_long_shared, sizeof i18n_long_shared);
    return locale_display(t, buf, size, "%x %X", 1, 431, "-----no time-----");
}

char *i18n_long_date_time(time64_t t, char *buf, size_t size)
{
    shared_unless_given(&buf, &size, i18n_long_date_shared, sizeof i18n_long_date_shared);
    // Same form as i18n_long_time, but with its own shared buffer, so both can be called without
    // one in the same statement.
    return locale_display(t, buf, size, "%x %X", 1, 431, "-----no time-----");
}

char *i18n_short_time(time64_t t, char *buf, size_t size)
{
    shared_unless_given(&buf, &size, i18n_short_shared, sizeof i18n_short_shared);
    return locale_display(t, buf, size, "%x", 1, 432, "no date");
}

char *i18n_time_only(time64_t t, char *buf, size_t size)
{
    shared_unless_given(&buf, &size, i18n_time_only_shared, sizeof i18n_time_only_shared);
    return locale_display(t, buf, size, "%X", 1, 433, "no time");
}

char *i18n_day_hm(time64_t t, char *buf, size_t size)
{
    shared_unless_given(&buf, &size, i18n_day_hm_shared, sizeof i18n_day_hm_shared);
    // Forever gets no special text here and is formatted like any other number of seconds. A
    // failure gives the empty text, as message number 0 asks for no catalogue lookup.
    return locale_display(t, buf, size, "%a %X", 0, 0, "");
}

// Returns the length in bytes and has no shared buffer. Forever is formatted as an ordinary date.
size_t i18n_date_hhmm(time64_t t, char *buf, size_t size)
{
    struct tm tm;
    if (buf == nullptr || size == 0) return 0;
    size_t n = 0;
    if (to_local(t, &tm)) n = kp_strftime(buf, size, "%x %H:%M", &tm);
    if (n == 0) buf[0] = '\0';
    return n;
}

char *i18n_nctime(time64_t t, char *buf, size_t size)
{
    return locale_display(t, buf, size, "%c", 1, 0, "");
}

char *i18n_date_time(time64_t t, char *buf, size_t size)
{
    return locale_display(t, buf, size, "%c", 1, 0, "");
}

char *nctime(time64_t t, char *buf, size_t size)
{
    struct tm tm;
    char text[64];
    if (buf == nullptr || size == 0) return buf;
    // Times beyond forever also print as "forever" here, where the other displays test for the
    // exact marker.
    if (t >= KP_TIME_FOREVER) return put_text(buf, size, FOREVER_TEXT);
    if (!to_local(t, &tm)) return put_text(buf, size, "");
    format_asctime(&tm, text, sizeof text);
    // Drops the newline that format_asctime ends with.
    text[strcspn(text, "\n")] = '\0';
    return put_text(buf, size, text);
}

/* Sign, hours and minutes of tm's offset from GMT. */
static void gmt_offset(const struct tm *tm, char *sign, int *hours, int *minutes)
{
    long off = tm->tm_gmtoff;
    *sign = off < 0 ? '-' : '+';
    // The sign is kept apart and the division done on the magnitude, so neither part turns
    // negative: -12600 gives '-', 3 hours and 30 minutes.
    if (off < 0) off = -off;
    *hours = (int)(off / 3600);
    *minutes = (int)(off % 3600 / 60);
}

char *gmt_ctime(time64_t t, char *buf, size_t size)
{
    struct tm tm;
    char text[64];
    char sign;
    int hours, minutes;
    if (buf == nullptr || size == 0) return buf;
    if (kp_is_forever_time(t)) return put_text(buf, size, FOREVER_TEXT);
    if (!to_local(t, &tm)) return put_text(buf, size, "");
    format_asctime(&tm, text, sizeof text);
    gmt_offset(&tm, &sign, &hours, &minutes);
    // Puts the offset between time and year, as in "Tue Mar  5 14:07:09 GMT+0100 2024". The
    // precision of 4 on the year also leaves out the newline.
    snprintf(buf, size, "%.19s GMT%c%.2d%.2d %.4s", text, sign, hours, minutes, text + 20);
    return buf;
}

/*
** gmt_ctime with the weekday, month, day, time and year written in the named
** locale; false (buf untouched) when that locale cannot be had.
*/
static bool gmt_ctime_in_locale(const char *name, const struct tm *tm, char *buf, size_t size)
{
    locale_t loc = newlocale(LC_ALL_MASK, name, (locale_t)0);
    if (loc == (locale_t)0) return false;
    // uselocale switches the calling thread alone, so other threads keep their locale while the
    // names are formatted.
    locale_t old = uselocale(loc);
    char front[STRFTIME_RESULT_SIZE];
    char year[32];
    size_t n = kp_strftime(front, sizeof front, "%a %b %e %X", tm);
    size_t m = kp_strftime(year, sizeof year, "%Y", tm);
    // The previous locale must be back in place before loc is freed, as a locale still in use may
    // not be freed. The results are checked only afterwards, so a failure also leaves the thread's
    // locale restored.
    uselocale(old);
    freelocale(loc);
    if (n == 0 || m == 0) return false;
    char sign;
    int hours, minutes;
    gmt_offset(tm, &sign, &hours, &minutes);
    snprintf(buf, size, "%s GMT%c%.2d%.2d %s", front, sign, hours, minutes, year);
    return true;
}

char *i18n_gmt_ctime(time64_t t, char *buf, size_t size)
{
    struct tm tm;
    if (buf == nullptr || size == 0) return buf;
    const char *user = get_user_locale();
    const char *rap = get_rap_locale();
    if (user != nullptr && *user == '\0') user = nullptr; /* before the locales are loaded */
    // The localised form is tried only when both locale names are known and differ. Forever, times
    // that cannot be converted and a locale that cannot be opened all end in gmt_ctime, which
    // writes English names, "forever" or the empty text.
    if (user != nullptr && rap != nullptr && strcmp(user, rap) != 0 && !kp_is_forever_time(t) &&
        to_local(t, &tm)) {
        if (KP_DEBUG_ON(1)) debugprintf("%s: using %s locale\n", __func__, user);
        if (gmt_ctime_in_locale(user, &tm, buf, size)) return buf;
    }
    if (KP_DEBUG_ON(1)) debugprintf("%s: using C locale\n", __func__);
    return gmt_ctime(t, buf, size);
}

size_t kp_strftime(char *buf, size_t size, const char *format, const struct tm *tm)
{
    if (buf == nullptr || size == 0 || format == nullptr || tm == nullptr) return 0;
    char *local_format = (char *)xmalloc(STRFTIME_FORMAT_SIZE);
    char result[STRFTIME_RESULT_SIZE];
    text_to_local(local_format, format, STRFTIME_FORMAT_SIZE);
    size_t n = strftime(result, sizeof result, local_format, tm);
    free(local_format);
    // Covers a result that is too long as well as one that is rightly empty, which strftime does
    // not tell apart. buf has not been written at this point.
    if (n == 0) return 0;
    text_to_utf8(buf, result, size);
    // Counted again after the conversion because n is the length in the locale's code set: "März"
    // has 4 bytes in Latin-1 and 5 in UTF-8.
    return strlen(buf);
}

// Null when text does not match, otherwise a pointer into the caller's text just after the part
// read. Fields that format does not name may keep their old values, so tm should be initialised by
// the caller.
const char *kp_strptime(const char *text, const char *format, struct tm *tm)
{
    if (text == nullptr || format == nullptr || tm == nullptr) return nullptr;
    size_t text_size = strlen(text) * 16 + 1;
    char *local_text = (char *)xmalloc(text_size);
    char *local_format = (char *)xmalloc(STRFTIME_FORMAT_SIZE);
    text_to_local(local_text, text, text_size);
    text_to_local(local_format, format, STRFTIME_FORMAT_SIZE);
    const char *rest = strptime(local_text, local_format, tm);
    const char *result = nullptr;
    if (rest != nullptr) {
        /* The part left unread, back in UTF-8, measures where reading stopped in text. */
        size_t rest_size = strlen(rest) * 6 + 1;
        char *rest_utf8 = (char *)xmalloc(rest_size);
        text_to_utf8(rest_utf8, rest, rest_size);
        size_t text_len = strlen(text), rest_len = strlen(rest_utf8);
        // strptime's own pointer refers to local_text, which is freed below, so the place is found
        // by length. With "2024-03-05 rest" and "%Y-%m-%d", 5 of 15 bytes are left and the result
        // is text + 10. If the rest comes back longer than text, the start of text is returned.
        result = text + (rest_len <= text_len ? text_len - rest_len : 0);
        free(rest_utf8);
    }
    free(local_text);
    free(local_format);
    return result;
}
