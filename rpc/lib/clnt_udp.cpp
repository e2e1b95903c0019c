/*
** The UDP client transport: every call is one datagram, sent again at the
** retry interval until the reply with its transaction id arrives or the
** total time-out ends.
*/
#include "rpc/lib/clnt_udp.h"

#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_msg.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/rpcport.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

/* Defined by the port-mapper client linked beside this transport (see clnt_tcp.cpp). */
extern unsigned short __krzm_pmap_getport(struct sockaddr *address, uint32_t program, uint32_t version,
                                          unsigned int protocol) __attribute__((weak));

/* The private state of one UDP handle; both buffers follow it in the same allocation. */
struct cu_data {
    int sock;                     /* the socket */
    int closeit;                  /* 1: the handle owns the socket */
    struct sockaddr_storage peer; /* the server */
    socklen_t peerlen;            /* its length */
    struct timeval wait;          /* retry wait */
    struct timeval total;         /* total time-out; -1/-1: each call's own */
    struct rpc_err error;         /* error of the last call */
    XDR outxdrs;                  /* memory stream over the send buffer */
    unsigned int xdrpos;          /* end of the encoded header */
    unsigned int sendsz;          /* send buffer size */
    char *outbuf;                 /* send buffer: the header first, the xid in its first 4 bytes */
    unsigned int recvsz;          /* receive buffer size */
    char *inbuf;                  /* receive buffer */
    int reply_accepted;           /* a reply was accepted on this handle */
};

static unsigned int cu_size(unsigned int n)
{
    if (n < 100) return 4000;
    return (n + 3) & ~3u;
}

static const char *errtext(int e, char *buf, size_t size)
{
    return strerror_r(e, buf, size);
}

static void cu_fail(struct cu_data *cu, enum clnt_stat status, int e)
{
    cu->error.re_status = status;
    cu->error.re_errno = e;
    memcpy(&cu->error.re_peer, &cu->peer, sizeof cu->peer);
}

/* Decoding allocates the verifier body with malloc. */
static void cu_free_verf(struct opaque_auth *verf)
{
    free(verf->oa_base);
    verf->oa_base = nullptr;
}

static int cu_send(struct cu_data *cu, unsigned int len)
{
    ssize_t n = sendto(cu->sock, cu->outbuf, len, 0, (struct sockaddr *)&cu->peer, cu->peerlen);
    if (n == (ssize_t)len) return 0;
    int e = n < 0 ? errno : EMSGSIZE;
    char t[128];
    if (KP_DEBUG_ON(1))
        debugprintf("%s:%d Failed to send UDP packet: %s\n", __FILE__, __LINE__, errtext(e, t, sizeof t));
    cu_fail(cu, RPC_CANTSEND, e);
    return -1;
}

static enum clnt_stat clntudp_call(CLIENT *clnt, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres,
                                   void *res, struct timeval timeout)
{
    struct cu_data *cu = (struct cu_data *)clnt->cl_private;
    XDR *xdrs = &cu->outxdrs;
    struct timeval total = (cu->total.tv_sec == -1 && cu->total.tv_usec == -1) ? timeout : cu->total;
    if (clnt->cl_auth == nullptr) {
        cu->error.re_status = RPC_AUTHERROR;
        cu->error.re_why = AUTH_FAILED;
        return RPC_AUTHERROR;
    }
    if (AUTH_EXPIRED(clnt->cl_auth, 0) && !AUTH_REFRESH(clnt->cl_auth)) {
        cu->error.re_status = RPC_AUTHERROR;
        cu->error.re_why = AUTH_FAILED;
        return RPC_AUTHERROR;
    }
    int refreshes = 2;
    for (;;) {
        memset(&cu->error, 0, sizeof cu->error);
        xdrs->x_op = XDR_ENCODE;
        xdr_setpos(xdrs, cu->xdrpos);
        /* Each attempt moves the high half of the xid, a little-endian 16-bit counter. */
        unsigned char *u = (unsigned char *)cu->outbuf;
        unsigned int hi = (unsigned int)(u[0] | (u[1] << 8)) + 1;
        u[0] = (unsigned char)hi;
        u[1] = (unsigned char)(hi >> 8);
        uint32_t xid = ((uint32_t)u[0] << 24) | ((uint32_t)u[1] << 16) | ((uint32_t)u[2] << 8) | u[3];
        uint32_t p = proc;
        if (!__krzm_xdr_u_int(xdrs, &p) ||
            !AUTH_MARSHALL(clnt->cl_auth, xdrs, cu->outbuf, cu->xdrpos, proc, xid) ||
            (xargs != nullptr && !xargs(xdrs, args))) {
            cu->error.re_status = RPC_CANTENCODEARGS;
            return RPC_CANTENCODEARGS;
        }
        unsigned int outlen = xdr_getpos(xdrs);
        struct timeval elapsed = {0, 0};
        if (cu_send(cu, outlen) < 0) return cu->error.re_status;
        if (total.tv_sec == 0 && total.tv_usec == 0) {
            cu->error.re_status = RPC_TIMEDOUT;
            return RPC_TIMEDOUT;
        }
        long ms = cu->wait.tv_sec * 1000 + cu->wait.tv_usec / 1000;
        /* A zero retry wait still lets the clock move. */
        struct timeval step = cu->wait;
        if (ms <= 0) {
            ms = 1;
            step.tv_sec = 0;
            step.tv_usec = 1000;
        }
        struct rpc_msg reply;
        ssize_t got;
        for (;;) {
            struct pollfd pfd = {cu->sock, POLLIN, 0};
            int r = poll(&pfd, 1, ms > 0x7fffffff ? 0x7fffffff : (int)ms);
            if (r == 0) {
                elapsed.tv_sec += step.tv_sec;
                elapsed.tv_usec += step.tv_usec;
                while (elapsed.tv_usec > 999999) {
                    elapsed.tv_sec++;
                    elapsed.tv_usec -= 1000000;
                }
                if (elapsed.tv_sec < total.tv_sec ||
                    (elapsed.tv_sec == total.tv_sec && elapsed.tv_usec < total.tv_usec)) {
                    if (cu_send(cu, outlen) < 0) return cu->error.re_status;
                    continue;
                }
                cu_fail(cu, RPC_TIMEDOUT, 0);
                return RPC_TIMEDOUT;
            }
            if (r < 0) {
                if (errno == EINTR) continue;
                cu_fail(cu, RPC_CANTRECV, errno);
                return RPC_CANTRECV;
            }
            struct sockaddr_storage from;
            socklen_t fromlen = sizeof from;
            got = recvfrom(cu->sock, cu->inbuf, cu->recvsz, 0, (struct sockaddr *)&from, &fromlen);
            if (got < 0) {
                int e = errno;
                if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ENOMEM || e == EINPROGRESS)
                    continue;
                char t[128], a[64] = "";
                kp_getnameinfo((struct sockaddr *)&cu->peer, cu->peerlen, a, sizeof a, nullptr, 0,
                               NI_NUMERICHOST);
                if (KP_DEBUG_ON(1))
                    debugprintf("%s:%d Failed to receive UDP packet from %s: %s\n", __FILE__, __LINE__, a,
                                errtext(e, t, sizeof t));
                cu_fail(cu, RPC_CANTRECV, e);
                return RPC_CANTRECV;
            }
            if (got < 4 || memcmp(cu->inbuf, cu->outbuf, 4) != 0) continue;
            break;
        }
        XDR in;
        __krzm_xdrmem_create(&in, cu->inbuf, (unsigned int)got, XDR_DECODE);
        memset(&reply, 0, sizeof reply);
        reply.acpted_rply.ar_verf.oa_base = nullptr;
        reply.acpted_rply.ar_results.where = res;
        reply.acpted_rply.ar_results.proc = xres;
        bool_t ok = __krzm_xdr_replymsg(&in, &reply);
        xdr_destroy(&in);
        if (!ok) {
            cu_free_verf(&reply.acpted_rply.ar_verf);
            cu_fail(cu, RPC_CANTDECODERES, 0);
            return RPC_CANTDECODERES;
        }
        __krzm_seterr_reply(&reply, &cu->error);
        memcpy(&cu->error.re_peer, &cu->peer, sizeof cu->peer);
        if (cu->error.re_status == RPC_SUCCESS) {
            if (!AUTH_VALIDATE(clnt->cl_auth, &reply.acpted_rply.ar_verf)) {
                cu->error.re_status = RPC_AUTHERROR;
                cu->error.re_why = AUTH_INVALIDRESP;
            }
            cu_free_verf(&reply.acpted_rply.ar_verf);
            if (cu->error.re_status == RPC_SUCCESS) cu->reply_accepted = 1;
            return cu->error.re_status;
        }
        cu_free_verf(&reply.acpted_rply.ar_verf);
        if (cu->error.re_why == AUTH_REJECTEDCRED && !cu->reply_accepted && authfallback(clnt)) continue;
        if (refreshes-- > 0 && AUTH_REFRESH(clnt->cl_auth)) continue;
        return cu->error.re_status;
    }
}

static void clntudp_abort(CLIENT *) {}

static void clntudp_geterr(CLIENT *clnt, struct rpc_err *error)
{
    *error = ((struct cu_data *)clnt->cl_private)->error;
}

static bool_t clntudp_freeres(CLIENT *clnt, xdrproc_t xres, void *res)
{
    XDR *xdrs = &((struct cu_data *)clnt->cl_private)->outxdrs;
    enum xdr_op op = xdrs->x_op;
    xdrs->x_op = XDR_FREE;
    bool_t ok = xres(xdrs, res);
    xdrs->x_op = op;
    return ok;
}

static uint32_t get_be32(const char *p)
{
    const unsigned char *u = (const unsigned char *)p;
    return ((uint32_t)u[0] << 24) | ((uint32_t)u[1] << 16) | ((uint32_t)u[2] << 8) | u[3];
}

static bool_t clntudp_control(CLIENT *clnt, int request, void *arg)
{
    struct cu_data *cu = (struct cu_data *)clnt->cl_private;
    switch (request) {
    case CLSET_FD_CLOSE:
        cu->closeit = 1;
        return 1;
    case CLSET_FD_NCLOSE:
        cu->closeit = 0;
        return 1;
    case CLSET_REPLY_ACCEPTED:
        cu->reply_accepted = arg != nullptr;
        return 1;
    default:
        break;
    }
    if (arg == nullptr) return 0;
    switch (request) {
    case CLSET_TIMEOUT:
        cu->total = *(struct timeval *)arg;
        return 1;
    case CLGET_TIMEOUT:
        *(struct timeval *)arg = cu->total;
        return 1;
    case CLGET_SERVER_ADDR:
        memcpy(arg, &cu->peer, sizeof cu->peer);
        return 1;
    case CLSET_RETRY_TIMEOUT:
        cu->wait = *(struct timeval *)arg;
        return 1;
    case CLGET_RETRY_TIMEOUT:
        *(struct timeval *)arg = cu->wait;
        return 1;
    case CLGET_FD:
        *(int *)arg = cu->sock;
        return 1;
    case CLGET_PROG:
        *(uint32_t *)arg = get_be32(cu->outbuf + 12);
        return 1;
    case CLSET_PROG: {
        uint32_t v = *(uint32_t *)arg;
        unsigned char *u = (unsigned char *)cu->outbuf + 12;
        u[0] = (unsigned char)(v >> 24);
        u[1] = (unsigned char)(v >> 16);
        u[2] = (unsigned char)(v >> 8);
        u[3] = (unsigned char)v;
        return 1;
    }
    case CLGET_REPLY_ACCEPTED:
        *(int *)arg = cu->reply_accepted;
        return 1;
    default:
        return 0;
    }
}

static void clntudp_destroy(CLIENT *clnt)
{
    struct cu_data *cu = (struct cu_data *)clnt->cl_private;
    if (cu->closeit && cu->sock >= 0) close(cu->sock);
    xdr_destroy(&cu->outxdrs);
    free(cu);
    free(clnt);
}

static const struct clnt_ops clntudp_ops = {clntudp_call,    clntudp_abort,   clntudp_geterr,
                                            clntudp_freeres, clntudp_destroy, clntudp_control};

static CLIENT *cu_create_failed(CLIENT *clnt, struct cu_data *cu, int e)
{
    struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
    ce->cf_stat = RPC_SYSTEMERROR;
    ce->cf_error.re_status = RPC_SYSTEMERROR;
    ce->cf_error.re_errno = e;
    if (cu != nullptr && cu->outbuf != nullptr) xdr_destroy(&cu->outxdrs);
    free(cu);
    free(clnt);
    return nullptr;
}

CLIENT *__krzm_clntudp_bufcreate(struct sockaddr *address, uint32_t program, uint32_t version,
                                 struct timeval wait, int *sockp, unsigned int sendsz, unsigned int recvsz)
{
    sendsz = cu_size(sendsz);
    recvsz = cu_size(recvsz);
    if (KP_DEBUG_ON(9))
        debugprintf("Creating UDP/%s RPC client handle for socket (%d)\n",
                    address->sa_family == AF_INET ? "IPv4" : "IPv6", *sockp);
    CLIENT *clnt = (CLIENT *)calloc(1, sizeof *clnt);
    struct cu_data *cu = (struct cu_data *)calloc(1, sizeof *cu + sendsz + recvsz);
    if (clnt == nullptr || cu == nullptr) return cu_create_failed(clnt, cu, errno != 0 ? errno : ENOMEM);
    cu->sock = -1;
    cu->outbuf = (char *)(cu + 1);
    cu->inbuf = cu->outbuf + sendsz;
    cu->peerlen = address->sa_family == AF_INET6 ? (socklen_t)sizeof(struct sockaddr_in6)
                                                 : (socklen_t)sizeof(struct sockaddr_in);
    int port = address->sa_family == AF_INET6 ? ntohs(((struct sockaddr_in6 *)address)->sin6_port)
                                              : ntohs(((struct sockaddr_in *)address)->sin_port);
    if (port == 0) {
        unsigned short found = 0;
        if (__krzm_pmap_getport != nullptr) {
            found = __krzm_pmap_getport(address, program, version, IPPROTO_UDP);
        } else {
            struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
            ce->cf_stat = RPC_PMAPFAILURE;
            ce->cf_error.re_status = RPC_PROGNOTREGISTERED;
        }
        if (found == 0) {
            free(cu);
            free(clnt);
            return nullptr;
        }
        if (address->sa_family == AF_INET6)
            ((struct sockaddr_in6 *)address)->sin6_port = htons(found);
        else
            ((struct sockaddr_in *)address)->sin_port = htons(found);
    }
    memcpy(&cu->peer, address, cu->peerlen);
    cu->recvsz = recvsz;
    cu->sendsz = sendsz;
    cu->total.tv_sec = -1;
    cu->total.tv_usec = -1;
    cu->wait = wait;

    struct timeval now;
    gettimeofday(&now, nullptr);
    struct rpc_msg call;
    memset(&call, 0, sizeof call);
    call.rm_xid = (uint32_t)(now.tv_sec ^ now.tv_usec ^ getpid());
    call.rm_direction = CALL;
    call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
    call.rm_call.cb_prog = program;
    call.rm_call.cb_vers = version;
    __krzm_xdrmem_create(&cu->outxdrs, cu->outbuf, sendsz, XDR_ENCODE);
    if (!__krzm_xdr_callhdr(&cu->outxdrs, &call)) {
        xdr_destroy(&cu->outxdrs);
        free(cu);
        free(clnt);
        return nullptr;
    }
    cu->xdrpos = xdr_getpos(&cu->outxdrs);

    if (*sockp < 0) {
        char t[128];
        int s = socket(address->sa_family, SOCK_DGRAM, IPPROTO_UDP);
        if (s < 0) {
            if (KP_DEBUG_ON(1)) debugprintf("Failed to create socket of \"%d\" family", address->sa_family);
            return cu_create_failed(clnt, cu, errno);
        }
        if (__krzm_bindresvport(s, nullptr, RPCPORT_CONNECTION) != 0) {
            int e = errno;
            char host[256];
            msg_print(61320, e + 13000, MSG_DEST_STDERR,
                      "Cannot bind socket to connection port in configured port range on system %s: %s\n",
                      STX_KIND_HOST, kp_getlocalhost(host, sizeof host), STX_KIND_ERRTEXT,
                      errtext(e, t, sizeof t));
            close(s);
            return cu_create_failed(clnt, cu, e);
        }
        int flags = fcntl(s, F_GETFL);
        if (flags >= 0) fcntl(s, F_SETFL, flags | O_NONBLOCK);
        cu->sock = s;
        cu->closeit = 1;
        *sockp = s;
    } else {
        struct sockaddr_storage own;
        socklen_t len = sizeof own;
        if (getsockname(*sockp, (struct sockaddr *)&own, &len) == 0 && own.ss_family != address->sa_family) {
            if (KP_DEBUG_ON(1))
                debugprintf("%s:%d Family mismatch found when creating RPC client\n", __FILE__, __LINE__);
            return cu_create_failed(clnt, cu, EINVAL);
        }
        cu->sock = *sockp;
        cu->closeit = 0;
    }
    clnt->cl_ops = &clntudp_ops;
    clnt->cl_private = cu;
    clnt->cl_auth = __krzm_authnone_create();
    return clnt;
}

CLIENT *__krzm_clntudp_create(struct sockaddr *address, uint32_t program, uint32_t version,
                              struct timeval wait, int *sockp)
{
    return __krzm_clntudp_bufcreate(address, program, version, wait, sockp, CLNTUDP_BUFSIZE, CLNTUDP_BUFSIZE);
}
