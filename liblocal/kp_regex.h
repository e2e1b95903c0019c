/*
** A small backtracking matcher for the classic editor expressions: literals,
** '.', '*', classes, '^' and '$' anchors, nine groups and back references.
** Value lists use it to match their patterns.
*/
#pragma once

#include <stddef.h>

/* Number of groups a pattern may open. */
#define REGEX_NGROUPS 9

/* Smallest program buffer; a pattern gets three bytes of program per byte. */
#define REGEX_MIN_PROGRAM 768

/*
** Most operations one regex_exec runs (a byte scanned or compared is one);
** a match that needs more counts as no match. Without back references the
** memo keeps the matcher far below it.
*/
#define REGEX_STEP_BUDGET (1ul << 25)

/*
** The budget when nothing is remembered between tries (back references, or a
** memo too large): only the budget bounds that search, so it is small.
*/
#define REGEX_NOMEMO_STEP_BUDGET (1ul << 18)

/* Most repeated operations open on the matcher's stack; deeper ones count as no match. */
#define REGEX_DEPTH_MAX 1000

/* Largest memo of one regex_exec in bits (repeated operations times text length). */
#define REGEX_MEMO_MAX_BITS (1ul << 28)

/* A compiled pattern. Matching writes the group marks: one pattern, one thread at a time. */
typedef struct regex_prog {
    unsigned char *program;                   /* the operations, ended by the end-of-program operation */
    size_t size;                              /* bytes allocated for program */
    const char *group_start[REGEX_NGROUPS];   /* where each group began in the text, or null */
    const char *group_end[REGEX_NGROUPS];     /* where each group ended in the text, or null */
    int anchored;                             /* 1: the pattern began with '^' */
    int icase;                                /* 1: made by regex_icmp, matching ignores ASCII case */
    unsigned long steps;                      /* operations the last regex_exec ran */
} regex_prog;

/*
** Compiles pattern (may be null). Returns the compiled pattern, or null when
** the pattern is null, empty or invalid, or its program does not fit its
** buffer. Release it with regex_done.
*/
regex_prog *regex_cmp(const char *pattern);

/* regex_cmp for matching that ignores the case of ASCII letters on both sides. */
regex_prog *regex_icmp(const char *pattern);

/*
** Runs re (may be null: no match) over text (may be null: no match). Returns
** the position in text where the first match starts, or null.
*/
const char *regex_exec(regex_prog *re, const char *text);

/* Frees re and its program; null is ignored. */
void regex_done(regex_prog *re);
