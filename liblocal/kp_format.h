/*
** Formatted output: bounded printing, the positional-argument formatter for
** translated message forms, user streams (converted to the locale's code set)
** and UTF-8 streams, terminal display widths and per-thread random numbers.
*/
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

/* ---- bounded and plain printing ---- */

/*
** vsnprintf into buffer (size bytes). A size of 0 (or a null buffer) only
** learns the length. The text is always terminated when size > 0. Returns
** the full length the text needs (so a result >= size means cut), or a
** negative value when the C library refuses the format.
*/
int kp_snprintf(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

/* vsnprintf. */
int kp_vsnprintf(char *buffer, size_t size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

/* sprintf: the caller guarantees room. */
int kp_sprintf(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* vsprintf: the caller guarantees room. */
int kp_vsprintf(char *buffer, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

/* vswprintf on wide characters; size in elements. */
int kp_swprintf(wchar_t *buffer, size_t size, const wchar_t *format, ...);

/* fputs with no conversion. */
int ansi_fputs(const char *text, FILE *stream);

/* ---- positional formatter ---- */

/* Highest argument slot a form may name; forms needing more are refused. */
#define KP_FMT_MAX_SLOTS 254
/* Largest literal width or precision a form may give; a '*' value is clamped to it. */
#define KP_FMT_MAX_WIDTH 18432
/* Step by which growing output buffers grow. */
#define KP_FMT_GROW 18432

/* Type codes of argument slots, taken from the conversion letter. */
#define KP_FMT_WORD    0  /* slot named by no conversion: 32-bit value */
#define KP_FMT_INT     1  /* c d i, h/hh d i o u x X, '*' width and precision: int */
#define KP_FMT_UINT    2  /* o u x X: unsigned int */
#define KP_FMT_LONG    3  /* l d i o x X: long */
#define KP_FMT_LLONG   4  /* ll d i o u x X: long long */
#define KP_FMT_DOUBLE  5  /* e E f g G (and l e E f g G): double */
#define KP_FMT_LDOUBLE 6  /* L e E f g G: long double */
#define KP_FMT_TEXT    7  /* s: UTF-8 text */
#define KP_FMT_PTR     8  /* p: pointer */
#define KP_FMT_ULONG   9  /* l u: unsigned long */
#define KP_FMT_TYPES   10 /* number of type codes (entries of a fetcher table) */

/* One argument slot: 16 bytes of value and its type code. */
typedef struct kp_fmt_slot {
    union {
        int32_t i;          /* KP_FMT_INT */
        uint32_t u;         /* KP_FMT_WORD, KP_FMT_UINT */
        long l;             /* KP_FMT_LONG */
        long long ll;       /* KP_FMT_LLONG */
        double d;           /* KP_FMT_DOUBLE */
        long double ld;     /* KP_FMT_LDOUBLE */
        const char *s;      /* KP_FMT_TEXT; null prints "<null>" */
        void *p;            /* KP_FMT_PTR */
        unsigned long ul;   /* KP_FMT_ULONG */
    } value;                /* the fetched argument, zeroed before the fetch */
    int type;               /* type code, KP_FMT_WORD .. KP_FMT_ULONG */
} kp_fmt_slot;

/*
** Fills slot (its type already set) with the next argument of source;
** context is the caller's. A fetcher table has KP_FMT_TYPES entries indexed
** by type code; a null entry leaves the slot zeroed. Fetchers are called
** once per slot, in slot order.
*/
typedef void (*kp_fmt_fetcher)(kp_fmt_slot *slot, void *source, void *context);

/* Argument source of kp_va_fetchers: a variable argument list. */
typedef struct kp_va_source {
    va_list ap;             /* read in slot order */
} kp_va_source;

/*
** The library's fetcher table: reads each slot from a kp_va_source with the
** C type of its code; a null text argument becomes "null".
*/
extern const kp_fmt_fetcher kp_va_fetchers[KP_FMT_TYPES];

/*
** The positional formatter. Conversions may name their argument ("%2$s")
** and their '*' width and precision ("%1$*2$d"); %s widths and precisions
** count display columns and never cut inside a character.
**
** Only these conversions are accepted, with flags (- + blank # 0 '), width
** and precision: c d i o u x X e E f g G s p; h and hh with d i o u x X;
** l with d i o u x X e E f g G; ll with d i o u x X; L with e E f g G.
** A form holding anything else (%n, %z.., %a, %ls, a stray '%' at the end),
** naming one slot with two incompatible types, mixing a named value with an
** unnamed '*' (or the reverse), or giving a literal width or precision above
** KP_FMT_MAX_WIDTH is rendered as plain text, byte for byte, with no
** argument read. Forms may come from peers.
**
** Output: with buffer and size > 0, at most size bytes (terminated); with
** buffer and size 0, unbounded (the caller guarantees room: trusted forms
** only); with a null buffer, a new zeroed buffer stored in *out: of size
** bytes, or, when size is 0, of the form's length + KP_FMT_GROW bytes that
** grows as needed. Without both buffer and out nothing happens. In the
** bounded modes a conversion that may not fit the room left ends the output.
** fetchers (may be null only for forms without conversions) read the
** arguments from source with context.
**
** Returns the bytes produced, terminator not counted; 0 when nothing was
** done or the form names slot 255 or higher (an allocated buffer is then
** freed and *out set to null). The caller frees *out.
*/
size_t i18n_vsnprintf_map(char *buffer, size_t size, char **out, const kp_fmt_fetcher *fetchers, void *context,
                          const char *format, void *source);

/* i18n_vsnprintf_map with kp_va_fetchers over args. */
size_t i18n_vsnprintf(char *buffer, size_t size, char **out, const char *format, va_list args);

/* i18n_vsnprintf with size 0: unbounded into buffer, or a new growing buffer in *out when buffer is null. */
size_t i18n_vsprintf(char *buffer, char **out, const char *format, va_list args);

/* i18n_vsprintf into buffer (the caller guarantees room). */
size_t i18n_sprintf(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));

/*
** Number of argument slots format uses (its highest slot); 0 for null, for a
** form without conversions and for a form the formatter would refuse.
*/
int get_formatted_args_num(const char *format);

/* ---- user streams and UTF-8 streams ---- */

/*
** 0 at start: every descriptor is a user stream except the marked ones,
** which are UTF-8 streams. Non-zero: the meaning is turned round. Changed
** only by printby_utf8.
*/
extern int Mast_flag;

/* Most descriptors the mark table holds. */
#define KP_MARKED_FDS 10

/* Marks descriptor fd as a user stream (output converted to the locale's code set). */
void user_fd(int fd);
/* user_fd of the stream's descriptor; null is ignored. */
void user_fp(FILE *stream);
/* Marks descriptor fd as a UTF-8 stream (bytes written unchanged). */
void utf8_fd(int fd);
/* utf8_fd of the stream's descriptor; null is ignored. */
void utf8_fp(FILE *stream);
/* 1 when stream is a user stream, 0 otherwise and for null. */
int is_user_fp(FILE *stream);

/* With BXR_CATCH_CHILD_STDOUT set Mast_flag goes up by one, otherwise it becomes 0. At start-up only. */
void printby_utf8(void);

/*
** fgets into buffer (size bytes). On a user stream the line is converted
** from the locale's code set to UTF-8; the bytes of the line that did not
** fit once converted are pushed back onto the stream to be read next.
** Returns buffer, or null at end of input, on a read error, for a null
** argument or size below 1, or when scratch memory runs out.
*/
char *kp_fgets(char *buffer, int size, FILE *stream);

/*
** Reads a line (at most size - 1 bytes) and returns it in buffer in the
** marked form: from a user stream with kp_mbs_to_mbts, from a UTF-8 stream
** with kp_ensure_path_encoding. Null when reading or converting fails.
*/
char *kp_fgetmbts(char *buffer, int size, FILE *stream);

/*
** fputs; on a user stream the text is converted to the locale's code set
** first (in pieces of at most 18431 converted bytes, never splitting a character).
** Returns the sum of the fputs results, -1 as soon as one fails or for a null
** text or stream.
*/
int kp_fputs(const char *text, FILE *stream);

/* puts; on a user standard output the converted text and "\n" (sum of both, -1 when either fails). */
int kp_puts(const char *text);

/*
** vfprintf; on a user stream or the raw message log the text is formatted
** with the positional formatter and converted to the locale's code set (the
** UTF-8 text as it is when no conversion memory can be had). Returns the
** bytes written, negative on failure.
*/
int kp_vfprintf(FILE *stream, const char *format, va_list args);
/* kp_vfprintf on stream. */
int kp_fprintf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* kp_vfprintf on standard output. */
int kp_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* kp_vfprintf on standard output. */
int kp_vprintf(const char *format, va_list args);

/*
** Forgets fd's mark and closes it; descriptors 0 and below are left open and
** give 0. In a forked child before exec the mark is removed without the
** table's lock. Returns close's result.
*/
int kp_close(int fd);
/* Forgets the stream's mark, then fclose; EOF with EINVAL for null. */
int kp_fclose(FILE *stream);
/* Forgets the stream's mark, then pclose; -1 with EINVAL for null. */
int kp_pclose(FILE *stream);

/* ---- terminal widths ---- */

/*
** Display width (1 or 2) of the UTF-8 character at text[*index], judged by
** its lead byte; *index is moved to the character's last byte (never past
** the text's end). text and index must not be null.
*/
int utf8_ttywidth(const char *text, size_t *index);

/* Sum of the display widths of all characters of text; 0 for null. */
size_t utf8_ttystrlen(const char *text);

/* Sum of the display widths of the first count characters; 0 for null, "" or count 0. */
size_t kp_utf8swidth(const char *text, size_t count);

/*
** Display width of the first count wide characters of text in the locale's
** code set (mbstowcs, wcswidth); -1 when the text does not convert or holds
** an unprintable character.
*/
int kp_mbswidth(const char *text, size_t count);

/* ---- per-thread random numbers ---- */

/* Seeds the calling thread from the time, the process id and extra (0: none); also srand. */
void kp_ts_srand(unsigned int extra);

/* Next random number of the calling thread (seeded first when it is not), 0..0x7FFFFFFF. */
int kp_ts_rand(void);

/*
** Fills length bytes of buffer with low + kp_ts_rand() modulo (high - low + 1),
** low and high taken as signed bytes and the division unsigned. A range that
** comes to 0 (such as 0 to 255) is taken as all 256 byte values.
*/
void kp_ts_rand_buffer(int low, int high, void *buffer, size_t length);
