/*
** File-record streams: XDR over chunks that the caller's callbacks hand over
** (a sink takes filled output chunks, a refill callback supplies input), and
** the buffered descriptor and socket streams built on the same kind.
*/
#pragma once

#include "rpc/lib/xdr.h"

struct comssl_digest_evp;

/* Writes of more than this many bytes may bypass the output chunk. */
#define XDRFR_DIRECT_MIN 8000u

/* Buffer of a descriptor or socket stream when none is sized. */
#define XDRFD_DEFAULT_BUFSIZE 262144u

/*
** Next input chunk after prev (null at first); sets *lenp to its length.
** Null at the end of input or on failure.
*/
typedef char *(*xdrfr_refill_fn)(XDR *xdrs, char *prev, unsigned int *lenp);

/*
** Delivers exactly wanted bytes into dst (nothing when wanted is 0) and
** returns the next input chunk with *lenp set (may be 0), null on failure.
*/
typedef char *(*xdrfr_directread_fn)(XDR *xdrs, char *dst, unsigned int wanted, char *prev,
                                     unsigned int *lenp);

/*
** A sink: writes the *countp bytes of chunk (and, second form only, then
** the datalen bytes of data) and returns the chunk to fill next with *countp
** set to its capacity; null on failure. The first form is always handed a
** null data.
*/
typedef char *(*xdrfr_sink_fn)(XDR *xdrs, char *chunk, unsigned int *countp, const char *data,
                               unsigned int datalen);

/*
** Reads up to amount bytes into dst and then up to spilllen more into spill
** (null when none is offered); the total read, 0 or less on failure.
*/
typedef int (*xdrfr_read_fn)(void *handle, char *dst, unsigned int amount, char *spill,
                             unsigned int spilllen);

/* Ownership bits of xdrfr_state.owned. */
#define XDRFR_OWN_STATE 1u  /* the stream allocated the state block and frees it */
#define XDRFR_OWN_BUFFER 2u /* the stream allocated the buffer and frees it */

/*
** State of a file-record stream. Callers of xdrfdbuf_create may supply one;
** everything else treats it as the stream's own.
*/
typedef struct xdrfr_state {
    int kind;                         /* 0 chunks, 1 descriptor, 2 socket */
    int direct_write;                 /* writes above XDRFR_DIRECT_MIN may bypass the chunk */
    xdrfr_sink_fn sink;               /* first form, or null */
    xdrfr_sink_fn sink2;              /* second form, used in preference, or null */
    char *out_base;                   /* output chunk start, null before the first flush */
    char *out_pos;                    /* next byte of the output chunk */
    unsigned int out_cap;             /* capacity of the output chunk */
    xdrfr_refill_fn refill;           /* input chunk supplier, or null */
    xdrfr_directread_fn directread;   /* direct reader and chunk supplier, or null */
    char *in_base;                    /* input chunk start, or null */
    char *in_pos;                     /* next unread byte of the input chunk */
    unsigned int in_len;              /* length of the input chunk */
    int fd;                           /* descriptor of a descriptor or socket stream */
    unsigned int bufsize;             /* size of buf; 0 after the end of input */
    char *buf;                        /* the one buffer of a descriptor or socket stream */
    unsigned int owned;               /* XDRFR_OWN_* bits */
    uint64_t *counter;                /* every byte moved is added here */
    uint64_t unread_counter;          /* default target of counter, read by nothing */
    struct comssl_digest_evp *digest; /* fed with every byte written, or null */
} xdrfr_state;

/*
** Makes xdrs an encoding chunk stream (the owner may switch it to decode):
** refill supplies input, sink (first form) takes output; either may be null
** when that direction is never used. direct_write lets large writes bypass
** the chunk. 1, or 0 with errno ENOMEM.
*/
bool_t xdrfr_create(XDR *xdrs, xdrfr_refill_fn refill, xdrfr_sink_fn sink, int direct_write);

/* As xdrfr_create with a direct reader for input; the stream decodes. */
bool_t xdrfrr2_create(XDR *xdrs, xdrfr_directread_fn directread, xdrfr_sink_fn sink, int direct_write);

/* An encoding chunk stream with a second-form sink and direct writes on. */
bool_t xdrfrw2_create(XDR *xdrs, xdrfr_refill_fn refill, xdrfr_sink_fn sink2);

/*
** A buffered stream over descriptor fd in direction op. buf (may be null:
** one of bufsize bytes, 256 KiB when 0, is allocated and freed by the stream)
** serves input and output alike. statep null: the stream owns its state;
** *statep null: a state is allocated and stored there, and the caller frees
** it (free) after xdr_destroy; *statep set: that block is cleared and used.
** digest (may be null) is fed with every byte written. 1, or 0 with errno
** ENOMEM. The descriptor stays the caller's.
*/
bool_t xdrfdbuf_create(XDR *xdrs, int fd, char *buf, unsigned int bufsize, xdrfr_state **statep,
                       struct comssl_digest_evp *digest, enum xdr_op op);

/* xdrfdbuf_create with an own 256 KiB buffer, own state and no digest. */
bool_t xdrfd_create(XDR *xdrs, int fd, enum xdr_op op);

/* xdrfdbuf_create over a socket: reads are not retried, writes fail on any error. */
bool_t xdrsockfdbuf_create2(XDR *xdrs, int fd, char *buf, unsigned int bufsize, xdrfr_state **statep,
                            struct comssl_digest_evp *digest, enum xdr_op op);

/* Unread input bytes a decoding file-record stream holds now, without reading; 0 for any other stream. */
unsigned int xdrfr_buffered(XDR *xdrs);

/* Descriptor of a descriptor or socket stream; -1 for any other stream. */
int xdrfd_getfd(XDR *xdrs);

/*
** Fetches the next input chunk now; its length, or 0xFFFFFFFF when xdrs is
** not a file-record stream or no chunk comes.
*/
unsigned int xdrfr_refill(XDR *xdrs);

/*
** Lets the caller's read(handle, ...) fill the output chunk of encoding
** file-record stream out in place with up to wanted bytes; spill (may be
** null) takes bytes read beyond them, *spilllen its room in and the bytes it
** received out. The bytes taken into the chunk; 0 on failure or for another
** kind of stream.
*/
unsigned int xdrfr_splice_out(XDR *out, unsigned int wanted, xdrfr_read_fn read, void *handle, char *spill,
                              unsigned int *spilllen);

/*
** Lets an encoding chunk stream that holds no unwritten bytes give up its
** output chunk: nothing of the stream points into it afterwards, and the
** next write asks the sink for a chunk as the first write does (a null
** chunk). 1, or 0 when bytes are waiting or xdrs is no encoding chunk
** stream (nothing changes then).
*/
bool_t xdrfr_drop_out(XDR *xdrs);

/* True when xdrs is a file-record stream of any form. */
bool_t xdrfr_is_fr(const XDR *xdrs);
