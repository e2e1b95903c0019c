/*
** Small time and array helpers of the client library: local time texts,
** "h:m" times of day, three-way comparisons for sorting, the binary search
** that finds the first of equal elements and membership tests in sorted
** arrays.
*/
#pragma once

#include "liblocal/kp_kpui.h"
#include "liblocal/kp_time.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* t in local time by strftime format into a shared 100-byte buffer; null when it does not fit. */
char *i18n_timestr(const char *format, time_t t);
/* i18n_timestr under the "C" locale (the previous time locale is restored). */
char *ascii_timestr(const char *format, time_t t);

/* Seconds of an "h:m" text: hours * 3600 + minutes * 60. */
long hhmm_to_seconds(const char *text);

/*
** Checks an "h:mm" time of day: one or two digits of hours, a colon, one or
** two digits of minutes, nothing after; minutes below 60, hours below 24, or
** up to 24 (with 0 minutes) when h24 is set. Prints why a text is refused
** (messages 157952 to 157960). 1 with *seconds (may be null) set, else 0.
*/
int validate_hhmm(const char *text, long *seconds, int h24);

/*
** Checks a time of day with an optional zone "h:mm[+h:mm|-h:mm]" (the time
** may be 24:00). *seconds (may be null) gets the time of day, *zone (may be
** null) the zone in seconds west of UTC: a plus sign gives a negative value,
** no zone the system's (timezone after tzset). 1 when valid, else 0 with
** message 157961 or 157962 printed.
*/
int validate_hhmmtz(const char *text, long *seconds, long *zone);

/* The UTC time of day of an "h:mm[+-h:mm]" text, folded into 0 to 86399; -1 when it is not valid. */
long hhmmtz_to_seconds(const char *text);

/*
** *when = today's date in the text's zone (the system's without one) at the
** text's time of day. 1, or 0 with *when unchanged when the text is not valid.
*/
int mktime_hhmmtzp(const char *text, time_t *when);

/* Three-way comparisons for qsort and bfsearch: unsigned longs, 32-bit and 64-bit times. */
int comp_u_long(const void *a, const void *b);
int comp_u_time(const void *a, const void *b);
int comp_kp_time(const void *a, const void *b);

/* The first of the elements equal to key in the sorted array (count elements of size bytes), or null. */
void *bfsearch(const void *key, const void *array, size_t count, size_t size,
               int (*cmp)(const void *, const void *));

/* 1 when the sorted array holds the value, else 0. */
int is_arraymem(unsigned long value, const unsigned long *array, size_t count);
int is_in_time_array(uint32_t value, const uint32_t *array, size_t count);
int is_in_kp_time_array(time64_t value, const time64_t *array, size_t count);
int is_in_kpui_array(const kpui_t *value, const kpui_t *array, size_t count);

/* Writes the current time in the long localised form and a blank to out. */
void add_time_stamp_to_msg(FILE *out);

#ifdef __cplusplus
}
#endif
