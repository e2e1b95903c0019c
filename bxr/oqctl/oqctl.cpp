/*
** The control protocol's sockets, framing, message header, procedure table,
** receive, dispatch and call, version negotiation and the data connection.
** Everything a peer sends is bounded before it is allocated.
*/
#include "bxr/oqctl/oqctl.h"

#include "bxr/lib/sfhead.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_fr.h"
#include "rpc/lib/xdr_rec.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static void say(int number, const char *form, const char *arg = nullptr)
{
    if (arg != nullptr)
        msg_print(number, 2, MSG_DEST_STDERR, form, STX_KIND_TEXT, arg);
    else
        msg_print(number, 2, MSG_DEST_STDERR, form);
}

/* ---- XDR of the bodies ---- */

static bool_t text(XDR *x, char **s)
{
    char *empty = (char *)"";
    if (x->x_op == XDR_ENCODE && *s == nullptr) return __krzm_xdr_string(x, &empty, OQCTL_TEXT_MAX);
    return __krzm_xdr_string(x, s, OQCTL_TEXT_MAX);
}

static bool_t xdr_oqctl_env(XDR *x, void *p)
{
    oqctl_env *e = (oqctl_env *)p;
    return text(x, &e->name) && text(x, &e->value);
}

bool_t xdr_oqctl_envlist(XDR *x, oqctl_envlist *l)
{
    return __krzm_xdr_array(x, (char **)&l->pairs, &l->count, OQCTL_ENV_MAX, sizeof(oqctl_env),
                            xdr_oqctl_env);
}

static bool_t x_status(XDR *x, void *p)
{
    return __krzm_xdr_int(x, &((oqctl_status_reply *)p)->status);
}
static bool_t x_check_backup_args(XDR *x, void *p)
{
    return text(x, &((oqctl_check_backup_args *)p)->path);
}
static bool_t x_check_backup_reply(XDR *x, void *p)
{
    oqctl_check_backup_reply *r = (oqctl_check_backup_reply *)p;
    return __krzm_xdr_int(x, &r->status) && __krzm_xdr_bool(x, &r->done);
}
static bool_t x_envlist(XDR *x, void *p)
{
    return xdr_oqctl_envlist(x, (oqctl_envlist *)p);
}
static bool_t x_state_reply(XDR *x, void *p)
{
    oqctl_state_reply *r = (oqctl_state_reply *)p;
    return __krzm_xdr_int(x, &r->status) && __krzm_xdr_int(x, &r->job) && __krzm_xdr_int(x, &r->state) &&
           __krzm_xdr_int(x, &r->reason);
}
static bool_t x_logmsg_args(XDR *x, void *p)
{
    oqctl_logmsg_args *a = (oqctl_logmsg_args *)p;
    return __krzm_xdr_int(x, &a->type) && __krzm_xdr_uint32_t(x, &a->word) && text(x, &a->text);
}
static bool_t x_checkfile_args(XDR *x, void *p)
{
    oqctl_checkfile_args *a = (oqctl_checkfile_args *)p;
    if (x->x_op == XDR_DECODE && a->rec == nullptr) {
        a->rec = (saverec *)calloc(1, sizeof *a->rec);
        if (a->rec == nullptr) return 0;
    }
    if (a->rec == nullptr) return x->x_op == XDR_FREE;
    bool_t ok = xdr_saverec(x, a->rec);
    if (x->x_op == XDR_FREE) {
        free(a->rec);
        a->rec = nullptr;
    }
    return ok;
}
static bool_t x_checkfile_reply(XDR *x, void *p)
{
    oqctl_checkfile_reply *r = (oqctl_checkfile_reply *)p;
    return __krzm_xdr_int(x, &r->status) && __krzm_xdr_bool(x, &r->found) && text(x, &r->hashid);
}
static bool_t x_getfile_args(XDR *x, void *p)
{
    oqctl_getfile_args *a = (oqctl_getfile_args *)p;
    return text(x, &a->name) && __krzm_xdr_uint32_t(x, &a->number);
}
static bool_t x_getenv_reply(XDR *x, void *p)
{
    oqctl_getenv_reply *r = (oqctl_getenv_reply *)p;
    return __krzm_xdr_int(x, &r->status) && xdr_oqctl_envlist(x, &r->env);
}
static bool_t x_halted_args(XDR *x, void *p)
{
    oqctl_halted_args *a = (oqctl_halted_args *)p;
    return __krzm_xdr_int(x, &a->state) && __krzm_xdr_int(x, &a->reason) && xdr_oqctl_envlist(x, &a->env);
}
static bool_t x_connect_args(XDR *x, void *p)
{
    oqctl_connect_args *a = (oqctl_connect_args *)p;
    return __krzm_xdr_int(x, &a->reason) && __krzm_xdr_uint32_t(x, &a->version) && text(x, &a->text);
}
static bool_t x_open_args(XDR *x, void *p)
{
    return __krzm_xdr_uint32_t(x, &((oqctl_open_args *)p)->version);
}

#define SZ(t) (unsigned int)sizeof(t)
static const oqctl_proc Procs_v1[] = {
    {OQCTL_CHECK_BACKUP, x_check_backup_args, SZ(oqctl_check_backup_args), x_check_backup_reply,
     SZ(oqctl_check_backup_reply)},
    {OQCTL_INIT, x_envlist, SZ(oqctl_envlist), x_status, SZ(oqctl_status_reply)},
    {OQCTL_GET_STATE, nullptr, 0, x_state_reply, SZ(oqctl_state_reply)},
    {OQCTL_LOGMSG_POST, x_logmsg_args, SZ(oqctl_logmsg_args), nullptr, 0},
    {OQCTL_CHECKFILE, x_checkfile_args, SZ(oqctl_checkfile_args), x_checkfile_reply,
     SZ(oqctl_checkfile_reply)},
    {OQCTL_ABORT, nullptr, 0, x_status, SZ(oqctl_status_reply)},
    {OQCTL_GETFILE, x_getfile_args, SZ(oqctl_getfile_args), x_status, SZ(oqctl_status_reply)},
    {OQCTL_GETENV, nullptr, 0, x_getenv_reply, SZ(oqctl_getenv_reply)},
    {OQCTL_NOTIFY_HALTED_STATUS, x_halted_args, SZ(oqctl_halted_args), nullptr, 0},
    {OQCTL_NOTIFY_CONNECT, x_connect_args, SZ(oqctl_connect_args), nullptr, 0},
    {OQCTL_OPEN, x_open_args, SZ(oqctl_open_args), x_status, SZ(oqctl_status_reply)},
    {OQCTL_CLOSE, nullptr, 0, nullptr, 0},
    {0, nullptr, 0, nullptr, 0},
};

static const oqctl_handler Dispatch_v1[] = {
    {OQCTL_NOTIFY_HALTED_STATUS, oqctl_handle_halted},
    {OQCTL_NOTIFY_CONNECT, oqctl_handle_connect},
    {OQCTL_LOGMSG_POST, oqctl_handle_logmsg},
    {0, nullptr},
};
static const oqctl_handler *const Dispatch[] = {Dispatch_v1};

const oqctl_proc *oqctl_proc_lookup(uint32_t procedure, int version)
{
    if (version != OQCTL_VERSION) {
        msg_print(56081, 2, MSG_DEST_STDERR, "Warning: OQCTL version %d is not supported.\n", STX_KIND_INT,
                  std::to_string(version).c_str());
        return nullptr;
    }
    for (const oqctl_proc *p = Procs_v1; p->number != 0; p++)
        if (p->number == procedure) return p;
    return nullptr;
}

bool_t xdr_oqctl_header(XDR *x, oqctl_msg *m)
{
    if (x->x_op == XDR_FREE) return 1;
    uint32_t *w[OQCTL_HEADER_WORDS] = {&m->reserved1,  &m->procedure, &m->reserved2,      &m->sequence,
                                       &m->time_stamp, &m->type,      &m->reply_sequence, &m->error};
    for (uint32_t *p : w)
        if (!__krzm_xdr_uint32_t(x, p)) return 0;
    return 1;
}

const char *oqctl_strerror(uint32_t code)
{
    static const char *const texts[] = {"No error",
                                        "call is not supported",
                                        "the device is in use",
                                        "connection has not been authorized",
                                        "permission problem",
                                        "I/O error",
                                        "command timed out",
                                        "illegal arguments in request",
                                        "file not found during restore",
                                        "bad file descriptor",
                                        "failed to decode the message",
                                        "can't process request at this state",
                                        "unknown error",
                                        "failed to encode the reply message",
                                        "no memory",
                                        "failed to establish connection",
                                        "invalid sequence number",
                                        "mover read was already in progress",
                                        "required preparatory action has not been performed",
                                        "unsupported version"};
    return code < sizeof texts / sizeof texts[0] ? texts[code] : "communication failure";
}

char *oqctl_procname(uint32_t procedure, char *buf)
{
    const char *name = "Unknown message";
    switch (procedure) {
    case 0:
        name = "OQCTL_NO_MSG";
        break;
    case OQCTL_INIT:
        name = "OQCTL_INIT";
        break;
    case OQCTL_GET_STATE:
        name = "OQCTL_GET_STATE";
        break;
    case OQCTL_LOGMSG_POST:
        name = "OQCTL_LOGMSG_POST";
        break;
    case OQCTL_CHECKFILE:
        name = "OQCTL_CHECKFILE";
        break;
    case OQCTL_ABORT:
        name = "OQCTL_ABORT";
        break;
    case OQCTL_GETFILE:
        name = "OQCTL_GETFILE";
        break;
    case OQCTL_GETENV:
        name = "OQCTL_GETENV";
        break;
    case OQCTL_NOTIFY_HALTED_STATUS:
        name = "OQCTL_NOTIFY_HALTED_STATUS";
        break;
    case OQCTL_CLOSE:
        name = "OQCTL_CLOSE";
        break;
    }
    snprintf(buf, 64, "%s - %x", name, procedure);
    return buf;
}

int oqctl_check_reply(const char *what, int failed, int32_t status)
{
    if (failed) {
        msg_print(42596, 2, MSG_DEST_STDERR, "%s: communication failure.\n", STX_KIND_TEXT, what);
        return -1;
    }
    if (status == 0) return 0;
    if (status == OQCTL_NOT_SUPPORTED_ERR) {
        if (KP_DEBUG_ON(4)) debugprintf("%s: %s\n", what, oqctl_strerror((uint32_t)status));
    } else if (what != nullptr) {
        msg_print(42597, 2, MSG_DEST_STDERR, "%s: %s\n", STX_KIND_TEXT, what, STX_KIND_TEXT,
                  oqctl_strerror((uint32_t)status));
    } else {
        msg_print(42598, 2, MSG_DEST_STDERR, ": %s\n", STX_KIND_TEXT, oqctl_strerror((uint32_t)status));
    }
    return -1;
}

int oqctl_check_reply_quiet(const char *what, int failed, int32_t status)
{
    if (failed) {
        if (KP_DEBUG_ON(2)) debugprintf("%s: communication failure.\n", what);
        return -1;
    }
    if (status == 0) return 0;
    if (KP_DEBUG_ON(4)) debugprintf("%s: %s\n", what, oqctl_strerror((uint32_t)status));
    return -1;
}

/* ---- sockets ---- */

static void set_buffers(int s)
{
    const char *env[2] = {"OQCTL_RCVBUF_SIZE", "OQCTL_SNDBUF_SIZE"};
    const int opt[2] = {SO_RCVBUF, SO_SNDBUF};
    const char *user[2] = {"User Env recv buffer size = %d", "User Env send buffer size = %d"};
    const char *cur[2] = {"TCP current recv buffer size = %d", "TCP current send buffer size = %d"};
    for (int i = 0; i < 2; i++) {
        int size = OQCTL_BUFSIZE;
        const char *v = getenv(env[i]);
        if (v != nullptr) {
            size = atoi(v);
            if (KP_DEBUG_ON(3)) debugprintf(user[i], size);
        }
        int now = 0;
        socklen_t len = sizeof now;
        if (getsockopt(s, SOL_SOCKET, opt[i], &now, &len) == 0 && KP_DEBUG_ON(10)) {
            debugprintf(cur[i], now);
            debugprintf(i == 0 ? "setting TCP recv buffer size to %d" : "setting TCP send buffer size to %d",
                        size);
        }
        (void)setsockopt(s, SOL_SOCKET, opt[i], &size, sizeof size);
    }
    int one = 1;
    (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static struct addrinfo *resolve(const char *host, unsigned short port, int passive, int msgno,
                                const char *form)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (passive) hints.ai_flags = AI_PASSIVE;
    std::string p = std::to_string(port);
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, port != 0 ? p.c_str() : nullptr, &hints, &res);
    if (rc != 0) {
        msg_print(msgno, 2, MSG_DEST_STDERR, form, STX_KIND_HOST, host, STX_KIND_ERRTEXT, gai_strerror(rc));
        return nullptr;
    }
    return res;
}

int oqctl_bind(const char *host, unsigned short *port)
{
    char local[65] = "";
    if (host == nullptr) {
        if (kp_gethostname(local, sizeof local) != 0) return -1;
        local[64] = '\0';
        host = local;
    }
    if (KP_DEBUG_ON(5)) {
        debugprintf("bind hostname = %s", host);
        if (*port != 0) debugprintf("bind portno. requested = %u", *port);
    }
    struct addrinfo *res =
        resolve(host, *port, 1, 61239, "Failed to get DNS information for host '%s': %s\n");
    if (res == nullptr) return -1;
    int result = -1;
    for (struct addrinfo *a = res; a != nullptr && result < 0; a = a->ai_next) {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &((struct sockaddr_in *)a->ai_addr)->sin_addr, ip, sizeof ip);
        if (KP_DEBUG_ON(5)) debugprintf("ipaddr to bind with = %s", ip);
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            msg_print(42569, 2, MSG_DEST_STDERR, "Failed to open a socket: %s\n ", STX_KIND_ERRTEXT,
                      strerror(errno));
            continue;
        }
        set_buffers(s);
        if (bind(s, a->ai_addr, a->ai_addrlen) != 0) {
            if (KP_DEBUG_ON(1)) debugprintf("socket bind to arbitrary port failed %s", strerror(errno));
            close(s);
            errno = EADDRNOTAVAIL;
            continue;
        }
        if (KP_DEBUG_ON(10)) debugprintf("socket bound to arbitrary port");
        struct sockaddr_in bound;
        socklen_t len = sizeof bound;
        if (listen(s, 1) != 0 || getsockname(s, (struct sockaddr *)&bound, &len) != 0) {
            msg_print(61254, 2, MSG_DEST_STDERR, "Failed to get socket name: %s\n", STX_KIND_ERRTEXT,
                      strerror(errno));
            close(s);
            continue;
        }
        *port = ntohs(bound.sin_port);
        if (KP_DEBUG_ON(5)) debugprintf("OQCTL is listening on port number %d", *port);
        result = s;
    }
    freeaddrinfo(res);
    return result;
}

namespace
{

// The inode and owner of the TCP socket whose local end is `from` and whose far end is `to`,
// asked of the kernel by its exact addresses (sock_diag). A listing such as /proc/net/tcp is
// not read whole at one moment and can miss an entry while other sockets come and go, which
// would refuse the engine's own connection.
bool tcp_socket_of(const struct sockaddr_in &from, const struct sockaddr_in &to, unsigned long *inode,
                   unsigned long *uid)
{
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return false;
    struct {
        struct nlmsghdr nlh;
        struct inet_diag_req_v2 req;
    } ask;
    memset(&ask, 0, sizeof ask);
    ask.nlh.nlmsg_len = sizeof ask;
    ask.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.nlh.nlmsg_flags = NLM_F_REQUEST;
    ask.nlh.nlmsg_seq = 1;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    ask.req.id.idiag_sport = from.sin_port;
    ask.req.id.idiag_dport = to.sin_port;
    ask.req.id.idiag_src[0] = from.sin_addr.s_addr;
    ask.req.id.idiag_dst[0] = to.sin_addr.s_addr;
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    if (sendto(nl, &ask, sizeof ask, 0, (struct sockaddr *)&kernel, sizeof kernel) == (ssize_t)sizeof ask) {
        alignas(struct nlmsghdr) char buf[8192];
        ssize_t n;
        do
            n = recv(nl, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
        int left = n > 0 ? (int)n : 0;
        // NLMSG_OK spelled out: the macro compares the signed length with the unsigned header field.
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf;
             !found && left >= (int)sizeof(struct nlmsghdr) && h->nlmsg_len >= sizeof(struct nlmsghdr) &&
             h->nlmsg_len <= (unsigned)left;
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
                break;
            const struct inet_diag_msg *m = (const struct inet_diag_msg *)NLMSG_DATA(h);
            if (m->id.idiag_sport != from.sin_port || m->id.idiag_dport != to.sin_port ||
                m->id.idiag_src[0] != from.sin_addr.s_addr || m->id.idiag_dst[0] != to.sin_addr.s_addr)
                break;
            *inode = m->idiag_inode;
            *uid = m->idiag_uid;
            found = true;
        }
    }
    close(nl);
    return found;
}

// True when process pid holds the socket with inode among its descriptors.
bool process_holds(pid_t pid, unsigned long inode)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return false;
    std::string want = "socket:[" + std::to_string(inode) + "]";
    bool held = false;
    for (struct dirent *e; !held && (e = readdir(d)) != nullptr;) {
        char target[64];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        held = want == target;
    }
    closedir(d);
    return held;
}

} // namespace

int oqctl_accept(int listener, pid_t pid)
{
    struct sockaddr_in peer, self;
    socklen_t plen = sizeof peer, slen = sizeof self;
    int s = accept4(listener, (struct sockaddr *)&peer, &plen, SOCK_CLOEXEC);
    if (s < 0) {
        perror("accept");
        return -1;
    }
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    if (KP_DEBUG_ON(2)) debugprintf("accepted connection from %s", ip);
    /*
     * The password goes out on this connection next: it is kept only when
     * the far end is the engine (or, started by hand, a process of ours).
     */
    unsigned long inode = 0, uid = 0;
    bool ours = getsockname(s, (struct sockaddr *)&self, &slen) == 0 && peer.sin_family == AF_INET &&
                tcp_socket_of(peer, self, &inode, &uid) &&
                (pid > 0 ? process_holds(pid, inode) : uid == (unsigned long)geteuid());
    if (!ours) {
        msg_print(42567, 2, MSG_DEST_STDERR, "Refused a connection from %s that is not the dedup engine's.\n",
                  STX_KIND_ADDRESS, ip);
        close(s);
        return -1;
    }
    return s;
}

int oqctl_connect_socket(const char *host, unsigned short port)
{
    struct addrinfo *res = resolve(host, port, 0, 42568, "Failed to get the hostent for host '%s': %s\n");
    if (res == nullptr) return -1;
    int result = -1;
    for (struct addrinfo *a = res; a != nullptr && result < 0; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            msg_print(42569, 2, MSG_DEST_STDERR, "Failed to open a socket: %s\n ", STX_KIND_ERRTEXT,
                      strerror(errno));
            continue;
        }
        if (KP_DEBUG_ON(2)) debugprintf("socket (%d) is opened for Oqctl connection.", s);
        int one = 1;
        if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
            msg_print(42570, 2, MSG_DEST_STDERR, "Failed to set the socket option.");
        if (connect(s, a->ai_addr, a->ai_addrlen) != 0) {
            msg_print(42571, 2, MSG_DEST_STDERR, "Failed to connect to port %d at host '%s' :%s\n",
                      STX_KIND_INT, std::to_string(port).c_str(), STX_KIND_HOST, host, STX_KIND_ERRTEXT,
                      strerror(errno));
            close(s);
            continue;
        }
        int size = OQCTL_BUFSIZE;
        (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        (void)setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        result = s;
    }
    freeaddrinfo(res);
    return result;
}

/* ---- control connection ---- */

// Waits for s to become readable within seconds (0: no wait beyond what is there; -1: forever).
static int readable(int s, int seconds)
{
    struct pollfd p = {s, POLLIN, 0};
    int ms = seconds < 0 ? -1 : seconds * 1000;
    int n = poll(&p, 1, ms);
    if (n < 0) return -1;
    return n;
}

static int oqctl_readit(void *handle, char *buf, int len)
{
    oqctl_conn *c = (oqctl_conn *)handle;
    if (len == 0 || c->closed) return -1;
    int w = readable(c->socket, c->timeout == 0 ? -1 : c->timeout);
    if (w < 0) return -1;
    if (w == 0) {
        if (KP_DEBUG_ON(2)) debugprintf("Timeout reading");
        c->timed_out = 1;
        return -1;
    }
    c->timed_out = 0;
    ssize_t n = read(c->socket, buf, (size_t)len);
    if (n > 0) return (int)n;
    if (n == 0) {
        say(56487, "Detected the end of the OQCTL connection.\n");
        if (KP_DEBUG_ON(2)) debugprintf("Reached EOF");
        oqctl_disconnect(c);
        return 0;
    }
    int e = errno;
    msg_print(42573, 2, MSG_DEST_STDERR, "Error reading. System Error: %s\n", STX_KIND_ERRTEXT, strerror(e));
    if (e == ECONNABORTED || e == ECONNRESET) oqctl_disconnect(c);
    errno = e;
    return -1;
}

static int oqctl_writeit(void *handle, const char *buf, int len)
{
    oqctl_conn *c = (oqctl_conn *)handle;
    if (c->closed) return -1;
    for (int done = 0; done < len;) {
        ssize_t n = send(c->socket, buf + done, (size_t)(len - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            msg_print(42575, 2, MSG_DEST_STDERR, "Error writing. System Error: %s\n", STX_KIND_ERRTEXT,
                      strerror(e));
            if (e == ECONNABORTED || e == ECONNRESET || e == EPIPE) oqctl_disconnect(c);
            errno = e;
            return -1;
        }
        done += (int)n;
    }
    return len;
}

oqctl_conn *oqctl_conn_create(int socket, void *data)
{
    oqctl_conn *c = (oqctl_conn *)calloc(1, sizeof *c);
    if (c == nullptr) return nullptr;
    c->socket = socket;
    c->data = data;
    c->version = OQCTL_VERSION;
    c->timeout = OQCTL_DEFAULT_TIMEOUT;
    c->input_drained = 1;
    c->dispatch = Dispatch;
    if (!__krzm_xdrrec_create(&c->xdrs, 0, 0, c, oqctl_readit, oqctl_writeit)) {
        free(c);
        return nullptr;
    }
    return c;
}

oqctl_conn *oqctl_connect(const char *host, unsigned short port, void *data)
{
    int s = oqctl_connect_socket(host, port);
    oqctl_conn *c = s >= 0 ? oqctl_conn_create(s, data) : nullptr;
    if (c == nullptr) {
        if (s >= 0) close(s);
        say(56356, "Couldn't connect to control service");
    }
    return c;
}

void oqctl_disconnect(oqctl_conn *c)
{
    if (c == nullptr) return;
    if (c->socket >= 0) {
        shutdown(c->socket, SHUT_RDWR);
        close(c->socket);
    }
    c->socket = -1;
    c->closed = 1;
}

void oqctl_shutdown(oqctl_conn *c)
{
    if (c == nullptr) return;
    if (KP_DEBUG_ON(2)) debugprintf("%s", __func__);
    if (c->socket >= 0) {
        shutdown(c->socket, SHUT_RDWR);
        close(c->socket);
        c->socket = -1;
    }
    xdr_destroy(&c->xdrs);
    free(c);
}

int oqctl_is_closed(const oqctl_conn *c)
{
    if (c != nullptr && !c->closed) return 0;
    if (KP_DEBUG_ON(2)) debugprintf("OQCTL Connection closed");
    return 1;
}
int oqctl_socket(const oqctl_conn *c)
{
    return c != nullptr ? c->socket : -1;
}
int oqctl_is_connected(const oqctl_conn *c)
{
    return c != nullptr && c->connected;
}
void oqctl_set_connected(oqctl_conn *c, int on)
{
    if (c != nullptr) c->connected = on;
}
int oqctl_version(const oqctl_conn *c)
{
    return c != nullptr ? c->version : -1;
}
void oqctl_set_version(oqctl_conn *c, int version)
{
    if (c != nullptr) c->version = version;
}
int oqctl_timeout(const oqctl_conn *c)
{
    return c != nullptr ? c->timeout : -1;
}
void oqctl_set_timeout(oqctl_conn *c, int seconds)
{
    if (c != nullptr) c->timeout = seconds;
}
void *oqctl_get_data(const oqctl_conn *c)
{
    return c != nullptr ? c->data : nullptr;
}
void oqctl_set_data(oqctl_conn *c, void *data)
{
    if (c != nullptr) c->data = data;
}
void oqctl_set_dispatch(oqctl_conn *c, const oqctl_handler *const *tables)
{
    if (c != nullptr) c->dispatch = tables != nullptr ? tables : Dispatch;
}

int msg_send(oqctl_conn *c, oqctl_msg *m)
{
    if (c->closed) {
        if (KP_DEBUG_ON(2)) debugprintf("%s: OQCTL connection is closed.", __func__);
        return -1;
    }
    XDR *x = &c->xdrs;
    x->x_op = XDR_ENCODE;
    int result = 0;
    if (!xdr_oqctl_header(x, m)) {
        msg_print(42579, 2, MSG_DEST_STDERR, "Couldn't send message Header: %s\n", STX_KIND_ERRTEXT,
                  strerror(errno));
        result = -1;
    } else if (m->proc != nullptr && m->body != nullptr && !m->proc(x, m->body)) {
        msg_print(42580, 2, MSG_DEST_STDERR, "Couldn't send xdr arguments: %s\n", STX_KIND_ERRTEXT,
                  strerror(errno));
        result = -1;
    }
    if (!__krzm_xdrrec_endofrecord(x, 1)) result = -1;
    return result;
}

void oqctl_skiprecord(oqctl_conn *c)
{
    /*
     * The rest of the record is passed over here when it is buffered, else by
     * the start of the next receive; either way the stream stays aligned.
     */
    c->input_drained = __krzm_xdrrec_eof(&c->xdrs) ? 1 : 0;
    if (KP_DEBUG_ON(4)) debugprintf("%s: %d", __func__, c->input_drained);
}

int oqctl_wait_input(oqctl_conn *c, int seconds)
{
    for (;;) {
        struct pollfd p = {c->socket, POLLIN, 0};
        int n = poll(&p, 1, seconds < 0 ? -1 : seconds * 1000);
        if (n < 0 && errno == EAGAIN) continue;
        if (n < 0 && errno == EINTR) {
            if (KP_DEBUG_ON(2)) debugprintf("interrupted system call in readit");
            return 0;
        }
        if (n < 0) {
            if (KP_DEBUG_ON(2)) debugprintf("select error : %s (%d)", strerror(errno), errno);
            return 1;
        }
        if (n > 0 && (p.revents & POLLNVAL) != 0) {
            say(56083, "Quillet service is shutdown.\n");
            oqctl_disconnect(c);
            return 1;
        }
        if (n > 0 && (p.revents & POLLERR) != 0 && KP_DEBUG_ON(2))
            debugprintf("select error : %s (%d)", strerror(EIO), EIO);
        return n > 0 ? 0 : 1;
    }
}

int msg_recv(oqctl_conn *c, oqctl_msg *m, int immediate)
{
    int t = c->timeout;
    if (c->closed) {
        if (KP_DEBUG_ON(2)) debugprintf("%s: OQCTL connection is closed.", __func__);
        return -1;
    }
    c->timed_out = 0;
    if (c->input_drained && !immediate && oqctl_wait_input(c, t == 0 ? -1 : t) != 0) return -1;
    if (!immediate) c->timeout = 30;
    XDR *x = &c->xdrs;
    x->x_op = XDR_DECODE;
    m->body = nullptr;
    m->proc = nullptr;
    if (!__krzm_xdrrec_skiprecord(x, 0) || !xdr_oqctl_header(x, m)) {
        c->timeout = t;
        if (!c->closed) oqctl_skiprecord(c);
        if (KP_DEBUG_ON(2)) debugprintf("Error in message header: %s.", strerror(errno));
        return -1;
    }
    c->timeout = t;
    const oqctl_proc *p = oqctl_proc_lookup(m->procedure, c->version);
    if (p == nullptr) {
        if (KP_DEBUG_ON(2)) {
            debugprintf("unknown procedure 0x%x is received", m->procedure);
            debugprintf("message typ: %s", m->type == OQCTL_REPLY ? "reply" : "request");
            debugprintf("sequence (%lu),time_stamp (%lu),reply_sequence (%lu)", (unsigned long)m->sequence,
                        (unsigned long)m->time_stamp, (unsigned long)m->reply_sequence);
        }
        oqctl_skiprecord(c);
        if (m->type == OQCTL_REQUEST && oqctl_send_error_reply(c, m, OQCTL_XDR_ENCODE_ERR) != 0)
            say(42592, "Failed to send reply message.\n");
        return -1;
    }
    if (m->type == OQCTL_REPLY && m->error != 0) {
        oqctl_skiprecord(c);
        return 0;
    }
    xdrproc_t proc = m->type == OQCTL_REPLY ? p->reply : p->args;
    unsigned int size = m->type == OQCTL_REPLY ? p->replysize : p->argsize;
    void *body = size > 0 ? calloc(1, size) : nullptr;
    if (size > 0 && body == nullptr) {
        oqctl_skiprecord(c);
        return -1;
    }
    if (proc != nullptr && !proc(x, body)) {
        if (KP_DEBUG_ON(2)) debugprintf("Couldn't decode message (0x%x): %s", m->procedure, strerror(errno));
        __krzm_xdr_free(proc, body);
        free(body);
        if (!c->closed) oqctl_skiprecord(c);
        if (m->type == OQCTL_REPLY) {
            m->error = OQCTL_XDR_DECODE_ERR;
            return 0;
        }
        if (p->reply != nullptr && oqctl_send_error_reply(c, m, OQCTL_XDR_DECODE_ERR) != 0)
            say(42578, "Failed to send the reply message\n");
        return -1;
    }
    m->body = body;
    m->proc = proc;
    oqctl_skiprecord(c);
    return 0;
}

static void header(oqctl_conn *c, oqctl_msg *m, uint32_t procedure, uint32_t type)
{
    memset(m, 0, sizeof *m);
    m->procedure = procedure;
    m->sequence = (uint32_t)++c->seq;
    m->time_stamp = (uint32_t)time(nullptr);
    m->type = type;
}

int oqctl_send_error_reply(oqctl_conn *c, const oqctl_msg *request, uint32_t code)
{
    if (KP_DEBUG_ON(4))
        debugprintf("%s: sequence (%lu),procedure (%x)", __func__, (unsigned long)request->sequence,
                    request->procedure);
    oqctl_msg r;
    header(c, &r, request->procedure, OQCTL_REPLY);
    r.reply_sequence = request->sequence;
    r.error = code;
    if (KP_DEBUG_ON(4))
        debugprintf("reply: sequence (%lu),procedure (%x)", (unsigned long)r.sequence, r.procedure);
    return msg_send(c, &r);
}

void oqctl_free_body(oqctl_conn *, oqctl_msg *m)
{
    if (m->body != nullptr) {
        if (m->proc != nullptr) __krzm_xdr_free(m->proc, m->body);
        free(m->body);
    }
    m->body = nullptr;
    m->proc = nullptr;
}

static void free_record(oqctl_conn *c, uint32_t procedure, void *rec, bool reply)
{
    if (rec == nullptr) return;
    const oqctl_proc *p = oqctl_proc_lookup(procedure, c != nullptr ? c->version : OQCTL_VERSION);
    if (p == nullptr) {
        say(reply ? 42584 : 42581,
            reply ? "Free reply:Unknown procedure" : "Free request:Unknown proceedure");
        return;
    }
    xdrproc_t proc = reply ? p->reply : p->args;
    if (proc == nullptr) {
        say(reply ? 42585 : 42582, reply ? "Free reply:Attempt to free reply args-shouldn't have any"
                                         : "Free request:Attempt to free request args-shouldn't have any");
        return;
    }
    __krzm_xdr_free(proc, rec);
    free(rec);
}

void oqctl_free_request(oqctl_conn *c, uint32_t procedure, void *args)
{
    free_record(c, procedure, args, false);
}

void oqctl_free_reply(oqctl_conn *c, uint32_t procedure, void *reply)
{
    free_record(c, procedure, reply, true);
}

int oqctl_dispatch(oqctl_conn *c, oqctl_msg *m)
{
    if (KP_DEBUG_ON(4)) debugprintf("dispatch %d %lu", m->procedure, (unsigned long)m->sequence);
    const oqctl_proc *p = oqctl_proc_lookup(m->procedure, c->version);
    if (p == nullptr) {
        msg_print(42591, 2, MSG_DEST_STDERR, "unknown message 0x%x is received.\n", STX_KIND_TEXT,
                  (std::to_string(m->procedure)).c_str());
        if (oqctl_send_error_reply(c, m, OQCTL_XDR_DECODE_ERR) != 0)
            say(42592, "Failed to send reply message.\n");
        return -1;
    }
    const oqctl_handler *table = c->version >= 1 ? c->dispatch[c->version - 1] : nullptr;
    for (const oqctl_handler *h = table; h != nullptr && h->procedure != 0; h++) {
        if (h->procedure == m->procedure) {
            h->fn(c, m, m->body, h);
            return 0;
        }
    }
    char num[16];
    snprintf(num, sizeof num, "%x", m->procedure);
    if (m->type == OQCTL_REPLY) {
        msg_print(42593, 2, MSG_DEST_STDERR, "Unexpected reply message 0x%s is received. It may be \n",
                  STX_KIND_TEXT, num);
        say(42594, "caused by the previous timeout.\n");
        return -1;
    }
    msg_print(42595, 2, MSG_DEST_STDERR, "illegal procedure 0x%s in current state.\n", STX_KIND_TEXT, num);
    if (p->reply != nullptr && oqctl_send_error_reply(c, m, OQCTL_ILLEGAL_STATE_ERR) != 0)
        say(42592, "Failed to send reply message.\n");
    return -1;
}

int oqctl_recv_dispatch(oqctl_conn *c, int immediate)
{
    if (c == nullptr) return 0;
    oqctl_msg m;
    memset(&m, 0, sizeof m);
    if (msg_recv(c, &m, immediate) != 0) return 0;
    oqctl_dispatch(c, &m);
    oqctl_free_body(c, &m);
    return 1;
}

int oqctl_call(oqctl_conn *c, uint32_t procedure, void *args, void **reply)
{
    if (reply != nullptr) *reply = nullptr;
    const oqctl_proc *p = oqctl_proc_lookup(procedure, c->version);
    if (p == nullptr) return -1;
    oqctl_msg m;
    header(c, &m, procedure, OQCTL_REQUEST);
    m.body = args;
    m.proc = args != nullptr ? p->args : nullptr;
    uint32_t s = m.sequence;
    if (KP_DEBUG_ON(4)) debugprintf("call %d %lu", procedure, (unsigned long)s);
    if (msg_send(c, &m) != 0) return -1;
    if (p->reply == nullptr) return 0;
    time_t deadline = c->timeout != 0 ? time(nullptr) + c->timeout : 0;
    char name[64];
    while (!c->closed) {
        if (deadline != 0 && time(nullptr) > deadline) {
            msg_print(42589, 2, MSG_DEST_STDERR, "reply message for sequence %lu is not received.\n",
                      STX_KIND_LONG, std::to_string(s).c_str());
            msg_print(56456, 2, MSG_DEST_STDERR, "Timeout to receive reply message for the message %s\n",
                      STX_KIND_TEXT, oqctl_procname(procedure, name));
            return -1;
        }
        errno = 0;
        oqctl_msg r;
        memset(&r, 0, sizeof r);
        if (msg_recv(c, &r, 0) != 0) {
            if (r.type == OQCTL_REPLY && r.reply_sequence == s) {
                say(42588, "Failed to decode the reply message.\n");
                return -1;
            }
            if (c->timed_out) {
                msg_print(42589, 2, MSG_DEST_STDERR, "reply message for sequence %lu is not received.\n",
                          STX_KIND_LONG, std::to_string(s).c_str());
                say(42590, "Timeout to receive any message from server.\n");
                return -1;
            }
            if (errno != 0) return -1;
            continue;
        }
        if (r.type == OQCTL_REPLY && r.reply_sequence == s) {
            if (reply != nullptr && r.body != nullptr) {
                *reply = r.body;
                return 0;
            }
            oqctl_free_body(c, &r);
            if (r.error == 0) return 0;
            oqctl_check_reply("oqctl header", 0, (int32_t)r.error);
            return -1;
        }
        if (r.type == OQCTL_REPLY) {
            if (KP_DEBUG_ON(2)) {
                debugprintf("Unexpected reply: procedure (0x%x), reply_sequence(%lu)", r.procedure,
                            (unsigned long)r.reply_sequence);
                debugprintf("Last OQCTL call may be timeout.");
            }
            oqctl_free_body(c, &r);
            continue;
        }
        oqctl_dispatch(c, &r);
        oqctl_free_body(c, &r);
    }
    return -1;
}

int oqctl_wait_connect(oqctl_conn *c, int seconds)
{
    time_t start = time(nullptr);
    while (!c->connected && !c->closed) {
        if (oqctl_wait_input(c, 1) == 0) oqctl_recv_dispatch(c, 1);
        if (c->connected || c->closed) break;
        if (time(nullptr) - start >= seconds) {
            say(56450, "Connection to OQCTL server timed out.\n");
            return -1;
        }
    }
    return c->connected && !c->closed ? 0 : -1;
}

oqctl_conn *oqctl_open(oqctl_conn *c)
{
    if (oqctl_wait_connect(c, 60) != 0) {
        oqctl_close(&c);
        return nullptr;
    }
    if (c->version > 0) {
        c->version = OQCTL_VERSION;
        oqctl_open_args a = {OQCTL_VERSION};
        oqctl_status_reply *r = nullptr;
        int rc = oqctl_call(c, OQCTL_OPEN, &a, (void **)&r);
        int32_t status = r != nullptr ? r->status : (rc == 0 ? 0 : -1);
        if (oqctl_check_reply_quiet("OQCTL open", rc != 0, status) == 0) {
            oqctl_free_reply(c, OQCTL_OPEN, r);
            if (KP_DEBUG_ON(2)) debugprintf("OQCTL version %d is used.", OQCTL_VERSION);
            return c;
        }
        oqctl_free_reply(c, OQCTL_OPEN, r);
    }
    say(42606, "Failed to negotiate the version of protocol\n");
    msg_print(42607, 2, MSG_DEST_STDERR, "The current product supports protocol version %d to %d.\n",
              STX_KIND_INT, "1", STX_KIND_INT, "1");
    oqctl_close(&c);
    return nullptr;
}

/* ---- data connection ---- */

oqctl_data_conn *oqctl_data_conn_create(int socket, void *data)
{
    oqctl_data_conn *d = (oqctl_data_conn *)calloc(1, sizeof *d);
    if (d == nullptr) return nullptr;
    d->socket = socket;
    d->data = data;
    if (socket >= 0 && KP_DEBUG_ON(5)) debugprintf("Oruvel data context socket descriptor %d ", socket);
    if (!xdrfdbuf_create(&d->in, socket, nullptr, OQCTL_BUFSIZE, nullptr, nullptr, XDR_DECODE)) {
        if (Debug >= 0) debugprintf("xdrfd_create failed for xdrin");
        free(d);
        return nullptr;
    }
    if (!xdrfdbuf_create(&d->out, socket, nullptr, OQCTL_BUFSIZE, nullptr, nullptr, XDR_ENCODE)) {
        if (Debug >= 0) debugprintf("xdrfd_create failed for xdrout");
        xdr_destroy(&d->in);
        free(d);
        return nullptr;
    }
    return d;
}

void oqctl_data_conn_close(oqctl_data_conn *d)
{
    if (d == nullptr) return;
    xdr_destroy(&d->in);
    xdr_destroy(&d->out);
    if (d->socket >= 0) {
        shutdown(d->socket, SHUT_RDWR);
        close(d->socket);
    }
    free(d);
}

void *oqctl_data_conn_get_data(const oqctl_data_conn *d)
{
    return d != nullptr ? d->data : nullptr;
}

void oqctl_data_conn_set_data(oqctl_data_conn *d, void *data)
{
    if (d != nullptr) d->data = data;
}

int oqctl_data_wait_input(oqctl_data_conn *d, int seconds)
{
    for (;;) {
        struct pollfd p = {d->socket, POLLIN, 0};
        int n = poll(&p, 1, seconds < 0 ? -1 : seconds * 1000);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) {
            if (KP_DEBUG_ON(2)) debugprintf("select error : %s (%d)", strerror(errno), errno);
            return 1;
        }
        if (n > 0 && (p.revents & POLLNVAL) != 0) {
            shutdown(d->socket, SHUT_RDWR);
            return 1;
        }
        return n > 0 ? 0 : 1;
    }
}

bool_t xdr_oqctl_sfhead(XDR *xdrs, sfhead *hdr)
{
    if (xdrs->x_op == XDR_FREE) return xdr_saverec(xdrs, &hdr->sf_saverec);
    if (xdrs->x_op == XDR_DECODE) {
        if (!xdr_sfhead(xdrs, hdr)) return 0;
        if (hdr->sf_more && hdr->sf_magic == SF_MAGIC4) {
            if (KP_DEBUG_ON(1)) debugprintf("unknown magic number 0x%lx\n", hdr->sf_magic);
            sfhead_free(hdr);
            return 0;
        }
        return 1;
    }
    /* the engine reads the header alone: no save context is touched */
    if (hdr->sf_magic == SF_MAGIC4 ||
        (hdr->sf_magic != SF_MAGIC1 && hdr->sf_magic != SF_MAGIC2 && hdr->sf_magic != SF_MAGIC3)) {
        if (KP_DEBUG_ON(1)) debugprintf("unknown magic number 0x%lx\n", hdr->sf_magic);
        return 0;
    }
    saverec *sr = &hdr->sf_saverec;
    if (hdr->sf_magic == SF_MAGIC3 && sr->sr_catype == SR_CATYPE_CONTINUED) {
        hdr->sf_magic = SF_MAGIC2;
        if (KP_DEBUG_ON(5)) debugprintf("Encoding \"continued\" saverec, forcing SF_MAGIC2");
    }
    hdr->sf_more = 1;
    bool_t ok = 1;
    if (!__krzm_xdr_int32_t(xdrs, &hdr->sf_more) || !__krzm_xdr_u_long(xdrs, &hdr->sf_magic) ||
        !__krzm_xdr_u_long(xdrs, &hdr->sf_chksumtype)) {
        if (KP_DEBUG_ON(1)) debugprintf("cannot encode numbers");
        ok = 0;
    }
    if (hdr->sf_magic == SF_MAGIC1) {
        if (KP_DEBUG_ON(5)) debugprintf("Encoding SF_MAGIC1 saverec.");
        ssaverec o = {0, 0, 0, 0, nullptr};
        if (!sr_clr_to_opq(sr, &o) || !xdr_ssaverec(xdrs, &o)) ok = 0;
        free(o.sr_val);
    } else if (hdr->sf_magic == SF_MAGIC2) {
        if (KP_DEBUG_ON(5)) debugprintf("Encoding SF_MAGIC2 saverec.");
        if (!xdr_saverec2(xdrs, sr)) ok = 0;
    } else {
        if (KP_DEBUG_ON(5)) debugprintf("Encoding SF_MAGIC3 saverec.");
        if (!xdr_saverec3(xdrs, sr)) ok = 0;
    }
    if (!ok && KP_DEBUG_ON(1)) debugprintf("xdr_sfhead encode failed");
    return ok;
}
