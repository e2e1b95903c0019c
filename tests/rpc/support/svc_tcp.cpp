// The TCP server transport of the test stand-ins: accept, record-marking
// stream over the runtime's record stream, the seven transport operations.
#include "tests/rpc/support/svc_tcp.h"

#include "rpc/lib/xdr_rec.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Private data of a connection.
struct conn_data {
    XDR xdrs;          // the record stream over the connection
    uint32_t xid;      // transaction id of the call being served
    int dead;          // 1 once a read or write failed or the peer closed
    int hostauth_fail; // 1 after control request 72
    int encrypt;       // 1 after control request 6 with 1
};

// Seconds a read waits for the rest of a record before the connection is given up.
const int read_wait_ms = 60000;

// The handle is the transport given to __krzm_xdrrec_create, so the stream's reads reach the
// socket and conn_data. It returns as soon as some bytes arrive, which may be fewer than len.
// Timeout, end of file and error all end the same way: dead is set, which conn_stat later reports,
// and the result is -1, never 0.
int conn_read(void *handle, char *buf, int len)
{
    SVCXPRT *xprt = static_cast<SVCXPRT *>(handle);
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    struct pollfd p = {xprt->xp_sock, POLLIN, 0};
    for (;;) {
        int rc = poll(&p, 1, read_wait_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        ssize_t n = read(xprt->xp_sock, buf, (size_t)len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        return (int)n;
    }
    cd->dead = 1;
    return -1;
}

// Returns len only after every byte is sent. A short send continues where it stopped: with len
// 8800 and 5000 bytes taken, the next send starts at buf + 5000 for 3800 bytes.
int conn_write(void *handle, const char *buf, int len)
{
    SVCXPRT *xprt = static_cast<SVCXPRT *>(handle);
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    int done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return here; otherwise SIGPIPE
        // could end the process.
        ssize_t n = send(xprt->xp_sock, buf + done, (size_t)(len - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            cd->dead = 1;
            return -1;
        }
        done += (int)n;
    }
    return len;
}

bool_t conn_recv(SVCXPRT *xprt, struct rpc_msg *msg, rpc_t *)
{
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    cd->xdrs.x_op = XDR_DECODE;
    // Moves to the start of the next record first, so argument bytes the previous call left
    // undecoded are not read as a header.
    if (!__krzm_xdrrec_skiprecord(&cd->xdrs, 1)) {
        cd->dead = 1;
        return 0;
    }
    if (!__krzm_xdr_callmsg(&cd->xdrs, msg)) {
        // A header that does not decode ends the connection: its framing cannot be trusted.
        cd->dead = 1;
        return 0;
    }
    // Kept because conn_reply stamps it on the answer; the connection holds one id, so a call is
    // answered before the next is received.
    cd->xid = msg->rm_xid;
    return 1;
}

enum xprt_stat conn_stat(SVCXPRT *xprt)
{
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    // Checked before the stream is touched, since asking a failed connection for more input has no
    // use.
    if (cd->dead) return XPRT_DIED;
    // Input already buffered in the stream no longer makes the socket readable, so poll would not
    // announce it; XPRT_MOREREQS reports it instead.
    if (!__krzm_xdrrec_eof(&cd->xdrs)) return XPRT_MOREREQS;
    return XPRT_IDLE;
}

bool_t conn_getargs(SVCXPRT *xprt, xdrproc_t proc, void *args)
{
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    cd->xdrs.x_op = XDR_DECODE;
    return proc(&cd->xdrs, args);
}

bool_t conn_reply(SVCXPRT *xprt, struct rpc_msg *msg)
{
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    cd->xdrs.x_op = XDR_ENCODE;
    msg->rm_xid = cd->xid;
    bool_t ok = __krzm_xdr_replymsg(&cd->xdrs, msg);
    // The record is ended even when encoding failed, and either failure makes the result 0.
    if (!__krzm_xdrrec_endofrecord(&cd->xdrs, 1)) ok = 0;
    return ok;
}

bool_t conn_freeargs(SVCXPRT *, xdrproc_t proc, void *args)
{
    __krzm_xdr_free(proc, args);
    return 1;
}

bool_t conn_control(SVCXPRT *xprt, int request, void *argument)
{
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    switch (request) {
    case SVCGET_ENCRYPT_FLAG:
        if (argument == nullptr) return 0;
        *static_cast<int *>(argument) = cd->encrypt;
        return 1;
    case SVCGET_XDRS:
        if (argument == nullptr) return 0;
        *static_cast<XDR **>(argument) = &cd->xdrs;
        return 1;
    case SVCSET_ENCRYPT:
        // Only the value 1 turns the flag on; a null argument or any other number, such as 2,
        // turns it off.
        cd->encrypt = argument != nullptr && *static_cast<int *>(argument) == 1;
        return 1;
    case SVCSET_HOSTAUTH_FAIL:
        cd->hostauth_fail = argument != nullptr && *static_cast<int *>(argument) == 1;
        return 1;
    default:
        return 0;
    }
}

// What every transport does when it goes: its authentication data, the
// owner's callback, the table entry, the descriptor.
void release_common(SVCXPRT *xprt, rpc_t *t)
{
    if (xprt->xp_auth_private != nullptr && xprt->xp_auth_destroy != nullptr)
        xprt->xp_auth_destroy(xprt->xp_auth_private);
    xprt->xp_auth_private = nullptr;
    // The callback runs while the transport is still in the table, its descriptor open and its
    // private data allocated.
    if (xprt->xp_destroy_cb != nullptr) xprt->xp_destroy_cb(xprt);
    // The table entry goes before the descriptor is closed, because the system may hand the same
    // number to the next connection. A null t means the calling thread's table.
    xprt_unregister_varp(xprt, t != nullptr ? t : get_rpc_t_varp());
    if (xprt->xp_sock >= 0) close(xprt->xp_sock);
    free(xprt->xp_req_hook_ctx);
    free(xprt->xp_idcache);
}

void conn_destroy(SVCXPRT *xprt, rpc_t *t)
{
    conn_data *cd = static_cast<conn_data *>(xprt->xp_p1);
    // Must come before the frees: it still reads xprt, and the owner's callback may look at the
    // connection data.
    release_common(xprt, t);
    xdr_destroy(&cd->xdrs);
    free(cd);
    free(xprt);
}

const struct xp_ops conn_ops = {conn_recv,     conn_stat,    conn_getargs, conn_reply,
                                conn_freeargs, conn_control, conn_destroy};

bool_t listen_recv(SVCXPRT *xprt, struct rpc_msg *, rpc_t *)
{
    kp_inet_addr peer;
    socklen_t len = sizeof peer;
    int fd;
    do {
        fd = accept(xprt->xp_sock, &peer.sa, &len);
    } while (fd < 0 && errno == EINTR);
    // The descriptor now belongs to svctcp_create_conn, which closes it on failure, so one failed
    // connection leaves the listener serving.
    if (fd >= 0) svctcp_create_conn(fd);
    return 0; // never a call
}

enum xprt_stat listen_stat(SVCXPRT *)
{
    return XPRT_IDLE;
}

bool_t listen_noargs(SVCXPRT *, xdrproc_t, void *)
{
    return 0;
}

bool_t listen_reply(SVCXPRT *, struct rpc_msg *)
{
    return 0;
}

bool_t notsupported_control(SVCXPRT *, int, void *)
{
    return 0;
}

void listen_destroy(SVCXPRT *xprt, rpc_t *t)
{
    release_common(xprt, t);
    free(xprt);
}

const struct xp_ops listen_ops = {listen_recv,   listen_stat,          listen_noargs, listen_reply,
                                  listen_noargs, notsupported_control, listen_destroy};

SVCXPRT *new_xprt(int fd)
{
    // Zeroed memory leaves the optional pointers null, which release_common relies on. On failure
    // fd stays open and the caller closes it.
    SVCXPRT *xprt = static_cast<SVCXPRT *>(calloc(1, sizeof(SVCXPRT)));
    if (xprt == nullptr) return nullptr;
    xprt->xp_sock = fd;
    return xprt;
}

} // namespace

SVCXPRT *svctcp_create_listener(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return nullptr;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    socklen_t len = sizeof sin;
    // getsockname overwrites sin with the bound address, so for port 0 xp_port below gets the port
    // the system chose.
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len) != 0) {
        close(fd);
        return nullptr;
    }
    SVCXPRT *xprt = new_xprt(fd);
    if (xprt == nullptr) {
        close(fd);
        return nullptr;
    }
    xprt->xp_port = ntohs(sin.sin_port);
    xprt->xp_ops = &listen_ops;
    if (!__krzm_xprt_register(xprt)) {
        close(fd);
        free(xprt);
        return nullptr;
    }
    return xprt;
}

SVCXPRT *svctcp_create_conn(int fd)
{
    SVCXPRT *xprt = new_xprt(fd);
    conn_data *cd = static_cast<conn_data *>(calloc(1, sizeof(conn_data)));
    if (xprt == nullptr || cd == nullptr) {
        free(xprt);
        free(cd);
        close(fd);
        return nullptr;
    }
    xprt->xp_p1 = cd;
    xprt->xp_ops = &conn_ops;
    socklen_t len = sizeof xprt->xp_raddr;
    getpeername(fd, &xprt->xp_raddr.sa, &len);
    kp_inet_addr own;
    len = sizeof own;
    if (getsockname(fd, &own.sa, &len) == 0) xprt->xp_port = ntohs(kp_inet_getport(&own));
    int one = 1;
    // Sends small replies at once instead of holding them back to be merged with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!__krzm_xdrrec_create(&cd->xdrs, SVCTCP_BUFSIZE, SVCTCP_BUFSIZE, xprt, conn_read, conn_write)) {
        free(cd);
        free(xprt);
        close(fd);
        return nullptr;
    }
    // Registration comes last, so the poll loop never sees a half-built connection; a failure here
    // undoes each earlier step by hand.
    if (!__krzm_xprt_register(xprt)) {
        xdr_destroy(&cd->xdrs);
        free(cd);
        free(xprt);
        close(fd);
        return nullptr;
    }
    return xprt;
}

// Only for connection transports: a listener has no conn_data behind xp_p1.
int svctcp_hostauth_failed(SVCXPRT *xprt)
{
    return static_cast<conn_data *>(xprt->xp_p1)->hostauth_fail;
}

void svctcp_run(volatile int *stop, int wake_ms)
{
    rpc_t *t = get_rpc_t_varp();
    // The table is read afresh on each pass because dispatching can add or remove transports. With
    // wake_ms 200, an idle loop notices *stop within about 200 ms.
    while (!*stop && t->svc_pollfd != nullptr && t->svc_max_pollfd > 0) {
        int ready = poll(t->svc_pollfd, (nfds_t)t->svc_max_pollfd, wake_ms);
        // A signal that interrupts poll leads straight back to the test of *stop, so a handler
        // that sets it takes effect without waiting for the timeout.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready > 0) svc_getreq_poll_varp(t->svc_pollfd, ready, t);
    }
}
