/*
** The TCP client transport: one connection per handle, calls and replies
** framed with record marking, waiting through its own clock of poll
** intervals so that a progress callback can stop a call, and zero words a
** peer writes during a long call dropped before the reply is read.
*/
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/pmap_clnt.h"

#include "liblocal/debug.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/comssl.h"
#include "rpc/lib/rpc_msg.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/rpcport.h"
#include "rpc/lib/xdr_debug.h"
#include "rpc/lib/xdr_rec.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

/* Largest transfer of one system call. */
#define CT_MAX_IO 2147483644

/* Seconds of the "no total time-out" mode. */
#define CT_NO_TIMEOUT_SEC 86400

/* The private state of one TCP handle. */
struct ct_data {
    // ct_writev and ct_readv test this first and fail with EBADF when it is negative; creation
    // starts it at -1 because the 0 calloc leaves would be a valid descriptor.
    int sock;                     /* the socket, -1 after an oversized fragment closed it */
    // Creation sets 1 for a socket it opened and 0 for one passed in; CLSET_FD_CLOSE and
    // CLSET_FD_NCLOSE move the ownership later.
    int closeit;                  /* 1: the handle owns the socket */
    struct timeval total;         /* total time-out */
    // UNSET takes total and poll from the time-out argument of each call, SET keeps what
    // CLSET_TIMEOUT stored, and NONE makes ct_clock_check skip the comparison with total.
    int timeout_mode;             /* CLNTTCP_TIMEOUT_* */
    struct sockaddr_storage peer; /* the server */
    struct rpc_err error;         /* error of the last call */
    // Encoded once at creation and sent in front of each call. Two words are patched in place: the
    // transaction id at offset 0 by ct_next_xid and the program at offset 12 by CLSET_PROG.
    char header[24];              /* encoded call header: xid, CALL, 2, program, version */
    unsigned int hdrlen;          /* its encoded length (20) */
    XDR xdrs;                     /* the record-marking stream */
    // Equals total unless a progress callback brought its own interval, so without a callback one
    // quiet poll uses up the whole time-out.
    struct timeval poll;          /* poll interval */
    clnttcp_progress_fn progress; /* progress callback, or null */
    void *progress_data;          /* its user data */
    // A cache that saves an fcntl call per transfer. The value -1 differs from both wanted states,
    // so the next ct_switch_blocking sets the mode for certain.
    int blocking;                 /* socket state: 1 blocking, 0 not, -1 unknown */
    int watch_input;              /* collect input while writing */
    // These bytes have already left the socket, so ct_readv must deliver them before it reads
    // anything more; otherwise the record stream would lose its place.
    unsigned char pending[4];     /* input read while writing */
    int npending;                 /* bytes of it */
    x_debug_rec stats;            /* XDR statistics of the connection */
    // Once set, a rejected credential no longer leads to authfallback in clnttcp_call;
    // CLSET_REPLY_ACCEPTED can preset or clear it.
    int reply_accepted;           /* a reply was accepted on this handle */
    int encrypt;                  /* the RPCSEC_GSS client asked for encryption */
    // Good for one reply: clnttcp_call clears it as soon as it has acted on it.
    int clear_reply;              /* read the next reply outside encryption */
    int methods;                  /* allowed authentication methods */
    // Advanced by whole poll intervals and by the seconds between interruptions, not by a clock
    // read around each wait. It covers sending and receiving together, since clnttcp_call clears
    // it once per call and not per retry.
    struct timeval elapsed;       /* waited so far in this call */
    time_t last_intr;             /* wall clock of the previous interrupted poll, 0 after a time-out */
};

/* BXR_BLOCKING_RPC: 0 FALSE, 1 TRUE (default), 2 MUST. */
static int ct_blocking_rpc = 1;
static kp_once_t ct_env_once = KP_ONCE_INIT;

// Runs once per process, from the first handle creation; later changes of the variable have no
// effect. A value other than FALSE or MUST, in any letter case, leaves the default 1.
static void ct_env_init(void)
{
    const char *v = getenv("BXR_BLOCKING_RPC");
    ct_blocking_rpc = 1;
    if (v != nullptr) {
        if (strcasecmp(v, "FALSE") == 0)
            ct_blocking_rpc = 0;
        else if (strcasecmp(v, "MUST") == 0)
            ct_blocking_rpc = 2;
    }
    x_debug_init_vars();
}

static const char *family_name(const struct sockaddr *sa)
{
    return sa->sa_family == AF_INET ? "IPv4" : "IPv6";
}

// The length must fit the family: connect, the name lookup and the copy into ct->peer all take it.
// A family other than AF_INET6 is measured as IPv4.
static socklen_t sa_len(const struct sockaddr *sa)
{
    return sa->sa_family == AF_INET6 ? (socklen_t)sizeof(struct sockaddr_in6)
                                     : (socklen_t)sizeof(struct sockaddr_in);
}

static int sa_port(const struct sockaddr *sa)
{
    return sa->sa_family == AF_INET6 ? ntohs(((const struct sockaddr_in6 *)sa)->sin6_port)
                                     : ntohs(((const struct sockaddr_in *)sa)->sin_port);
}

static void sa_setport(struct sockaddr *sa, int port)
{
    if (sa->sa_family == AF_INET6)
        ((struct sockaddr_in6 *)sa)->sin6_port = htons((uint16_t)port);
    else
        ((struct sockaddr_in *)sa)->sin_port = htons((uint16_t)port);
}

// Returns buf so that the call can stand as a message argument; an address that cannot be
// converted gives an empty string.
static const char *numeric_address(const struct sockaddr *sa, char *buf, size_t size)
{
    buf[0] = '\0';
    const void *in = sa->sa_family == AF_INET6 ? (const void *)&((const struct sockaddr_in6 *)sa)->sin6_addr
                                               : (const void *)&((const struct sockaddr_in *)sa)->sin_addr;
    if (inet_ntop(sa->sa_family, in, buf, (socklen_t)size) == nullptr) buf[0] = '\0';
    return buf;
}

// Relies on the GNU strerror_r, which returns the text and may leave buf unused. Callers must
// therefore print the returned pointer and not buf.
static const char *errtext(int e, char *buf, size_t size)
{
    return strerror_r(e, buf, size);
}

// Records the failure in the handle without ending anything; the caller still has to return its
// own failure value. clnttcp_call later reads re_status to tell a transport failure from an
// encoding or decoding one.
static void ct_fail(struct ct_data *ct, enum clnt_stat status, int e)
{
    ct->error.re_status = status;
    ct->error.re_errno = e;
    memcpy(&ct->error.re_peer, &ct->peer, sizeof ct->peer);
}

static int set_blocking(int sock, int on)
{
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0) return -1;
    // The other file status flags are read first and written back unchanged.
    flags = on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(sock, F_SETFL, flags);
}

/* Whether transfers go through a blocking socket now. */
static int ct_wants_blocking(const struct ct_data *ct)
{
    // On a blocking socket the system call does the waiting, so ct_wait with its time-out and
    // callback clock is normally not reached. MUST and enabled statistics choose that whatever the
    // time-out mode.
    if (ct_blocking_rpc == 2 || ct->stats.enabled) return 1;
    // With neither a time-out nor a callback nothing needs the clock, so blocking is the simpler
    // choice. The exception is FALSE together with watch_input, where ct_wait has to run to
    // collect input during a write.
    if (ct->timeout_mode == CLNTTCP_TIMEOUT_NONE && ct->progress == nullptr)
        return !(ct_blocking_rpc == 0 && ct->watch_input);
    return 0;
}

// The state is recorded only when fcntl succeeded, so after a failure the next transfer tries
// again.
static void ct_switch_blocking(struct ct_data *ct, int want)
{
    if (ct->blocking != want && set_blocking(ct->sock, want) == 0) ct->blocking = want;
}

/* The progress callback with elapsed (may be null); 1 when it stopped the call (status 28 set). */
static int ct_progress(struct ct_data *ct, struct timeval *elapsed)
{
    // The callback returns 0 to go on and anything else to stop. It gets a zero time at the start
    // of a transfer, the time waited so far after a quiet or interrupted poll, and null at the end
    // of a transfer.
    if (ct->progress == nullptr || ct->progress(elapsed, ct->progress_data) == 0) return 0;
    ct_fail(ct, RPC_CALLBACK_CANCEL, 0);
    return 1;
}

/* The poll interval in milliseconds; a zero interval still waits 1 ms so that the clock moves. */
static int ct_poll_ms(const struct ct_data *ct)
{
    // An interval of 2 s and 500000 us gives 2500; one of 250 us gives 0, which is raised to 1.
    long ms = ct->poll.tv_sec * 1000 + ct->poll.tv_usec / 1000;
    if (ms <= 0) ms = 1;
    // poll takes an int, and a longer interval would turn negative there and wait without end.
    return ms > 0x7fffffff ? 0x7fffffff : (int)ms;
}

// Adds the nominal interval after a poll that ran out.
static void ct_add_poll(struct ct_data *ct)
{
    struct timeval step = ct->poll;
    // Same floor as in ct_poll_ms: a poll of 1 ms must add 1000 us, or a zero interval would never
    // reach the time-out.
    if (step.tv_sec <= 0 && step.tv_usec < 1000) step.tv_usec = 1000;
    ct->elapsed.tv_sec += step.tv_sec;
    ct->elapsed.tv_usec += step.tv_usec;
    // Keeps the microseconds below one million, which the comparison in ct_clock_check needs: 0.7
    // s plus 0.7 s becomes 1 s and 400000 us.
    while (ct->elapsed.tv_usec > 999999) {
        ct->elapsed.tv_sec++;
        ct->elapsed.tv_usec -= 1000000;
    }
}

/*
** After a poll that timed out or was interrupted: the time-out and the
** progress callback. 1 when the call ends (status set).
*/
static int ct_clock_check(struct ct_data *ct)
{
    // Reaching the total exactly already counts. With a total and poll interval of 25 s, the first
    // quiet poll brings elapsed to 25 s and ends the call.
    if (ct->timeout_mode != CLNTTCP_TIMEOUT_NONE &&
        (ct->elapsed.tv_sec > ct->total.tv_sec ||
         (ct->elapsed.tv_sec == ct->total.tv_sec && ct->elapsed.tv_usec >= ct->total.tv_usec))) {
        ct_fail(ct, RPC_TIMEDOUT, 0);
        return 1;
    }
    return ct_progress(ct, &ct->elapsed);
}

/* Collects input that arrives while a call is being written; -1 when the peer is gone. */
static int ct_collect_input(struct ct_data *ct)
{
    // Reads up to one word. Four zero bytes are dropped and collecting starts over; any other full
    // word stays and ends the loop. A partial word stays too, so the next collection or ct_readv
    // continues at the right byte.
    while (ct->npending < 4) {
        // MSG_DONTWAIT keeps this from blocking whatever mode the socket is in; the writer still
        // has its own data to send.
        ssize_t n = recv(ct->sock, ct->pending + ct->npending, (size_t)(4 - ct->npending), MSG_DONTWAIT);
        if (n == 0) return -1;
        // No more input for now is a normal end, with the bytes so far kept in pending.
        if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
        ct->npending += (int)n;
        if (ct->npending == 4 && memcmp(ct->pending, "\0\0\0\0", 4) == 0) ct->npending = 0;
    }
    return 0;
}

/*
** Waits until the socket can be written (writing 1) or read. 0 to try the
** transfer again, -1 when the call ends (status set).
*/
static int ct_wait(struct ct_data *ct, int writing)
{
    // Each pass waits for at most one poll interval. The passes end with the socket ready, an
    // error, the time-out, or a stop by the callback.
    for (;;) {
        struct pollfd pfd;
        pfd.fd = ct->sock;
        pfd.events = writing ? POLLOUT : POLLIN;
        pfd.revents = 0;
        // Once pending is full, POLLIN must not be asked for: the unread input would make poll
        // return at once each time, and the loop would spin until the socket became writable.
        int watching = writing && ct->watch_input && ct->npending < 4;
        if (watching) pfd.events |= POLLIN;
        int r = poll(&pfd, 1, ct_poll_ms(ct));
        if (r > 0) {
            if (pfd.revents & POLLNVAL) {
                ct_fail(ct, writing ? RPC_CANTSEND : RPC_CANTRECV, 104);
                return -1;
            }
            if (watching && (pfd.revents & POLLIN)) {
                if (ct_collect_input(ct) < 0) {
                    ct_fail(ct, RPC_CANTSEND, 104);
                    return -1;
                }
                // Input alone does not make the socket writable, so the wait goes on; no interval
                // ran out, and elapsed stays as it is.
                if (!(pfd.revents & POLLOUT)) continue;
            }
            if (pfd.revents & (POLLERR | POLLHUP)) {
                /* A reader still gets the bytes that came before the hang-up. */
                if (!writing && (pfd.revents & POLLIN)) return 0;
                ct_fail(ct, writing ? RPC_CANTSEND : RPC_CANTRECV, 104);
                return -1;
            }
            return 0;
        }
        if (r == 0) {
            ct_add_poll(ct);
            // The whole interval has just been added, so the time since an earlier interruption
            // must not be counted a second time.
            ct->last_intr = 0;
        } else if (errno == EINTR) {
            // An interrupted poll starts its full interval again, so frequent signals could keep
            // elapsed at zero. The wall clock between successive interruptions is added instead,
            // in whole seconds: interruptions at 100, 100 and 103 add 0, 0 and 3.
            time_t now = time(nullptr);
            if (ct->last_intr != 0 && now > ct->last_intr) ct->elapsed.tv_sec += now - ct->last_intr;
            ct->last_intr = now;
        } else {
            // Saved at once, because the debug output below may change errno.
            int e = errno;
            if (writing && KP_DEBUG_ON(1)) {
                char t[128];
                debugprintf("%s:%d Failed to select on sockets: %s \n", __FILE__, __LINE__,
                            errtext(e, t, sizeof t));
            }
            ct_fail(ct, writing ? RPC_CANTSEND : RPC_CANTRECV, e);
            return -1;
        }
        if (ct_clock_check(ct)) return -1;
    }
}

// The stream's write callback: it sends both buffers completely and returns their joint length, or
// returns -1 with the status set. A short write is carried on here and is not shown to the stream.
static int ct_writev(void *handle, const char *buf1, int len1, const char *buf2, int len2)
{
    struct ct_data *ct = (struct ct_data *)handle;
    if (ct->sock < 0) {
        ct_fail(ct, RPC_CANTSEND, EBADF);
        return -1;
    }
    // Decided anew for each transfer, since the time-out mode, the callback and the statistics can
    // change between calls through clnttcp_control.
    int want = ct_wants_blocking(ct);
    ct_switch_blocking(ct, want);
    struct timeval zero = {0, 0};
    if (ct_progress(ct, &zero)) return -1;
    const char *p[2] = {buf1, buf2};
    // A negative length or a null second buffer counts as empty, so the loops below need no
    // further checks.
    size_t left[2] = {(size_t)(len1 > 0 ? len1 : 0), (size_t)(buf2 != nullptr && len2 > 0 ? len2 : 0)};
    size_t total = left[0] + left[1];
    while (left[0] + left[1] > 0) {
        struct iovec iov[2];
        int n = 0;
        // The limit holds for both pieces together: with 2147483000 and 1000 bytes left, the
        // second piece gets 644 in this round.
        size_t room = CT_MAX_IO;
        for (int i = 0; i < 2 && room > 0; i++) {
            if (left[i] == 0) continue;
            iov[n].iov_base = (void *)p[i];
            iov[n].iov_len = left[i] < room ? left[i] : room;
            room -= iov[n].iov_len;
            n++;
        }
        ssize_t w = writev(ct->sock, iov, n);
        if (w >= 0) {
            if (ct->stats.enabled) {
                // The statistics must see the bytes before p moves on, because they are read from
                // the old start of each piece.
                size_t k = (size_t)w;
                for (int i = 0; i < 2 && k > 0; i++) {
                    size_t m = left[i] < k ? left[i] : k;
                    x_debug_stats(&ct->stats, &ct->stats.sent, p[i], m);
                    k -= m;
                }
            }
            // The written count is spread over the pieces in order. With 10 and 100 bytes left and
            // 30 written, the first is done and the second has 80 left.
            size_t k = (size_t)w;
            for (int i = 0; i < 2; i++) {
                size_t m = left[i] < k ? left[i] : k;
                p[i] += m;
                left[i] -= m;
                k -= m;
            }
            continue;
        }
        int e = errno;
        if (KP_DEBUG_ON(1)) {
            char a[INET6_ADDRSTRLEN], t[128];
            debugprintf("%s:%d Failed to write to socket %d; peer = %s:[%d], errno = %s\n", __FILE__,
                        __LINE__, ct->sock, numeric_address((struct sockaddr *)&ct->peer, a, sizeof a),
                        sa_port((struct sockaddr *)&ct->peer), errtext(e, t, sizeof t));
        }
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK || e == ENOMEM || e == EINPROGRESS) {
            // Blocking was wanted and yet the socket would not wait, so the recorded state may not
            // match the real one. Forgetting it forces a new fcntl before the retry.
            if (want) {
                ct->blocking = -1;
                ct_switch_blocking(ct, 1);
                continue;
            }
            if (ct->stats.enabled) ct->stats.sent.nblock++;
            if (ct_wait(ct, 1) < 0) return -1;
            continue;
        }
        ct_fail(ct, RPC_CANTSEND, e);
        return -1;
    }
    // The callback can still stop the call here, after all bytes have gone out; the caller then
    // sees a failure although the peer may have the data.
    if (ct_progress(ct, nullptr)) return -1;
    return (int)total;
}

// The stream's read callback: it returns as soon as it has some bytes, which may be fewer than the
// buffers hold, or -1 with the status set. Collected input comes first, then one successful
// receive.
static int ct_readv(void *handle, char *buf1, int len1, char *buf2, int len2)
{
    struct ct_data *ct = (struct ct_data *)handle;
    if (ct->sock < 0) {
        ct_fail(ct, RPC_CANTRECV, EBADF);
        return -1;
    }
    int want = ct_wants_blocking(ct);
    ct_switch_blocking(ct, want);
    struct timeval zero = {0, 0};
    if (ct_progress(ct, &zero)) return -1;
    char *p[2] = {buf1, buf2};
    size_t room[2] = {(size_t)(len1 > 0 ? len1 : 0), (size_t)(buf2 != nullptr && len2 > 0 ? len2 : 0)};
    size_t delivered = 0;
    /* Input collected while writing comes first, oldest byte first. */
    while (ct->npending > 0 && room[0] + room[1] > 0) {
        // The first buffer is filled before the second, the order in which recvmsg fills its
        // pieces too.
        int i = room[0] > 0 ? 0 : 1;
        *p[i]++ = (char)ct->pending[0];
        room[i]--;
        memmove(ct->pending, ct->pending + 1, (size_t)--ct->npending);
        delivered++;
    }
    // Pending bytes filled the buffers, so the socket is not touched; a receive without room would
    // return 0 and look like a closed connection.
    if (room[0] + room[1] == 0) {
        if (ct_progress(ct, nullptr)) return -1;
        return (int)delivered;
    }
    for (;;) {
        struct iovec iov[2];
        int n = 0;
        for (int i = 0; i < 2; i++) {
            if (room[i] == 0) continue;
            iov[n].iov_base = p[i];
            iov[n].iov_len = room[i] < CT_MAX_IO ? room[i] : CT_MAX_IO;
            n++;
        }
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = iov;
        mh.msg_iovlen = (size_t)n;
        /* With pending bytes delivered, take only what is there already. */
        ssize_t r = recvmsg(ct->sock, &mh, delivered > 0 ? MSG_DONTWAIT : 0);
        if (r > 0) {
            if (ct->stats.enabled) {
                size_t k = (size_t)r;
                // Walks iov rather than the two buffers, because empty ones were left out and n
                // may be 1.
                for (int i = 0; i < n && k > 0; i++) {
                    size_t m = iov[i].iov_len < k ? iov[i].iov_len : k;
                    x_debug_stats(&ct->stats, &ct->stats.rcvd, iov[i].iov_base, m);
                    k -= m;
                }
            }
            if (ct_progress(ct, nullptr)) return -1;
            return (int)(delivered + (size_t)r);
        }
        // Room was offered, so 0 means that the peer has closed its side. A reader still expects
        // data here, and that makes it a failure.
        if (r == 0) {
            ct_fail(ct, RPC_CANTRECV, 104);
            return -1;
        }
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK || e == ENOMEM || e == EINPROGRESS) {
            // Nothing has followed the pending bytes yet. Waiting for more could hold back bytes
            // that already complete what the reader needs.
            if (delivered > 0) {
                if (ct_progress(ct, nullptr)) return -1;
                return (int)delivered;
            }
            if (ct->stats.enabled) ct->stats.rcvd.nblock++;
            // Returns once there is something to read, or fails when the time-out, the callback or
            // an error ends the call.
            if (ct_wait(ct, 0) < 0) return -1;
            continue;
        }
        ct_fail(ct, RPC_CANTRECV, e);
        return -1;
    }
}

/* The oversized-fragment hook of request 69: the connection cannot be trusted any more. */
static void ct_oversized(void *arg, unsigned long len)
{
    // Given to x_debug_setup along with the handle, which comes back as arg.
    struct ct_data *ct = (struct ct_data *)arg;
    if (Debug >= 0) debugprintf("pid %u frag size %lu, closing connection\n", (unsigned int)getpid(), len);
    if (ct->sock >= 0) close(ct->sock);
    // With -1 here later transfers fail at their first test, and clnttcp_destroy does not close a
    // number that may by then belong to another file.
    ct->sock = -1;
    ct_fail(ct, RPC_CANTRECV, 27);
}

/* ---- the operations ---- */

static uint32_t get_be32(const char *p)
{
    // Through unsigned char, because a plain char of 0x80 or more could be sign-extended and spoil
    // the higher bytes.
    const unsigned char *u = (const unsigned char *)p;
    return ((uint32_t)u[0] << 24) | ((uint32_t)u[1] << 16) | ((uint32_t)u[2] << 8) | u[3];
}

static void put_be32(char *p, uint32_t v)
{
    unsigned char *u = (unsigned char *)p;
    u[0] = (unsigned char)(v >> 24);
    u[1] = (unsigned char)(v >> 16);
    u[2] = (unsigned char)(v >> 8);
    u[3] = (unsigned char)v;
}

/*
** Frees the verifier body that decoding allocated (malloc). Only an accepted
** reply has one: in a denied reply the same bytes hold the reject detail.
*/
static void ct_free_verf(struct rpc_msg *reply)
{
    // Called on each way out after a reply was decoded, and before reply is cleared for the next
    // one, which would lose the pointer.
    if (reply->rm_reply.rp_stat != MSG_ACCEPTED) return;
    free(reply->acpted_rply.ar_verf.oa_base);
    reply->acpted_rply.ar_verf.oa_base = nullptr;
}

/* Moves the transaction id: the header word as a little-endian integer, less one. */
static uint32_t ct_next_xid(struct ct_data *ct)
{
    // Working byte by byte gives the same sequence on any host. Header bytes 00 01 00 00 read as
    // 256, become 255 and are stored as ff 00 00 00; zero wraps to ff ff ff ff.
    unsigned char *u = (unsigned char *)ct->header;
    uint32_t le = (uint32_t)u[0] | ((uint32_t)u[1] << 8) | ((uint32_t)u[2] << 16) | ((uint32_t)u[3] << 24);
    le--;
    u[0] = (unsigned char)le;
    u[1] = (unsigned char)(le >> 8);
    u[2] = (unsigned char)(le >> 16);
    u[3] = (unsigned char)(le >> 24);
    // The reply decoder yields the id in network order, so the value to compare with must be read
    // that way: 0xff000000 in the example above.
    return get_be32(ct->header);
}

// Sends one call and waits for its reply, with the whole exchange repeated after a credential
// fallback or refresh. The status is returned and also kept in ct->error for clnttcp_geterr.
// Handle, stream and error record are shared by all calls, so two calls must not run on one handle
// at once.
static enum clnt_stat clnttcp_call(CLIENT *clnt, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres,
                                   void *res, struct timeval timeout)
{
    struct ct_data *ct = (struct ct_data *)clnt->cl_private;
    XDR *xdrs = &ct->xdrs;
    if (clnt->cl_auth == nullptr) {
        ct->error.re_status = RPC_AUTHERROR;
        ct->error.re_why = AUTH_FAILED;
        return RPC_AUTHERROR;
    }
    svc_time_reset();
    // Without a time-out set on the handle, the argument is both the limit and the poll interval.
    if (ct->timeout_mode == CLNTTCP_TIMEOUT_UNSET) {
        ct->total = timeout;
        ct->poll = timeout;
    }
    // A zero time-out argument asks for no reply, even when the handle has its own time-out. With
    // a null result routine the record may also stay in the stream's buffer and the answer is
    // RPC_SUCCESS; with one given the record is sent now and the answer is RPC_TIMEDOUT.
    int one_way = timeout.tv_sec == 0 && timeout.tv_usec == 0;
    int shipnow = !one_way || xres != nullptr;
    ct->elapsed.tv_sec = ct->elapsed.tv_usec = 0;
    ct->last_intr = 0;
    // An expired credential is renewed before anything is encoded, so a failure here leaves the
    // stream untouched.
    if (AUTH_EXPIRED(clnt->cl_auth, one_way) && !AUTH_REFRESH(clnt->cl_auth)) {
        ct->error.re_status = RPC_AUTHERROR;
        ct->error.re_why = AUTH_FAILED;
        return RPC_AUTHERROR;
    }
    // Allows two repeats through a refresh: the counter goes 2, 1, 0, and a third failure is
    // returned. A repeat through authfallback does not use it up.
    int refreshes = 2;
    for (;;) {
        // Cleared for each pass, so that any other value found later was set during this pass, for
        // instance by ct_writev or ct_readv.
        ct->error.re_status = RPC_SUCCESS;
        memset(&ct->error.re_peer, 0, sizeof ct->error.re_peer);
        // A new id for each pass, so a late answer to the previous attempt is not taken for the
        // answer to this one.
        uint32_t xid = ct_next_xid(ct);
        xdrs->x_op = XDR_ENCODE;
        uint32_t p = proc;
        // The order is the wire format of a call: the 20 header bytes, the procedure, the
        // credential and verifier, then the arguments. AUTH_MARSHALL also gets the header and the
        // procedure, so the changes to the header must be finished before it.
        if (!xdr_putbytes(xdrs, ct->header, ct->hdrlen) || !__krzm_xdr_u_int(xdrs, &p) ||
            !AUTH_MARSHALL(clnt->cl_auth, xdrs, ct->header, ct->hdrlen, proc, xid) ||
            (xargs != nullptr && !xargs(xdrs, args))) {
            // A full buffer can be sent during encoding, so a transport failure may already be
            // recorded and is kept. The broken record is then closed, or its bytes would stand in
            // front of the next call.
            if (ct->error.re_status == RPC_SUCCESS) ct->error.re_status = RPC_CANTENCODEARGS;
            (void)__krzm_xdrrec_endofrecord(xdrs, 1);
            return ct->error.re_status;
        }
        if (!__krzm_xdrrec_endofrecord(xdrs, shipnow)) {
            // A stop by the callback keeps its own status; other send failures, a time-out while
            // sending included, are reported as RPC_CANTSEND.
            if (ct->error.re_status == RPC_CALLBACK_CANCEL) return RPC_CALLBACK_CANCEL;
            ct->error.re_status = RPC_CANTSEND;
            memcpy(&ct->error.re_peer, &ct->peer, sizeof ct->peer);
            return RPC_CANTSEND;
        }
        if (!shipnow) return RPC_SUCCESS;
        if (one_way) {
            ct->error.re_status = RPC_TIMEDOUT;
            return RPC_TIMEDOUT;
        }

        xdrrec_crypt saved;
        int cleared = 0;
        // The old encryption state goes into saved and must come back on each way out of this
        // pass, before a repeat as well as at the out label. cleared tells whether there is
        // something to restore.
        if (ct->clear_reply && ct->encrypt) cleared = xdr_control(xdrs, XDRREC_CTL_CRYPT_OFF, &saved) ? 1 : 0;
        ct->clear_reply = 0;

        struct rpc_msg reply;
        enum clnt_stat status;
        xdrs->x_op = XDR_DECODE;
        // Reads records until one carries this call's id. Replies to earlier calls that had timed
        // out can still arrive first and are passed over.
        for (;;) {
            memset(&reply, 0, sizeof reply);
            // Results are not decoded together with the reply header; xres reads them from the
            // stream further down, after the verifier has been validated.
            reply.acpted_rply.ar_verf.oa_base = nullptr;
            reply.acpted_rply.ar_results.where = nullptr;
            reply.acpted_rply.ar_results.proc = nullptr;
            if (!__krzm_xdrrec_skiprecord(xdrs, 1)) {
                // ct_readv normally left the exact cause, such as a time-out; RPC_CANTRECV stands
                // in when none was recorded.
                status = ct->error.re_status != RPC_SUCCESS ? ct->error.re_status : RPC_CANTRECV;
                ct->error.re_status = status;
                goto out;
            }
            if (!__krzm_xdr_replymsg(xdrs, &reply)) {
                ct_free_verf(&reply);
                // With a transport failure recorded the call ends. Without one only this record
                // was malformed, and the next is tried.
                if (ct->error.re_status != RPC_SUCCESS) {
                    status = ct->error.re_status;
                    goto out;
                }
                continue;
            }
            if (reply.rm_xid == xid) break;
            ct_free_verf(&reply);
        }
        __krzm_seterr_reply(&reply, &ct->error);
        status = ct->error.re_status;
        if (status == RPC_SUCCESS) {
            // Checked before the results are decoded, so a reply with a bad verifier writes
            // nothing into res.
            if (!AUTH_VALIDATE(clnt->cl_auth, &reply.acpted_rply.ar_verf)) {
                ct->error.re_status = status = RPC_AUTHERROR;
                ct->error.re_why = AUTH_INVALIDRESP;
            } else {
                ct->reply_accepted = 1;
                if (xres != nullptr && !xres(xdrs, res)) {
                    ct->error.re_status = status = RPC_CANTDECODERES;
                    /* What the results' decoding allocated before it failed. */
                    xdrs->x_op = XDR_FREE;
                    (void)xres(xdrs, res);
                    // The stream is kept between calls, so the free operation must not stay set on
                    // it.
                    xdrs->x_op = XDR_DECODE;
                }
            }
            ct_free_verf(&reply);
            goto out;
        }
        ct_free_verf(&reply);
        // The repeated call must go out encrypted again; clearing the flag keeps the state from
        // being restored a second time at the out label.
        if (cleared) {
            (void)xdr_control(xdrs, XDRREC_CTL_CRYPT_ON, &saved);
            cleared = 0;
        }
        // Another method is tried only while this handle has had no accepted reply, because an
        // accepted one shows that the method in use works.
        if (ct->error.re_why == AUTH_REJECTEDCRED && !ct->reply_accepted && authfallback(clnt)) continue;
        // Any other unsuccessful reply comes here too, so whether the call is repeated depends on
        // the refresh succeeding.
        if (refreshes-- > 0 && AUTH_REFRESH(clnt->cl_auth)) continue;
    out:
        if (cleared) (void)xdr_control(xdrs, XDRREC_CTL_CRYPT_ON, &saved);
        return status;
    }
}

static void clnttcp_abort(CLIENT *) {}

static void clnttcp_geterr(CLIENT *clnt, struct rpc_err *error)
{
    *error = ((struct ct_data *)clnt->cl_private)->error;
}

// Releases what decoding allocated inside res by running the same routine with the free operation.
// It borrows the connection's stream and must put the old operation back, or the next use would
// free instead of transfer.
static bool_t clnttcp_freeres(CLIENT *clnt, xdrproc_t xres, void *res)
{
    struct ct_data *ct = (struct ct_data *)clnt->cl_private;
    XDR *xdrs = &ct->xdrs;
    enum xdr_op op = xdrs->x_op;
    xdrs->x_op = XDR_FREE;
    bool_t ok = xres(xdrs, res);
    xdrs->x_op = op;
    return ok;
}

// arg must point to an int; the result is 1 when the option was read and 0 for a null arg or a
// failure.
static int sockopt_get(int sock, int opt, void *arg)
{
    if (arg == nullptr) return 0;
    socklen_t len = sizeof(int);
    return getsockopt(sock, SOL_SOCKET, opt, arg, &len) == 0;
}

// The meaning of arg depends on the request: a pointer to a value, a size carried in the pointer
// itself, or a flag where null means off. An unknown request, or a null where a pointer is needed,
// returns 0.
static bool_t clnttcp_control(CLIENT *clnt, int request, void *arg)
{
    struct ct_data *ct = (struct ct_data *)clnt->cl_private;
    char t[128];
    switch (request) {
    case CLSET_TIMEOUT:
        if (arg == nullptr) {
            ct->timeout_mode = CLNTTCP_TIMEOUT_NONE;
            // ct_clock_check ignores total in this mode, but without a callback the value still
            // serves as the poll interval.
            ct->total.tv_sec = CT_NO_TIMEOUT_SEC;
            ct->total.tv_usec = 0;
        } else {
            ct->timeout_mode = CLNTTCP_TIMEOUT_SET;
            ct->total = *(struct timeval *)arg;
        }
        // A callback keeps the interval it was installed with; otherwise the interval follows the
        // new total.
        if (ct->progress == nullptr) ct->poll = ct->total;
        return 1;
    case CLGET_TIMEOUT:
        if (arg == nullptr) return 0;
        *(struct timeval *)arg = ct->total;
        return 1;
    case CLGET_SERVER_ADDR:
        if (arg == nullptr) return 0;
        // Copies a whole sockaddr_storage, so the caller's buffer must be that large even for an
        // IPv4 server.
        memcpy(arg, &ct->peer, sizeof ct->peer);
        return 1;
    case CLGET_FD:
        if (arg == nullptr) return 0;
        *(int *)arg = ct->sock;
        return 1;
    case CLSET_FD_CLOSE:
        ct->closeit = 1;
        return 1;
    case CLSET_FD_NCLOSE:
        ct->closeit = 0;
        return 1;
    case CLGET_PROG:
        // The header words are id at 0, direction at 4, RPC version at 8, program at 12 and
        // program version at 16.
        if (arg == nullptr) return 0;
        *(uint32_t *)arg = get_be32(ct->header + 12);
        return 1;
    case CLSET_PROG:
        if (arg == nullptr) return 0;
        put_be32(ct->header + 12, *(uint32_t *)arg);
        return 1;
    case CLGET_RCVBUF:
        return sockopt_get(ct->sock, SO_RCVBUF, arg);
    case CLGET_SNDBUF:
        return sockopt_get(ct->sock, SO_SNDBUF, arg);
    case CLSET_RCVBUF:
    case CLSET_SNDBUF: {
        // The size itself travels in the pointer, so arg must not be an address here.
        int size = (int)(intptr_t)arg;
        int opt = request == CLSET_RCVBUF ? SO_RCVBUF : SO_SNDBUF;
        if (setsockopt(ct->sock, SOL_SOCKET, opt, &size, sizeof size) != 0) {
            if (KP_DEBUG_ON(1))
                debugprintf(request == CLSET_RCVBUF ? "Failed to set socket receive buffer size to %d: %s\n"
                                                    : "Failed to set socket send buffer size to %d: %s\n",
                            size, errtext(errno, t, sizeof t));
            return 0;
        }
        return 1;
    }
    case CLSET_PROGRESS:
        if (arg == nullptr) {
            ct->progress = nullptr;
            ct->progress_data = nullptr;
            ct->poll = ct->total;
        } else {
            // The structure is copied and may go away after this request, but the user data it
            // points to must live as long as the callback is set.
            const struct clnttcp_progress *pg = (const struct clnttcp_progress *)arg;
            ct->poll.tv_sec = pg->poll_sec;
            ct->poll.tv_usec = pg->poll_usec;
            ct->progress = pg->callback;
            ct->progress_data = pg->userdata;
        }
        return 1;
    case CLGET_PROGRESS: {
        if (arg == nullptr) return 0;
        struct clnttcp_progress *pg = (struct clnttcp_progress *)arg;
        pg->poll_sec = ct->poll.tv_sec;
        pg->poll_usec = ct->poll.tv_usec;
        pg->callback = ct->progress;
        pg->userdata = ct->progress_data;
        return 1;
    }
    case CLSET_WATCH_INPUT:
        ct->watch_input = arg != nullptr;
        return 1;
    case CLSET_REPLY_ACCEPTED:
        ct->reply_accepted = arg != nullptr;
        return 1;
    case CLSET_NODELAY: {
        int on = arg != nullptr;
        return setsockopt(ct->sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    }
    case CLGET_REPLY_ACCEPTED:
        if (arg == nullptr) return 0;
        *(int *)arg = ct->reply_accepted;
        return 1;
    case CLGET_XDRS:
        if (arg == nullptr) return 0;
        *(XDR **)arg = &ct->xdrs;
        return 1;
    case CLSET_CLEAR_REPLY:
        // On a handle without encryption the request is accepted and has no effect.
        if (arg != nullptr && ct->encrypt) ct->clear_reply = 1;
        return 1;
    case CLSET_ENCRYPT:
        // Can be switched on but not off: a null arg changes nothing and still returns 1.
        if (arg != nullptr) ct->encrypt = 1;
        return 1;
    case CLGET_ENCRYPT:
        if (arg == nullptr) return 0;
        *(int *)arg = ct->encrypt;
        return 1;
    case CLGET_AUTH_METHODS:
        if (arg == nullptr) return 0;
        *(int *)arg = ct->methods;
        return 1;
    case CLSET_AUTH_METHODS:
        if (arg == nullptr) return 0;
        ct->methods = *(int *)arg;
        return 1;
    case CLGET_TIMEOUT_MODE:
        if (arg == nullptr) return 0;
        *(int *)arg = ct->timeout_mode;
        return 1;
    case CLSET_TIMEOUT_MODE:
        if (arg == nullptr) return 0;
        // Changes the mode alone. total and poll keep their values, unlike with CLSET_TIMEOUT.
        ct->timeout_mode = *(int *)arg;
        return 1;
    case CLSET_NOFRAG:
        if (arg == nullptr) return 0;
        xdrrec_set_nofrag(&ct->xdrs, *(int *)arg);
        return 1;
    // A null arg closes the statistics, anything else is passed on as a string. While they are
    // enabled, ct_wants_blocking chooses a blocking socket.
    case CLSET_XDR_STATS:
        if (arg == nullptr)
            x_debug_close(&ct->stats, &ct->xdrs, 1);
        else
            x_debug_setup(&ct->stats, &ct->xdrs, ct->sock, (const char *)arg, ct_oversized, ct);
        return 1;
    default:
        return 0;
    }
}

static void clnttcp_destroy(CLIENT *clnt)
{
    struct ct_data *ct = (struct ct_data *)clnt->cl_private;
    // Must come before xdr_destroy, because it still works on the stream.
    x_debug_close(&ct->stats, &ct->xdrs, 0);
    if (ct->closeit && ct->sock >= 0) {
        // The non-blocking flag belongs to the open file, not to the descriptor, so a duplicate
        // held elsewhere would go on seeing it after the close.
        if (ct->blocking != 1) set_blocking(ct->sock, 1);
        close(ct->sock);
    }
    xdr_destroy(&ct->xdrs);
    // The authentication object in cl_auth is not released here; whoever owns it must do that.
    free(ct);
    free(clnt);
}

// Filled by position: the order must follow the members of struct clnt_ops.
static const struct clnt_ops clnttcp_ops = {clnttcp_call,    clnttcp_abort,   clnttcp_geterr,
                                            clnttcp_freeres, clnttcp_destroy, clnttcp_control};

/* ---- creation ---- */

/* The failure end of creation: status 12 with e, everything the creation made released. */
static CLIENT *ct_create_failed(CLIENT *clnt, struct ct_data *ct, int e)
{
    struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
    ce->cf_stat = RPC_SYSTEMERROR;
    ce->cf_error.re_status = RPC_SYSTEMERROR;
    ce->cf_error.re_errno = e;
    char t[128];
    if (KP_DEBUG_ON(1))
        debugprintf("%s:%d Encountered a system error when creating TCP client handle: %s\n", __FILE__,
                    __LINE__, errtext(e, t, sizeof t));
    // Closes only what creation opened, so a socket passed in by the caller stays open. Both
    // pointers may be null, since either allocation can have failed.
    if (ct != nullptr && ct->closeit && ct->sock >= 0) close(ct->sock);
    free(ct);
    free(clnt);
    return nullptr;
}

/* The messages of a refused or failed connect. */
static void ct_report_connect(const struct sockaddr *peer, int e)
{
    char t[128], a[INET6_ADDRSTRLEN], host[NI_MAXHOST];
    int port = sa_port(peer);
    numeric_address(peer, a, sizeof a);
    msg_print(172087, e + 25000, MSG_DEST_STDERR, "RPC client handle: %s.", STX_KIND_ERRTEXT,
              errtext(e, t, sizeof t));
    // NI_NAMEREQD makes the lookup fail for an address without a name instead of returning the
    // digits, and that failure selects the shorter message.
    int r = kp_getnameinfo(peer, sa_len(peer), host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (r != 0) {
        msg_print(0, r + 13000, MSG_DEST_STDOUT, "The host address '%s' is unknown.\n", STX_KIND_ADDRESS, a);
        msg_print(172088, e + 25000, MSG_DEST_STDERR,
                  "Unable to create the connection to host '%s' at port number %d.\n", STX_KIND_ADDRESS, a,
                  STX_KIND_INT, inttostr(port));
    } else {
        char svcbuf[8];
        const char *service =
            pmap_port_getservice(host, port, svcbuf);
        msg_print(
            172089, e + 25000, MSG_DEST_STDERR,
            "Unable to create the connection with '%s' to host '%s' with address '%s' at port number %d.\n",
            STX_KIND_TEXT, service, STX_KIND_HOST, host, STX_KIND_ADDRESS, a, STX_KIND_INT, inttostr(port));
    }
    print_rpc_failure_info(e, a);
}

/* Set while the thread tries one of several addresses of a host; see clnttcp_more_addresses. */
static __thread int ct_more_addresses;
// Set when a connect was refused while more addresses were to be tried; per thread, so that
// parallel creations do not mix up their results.
static __thread int ct_refused;

int clnttcp_more_addresses(int on)
{
    // Returns whether a refusal was noted since the previous call and clears the note. Called with
    // 1 before the attempts and with 0 after them, the second call tells whether any was refused.
    int refused = ct_refused;
    ct_more_addresses = on;
    ct_refused = 0;
    return refused;
}

/* Connects ct->sock; 0, or -1 with errno for the caller's retry rules. */
static int ct_connect(struct ct_data *ct)
{
    const struct sockaddr *peer = (const struct sockaddr *)&ct->peer;
    for (;;) {
        if (connect(ct->sock, peer, sa_len(peer)) == 0) return 0;
        int e = errno;
        // A failure is not yet final while other addresses remain, so it goes to the debug output
        // instead of to the user.
        if (!ct_more_addresses) {
            ct_report_connect(peer, e);
        } else if (KP_DEBUG_ON(2)) {
            char t[128], a[INET6_ADDRSTRLEN];
            numeric_address(peer, a, sizeof a);
            debugprintf("Connection to %s port %d failed (%s); the host's next address is tried\n", a,
                        sa_port(peer), errtext(e, t, sizeof t));
        }
        // An interrupted connect goes on in the background. The repeated call then reports either
        // that the socket is connected, which is success, or that the attempt is still under way.
        if (e == EINTR) continue;
        if (e == EISCONN) return 0;
        if (e == EALREADY) {
            // Waits up to 10 seconds for the socket to become writable.
            struct pollfd pfd = {ct->sock, POLLOUT, 0};
            if (poll(&pfd, 1, 10000) > 0) return 0;
            // poll returning 0 leaves no errno, so the cause is set again for the caller; the
            // reporting above may have changed it as well.
            errno = EALREADY;
            return -1;
        }
        errno = e;
        return -1;
    }
}

// Builds a handle in this order: memory, server port, socket, allowed methods, call header,
// stream. Any failure releases what exists so far and returns null. Besides the handle, the caller
// gets the port filled into address and a new socket's descriptor in *sockp.
CLIENT *__krzm_clnttcp_create(struct sockaddr *address, uint32_t program, uint32_t version, int *sockp,
                              unsigned int sendsz, unsigned int recvsz)
{
    rpc_p *pb = get_rpc_p_varp();
    svc_time_reset();
    kp_once(&ct_env_once, ct_env_init);
    if (KP_DEBUG_ON(9))
        debugprintf("Creating TCP/%s RPC client handle prog %lu vers %lu\n", family_name(address),
                    (unsigned long)program, (unsigned long)version);
    CLIENT *clnt = (CLIENT *)calloc(1, sizeof *clnt);
    struct ct_data *ct = (struct ct_data *)calloc(1, sizeof *ct);
    if (clnt == nullptr || ct == nullptr) return ct_create_failed(clnt, ct, errno != 0 ? errno : ENOMEM);
    ct->sock = -1;
    x_debug_init(&ct->stats);

    // Port 0 means that the port mapper has to be asked. No socket exists yet when that fails, so
    // the memory is all there is to release.
    if (sa_port(address) == 0) {
        unsigned short port = 0;
        port = __krzm_pmap_getport(address, program, version, IPPROTO_TCP);
        if (port == 0) {
            free(ct);
            free(clnt);
            return nullptr;
        }
        sa_setport(address, port);
    }
    // Copied after the port was filled in, because ct_connect uses this copy.
    memcpy(&ct->peer, address, sa_len(address));

    if (*sockp < 0) {
        int total = rpcport_get_range_total(RPCPORT_CONNECTION);
        // Twice the size of the connection port range: a total of 100 allows 200 attempts, and a
        // total of 0 still makes one.
        long attempts = 2L * total;
        char t[128];
        for (long attempt = 0;; attempt++) {
            ct->sock = socket(address->sa_family, SOCK_STREAM, IPPROTO_TCP);
            if (ct->sock < 0) {
                int e = errno;
                if (KP_DEBUG_ON(1))
                    debugprintf("%s:%d Failed to create socket for TCP client handle: %s", __FILE__, __LINE__,
                                errtext(e, t, sizeof t));
                return ct_create_failed(clnt, ct, e);
            }
            // Set before the bind, so that ct_create_failed closes the socket from here on.
            ct->closeit = 1;
            if (__krzm_bindresvport(ct->sock, nullptr, RPCPORT_CONNECTION) != 0) {
                int e = errno;
                char host[256];
                msg_print(61320, e + 13000, MSG_DEST_STDERR,
                          "Cannot bind socket to connection port in configured port range on system %s: %s\n",
                          STX_KIND_HOST, kp_getlocalhost(host, sizeof host), STX_KIND_ERRTEXT,
                          errtext(e, t, sizeof t));
                return ct_create_failed(clnt, ct, e);
            }
            (void)rpc_setbuffersize(ct->sock, 0, 0);
            if (ct_connect(ct) == 0) break;
            int e = errno;
            // The local port chosen by the bind clashes with an existing connection to this
            // server. A socket cannot be bound again, so it is closed and a new one made;
            // resetting the fields keeps a later failure from closing the old number again.
            if (e == EADDRINUSE && attempt + 1 < attempts) {
                close(ct->sock);
                ct->sock = -1;
                ct->closeit = 0;
                continue;
            }
            // A refused port may come from an outdated port mapper answer, so the cache is cleared
            // for the next lookup. With more addresses to try, the refusal is just noted for
            // clnttcp_more_addresses.
            if (e == ECONNREFUSED) {
                if (ct_more_addresses)
                    ct_refused = 1;
                else
                    pmap_cache_clear();
            }
            return ct_create_failed(clnt, ct, e);
        }
        if (KP_DEBUG_ON(9))
            debugprintf("Bound TCP/%s socket descriptor %d to port %d\n", family_name(address), ct->sock,
                        sa_port(address));
        int on = 1;
        setsockopt(ct->sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        // A new socket is blocking, which spares the first transfer an fcntl when that mode is
        // wanted.
        ct->blocking = 1;
        *sockp = ct->sock;
    } else {
        struct sockaddr_storage own;
        socklen_t len = sizeof own;
        // A socket of another family could not talk to this address. When getsockname itself
        // fails, the check is left out and the socket is taken as it is.
        if (getsockname(*sockp, (struct sockaddr *)&own, &len) == 0 && own.ss_family != address->sa_family) {
            if (KP_DEBUG_ON(1))
                debugprintf("%s:%d Address family mismatch detected when creating RPC client handle\n",
                            __FILE__, __LINE__);
            return ct_create_failed(clnt, ct, EINVAL);
        }
        ct->sock = *sockp;
        ct->closeit = 0;
        // The caller may have set either mode, so the first transfer must set the one it needs.
        ct->blocking = -1;
    }

    ct->timeout_mode = CLNTTCP_TIMEOUT_UNSET;
    ct->encrypt = 0;
    ct->clear_reply = 0;
    ct->methods = AUTH_METHOD_ALL;
    // Held across the test and the lookup, so that pb->methods stays the same between them for
    // threads using this lock.
    if (pb->lock != nullptr) kp_mutex_lock(pb->lock);
    if (pb->methods != nullptr) {
        int mask = AUTH_METHOD_ALL;
        errinfo *e = pb->methods->ops->lookup(pb->methods, (const struct sockaddr *)&ct->peer, &mask);
        if (e != nullptr) {
            if (KP_DEBUG_ON(1))
                debugprintf("%s:%d Error retrieving auth methods: %s. Using defaults\n", __FILE__, __LINE__,
                            e->text != nullptr ? e->text : "");
            err_free(e);
            // The lookup may have written to mask before it failed, so the default is put back.
            mask = AUTH_METHOD_ALL;
        }
        ct->methods = mask;
    } else if (KP_DEBUG_ON(2)) {
        debugprintf("Auth methods not set, using default\n");
    }
    if (pb->lock != nullptr) kp_mutex_unlock(pb->lock);

    struct timeval now;
    gettimeofday(&now, nullptr);
    struct rpc_msg call;
    memset(&call, 0, sizeof call);
    // A starting value that differs between processes and times; ct_next_xid moves it before the
    // first call is sent.
    call.rm_xid = (uint32_t)(now.tv_sec ^ now.tv_usec ^ getpid());
    call.rm_direction = CALL;
    call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
    call.rm_call.cb_prog = program;
    call.rm_call.cb_vers = version;
    XDR hx;
    __krzm_xdrmem_create(&hx, ct->header, sizeof ct->header, XDR_ENCODE);
    if (!__krzm_xdr_callhdr(&hx, &call)) {
        if (KP_DEBUG_ON(1)) debugprintf("%s:%d xdrmem_create failed\n", __FILE__, __LINE__);
        xdr_destroy(&hx);
        if (ct->closeit) close(ct->sock);
        free(ct);
        free(clnt);
        return nullptr;
    }
    // Five words of four bytes give 20, which leaves four bytes of the buffer unused.
    ct->hdrlen = xdr_getpos(&hx);
    xdr_destroy(&hx);

    if (!xdrrecw2_create(&ct->xdrs, sendsz, recvsz, ct, ct_readv, ct_writev))
        return ct_create_failed(clnt, ct, errno != 0 ? errno : ENOMEM);
    clnt->cl_ops = &clnttcp_ops;
    clnt->cl_private = ct;
    clnt->cl_auth = __krzm_authnone_create();
    // Must follow the assignment of cl_private, which clnttcp_control reads. Without the option
    // the last small segment of a call could wait for an acknowledgement. A socket passed in keeps
    // the caller's setting.
    if (ct->closeit) (void)clnttcp_control(clnt, CLSET_NODELAY, (void *)1);
    return clnt;
}

/* ---- socket buffer sizes ---- */

static int buf_default_send, buf_default_recv;
static kp_once_t buf_once = KP_ONCE_INIT;

/* A positive size from the environment variable name, else 0 with the invalid-value line. */
static int env_size(const char *name, const char *ignore_form)
{
    // Unset gives 0 silently. Zero, a negative number or text without leading digits gives 0 with
    // the debug line; digits followed by text count as far as they go, so 64k gives 64.
    const char *v = getenv(name);
    if (v == nullptr) return 0;
    int n = atoi(v);
    if (n > 0) return n;
    if (KP_DEBUG_ON(1)) debugprintf(ignore_form, n);
    return 0;
}

/* The system's buffer size of option, or 262144 when that is smaller. */
static int probe_size(int opt)
{
    // Asks a throw-away socket for the system default. A default of 87380 returns 262144, while
    // one of 6291456 returns 0, which makes rpc_setbuffersize leave the larger system size alone.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 0;
    int size = 0;
    socklen_t len = sizeof size;
    int r = getsockopt(s, SOL_SOCKET, opt, &size, &len);
    close(s);
    if (r != 0) return 0;
    return size <= 262144 ? 262144 : 0;
}

static void buf_defaults_init(void)
{
    (void)comssl_init(); /* its failure is reported by the TLS layer itself */
    // Leaves both defaults at 0, so sizes are set only when the caller of rpc_setbuffersize names
    // them.
    const char *unset = getenv("BXR_SOCK_BUF_UNSET");
    if (unset != nullptr && (unset[0] == 'Y' || unset[0] == 'y')) {
        buf_default_send = buf_default_recv = 0;
        if (KP_DEBUG_ON(2)) debugprintf("BXR_SOCK_BUF_UNSET set to %s", unset);
        return;
    }
    // The common size fills both directions, a size for one direction replaces it, and the probe
    // runs only for a direction still at 0. A common 100000 with a send size of 50000 gives 50000
    // for sending and 100000 for receiving.
    int both = env_size("BXR_SOCK_BUF_SIZE", "Ignoring invalid BXR_SOCK_BUF_SIZE value: %d\n");
    buf_default_send = buf_default_recv = both;
    int s = env_size("BXR_SOCK_SENDBUF_SIZE", "Ignoring invalid BXR_SOCK_SENDBUF_SIZE value: %d\n");
    if (s > 0) buf_default_send = s;
    int r = env_size("BXR_SOCK_RECVBUF_SIZE", "Ignoring invalid BXR_SOCK_RECVBUF_SIZE value: %d\n");
    if (r > 0) buf_default_recv = r;
    if (buf_default_send == 0) buf_default_send = probe_size(SO_SNDBUF);
    if (buf_default_recv == 0) buf_default_recv = probe_size(SO_RCVBUF);
    if (KP_DEBUG_ON(2)) {
        debugprintf("Setting default RPC socket send buffer size to %d\n", buf_default_send);
        debugprintf("Setting default RPC socket receive buffer size to %d\n", buf_default_recv);
    }
}

bool_t rpc_setbuffersize(int sock, int sendsz, int recvsz)
{
    // Zero asks for the default; a negative size is refused before either buffer is changed.
    if (sendsz < 0 || recvsz < 0) return 0;
    kp_once(&buf_once, buf_defaults_init);
    bool_t ok = 1;
    char t[128];
    // When the default is 0 as well, no option is set and the system's size stays.
    int size = sendsz > 0 ? sendsz : buf_default_send;
    if (size > 0) {
        if (KP_DEBUG_ON(9)) debugprintf("Setting RPC socket send buffer size to %d\n", size);
        if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
            if (KP_DEBUG_ON(1))
                debugprintf("Failed to set socket send buffer size to %d: %s\n", size,
                            errtext(errno, t, sizeof t));
            ok = 0;
        }
    }
    // Tried even when the send size failed; the result is 0 if either of the two failed.
    size = recvsz > 0 ? recvsz : buf_default_recv;
    if (size > 0) {
        if (KP_DEBUG_ON(9)) debugprintf("Setting RPC socket recv buffer size to %d\n", size);
        if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
            if (KP_DEBUG_ON(1))
                debugprintf("Failed to set socket recv buffer size to %d: %s\n", size,
                            errtext(errno, t, sizeof t));
            ok = 0;
        }
    }
    return ok;
}
