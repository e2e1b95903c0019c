/*
** A small backtracking matcher for the classic editor expressions. A pattern
** is compiled into a byte program once and run over texts by a recursive
** matcher that backtracks only at the repeated ('*') operations, with its
** work bounded so that no pattern or text can hold a thread.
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


/* Length of the text group n matched, or -1 when the group has not matched yet. */
static ptrdiff_t group_len(const regex_prog *re, unsigned int n)
{
    if (n >= REGEX_NGROUPS || re->group_start[n] == nullptr || re->group_end[n] == nullptr ||
        re->group_end[n] < re->group_start[n])
        return -1;
    return re->group_end[n] - re->group_start[n];
}

/*
** The work of one regex_exec. Without back references, whether the program
** matches from an operation at a position depends on nothing else, so a
** repeated operation remembers each position from which its whole run was
** tried in vain and never tries it again: every (repeat, position) pair is
** tried once, and the work grows with pattern times text, not exponentially.
** With back references the group marks decide too; there a smaller step
** budget alone bounds the work, and running out of it counts as no match.
** Scanning a run and comparing a back reference cost a step per byte.
*/
typedef struct match_state {
    regex_prog *re;
    const char *text;       /* the text; memo positions count from it */
    size_t columns;         /* text length + 1 */
    int *row;               /* memo row of each repeated operation by program offset, or null: no memo */
    unsigned char *failed;  /* bit (row, position): the repeat's run from there failed */
    unsigned long budget;   /* operations left before the match is given up */
    int depth;              /* repeated operations on the stack */
} match_state;

/* Takes n steps from the budget; 0 when it runs out. */
static int spend(match_state *m, size_t n)
{
    if (m->budget < n) {
        m->budget = 0;
        return 0;
    }
    m->budget -= n;
    return 1;
}

/*
** 1 when the n bytes at s repeat the n bytes at from (folded in the pattern's
** case mode), 0 when not, -1 when the budget runs out: each byte is a step.
*/
static int same_text(match_state *m, const char *from, const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (!spend(m, 1)) return -1;
        if (s[i] == '\0' || fold(m->re->icase, (unsigned char)s[i]) != fold(m->re->icase, (unsigned char)from[i]))
            return 0;
    }
    return 1;
}

static size_t memo_bit(const match_state *m, int row, const char *s)
{
    return (size_t)row * m->columns + (size_t)(s - m->text);
}

static int known_failed(const match_state *m, int row, const char *s)
{
    if (row < 0) return 0;
    size_t b = memo_bit(m, row, s);
    return (m->failed[b / 8] >> (b % 8)) & 1;
}

static void mark_failed(match_state *m, int row, const char *s)
{
    if (row < 0) return;
    size_t b = memo_bit(m, row, s);
    m->failed[b / 8] = (unsigned char)(m->failed[b / 8] | 1u << (b % 8));
}

/* 1 when the text byte c is taken by the single-byte repeated operation op with operands at item. */
static int takes(const regex_prog *re, unsigned int op, const unsigned char *item, char c)
{
    if (c == '\0') return 0;
    unsigned char ch = fold(re->icase, (unsigned char)c);
    switch (op) {
    case RX_CHAR | RX_REPEAT: return ch == item[0];
    case RX_ANY | RX_REPEAT: return 1;
    case RX_CLASS | RX_REPEAT: return in_class(item, ch);
    default: return !in_class(item, ch);
    }
}

/* Matches the program from pc at s: 1 match, 0 no match, -1 error or out of budget. */
static int match_here(match_state *m, const unsigned char *pc, const char *s)
{
    regex_prog *re = m->re;
    for (;;) {
        if (m->budget == 0) return -1;
        m->budget--;
        const unsigned char *at = pc;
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
            int same = same_text(m, re->group_start[*pc], s, (size_t)n);
            if (same <= 0) return same;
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
        const char *top;
        size_t step = 1;
        int row = -1;
        const unsigned char *item = pc;
        switch (op) {
        case RX_CHAR | RX_REPEAT:
        case RX_ANY | RX_REPEAT:
        case RX_CLASS | RX_REPEAT:
        case RX_NCLASS | RX_REPEAT:
            pc += op == (RX_CHAR | RX_REPEAT) ? 1 : op == (RX_ANY | RX_REPEAT) ? 0 : pc[0];
            row = m->row != nullptr ? m->row[at - re->program] : -1;
            /* A run that reaches a position tried in vain before ends like that one: only what lies before is new. */
            for (;;) {
                if (known_failed(m, row, s)) {
                    if (s == start) return 0;
                    top = s - 1;
                    break;
                }
                if (!takes(re, op, item, *s)) {
                    top = s;
                    break;
                }
                if (!spend(m, 1)) return -1;
                s++;
            }
            break;
        case RX_BACKREF | RX_REPEAT: {
            ptrdiff_t n = group_len(re, *pc);
            if (n < 0) return -1;
            const char *from = re->group_start[*pc++];
            /* An empty group repeats without end; the run is then empty. */
            if (n > 0) {
                step = (size_t)n;
                int same;
                while ((same = same_text(m, from, s, step)) == 1) s += step;
                if (same < 0) return -1;
            }
            top = s;
            break;
        }
        default:
            return -1;
        }
        if (m->depth >= REGEX_DEPTH_MAX) return -1;
        m->depth++;
        int r = 0;
        for (s = top;; s -= step) {
            r = match_here(m, pc, s);
            if (r != 0) break;
            mark_failed(m, row, s);
            if (s == start) break;
        }
        m->depth--;
        return r;
    }
}

/* 1 for the repeated forms (the group start and the end of program also have the low bit set). */
static int is_repeat(unsigned int op)
{
    return (op & RX_REPEAT) != 0 && op != RX_GROUP_START && op != RX_END;
}

/* Length in bytes of the operation at pc, operands included. */
static size_t op_size(const unsigned char *pc)
{
    switch (*pc & ~RX_REPEAT) {
    case RX_CLASS:
    case RX_NCLASS: return 1 + (size_t)pc[1];
    case RX_ANY:
    case RX_EOT: return 1;
    default: return 2;
    }
}

/*
** Gives every single-byte repeated operation of re a memo row in m. Returns 0
** when the program has back references or the memo would be too large (m->row
** then stays null and only the budget bounds the work), 1 otherwise.
*/
static int memo_make(match_state *m, size_t text_len)
{
    regex_prog *re = m->re;
    size_t end = 0, repeats = 0;
    for (const unsigned char *pc = re->program; *pc != RX_END; pc += op_size(pc)) {
        if ((*pc & ~RX_REPEAT) == RX_BACKREF) return 0;
        if (is_repeat(*pc)) repeats++;
        end = (size_t)(pc - re->program) + op_size(pc);
    }
    m->columns = text_len + 1;
    /* Without repeats an attempt never backtracks: nothing to remember. */
    if (repeats == 0) return 1;
    if (m->columns > REGEX_MEMO_MAX_BITS / repeats) return 0;
    int *row = (int *)malloc((end + 1) * sizeof(int));
    unsigned char *failed = (unsigned char *)calloc((repeats * m->columns + 7) / 8, 1);
    if (row == nullptr || failed == nullptr) {
        free(row);
        free(failed);
        return 0;
    }
    int next = 0;
    for (const unsigned char *pc = re->program; *pc != RX_END; pc += op_size(pc))
        row[pc - re->program] = is_repeat(*pc) ? next++ : -1;
    m->row = row;
    m->failed = failed;
    return 1;
}

/* One attempt at s with fresh group marks; an error counts as no match. */
static int attempt(match_state *m, const char *s)
{
    regex_prog *re = m->re;
    for (int i = 0; i < REGEX_NGROUPS; i++) re->group_start[i] = re->group_end[i] = nullptr;
    return match_here(m, re->program, s) == 1;
}

/* The first position from text on where an attempt matches, or null. */
static const char *first_match(match_state *m, const char *text)
{
    regex_prog *re = m->re;
    if (re->anchored) return attempt(m, text) ? text : nullptr;
    if (re->program[0] == RX_CHAR) {
        unsigned char first = re->program[1];
        for (const char *s = text; *s != '\0'; s++)
            if (fold(re->icase, (unsigned char)*s) == first && attempt(m, s)) return s;
        return nullptr;
    }
    const char *s = text;
    do {
        if (attempt(m, s)) return s;
    } while (*s++ != '\0');
    return nullptr;
}

const char *regex_exec(regex_prog *re, const char *text)
{
    if (re == nullptr || text == nullptr) return nullptr;
    match_state m = {};
    m.re = re;
    m.text = text;
    unsigned long budget = memo_make(&m, strlen(text)) ? REGEX_STEP_BUDGET : REGEX_NOMEMO_STEP_BUDGET;
    m.budget = budget;
    const char *at = first_match(&m, text);
    re->steps = budget - m.budget;
    free(m.row);
    free(m.failed);
    return at;
}

void regex_done(regex_prog *re)
{
    if (re == nullptr) return;
    free(re->program);
    free(re);
}
