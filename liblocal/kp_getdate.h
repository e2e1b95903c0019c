/*
** Dates as users type them: the date grammar ("next monday 10:30pm",
** "3 days ago", "every 2 weeks monday", "Jun 30 21:49:08 1993 GMT+0100"),
** evaluated relative to a base time, and the locale's own date forms for
** text that starts with "l ". Results are time values (0x7fffffff forever),
** -1 for anything invalid.
*/
#pragma once

#include "liblocal/kp_time.h"

#include <stddef.h>

/* Item flags of bxr_getdatefromex. */
#define GD_HAVE_DATE 1
#define GD_HAVE_WEEKDAY 2
#define GD_HAVE_EVERY 4
#define GD_HAVE_RELATIVE 8
#define GD_HAVE_TIME 16
#define GD_HAVE_ZONE 32

/* The text relative to now; -1 when invalid. */
time64_t bxr_getdate(const char *text);
/* The text relative to base; -1 when invalid. */
time64_t bxr_getdatefrom(const char *text, time64_t base);
/* bxr_getdatefrom; *flags (may be null) gets the GD_HAVE_* items seen, also for an invalid text. */
time64_t bxr_getdatefromex(const char *text, time64_t base, int *flags);
/* bxr_getdatefrom (recurrences are ruled by "every" in the text). */
time64_t bxr_getrecurringdate(const char *text, time64_t base);
/* bxr_getdate moved to the end of its day unless the text held a time. */
time64_t bxr_getendofday(const char *text);
/*
** The user-input entry: "l <text>" is read in the locale's forms (*locale_form
** 1), anything else by the grammar (at the end of the day with end_of_day).
** locale_form may be null.
*/
time64_t bxr_getdatetime_input(const char *text, int end_of_day, int *locale_form);
/* The decimal text of t into buf (size bytes), which bxr_getdate reads back. Returns buf. */
char *bxr_putdate(time64_t t, char *buf, size_t size);
/* The text in one of the locale's date and time forms as local time; -1 when none fits. */
time64_t locale_datetime_string_to_UTC(const char *text, int end_of_day);
/*
** "(locale format)" (switch set) or "(bxr_getdate format)" into buf, or a
** shared 600-byte buffer when buf is null; empty when it does not fit.
*/
char *get_date_display_format_string(char *buf, size_t size, int locale_format);

/* The parser over the text being evaluated: 0 accepted, 1 syntax error or zero-length recurrence, 2 stack
 * exhausted. */
int Bxr_gd_parse(void);
extern int Bxr_gd_char;  /* the look-ahead token */
extern long Bxr_gd_lval; /* its value */
extern int Bxr_gd_nerrs; /* syntax errors so far */
