/*
** External data representation of the RPC runtime: the XDR stream handle with
** its table of operations, the memory and counting streams, and the routines
** that encode, decode or release one kind of value through any stream.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

/*
** The wire is made of big-endian 32-bit units; everything shorter is padded
** with zero bytes to the next multiple of four.
*/
#define BYTES_PER_XDR_UNIT 4

/* Largest length of a counted byte string or text; room is left for padding. */
#define XDR_MAX_COUNTED 0xFFFFFFFBu

/* Control requests every stream kind may answer (the record stream adds 0 to 4). */
#define XDR_CTL_BYTECOUNTER 5 /* argument: uint64_t * every transfer adds to, null for none */
#define XDR_CTL_FLUSH       6 /* send what is buffered; unbuffered streams answer 1 */
#define XDR_CTL_BYTESLEFT   7 /* argument: unsigned int * set to every byte left to decode; only
                                 streams that know it (memory) answer 1 */

/*
** Most bytes a decode allocates ahead of the bytes that fill them, for streams
** that cannot say how many they hold: a length word from a peer costs no more
** than this until its bytes really arrive.
*/
#define XDR_DECODE_PIECE 65536u

typedef int32_t bool_t; /* 1 success or true, 0 failure or false */
typedef int32_t enum_t; /* an enumeration on the wire */

/*
** What a routine does with the value it is handed. The underlying type is
** fixed so that any 32-bit value is a valid direction (scalars treat the
** unknown ones like free).
*/
enum xdr_op : int32_t {
    XDR_ENCODE = 0, /* value to stream */
    XDR_DECODE = 1, /* stream to value, allocating what the value lacks */
    XDR_FREE = 2    /* release what an earlier decode allocated */
};

typedef struct XDR XDR;

/*
** One stream kind. Every slot is set in every table; a kind that cannot do an
** operation answers 0 (or null).
*/
struct xdr_ops {
    bool_t (*x_getlong)(XDR *xdrs, long *lp);                  /* one word, zero-extended */
    bool_t (*x_putlong)(XDR *xdrs, const long *lp);            /* low 32 bits as one word */
    bool_t (*x_getbytes)(XDR *xdrs, char *addr, unsigned int len);       /* raw bytes in */
    bool_t (*x_putbytes)(XDR *xdrs, const char *addr, unsigned int len); /* raw bytes out */
    unsigned int (*x_getpostn)(XDR *xdrs);                     /* current position */
    bool_t (*x_setpostn)(XDR *xdrs, unsigned int pos);         /* back to a getpostn value */
    int32_t *(*x_inline)(XDR *xdrs, int len);                  /* lend len bytes in place */
    void (*x_destroy)(XDR *xdrs);                              /* release the kind's state */
    bool_t (*x_control)(XDR *xdrs, int request, void *info);   /* 1 when known and done */
    bool_t (*x_getint32)(XDR *xdrs, int32_t *ip);              /* one word */
    bool_t (*x_putint32)(XDR *xdrs, const int32_t *ip);        /* one word */
    bool_t (*x_getint64)(XDR *xdrs, int64_t *ip);              /* two words, high first */
    bool_t (*x_putint64)(XDR *xdrs, const int64_t *ip);        /* two words, high first */
    unsigned int (*x_remaining)(XDR *xdrs);      /* bytes movable now, fetching input if need be */
    unsigned int (*x_inline_peek2)(XDR *xdrs);   /* bytes movable now without fetching */
};

/* The stream handle; whoever embeds it owns it, streams never allocate it. */
struct XDR {
    enum xdr_op x_op;            /* direction of the next routine */
    const struct xdr_ops *x_ops; /* the stream kind */
    void *x_public;              /* free for the stream's user */
    void *x_private;             /* the kind's state (memory stream: current position) */
    void *x_base;                /* memory stream: buffer start; record stream: block freed at destroy */
    int x_handy;                 /* memory stream: bytes left; file-record stream: getpostn calls */
};

/*
** An XDR routine: takes the stream and a pointer to the value, returns 1 or 0.
** Typed routines are handed over through xdr_untyped<int, __krzm_xdr_int> (rpc/lib/xdr_untyped.h),
** never cast to this.
*/
typedef bool_t (*xdrproc_t)(XDR *xdrs, void *objp);

/* One arm of a discriminated union; a table of them ends with a null proc. */
struct xdr_discrim {
    enum_t value;    /* discriminant that selects this arm */
    xdrproc_t proc;  /* routine of the arm */
};

/* Operations of a stream, called through its table. */
#define xdr_getlong(xdrs, lp)        (*(xdrs)->x_ops->x_getlong)((xdrs), (lp))
#define xdr_putlong(xdrs, lp)        (*(xdrs)->x_ops->x_putlong)((xdrs), (lp))
#define xdr_getbytes(xdrs, p, n)     (*(xdrs)->x_ops->x_getbytes)((xdrs), (p), (n))
#define xdr_putbytes(xdrs, p, n)     (*(xdrs)->x_ops->x_putbytes)((xdrs), (p), (n))
#define xdr_getpos(xdrs)             (*(xdrs)->x_ops->x_getpostn)(xdrs)
#define xdr_setpos(xdrs, pos)        (*(xdrs)->x_ops->x_setpostn)((xdrs), (pos))
#define xdr_inline(xdrs, n)          (*(xdrs)->x_ops->x_inline)((xdrs), (n))
#define xdr_destroy(xdrs)            (*(xdrs)->x_ops->x_destroy)(xdrs)
#define xdr_control(xdrs, req, info) (*(xdrs)->x_ops->x_control)((xdrs), (req), (info))
#define xdr_getint32(xdrs, ip)       (*(xdrs)->x_ops->x_getint32)((xdrs), (ip))
#define xdr_putint32(xdrs, ip)       (*(xdrs)->x_ops->x_putint32)((xdrs), (ip))
#define xdr_getint64(xdrs, ip)       (*(xdrs)->x_ops->x_getint64)((xdrs), (ip))
#define xdr_putint64(xdrs, ip)       (*(xdrs)->x_ops->x_putint64)((xdrs), (ip))
#define xdr_remaining(xdrs)          (*(xdrs)->x_ops->x_remaining)(xdrs)
#define xdr_inline_peek2(xdrs)       (*(xdrs)->x_ops->x_inline_peek2)(xdrs)

/*
** Word access to a run lent by xdr_inline, which need not be aligned: reads or
** writes one big-endian word at buf and advances buf (an int32_t * lvalue).
*/
#define IXDR_GET_INT32(buf)    (ixdr_get_word(&(buf)))
#define IXDR_PUT_INT32(buf, v) (ixdr_put_word(&(buf), (v)))

/* The word at *bufp in host order; *bufp steps one word on. */
int32_t ixdr_get_word(int32_t **bufp);

/* Stores v at *bufp as a big-endian word; *bufp steps one word on. */
void ixdr_put_word(int32_t **bufp, int32_t v);

/*
** A stream in the free direction whose every operation refuses. The release
** routines hand it to the routine being released; nothing ever writes it.
*/
extern XDR __xdr;

/* ---- streams ---- */

/*
** Makes xdrs a stream over the caller's buffer addr of size bytes, working in
** direction op. A size above 2147483647 is taken as 2147483647; a null addr
** makes a stream of 0 bytes. The caller keeps the buffer for the life of the
** stream; destroying it frees nothing.
*/
void __krzm_xdrmem_create(XDR *xdrs, void *addr, unsigned int size, enum xdr_op op);

/*
** Makes xdrs an encoding stream that writes nothing and adds the size of
** every item to *counter (not reset here; must not be null). Every get,
** setpos, inline and remaining answers 0.
*/
void xdrcount_create(XDR *xdrs, uint64_t *counter);

/* ---- primitives: each returns 1 or 0, and 1 at once in the free direction ---- */

/* Nothing on the wire; always 1. Both arguments are ignored (may be null). */
bool_t __krzm_xdr_void(XDR *xdrs, void *unused);

/* A 32-bit int as one word. */
bool_t __krzm_xdr_int(XDR *xdrs, int *ip);

/* A 32-bit unsigned int as one word. */
bool_t __krzm_xdr_u_int(XDR *xdrs, unsigned int *up);

/* A 32-bit integer as one word. */
bool_t __krzm_xdr_int32_t(XDR *xdrs, int32_t *ip);

/* An unsigned 32-bit integer as one word. */
bool_t __krzm_xdr_uint32_t(XDR *xdrs, uint32_t *up);

/* An enumeration as one word. */
bool_t __krzm_xdr_enum(XDR *xdrs, enum_t *ep);

/*
** The low 32 bits of a long as one word; decoding zero-extends, so -1 comes
** back as 4294967295 (xdr_shorten keeps the sign).
*/
bool_t __krzm_xdr_long(XDR *xdrs, long *lp);

/* The low 32 bits of an unsigned long as one word; decoding zero-extends. */
bool_t __krzm_xdr_u_long(XDR *xdrs, unsigned long *ulp);

/* A short sign-extended to one word; decoding keeps the low 16 bits. */
bool_t __krzm_xdr_short(XDR *xdrs, short *sp);

/* An unsigned short zero-extended to one word; decoding keeps the low 16 bits. */
bool_t __krzm_xdr_u_short(XDR *xdrs, unsigned short *usp);

/* A char sign-extended to one word; decoding keeps the low 8 bits. */
bool_t __krzm_xdr_char(XDR *xdrs, char *cp);

/* Holds __krzm_xdr_char; unsigned chars are passed as char *. */
extern bool_t (*const __krzm_xdr_u_char)(XDR *xdrs, char *cp);

/* A truth value: 1 for any non-zero value, in both directions. */
bool_t __krzm_xdr_bool(XDR *xdrs, bool_t *bp);

/* A 64-bit integer as two words, high word first. */
bool_t __krzm_xdr_int64_t(XDR *xdrs, int64_t *ip);

/* An unsigned 64-bit integer as two words, high word first. */
bool_t __krzm_xdr_uint64_t(XDR *xdrs, uint64_t *up);

/* The IEEE single-precision bit pattern as one word. */
bool_t __krzm_xdr_float(XDR *xdrs, float *fp);

/* The IEEE double-precision bit pattern as two words, high word first. */
bool_t __krzm_xdr_double(XDR *xdrs, double *dp);

/* The low 32 bits of a time as one word; decoding sign-extends. */
bool_t __krzm_xdr_time_t(XDR *xdrs, time_t *tp);

/* The low 32 bits of a signed 64-bit value as one word; decoding sign-extends. */
bool_t xdr_shorten(XDR *xdrs, long *lp);

/* The low 32 bits of an unsigned 64-bit value as one word; decoding zero-extends. */
bool_t xdr_u_shorten(XDR *xdrs, unsigned long *ulp);

/* ---- constructed routines ---- */

/*
** cnt raw bytes at cp, padded with zero bytes to a multiple of four. A null
** cp with a cnt above 0 is refused. Decoding does not check the padding.
*/
bool_t __krzm_xdr_opaque(XDR *xdrs, char *cp, unsigned int cnt);

/*
** A length word, then *sizep bytes and padding. maxsize (above XDR_MAX_COUNTED
** taken as that) bounds the length both ways. Decoding into a set *cpp needs
** room for maxsize bytes; into a null *cpp it allocates a block (malloc) that
** the caller frees, or releases with the free direction, as xdr_getcounted
** does (a failed decode leaves *cpp null). A received length of 0 leaves *cpp
** alone. Free releases *cpp and sets it null.
*/
bool_t __krzm_xdr_bytes(XDR *xdrs, char **cpp, unsigned int *sizep, unsigned int maxsize);

/*
** A text: length word, characters, padding. A null *cpp encodes as "".
** maxsize (above XDR_MAX_COUNTED taken as that) bounds the length both ways.
** Decoding into a set *cpp needs room for the length plus 1; into a null *cpp
** it allocates the text (malloc) as xdr_getcounted does (a failed decode
** leaves *cpp null), which the caller frees or releases with the free
** direction. Free releases *cpp and sets it null.
*/
bool_t __krzm_xdr_string(XDR *xdrs, char **cpp, unsigned int maxsize);

/*
** Reads len bytes and their padding from xdrs into a new block of size bytes
** (malloc; size at least len plus its padding) and stores it at *blockp; the
** caller frees it. A stream that knows how many bytes it holds refuses a len
** beyond them before anything is allocated; from any other stream the block
** grows from XDR_DECODE_PIECE bytes as the bytes arrive. On failure *blockp
** is null and nothing stays allocated.
*/
bool_t xdr_getcounted(XDR *xdrs, unsigned int len, size_t size, char **blockp);

/* __krzm_xdr_string without a length limit. */
bool_t __krzm_xdr_wrapstring(XDR *xdrs, char **cpp);

/*
** A count word, then *sizep elements of elsize bytes each through elproc.
** A count above maxsize (or one whose byte size overflows 32 bits) is refused
** before anything is allocated, except in the free direction. Decoding into a
** null *addrp allocates a zeroed array (errno ENOMEM when that fails): at once
** from a stream that knows how many bytes it holds, which refuses a count of
** more elements than it holds words (every element takes at least one);
** from any other stream growing from XDR_DECODE_PIECE bytes as elements
** arrive, *sizep then telling after a failure how many elements the array
** holds. Free runs elproc on every element, releases the array and sets
** *addrp null.
*/
bool_t __krzm_xdr_array(XDR *xdrs, char **addrp, unsigned int *sizep, unsigned int maxsize,
                        unsigned int elsize, xdrproc_t elproc);

/* nelem elements of elemsize bytes each in place at basep, no count word. */
bool_t __krzm_xdr_vector(XDR *xdrs, char *basep, unsigned int nelem, unsigned int elemsize,
                         xdrproc_t elproc);

/*
** An object of size bytes that is always present (no presence word).
** Decoding into a null *pp allocates it zeroed; free runs proc, releases the
** object and sets *pp null. Encoding a null *pp hands null to proc.
*/
bool_t __krzm_xdr_reference(XDR *xdrs, char **pp, unsigned int size, xdrproc_t proc);

/*
** An optional object of size bytes: a presence word, then the object.
** Decoding an absent object sets *objpp null without releasing what it held;
** a present one is decoded in place, or into a zeroed new block when *objpp
** is null. Free runs proc, releases the object, sets *objpp null, returns 1.
*/
bool_t __krzm_xdr_pointer(XDR *xdrs, char **objpp, unsigned int objsize, xdrproc_t proc);

/*
** A discriminated union: *dscmp as an enum, then unp through the first arm of
** choices whose value matches, else through dfault (may be null, which fails).
*/
bool_t __krzm_xdr_union(XDR *xdrs, enum_t *dscmp, char *unp, const struct xdr_discrim *choices,
                        xdrproc_t dfault);

/* ---- copying, measuring and releasing ---- */

/*
** Releases what objp owns (not objp itself) by running proc on __xdr. A null
** objp does nothing.
*/
void __krzm_xdr_free(xdrproc_t proc, void *objp);

/* __krzm_xdr_free, then free(objp). */
void __krzm_xdr_free_pointer(xdrproc_t proc, void *objp);

/* Encoded size of objp through proc; 0 when proc fails. */
uint64_t __krzm_xdr_sizeof(xdrproc_t proc, void *objp);

/*
** A deep copy of the size-byte object objp made by encoding and decoding it
** through proc; null when that fails. The caller releases it with
** __krzm_xdr_free_pointer(proc, copy).
*/
void *__krzm_xdr_dup(xdrproc_t proc, void *objp, unsigned int size);

/*
** Copies count bytes from stream in to stream out, then flushes out. direct
** (in, out, or anything else meaning in) is the stream that may lend its own
** buffer so that large runs skip the intermediate copy. 1 when every byte was
** moved and the flush succeeded, else 0.
*/
bool_t xdr_data_shuffle(uint64_t count, XDR *in, XDR *out, XDR *direct);
