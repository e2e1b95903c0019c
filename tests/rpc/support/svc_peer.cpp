// The server stand-in of the RPC server tests: our runtime's server side
// over the test TCP transport, serving the test program at versions 2 and 3
// on 127.0.0.1. It prints its port once it serves and stops at SIGTERM.
// With --pmap the program is also registered with the product's port mapper
// (and withdrawn at the end); the port mapper's answer is printed after the
// port as "registered 1" or "registered 0".
#include "rpc/lib/svc.h"
#include "rpc/lib/svc_auth.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/rpc/support/svct_proto.h"
#include "tests/support/loopback_names.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

using namespace kptest;

namespace
{

volatile int stop_flag = 0;

void on_term(int)
{
    stop_flag = 1;
}

// The one login account of the stand-in.
const char *password_of(const char *user)
{
    return user != nullptr && strcmp(user, "alice") == 0 ? "wonderland" : nullptr;
}

// The identity authentication left in the request.
void fill_who(struct svc_req *rq, svct_who *w)
{
    w->flavour = rq->rq_cred.oa_flavor;
    w->machname = const_cast<char *>("");
    w->krzm_data = const_cast<char *>("");
    w->krzm_user = const_cast<char *>("");
    w->krzm_host = const_cast<char *>("");
    if (w->flavour == AUTH_UNIX) {
        svcauth_unix_cooked *c = static_cast<svcauth_unix_cooked *>(rq->rq_clntcred);
        w->uid = c->parms.aup_uid;
        w->gid = c->parms.aup_gid;
        w->machname = c->parms.aup_machname;
        w->ngids = c->parms.aup_len;
        w->gids = c->parms.aup_gids;
    } else if (w->flavour == AUTH_KRZM) {
        svcauth_krzm_cooked *c = static_cast<svcauth_krzm_cooked *>(rq->rq_clntcred);
        w->krzm_type = (int)c->cred.type;
        if (c->cred.type == AUTHKRZM_FULL) {
            w->krzm_len = c->cred.u.full.len;
            w->krzm_data = c->cred.u.full.val;
        } else if (c->cred.type == AUTHKRZM_LOGIN) {
            w->krzm_user = c->cred.u.login.user;
            w->krzm_host = c->host != nullptr ? c->host : const_cast<char *>("");
        }
    }
}

void dispatch(struct svc_req *rq, SVCXPRT *xprt)
{
    switch (rq->rq_proc) {
    case SVCT_NULL:
        __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
        return;
    case SVCT_ECHO: {
        if (rq->rq_vers != SVCT_V2) break;
        svct_bytes b;
        if (!xprt->xp_ops->xp_getargs(xprt, xdr_svct_bytes, &b)) {
            xprt->xp_ops->xp_freeargs(xprt, xdr_svct_bytes, &b);
            __krzm_svcerr_decode(xprt);
            return;
        }
        __krzm_svc_sendreply(xprt, xdr_svct_bytes, &b);
        xprt->xp_ops->xp_freeargs(xprt, xdr_svct_bytes, &b);
        return;
    }
    case SVCT_WHO: {
        if (rq->rq_vers != SVCT_V2) break;
        svct_who w;
        fill_who(rq, &w);
        __krzm_svc_sendreply(xprt, xdr_svct_who, &w);
        return;
    }
    case SVCT_LOGIN: {
        if (rq->rq_vers != SVCT_V2) break;
        // The authentication layer takes a login's digest unchecked: every
        // routine that accepts a login identity checks it against the password.
        svcauth_krzm_cooked *c = static_cast<svcauth_krzm_cooked *>(rq->rq_clntcred);
        if (rq->rq_cred.oa_flavor != AUTH_KRZM || c->cred.type != AUTHKRZM_LOGIN ||
            !svcauth_krzm_check_login(c, password_of(c->cred.u.login.user))) {
            __krzm_svcerr_auth(xprt, AUTH_REJECTEDCRED);
            return;
        }
        svct_who w;
        fill_who(rq, &w);
        w.login_ok = 1;
        __krzm_svc_sendreply(xprt, xdr_svct_who, &w);
        return;
    }
    default:
        break;
    }
    __krzm_svcerr_noproc(xprt);
}

} // namespace

int main(int argc, char **argv)
{
    bool pmap = argc > 1 && strcmp(argv[1], "--pmap") == 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    kptest::name_v6_loopback();
    set_support_authkrzm_login(1);
    SVCXPRT *listener = svctcp_create_listener(0);
    if (listener == nullptr) {
        perror("svc_peer: listener");
        return 1;
    }
    int registered = 1;
    if (!svc_register_and_auth(listener, SVCT_PROG, SVCT_V2, dispatch, pmap ? 6 : 0, 0)) registered = 0;
    if (!svc_register_and_auth(listener, SVCT_PROG, SVCT_V3, dispatch, 0, 0)) registered = 0;
    if (pmap)
        printf("%u registered %d\n", listener->xp_port, registered);
    else
        printf("%u\n", listener->xp_port);
    fflush(stdout);
    svctcp_run(&stop_flag, 200);
    if (pmap) __krzm_svc_unregister(SVCT_PROG, SVCT_V2);
    rpc_lib_t_clean_afteruse();
    return 0;
}
