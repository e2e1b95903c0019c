/*
** NFS and MOUNT client handles and calls: creation on a reserved or runtime
** port, three attempts per NFS call with reconnection, SIGPIPE kept from the
** process, and one wrapper per procedure that feeds the cache checks.
*/
#include "libbqnfs/nfs_librpc/nfs_rpc.h"

#include "libbqnfs/nfs_cache.h"
#include "liblocal/debug.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/clnt_udp.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/rpcport.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

nfs_call_hook_fn Nfs_call_hook;
nfs_call_observer_fn Nfs_call_observer;
long Nfs_rpc_timeout_ms;

static const struct timeval TOTAL_TIMEOUT = {25, 0};

/* ---- statuses ---- */

struct status_row {
    uint32_t status; /* NFS or MOUNT status */
    int err;         /* errno */
    const char *text;
};

static const status_row nfs_status_table[] = {
    {0, 0, "Success"},
    {1, 1, "Operation not permitted"},
    {2, 2, "No such file or directory"},
    {5, 5, "I/O error"},
    {6, 6, "No such device or address"},
    {13, 13, "Permission denied"},
    {17, 17, "File exists"},
    {18, 18, "Cross-device link"},
    {19, 19, "No such device"},
    {20, 20, "Not a directory"},
    {21, 21, "Is a directory"},
    {22, 22, "Invalid argument"},
    {27, 27, "File too large"},
    {28, 28, "No space left on device"},
    {30, 30, "Read-only file system"},
    {31, 31, "Too many links"},
    {63, 36, "Name too long"},
    {66, 39, "Directory not empty"},
    {69, 122, "Resource limit exceeded"},
    {70, 2, "Stale file handle"},
    {71, 66, "Too many levels of remote"},
    {10001, 9, "Invalid file handle"},
    {10002, 17, "Update synchronization mismatch"},
    {10003, 2, "Stale directory handle"},
    {10004, 95, "Operation not supported"},
    {10005, 105, "Buffer too small"},
    {10006, 5, "Server error"},
    {10007, 95, "Type not supported"},
    {10008, 115, "Lengthy operation"},
};

static const status_row mnt_status_table[] = {
    {0, 0, "Success"},
    {1, 1, "Operation not permitted"},
    {2, 2, "No such file or directory"},
    {5, 5, "I/O error"},
    {13, 13, "Permission denied"},
    {20, 20, "Not a directory"},
    {22, 22, "Invalid argument"},
    {63, 36, "Name too long"},
    {10004, 95, "Operation not supported"},
    {10006, 5, "Server error"},
};

/* The row of status s, or the unknown one. */
template <size_t N> static const status_row &row_of(const status_row (&table)[N], uint32_t s)
{
    static const status_row unknown = {0, 0, "Unknown error"};
    for (const status_row &r : table)
        if (r.status == s) return r;
    return unknown;
}

int nfs_map_errno(uint32_t s)
{
    return row_of(nfs_status_table, s).err;
}

const char *nfs_strerror(uint32_t s)
{
    return row_of(nfs_status_table, s).text;
}

errinfo *nfs_errinfo(uint32_t s)
{
    return msg_create(34245, 13000 + nfs_map_errno(s), "%s", STX_KIND_ERRTEXT, nfs_strerror(s));
}

int mnt_map_errno(uint32_t s)
{
    return row_of(mnt_status_table, s).err;
}

const char *mnt_strerror(uint32_t s)
{
    return row_of(mnt_status_table, s).text;
}

errinfo *mnt_errinfo(uint32_t s)
{
    return msg_create(34245, 13000 + mnt_map_errno(s), "%s", STX_KIND_ERRTEXT, mnt_strerror(s));
}

static const char *etext(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "<NULL>";
}

/* ---- client handles ---- */

static void set_createerr(enum clnt_stat st, int err)
{
    struct rpc_createerr *ce = __get_rpc_createerr();
    memset(&ce->cf_error, 0, sizeof ce->cf_error);
    ce->cf_stat = st;
    ce->cf_error.re_status = st;
    ce->cf_error.re_errno = err;
}

static void set_timeout(CLIENT *clnt, long ms)
{
    if (Nfs_rpc_timeout_ms > 0) ms = Nfs_rpc_timeout_ms;
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    CLNT_CONTROL(clnt, CLSET_TIMEOUT, &tv);
}

/* Connects sock to addr with the retry loop of the connect; 0 or the errno. */
static int connect_socket(int sock, const struct sockaddr *addr, socklen_t len)
{
    for (;;) {
        if (connect(sock, addr, len) == 0 || errno == EISCONN) return 0;
        if (errno == EINTR) continue;
        if (errno == EALREADY || errno == EINPROGRESS) {
            struct pollfd p = {sock, POLLOUT, 0};
            if (poll(&p, 1, 10000) == 1) return 0;
            return EALREADY;
        }
        return errno;
    }
}

static CLIENT *tcp_on_reserved_port(struct sockaddr_storage *ss, socklen_t len, const char *numeric,
                                    uint32_t program, uint32_t version, unsigned int sendsz,
                                    unsigned int recvsz, int port_type)
{
    int port = ntohs(ss->ss_family == AF_INET6 ? ((struct sockaddr_in6 *)ss)->sin6_port
                                               : ((struct sockaddr_in *)ss)->sin_port);
    int tries = 2 * rpcport_get_range_total(port_type);
    for (int attempt = 0; attempt < tries; attempt++) {
        int sock = socket(ss->ss_family, SOCK_STREAM, IPPROTO_TCP);
        if (sock < 0) {
            int e = errno;
            NFS_TRACE(NFS_TR_ERROR, "%s:%d Failed to create socket for TCP client handle: %s",
                      "libbqnfs/nfs_librpc", __LINE__, strerror(e));
            set_createerr(RPC_SYSTEMERROR, e);
            return nullptr;
        }
        if (__krzm_bindresvport(sock, nullptr, port_type) != 0) {
            int e = errno;
            close(sock);
            set_createerr(RPC_SYSTEMERROR, e);
            return nullptr;
        }
        rpc_setbuffersize(sock, (int)sendsz, (int)recvsz);
        int e = connect_socket(sock, (struct sockaddr *)ss, len);
        if (e != 0) {
            NFS_TRACE(NFS_TR_WARN,
                      "%s:%d Failed to create connection to %s on port %d for RPC client handle: %s\n",
                      "libbqnfs/nfs_librpc", __LINE__, numeric, port, strerror(e));
            close(sock);
            if (e == EADDRINUSE) continue;
            set_createerr(RPC_SYSTEMERROR, e);
            return nullptr;
        }
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        NFS_TRACE(NFS_TR_CLIENT, "Bound TCP/%s socket descriptor %d to port %d\n",
                  ss->ss_family == AF_INET6 ? "IPv6" : "IPv4", sock, port);
        CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)ss, program, version, &sock, sendsz, recvsz);
        if (c == nullptr) {
            close(sock);
            return nullptr;
        }
        return c;
    }
    set_createerr(RPC_SYSTEMERROR, EADDRINUSE);
    return nullptr;
}

CLIENT *libbqnfs_clnt_buf_create(const char *host, uint32_t program, uint32_t version, const char *transport,
                                 unsigned int sendsz, unsigned int recvsz, int port_type)
{
    if (transport == nullptr || transport[0] == 0) transport = MNT_TCP_STR;
    int tcp = strcasecmp(transport, "tcp") == 0;
    if (!tcp && strcasecmp(transport, "udp") != 0) {
        set_createerr(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    if (host == nullptr || host[0] == 0 || is_myname(host)) host = "localhost";
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    struct addrinfo *list = nullptr;
    if (kp_getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) {
        set_createerr(RPC_UNKNOWNHOST, 0);
        return nullptr;
    }
    set_createerr(RPC_UNKNOWNHOST, 0);
    CLIENT *clnt = nullptr;
    for (struct addrinfo *a = list; a != nullptr && clnt == nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        struct sockaddr_storage ss;
        memset(&ss, 0, sizeof ss);
        memcpy(&ss, a->ai_addr, a->ai_addrlen);
        char numeric[NI_MAXHOST] = "";
        getnameinfo(a->ai_addr, a->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST);
        NFS_TRACE(NFS_TR_CLIENT, "Creating %s RPC client handle with host %s (%s)\n", transport, host,
                  numeric);
        uint16_t *portp = a->ai_family == AF_INET6 ? &((struct sockaddr_in6 *)&ss)->sin6_port
                                                   : &((struct sockaddr_in *)&ss)->sin_port;
        if (*portp == 0) {
            // NFS and MOUNT register with the system's port mapper.
            unsigned short port = pmap_service_getport((struct sockaddr *)&ss, program, version,
                                                       tcp ? IPPROTO_TCP : IPPROTO_UDP, PMAP_ASK_SYSTEM);
            if (port == 0) continue;
            *portp = htons(port);
        }
        if (tcp) {
            if (port_type != RPCPORT_CONNECTION) {
                clnt = tcp_on_reserved_port(&ss, (socklen_t)a->ai_addrlen, numeric, program, version, sendsz,
                                            recvsz, port_type);
            } else {
                int sock = -1;
                clnt = __krzm_clnttcp_create((struct sockaddr *)&ss, program, version, &sock, sendsz, recvsz);
            }
            if (clnt != nullptr) {
                CLNT_CONTROL(clnt, CLSET_FD_CLOSE, nullptr);
                int one = 1;
                CLNT_CONTROL(clnt, CLSET_NODELAY, &one);
                set_timeout(clnt, 30000);
            }
        } else {
            int sock = -1;
            if (port_type != RPCPORT_CONNECTION) {
                sock = socket(a->ai_family, SOCK_DGRAM, IPPROTO_UDP);
                if (sock < 0) {
                    int e = errno;
                    NFS_TRACE(NFS_TR_ERROR, "%s:%d Failed to create socket of '%d' family: %s",
                              "libbqnfs/nfs_librpc", __LINE__, a->ai_family, strerror(e));
                    set_createerr(RPC_SYSTEMERROR, e);
                    continue;
                }
                if (__krzm_bindresvport(sock, nullptr, port_type) != 0) {
                    set_createerr(RPC_SYSTEMERROR, errno);
                    close(sock);
                    continue;
                }
                fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
            }
            struct timeval wait = {5, 0};
            int given = sock;
            clnt = __krzm_clntudp_bufcreate((struct sockaddr *)&ss, program, version, wait, &sock,
                                            CLNTUDP_BUFSIZE, CLNTUDP_BUFSIZE);
            if (clnt == nullptr) {
                if (given >= 0) close(given);
            } else {
                CLNT_CONTROL(clnt, CLSET_FD_CLOSE, nullptr);
                set_timeout(clnt, 25000);
            }
        }
        if (clnt == nullptr)
            NFS_TRACE(NFS_TR_ERROR, "%s\n", __krzm_clnt_spcreateerror("Failed to create RPC client handle"));
    }
    kp_freeaddrinfo(list);
    return clnt;
}

static AUTH *make_authsys(uint32_t uid, uint32_t gid)
{
    char host[65] = "";
    if (kp_getlocalhost(host, 64) == nullptr) snprintf(host, sizeof host, "localhost");
    host[64] = 0;
    return __krzm_authsys_create(host, (int)uid, (int)gid, 0, nullptr);
}

errinfo *nfs_rpc_null(CLIENT *clnt, const char *host)
{
    NFS_TRACE(NFS_TR_RPC, "%s RPC NFS NULL for '%s'\n", NFS_LIB_TAG, NFS_STR(host));
    enum clnt_stat st =
        CLNT_CALL(clnt, NFSPROC3_NULL, __krzm_xdr_void, nullptr, __krzm_xdr_void, nullptr, TOTAL_TIMEOUT);
    if (st == RPC_SUCCESS) return nullptr;
    errinfo *e = clnt_geterrinfo(clnt, nullptr);
    NFS_TRACE(NFS_TR_RPC, "%s RPC NFS NULL error: %s\n", NFS_LIB_TAG, etext(e));
    return e;
}

static errinfo *nfs_clnt_create_once(nfs_conn_t *conn, const char *transport)
{
    if (strcasecmp(transport, "udp") == 0) {
        if (conn->read_size > 8192) conn->read_size = 8192;
        if (conn->write_size > 8192) conn->write_size = 8192;
    }
    CLIENT *c = libbqnfs_clnt_buf_create(
        conn->host, NFS_PROGRAM, NFS_V3, transport, (unsigned int)(conn->write_size + 1024),
        (unsigned int)(conn->read_size + 1024), conn->reserved_port ? RPCPORT_RESERVED : RPCPORT_CONNECTION);
    if (c == nullptr) {
        errinfo *ce = rpc_createerrinfo();
        return msg_create(96138, ce->code, "Unable to create RPC client for NFS service on server '%s': %s",
                          STX_KIND_HOST, conn->host, STX_KIND_ERRTEXT, etext(ce));
    }
    AUTH *auth = make_authsys(conn->uid, conn->gid);
    if (auth == nullptr) {
        errinfo *ce = rpc_createerrinfo();
        clnt_destroy_with_auth(&c);
        return msg_create(96139, ce->code, "Unable to authenticate with NFS service on server '%s': %s",
                          STX_KIND_HOST, conn->host, STX_KIND_ERRTEXT, etext(ce));
    }
    if (c->cl_auth != nullptr) AUTH_DESTROY(c->cl_auth);
    c->cl_auth = auth;
    int one = 1;
    CLNT_CONTROL(c, CLSET_NOFRAG, &one);
    errinfo *e = nfs_rpc_null(c, conn->host);
    if (e != nullptr) {
        clnt_destroy_with_auth(&c);
        return e;
    }
    conn->client = c;
    return nullptr;
}

errinfo *nfs_clnt_create(nfs_conn_t *conn)
{
    int defaulted = conn->transport == nullptr || conn->transport[0] == 0;
    errinfo *e = nfs_clnt_create_once(conn, defaulted ? MNT_TCP_STR : conn->transport);
    if (e != nullptr && defaulted) {
        err_free(e);
        free(conn->transport);
        conn->transport = strdup(MNT_UDP_STR);
        if (conn->transport == nullptr) return nfs_syserr(ENOMEM);
        e = nfs_clnt_create_once(conn, MNT_UDP_STR);
    }
    return e;
}

errinfo *nfs_reconnect(nfs_conn_t *conn)
{
    NFS_TRACE(NFS_TR_RECONNECTING, "%s reconnecting to NFS server '%s'\n", NFS_LIB_TAG, NFS_STR(conn->host));
    clnt_destroy_with_auth(&conn->client);
    return nfs_clnt_create(conn);
}

errinfo *mnt_rpc_null(CLIENT *clnt);

static const char *server_addr(CLIENT *clnt, char *buf, size_t size)
{
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    if (!CLNT_CONTROL(clnt, CLGET_SERVER_ADDR, &ss) ||
        getnameinfo((struct sockaddr *)&ss,
                    ss.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in), buf,
                    (socklen_t)size, nullptr, 0, NI_NUMERICHOST) != 0)
        snprintf(buf, size, "[%s]", strerror(errno));
    return buf;
}

errinfo *mnt_clnt_create_ex(const char *host, const char *transport, CLIENT **out)
{
    *out = nullptr;
    CLIENT *c = libbqnfs_clnt_buf_create(host, MOUNT_PROGRAM, MOUNT_V3, transport, 0, 0, RPCPORT_RESERVED);
    if (c == nullptr) {
        c = libbqnfs_clnt_buf_create(host, MOUNT_PROGRAM, MOUNT_V3, transport, 0, 0, RPCPORT_CONNECTION);
        if (c != nullptr)
            NFS_TRACE(NFS_TR_RPC, "Using non-reserved port for Mount protocol with NFS server '%s'\n",
                      NFS_STR(host));
    }
    if (c == nullptr) {
        struct rpc_createerr *ce = __get_rpc_createerr();
        struct rpc_err err = ce->cf_error;
        err.re_status = ce->cf_stat;
        return msg_create(96136, err_setsevrpc(&err),
                          "Unable to create RPC client for Mount service on NFS server '%s': %s",
                          STX_KIND_HOST, NFS_STR(host), STX_KIND_ERRTEXT, __krzm_clnt_spcreateerror(nullptr));
    }
    AUTH *auth = make_authsys(0, 0);
    if (auth == nullptr) {
        errinfo *ce = rpc_createerrinfo();
        clnt_destroy_with_auth(&c);
        return msg_create(96137, ce->code, "Unable to authenticate with Mount service on NFS server '%s': %s",
                          STX_KIND_HOST, NFS_STR(host), STX_KIND_ERRTEXT, etext(ce));
    }
    if (c->cl_auth != nullptr) AUTH_DESTROY(c->cl_auth);
    c->cl_auth = auth;
    if (transport != nullptr && strcasecmp(transport, "udp") == 0) set_timeout(c, 750);
    errinfo *e = mnt_rpc_null(c);
    if (e != nullptr) {
        clnt_destroy_with_auth(&c);
        return e;
    }
    *out = c;
    return nullptr;
}

errinfo *mnt_clnt_create(const char *host, CLIENT **out)
{
    errinfo *e = mnt_clnt_create_ex(host, MNT_UDP_STR, out);
    if (e == nullptr) return nullptr;
    err_free(e);
    return mnt_clnt_create_ex(host, MNT_TCP_STR, out);
}

/* ---- one NFS call ---- */

static long udp_base_ms(uint32_t proc)
{
    switch (proc) {
    case NFSPROC3_GETATTR:
    case NFSPROC3_LOOKUP:
    case NFSPROC3_ACCESS:
    case NFSPROC3_READLINK:
    case NFSPROC3_FSSTAT:
    case NFSPROC3_FSINFO:
    case NFSPROC3_PATHCONF:
        return 750;
    case NFSPROC3_SETATTR:
    case NFSPROC3_READ:
    case NFSPROC3_READDIR:
        return 875;
    default:
        return 1250;
    }
}

errinfo *nfs_rpc_call(nfs_conn_t *conn, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres, void *res)
{
    kp_mutex_lock(conn->rpc_lock);
    errinfo *e = nullptr;
    if (conn->client == nullptr && Nfs_call_hook == nullptr) {
        e = nfs_clnt_create(conn);
        if (e != nullptr) {
            kp_mutex_unlock(conn->rpc_lock);
            return e;
        }
    }
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, nullptr, &old);
    int was_blocked = sigismember(&old, SIGPIPE);
    int udp = conn->transport != nullptr && strcasecmp(conn->transport, "udp") == 0;
    for (int attempt = 1; attempt <= 3; attempt++) {
        if (!was_blocked) pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
        sigset_t pend;
        sigpending(&pend);
        int pending_before = sigismember(&pend, SIGPIPE);
        if (udp && conn->client != nullptr) set_timeout(conn->client, udp_base_ms(proc) << attempt);
        enum clnt_stat st;
        if (proc < 1 || proc > 21)
            st = RPC_FAILED;
        else if (Nfs_call_hook != nullptr)
            st = Nfs_call_hook(conn, proc, xargs, args, xres, res);
        else
            st = CLNT_CALL(conn->client, proc, xargs, args, xres, res, TOTAL_TIMEOUT);
        if (Nfs_call_observer != nullptr && Nfs_call_hook == nullptr) Nfs_call_observer(proc, args, res, st);
        kp_mutex_lock(Nfs_signal_lock);
        sigpending(&pend);
        if (!pending_before && sigismember(&pend, SIGPIPE)) {
            struct timespec zero = {0, 0};
            sigtimedwait(&pipe_set, nullptr, &zero);
        }
        kp_mutex_unlock(Nfs_signal_lock);
        if (!was_blocked) pthread_sigmask(SIG_UNBLOCK, &pipe_set, nullptr);
        if (st == RPC_SUCCESS) {
            kp_mutex_unlock(conn->rpc_lock);
            return nullptr;
        }
        if (conn->client != nullptr) {
            e = clnt_geterrinfo(conn->client, nullptr);
        } else {
            struct rpc_err re;
            memset(&re, 0, sizeof re);
            re.re_status = st;
            e = msg_create(76677, err_setsevrpc(&re), "%s", STX_KIND_ERRTEXT, __krzm_clnt_sperrno(st));
        }
        // Any result the failed attempt decoded in part is released before the next.
        __krzm_xdr_free(xres, res);
        if (st == RPC_TIMEDOUT || st == 18 || st == 23) {
            NFS_TRACE(NFS_TR_RETRY, "%s RPC retryable error: %s\n", NFS_LIB_TAG, etext(e));
            if (attempt == 3) break;
            if (st == RPC_TIMEDOUT && !udp && Nfs_call_hook == nullptr) {
                err_free(e);
                e = nfs_reconnect(conn);
                if (e != nullptr) break;
            } else {
                err_free(e);
                e = nullptr;
            }
        } else if (st == RPC_CANTSEND || st == RPC_CANTRECV || st == RPC_AUTHERROR || st == RPC_PROGUNAVAIL ||
                   st == 25) {
            NFS_TRACE(NFS_TR_RECONN, "%s RPC reconnectable error: %s\n", NFS_LIB_TAG, etext(e));
            if (attempt == 3) break;
            err_free(e);
            e = Nfs_call_hook == nullptr ? nfs_reconnect(conn) : nullptr;
            if (e != nullptr) break;
        } else {
            NFS_TRACE(NFS_TR_ERROR, "%s RPC error: %s\n", NFS_LIB_TAG, etext(e));
            break;
        }
    }
    kp_mutex_unlock(conn->rpc_lock);
    return e;
}

/* ---- helpers ---- */

void nfs_fh3_free(nfs_fh3 *fh)
{
    if (fh == nullptr) return;
    free(fh->data_val);
    free(fh);
}

nfs_fh3 *nfs_fh3_dup(const nfs_fh3 *fh)
{
    nfs_fh3 *c = (nfs_fh3 *)calloc(1, sizeof *c);
    if (c == nullptr) return nullptr;
    if (fh->data_len > 0) {
        c->data_val = (char *)malloc(fh->data_len);
        if (c->data_val == nullptr) {
            free(c);
            return nullptr;
        }
        memcpy(c->data_val, fh->data_val, fh->data_len);
    }
    c->data_len = fh->data_len;
    return c;
}

void nfs_entry3_free(entry3 *list)
{
    READDIR3res r;
    memset(&r, 0, sizeof r);
    r.entries = list;
    __krzm_xdr_free(xdr_READDIR3res_proc, &r);
}

void nfs_entryplus3_free(entryplus3 *list)
{
    READDIRPLUS3res r;
    memset(&r, 0, sizeof r);
    r.entries = list;
    __krzm_xdr_free(xdr_READDIRPLUS3res_proc, &r);
}

void nfs_exports_free(nfs_export_t *list)
{
    while (list != nullptr) {
        nfs_export_t *next = list->next;
        free(list->path);
        free(list);
        list = next;
    }
}

static nfs_fh3 empty_fh;

/* The handle of an entry for a call; an entry without one sends an empty handle. */
static nfs_fh3 fh_of(nfs_fh_elem_t *fh)
{
    return fh->fh != nullptr ? *fh->fh : empty_fh;
}

static const fattr3 *post(const post_op_attr *a)
{
    return a->attributes_follow ? &a->attributes : nullptr;
}
static const wcc_attr *pre(const pre_op_attr *a)
{
    return a->attributes_follow ? &a->attributes : nullptr;
}

/* Common ending of a wrapper: RPC error, NFS status, or success. */
static errinfo *finish(const char *name, errinfo *e, uint32_t st, uint32_t *status)
{
    if (e != nullptr) {
        NFS_TRACE(NFS_TR_RPC, "%s RPC %s error: %s\n", NFS_LIB_TAG, name, etext(e));
        return e;
    }
    if (st != 0) {
        NFS_TRACE(NFS_TR_RPC, "%s RPC %s NFS status %d\n", NFS_LIB_TAG, name, (int)st);
        *status = st;
        return nfs_errinfo(st);
    }
    return nullptr;
}

static void trace_obj(const char *name, nfs_fh_elem_t *fh)
{
    NFS_TRACE(NFS_TR_RPC, "%s RPC %s for '%s:%s'\n", NFS_LIB_TAG, name, NFS_STR(fh->conn->host),
              NFS_STR(fh->path));
}

static void trace_name(const char *name, nfs_fh_elem_t *dir, const char *n)
{
    NFS_TRACE(NFS_TR_RPC, "%s RPC %s for '%s:%s%c%s'\n", NFS_LIB_TAG, name, NFS_STR(dir->conn->host),
              NFS_STR(dir->path), '/', NFS_STR(n));
}

/* ---- wrappers ---- */

errinfo *nfs_rpc_getattr(nfs_fh_elem_t *fh, fattr3 *attrs, uint32_t *status)
{
    *status = 0;
    trace_obj("GETATTR", fh);
    GETATTR3args a = {fh_of(fh)};
    GETATTR3res r;
    memset(&r, 0, sizeof r);
    errinfo *e =
        nfs_rpc_call(fh->conn, NFSPROC3_GETATTR, xdr_GETATTR3args_proc, &a, xdr_GETATTR3res_proc, &r);
    if (e == nullptr && r.status == 0) {
        if (attrs != nullptr) *attrs = r.obj_attributes;
        nfs_cache_consistency(fh, &r.obj_attributes, nullptr);
    }
    uint32_t st = e == nullptr ? r.status : 0;
    __krzm_xdr_free(xdr_GETATTR3res_proc, &r);
    return finish("GETATTR", e, st, status);
}

errinfo *nfs_rpc_setattr(nfs_fh_elem_t *fh, const sattr3 *attrs, uint32_t *status)
{
    *status = 0;
    trace_obj("SETATTR", fh);
    SETATTR3args a;
    memset(&a, 0, sizeof a);
    a.object = fh_of(fh);
    a.new_attributes = *attrs;
    SETATTR3res r;
    memset(&r, 0, sizeof r);
    errinfo *e =
        nfs_rpc_call(fh->conn, NFSPROC3_SETATTR, xdr_SETATTR3args_proc, &a, xdr_SETATTR3res_proc, &r);
    if (e == nullptr) nfs_cache_consistency(fh, post(&r.obj_wcc.after), pre(&r.obj_wcc.before));
    uint32_t st = e == nullptr ? r.status : 0;
    __krzm_xdr_free(xdr_SETATTR3res_proc, &r);
    return finish("SETATTR", e, st, status);
}

errinfo *nfs_rpc_lookup(nfs_fh_elem_t *dir, const char *name, nfs_fh3 **fh_out, fattr3 *attrs,
                        int *have_attrs, int64_t *attr_time, uint32_t *status)
{
    *status = 0;
    *fh_out = nullptr;
    if (have_attrs != nullptr) *have_attrs = 0;
    trace_name("LOOKUP", dir, name);
    // Names are sent whole: a shortened name would name another file.
    LOOKUP3args a;
    a.what.dir = fh_of(dir);
    a.what.name = (char *)name;
    LOOKUP3res r;
    memset(&r, 0, sizeof r);
    errinfo *e = nfs_rpc_call(dir->conn, NFSPROC3_LOOKUP, xdr_LOOKUP3args_proc, &a, xdr_LOOKUP3res_proc, &r);
    if (e == nullptr) {
        if (r.status == 0) {
            *fh_out = nfs_fh3_dup(&r.object);
            if (*fh_out == nullptr) e = nfs_syserr(ENOMEM);
            if (r.obj_attributes.attributes_follow && attrs != nullptr) {
                *attrs = r.obj_attributes.attributes;
                if (have_attrs != nullptr) *have_attrs = 1;
                if (attr_time != nullptr) *attr_time = kp_time(nullptr);
            }
        }
        nfs_cache_consistency(dir, post(&r.dir_attributes), nullptr);
    }
    uint32_t st = e == nullptr ? r.status : 0;
    __krzm_xdr_free(xdr_LOOKUP3res_proc, &r);
    return finish("LOOKUP", e, st, status);
}

errinfo *nfs_rpc_access(nfs_fh_elem_t *fh, uint32_t access, uint32_t *status)
{
    *status = 0;
    trace_obj("ACCESS", fh);
    ACCESS3args a = {fh_of(fh), access};
    ACCESS3res r;
    memset(&r, 0, sizeof r);
    errinfo *e = nfs_rpc_call(fh->conn, NFSPROC3_ACCESS, xdr_ACCESS3args_proc, &a, xdr_ACCESS3res_proc, &r);
    uint32_t st = 0;
    if (e == nullptr) {
        nfs_cache_consistency(fh, post(&r.obj_attributes), nullptr);
        st = r.status;
        if (st == 0 && (r.access & access) != access) e = nfs_syserr(EACCES);
    }
    __krzm_xdr_free(xdr_ACCESS3res_proc, &r);
    return finish("ACCESS", e, st, status);
}

errinfo *nfs_rpc_read(nfs_fh_elem_t *fh, uint64_t offset, uint32_t count, char **data, uint32_t *got,
                      int *eof, uint32_t *status)
{
    *status = 0;
    *data = nullptr;
    *got = 0;
    *eof = 0;
    NFS_TRACE(NFS_TR_RPC, "%s RPC READ for '%s:%s' offset=%llu count=%lu\n", NFS_LIB_TAG,
              NFS_STR(fh->conn->host), NFS_STR(fh->path), (unsigned long long)offset, (unsigned long)count);
    READ3args a = {fh_of(fh), offset, count};
    READ3res r;
    memset(&r, 0, sizeof r);
    errinfo *e = nfs_rpc_call(fh->conn, NFSPROC3_READ, xdr_READ3args_proc, &a, xdr_READ3res_proc, &r);
    uint32_t st = 0;
    if (e == nullptr) {
        nfs_cache_consistency(fh, post(&r.file_attributes), nullptr);
        st = r.status;
        if (st == 0) {
            // More bytes than asked would overrun the caller's buffer.
            if (r.data_len > count || r.count != r.data_len) {
                e = nfs_syserr(EIO);
            } else {
                *data = r.data_val;
                r.data_val = nullptr;
                r.data_len = 0;
                *got = r.count;
                *eof = r.eof != 0;
            }
        }
    }
    __krzm_xdr_free(xdr_READ3res_proc, &r);
    return finish("READ", e, st, status);
}

errinfo *nfs_rpc_write(nfs_fh_elem_t *fh, uint64_t offset, uint32_t count, const char *data, int stable,
                       uint32_t *written, int *committed, char verf[NFS3_WRITEVERFSIZE], uint32_t *status)
{
    *status = 0;
    *written = 0;
    *committed = 0;
    NFS_TRACE(NFS_TR_RPC, "%s RPC WRITE for '%s:%s' offset=%llu count=%lu\n", NFS_LIB_TAG,
              NFS_STR(fh->conn->host), NFS_STR(fh->path), (unsigned long long)offset, (unsigned long)count);
    WRITE3args a;
    a.file = fh_of(fh);
    a.offset = offset;
    a.count = count;
    a.stable = stable ? FILE_SYNC : UNSTABLE;
    a.data_len = count;
    a.data_val = (char *)data;
    WRITE3res r;
    memset(&r, 0, sizeof r);
    errinfo *e = nfs_rpc_call(fh->conn, NFSPROC3_WRITE, xdr_WRITE3args_proc, &a, xdr_WRITE3res_proc, &r);
    uint32_t st = 0;
    if (e == nullptr) {
        nfs_cache_consistency(fh, post(&r.file_wcc.after), pre(&r.file_wcc.before));
        st = r.status;
        if (st == 0) {
            // A server claiming more than was sent is not believed.
            *written = r.count > count ? count : r.count;
            *committed = r.committed == DATA_SYNC || r.committed == FILE_SYNC;
            memcpy(verf, r.verf, NFS3_WRITEVERFSIZE);
        }
    }
    __krzm_xdr_free(xdr_WRITE3res_proc, &r);
    return finish("WRITE", e, st, status);
}

static errinfo *create_like(const char *name_of, uint32_t proc, nfs_fh_elem_t *dir, const char *name,
                            int guarded, uint32_t mode, nfs_fh3 **fh_out, fattr3 *attrs, int *have_attrs,
                            uint32_t *status)
{
    *status = 0;
    *fh_out = nullptr;
    *have_attrs = 0;
    trace_name(name_of, dir, name);
    CREATE3args ca;
    MKDIR3args ma;
    memset(&ca, 0, sizeof ca);
    memset(&ma, 0, sizeof ma);
    ca.where.dir = ma.where.dir = fh_of(dir);
    ca.where.name = ma.where.name = (char *)name;
    ca.mode = guarded ? GUARDED : UNCHECKED;
    ca.obj_attributes.set_mode = ma.attributes.set_mode = 1;
    ca.obj_attributes.mode = ma.attributes.mode = mode & 07777;
    CREATE3res r;
    memset(&r, 0, sizeof r);
    errinfo *e = proc == NFSPROC3_CREATE
                     ? nfs_rpc_call(dir->conn, proc, xdr_CREATE3args_proc, &ca, xdr_CREATE3res_proc, &r)
                     : nfs_rpc_call(dir->conn, proc, xdr_MKDIR3args_proc, &ma, xdr_MKDIR3res_proc, &r);
    uint32_t st = 0;
    if (e == nullptr) {
        st = r.status;
        if (st == 0 && r.obj.handle_follows) {
            *fh_out = nfs_fh3_dup(&r.obj.handle);
            if (r.obj_attributes.attributes_follow) {
                *attrs = r.obj_attributes.attributes;
                *have_attrs = 1;
            }
        }
        nfs_cache_consistency(dir, post(&r.dir_wcc.after), pre(&r.dir_wcc.before));
    }
    __krzm_xdr_free(xdr_CREATE3res_proc, &r);
    return finish(name_of, e, st, status);
}

errinfo *nfs_rpc_create(nfs_fh_elem_t *dir, const char *name, int guarded, uint32_t mode, nfs_fh3 **fh_out,
                        fattr3 *attrs, int *have_attrs, uint32_t *status)
{
    return create_like("CREATE", NFSPROC3_CREATE, dir, name, guarded, mode, fh_out, attrs, have_attrs,
                       status);
}

errinfo *nfs_rpc_mkdir(nfs_fh_elem_t *dir, const char *name, uint32_t mode, nfs_fh3 **fh_out, fattr3 *attrs,
                       int *have_attrs, uint32_t *status)
{
    return create_like("MKDIR", NFSPROC3_MKDIR, dir, name, 0, mode, fh_out, attrs, have_attrs, status);
}

static errinfo *remove_like(const char *name_of, uint32_t proc, nfs_fh_elem_t *dir, const char *name,
                            uint32_t *status)
{
    *status = 0;
    trace_name(name_of, dir, name);
    REMOVE3args a;
    a.object.dir = fh_of(dir);
    a.object.name = (char *)name;
    REMOVE3res r;
    memset(&r, 0, sizeof r);
    errinfo *e = nfs_rpc_call(dir->conn, proc, xdr_REMOVE3args_proc, &a, xdr_REMOVE3res_proc, &r);
    if (e == nullptr) nfs_cache_consistency(dir, post(&r.dir_wcc.after), pre(&r.dir_wcc.before));
    uint32_t st = e == nullptr ? r.status : 0;
    __krzm_xdr_free(xdr_REMOVE3res_proc, &r);
    return finish(name_of, e, st, status);
}

errinfo *nfs_rpc_remove(nfs_fh_elem_t *dir, const char *name, uint32_t *status)
{
    return remove_like("REMOVE", NFSPROC3_REMOVE, dir, name, status);
}

errinfo *nfs_rpc_rmdir(nfs_fh_elem_t *dir, const char *name, uint32_t *status)
{
    return remove_like("RMDIR", NFSPROC3_RMDIR, dir, name, status);
}

errinfo *nfs_rpc_rename(nfs_fh_elem_t *from, const char *from_name, nfs_fh_elem_t *to, const char *to_name,
                        uint32_t *status)
{
    *status = 0;
    NFS_TRACE(NFS_TR_RPC, "%s RPC RENAME for '%s:%s%c%s' to '%s%c%s'\n", NFS_LIB_TAG,
              NFS_STR(from->conn->host), NFS_STR(from->path), '/', NFS_STR(from_name), NFS_STR(to->path), '/',
              NFS_STR(to_name));
    if (from->conn != to->conn) return nfs_syserr(EXDEV);
    RENAME3args a;
    a.from.dir = fh_of(from);
    a.from.name = (char *)from_name;
    a.to.dir = fh_of(to);
    a.to.name = (char *)to_name;
    RENAME3res r;
    memset(&r, 0, sizeof r);
    errinfo *e = nfs_rpc_call(from->conn, NFSPROC3_RENAME, xdr_RENAME3args_proc, &a, xdr_RENAME3res_proc, &r);
    if (e == nullptr) {
        nfs_cache_consistency(from, post(&r.fromdir_wcc.after), pre(&r.fromdir_wcc.before));
        nfs_cache_consistency(to, post(&r.todir_wcc.after), pre(&r.todir_wcc.before));
    }
    uint32_t st = e == nullptr ? r.status : 0;
    __krzm_xdr_free(xdr_RENAME3res_proc, &r);
    return finish("RENAME", e, st, status);
}

errinfo *nfs_rpc_readdir(nfs_fh_elem_t *dir, uint64_t cookie, char verf[NFS3_COOKIEVERFSIZE], uint32_t count,
                         entry3 **entries, int *eof, uint32_t *status)
{
    *status = 0;
    *entries = nullptr;
    *eof = 0;
    trace_obj("READDIR", dir);
    READDIR3args a;
    a.dir = fh_of(dir);
    a.cookie = cookie;
    memcpy(a.cookieverf, verf, NFS3_COOKIEVERFSIZE);
    a.count = count;
    READDIR3res r;
    memset(&r, 0, sizeof r);
    errinfo *e =
        nfs_rpc_call(dir->conn, NFSPROC3_READDIR, xdr_READDIR3args_proc, &a, xdr_READDIR3res_proc, &r);
    uint32_t st = 0;
    if (e == nullptr) {
        nfs_cache_consistency(dir, post(&r.dir_attributes), nullptr);
        st = r.status;
        if (st == 0) {
            *entries = r.entries;
            r.entries = nullptr;
            *eof = r.eof != 0;
            memcpy(verf, r.cookieverf, NFS3_COOKIEVERFSIZE);
        }
    }
    __krzm_xdr_free(xdr_READDIR3res_proc, &r);
    return finish("READDIR", e, st, status);
}

errinfo *nfs_rpc_readdirplus3(nfs_fh_elem_t *dir, uint64_t cookie, char verf[NFS3_COOKIEVERFSIZE],
                              uint32_t dircount, entryplus3 **entries, int *eof, uint32_t *status)
{
    *status = 0;
    *entries = nullptr;
    *eof = 0;
    trace_obj("READDIRPLUS", dir);
    READDIRPLUS3args a;
    a.dir = fh_of(dir);
    a.cookie = cookie;
    memcpy(a.cookieverf, verf, NFS3_COOKIEVERFSIZE);
    a.dircount = dircount;
    a.maxcount = 4 * dircount;
    READDIRPLUS3res r;
    memset(&r, 0, sizeof r);
    errinfo *e = nfs_rpc_call(dir->conn, NFSPROC3_READDIRPLUS, xdr_READDIRPLUS3args_proc, &a,
                              xdr_READDIRPLUS3res_proc, &r);
    uint32_t st = 0;
    if (e == nullptr) {
        nfs_cache_consistency(dir, post(&r.dir_attributes), nullptr);
        st = r.status;
        if (st == 0) {
            *entries = r.entries;
            r.entries = nullptr;
            *eof = r.eof != 0;
            memcpy(verf, r.cookieverf, NFS3_COOKIEVERFSIZE);
        }
    }
    __krzm_xdr_free(xdr_READDIRPLUS3res_proc, &r);
    return finish("READDIRPLUS", e, st, status);
}

errinfo *nfs_rpc_fsstat(nfs_fh_elem_t *fh, FSSTAT3res *out, uint32_t *status)
{
    *status = 0;
    memset(out, 0, sizeof *out);
    trace_obj("FSSTAT", fh);
    FSSTAT3args a = {fh_of(fh)};
    FSSTAT3res r;
    memset(&r, 0, sizeof r);
    errinfo *e = nfs_rpc_call(fh->conn, NFSPROC3_FSSTAT, xdr_FSSTAT3args_proc, &a, xdr_FSSTAT3res_proc, &r);
    uint32_t st = 0;
    if (e == nullptr) {
        nfs_cache_consistency(fh, post(&r.obj_attributes), nullptr);
        st = r.status;
        if (st == 0) {
            *out = r;
            out->obj_attributes.attributes_follow = 0;
        }
    }
    __krzm_xdr_free(xdr_FSSTAT3res_proc, &r);
    return finish("FSSTAT", e, st, status);
}

errinfo *nfs_rpc_fsinfo(nfs_fh_elem_t *fh, nfs_fsinfo_t *out, uint32_t *status)
{
    *status = 0;
    trace_obj("FSINFO", fh);
    FSINFO3args a = {fh_of(fh)};
    FSINFO3res r;
    memset(&r, 0, sizeof r);
    errinfo *e = nfs_rpc_call(fh->conn, NFSPROC3_FSINFO, xdr_FSINFO3args_proc, &a, xdr_FSINFO3res_proc, &r);
    uint32_t st = 0;
    if (e == nullptr) {
        nfs_cache_consistency(fh, post(&r.obj_attributes), nullptr);
        st = r.status;
        if (st == 0) {
            out->rtmax = r.rtmax;
            out->rtpref = r.rtpref;
            out->rtmult = r.rtmult;
            out->wtmax = r.wtmax;
            out->wtpref = r.wtpref;
            out->wtmult = r.wtmult;
            out->dtpref = r.dtpref;
            out->maxfilesize = r.maxfilesize;
            out->time_delta = r.time_delta;
            out->properties = r.properties;
        }
    }
    __krzm_xdr_free(xdr_FSINFO3res_proc, &r);
    return finish("FSINFO", e, st, status);
}

errinfo *nfs_rpc_commit(nfs_fh_elem_t *fh, char verf[NFS3_WRITEVERFSIZE], uint32_t *status)
{
    *status = 0;
    trace_obj("COMMIT", fh);
    COMMIT3args a = {fh_of(fh), 0, 0};
    COMMIT3res r;
    memset(&r, 0, sizeof r);
    errinfo *e = nfs_rpc_call(fh->conn, NFSPROC3_COMMIT, xdr_COMMIT3args_proc, &a, xdr_COMMIT3res_proc, &r);
    uint32_t st = 0;
    if (e == nullptr) {
        nfs_cache_consistency(fh, post(&r.file_wcc.after), pre(&r.file_wcc.before));
        st = r.status;
        if (st == 0) memcpy(verf, r.verf, NFS3_WRITEVERFSIZE);
    }
    __krzm_xdr_free(xdr_COMMIT3res_proc, &r);
    return finish("COMMIT", e, st, status);
}

/* ---- MOUNT ---- */

errinfo *mnt_rpc_null(CLIENT *clnt)
{
    char addr[NI_MAXHOST + 64];
    NFS_TRACE(NFS_TR_RPC, "%s RPC Mount NULL for '%s'\n", NFS_LIB_TAG, server_addr(clnt, addr, sizeof addr));
    enum clnt_stat st =
        CLNT_CALL(clnt, MOUNTPROC3_NULL, __krzm_xdr_void, nullptr, __krzm_xdr_void, nullptr, TOTAL_TIMEOUT);
    if (st == RPC_SUCCESS) return nullptr;
    errinfo *e = clnt_geterrinfo(clnt, nullptr);
    NFS_TRACE(NFS_TR_RPC, "%s RPC Mount NULL error: %s\n", NFS_LIB_TAG, etext(e));
    return e;
}

errinfo *mnt_rpc_mnt(CLIENT *clnt, const char *path, nfs_fh3 **fh, int32_t **flavours, unsigned int *count)
{
    *fh = nullptr;
    *flavours = nullptr;
    *count = 0;
    char addr[NI_MAXHOST + 64];
    NFS_TRACE(NFS_TR_RPC, "%s RPC MNT for '%s:%s'\n", NFS_LIB_TAG, server_addr(clnt, addr, sizeof addr),
              NFS_STR(path));
    char *p = (char *)path;
    mountres3 r;
    memset(&r, 0, sizeof r);
    enum clnt_stat st =
        CLNT_CALL(clnt, MOUNTPROC3_MNT, xdr_dirpath_proc, &p, xdr_mountres3_proc, &r, TOTAL_TIMEOUT);
    errinfo *e = nullptr;
    if (st != RPC_SUCCESS) {
        e = clnt_geterrinfo(clnt, nullptr);
        NFS_TRACE(NFS_TR_RPC, "%s RPC MNT error: %s\n", NFS_LIB_TAG, etext(e));
    } else if (r.fhs_status != 0) {
        NFS_TRACE(NFS_TR_RPC, "%s RPC MNT status %d\n", NFS_LIB_TAG, (int)r.fhs_status);
        e = mnt_errinfo(r.fhs_status);
    } else {
        *fh = nfs_fh3_dup(&r.fhandle);
        if (*fh == nullptr) {
            e = nfs_syserr(ENOMEM);
        } else {
            *flavours = r.auth_flavors_val;
            *count = r.auth_flavors_len;
            r.auth_flavors_val = nullptr;
            r.auth_flavors_len = 0;
        }
    }
    __krzm_xdr_free(xdr_mountres3_proc, &r);
    return e;
}

errinfo *mnt_rpc_umnt(CLIENT *clnt, const char *path)
{
    char addr[NI_MAXHOST + 64];
    NFS_TRACE(NFS_TR_RPC, "%s RPC UMNT for '%s:%s'\n", NFS_LIB_TAG, server_addr(clnt, addr, sizeof addr),
              NFS_STR(path));
    char *p = (char *)path;
    enum clnt_stat st =
        CLNT_CALL(clnt, MOUNTPROC3_UMNT, xdr_dirpath_proc, &p, __krzm_xdr_void, nullptr, TOTAL_TIMEOUT);
    if (st == RPC_SUCCESS) return nullptr;
    errinfo *e = clnt_geterrinfo(clnt, nullptr);
    NFS_TRACE(NFS_TR_RPC, "%s RPC UMNT error: %s\n", NFS_LIB_TAG, etext(e));
    return e;
}

errinfo *mnt_rpc_export(CLIENT *clnt, nfs_export_t **list)
{
    *list = nullptr;
    char addr[NI_MAXHOST + 64];
    NFS_TRACE(NFS_TR_RPC, "%s RPC EXPORT for '%s'\n", NFS_LIB_TAG, server_addr(clnt, addr, sizeof addr));
    exports ex = nullptr;
    enum clnt_stat st =
        CLNT_CALL(clnt, MOUNTPROC3_EXPORT, __krzm_xdr_void, nullptr, xdr_exports_proc, &ex, TOTAL_TIMEOUT);
    if (st != RPC_SUCCESS) {
        errinfo *e = clnt_geterrinfo(clnt, nullptr);
        NFS_TRACE(NFS_TR_RPC, "%s RPC EXPORT error: %s\n", NFS_LIB_TAG, etext(e));
        __krzm_xdr_free(xdr_exports_proc, &ex);
        return e;
    }
    errinfo *e = nullptr;
    nfs_export_t **tail = list;
    for (exportnode *n = ex; n != nullptr; n = n->ex_next) {
        nfs_export_t *x = (nfs_export_t *)calloc(1, sizeof *x);
        if (x != nullptr) x->path = strdup(n->ex_dir != nullptr ? n->ex_dir : "");
        if (x == nullptr || x->path == nullptr) {
            free(x);
            nfs_exports_free(*list);
            *list = nullptr;
            e = nfs_syserr(ENOMEM);
            break;
        }
        *tail = x;
        tail = &x->next;
    }
    __krzm_xdr_free(xdr_exports_proc, &ex);
    return e;
}
