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
