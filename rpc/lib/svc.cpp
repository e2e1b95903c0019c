/*
** The server half of the RPC runtime: the per-thread transport table and
** callout list, caller host-name verification, the standard replies and
** the dispatch of calls.
*/
#include "rpc/lib/svc.h"

#include "agentbase/cluster/clu.h"
#include "liblocal/debug.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/gssglue.h"
#include "rpc/lib/svc_auth.h"
#include "rpc/lib/svc_authgss.h"
#include "rpc/lib/svc_pmap.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* ---- the transport table ---- */

/* Makes t's table, its poll array and the spare socket. 1, or 0 with errno unchanged. */
static int make_table(rpc_t *t)
{
    if (t->spare_fd == -1) {
        int family = 0;
        t->spare_fd = kp_socket_unspec(&family, SOCK_STREAM, IPPROTO_TCP);
    }
    int saved = errno;
    SVCXPRT **xports = (SVCXPRT **)calloc(RPC_SVC_TABLE_SIZE, sizeof *xports);
    struct pollfd *pfd = (struct pollfd *)calloc(RPC_SVC_TABLE_SIZE, sizeof *pfd);
    if (xports == nullptr || pfd == nullptr) {
        free(xports);
        free(pfd);
        errno = saved;
        return 0;
    }
    for (int i = 0; i < RPC_SVC_TABLE_SIZE; i++)
        pfd[i].fd = -1;
    t->svc_xports = xports;
    t->svc_pollfd = pfd;
    t->svc_max_pollfd = 0;
    return 1;
}

int xprt_register_varp(SVCXPRT *xprt, rpc_t *t)
{
    if (xprt == nullptr || t == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return 0;
    }
    if (t->svc_xports == nullptr && !make_table(t)) return 0;
    for (int i = 0; i < RPC_SVC_TABLE_SIZE; i++) {
        if (t->svc_xports[i] == xprt && t->svc_pollfd[i].fd == xprt->xp_sock) {
            kp_error_set_last(EINVAL, 1);
            return 0;
        }
        if (t->svc_xports[i] != nullptr) continue;
        if (t->svc_pollfd[i].fd != -1) {
            kp_error_set_last(EINVAL, 1);
            return 0;
        }
        /* The same transport further on would be entered twice. */
        for (int j = i + 1; j < t->svc_max_pollfd; j++) {
            if (t->svc_xports[j] == xprt && t->svc_pollfd[j].fd == xprt->xp_sock) {
                kp_error_set_last(EINVAL, 1);
                return 0;
            }
        }
        t->svc_pollfd[i].fd = xprt->xp_sock;
        t->svc_pollfd[i].events = POLLIN | POLLRDNORM;
        t->svc_pollfd[i].revents = 0;
        t->svc_xports[i] = xprt;
        if (t->svc_max_pollfd < i + 1) t->svc_max_pollfd = i + 1;
        return 1;
    }
    errno = EMFILE;
    return 0;
}

int __krzm_xprt_register(SVCXPRT *xprt)
{
    return xprt_register_varp(xprt, get_rpc_t_varp());
}

int xprt_unregister_varp(SVCXPRT *xprt, rpc_t *t)
{
    if (t == nullptr || t->svc_xports == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return 0;
    }
    for (int i = 0; i < t->svc_max_pollfd; i++) {
        if (xprt == nullptr || t->svc_xports[i] != xprt) continue;
        t->svc_xports[i] = nullptr;
        t->svc_pollfd[i].fd = -1;
        t->svc_pollfd[i].events = 0;
        t->svc_pollfd[i].revents = 0;
        if (i + 1 == t->svc_max_pollfd) {
            while (t->svc_max_pollfd > 0 && t->svc_xports[t->svc_max_pollfd - 1] == nullptr &&
                   t->svc_pollfd[t->svc_max_pollfd - 1].fd == -1)
                t->svc_max_pollfd--;
        }
        return 1;
    }
    errno = EBADF;
    return 0;
}

int __krzm_xprt_unregister(SVCXPRT *xprt)
{
    return xprt_unregister_varp(xprt, get_rpc_t_varp());
}

SVCXPRT *xprt_find(SVCXPRT *xprt)
{
    rpc_t *t = get_rpc_t_varp();
    if (xprt == nullptr || t->svc_xports == nullptr) return nullptr;
    for (int i = 0; i < t->svc_max_pollfd; i++)
        if (t->svc_xports[i] == xprt) return xprt;
    return nullptr;
}

void svc_invalidate(SVCXPRT *xprt)
{
    if (xprt != nullptr) xprt->xp_ops->xp_destroy(xprt, nullptr);
}

void svc_invalidate_others(SVCXPRT *xprt)
{
    rpc_t *t = get_rpc_t_varp();
    if (t->svc_xports == nullptr) return;
    int own = xprt != nullptr ? xprt->xp_sock : -1;
    for (int i = 0; i < t->svc_max_pollfd; i++) {
        SVCXPRT *other = t->svc_xports[i];
        if (other == nullptr || other == xprt || t->svc_pollfd[i].fd == -1 || other->xp_sock == own) continue;
        svc_invalidate(other);
    }
}

void svc_reinit_access_rights(void)
{
    rpc_t *t = get_rpc_t_varp();
    if (t->svc_xports == nullptr) return;
    for (int i = 0; i < t->svc_max_pollfd; i++) {
        SVCXPRT *x = t->svc_xports[i];
        if (x != nullptr && x->xp_rights != nullptr) x->xp_rights_refetch = 1;
    }
}

void svc_set_destroy_callback(SVCXPRT *xprt, void (*fn)(SVCXPRT *xprt))
{
    if (xprt != nullptr) xprt->xp_destroy_cb = fn;
}

void *rqstp_to_varp(struct svc_req *rqstp, void *(*create)(struct svc_req *rqstp))
{
    if (rqstp == nullptr) return create != nullptr ? create(nullptr) : nullptr;
    SVCXPRT *xprt = rqstp->rq_xprt;
    if (xprt->xp_appstate == nullptr && create != nullptr) xprt->xp_appstate = create(rqstp);
    return xprt->xp_appstate;
}

rpc_t *get_rpc_svc_t_varp(void)
{
    return get_rpc_t_varp();
}

int svc_dummy1(void)
{
    return 0;
}

int svc_dummy2(void)
{
    return 0;
}

/* ---- programs ---- */

int svc_register_and_auth(SVCXPRT *xprt, uint64_t program, uint64_t version, svc_dispatch_fn dispatch,
                          int protocol, int gss)
{
    rpc_t *t = get_rpc_t_varp();
    if (t->svc_xports == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return 0;
    }
    struct svc_callout *found = nullptr;
    for (struct svc_callout *c = t->svc_callouts; c != nullptr; c = c->sc_next) {
        if (c->sc_prog == program && c->sc_vers == version) {
            if (c->sc_dispatch != dispatch) return 0;
            found = c;
            break;
        }
    }
    if (found == nullptr) {
        struct svc_callout *c = (struct svc_callout *)malloc(sizeof *c);
        if (c == nullptr) {
            msg_print(84837, errno + 15000, 2, "Unable to allocate memory for RPC service: %s.\n",
                      STX_KIND_ERRTEXT, strerror(errno));
            return 0;
        }
        c->sc_prog = program;
        c->sc_vers = version;
        c->sc_dispatch = dispatch;
        c->sc_next = t->svc_callouts;
        t->svc_callouts = c;
    }
    if (protocol == 0) return 1;
    if (!__krzm_pmap_set(program, version, protocol, xprt != nullptr ? xprt->xp_port : 0)) return 0;
    if (gss) {
        gsskrzmv1_mech_data md;
        memset(&md, 0, sizeof md);
        md.prog = (uint32_t)program;
        md.vers = (uint32_t)version;
        gsskrzmv1_credential *cred = nullptr;
        errinfo *e = get_gss_server_cred(nullptr, &md, &cred);
        if (e != nullptr) {
            if (KP_DEBUG_ON(5))
                debugprintf(
                    "Unable to register a deamon key with the authentication daemon. GSS authentication "
                    "disabled: %s\n",
                    e->text != nullptr ? e->text : "");
            err_free(e);
        }
    }
    return 1;
}

int __krzm_svc_register(SVCXPRT *xprt, uint64_t program, uint64_t version, svc_dispatch_fn dispatch,
                        int protocol)
{
    return svc_register_and_auth(xprt, program, version, dispatch, protocol, 1);
}

void __krzm_svc_unregister(uint64_t program, uint64_t version)
{
    rpc_t *t = get_rpc_t_varp();
    struct svc_callout **link = &t->svc_callouts;
    while (*link != nullptr) {
        struct svc_callout *c = *link;
        if (c->sc_prog == program && c->sc_vers == version) {
            *link = c->sc_next;
            free(c);
            __krzm_pmap_unset(program, version);
        } else {
            link = &c->sc_next;
        }
    }
}

/* ---- caller identity ---- */

/* 1 when the peer address is loopback or one of this host's. */
static int is_own_address(const kp_inet_addr *addr)
{
    return kp_inet_isloopback(addr) || kp_is_myaddress(addr);
}

/* The numeric form of addr into buf; null when it cannot be presented. */
static char *numeric_address(const kp_inet_addr *addr, char *buf, size_t size)
{
    buf[0] = '\0';
    return kp_inet_ntop(addr, buf, size);
}

/* Looks numeric up with the canonical-name hints; null on failure (debug line given). */
static struct addrinfo *lookup_name(const char *name)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *res = nullptr;
    int rc = kp_getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        if (KP_DEBUG_ON(1)) debugprintf("Failed to lookup address %s: %s\n", name, gai_strerror(rc));
        return nullptr;
    }
    return res;
}

static void copy_name(char *out, size_t len, const char *name)
{
    if (out == nullptr || len == 0) return;
    snprintf(out, len, "%s", name);
}

errinfo *xprt_get_hostname(SVCXPRT *xprt, int virthost, char *name, size_t len)
{
    char local[256];
    if (xprt == nullptr) {
        copy_name(name, len, kp_getlocalhost(local, sizeof local));
        return nullptr;
    }
    const kp_inet_addr *peer = &xprt->xp_raddr;
    int family = peer->sa.sa_family;
    if (family != AF_INET && family != AF_INET6) {
        if (KP_DEBUG_ON(1)) debugprintf("Host name verification failed - unknown transport %d", family);
        return msg_create(84834, 13013,
                          "Host name verification failed - unknown transport address family %d.\n",
                          STX_KIND_INT, inttostr(family));
    }
    if (is_own_address(peer)) {
        copy_name(name, len, kp_getlocalhost(local, sizeof local));
        return nullptr;
    }
    char numeric[INET6_ADDRSTRLEN + 1];
    struct addrinfo *res = nullptr;
    if (numeric_address(peer, numeric, sizeof numeric) == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("Failed to lookup address %s: %s\n", "", strerror(errno));
        numeric[0] = '\0';
    } else {
        res = lookup_name(numeric);
    }
    if (get_rpc_t_varp()->skip_host_auth) {
        if (KP_DEBUG_ON(5)) debugprintf("%s(): skip_host_auth is set.\n", __func__);
        const char *canon = res != nullptr && res->ai_canonname != nullptr ? res->ai_canonname : numeric;
        copy_name(name, len, canon);
        if (KP_DEBUG_ON(5)) debugprintf("%s(): returning host name: %s\n", __func__, canon);
        kp_freeaddrinfo(res);
        return nullptr;
    }
    /* The resolver names a number without a reverse entry by the number itself: that is no name. */
    if (res == nullptr || res->ai_canonname == nullptr || strcmp(res->ai_canonname, numeric) == 0) {
        kp_freeaddrinfo(res);
        return msg_create(
            64738, 13013,
            "Host name verification failed - unknown host: %s, please check reverse lookup entry for "
            "this machine on your name server",
            STX_KIND_ADDRESS, numeric);
    }
    char reverse[NI_MAXHOST];
    snprintf(reverse, sizeof reverse, "%s", res->ai_canonname);
    kp_freeaddrinfo(res);
    if (virthost && clu_is_localvirthost(reverse)) {
        copy_name(name, len, kp_getlocalhost(local, sizeof local));
        return nullptr;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *fwd = nullptr;
    int rc = kp_getaddrinfo(reverse, nullptr, &hints, &fwd);
    if (rc != 0) {
        if (KP_DEBUG_ON(1))
            debugprintf(
                "Host name verification failed for %s: %s, please check forward lookup entry for this "
                "machine on your name server",
                reverse, gai_strerror(rc));
        return msg_create(1030, 13013, "Name resolution failed for the host with IP address: %s",
                          STX_KIND_ADDRESS, numeric);
    }
    int match = 0;
    for (struct addrinfo *a = fwd; a != nullptr && !match; a = a->ai_next) {
        if (a->ai_addr == nullptr || a->ai_addrlen > sizeof(kp_inet_addr)) continue;
        kp_inet_addr candidate;
        memset(&candidate, 0, sizeof candidate);
        memcpy(&candidate, a->ai_addr, a->ai_addrlen);
        match = kp_inet_addrcmp(&candidate, peer) == 0;
    }
    kp_freeaddrinfo(fwd);
    if (match) {
        copy_name(name, len, reverse);
        return nullptr;
    }
    errinfo *e = msg_create(84835, 12013,
                            "Cannot resolve host '%s' to '%s', the DNS or client may be misconfigured.\n",
                            STX_KIND_HOST, reverse, STX_KIND_ADDRESS, numeric);
    msg_post(2, e);
    return e;
}

errinfo *svc_req_client(struct svc_req *rqstp, char *name, size_t len)
{
    if (rqstp == nullptr) {
        char local[256];
        copy_name(name, len, kp_getlocalhost(local, sizeof local));
        return nullptr;
    }
    errinfo *e = xprt_get_hostname(rqstp->rq_xprt, 1, name, len);
    if (e != nullptr && rqstp->rq_xprt != nullptr) {
        int one = 1;
        rqstp->rq_xprt->xp_ops->xp_control(rqstp->rq_xprt, SVCSET_HOSTAUTH_FAIL, &one);
    }
    return e;
}

errinfo *xprt_get_hostname_or_ip(SVCXPRT *xprt, char *name, size_t len)
{
    errinfo *e = xprt_get_hostname(xprt, 0, name, len);
    if (e == nullptr) return nullptr;
    err_free(e);
    char numeric[INET6_ADDRSTRLEN + 1];
    if (numeric_address(&xprt->xp_raddr, numeric, sizeof numeric) == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("Failed to translate address: %s\n", strerror(errno));
        copy_name(name, len, "");
        return nullptr;
    }
    copy_name(name, len, numeric);
    return nullptr;
}

char *xprt_to_hostname(SVCXPRT *xprt, char *out, size_t len)
{
    if (out == nullptr || len == 0) return out;
    int family = xprt != nullptr ? xprt->xp_raddr.sa.sa_family : 0;
    if (family != AF_INET && family != AF_INET6) {
        out[0] = '\0';
        if (KP_DEBUG_ON(1)) debugprintf("%s: could not get IP address from RPC transport.\n", __func__);
        return out;
    }
    char local[256];
    if (is_own_address(&xprt->xp_raddr)) {
        copy_name(out, len, kp_getlocalhost(local, sizeof local));
        return out;
    }
    char numeric[INET6_ADDRSTRLEN + 1];
    if (numeric_address(&xprt->xp_raddr, numeric, sizeof numeric) == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("Failed to present given addresss: %s\n", strerror(errno));
        out[0] = '\0';
        return out;
    }
    struct addrinfo *res = lookup_name(numeric);
    copy_name(out, len, res != nullptr && res->ai_canonname != nullptr ? res->ai_canonname : numeric);
    kp_freeaddrinfo(res);
    return out;
}

void svc_set_skip_host_auth(void)
{
    get_rpc_t_varp()->skip_host_auth = 1;
}

/* ---- replies ---- */

void get_reply_verifier(struct opaque_auth *out, SVCXPRT *xprt)
{
    if (xprt->xp_verf.oa_flavor == RPCSEC_GSS && svcauth_gss_get_reply_verifier(out, xprt)) return;
    *out = xprt->xp_verf;
}

/* Sends an accepted reply with stat; results and proc for SUCCESS, low and high for a mismatch. */
static bool_t send_accepted(SVCXPRT *xprt, enum accept_stat stat, xdrproc_t proc, void *results, uint64_t low,
                            uint64_t high)
{
    struct rpc_msg rply;
    memset(&rply, 0, sizeof rply);
    rply.rm_direction = REPLY;
    rply.rm_reply.rp_stat = MSG_ACCEPTED;
    get_reply_verifier(&rply.acpted_rply.ar_verf, xprt);
    rply.acpted_rply.ar_stat = stat;
    if (stat == SUCCESS) {
        rply.acpted_rply.ar_results.where = results;
        rply.acpted_rply.ar_results.proc = proc;
    } else if (stat == PROG_MISMATCH) {
        rply.acpted_rply.ar_vers.low = (uint32_t)low;
        rply.acpted_rply.ar_vers.high = (uint32_t)high;
    }
    return xprt->xp_ops->xp_reply(xprt, &rply);
}

bool_t __krzm_svc_sendreply(SVCXPRT *xprt, xdrproc_t xdr_results, void *results)
{
    return send_accepted(xprt, SUCCESS, xdr_results, results, 0, 0);
}

bool_t __krzm_svcerr_noprog(SVCXPRT *xprt)
{
    return send_accepted(xprt, PROG_UNAVAIL, nullptr, nullptr, 0, 0);
}

bool_t __krzm_svcerr_progvers(SVCXPRT *xprt, uint64_t low, uint64_t high)
{
    return send_accepted(xprt, PROG_MISMATCH, nullptr, nullptr, low, high);
}

bool_t __krzm_svcerr_noproc(SVCXPRT *xprt)
{
    return send_accepted(xprt, PROC_UNAVAIL, nullptr, nullptr, 0, 0);
}

bool_t __krzm_svcerr_decode(SVCXPRT *xprt)
{
    return send_accepted(xprt, GARBAGE_ARGS, nullptr, nullptr, 0, 0);
}

bool_t __krzm_svcerr_systemerr(SVCXPRT *xprt)
{
    return send_accepted(xprt, SYSTEM_ERR, nullptr, nullptr, 0, 0);
}

bool_t __krzm_svcerr_auth(SVCXPRT *xprt, enum auth_stat why)
{
    struct rpc_msg rply;
    memset(&rply, 0, sizeof rply);
    rply.rm_direction = REPLY;
    rply.rm_reply.rp_stat = MSG_DENIED;
    rply.rjcted_rply.rj_stat = AUTH_ERROR;
    rply.rjcted_rply.rj_why = why;
    return xprt->xp_ops->xp_reply(xprt, &rply);
}

bool_t __krzm_svcerr_weakauth(SVCXPRT *xprt)
{
    return __krzm_svcerr_auth(xprt, AUTH_TOOWEAK);
}

/* ---- dispatch ---- */

void svc_dispatch_varp(SVCXPRT *xprt, struct rpc_msg *msg, rpc_t *t)
{
    xprt->xp_dispatched = 1;
    if (!xprt->xp_ops->xp_recv(xprt, msg, t)) return;
    /* Aligned for the cooked records authentication builds in it. */
    alignas(16) char cooked[RQCRED_SIZE];
    /* A flavour that is accepted without a body leaves the record reading as empty. */
    memset(cooked, 0, 512);
    struct svc_req req;
    req.rq_prog = msg->rm_call.cb_prog;
    req.rq_vers = msg->rm_call.cb_vers;
    req.rq_proc = msg->rm_call.cb_proc;
    req.rq_cred = msg->rm_call.cb_cred;
    req.rq_clntcred = cooked;
    req.rq_xprt = xprt;
    int no_dispatch = 0;
    enum auth_stat why = _authenticate_varp(&req, msg, &no_dispatch, t);
    if (why != AUTH_OK) {
        __krzm_svcerr_auth(xprt, why);
    } else if (!no_dispatch) {
        int have_prog = 0;
        uint64_t low = UINT64_MAX, high = 0;
        svc_dispatch_fn dispatch = nullptr;
        for (struct svc_callout *c = t->svc_callouts; c != nullptr; c = c->sc_next) {
            if (c->sc_prog != req.rq_prog) continue;
            if (c->sc_vers == req.rq_vers) {
                dispatch = c->sc_dispatch;
                break;
            }
            have_prog = 1;
            if (c->sc_vers < low) low = c->sc_vers;
            if (c->sc_vers > high) high = c->sc_vers;
        }
        if (dispatch != nullptr) {
            dispatch(&req, xprt);
        } else if (!have_prog) {
            __krzm_svcerr_noprog(xprt);
        } else {
            if (!(Debug <= 0 && req.rq_vers == 0)) {
                if (low == high)
                    msg_print(88352, 21009, 2,
                              "Client request for program `%lu' version `%lu' procedure `%lu' but the server "
                              "only had "
                              "version `%lu' of this program.\n",
                              STX_KIND_LONG, ulongtostr((unsigned long)req.rq_prog), STX_KIND_LONG,
                              ulongtostr((unsigned long)req.rq_vers), STX_KIND_LONG,
                              ulongtostr((unsigned long)req.rq_proc), STX_KIND_LONG,
                              ulongtostr((unsigned long)low));
                else
                    msg_print(88353, 21009, 2,
                              "Client request for program `%lu' version `%lu' procedure `%lu' but the server "
                              "only had "
                              "versions `%lu' to `%lu' of this program.\n",
                              STX_KIND_LONG, ulongtostr((unsigned long)req.rq_prog), STX_KIND_LONG,
                              ulongtostr((unsigned long)req.rq_vers), STX_KIND_LONG,
                              ulongtostr((unsigned long)req.rq_proc), STX_KIND_LONG,
                              ulongtostr((unsigned long)low), STX_KIND_LONG, ulongtostr((unsigned long)high));
            }
            __krzm_svcerr_progvers(xprt, low, high);
        }
    }
    if (req.rq_clntcred != cooked) free(req.rq_clntcred);
    explicit_bzero(cooked, sizeof cooked);
}

void svc_dispatch(SVCXPRT *xprt, struct rpc_msg *msg)
{
    svc_dispatch_varp(xprt, msg, get_rpc_t_varp());
}

void svc_getreq_poll_varp(struct pollfd *pfd, int ready, rpc_t *t)
{
    if (t == nullptr || t->svc_xports == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return;
    }
    svc_time_reset();
    struct rpc_msg msg;
    char *bodies = (char *)malloc(2 * (size_t)MAX_AUTH_BYTES);
    if (bodies == nullptr) return;
    int seen = 0;
    for (int i = 0; i < t->svc_max_pollfd && seen < ready; i++) {
        if (pfd[i].revents == 0) continue;
        seen++;
        SVCXPRT *xprt = t->svc_xports[i];
        if (pfd[i].revents & POLLNVAL) {
            if (xprt != nullptr) xprt->xp_ops->xp_destroy(xprt, t);
            continue;
        }
        for (;;) {
            if (xprt == nullptr) break;
            memset(&msg, 0, sizeof msg);
            msg.rm_call.cb_cred.oa_base = bodies;
            msg.rm_call.cb_verf.oa_base = bodies + MAX_AUTH_BYTES;
            xprt->xp_last_request = svc_time();
            if (xprt->xp_req_hook != nullptr)
                xprt->xp_req_hook(xprt);
            else
                svc_dispatch_varp(xprt, &msg, t);
            if (t->svc_xports[i] != xprt) break;
            enum xprt_stat st = xprt->xp_ops->xp_stat(xprt);
            if (st == XPRT_DIED) {
                xprt->xp_ops->xp_destroy(xprt, t);
                break;
            }
            if (st != XPRT_MOREREQS) break;
        }
    }
    explicit_bzero(bodies, 2 * (size_t)MAX_AUTH_BYTES);
    free(bodies);
}

void svc_getreq_poll(struct pollfd *pfd, int ready)
{
    svc_getreq_poll_varp(pfd, ready, get_rpc_t_varp());
}

void svc_release_state(rpc_t *t)
{
    if (t == nullptr) return;
    if (t->svc_xports != nullptr) {
        for (int i = 0; i < RPC_SVC_TABLE_SIZE; i++) {
            SVCXPRT *x = t->svc_xports[i];
            if (x == nullptr) continue;
            free(x->xp_req_hook_ctx);
            x->xp_req_hook_ctx = nullptr;
            x->xp_req_hook = nullptr;
            x->xp_ops->xp_destroy(x, t);
            /* A destroy that did not unregister must not be met again. */
            t->svc_xports[i] = nullptr;
        }
    }
    free(t->svc_xports);
    free(t->svc_pollfd);
    t->svc_xports = nullptr;
    t->svc_pollfd = nullptr;
    t->svc_max_pollfd = 0;
    while (t->svc_callouts != nullptr) {
        struct svc_callout *c = t->svc_callouts;
        t->svc_callouts = c->sc_next;
        free(c);
    }
    if (t->spare_fd != -1) close(t->spare_fd);
    t->spare_fd = -1;
}

/* ---- service information record ---- */

bool_t __krzm_xdr_fd(XDR *xdrs, int *fd)
{
    return __krzm_xdr_int(xdrs, fd);
}

bool_t __krzm_xdr_svcinfo(XDR *xdrs, svcinfo *info)
{
    if (!__krzm_xdr_opaque(xdrs, info->si_opaque, sizeof info->si_opaque)) return 0;
    if (!__krzm_xdr_fd(xdrs, &info->si_fd1) || !__krzm_xdr_fd(xdrs, &info->si_fd2)) return 0;
    for (int i = 0; i < 4; i++)
        if (!__krzm_xdr_u_long(xdrs, &info->si_v[i])) return 0;
    return 1;
}
