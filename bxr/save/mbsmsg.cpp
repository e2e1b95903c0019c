/*
** The director's reads, writes and waits on an emitter's two pipes; every
** wait is bounded by the children's inactivity limit in the time-out mode.
*/
#include "bxr/save/mbsmsg.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/save/mbsconfig.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_fr.h"
#include "rpc/lib/xdr_liblocal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <time.h>
#include <unistd.h>

// Carries the director's traffic with one emitter over two pipes: items go out through
// emit_another, and acknowledgements come back through event_read. Both streams are built on first
// use and kept in the emitter record until mbs_emitter_release. The counters e_seq and e_lastack
// tie the two directions together, since sending a named item raises the first and an
// acknowledgement moves the second towards it. In the time-out mode, reads wait in
// pre_read_peek_block_timeout_retry and writes go through a memory buffer and
// xdr_flush_nonblock_msg, so neither can hang past the inactivity limit unnoticed.
static const int WAIT_ROUND_SECS = 120;

static int64_t now_secs(void)
{
    return (int64_t)time(nullptr);
}

/* Elapsed seconds on a clock that no one sets back. */
static int64_t mono_secs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec;
}

static int64_t limit_secs(void)
{
    return (int64_t)Macro_timeout_mins * 60;
}

static void print_timed_out(int64_t elapsed)
{
    msg_print(125797, 5, MSG_DEST_STDERR,
              "VRNS save point backup has timed out after %d minutes of internal operation inactivity.\n",
              STX_KIND_INT, std::to_string(elapsed / 60).c_str());
}

// Zero is a valid descriptor, so the pid and both descriptors need -1 after the clearing.
void mbs_emitter_init(mbs_emitter *e)
{
    memset(e, 0, sizeof *e);
    e->e_pid = -1;
    e->wfd = -1;
    e->rfd = -1;
}

// Each stream is destroyed before the memory it works on is freed. Flags and pointers are reset as
// well, so a second call finds nothing left to release.
void mbs_emitter_release(mbs_emitter *e)
{
    if (e->have_in) xdr_destroy(&e->in);
    free(e->in_state);
    e->in_state = nullptr;
    e->have_in = 0;
    if (e->have_out) xdr_destroy(&e->out);
    e->have_out = 0;
    e->out_mem = 0;
    free(e->buf);
    e->buf = nullptr;
    free(e->links);
    e->links = nullptr;
    e->nlinks = e->links_cap = 0;
}

// The unsigned difference survives a wrap of the counter: e_seq 2 and e_lastack 4294967295 give 3.
uint32_t mbs_outstanding(const mbs_emitter *e)
{
    return e->e_seq - e->e_lastack;
}

static int make_input(mbs_emitter *e)
{
    if (e->have_in) return 1;
    if (!xdrfdbuf_create(&e->in, e->rfd, nullptr, 0, &e->in_state, nullptr, XDR_DECODE)) return 0;
    e->have_in = 1;
    return 1;
}

/* Waits in the time-out mode until e's read descriptor is readable; 1 when it is. */
static int wait_readable(mbs_emitter *e)
{
    kp_fd_set rd, ex;
    KP_FD_ZERO(&rd);
    KP_FD_ZERO(&ex);
    KP_FD_SET(e->rfd, &rd);
    int n = pre_read_peek_block_timeout_retry(&e->in, e->rfd + 1, &rd, &ex, nullptr);
    if (n < 0) return 0;
    // A result of 0 means that unread bytes are already in the stream. With a positive count the
    // descriptor itself is checked, because the ready one may be in the exception set only.
    return n == 0 || KP_FD_ISSET(e->rfd, &rd);
}

int event_read(mbs_emitter *e, int timed)
{
    // An emitter that owes nothing counts as alive, and returning here avoids waiting for a
    // message that need not come.
    if (e->e_seq == e->e_lastack) {
        e->last_activity = now_secs();
        return 1;
    }
    if (!make_input(e)) return 0;
    if (PSS_timeout && timed && !wait_readable(e)) return 0;
    if (PSS_timeout) {
        // One refill follows the wait; a buffer still empty after it is treated as a failed read.
        if (xdrfr_buffered(&e->in) == 0) xdrfr_refill(&e->in);
        if (xdrfr_buffered(&e->in) == 0) return 0;
    }
    for (;;) {
        bool_t more = 0;
        if (!__krzm_xdr_bool(&e->in, &more)) return 0;
        if (!more) return 1;
        mbs_item it = {};
        bool_t ok = xdr_mbs_item(&e->in, &it);
        // The two numbers are copied out first because the item is freed before they are used,
        // also when decoding failed.
        uint32_t kind = it.kind, seq = it.seq;
        mbs_item_free(&it);
        if (!ok) return 0;
        if (kind == MBS_KEEPALIVE) {
            e->last_activity = now_secs();
            return 1;
        }
        if (kind != MBS_EMITTERDONE) return 1;
        /* an acknowledgement must name an item sent and not acknowledged yet, or the counts go wrong */
        if (seq - e->e_lastack == 0 || seq - e->e_lastack > mbs_outstanding(e)) return 0;
        e->e_lastack = seq;
        e->last_activity = now_secs();
        if (e->e_seq == e->e_lastack) return 1;
        // An XDR boolean takes four bytes, so with three or fewer buffered the next decode would
        // have to read the pipe without the bounded wait.
        if (PSS_timeout && xdrfr_buffered(&e->in) <= 3) return 1;
    }
}

bool_t get_mbs_version(mbs_emitter *e, mbs_item *item)
{
    if (!make_input(e)) return 0;
    if (PSS_timeout && !wait_readable(e)) return 0;
    mbs_item_free(item);
    bool_t more = 0;
    if (!__krzm_xdr_bool(&e->in, &more) || !more) return 0;
    if (!xdr_mbs_item(&e->in, item)) return 0;
    return item->kind == MBS_VERSION;
}

static int make_output(mbs_emitter *e)
{
    if (e->have_out) return 1;
    if (PSS_timeout) {
        if (e->buf == nullptr) e->buf = (char *)calloc(1, MBS_EMITTER_BUFSIZE);
        if (e->buf == nullptr) return 0;
        // The old flags are kept and O_NONBLOCK is added, so that a full pipe returns control to
        // the flush loop, where Quit and the limit are checked.
        int fl = fcntl(e->wfd, F_GETFL);
        if (fl < 0 || fcntl(e->wfd, F_SETFL, fl | O_NONBLOCK) < 0) return 0;
        __krzm_xdrmem_create(&e->out, e->buf, MBS_EMITTER_BUFSIZE, XDR_ENCODE);
        e->out_mem = 1;
    } else {
        if (!xdrfd_create(&e->out, e->wfd, XDR_ENCODE)) return 0;
        e->out_mem = 0;
    }
    e->have_out = 1;
    return 1;
}

bool_t emit_another(mbs_emitter *e, mbs_item *item)
{
    if (!make_output(e)) return 0;
    mbs_item msg = {};
    mbs_item *send = &msg;
    if (item->kind == MBS_KEEPALIVE) {
        msg.kind = MBS_KEEPALIVE;
    } else if (item->name != nullptr) {
        // Only named items take a sequence number, written into the caller's item. Keep-alives and
        // MBS_CONNDIRS leave e_seq alone and so are never counted as outstanding.
        item->value = ++e->e_seq;
        send = item;
    } else {
        msg.kind = MBS_CONNDIRS;
    }
    // Rewinding makes xdr_getpos give the length of this message alone, which the flush relies on.
    if (e->out_mem) xdr_setpos(&e->out, 0);
    bool_t more = 1;
    if (!__krzm_xdr_bool(&e->out, &more) || !xdr_mbs_item(&e->out, send)) return 0;
    if (e->out_mem) return xdr_flush_nonblock_msg(e->wfd, e->buf, &e->out);
    return xdr_control(&e->out, XDR_CTL_FLUSH, nullptr) ? 1 : 0;
}

bool_t xdr_flush_nonblock_msg(int fd, char *buf, XDR *xdrs)
{
    unsigned int len = xdr_getpos(xdrs);
    // Even the leading boolean encodes to four bytes, so a shorter buffer holds no message.
    if (len < 4) return 0;
    unsigned int pos = 0;
    int64_t start = mono_secs();
    for (;;) {
        errno = 0;
        ssize_t n = write(fd, buf + pos, len - pos);
        if (Quit || n == 0) return 0;
        if (n < 0 && errno != EAGAIN && errno != ENOMEM && errno != EINPROGRESS) return 0;
        // A pipe may take part of a message: of 100 bytes, 60 may go now and the other 40 from
        // offset 60 in a later round.
        if (n > 0) pos += (unsigned int)n;
        if (pos == len) return 1;
        int64_t elapsed = mono_secs() - start;
        if (elapsed >= limit_secs()) {
            print_timed_out(elapsed);
            return 0;
        }
        if (n < 0) {
            /* the pipe is full: give the emitter time to read instead of spinning */
            struct timespec pause = {0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
}

int pre_read_peek_block_timeout_retry(XDR *stream, int count, kp_fd_set *rd, kp_fd_set *ex, int *interrupted)
{
    if (!PSS_timeout) return -1;
    if (count <= 0 || rd == nullptr || ex == nullptr) return -1;
    // Bytes already taken into the stream are invisible to select, which could then wait although
    // a message is at hand.
    if (stream != nullptr && xdrfr_buffered(stream) > 3) {
        KP_FD_ZERO(ex);
        if (interrupted != nullptr) *interrupted = 0;
        return 0;
    }
    // Select overwrites the sets it is given, so each round starts again from this copy.
    kp_fd_set keep = *rd;
    int64_t start = mono_secs();
    for (;;) {
        *rd = keep;
        *ex = keep;
        if (interrupted != nullptr) *interrupted = 0;
        struct timeval tv = {WAIT_ROUND_SECS, 0};
        int n = kp_select(count, rd, nullptr, ex, &tv);
        // Saved at once, since the calls below may change errno before it is examined.
        int err = errno;
        if (Quit) {
            msg_print(125796, 5, MSG_DEST_STDERR, "The VRNS backup has been cancelled.\n");
            return -1;
        }
        int64_t elapsed = mono_secs() - start;
        // Checked after every round and before the result is used. With a limit of 300 seconds and
        // a silent pipe, rounds end at 120, 240 and 360, and the third reports the time-out.
        if (elapsed >= limit_secs()) {
            print_timed_out(elapsed);
            return -1;
        }
        if (n < 0 && err == EINTR) {
            // A caller that passes interrupted gets control back on a signal; for others the wait
            // resumes with the same start time.
            if (interrupted != nullptr) {
                *interrupted = 1;
                return -1;
            }
            continue;
        }
        if (n < 0) {
            fprintf(stderr, "do_mbs() kp_select() error: %s\n", strerror(err));
            return -1;
        }
        if (n > 0) return n;
    }
}
