/*
** I/O abstraction objects: the connection under a session channel, read and
** written through a table of seven operations with a classified error record
** per object; a socket kind (non-blocking, optional write-behind buffer) and a
** copying kind that also writes every byte moved to files of its own.
*/
#pragma once

#include "liblocal/kp_errinfo.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* Kinds of the error record. */
#define IOABS_ERR_NONE 0        /* no error */
#define IOABS_ERR_READ_BLOCK 1  /* read not ready: the operation would block */
#define IOABS_ERR_WRITE_BLOCK 2 /* write not ready */
#define IOABS_ERR_TIMEOUT 3     /* time-out while waiting */
#define IOABS_ERR_INTR 4        /* interrupted by a signal */
#define IOABS_ERR_GONE 5        /* closed, reset by the peer, end of input */
#define IOABS_ERR_INVALID 6     /* invalid operation or argument */
#define IOABS_ERR_UNEXPECTED 7  /* any other error */

/* Directions of wait. */
#define IOABS_WAIT_READ 0
#define IOABS_WAIT_WRITE 1

/* Control requests of the socket kind. */
#define IOABS_CTL_SET_OWNED 1       /* argument int *: close the descriptor on destroy when nonzero */
#define IOABS_CTL_GET_FD 2          /* argument int *: receives the descriptor */
#define IOABS_CTL_SET_WRITEBEHIND 3 /* argument int *: buffer writes that would block when nonzero */
#define IOABS_CTL_FLUSH 4           /* argument size_t * or null: bytes still pending after writing out */
#define IOABS_CTL_PENDING 5         /* argument size_t *: bytes pending */

/* States handed to the write-state notifier. */
#define IOABS_STATE_DRAINED 1 /* every pending byte has been written */
#define IOABS_STATE_PENDING 2 /* pending bytes appeared */

/* Size step of the write-behind buffer, and the size it shrinks back to once drained. */
#define IOABS_PENDING_STEP 8192

/* The error of an object's last failed operation. */
typedef struct ioabs_error {
    int32_t err;  /* errno value */
    int32_t kind; /* IOABS_ERR_* */
} ioabs_error;

typedef struct ioabstraction ioabstraction;

/* Called as notifier(descriptor, state) when the write-behind buffer fills or drains. */
typedef void (*ioabs_notify_fn)(int fd, int state);

/* The seven operations, in this order; every object kind fills each slot. */
typedef struct ioabs_ops {
    ssize_t (*read)(ioabstraction *io, void *buf, size_t size);        /* bytes read, 0 at end, or -1 */
    ssize_t (*write)(ioabstraction *io, const void *buf, size_t len);  /* bytes taken or -1 */
    int (*wait)(ioabstraction *io, int direction, const int *timeout); /* 1 ready, else 0 */
    int (*close)(ioabstraction *io, int linger);                       /* 1 or 0 */
    void (*get_last_error)(ioabstraction *io, ioabs_error *out);       /* the error record */
    int (*control)(ioabstraction *io, int request, void *arg);         /* 1 or 0 */
    void (*destroy)(ioabstraction *io);                                /* releases the object */
} ioabs_ops;

/* The part every object kind begins with. */
struct ioabstraction {
    const ioabs_ops *ops; /* the kind's operations */
    ioabs_error error;    /* error of the last failed operation */
};

/* Calls through the table. */
#define ioabs_read(io, buf, size) ((io)->ops->read((io), (buf), (size)))
#define ioabs_write(io, buf, len) ((io)->ops->write((io), (buf), (len)))
#define ioabs_wait(io, dir, timeout) ((io)->ops->wait((io), (dir), (timeout)))
#define ioabs_close(io, linger) ((io)->ops->close((io), (linger)))
#define ioabs_get_last_error(io, out) ((io)->ops->get_last_error((io), (out)))
#define ioabs_control(io, req, arg) ((io)->ops->control((io), (req), (arg)))
#define ioabs_destroy(io) ((io)->ops->destroy(io))

/*
** *out = a socket object over the connected socket fd, made non-blocking
** with SO_KEEPALIVE on; owned (closed on destroy), open, without write-behind.
** notify may be null. Writes never raise SIGPIPE: a peer that has gone gives
** an error. fd -1 gives err_set(1, EINVAL), allocation failure ENOMEM, a
** descriptor that cannot be made non-blocking its errno. Release with
** ioabs_destroy.
**
** read: > 0 bytes as read; 0 at end of input or reset (kind 5, ECONNRESET);
** -1 with kind 1 (would block), 4 (signal), 5 (closed object, EBADF) or 7.
** write: bytes taken (a partial write is not buffered); with write-behind a
** write that would block, or any write while bytes are pending, is buffered
** and taken whole; -1 with kind 2, 4, 5 or 7.
** wait (timeout in seconds, null for none): kind 3 on time-out, 6 for a
** direction other than 0 or 1. close (linger: SO_LINGER of 60 seconds).
** After close every operation but destroy gives kind 5 with EBADF.
*/
errinfo *ioabs_socket_create(ioabstraction **out, int fd, ioabs_notify_fn notify);

/*
** *out = an object that passes every operation to inner (which it then
** owns) and also writes every byte read to the file "<prefix>read.<object
** address>.XXXXXX" and every byte written to "<prefix>wrote.<address>.XXXXXX",
** made unique and created with mode 0600 by kp_mkstemp: the files hold the
** channel's traffic in the clear. Errors of the copies are ignored; the
** inner object's error record is copied after each operation. A failure
** closes what was opened, releases the object (not inner) and returns the
** errno error of the failing call.
*/
errinfo *ioabs_copy_create(ioabstraction **out, ioabstraction *inner, const char *prefix);
