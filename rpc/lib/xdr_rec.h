/*
** Record-marking streams: XDR over a byte stream framed as ONC RPC records
** (fragments behind a 4-byte header), with direct large writes, delayed ends
** of record, one fragment per record, a fragment limit, per-fragment
** encryption through the caller's functions, and out-of-band control frames.
*/
#pragma once

#include "rpc/lib/xdr.h"

#include <atomic>

struct errinfo;

/* Header bits of a fragment. */
#define XDRREC_LAST_FRAG 0x80000000u /* last fragment of its record */
#define XDRREC_CTL_FRAME 0x40000000u /* a control frame (recognised while encrypting) */
#define XDRREC_FRAG_MASK 0x7FFFFFFFu /* length of the fragment's data */

/*
** Largest encrypted fragment or control frame taken when no fragment limit
** is set; both are held whole in memory, so a peer's length word alone must
** not decide what is allocated.
*/
#define XDRREC_HELD_MAX 104857600u

/* Control requests of the record-marking stream (5 and 6 as every stream). */
#define XDRREC_CTL_CRYPT_OFF 0 /* argument: xdrrec_crypt * receiving the parameters, or null */
#define XDRREC_CTL_CRYPT_ON 1  /* argument: xdrrec_crypt * */
#define XDRREC_CTL_CRYPT_GET 2 /* argument: int * set to 1 while encrypting */
#define XDRREC_CTL_PUT_FRAME 3 /* argument: xdrrec_bufdesc[] ended by a null ptr or 0 len */
#define XDRREC_CTL_GET_FRAME 4 /* argument: xdrrec_bufdesc[] ended by a 0 len */

/* Plain transfer functions: bytes read (0..len) or -1; bytes written (must be len). */
typedef int (*xdrrec_read_fn)(void *handle, char *buf, int len);
typedef int (*xdrrec_write_fn)(void *handle, const char *buf, int len);

/* Vector transfer functions: buf1 is filled first; the total moved or -1. */
typedef int (*xdrrec_readv_fn)(void *handle, char *buf1, int len1, char *buf2, int len2);
typedef int (*xdrrec_writev_fn)(void *handle, const char *buf1, int len1, const char *buf2, int len2);

/* A buffer: pointer and length (-1 in a control-frame request: "the rest"). */
typedef struct xdrrec_bufdesc {
    char *ptr;   /* the bytes */
    int32_t len; /* their count */
} xdrrec_bufdesc;

/* Fills *out from *in; the output stays the stream's until handed to release. */
typedef struct errinfo *(*xdrrec_crypt_fn)(void *context, const xdrrec_bufdesc *in, xdrrec_bufdesc *out);

/* The encryption parameters, in the order of control requests 0 and 1. */
typedef struct xdrrec_crypt {
    void *context;                                       /* handed to every function */
    xdrrec_crypt_fn encrypt;                             /* one fragment's plaintext to its ciphertext */
    xdrrec_crypt_fn decrypt;                             /* one fragment's ciphertext to its plaintext */
    void (*release)(void *context, xdrrec_bufdesc *buf); /* gives back an output buffer */
    int (*needs_refresh)(void *context);                 /* non-zero: renew the keys first; may be null */
    struct errinfo *(*refresh)(void *context);           /* renews the keys; may be null */
    struct errinfo *(*ctlframe)(void *context);          /* reads a pending control frame; may be null */
} xdrrec_crypt;

/* Kinds of transfer functions in xdrrec_params. */
#define XDRREC_KIND_PLAIN 0
#define XDRREC_KIND_VECTOR 1

/* Parameters of xdrrec2_create. */
typedef struct xdrrec_params {
    void *handle;            /* handed to every transfer function */
    int send_kind;           /* XDRREC_KIND_* of the write side */
    unsigned int sendsize;   /* send buffer; below 100 means 4000 */
    xdrrec_write_fn write;   /* plain write */
    xdrrec_writev_fn writev; /* vector write */
    int recv_kind;           /* XDRREC_KIND_* of the read side */
    unsigned int recvsize;   /* receive buffer; below 100 means 4000 */
    xdrrec_read_fn read;     /* plain read */
    xdrrec_readv_fn readv;   /* vector read */
} xdrrec_params;

/* Ends of record delayed into a later flush, by every stream of the process. */
extern std::atomic<unsigned long> _Delayed_flushes;

/*
** Makes xdrs a record-marking stream with plain transfer functions over
** handle. Buffer sizes below 100 mean 4000; others are rounded up to a
** multiple of 4. 1, or 0 (errno ENOMEM). Released by xdr_destroy.
*/
bool_t __krzm_xdrrec_create(XDR *xdrs, unsigned int sendsize, unsigned int recvsize, void *handle,
                            xdrrec_read_fn readit, xdrrec_write_fn writeit);

/* As __krzm_xdrrec_create with vector transfer functions. */
bool_t xdrrecw2_create(XDR *xdrs, unsigned int sendsize, unsigned int recvsize, void *handle,
                       xdrrec_readv_fn readv, xdrrec_writev_fn writev);

/* The general constructor; kinds other than 0 and 1 are refused. 1 or 0. */
bool_t xdrrec2_create(XDR *xdrs, const xdrrec_params *params);

/*
** Ends the record being encoded. Unless sendnow is set (or nofrag is on) a
** short record may wait in the buffer and an end that follows a direct write
** may be delayed into the next flush. 1 or 0.
*/
bool_t __krzm_xdrrec_endofrecord(XDR *xdrs, bool_t sendnow);

/*
** Discards the rest of the current input record (readahead 1: reads may
** take more than needed into the buffer). 1, or 0 on a read failure or an
** unaligned end. Call before decoding each record.
*/
bool_t __krzm_xdrrec_skiprecord(XDR *xdrs, int readahead);

/* 1 when no complete input record waits in the receive buffer, 0 when one does. */
bool_t __krzm_xdrrec_eof(XDR *xdrs);

/*
** Skips the rest of the current record; *pending becomes 0 when the next
** record's bytes are not buffered yet, else 1. 1 or 0 as the skip.
*/
bool_t xdrrec_skiprecord_pendingdata(XDR *xdrs, int *pending);

/* 1 when nothing is buffered for output. */
bool_t xdrrec_outputbufempty(XDR *xdrs);

/* Free bytes of the send buffer less one sixteenth of its size; 0 when negative. */
unsigned int xdrrec_buffer_space(XDR *xdrs);

/*
** Sets the fragment limit (0 removes it) and the callback told (arg, length)
** of a received fragment above it (may be null). Nothing for another kind.
*/
void xdrrec_set_fragmax(XDR *xdrs, unsigned long limit, void (*exceeded)(void *arg, unsigned long len),
                        void *arg);

/* Switches one fragment per record on or off. Nothing for another kind. */
void xdrrec_set_nofrag(XDR *xdrs, int on);

/* The transport handle; null when xdrs is not a record-marking stream. */
void *xdrrec_get_handle(XDR *xdrs);

/* True when xdrs is a record-marking stream. */
bool_t xdrrec_is_rec(const XDR *xdrs);

/*
** Copies size bytes (rounded up to a multiple of 4) of the current input
** record of in to out. When the record ends early the missing bytes go out
** as zeros and the result is 0. 1 or 0.
*/
bool_t xdrrec_splice(XDR *in, XDR *out, unsigned int size);

/* xdrrec_splice with the count by pointer: rounded in place, set to what was moved. */
bool_t xdrrec_splice2(XDR *in, XDR *out, unsigned int *sizep);
