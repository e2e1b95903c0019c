/*
** The director's side of the pipes to the children of a multi-stream save
** point: its record of one emitter, and the routines that read the
** emitter's acknowledgements, take its version, hand it items and wait.
*/
#pragma once

#include "bxr/libasm/mbsitem.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_socket.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

/* Bytes of an emitter's encode buffer in the time-out mode; a longer message cannot be sent. */
#define MBS_EMITTER_BUFSIZE 12320

/* The director's record of one emitter (index 0 is the primary). */
typedef struct mbs_emitter {
    int32_t e_pid;                /* child's process id, -1 until started */
    int wfd;                      /* director to emitter pipe, write end; -1 */
    int rfd;                      /* emitter to director pipe, read end; -1 */
    kpui_t ssid;                  /* save-set id of the emitter's MBS_VERSION */
    int64_t savetime;             /* save time of that save set */
    uint32_t e_seq;               /* sequence number of the last item sent */
    uint32_t e_lastack;           /* sequence number the emitter acknowledged last */
    uint64_t bytes;               /* MBS_ALLDONE: bytes saved */
    uint64_t files;               /* MBS_ALLDONE: files saved */
    uint64_t third;               /* MBS_ALLDONE: third total */
    XDR in;                       /* decode stream over rfd, when have_in */
    struct xdrfr_state *in_state; /* its state, for the count of buffered bytes */
    int have_in;                  /* in exists */
    XDR out;                      /* encode stream (descriptor or memory form), when have_out */
    int have_out;                 /* out exists */
    int out_mem;                  /* out is the memory form over buf */
    char *buf;                    /* the time-out mode's encode buffer (heap), or null */
    uint32_t *links;              /* link hashes given to this emitter, ascending (heap), or null */
    uint32_t nlinks;              /* entries of links */
    uint32_t links_cap;           /* room of links */
    int64_t last_activity;        /* time of the emitter's last sign of life */
    int activated;                /* the emitter may be given ordinary files */
} mbs_emitter;

/* Sets e to a record of an emitter not started yet (pid and descriptors -1). */
void mbs_emitter_init(mbs_emitter *e);
/* Destroys e's streams and frees its buffer and link hashes; the descriptors stay open. */
void mbs_emitter_release(mbs_emitter *e);

/* Outstanding items of e (e_seq - e_lastack in unsigned 32-bit arithmetic). */
uint32_t mbs_outstanding(const mbs_emitter *e);

/*
** Reads e's acknowledgements and keep-alives; timed bounds the wait by the
** inactivity limit in the time-out mode. 1 success, 0 failure.
*/
int event_read(mbs_emitter *e, int timed);

/* Reads e's MBS_VERSION into item (cleared first; free with mbs_item_free); true when one came. */
bool_t get_mbs_version(mbs_emitter *e, mbs_item *item);

/*
** Sends e true and item: a keep-alive for kind MBS_KEEPALIVE, the item with
** the next sequence number as its value when it has a name, MBS_CONNDIRS
** when it has none. True when written whole and flushed.
*/
bool_t emit_another(mbs_emitter *e, mbs_item *item);

/*
** Writes the xdr_getpos(xdrs) encoded bytes of buf to the non-blocking fd,
** retrying within the inactivity limit; true when all were written.
*/
bool_t xdr_flush_nonblock_msg(int fd, char *buf, XDR *xdrs);

/*
** Waits, 120 seconds a round, until a descriptor of rd (count descriptors)
** is ready; ex becomes a copy of rd. stream (may be null) holding more than
** three unread bytes makes waiting unnecessary. interrupted (may be null)
** is set to 1 when a signal ended the wait. The count of ready
** descriptors, 0 without waiting, or -1 (time-out mode off, Quit, the
** inactivity limit, a failure).
*/
int pre_read_peek_block_timeout_retry(XDR *stream, int count, kp_fd_set *rd, kp_fd_set *ex, int *interrupted);
