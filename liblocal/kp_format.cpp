/*
** Formatted output: bounded printing, the positional formatter of message
** forms, the user/UTF-8 stream marks with the reading and writing functions
** that honour them, terminal widths and per-thread random numbers.
*/
#include "liblocal/kp_format.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "liblocal/debug.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_time.h"
#include "liblocal/kp_process.h"
#include "liblocal/kpinit.h"
#include "liblocal/liblocal_vars.h"


int Mast_flag = 0;

/* ---- bounded and plain printing ---- */

int kp_snprintf(char *buffer, size_t size, const char *format, ...)
{
    va_list ap, again;
    char scratch[1];
    if (buffer == nullptr) size = 0;
    va_start(ap, format);
    va_copy(again, ap);
    int len = vsnprintf(size ? buffer : scratch, size ? size : 1, format, ap);
    if (len < 0) {
        char *big = (char *)malloc(32768);
        if (big != nullptr) {
            len = vsnprintf(big, 32768, format, again);
            free(big);
        }
    }
    va_end(again);
    va_end(ap);
    if (len >= 0 && size > 0 && (size_t)len >= size) buffer[size - 1] = '\0';
    return len;
}

int kp_vsnprintf(char *buffer, size_t size, const char *format, va_list args)
{
    return vsnprintf(buffer, size, format, args);
}

int kp_sprintf(char *buffer, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int len = vsprintf(buffer, format, ap);
    va_end(ap);
    return len;
}

int kp_vsprintf(char *buffer, const char *format, va_list args)
{
    return vsprintf(buffer, format, args);
}

int kp_swprintf(wchar_t *buffer, size_t size, const wchar_t *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int len = vswprintf(buffer, size, format, ap);
    va_end(ap);
    return len;
}

int ansi_fputs(const char *text, FILE *stream)
{
    return fputs(text, stream);
}

/* ---- positional formatter: reading a conversion ---- */

enum { MAP_OK, MAP_REFUSED, MAP_TOO_MANY };

enum { SPEC_NONE, SPEC_LITERAL, SPEC_STAR };

/* One conversion of a form, as read. */
typedef struct conv {
    const char *end;        /* one past the conversion letter */
    const char *flags;      /* first flag byte */
    size_t nflags;          /* number of flag bytes */
    int width_kind;         /* SPEC_NONE, SPEC_LITERAL or SPEC_STAR */
    int width;              /* literal width */
    int width_slot;         /* slot of a '*' width */
    int prec_kind;          /* as width_kind */
    int prec;               /* literal precision */
    int prec_slot;          /* slot of a '*' precision */
    char length[3];         /* "", "h", "hh", "l", "ll" or "L" */
    char letter;            /* conversion letter */
    int type;               /* type code of the value */
    int value_slot;         /* slot of the value */
} conv;

/* Reads a decimal number; values past 10^8 are held at 10^9, far beyond any accepted. */
static const char *read_num(const char *p, int *n)
{
    long v = 0;
    for (; *p >= '0' && *p <= '9'; p++) v = v < 100000000 ? v * 10 + (*p - '0') : 1000000000;
    *n = (int)v;
    return p;
}

/* Type code of a length modifier and letter; -1 when the pair is not accepted. */
static int conv_type(const char *length, char letter)
{
    const char *ints = "diouxX";
    const char *floats = "eEfgG";
    int is_int = strchr(ints, letter) != nullptr;
    int is_float = strchr(floats, letter) != nullptr;
    if (letter == '\0') return -1;
    if (length[0] == '\0') {
        if (letter == 'c' || letter == 'd' || letter == 'i') return KP_FMT_INT;
        if (is_int) return KP_FMT_UINT;
        if (is_float) return KP_FMT_DOUBLE;
        if (letter == 's') return KP_FMT_TEXT;
        if (letter == 'p') return KP_FMT_PTR;
        return -1;
    }
    if (length[0] == 'h') return is_int ? KP_FMT_INT : -1;
    if (strcmp(length, "ll") == 0) return is_int ? KP_FMT_LLONG : -1;
    if (length[0] == 'l') {
        if (letter == 'u') return KP_FMT_ULONG;
        if (is_int) return KP_FMT_LONG;
        /* "%lf" is a double in C; reading it as a long would print garbage. */
        if (is_float) return KP_FMT_DOUBLE;
        return -1;
    }
    if (length[0] == 'L') return is_float ? KP_FMT_LDOUBLE : -1;
    return -1;
}

/*
** Reads a '*' width or precision at q (just after the '*'): "*m$" names slot
** m. Sets *kind and *slot (0 for the next slot); returns the byte after it,
** or null when what follows is no valid slot.
*/
static const char *read_star(const char *q, int *kind, int *slot)
{
    *kind = SPEC_STAR;
    *slot = 0;
    if (*q >= '0' && *q <= '9') {
        int n;
        const char *r = read_num(q, &n);
        if (*r != '$' || n == 0) return nullptr;
        *slot = n;
        return r + 1;
    }
    return q;
}

/*
** Reads the conversion at p (a '%' not followed by '%') into c and gives it
** its slots, the next free one taken from *counter. MAP_OK or MAP_REFUSED.
*/
static int parse_conv(const char *p, conv *c, int *counter)
{
    const char *q = p + 1;
    memset(c, 0, sizeof *c);
    if (*q >= '0' && *q <= '9') {
        int n;
        const char *r = read_num(q, &n);
        if (*r == '$') {
            if (n == 0) return MAP_REFUSED;
            c->value_slot = n;
            q = r + 1;
        }
    }
    c->flags = q;
    while (*q != '\0' && strchr("-+ #0'", *q) != nullptr) q++;
    c->nflags = (size_t)(q - c->flags);

    if (*q == '*') {
        q = read_star(q + 1, &c->width_kind, &c->width_slot);
        if (q == nullptr) return MAP_REFUSED;
    } else if (*q >= '0' && *q <= '9') {
        c->width_kind = SPEC_LITERAL;
        q = read_num(q, &c->width);
        if (c->width > KP_FMT_MAX_WIDTH) return MAP_REFUSED;
    }
    if (*q == '.') {
        q++;
        if (*q == '*') {
            q = read_star(q + 1, &c->prec_kind, &c->prec_slot);
            if (q == nullptr) return MAP_REFUSED;
        } else {
            c->prec_kind = SPEC_LITERAL;
            q = read_num(q, &c->prec);
            if (c->prec > KP_FMT_MAX_WIDTH) return MAP_REFUSED;
        }
    }
    if ((q[0] == 'h' && q[1] == 'h') || (q[0] == 'l' && q[1] == 'l')) {
        c->length[0] = q[0];
        c->length[1] = q[1];
        q += 2;
    } else if (*q == 'h' || *q == 'l' || *q == 'L') {
        c->length[0] = *q++;
    }
    c->letter = *q;
    c->type = conv_type(c->length, c->letter);
    if (c->type < 0) {
        if (KP_DEBUG_ON(2) && c->letter != '\0')
            debugprintf("Failed to identify '%%%c' string formatting symbol\n", c->letter);
        return MAP_REFUSED;
    }
    c->end = q + 1;

    /* A named value takes named '*' slots, an unnamed one unnamed slots. */
    int named = c->value_slot != 0;
    if ((c->width_kind == SPEC_STAR && (c->width_slot != 0) != named) ||
        (c->prec_kind == SPEC_STAR && (c->prec_slot != 0) != named))
        return MAP_REFUSED;
    if (named) {
        *counter = c->value_slot + 1;
    } else {
        if (c->width_kind == SPEC_STAR) c->width_slot = (*counter)++;
        if (c->prec_kind == SPEC_STAR) c->prec_slot = (*counter)++;
        c->value_slot = (*counter)++;
    }
    return MAP_OK;
}

/* The argument map of a form. */
typedef struct argmap {
    int types[KP_FMT_MAX_SLOTS + 1]; /* type code of slots 1..254; -1 while no conversion names it */
    int highest;                     /* highest slot named */
} argmap;

/* Integers of one size may share a slot; anything else would read an argument as the wrong thing. */
static int type_group(int type)
{
    if (type == KP_FMT_INT || type == KP_FMT_UINT) return 1;
    if (type == KP_FMT_LONG || type == KP_FMT_LLONG || type == KP_FMT_ULONG) return 3;
    return 10 + type;
}

static int map_slot(argmap *m, int slot, int type)
{
    if (slot > m->highest) m->highest = slot;
    if (slot > KP_FMT_MAX_SLOTS) return MAP_TOO_MANY;
    if (m->types[slot] < 0)
        m->types[slot] = type;
    else if (type_group(m->types[slot]) != type_group(type))
        return MAP_REFUSED;
    return MAP_OK;
}

/* Maps every conversion of format to its slots; MAP_OK, MAP_REFUSED or MAP_TOO_MANY. */
static int map_form(const char *format, argmap *m)
{
    int counter = 1;
    for (int i = 0; i <= KP_FMT_MAX_SLOTS; i++) m->types[i] = -1;
    m->highest = 0;
    for (const char *p = format; *p;) {
        if (*p != '%') {
            p++;
            continue;
        }
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        conv c;
        int st = parse_conv(p, &c, &counter);
        if (st == MAP_OK && c.width_kind == SPEC_STAR) st = map_slot(m, c.width_slot, KP_FMT_INT);
        if (st == MAP_OK && c.prec_kind == SPEC_STAR) st = map_slot(m, c.prec_slot, KP_FMT_INT);
        if (st == MAP_OK) st = map_slot(m, c.value_slot, c.type);
        if (st != MAP_OK) return st;
        p = c.end;
    }
    return MAP_OK;
}

int get_formatted_args_num(const char *format)
{
    if (format == nullptr) return 0;
    argmap m;
    int st = map_form(format, &m);
    return st == MAP_REFUSED ? 0 : m.highest;
}

/* ---- positional formatter: output ---- */

enum { OUT_BOUNDED, OUT_UNBOUNDED, OUT_FIXED, OUT_GROW };

/* Where the formatter writes. */
typedef struct outbuf {
    char *buf;     /* output */
    size_t size;   /* bytes of buf (not used when unbounded) */
    size_t pos;    /* bytes produced */
    int mode;      /* OUT_* */
    char **out;    /* where a grown buffer's address goes */
} outbuf;

static void trace_truncation(const char *line)
{
    if (KP_DEBUG_ON(6)) debugprintf("%s", line);
}

/*
** Makes sure room bytes and a terminator fit after pos, growing a growable
** buffer. 0 when they do not: the output ends there.
*/
static int ensure(outbuf *o, size_t room)
{
    if (o->mode == OUT_UNBOUNDED || o->size - o->pos > room) return 1;
    if (o->mode != OUT_GROW) {
        trace_truncation("i18n_vsnprintf: Truncation detected\n");
        return 0;
    }
    size_t grown = o->size + room + KP_FMT_GROW;
    char *p = (char *)realloc(o->buf, grown);
    if (p == nullptr) {
        trace_truncation("i18n_vsnprintf: Truncation detected - new buffer allocation failure\n");
        return 0;
    }
    memset(p + o->size, 0, grown - o->size);
    o->buf = p;
    o->size = grown;
    *o->out = p;
    return 1;
}

/* Copies n bytes; in a buffer that cannot take them, what fits. 0 when cut. */
static int emit(outbuf *o, const char *s, size_t n)
{
    if (o->mode == OUT_UNBOUNDED || o->size - o->pos > n || (o->mode == OUT_GROW && ensure(o, n))) {
        memcpy(o->buf + o->pos, s, n);
        o->pos += n;
        return 1;
    }
    size_t fit = o->size - o->pos - 1;
    memcpy(o->buf + o->pos, s, fit);
    o->pos += fit;
    if (o->mode != OUT_GROW) trace_truncation("i18n_vsnprintf: Truncation detected\n");
    return 0;
}

static int emit_fill(outbuf *o, char ch, size_t n)
{
    if (!ensure(o, n)) return 0;
    memset(o->buf + o->pos, ch, n);
    o->pos += n;
    return 1;
}

/* Value of a '*' slot, clamped so that no form or argument asks for more than KP_FMT_MAX_WIDTH. */
static long long star_value(const kp_fmt_slot *slots, int slot)
{
    long long v = slots[slot].value.i;
    if (v > KP_FMT_MAX_WIDTH) v = KP_FMT_MAX_WIDTH;
    if (v < -KP_FMT_MAX_WIDTH) v = -KP_FMT_MAX_WIDTH;
    return v;
}

/* Prints one non-text conversion spec with the slot's value read as the conversion's type. */
static int print_value(char *dst, size_t left, int unbounded, const char *spec, int type, const kp_fmt_slot *v)
{
#define KP_PRINT(x) (unbounded ? sprintf(dst, spec, x) : snprintf(dst, left, spec, x))
    switch (type) {
    case KP_FMT_INT: return KP_PRINT(v->value.i);
    case KP_FMT_UINT: return KP_PRINT(v->value.u);
    case KP_FMT_LONG: return KP_PRINT(v->value.l);
    case KP_FMT_LLONG: return KP_PRINT(v->value.ll);
    case KP_FMT_DOUBLE: return KP_PRINT(v->value.d);
    case KP_FMT_LDOUBLE: return KP_PRINT(v->value.ld);
    case KP_FMT_PTR: return KP_PRINT(v->value.p);
    case KP_FMT_ULONG: return KP_PRINT(v->value.ul);
    default: return -1;
    }
#undef KP_PRINT
}

/*
** Prints a %s conversion by hand: width and precision count display
** columns, a precision never cuts inside a character.
*/
static int print_text(outbuf *o, long long width, int has_width, long long prec, int left_align,
                      const char *text)
{
    if (text == nullptr) text = "<null>";
    size_t nbytes;
    if (prec >= 0) {
        size_t cols = 0, i = 0;
        nbytes = 0;
        while (text[i]) {
            size_t j = i;
            int w = utf8_ttywidth(text, &j);
            if (cols + (size_t)w > (size_t)prec) break;
            cols += (size_t)w;
            i = j + 1;
            nbytes = i;
        }
        if (has_width) width += (long long)nbytes - (long long)cols;
    } else {
        nbytes = strlen(text);
        if (has_width) width += (long long)nbytes - (long long)utf8_ttystrlen(text);
    }
    size_t pad = has_width && width > (long long)nbytes ? (size_t)width - nbytes : 0;
    if (!ensure(o, pad + nbytes)) return 0;
    if (!left_align && !emit_fill(o, ' ', pad)) return 0;
    if (!emit(o, text, nbytes)) return 0;
    if (left_align && !emit_fill(o, ' ', pad)) return 0;
    return 1;
}

/* Appends text to the rewritten spec; 0 when it does not fit. */
static int spec_add(char *spec, size_t *n, const char *text, size_t len)
{
    if (*n + len >= 256) return 0;
    memcpy(spec + *n, text, len);
    *n += len;
    spec[*n] = '\0';
    return 1;
}

/* Appends a width or precision number; 0 with the matching debug line when it cannot. */
static int spec_num(char *spec, size_t *n, long long v, int is_width)
{
    int r = snprintf(spec + *n, 256 - *n, "%lld", v);
    if (r < 0) {
        if (KP_DEBUG_ON(6))
            debugprintf("%s", is_width ? "i18n_vsnprintf: Failed to format parameter width\n"
                                       : "i18n_vsnprintf: Failed to format parameter precision\n");
        return 0;
    }
    if ((size_t)r >= 256 - *n) {
        if (KP_DEBUG_ON(6))
            debugprintf("%s", is_width ? "i18n_vsnprintf: Truncation detected during parameter width formatting\n"
                                       : "i18n_vsnprintf: Truncation detected during parameter precision formatting\n");
        spec[*n] = '\0';
        return 0;
    }
    *n += (size_t)r;
    return 1;
}

/* Prints one conversion; 0 when the output ends here. */
static int print_conv(outbuf *o, const conv *c, const kp_fmt_slot *slots)
{
    char spec[256];
    size_t n = 0;
    int left_align = memchr(c->flags, '-', c->nflags) != nullptr;
    long long width = 0, prec = -1;
    int has_width = c->width_kind != SPEC_NONE;
    if (c->width_kind == SPEC_LITERAL) width = c->width;
    if (c->width_kind == SPEC_STAR) {
        width = star_value(slots, c->width_slot);
        if (width < 0) {
            left_align = 1;
            width = -width;
        }
    }
    if (c->prec_kind == SPEC_LITERAL) prec = c->prec;
    if (c->prec_kind == SPEC_STAR) prec = star_value(slots, c->prec_slot); /* negative: none */

    if (c->letter == 's') return print_text(o, width, has_width, prec, left_align, slots[c->value_slot].value.s);

    spec[0] = '\0';
    if (!spec_add(spec, &n, "%", 1) || !spec_add(spec, &n, c->flags, c->nflags) ||
        (left_align && !spec_add(spec, &n, "-", 1))) {
        if (KP_DEBUG_ON(6)) debugprintf("i18n_vsnprintf: Truncation detected during parameter width formatting\n");
        return 0;
    }
    if (has_width && !spec_num(spec, &n, width, 1)) return 0;
    if (prec >= 0 && (!spec_add(spec, &n, ".", 1) || !spec_num(spec, &n, prec, 0))) return 0;
    char tail[4] = {c->length[0], c->length[1], 0, 0};
    size_t tl = strlen(tail);
    tail[tl++] = c->letter;
    if (!spec_add(spec, &n, tail, tl)) {
        if (KP_DEBUG_ON(6))
            debugprintf("i18n_vsnprintf: Truncation detected during parameter precision formatting\n");
        return 0;
    }

    size_t room = (size_t)(width > prec ? width : prec);
    if (!has_width && prec < 0) room = 64;
    if (!ensure(o, room)) return 0;
    for (;;) {
        size_t left = o->mode == OUT_UNBOUNDED ? 0 : o->size - o->pos;
        int r = print_value(o->buf + o->pos, left, o->mode == OUT_UNBOUNDED, spec, c->type, &slots[c->value_slot]);
        if (r < 0) {
            o->buf[o->pos] = '\0';
            return 0;
        }
        if (o->mode == OUT_UNBOUNDED || (size_t)r < left) {
            o->pos += (size_t)r;
            return 1;
        }
        /* Longer than the room foreseen (a %f of a huge value): grow and print again, or cut. */
        if (o->mode == OUT_GROW && ensure(o, (size_t)r)) continue;
        o->pos = o->size - 1;
        if (o->mode != OUT_GROW) trace_truncation("i18n_vsnprintf: Truncation detected\n");
        return 0;
    }
}

size_t i18n_vsnprintf_map(char *buffer, size_t size, char **out, const kp_fmt_fetcher *fetchers, void *context,
                          const char *format, void *source)
{
    outbuf o = {buffer, size, 0, OUT_BOUNDED, out};
    if (format == nullptr || (buffer == nullptr && out == nullptr)) return 0;
    if (buffer == nullptr) {
        o.mode = size ? OUT_FIXED : OUT_GROW;
        o.size = size ? size : strlen(format) + KP_FMT_GROW;
        o.buf = (char *)calloc(1, o.size);
        *out = o.buf;
        if (o.buf == nullptr) return 0;
    } else if (size == 0) {
        o.mode = OUT_UNBOUNDED;
    }

    argmap m;
    int st = map_form(format, &m);
    if (st == MAP_TOO_MANY) {
        if (KP_DEBUG_ON(6))
            debugprintf("Too many arguments. maxpos(%d) must be less than %lu.\n", m.highest + 1,
                        (unsigned long)(KP_FMT_MAX_SLOTS + 2));
        if (buffer == nullptr) {
            free(o.buf);
            *out = nullptr;
        }
        return 0;
    }
    if (st == MAP_OK && m.highest > 0 && fetchers == nullptr) st = MAP_REFUSED;
    if (st == MAP_REFUSED) {
        /* A form we will not read arguments for is shown as it came. */
        if (KP_DEBUG_ON(2)) debugprintf("i18n_vsnprintf: unsupported conversion, form printed as plain text\n");
        emit(&o, format, strlen(format));
        o.buf[o.pos] = '\0';
        return o.pos;
    }

    kp_fmt_slot slots[KP_FMT_MAX_SLOTS + 1];
    memset(slots, 0, sizeof slots);
    for (int i = 1; i <= m.highest; i++) {
        slots[i].type = m.types[i] < 0 ? KP_FMT_WORD : m.types[i];
        if (fetchers[slots[i].type] != nullptr) fetchers[slots[i].type](&slots[i], source, context);
    }

    int counter = 1;
    for (const char *p = format; *p;) {
        if (*p != '%') {
            const char *q = strchr(p, '%');
            size_t n = q ? (size_t)(q - p) : strlen(p);
            if (!emit(&o, p, n)) break;
            p += n;
            continue;
        }
        if (p[1] == '%') {
            if (!emit(&o, "%", 1)) break;
            p += 2;
            continue;
        }
        conv c;
        parse_conv(p, &c, &counter);
        if (!print_conv(&o, &c, slots)) break;
        p = c.end;
    }
    o.buf[o.pos] = '\0';
    return o.pos;
}

/* ---- the library's fetchers, over a variable argument list ---- */

static void fetch_word(kp_fmt_slot *slot, void *source, void *)
{
    slot->value.u = va_arg(((kp_va_source *)source)->ap, unsigned int);
}

static void fetch_int(kp_fmt_slot *slot, void *source, void *)
{
    slot->value.i = va_arg(((kp_va_source *)source)->ap, int);
}

static void fetch_uint(kp_fmt_slot *slot, void *source, void *)
{
    slot->value.u = va_arg(((kp_va_source *)source)->ap, unsigned int);
}

static void fetch_long(kp_fmt_slot *slot, void *source, void *)
{
    slot->value.l = va_arg(((kp_va_source *)source)->ap, long);
}

static void fetch_llong(kp_fmt_slot *slot, void *source, void *)
{
    slot->value.ll = va_arg(((kp_va_source *)source)->ap, long long);
}

static void fetch_double(kp_fmt_slot *slot, void *source, void *)
{
    slot->value.d = va_arg(((kp_va_source *)source)->ap, double);
}

static void fetch_ldouble(kp_fmt_slot *slot, void *source, void *)
{
    slot->value.ld = va_arg(((kp_va_source *)source)->ap, long double);
}

static void fetch_text(kp_fmt_slot *slot, void *source, void *)
{
    const char *s = va_arg(((kp_va_source *)source)->ap, const char *);
    slot->value.s = s ? s : "null";
}

static void fetch_ptr(kp_fmt_slot *slot, void *source, void *)
{
    slot->value.p = va_arg(((kp_va_source *)source)->ap, void *);
}

static void fetch_ulong(kp_fmt_slot *slot, void *source, void *)
{
    slot->value.ul = va_arg(((kp_va_source *)source)->ap, unsigned long);
}

const kp_fmt_fetcher kp_va_fetchers[KP_FMT_TYPES] = {
    fetch_word,  fetch_int, fetch_uint, fetch_long, fetch_llong,
    fetch_double, fetch_ldouble, fetch_text, fetch_ptr, fetch_ulong,
};

size_t i18n_vsnprintf(char *buffer, size_t size, char **out, const char *format, va_list args)
{
    kp_va_source src;
    va_copy(src.ap, args);
    size_t n = i18n_vsnprintf_map(buffer, size, out, kp_va_fetchers, nullptr, format, &src);
    va_end(src.ap);
    return n;
}

size_t i18n_vsprintf(char *buffer, char **out, const char *format, va_list args)
{
    return i18n_vsnprintf(buffer, 0, out, format, args);
}

size_t i18n_sprintf(char *buffer, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    size_t n = i18n_vsprintf(buffer, nullptr, format, ap);
    va_end(ap);
    return n;
}

/* ---- stream marks ---- */

static int marks[KP_MARKED_FDS];  /* marked descriptors */
static int nmarks = 0;            /* entries of marks in use */
static kp_mutex *marks_lock = nullptr;
static kp_once_t marks_once = KP_ONCE_INIT;

static void marks_release(void)
{
    kp_mutex_destroy(marks_lock);
    marks_lock = nullptr;
    kp_once_reset(&marks_once);
}

static void marks_init(void)
{
    marks_lock = kp_mutex_new();
    if (marks_lock == nullptr) {
        raise(SIGTERM);
        return;
    }
    kp_atexit(marks_release);
}

static kp_mutex *marks_ready(void)
{
    kp_once(&marks_once, marks_init);
    return marks_lock;
}

static int find_mark(int fd)
{
    for (int i = 0; i < nmarks; i++)
        if (marks[i] == fd) return i;
    return -1;
}

static void remove_mark_unlocked(int fd)
{
    int i = find_mark(fd);
    if (i < 0) return;
    memmove(&marks[i], &marks[i + 1], (size_t)(nmarks - i - 1) * sizeof marks[0]);
    nmarks--;
}

static void add_mark(int fd)
{
    kp_mutex *m = marks_ready();
    kp_mutex_lock(m);
    if (find_mark(fd) < 0) {
        if (nmarks < KP_MARKED_FDS) {
            marks[nmarks++] = fd;
        } else if (KP_DEBUG_ON(1)) {
            debugprintf("An unexpected error occured in file: %s, line: %d, message = \"%s\"\n", "liblocal/kpprint",
                        153, "Failed to add new Excepted File Descriptor.");
        }
    }
    kp_mutex_unlock(m);
}

static void remove_mark(int fd)
{
    kp_mutex *m = marks_ready();
    kp_mutex_lock(m);
    remove_mark_unlocked(fd);
    kp_mutex_unlock(m);
}

static int is_user_fd(int fd)
{
    kp_mutex *m = marks_ready();
    kp_mutex_lock(m);
    int marked = find_mark(fd) >= 0;
    kp_mutex_unlock(m);
    return Mast_flag == 0 ? !marked : marked;
}

void user_fd(int fd)
{
    if (Mast_flag == 0)
        remove_mark(fd);
    else
        add_mark(fd);
}

void utf8_fd(int fd)
{
    if (Mast_flag == 0)
        add_mark(fd);
    else
        remove_mark(fd);
}

void user_fp(FILE *stream)
{
    if (stream != nullptr) user_fd(fileno(stream));
}

void utf8_fp(FILE *stream)
{
    if (stream != nullptr) utf8_fd(fileno(stream));
}

int is_user_fp(FILE *stream)
{
    if (stream == nullptr) return 0;
    return is_user_fd(fileno(stream));
}

void printby_utf8(void)
{
    if (getenv("BXR_CATCH_CHILD_STDOUT") != nullptr)
        Mast_flag++;
    else
        Mast_flag = 0;
}

/* ---- reading and writing ---- */

#define KP_CONVERT_SIZE 18432

/*
** Writes UTF-8 text to stream in the locale's code set, piece by piece.
** Returns the sum of the fputs results (-1 on the first failure); *bytes
** gets the bytes written.
*/
static int write_converted(const char *text, FILE *stream, size_t *bytes)
{
    char buf[KP_CONVERT_SIZE];
    int sum = 0;
    *bytes = 0;
    while (*text) {
        size_t len = 0, used = 0;
        unsigned int rc = _kp_utf8s_to_mbs_part(buf, text, sizeof buf, &len, &used);
        if (rc == KP_ENC_NOTHING || used == 0) {
            /* A broken marked sequence: the text goes out as it is rather than not at all. */
            len = strlen(text);
            if (fwrite(text, 1, len, stream) != len) return -1;
            *bytes += len;
            return sum + 1;
        }
        int r = fputs(buf, stream);
        if (r < 0) return -1;
        sum += r;
        *bytes += len;
        text += used;
    }
    return sum;
}

int kp_fputs(const char *text, FILE *stream)
{
    size_t bytes;
    if (text == nullptr || stream == nullptr) return -1;
    if (!is_user_fp(stream)) return fputs(text, stream);
    return write_converted(text, stream, &bytes);
}

int kp_puts(const char *text)
{
    size_t bytes;
    if (text == nullptr) return -1;
    if (!is_user_fp(stdout)) return puts(text);
    int a = write_converted(text, stdout, &bytes);
    int b = fputs("\n", stdout);
    if (a < 0 || b < 0) return -1;
    return a + b;
}

int kp_vfprintf(FILE *stream, const char *format, va_list args)
{
    if (stream == nullptr || format == nullptr) return -1;
    liblocal_p *p = Global_liblocal_p_varp;
    int is_log = p != nullptr && p->raw_log != nullptr && stream == p->raw_log;
    if (!is_log && !is_user_fp(stream)) return vfprintf(stream, format, args);

    char *text = nullptr;
    i18n_vsprintf(nullptr, &text, format, args);
    if (text == nullptr) return -1;
    size_t bytes;
    int rc = write_converted(text, stream, &bytes);
    free(text);
    return rc < 0 ? -1 : (int)bytes;
}

int kp_fprintf(FILE *stream, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = kp_vfprintf(stream, format, ap);
    va_end(ap);
    return n;
}

int kp_printf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = kp_vfprintf(stdout, format, ap);
    va_end(ap);
    return n;
}

int kp_vprintf(const char *format, va_list args)
{
    return kp_vfprintf(stdout, format, args);
}

char *kp_fgets(char *buffer, int size, FILE *stream)
{
    if (buffer == nullptr || stream == nullptr || size < 1) return nullptr;
    if (!is_user_fp(stream)) return fgets(buffer, size, stream);
    char *raw = (char *)malloc((size_t)size);
    if (raw == nullptr) return nullptr;
    if (fgets(raw, size, stream) == nullptr) {
        free(raw);
        return nullptr;
    }
    size_t rawlen = strlen(raw), used = 0;
    _kp_mbs_to_utf8s_part(buffer, raw, rawlen, (size_t)size, nullptr, &used);
    /* What did not fit once converted is read again by the next call. */
    if (used > 0)
        for (size_t i = rawlen; i > used; i--) ungetc((unsigned char)raw[i - 1], stream);
    free(raw);
    return buffer;
}

char *kp_fgetmbts(char *buffer, int size, FILE *stream)
{
    if (buffer == nullptr || stream == nullptr || size < 1) return nullptr;
    char *raw = (char *)malloc((size_t)size);
    if (raw == nullptr) return nullptr;
    char *result = nullptr;
    if (fgets(raw, size, stream) != nullptr) {
        unsigned int rc = is_user_fp(stream) ? kp_mbs_to_mbts(buffer, raw, (size_t)size, nullptr)
                                             : kp_ensure_path_encoding(buffer, raw, (size_t)size, nullptr);
        if (rc == KP_ENC_DONE) result = buffer;
    }
    free(raw);
    return result;
}

int kp_close(int fd)
{
    if (fd <= 0) return 0;
    if (In_fork) {
        /* The lock may be held by a thread that does not exist in this child. */
        remove_mark_unlocked(fd);
    } else {
        remove_mark(fd);
    }
    return close(fd);
}

int kp_fclose(FILE *stream)
{
    if (stream == nullptr) {
        errno = EINVAL;
        return EOF;
    }
    remove_mark(fileno(stream));
    return fclose(stream);
}

int kp_pclose(FILE *stream)
{
    if (stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    remove_mark(fileno(stream));
    return pclose(stream);
}

/* ---- terminal widths ---- */

int utf8_ttywidth(const char *text, size_t *index)
{
    const unsigned char *u = (const unsigned char *)text;
    size_t i = *index;
    unsigned char b = u[i];
    int width, extra;
    if (b < 0xC0) return 1;
    if (b < 0xE0) {
        width = 1;
        extra = 1;
    } else if (b < 0xE3) {
        width = 1;
        extra = 2;
    } else if (b < 0xEF) {
        width = 2;
        extra = 2;
    } else if (b == 0xEF) {
        unsigned char second = u[i + 1];
        unsigned char third = second ? u[i + 2] : 0;
        extra = 2;
        width = 2;
        if ((second >= 0xAC && second <= 0xBB) || second == 0xBE || second >= 0xC0 ||
            (second == 0xBD && third >= 0xA0) || (second == 0xBF && (third < 0xA0 || third > 0xA7)))
            width = 1;
    } else {
        width = 2;
        extra = b < 0xF8 ? 3 : b < 0xFC ? 4 : 5;
    }
    for (int k = 0; k < extra && u[i + 1] != 0; k++) i++;
    *index = i;
    return width;
}

size_t utf8_ttystrlen(const char *text)
{
    return text ? kp_utf8swidth(text, (size_t)-1) : 0;
}

size_t kp_utf8swidth(const char *text, size_t count)
{
    size_t sum = 0;
    if (text == nullptr) return 0;
    for (size_t i = 0; text[i] && count > 0; i++, count--) sum += (size_t)utf8_ttywidth(text, &i);
    return sum;
}

int kp_mbswidth(const char *text, size_t count)
{
    if (text == nullptr) return 0;
    size_t n = mbstowcs(nullptr, text, 0);
    if (n == (size_t)-1) return -1;
    wchar_t *w = (wchar_t *)malloc((n + 1) * sizeof(wchar_t));
    if (w == nullptr) return -1;
    mbstowcs(w, text, n + 1);
    int width = wcswidth(w, count);
    free(w);
    return width;
}

/* ---- per-thread random numbers ---- */

static std::atomic<int> rand_mask{0x7FFFFFFF};

void kp_ts_srand(unsigned int extra)
{
    liblocal_t *t = get_liblocal_t_varp();
    uint64_t h = (uint64_t)kp_time(nullptr) * 231u + (uint64_t)getpid();
    if (extra != 0) h = h * 231u + extra;
    t->rand_seed = t->rand_seed + (uint32_t)h + (uint32_t)(h >> 32);
    srand(t->rand_seed);
    rand_mask.store(0x7FFFFFFF, std::memory_order_relaxed);
}

int kp_ts_rand(void)
{
    liblocal_t *t = get_liblocal_t_varp();
    if (t->rand_seed == 0) kp_ts_srand(0);
    return rand_r(&t->rand_seed) & rand_mask.load(std::memory_order_relaxed);
}

void kp_ts_rand_buffer(int low, int high, void *buffer, size_t length)
{
    signed char lo = (signed char)low, hi = (signed char)high;
    unsigned int range = (unsigned int)(hi - lo + 1);
    unsigned char *b = (unsigned char *)buffer;
    if (b == nullptr) return;
    for (size_t i = 0; i < length; i++) {
        unsigned int r = (unsigned int)kp_ts_rand();
        b[i] = (unsigned char)(lo + (range ? r % range : r & 0xFFu));
    }
}
