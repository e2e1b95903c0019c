/*
** The message channel (msgssn): the one session-channel kind. Messages are
** a 16-byte header, a body length and an XDR body over an I/O abstraction;
** bodies can travel wrapped by a GSS context. Sending is ordered by tickets
** between threads and by file locks between processes.
*/
#include "liblocal/debug.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/ssnchnl.h"
#include "rpc/lib/xdr_be32.h"
#include "rpc/lib/xdr_fr.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

namespace
{

/*
** Re-check interval of a thread waiting for its ticket. A broadcast reaches
** only threads already waiting, so one that was about to wait learns of its
** turn at its next check: the slice is short.
*/
const uint32_t TICKET_SLICE_MS = 5;
/* Largest single write. */
const size_t WRITE_PIECE = 0x7ffffffc;

struct msgssn {
    ssnchnl *ch;                 // the channel
    ioabstraction *io;           // the connection, null while deregistered
    struct timeval timeout;      // receive time-out
    int timeout_on;              // 1: the time-out applies
    int64_t created, closed;     // times; closed != 0: the channel is closed
    int32_t exit_status, known;  // exit status and whether it is known
    int exact;                   // exact reads
    kp_event *ev;                // wakes threads waiting for their ticket
    kp_atomic *served, *drawn;   // ticket counters
    XDR out;                     // output stream (encode)
    char outbuf[MSGSSN_BUFSIZE]; // its chunk
    uint32_t out_session;        // outstanding request: session id
    uint32_t out_msgid;          // outstanding request: message id
    int waiting;                 // a reply is awaited
    pthread_t requester;         // the thread that awaits it (with a request lock)
    int write_err;               // last write errno
    XDR in;                      // input stream (decode)
    uint64_t consumed;           // bytes of the current message consumed
    char inbuf[MSGSSN_BUFSIZE];  // input buffer
    char *in_pos, *in_end;       // its unread bytes
    char *dec;                   // decrypt buffer
    size_t decsize;              // its size
    int64_t msglen;              // length of the current message (header + 4, or the body)
    int reading_header;          // 1 while the header is read
    uint32_t last_req_session;   // last received request's session id
    uint32_t last_req_msgid;     // and message id
    int read_err;                // last read errno
    int read_failed;             // 1 once a read of the current message failed (no retry until the next)
    kp_inet_addr peer;           // peer address
    socklen_t peerlen;           // its length
    ssnchnl_secctx sec;          // the security context, when set
    int have_sec;                // 1: sec holds a context
    int encrypt;                 // 1: bodies are wrapped
};

msgssn *ms(ssnchnl *ch)
{
    return (msgssn *)ch->priv;
}

void dbg(int level, const char *form, ...) __attribute__((format(printf, 2, 3)));
void dbg(int level, const char *form, ...)
{
    if (!KP_DEBUG_ON(level)) return;
    char buf[1024];
    va_list ap;
    va_start(ap, form);
    vsnprintf(buf, sizeof buf, form, ap);
    va_end(ap);
    debugprintf("%s", buf);
}

errinfo *rpc_error(int code)
{
    return err_set(ERR_TYPE_SSNCHNL, code);
}

errinfo *sys_error(int err)
{
    return err_set(ERR_TYPE_SYSTEM, err);
}

int is_open(msgssn *m)
{
    return m->closed == 0;
}

void set_exit(ssnchnl *ch, int32_t status, int32_t known)
{
    msgssn *m = ms(ch);
    if (!is_open(m)) return;
    m->exit_status = status;
    m->known = known;
    m->closed = kp_time(nullptr);
    if (m->closed == 0) m->closed = 1;
}

int64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

unsigned int count_header_size(void)
{
    uint64_t n = 0;
    XDR x;
    xdrcount_create(&x, &n);
    ssnchnl_message_header h = {0, 0, 0, 0};
    int len = 0;
    xdr_ssnchnl_message_header(&x, &h);
    __krzm_xdr_int(&x, &len);
    xdr_destroy(&x);
    return (unsigned int)n;
}

unsigned int header_size(void)
{
    // Counted once, also when channels of several threads ask first at the same time.
    static const unsigned int size = count_header_size();
    return size;
}

/* ---- locks and tickets ---- */

/* Waits for the lock however long another process holds it: giving up would interleave messages. */
void lockfd(int fd)
{
    if (fd == -1) return;
    while (kp_lockfile(fd, KP_LOCK_EXCLUSIVE) != 0 &&
           (errno == EAGAIN || errno == EACCES || errno == EDEADLK))
        ;
}

void unlockfd(int fd)
{
    if (fd != -1) kp_unlockfile(fd);
}

void take_ticket(msgssn *m)
{
    int32_t ticket = kp_atomic_increment(m->drawn);
    while (!kp_atomic_compare_exchange(m->served, ticket, ticket))
        kp_event_timedwait(m->ev, TICKET_SLICE_MS);
}

void serve_ticket(msgssn *m)
{
    int32_t served = kp_atomic_increment(m->served);
    int32_t drawn = kp_atomic_exchange_add(m->drawn, 0);
    if (drawn >= served) {
        kp_event_broadcast(m->ev);
    }
}

bool awaited_by_me(msgssn *m)
{
    return m->waiting && (m->ch->reqlock_fd == -1 || pthread_equal(m->requester, pthread_self()));
}

uint32_t next_msgid(ssnchnl *ch)
{
    uint32_t id = (uint32_t)ch->last_msgid + 1;
    if (id == 0) id = 1;
    ch->last_msgid = (int32_t)id;
    return id;
}

/* ---- waiting and the read loop ---- */

int wait_io(msgssn *m, int dir)
{
    if (dir != IOABS_WAIT_READ && dir != IOABS_WAIT_WRITE) {
        dbg(1, "msgssn: session id: %x Invalid wait operation attempted.\n", m->ch->session);
        return 0;
    }
    for (;;) {
        int secs = (int)m->timeout.tv_sec;
        if (m->timeout_on && secs == 0 && m->timeout.tv_usec > 0) secs = 1;
        if (ioabs_wait(m->io, dir, m->timeout_on ? &secs : nullptr)) return 1;
        ioabs_error e = {0, 0};
        ioabs_get_last_error(m->io, &e);
        if (e.kind == IOABS_ERR_INTR && is_open(m)) continue;
        if (dir == IOABS_WAIT_READ)
            m->read_err = e.err != 0 ? e.err : ETIMEDOUT;
        else
            m->write_err = e.err != 0 ? e.err : ETIMEDOUT;
        return 0;
    }
}

bool at_boundary(msgssn *m)
{
    return m->reading_header && m->consumed == 0;
}

/* n bytes into buf: all of them when all is set, else what the first successful read gives. */
ssize_t read_loop(msgssn *m, char *buf, size_t n, bool all)
{
    size_t got = 0;
    while (got < n) {
        errno = 0;
        ssize_t r = ioabs_read(m->io, buf + got, n - got);
        if (r == 0) {
            set_exit(m->ch, 0, 0);
            m->read_err = ECONNRESET;
            m->read_failed = 1;
            m->in_pos = m->in_end = m->inbuf;
            return 0;
        }
        if (r > 0) {
            got += (size_t)r;
            if (!all) break;
            continue;
        }
        ioabs_error e = {0, 0};
        ioabs_get_last_error(m->io, &e);
        if ((e.kind == IOABS_ERR_READ_BLOCK && wait_io(m, IOABS_WAIT_READ)) ||
            (e.kind == IOABS_ERR_WRITE_BLOCK && wait_io(m, IOABS_WAIT_WRITE)) ||
            (e.kind == IOABS_ERR_INTR && is_open(m)))
            continue;
        if (e.kind == IOABS_ERR_GONE || e.kind == IOABS_ERR_UNEXPECTED || !(at_boundary(m) && got == 0))
            set_exit(m->ch, 0, 0);
        if (m->read_err == 0) m->read_err = e.err != 0 ? e.err : EIO;
        m->read_failed = 1;
        m->in_pos = m->in_end = m->inbuf;
        return -1;
    }
    return (ssize_t)got;
}

/* The refill of the input stream. */
char *read_cb(XDR *xdrs, char *, unsigned int *lenp)
{
    ssnchnl *ch = (ssnchnl *)xdrs->x_public;
    msgssn *m = ms(ch);
    *lenp = 0;
    if (m->io == nullptr) {
        dbg(1, "The ioabstraction was deregistered and no new one was registered before a read was "
               "performed.\n");
        m->read_err = EINVAL;
        return nullptr;
    }
    if (m->msglen < 0 || (uint64_t)m->msglen <= m->consumed || !is_open(m)) return nullptr;
    // A failed (timed-out) read ends the message: the decoder's word-by-word
    // fallback must not wait the whole limit again for each field.
    if (m->read_failed) return nullptr;
    uint64_t rest = (uint64_t)m->msglen - m->consumed;
    m->read_err = 0;
    if (m->in_pos < m->in_end) {
        size_t n = (size_t)(m->in_end - m->in_pos);
        if (n > rest) n = (size_t)rest;
        char *p = m->in_pos;
        m->in_pos += n;
        *lenp = (unsigned int)n;
        return p;
    }
    if (!m->encrypt) {
        size_t off = (size_t)(m->in_end - m->inbuf) % 4;
        size_t room = MSGSSN_BUFSIZE - off;
        if (m->exact && room > rest) room = (size_t)rest;
        ssize_t got = read_loop(m, m->inbuf + off, room, false);
        if (got <= 0) return nullptr;
        m->in_pos = m->inbuf + off;
        m->in_end = m->in_pos + got;
        size_t n = (size_t)got < rest ? (size_t)got : (size_t)rest;
        char *p = m->in_pos;
        m->in_pos += n;
        *lenp = (unsigned int)n;
        return p;
    }
    char lenbuf[4];
    ssize_t got = read_loop(m, lenbuf, 4, true);
    if (got <= 0) {
        if (m->read_err == 0) m->read_err = EIO;
        return nullptr;
    }
    uint32_t L = load_be32(lenbuf);
    // L comes from the peer: a record holds at most the rest of this body plus the wrap's own bytes
    uint64_t bound = (rest < MSGSSN_MAX_RECORD ? rest : MSGSSN_MAX_RECORD) + GSSKRZMV1_WRAP_OVERHEAD + 16;
    if (L > bound) {
        dbg(1, "Error encountered during ssnchnl msg decrypt.\n");
        m->read_err = EIO;
        set_exit(ch, 0, 0);
        m->in_pos = m->in_end = m->inbuf;
        return nullptr;
    }
    if (m->decsize < L) {
        char *d = (char *)realloc(m->dec, L);
        if (d == nullptr) {
            m->read_err = ENOMEM;
            return nullptr;
        }
        m->dec = d;
        m->decsize = L;
    }
    if (L > 0 && read_loop(m, m->dec, L, true) <= 0) {
        if (m->read_err == 0) m->read_err = EIO;
        return nullptr;
    }
    gsskrzmv1_buffer tok = {L, m->dec};
    gsskrzmv1_buffer plain = {0, nullptr};
    errinfo *e = m->sec.unwrap(m->sec.context, &tok, &plain);
    if (e != nullptr || plain.length > rest || plain.length > m->decsize) {
        // a plaintext past the body would run into the next message
        if (e != nullptr) err_free(e);
        m->sec.release(m->sec.context, &plain);
        dbg(1, "Error encountered during ssnchnl msg decrypt.\n");
        m->read_err = EIO;
        set_exit(ch, 0, 0);
        m->in_pos = m->in_end = m->inbuf;
        return nullptr;
    }
    size_t n = plain.length;
    if (n > 0) memcpy(m->dec, plain.value, n);
    m->sec.release(m->sec.context, &plain);
    m->in_pos = m->in_end = m->inbuf;
    *lenp = (unsigned int)n;
    return n > 0 ? m->dec : m->inbuf;
}

/* ---- the write side ---- */

bool write_all(msgssn *m, const char *p, size_t n)
{
    while (n > 0) {
        size_t piece = n < WRITE_PIECE ? n : WRITE_PIECE;
        ssize_t w = ioabs_write(m->io, p, piece);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
            continue;
        }
        ioabs_error e = {0, 0};
        ioabs_get_last_error(m->io, &e);
        if ((e.kind == IOABS_ERR_READ_BLOCK && wait_io(m, IOABS_WAIT_READ)) ||
            (e.kind == IOABS_ERR_WRITE_BLOCK && wait_io(m, IOABS_WAIT_WRITE)) ||
            (e.kind == IOABS_ERR_INTR && is_open(m)))
            continue;
        if (m->write_err == 0) m->write_err = e.err != 0 ? e.err : EIO;
        char addr[KP_INET_HOST_SIZE];
        const char *where = m->peerlen > 0 ? kp_inet_ntop(&m->peer, addr, sizeof addr) : nullptr;
        errinfo *why = sys_error(m->write_err);
        errinfo *msg = msg_create(80319, 165012, "Aborting session channel connection (%x) to %s; why = %s\n",
                                  STX_KIND_UINT, uinttostr(m->ch->session), STX_KIND_ADDRESS,
                                  where != nullptr ? where : "<unknown address>", STX_KIND_ERRINFO, why);
        if (msg != nullptr && KP_DEBUG_ON(1) && msg->text != nullptr) debugprintf("%s", msg->text);
        err_free(msg);
        err_free(why);
        set_exit(m->ch, 0, 0);
        return false;
    }
    return true;
}

char *write_cb(XDR *xdrs, char *chunk, unsigned int *countp, const char *, unsigned int)
{
    ssnchnl *ch = (ssnchnl *)xdrs->x_public;
    msgssn *m = ms(ch);
    if (m->io == nullptr) {
        dbg(1, "The ioabstraction was deregistered and no new one was registered before a write was "
               "performed.\n");
        m->write_err = EINVAL;
        return nullptr;
    }
    m->write_err = 0;
    if (chunk != nullptr) {
        size_t n = *countp;
        if (m->encrypt) {
            // an empty record would be taken for the next message's header by the reader
            if (n > 0) {
                gsskrzmv1_buffer in = {n, chunk};
                gsskrzmv1_buffer wrapped = {0, nullptr};
                errinfo *e = ssnchnl_gss_wrap(m->sec.context, &in, &wrapped);
                if (e != nullptr) {
                    err_free(e);
                    dbg(1, "Error encountered during ssnchnl msg encrypt.\n");
                    m->write_err = EIO;
                    return nullptr;
                }
                bool ok = write_all(m, (const char *)wrapped.value, wrapped.length);
                free(wrapped.value);
                if (!ok) return nullptr;
            }
        } else if (n > 0 && !write_all(m, chunk, n)) {
            return nullptr;
        }
    }
    *countp = MSGSSN_BUFSIZE;
    return m->outbuf;
}

errinfo *write_failure(msgssn *m)
{
    return m->write_err != 0 ? sys_error(m->write_err) : rpc_error(1);
}

/* ---- sending ---- */

errinfo *recv_common(ssnchnl *ch, rpc_t *t, uint32_t wanted, enum_t *reqtype, void *obj, xdrproc_t proc);

/* Encodes header, length and body; the ticket and locks are the caller's. */
errinfo *encode_message(msgssn *m, ssnchnl_message_header *hdr, void *obj, xdrproc_t proc)
{
    int saved = m->encrypt;
    int32_t len = 0;
    if (obj != nullptr && proc != nullptr) {
        uint64_t n = 0;
        XDR cx;
        xdrcount_create(&cx, &n);
        bool_t ok = proc(&cx, obj);
        xdr_destroy(&cx);
        if (!ok || n > 0x7fffffff) return rpc_error(1);
        len = (int32_t)n;
    }
    m->encrypt = 0;
    errinfo *e = nullptr;
    if (!xdr_ssnchnl_message_header(&m->out, hdr) || !__krzm_xdr_int(&m->out, &len)) {
        e = write_failure(m);
    } else if (obj != nullptr && proc != nullptr) {
        if (saved && !xdr_control(&m->out, XDR_CTL_FLUSH, nullptr)) {
            e = write_failure(m);
        } else {
            m->encrypt = saved;
            if (!proc(&m->out, obj) || !xdr_control(&m->out, XDR_CTL_FLUSH, nullptr)) e = write_failure(m);
        }
    } else if (!xdr_control(&m->out, XDR_CTL_FLUSH, nullptr)) {
        e = write_failure(m);
    }
    m->encrypt = saved;
    return e;
}

void fill_ids(ssnchnl *ch, msgssn *m, ssnchnl_message_header *hdr)
{
    if (hdr->reqtype == SSNCHNL_REPLY) {
        hdr->msgid = m->last_req_msgid;
        hdr->session = m->last_req_session;
    } else {
        hdr->msgid = next_msgid(ch);
        hdr->session = ch->session;
        if (hdr->reqtype == SSNCHNL_REQUEST) {
            m->out_msgid = hdr->msgid;
            m->out_session = hdr->session;
        }
    }
}

void begin_request(ssnchnl *ch, msgssn *m)
{
    lockfd(ch->reqlock_fd);
    m->waiting = 1;
    if (ch->reqlock_fd != -1) m->requester = pthread_self();
}

/* Waits for the reply when this thread awaits one, then ends the request. */
errinfo *finish_request(ssnchnl *ch, msgssn *m, errinfo *e, uint32_t replytype, void *replyobj,
                        xdrproc_t replyproc, bool reply)
{
    if (!awaited_by_me(m)) return e;
    if (e == nullptr) {
        rpc_t *t = get_rpc_t_varp();
        e = reply ? recv_common(ch, t, replytype, nullptr, replyobj, replyproc)
                  : recv_common(ch, t, 0, nullptr, nullptr, nullptr);
        if (e == nullptr && m->read_err != 0) e = sys_error(m->read_err);
    }
    m->waiting = 0;
    unlockfd(ch->reqlock_fd);
    return e;
}

errinfo *send_common(ssnchnl *ch, enum_t reqtype, uint32_t msgtype, void *obj, xdrproc_t proc, bool reply,
                     uint32_t replytype, void *replyobj, xdrproc_t replyproc)
{
    msgssn *m = ms(ch);
    if (!is_open(m)) {
        dbg(1, "msgssn (id %x): Can't send message because the session channel is closed.\n", ch->session);
        return rpc_error(25);
    }
    take_ticket(m);
    if (reqtype == SSNCHNL_REQUEST) begin_request(ch, m);
    lockfd(ch->wrlock_fd);
    ssnchnl_message_header hdr = {msgtype, reqtype, 0, 0};
    fill_ids(ch, m, &hdr);
    errinfo *e = encode_message(m, &hdr, obj, proc);
    unlockfd(ch->wrlock_fd);
    serve_ticket(m);
    return finish_request(ch, m, e, replytype, replyobj, replyproc, reply);
}

errinfo *op_send_msg(ssnchnl *ch, uint32_t msgtype, enum_t reqtype, void *obj, xdrproc_t proc)
{
    return send_common(ch, reqtype, msgtype, obj, proc, false, 0, nullptr, nullptr);
}

errinfo *op_call(ssnchnl *ch, uint32_t msgtype, void *obj, xdrproc_t proc, uint32_t replytype, void *replyobj,
                 xdrproc_t replyproc)
{
    return send_common(ch, SSNCHNL_REQUEST, msgtype, obj, proc, true, replytype, replyobj, replyproc);
}

errinfo *op_send_header(ssnchnl *ch, ssnchnl_message_header *hdr, int32_t bodylen, int routed)
{
    msgssn *m = ms(ch);
    if (!is_open(m)) {
        dbg(1, "msgssn (id %x): Can't send header because the session channel is closed.\n", ch->session);
        return rpc_error(25);
    }
    if (routed && hdr->msgid == 0) {
        dbg(1, "msgssn: session id: %x the message id must be valid when routing a message\n", ch->session);
        return rpc_error(25);
    }
    take_ticket(m);
    if (hdr->reqtype == SSNCHNL_REQUEST && !routed) begin_request(ch, m);
    lockfd(ch->wrlock_fd);
    if (!routed) fill_ids(ch, m, hdr);
    if (awaited_by_me(m) || ch->reqlock_fd == -1) {
        m->out_msgid = hdr->msgid;
        m->out_session = hdr->session;
    }
    int saved = m->encrypt;
    m->encrypt = 0;
    errinfo *e = nullptr;
    if (!xdr_ssnchnl_message_header(&m->out, hdr) || !__krzm_xdr_int(&m->out, &bodylen) ||
        (saved && !xdr_control(&m->out, XDR_CTL_FLUSH, nullptr)))
        e = write_failure(m);
    m->encrypt = saved;
    if (e != nullptr) {
        unlockfd(ch->wrlock_fd);
        serve_ticket(m);
        if (awaited_by_me(m)) {
            m->waiting = 0;
            unlockfd(ch->reqlock_fd);
        }
    }
    return e;
}

void end_pieces(ssnchnl *ch, msgssn *m)
{
    unlockfd(ch->wrlock_fd);
    serve_ticket(m);
    if (awaited_by_me(m)) {
        m->waiting = 0;
        unlockfd(ch->reqlock_fd);
    }
}

errinfo *op_send_data(ssnchnl *ch, const char *bytes, unsigned int len)
{
    msgssn *m = ms(ch);
    if (!is_open(m)) {
        dbg(1, "msgssn (id %x): Can't send data because the session channel is closed.\n", ch->session);
        end_pieces(ch, m);
        return rpc_error(25);
    }
    if (len > 0 && !xdr_putbytes(&m->out, bytes, len)) {
        errinfo *e = write_failure(m);
        end_pieces(ch, m);
        return e;
    }
    return nullptr;
}

errinfo *op_send_end(ssnchnl *ch)
{
    msgssn *m = ms(ch);
    if (!is_open(m)) {
        dbg(1, "msgssn (id %x): Can't send EOF because the session channel is closed.\n", ch->session);
        end_pieces(ch, m);
        return rpc_error(25);
    }
    errinfo *e = nullptr;
    if (!xdr_control(&m->out, XDR_CTL_FLUSH, nullptr)) e = write_failure(m);
    unlockfd(ch->wrlock_fd);
    serve_ticket(m);
    return finish_request(ch, m, e, 0, nullptr, nullptr, false);
}

/* ---- receiving ---- */

void drop_rest(ssnchnl *ch, msgssn *m)
{
    char junk[2048];
    while (is_open(m) && m->msglen > 0 && (uint64_t)m->msglen > m->consumed) {
        uint64_t rest = (uint64_t)m->msglen - m->consumed;
        unsigned int n = rest < sizeof junk ? (unsigned int)rest : (unsigned int)sizeof junk;
        if (!xdr_getbytes(&m->in, junk, n)) {
            errinfo *e = sys_error(m->read_err != 0 ? m->read_err : EIO);
            dbg(1, "Unable to consume remaining msgssn data: %s\n", e != nullptr && e->text ? e->text : "");
            err_free(e);
            return;
        }
    }
    (void)ch;
}

errinfo *op_recv_body(ssnchnl *ch, void *obj, xdrproc_t proc)
{
    msgssn *m = ms(ch);
    if (!is_open(m)) {
        dbg(1, "msgssn: session id: %x Can't receive because the session channel is closed.\n", ch->session);
        return rpc_error(25);
    }
    if (!proc(&m->in, obj)) {
        if (!is_open(m)) m->read_err = ECONNRESET;
        return sys_error(m->read_err != 0 ? m->read_err : EIO);
    }
    return nullptr;
}

errinfo *dispatch_user_msg(ssnchnl *ch, ssnchnl_message_header *hdr)
{
    int32_t type = (int32_t)hdr->msgtype;
    for (ssnchnl_handler_entry *h = ch->handlers; h != nullptr; h = h->next)
        if (h->msgtype == type) return h->handler(ch, h->data, hdr, type);
    if (ch->default_handler != nullptr) return ch->default_handler(ch, ch->default_data, hdr, 0);
    return ssnchnl_default_handler(ch, nullptr, hdr, 0);
}

errinfo *recv_common(ssnchnl *ch, rpc_t *t, uint32_t wanted, enum_t *reqtype, void *obj, xdrproc_t proc)
{
    msgssn *m = ms(ch);
    int64_t start = now_ms();
    for (;;) {
        if (!is_open(m)) {
            dbg(1, "msgssn: session id: %x Can't receive because the session channel is closed.\n",
                ch->session);
            return rpc_error(25);
        }
        m->msglen = header_size();
        m->consumed = 0;
        m->read_failed = 0;
        m->reading_header = 1;
        int saved = m->encrypt;
        m->encrypt = 0;
        ssnchnl_message_header hdr = {0, 0, 0, 0};
        int32_t bodylen = 0;
        bool ok = xdr_ssnchnl_message_header(&m->in, &hdr) && __krzm_xdr_int(&m->in, &bodylen);
        m->encrypt = saved;
        if (!ok) {
            m->msglen = 0;
            m->reading_header = 0;
            if (!is_open(m)) return nullptr;
            return sys_error(m->read_err != 0 ? m->read_err : EIO);
        }
        if (bodylen < 0) {
            set_exit(ch, 0, 0); // the stream cannot be resynchronised
            return err_set(ERR_TYPE_SSNCHNL, 11);
        }
        m->msglen = bodylen;
        m->consumed = 0;
        m->read_failed = 0;
        m->reading_header = 0;
        if (hdr.reqtype == SSNCHNL_REQUEST) {
            m->last_req_session = hdr.session;
            m->last_req_msgid = hdr.msgid;
        }
        bool is_reply =
            hdr.reqtype == SSNCHNL_REPLY && hdr.msgid == m->out_msgid && hdr.session == m->out_session;
        errinfo *result = nullptr;
        bool delivered = false;
        if (hdr.msgtype & SSNCHNL_PROTOCOL_MSG) {
            switch (hdr.msgtype) {
            case SSNCHNL_EXIT_STATUS: {
                uint32_t status = 0;
                bool decoded = __krzm_xdr_uint32_t(&m->in, &status);
                result = send_common(ch, SSNCHNL_REPLY, SSNCHNL_EXIT_ACK, nullptr, nullptr, false, 0, nullptr,
                                     nullptr);
                if (result != nullptr && KP_DEBUG_ON(1) && result->text) debugprintf("%s\n", result->text);
                if (decoded) {
                    dbg(10, "msgssn: session id: %x received exit status: %d, closing channel\n", ch->session,
                        (int)status);
                    set_exit(ch, (int32_t)status, 1);
                } else {
                    dbg(1, "msgssn: session id: %x could not receive exit code\n", ch->session);
                    set_exit(ch, 0, 0);
                }
                break;
            }
            case SSNCHNL_EXIT_ACK:
                dbg(10, "msgssn: session id: %x Received a exit acknowledge message\n", ch->session);
                break;
            case SSNCHNL_NOT_UNDERSTOOD:
                if (is_reply && awaited_by_me(m))
                    result = msg_create(1015, 10022, "The peer did not understand the request");
                break;
            case SSNCHNL_KEEPALIVE:
                dbg(10, "msgssn: session id: %x Received a keep alive message\n", ch->session);
                if (m->timeout_on && (m->timeout.tv_sec > 0 || m->timeout.tv_usec > 0) &&
                    now_ms() - start > (int64_t)m->timeout.tv_sec * 1000 + m->timeout.tv_usec / 1000)
                    return rpc_error(5);
                break;
            default:
                dbg(10, "msgssn: session id: %x Received an unsupported protocol message: %d\n", ch->session,
                    (int)(hdr.msgtype & ~SSNCHNL_PROTOCOL_MSG));
                if (hdr.reqtype == SSNCHNL_REQUEST)
                    result = send_common(ch, SSNCHNL_REPLY, SSNCHNL_NOT_UNDERSTOOD, nullptr, nullptr, false,
                                         0, nullptr, nullptr);
            }
        } else if (hdr.reqtype == SSNCHNL_REPLY && hdr.session == ch->session &&
                   !(is_reply && awaited_by_me(m))) {
            // a stale or foreign reply to this channel: dropped
        } else if (wanted != 0 && hdr.msgtype == wanted) {
            delivered = true;
            if (obj != nullptr && proc != nullptr) {
                if (reqtype != nullptr) *reqtype = hdr.reqtype;
                result = op_recv_body(ch, obj, proc);
            } else {
                dbg(1, "msgssn: session id: %x An unexpected error occured at: %s:%d\n", ch->session,
                    "rpc/lib/msgssn", 948);
                result = sys_error(EINVAL);
            }
        } else {
            result = dispatch_user_msg(ch, &hdr);
        }
        if (ssnchnl_find_varp(ch, t) == nullptr) return result;
        drop_rest(ch, m);
        bool any = wanted == 0 || delivered || hdr.msgtype == wanted;
        if ((any && !m->waiting) || (m->waiting && ch->reqlock_fd != -1 && !awaited_by_me(m)) ||
            (hdr.reqtype == SSNCHNL_REPLY && is_reply))
            return result;
        if (result != nullptr) return result;
    }
}

errinfo *op_recv_msg(ssnchnl *ch, uint32_t msgtype, enum_t *reqtype, void *obj, xdrproc_t proc)
{
    return recv_common(ch, get_rpc_t_varp(), msgtype, reqtype, obj, proc);
}

errinfo *op_process_varp(ssnchnl *ch, rpc_t *t)
{
    return recv_common(ch, t, 0, nullptr, nullptr, nullptr);
}

errinfo *op_process(ssnchnl *ch)
{
    return op_process_varp(ch, get_rpc_t_varp());
}

int64_t op_body_length(ssnchnl *ch)
{
    msgssn *m = ms(ch);
    return is_open(m) ? m->msglen : 0;
}

errinfo *op_recv_data(ssnchnl *ch, char **buf, unsigned int *len)
{
    msgssn *m = ms(ch);
    if (!is_open(m)) {
        dbg(1, "msgssn: session id: %x Can't receive because the session channel is closed.\n", ch->session);
        return rpc_error(25);
    }
    int64_t rest = m->msglen - (int64_t)m->consumed;
    if (rest == 0) {
        *buf = nullptr;
        *len = 0;
        return nullptr;
    }
    if (rest < 0)
        return msg_create(86451, 10022,
                          "The session channel message could not be processed due to unexpected data "
                          "in the session channel.");
    xdrfr_state *s = (xdrfr_state *)m->in.x_private;
    unsigned int ahead = s->in_base == nullptr ? 0 : s->in_len - (unsigned int)(s->in_pos - s->in_base);
    if (ahead > 0) {
        if ((int64_t)ahead > rest) ahead = (unsigned int)rest;
        *buf = s->in_pos;
        *len = ahead;
        s->in_pos += ahead;
        *s->counter += ahead;
        return nullptr;
    }
    unsigned int n = *len;
    if ((int64_t)n > rest) n = (unsigned int)rest;
    if (*buf == nullptr) return sys_error(EINVAL);
    if (!xdr_getbytes(&m->in, *buf, n)) {
        if (!is_open(m)) m->read_err = ECONNRESET;
        return sys_error(m->read_err != 0 ? m->read_err : EIO);
    }
    *len = n;
    return nullptr;
}

int op_status(ssnchnl *ch)
{
    msgssn *m = ms(ch);
    if (!is_open(m)) return SSNCHNL_CLOSED;
    return m->in_pos < m->in_end ? SSNCHNL_BUFFERED : SSNCHNL_IDLE;
}

void op_exit_info(ssnchnl *ch, ssnchnl_exit_info *out)
{
    msgssn *m = ms(ch);
    out->created = m->created;
    out->closed = m->closed;
    out->status = m->exit_status;
    out->known = m->known;
}

/* ---- control ---- */

errinfo *io_control(msgssn *m, int request, void *arg)
{
    if (m->io == nullptr) return sys_error(EINVAL);
    if (!ioabs_control(m->io, request, arg)) return ioabs_errinfo(m->io);
    return nullptr;
}

void lock_bits(ssnchnl *ch, intptr_t bits)
{
    int fds[2] = {(bits & SSNCHNL_LOCK_REQUEST) ? ch->reqlock_fd : -1,
                  (bits & SSNCHNL_LOCK_WRITE) ? ch->wrlock_fd : -1};
    for (int fd : fds) {
        if (fd == -1) continue;
        if (bits & SSNCHNL_LOCK_UNLOCK)
            kp_unlockfile(fd);
        else
            lockfd(fd);
    }
}

errinfo *op_control(ssnchnl *ch, int request, void *arg)
{
    msgssn *m = ms(ch);
    switch (request) {
    case SSNCHNL_CTL_KEEPALIVE:
        return send_common(ch, SSNCHNL_MESSAGE, SSNCHNL_KEEPALIVE, nullptr, nullptr, false, 0, nullptr,
                           nullptr);
    case SSNCHNL_CTL_EXIT: {
        uint32_t status = (uint32_t)(intptr_t)arg;
        errinfo *e = send_common(ch, SSNCHNL_REQUEST, SSNCHNL_EXIT_STATUS, &status,
                                 xdr_untyped<uint32_t, __krzm_xdr_uint32_t>, false, 0, nullptr, nullptr);
        if (is_open(m)) set_exit(ch, (int32_t)status, 1);
        return e;
    }
    case SSNCHNL_CTL_NOT_UNDERSTOOD:
        return send_common(ch, SSNCHNL_REPLY, SSNCHNL_NOT_UNDERSTOOD, nullptr, nullptr, false, 0, nullptr,
                           nullptr);
    case SSNCHNL_CTL_SEND_USER6:
        return send_common(ch, SSNCHNL_MESSAGE, SSNCHNL_USER_MSG_6, nullptr, nullptr, false, 0, nullptr,
                           nullptr);
    case SSNCHNL_CTL_SET_TIMEOUT:
        lock_bits(ch, SSNCHNL_LOCK_REQUEST | SSNCHNL_LOCK_WRITE);
        if (arg != nullptr) {
            m->timeout = *(const struct timeval *)arg;
            m->timeout_on = 1;
        } else {
            m->timeout_on = 0;
        }
        lock_bits(ch, SSNCHNL_LOCK_REQUEST | SSNCHNL_LOCK_WRITE | SSNCHNL_LOCK_UNLOCK);
        return nullptr;
    case SSNCHNL_CTL_GET_TIMEOUT:
        if (arg == nullptr) return sys_error(EINVAL);
        lock_bits(ch, SSNCHNL_LOCK_REQUEST | SSNCHNL_LOCK_WRITE);
        *(struct timeval *)arg = m->timeout;
        lock_bits(ch, SSNCHNL_LOCK_REQUEST | SSNCHNL_LOCK_WRITE | SSNCHNL_LOCK_UNLOCK);
        return nullptr;
    case SSNCHNL_CTL_LOCK:
        lock_bits(ch, (intptr_t)arg);
        return nullptr;
    case SSNCHNL_CTL_TAKE_IO:
        if (arg == nullptr) return sys_error(EINVAL);
        *(ioabstraction **)arg = m->io;
        m->io = nullptr;
        return nullptr;
    case SSNCHNL_CTL_PUT_IO:
        if (m->io != nullptr) {
            dbg(1,
                "msgssn: session id: %x An attempt to register a new ioabstraction was made without "
                "deregistering "
                "the previous ioabstraction\n",
                ch->session);
            return sys_error(EINVAL);
        }
        m->io = (ioabstraction *)arg;
        return nullptr;
    case SSNCHNL_CTL_EXACT_READ:
        m->exact = (int)(intptr_t)arg;
        return nullptr;
    case SSNCHNL_CTL_WRITEBEHIND: {
        intptr_t v = (intptr_t)arg;
        if (v != 0 && v != 1) return nullptr;
        int on = v == 0;
        return io_control(m, IOABS_CTL_SET_WRITEBEHIND, &on);
    }
    case SSNCHNL_CTL_FLUSH:
        return io_control(m, IOABS_CTL_FLUSH, nullptr);
    case SSNCHNL_CTL_SECCTX:
        if (arg == nullptr) {
            if (m->have_sec) {
                gsskrzmv1_ctx *ctx = (gsskrzmv1_ctx *)m->sec.context;
                gsskrzmv1_delete_sec_context(&ctx);
            }
            memset(&m->sec, 0, sizeof m->sec);
            m->have_sec = 0;
            m->encrypt = 0;
            return nullptr;
        } else {
            const ssnchnl_secctx *s = (const ssnchnl_secctx *)arg;
            if (s->context == nullptr || s->wrap == nullptr || s->unwrap == nullptr || s->release == nullptr)
                return msg_create(104889, 10022, "Unable to set security context: invalid input");
            if (m->have_sec && m->sec.context != s->context) {
                gsskrzmv1_ctx *old = (gsskrzmv1_ctx *)m->sec.context;
                gsskrzmv1_delete_sec_context(&old);
            }
            m->sec = *s;
            m->have_sec = 1;
            m->encrypt = 1;
            return nullptr;
        }
    case SSNCHNL_CTL_PENDING: {
        if (arg == nullptr) return sys_error(EINVAL);
        size_t n = 0;
        errinfo *e = io_control(m, IOABS_CTL_PENDING, &n);
        if (e == nullptr) *(uint64_t *)arg = n;
        return e;
    }
    default:
        dbg(1, "msgssn: session id: %x An invalid control request was made\n", ch->session);
        return sys_error(EINVAL);
    }
}

/* ---- registration and destruction ---- */

int op_register_varp(ssnchnl *ch, rpc_t *t)
{
    msgssn *m = ms(ch);
    uint64_t pending = 0;
    errinfo *e = op_control(ch, SSNCHNL_CTL_PENDING, &pending);
    if (e != nullptr) {
        dbg(1, "Unable to register ssn_id:%x: %s\n", ch->session, e->text != nullptr ? e->text : "");
        err_free(e);
        return 0;
    }
    if (!ssnchnl_add_fds(ch, pending > 0 ? (POLLIN | POLLOUT | POLLRDNORM) : (POLLIN | POLLRDNORM), t))
        return 0;
    drop_rest(ch, m);
    return 1;
}

int op_register(ssnchnl *ch)
{
    return op_register_varp(ch, get_rpc_t_varp());
}

void free_channel(ssnchnl *ch)
{
    msgssn *m = ms(ch);
    ssnchnl_free_authdata(ch);
    for (ssnchnl_handler_entry *h = ch->handlers; h != nullptr;) {
        ssnchnl_handler_entry *next = h->next;
        free(h);
        h = next;
    }
    ch->handlers = nullptr;
    if (m != nullptr) {
        if (m->have_sec) {
            gsskrzmv1_ctx *ctx = (gsskrzmv1_ctx *)m->sec.context;
            gsskrzmv1_delete_sec_context(&ctx);
        }
        free(m->dec);
        if (m->in.x_ops != nullptr) xdr_destroy(&m->in);
        if (m->out.x_ops != nullptr) xdr_destroy(&m->out);
        if (m->ev != nullptr) kp_event_destroy(m->ev);
        if (m->served != nullptr) kp_atomic_destroy(m->served);
        if (m->drawn != nullptr) kp_atomic_destroy(m->drawn);
        free(m);
    }
    free(ch);
}

void op_destroy_varp(ssnchnl *ch, rpc_t *t)
{
    msgssn *m = ms(ch);
    if (ssnchnl_find_varp(ch, t) != nullptr) ssnchnl_remove_varp(ch, t);
    if (ch->destroy_hook != nullptr) ch->destroy_hook(ch);
    if (m->io != nullptr) {
        ioabs_close(m->io, is_open(m));
        ioabs_destroy(m->io);
        m->io = nullptr;
    }
    free_channel(ch);
}

void op_destroy(ssnchnl *ch)
{
    op_destroy_varp(ch, get_rpc_t_varp());
}

const ssnchnl_ops msgssn_ops = {
    op_recv_msg,  op_process, op_process_varp, op_recv_body,   op_body_length,   op_recv_data, op_status,
    op_exit_info, op_call,    op_send_msg,     op_send_header, op_send_data,     op_send_end,  op_control,
    set_exit,     op_destroy, op_destroy_varp, op_register,    op_register_varp,
};

} // namespace

uint32_t ssnchnl_alloc_id(void)
{
    rpc_t *t = get_rpc_t_varp();
    for (;;) {
        if (t->ssn_next_id == 0 || t->ssn_next_id > t->ssn_last_id) {
            uint32_t base = (uint32_t)kp_atomic_exchange_add(get_rpc_p_varp()->session_id_counter, 50);
            t->ssn_next_id = base;
            t->ssn_last_id = base + 49;
            if (t->ssn_last_id < base) t->ssn_last_id = 0xffffffffu; // the counter wrapped
        }
        uint32_t id = t->ssn_next_id++;
        if (t->ssn_next_id == 0) t->ssn_last_id = 0; // next call takes a new block
        if (id != 0) return id;
    }
}

errinfo *ssnchnl_default_handler(ssnchnl *ch, void *, ssnchnl_message_header *hdr, int32_t)
{
    dbg(1,
        "No callback registered on session channel %x for user-defined message: (message type: %u, request "
        "type: %d)\n",
        ch->session, hdr->msgtype, (int)hdr->reqtype);
    if (hdr->reqtype == SSNCHNL_REQUEST) return ch->ops->control(ch, SSNCHNL_CTL_NOT_UNDERSTOOD, nullptr);
    return nullptr;
}

errinfo *ssnchnl_set_msg_handler(ssnchnl *ch, int32_t msgtype, ssnchnl_handler_fn handler, void *data)
{
    errinfo *e = nullptr;
    ch->ops->control(ch, SSNCHNL_CTL_LOCK, (void *)(intptr_t)SSNCHNL_LOCK_REQUEST);
    if (msgtype == 0) {
        ch->default_handler = handler;
        ch->default_data = data;
    } else if (msgtype < 0) {
        dbg(1, "session id: %x, Handlers can not be specified for protocol messages\n", ch->session);
        e = err_set(ERR_TYPE_SYSTEM, EINVAL);
    } else {
        ssnchnl_handler_entry **pp = &ch->handlers;
        while (*pp != nullptr && (*pp)->msgtype != msgtype)
            pp = &(*pp)->next;
        if (*pp != nullptr) {
            if (handler != nullptr) {
                (*pp)->handler = handler;
                (*pp)->data = data;
            } else {
                ssnchnl_handler_entry *gone = *pp;
                *pp = gone->next;
                free(gone);
            }
        } else if (handler != nullptr) {
            ssnchnl_handler_entry *h = (ssnchnl_handler_entry *)calloc(1, sizeof *h);
            if (h == nullptr) {
                e = err_set(ERR_TYPE_SYSTEM, ENOMEM);
            } else {
                h->handler = handler;
                h->data = data;
                h->msgtype = msgtype;
                *pp = h;
            }
        }
    }
    ch->ops->control(ch, SSNCHNL_CTL_LOCK, (void *)(intptr_t)(SSNCHNL_LOCK_REQUEST | SSNCHNL_LOCK_UNLOCK));
    return e;
}

void ssnchnl_free_authdata(ssnchnl *ch)
{
    if (ch->authdata != nullptr) destroy_authdata(ch->authdata, ch->auth_flavor);
    ch->authdata = nullptr;
    free(ch->authextra);
    ch->authextra = nullptr;
    ch->authextra_len = 0;
}

errinfo *ssnchnl_gss_wrap(void *context, const void *in, void *out)
{
    if (context == nullptr) return err_set(ERR_TYPE_RPC, 7);
    gsskrzmv1_buffer tok = {0, nullptr};
    errinfo *e = gsskrzmv1_wrap((gsskrzmv1_ctx *)context, (const gsskrzmv1_buffer *)in, &tok);
    if (e != nullptr) return e;
    if (tok.length > 0xffffffffu) {
        gsskrzmv1_release_buffer(&tok);
        return err_set(ERR_TYPE_RPC, 1);
    }
    char *block = (char *)malloc(4 + tok.length);
    if (block == nullptr) {
        gsskrzmv1_release_buffer(&tok);
        return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    }
    store_be32(block, (uint32_t)tok.length);
    if (tok.length > 0) memcpy(block + 4, tok.value, tok.length);
    auto *o = (gsskrzmv1_buffer *)out;
    o->value = block;
    o->length = 4 + tok.length;
    gsskrzmv1_release_buffer(&tok);
    return nullptr;
}

errinfo *ssnchnl_gss_unwrap(void *context, const void *in, void *out)
{
    if (context == nullptr) return err_set(ERR_TYPE_RPC, 7);
    return gsskrzmv1_unwrap((gsskrzmv1_ctx *)context, (const gsskrzmv1_buffer *)in, (gsskrzmv1_buffer *)out);
}

void ssnchnl_gss_release(void *, void *buffer)
{
    gsskrzmv1_release_buffer((gsskrzmv1_buffer *)buffer);
}

ssnchnl *msgssn_create(ioabstraction *io, int reqlock_fd, int wrlock_fd)
{
    if (io == nullptr || (reqlock_fd == -1) != (wrlock_fd == -1)) {
        errno = EINVAL;
        return nullptr;
    }
    auto *m = (msgssn *)calloc(1, sizeof(msgssn));
    auto *ch = (ssnchnl *)calloc(1, sizeof(ssnchnl));
    if (m == nullptr || ch == nullptr) {
        free(m);
        free(ch);
        errno = ENOMEM;
        return nullptr;
    }
    ch->fd = ch->reqlock_fd = ch->wrlock_fd = -1;
    ch->ops = &msgssn_ops;
    ch->priv = m;
    m->ch = ch;
    m->in_pos = m->in_end = m->inbuf;
    m->ev = kp_event_new();
    m->served = kp_atomic_new(1);
    m->drawn = kp_atomic_new(0);
    bool ok = m->ev && m->served && m->drawn && xdrfr_create(&m->in, read_cb, nullptr, 0) &&
              xdrfr_create(&m->out, nullptr, write_cb, 1);
    if (!ok) {
        int err = errno != 0 ? errno : ENOMEM;
        free_channel(ch);
        errno = err;
        return nullptr;
    }
    m->in.x_op = XDR_DECODE;
    m->out.x_op = XDR_ENCODE;
    m->in.x_public = ch;
    m->out.x_public = ch;
    m->created = kp_time(nullptr);
    m->timeout.tv_sec = SSNCHNL_RECV_TIMEOUT;
    m->timeout_on = 1;
    xdr_control(&m->in, XDR_CTL_BYTECOUNTER, &m->consumed);
    m->exact = 1;
    ch->session = ssnchnl_alloc_id();
    ch->default_handler = ssnchnl_default_handler;
    int fd = -1;
    ioabs_control(io, IOABS_CTL_GET_FD, &fd);
    ch->fd = fd;
    rpc_t *t = get_rpc_t_varp();
    if (!ssnchnl_add_fds(ch, POLLIN | POLLRDNORM, t)) {
        int err = errno != 0 ? errno : EINVAL;
        free_channel(ch);
        errno = err;
        return nullptr;
    }
    // the copy is made last: once it exists it owns io, and nothing can fail after it
    ioabstraction *used = io;
    const char *prefix = getenv("BXR_COPY_SSNCHNL_MSGS");
    if (prefix != nullptr) {
        errinfo *e = ioabs_copy_create(&used, io, prefix);
        if (e != nullptr) {
            int err = ERR_CODE_TYPE(e->code) == ERR_TYPE_SYSTEM ? ERR_CODE_NUMBER(e->code) : EIO;
            err_free(e);
            ssnchnl_remove_varp(ch, t);
            free_channel(ch);
            errno = err != 0 ? err : EIO;
            return nullptr;
        }
    }
    m->io = used;
    ch->reqlock_fd = reqlock_fd;
    ch->wrlock_fd = wrlock_fd;
    m->peerlen = sizeof m->peer;
    if (fd < 0 || kp_getpeername(fd, &m->peer, &m->peerlen) != 0) m->peerlen = 0;
    return ch;
}

ssnchnl *ssnchnl_create_fd(int fd, int reqlock_fd, int wrlock_fd)
{
    if (fd == -1) {
        errno = EINVAL;
        return nullptr;
    }
    ioabstraction *io = nullptr;
    errinfo *e = ioabs_socket_create(&io, fd, msgssn_write_notify);
    if (e != nullptr) {
        err_free(e);
        if (errno == 0) errno = EINVAL;
        return nullptr;
    }
    ssnchnl *ch = msgssn_create(io, reqlock_fd, wrlock_fd);
    if (ch == nullptr) {
        int err = errno;
        // the descriptor stays the caller's on failure
        int owned = 0;
        ioabs_control(io, IOABS_CTL_SET_OWNED, &owned);
        ioabs_destroy(io);
        errno = err;
    }
    return ch;
}

ssnchnl *create_msgssn_envstring(const char *text)
{
    long a, b, c;
    if (text == nullptr || sscanf(text, "%ld:%ld:%ld", &a, &b, &c) != 3) {
        dbg(1,
            "%s: Did not get the right number of file descriptors from the environment "
            "variable\n",
            __func__);
        errno = EINVAL;
        return nullptr;
    }
    return ssnchnl_create_fd((int)a, (int)b, (int)c);
}

void msgssn_write_notify(int fd, int state)
{
    rpc_t *t = get_rpc_t_varp();
    for (int i = 0; i < t->ssn_max_pollfd; i++) {
        if (t->ssn_pollfd[i].fd != fd || t->ssn_channels[i] == nullptr) continue;
        if (state == IOABS_STATE_DRAINED)
            t->ssn_pollfd[i].events &= ~POLLOUT;
        else if (state == IOABS_STATE_PENDING)
            t->ssn_pollfd[i].events |= POLLOUT;
        return;
    }
}
