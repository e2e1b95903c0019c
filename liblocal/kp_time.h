/*
** Time values of the procedural layers (64-bit seconds with the forever and
** indefinite markers, and their 32-bit offset form), thread-safe calendar
** conversions, and the fixed time texts of messages, logs and displays.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

/* Seconds since 1970-01-01 00:00:00 UTC. Same type as other headers give it. */
typedef long long time64_t;

#define KP_TIME_FOREVER ((time64_t)0x7fffffff)    /* no end; displayed as "forever" */
#define KP_TIME_INDEFINITE ((time64_t)0x7ffffffe) /* not yet decided */

#define KP_TIMEOFFSET_FOREVER (-1)    /* offset form of KP_TIME_FOREVER */
#define KP_TIMEOFFSET_INDEFINITE (-2) /* offset form of KP_TIME_INDEFINITE */

/* Sizes of the process-wide display buffers used when a display gets no buffer. */
#define KP_SHORT_TIME_SIZE 20      /* short_time */
#define KP_LONG_TIME_SIZE 40       /* long_time */
#define KP_LOG_ENTRY_TIME_SIZE 601 /* log_entry_time; also the least log_entry_time_usec takes */
#define KP_DISPLAY_TIME_SIZE 600   /* every other display */

/* ---- clock and conversions ---- */

/*
** The current time; also stored through out when out is not null. A clock
** reading equal to forever is returned as indefinite, so a real time is
** never taken for "no end". It reads the clock of the millisecond stamps
** (kp_gettimeofday_current_time), so a time read after a stamp is never a
** second behind it; every time of the library is read here.
*/
time64_t kp_time(time64_t *out);

/*
** Local broken-down time of t in the calling thread's local-time record,
** overwritten by the thread's next kp_localtime or kp_ts_localtime. Null when
** t cannot be converted.
*/
struct tm *kp_localtime(time64_t t);

/*
** ctime text of t ("Tue Jun 30 21:49:08 2026\n", local time) in the calling
** thread's ctime buffer, overwritten by its next kp_ctime or kp_ts_ctime.
** Null when t cannot be converted.
*/
char *kp_ctime(time64_t t);

/* Local broken-down time to a time value (the system's mktime; tm is normalised); -1 on failure. */
time64_t kp_mktime(struct tm *tm);

/*
** asctime text of tm in the calling thread's asctime buffer (overwritten by
** its next call). Null for a null tm.
*/
char *kp_ts_asctime(const struct tm *tm);

/* As kp_ctime for the time at t; null for a null t or a time that cannot be converted. */
char *kp_ts_ctime(const time64_t *t);

/*
** UTC broken-down time of *t in the calling thread's UTC record (overwritten
** by its next call). Null for a null t or a time that cannot be converted.
*/
struct tm *kp_ts_gmtime(const time64_t *t);

/* As kp_ts_gmtime in local time, in the thread's local-time record (shared with kp_localtime). */
struct tm *kp_ts_localtime(const time64_t *t);

/* The last second (23:59:59) of t's local day; t itself when t cannot be converted. */
time64_t kp_time_roundup(time64_t t);

/* Offset of tm east of UTC in seconds; a null tm takes the current local time (0 when that fails). */
long seceastgmt(const struct tm *tm);

/* gettimeofday for wall-clock reads; zone may be null. 0, or -1 with errno set. */
int kp_gettimeofday_current_time(struct timeval *tv, void *zone);

/* gettimeofday for interval measurements; zone may be null. 0, or -1 with errno set. */
int kp_gettimeofday_perf(struct timeval *tv, void *zone);

/* end - start, borrowing one second when end's microseconds are the smaller. Neither may be null. */
struct timeval timeval_diff(const struct timeval *start, const struct timeval *end);

/* end - start in microseconds. Neither may be null. */
int64_t gettimediff_usec(const struct timeval *start, const struct timeval *end);

/* The process-wide service time: read once with kp_time and kept until svc_time_reset. */
time64_t svc_time(void);

/* Forgets the service time; the next svc_time reads the clock again. */
void svc_time_reset(void);

/* ---- forever and indefinite ---- */

/* 1 when t is forever, else 0. */
int kp_is_forever_time(time64_t t);
/* 1 when t is indefinite, else 0. */
int kp_is_indefinite_time(time64_t t);
/* The offset form of forever (-1). */
int32_t kp_forever_timeoffset(void);
/* The offset form of indefinite (-2). */
int32_t kp_indefinite_timeoffset(void);
/* 1 when o is the forever offset, else 0. */
int kp_is_forever_timeoffset(int32_t o);
/* 1 when o is the indefinite offset, else 0. */
int kp_is_indefinite_timeoffset(int32_t o);

/*
** t as a 32-bit offset from base: forever gives -1, indefinite -2, else
** t - base cut to 32 bits, where a difference of -1 becomes -2 so that it is
** not read back as forever.
*/
int32_t kp_time64_to_offset(time64_t t, time64_t base);

/*
** The time of offset o from base: -1 or a forever base gives forever, -2 or
** an indefinite base gives indefinite, else base + o with o taken as an
** unsigned 32-bit value (a sum equal to forever gives indefinite).
*/
time64_t kp_timeoffset_to_64(int32_t o, time64_t base);

/* t as a 32-bit time: negative gives -1, forever and anything later gives forever. */
int32_t kp_time64_to_32(time64_t t);

/* -1, 0 or 1 as a is before, equal to or after b; forever is after every other time. */
int kp_time_cmp(time64_t a, time64_t b);

/* ---- time texts ----
** Every operation taking a buffer and a size writes at most size bytes and
** terminates the text; a null buffer or a size of 0 writes nothing. The
** displays named "shared buffer" below use their process-wide buffer when
** buf is null (size is then ignored); that buffer is overwritten by the next
** such call from any thread. Texts are UTF-8.
*/

/* Local time of t as "%FT%T%z" (2026-06-30T21:49:08+0200). Its length, or 0 (buffer emptied) on failure. */
size_t kp_str8601_time(char *buf, size_t size, time64_t t);

/* Local time of t as "%Y%m%dT%H%M%S" (compact) or "%Y-%m-%dT%H:%M:%S". Its length, or 0. */
size_t kp_str8601_time_comp(char *buf, size_t size, time64_t t, int compact);

/* UTC of t as "%Y%m%dT%H%M%SZ" (compact) or "%Y-%m-%dT%H:%M:%SZ". Its length, or 0. */
size_t kp_str8601_time_compz(char *buf, size_t size, time64_t t, int compact);

/*
** The time an ISO 8601 text denotes: with a numeric offset ("...T21:49:08+0200"),
** in UTC ("...Z"), or in local wall-clock time (no zone), each in the compact
** or the punctuated form. 0 when text is null or no form fits it whole.
*/
time64_t kp_8601ptime(const char *text);

/*
** The current UTC time as "2026-06-30T19:49:08.005Z" (milliseconds). Null,
** with nothing written, when buf is null or size is below
** KP_LOG_ENTRY_TIME_SIZE. Returns buf.
*/
char *log_entry_time_usec(char *buf, size_t size);

/* Local "%m/%d/%y %H:%M:%S"; "no-time" when t cannot be converted. Shared buffer. Returns the text. */
char *log_entry_time(time64_t t, char *buf, size_t size);

/* Local "%Y_%m_%d.%H_%M_%S"; empty when t cannot be converted. Shared buffer. Returns the text. */
char *log_i18n_long_time(time64_t t, char *buf, size_t size);

/* Local "%Y%m%d%H%M%S"; empty when t cannot be converted. Shared buffer. Returns the text. */
char *log_hdbbackint_i18n_long_time(time64_t t, char *buf, size_t size);

/* Local " 6/30/26" (month, day, two-digit year); " no date" when t cannot be converted. Shared buffer. */
char *short_time(time64_t t, char *buf, size_t size);

/* Local " 6/30/26 21:49:08"; "-----no time-----" when t cannot be converted. Shared buffer. */
char *long_time(time64_t t, char *buf, size_t size);

/* Locale date and time ("%x %X"); "-----no time-----" (message 431) on failure. Shared buffer. */
char *i18n_long_time(time64_t t, char *buf, size_t size);

/* Same as i18n_long_time. Shared buffer. */
char *i18n_long_date_time(time64_t t, char *buf, size_t size);

/* Locale date ("%x"); "no date" (message 432) on failure. Shared buffer. */
char *i18n_short_time(time64_t t, char *buf, size_t size);

/* Locale time of day ("%X"); "no time" (message 433) on failure. Shared buffer. */
char *i18n_time_only(time64_t t, char *buf, size_t size);

/* Locale weekday and time ("%a %X"); forever is not special; empty on failure. Shared buffer. */
char *i18n_day_hm(time64_t t, char *buf, size_t size);

/* Locale date with hours and minutes ("%x %H:%M"). Its length, or 0 (buffer emptied); buf must not be null.
 */
size_t i18n_date_hhmm(time64_t t, char *buf, size_t size);

/* Locale "%c"; empty on failure. Needs buf (null returns null). */
char *i18n_nctime(time64_t t, char *buf, size_t size);

/* Same as i18n_nctime. */
char *i18n_date_time(time64_t t, char *buf, size_t size);

/*
** The 24-character ctime text without newline; "forever" for forever and
** any later t; empty when t cannot be converted. Needs buf.
*/
char *nctime(time64_t t, char *buf, size_t size);

/*
** Local time with its offset: "Tue Jun 30 21:49:08 GMT+0200 2026"; "forever"
** for forever; empty when t cannot be converted. Needs buf.
*/
char *gmt_ctime(time64_t t, char *buf, size_t size);

/*
** As gmt_ctime, but when the user's locale differs from the resource
** protocol's locale, the weekday, month, day and time ("%a %b %e %X") and
** the year are written in the user's locale. Needs buf.
*/
char *i18n_gmt_ctime(time64_t t, char *buf, size_t size);

/*
** strftime with a UTF-8 format and a UTF-8 result in buf. Returns the
** result's length, or 0 with buf untouched when the text is empty, longer
** than 599 bytes, or any argument is null.
*/
size_t kp_strftime(char *buf, size_t size, const char *format, const struct tm *tm);

/*
** strptime of a UTF-8 text (handed to the system in the locale's code set)
** into tm. Returns the position in text after what was read, or null when
** the text does not match or an argument is null.
*/
const char *kp_strptime(const char *text, const char *format, struct tm *tm);
