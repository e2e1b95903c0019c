/*
** A small backtracking matcher for the classic editor expressions. A pattern
** is compiled into a byte program once and run over texts by a recursive
** matcher that backtracks only at the repeated ('*') operations.
*/
#include "liblocal/kp_regex.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Operations of the program; a repeated form is its single form with the lowest bit set. */
enum {
    RX_GROUP_START = 1,  /* operand: group number */
    RX_CHAR = 2,         /* operand: the character */
    RX_ANY = 4,
    RX_CLASS = 6,        /* operands: member count + 1, the members */
    RX_NCLASS = 8,       /* as RX_CLASS */
    RX_EOT = 10,
    RX_END = 11,
    RX_GROUP_END = 12,   /* operand: group number */
    RX_BACKREF = 18,     /* operand: group number */
    RX_REPEAT = 1
};

static inline unsigned char fold(int icase, unsigned char c)
{
    return icase && c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : c;
}

/* Appends one byte to the program; 0 when the buffer is full. */
static int emit(regex_prog *re, size_t *out, unsigned int byte)
{
    if (*out >= re->size) return 0;
    re->program[(*out)++] = (unsigned char)byte;
    return 1;
}

/* Compiles the class that starts at *pp (just behind '['); 0 when invalid or too large. */
static int compile_class(regex_prog *re, const char **pp, size_t *out, size_t *last)
{
    const unsigned char *p = (const unsigned char *)*pp;
    int op = RX_CLASS;
    if (*p == '^') {
        op = RX_NCLASS;
        p++;
    }
    *last = *out;
    if (!emit(re, out, op)) return 0;
    size_t countpos = *out;
    if (!emit(re, out, 0)) return 0;

    int first = 1;
    unsigned int prev = 0;
    for (;;) {
        unsigned int c = *p;
        if (c == '\0') return 0;
        if (c == ']' && !first) {
            p++;
            break;
        }
        c = fold(re->icase, (unsigned char)c);
        if (c == '-' && !first && p[1] != ']' && p[1] != '\0') {
            unsigned int hi = fold(re->icase, p[1]);
            /* The character before the dash is already a member. */
            for (unsigned int m = prev + 1; m <= hi; m++)
                if (!emit(re, out, m)) return 0;
            prev = hi;
            p += 2;
        } else {
            if (!emit(re, out, c)) return 0;
            prev = c;
            p++;
        }
        first = 0;
    }
    size_t count = *out - countpos - 1;
    if (count + 1 > UINT8_MAX) return 0;
    re->program[countpos] = (unsigned char)(count + 1);
    *pp = (const char *)p;
    return 1;
}

static regex_prog *compile(const char *pattern, int icase)
{
    if (pattern == nullptr || *pattern == '\0') return nullptr;
    size_t len = strlen(pattern);
    if (len > SIZE_MAX / 3) return nullptr;
    regex_prog *re = (regex_prog *)calloc(1, sizeof *re);
    if (re == nullptr) return nullptr;
    re->size = 3 * len < REGEX_MIN_PROGRAM ? REGEX_MIN_PROGRAM : 3 * len;
    re->program = (unsigned char *)malloc(re->size);
    if (re->program == nullptr) {
        free(re);
        return nullptr;
    }
    re->icase = icase;

    const char *p = pattern;
    if (*p == '^') {
        re->anchored = 1;
        p++;
    }
    size_t out = 0;
    size_t last = SIZE_MAX;       /* start of the last item, for '*' */
    int open[REGEX_NGROUPS];      /* groups still open, innermost last */
    int nopen = 0;
    int ngroups = 0;
    int ok = 1;

    while (ok && *p != '\0') {
        unsigned char c = fold(icase, (unsigned char)*p++);
        switch (c) {
        case '$':
            if (*p == '\0') {
                last = SIZE_MAX;
                ok = emit(re, &out, RX_EOT);
                continue;
            }
            break;
        case '*':
            if (last != SIZE_MAX && re->program[last] != RX_GROUP_START && re->program[last] != RX_GROUP_END) {
                re->program[last] |= RX_REPEAT;
                continue;
            }
            break;
        case '.':
            last = out;
            ok = emit(re, &out, RX_ANY);
            continue;
        case '[':
            ok = compile_class(re, &p, &out, &last);
            continue;
        case '\\':
            if (*p == '\0') {
                ok = 0;
                continue;
            }
            c = fold(icase, (unsigned char)*p++);
            if (c == '(') {
                if (ngroups >= REGEX_NGROUPS) {
                    ok = 0;
                    continue;
                }
                last = out;
                open[nopen++] = ngroups;
                ok = emit(re, &out, RX_GROUP_START) && emit(re, &out, ngroups++);
                continue;
            }
            if (c == ')') {
                if (nopen == 0) {
                    ok = 0;
                    continue;
                }
                last = out;
                ok = emit(re, &out, RX_GROUP_END) && emit(re, &out, open[--nopen]);
                continue;
            }
            if (c >= '1' && c <= '9') {
                last = out;
                ok = emit(re, &out, RX_BACKREF) && emit(re, &out, c - '1');
                continue;
            }
            break;
        default:
            break;
        }
        last = out;
        ok = emit(re, &out, RX_CHAR) && emit(re, &out, c);
    }
    if (ok && nopen == 0 && emit(re, &out, RX_END)) return re;
    regex_done(re);
    return nullptr;
}

regex_prog *regex_cmp(const char *pattern)
{
    return compile(pattern, 0);
}

regex_prog *regex_icmp(const char *pattern)
{
    return compile(pattern, 1);
}

static int in_class(const unsigned char *members, unsigned char c)
{
    return memchr(members + 1, c, members[0] - 1u) != nullptr;
}

/* 1 when the n bytes at s repeat the n bytes at from (folded in the pattern's case mode). */
static int same_text(const regex_prog *re, const char *from, const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (s[i] == '\0' || fold(re->icase, (unsigned char)s[i]) != fold(re->icase, (unsigned char)from[i]))
            return 0;
    return 1;
}

/* Length of the text group n matched, or -1 when the group has not matched yet. */
static ptrdiff_t group_len(const regex_prog *re, unsigned int n)
{
    if (n >= REGEX_NGROUPS || re->group_start[n] == nullptr || re->group_end[n] == nullptr ||
        re->group_end[n] < re->group_start[n])
        return -1;
    return re->group_end[n] - re->group_start[n];
}

/* Matches the program from pc at s: 1 match, 0 no match, -1 error. */
static int match_here(regex_prog *re, const unsigned char *pc, const char *s)
{
    for (;;) {
        unsigned int op = *pc++;
        unsigned char ch = fold(re->icase, (unsigned char)*s);
        switch (op) {
        case RX_GROUP_START:
            re->group_start[*pc++] = s;
            continue;
        case RX_GROUP_END:
            re->group_end[*pc++] = s;
            continue;
        case RX_CHAR:
            if (ch != *pc++) return 0;
            s++;
            continue;
        case RX_ANY:
            if (ch == '\0') return 0;
            s++;
            continue;
        case RX_CLASS:
        case RX_NCLASS: {
            if (ch == '\0' || in_class(pc, ch) != (op == RX_CLASS)) return 0;
            pc += pc[0];
            s++;
            continue;
        }
        case RX_BACKREF: {
            ptrdiff_t n = group_len(re, *pc);
            if (n < 0) return -1;
            if (!same_text(re, re->group_start[*pc], s, (size_t)n)) return 0;
            pc++;
            s += n;
            continue;
        }
        case RX_EOT:
            if (ch != '\0') return 0;
            continue;
        case RX_END:
            return 1;
        default:
            break;
        }

        /* A repeated form: take the longest run, then give it back one step at a time. */
        const char *start = s;
        size_t step = 1;
        switch (op) {
        case RX_CHAR | RX_REPEAT: {
            unsigned char want = *pc++;
            while (*s != '\0' && fold(re->icase, (unsigned char)*s) == want) s++;
            break;
        }
        case RX_ANY | RX_REPEAT:
            s += strlen(s);
            break;
        case RX_CLASS | RX_REPEAT:
        case RX_NCLASS | RX_REPEAT: {
            int want = op == (RX_CLASS | RX_REPEAT);
            while (*s != '\0' && in_class(pc, fold(re->icase, (unsigned char)*s)) == want) s++;
            pc += pc[0];
            break;
        }
        case RX_BACKREF | RX_REPEAT: {
            ptrdiff_t n = group_len(re, *pc);
            if (n < 0) return -1;
            const char *from = re->group_start[*pc++];
            /* An empty group repeats without end; the run is then empty. */
            if (n > 0) {
                step = (size_t)n;
                while (same_text(re, from, s, step)) s += step;
            }
            break;
        }
        default:
            return -1;
        }
        for (;;) {
            int r = match_here(re, pc, s);
            if (r != 0) return r;
            if (s == start) return 0;
            s -= step;
        }
    }
}

/* One attempt at s with fresh group marks; an error counts as no match. */
static int attempt(regex_prog *re, const char *s)
{
    for (int i = 0; i < REGEX_NGROUPS; i++) re->group_start[i] = re->group_end[i] = nullptr;
    return match_here(re, re->program, s) == 1;
}

const char *regex_exec(regex_prog *re, const char *text)
{
    if (re == nullptr || text == nullptr) return nullptr;
    if (re->anchored) return attempt(re, text) ? text : nullptr;
    if (re->program[0] == RX_CHAR) {
        unsigned char first = re->program[1];
        for (const char *s = text; *s != '\0'; s++)
            if (fold(re->icase, (unsigned char)*s) == first && attempt(re, s)) return s;
        return nullptr;
    }
    const char *s = text;
    do {
        if (attempt(re, s)) return s;
    } while (*s++ != '\0');
    return nullptr;
}

void regex_done(regex_prog *re)
{
    if (re == nullptr) return;
    free(re->program);
    free(re);
}
