/*
** The RPCSEC_GSS client (flavour 6) over gsskrzmv1: the init and continue
** exchanges, the application token, fragment encryption, and the handle's
** MIC verifiers on calls and replies.
*/
#include "rpc/lib/authgss.h"

#include "liblocal/debug.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_socket.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_msg.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr_be32.h"
#include "rpc/lib/xdr_rec.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace
{

const unsigned int CRED_BUF = 1024;
const xdrproc_t XDR_INIT_ARG = xdr_untyped<rpc_gss_init_arg, xdr_rpc_gss_init_arg>;
const xdrproc_t XDR_INIT_RES = xdr_untyped<rpc_gss_init_res, xdr_rpc_gss_init_res>;
const xdrproc_t XDR_BOOL = xdr_untyped<bool_t, __krzm_xdr_bool>;
const unsigned int VERF_BUF = 2048;

struct gss_priv {
    CLIENT *clnt;               // the client handle
    int type;                   // AUTH_TYPE_GSS
    int number;                 // sent in each init argument
    char *server;               // the server's name
    int establishing;           // the exchange runs
    int established;            // a context is in place
    gsskrzmv1_credential *cred; // a credential the handle owns (empty in practice)
    int cred_lifetime;          // from the acquisition
    int has_ctx;                // ctx is set
    gsskrzmv1_ctx *ctx;         // the context
    int keep_ctx;               // ah_destroy leaves the context alone
    int ctx_lifetime;           // from gsskrzmv1_init_sec_context
    uint32_t ret_flags;         // its return flags
    rpc_gss_cred_t gc;          // the RPCSEC_GSS credential
    xdrrec_crypt crypt;         // the encryption parameters
};

gss_priv *priv_of(AUTH *auth)
{
    return (gss_priv *)auth->ah_private;
}

int encrypt_flag(CLIENT *clnt)
{
    int on = 0;
    if (!CLNT_CONTROL(clnt, CLGET_ENCRYPT, &on)) return 0;
    return on;
}

void set_createerr(enum clnt_stat st, int why)
{
    struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
    ce->cf_stat = st;
    memset(&ce->cf_error, 0, sizeof ce->cf_error);
    ce->cf_error.re_status = st;
    if (st == RPC_AUTHERROR) ce->cf_error.re_why = (enum auth_stat)why;
    if (st == RPC_SYSTEMERROR) ce->cf_error.re_errno = why;
}

/* ---- encryption parameters ---- */

errinfo *crypt_encrypt(void *context, const xdrrec_bufdesc *in, xdrrec_bufdesc *out)
{
    gss_priv *p = (gss_priv *)context;
    if (p == nullptr || p->ctx == nullptr) return err_set(ERR_TYPE_RPC, 7);
    gsskrzmv1_buffer i = {(size_t)(in->len > 0 ? in->len : 0), in->ptr}, o = {0, nullptr};
    errinfo *e = gsskrzmv1_wrap(p->ctx, &i, &o);
    if (e != nullptr) return e;
    if (o.length > INT32_MAX) {
        gsskrzmv1_release_buffer(&o);
        return err_set(ERR_TYPE_RPC, 1);
    }
    out->ptr = (char *)o.value;
    out->len = (int32_t)o.length;
    return nullptr;
}

errinfo *crypt_decrypt(void *context, const xdrrec_bufdesc *in, xdrrec_bufdesc *out)
{
    gss_priv *p = (gss_priv *)context;
    if (p == nullptr || p->ctx == nullptr) return err_set(ERR_TYPE_RPC, 7);
    gsskrzmv1_buffer i = {(size_t)(in->len > 0 ? in->len : 0), in->ptr}, o = {0, nullptr};
    errinfo *e = gsskrzmv1_unwrap(p->ctx, &i, &o);
    if (e != nullptr) return e;
    out->ptr = (char *)o.value;
    out->len = (int32_t)o.length;
    return nullptr;
}

void crypt_release(void *, xdrrec_bufdesc *buf)
{
    gsskrzmv1_buffer b = {(size_t)(buf->len > 0 ? buf->len : 0), buf->ptr};
    gsskrzmv1_release_buffer(&b);
    buf->ptr = nullptr;
    buf->len = 0;
}

int crypt_needs_refresh(void *context)
{
    gss_priv *p = (gss_priv *)context;
    if (p == nullptr || p->ctx_lifetime == INT_MAX) return 0;
    return time(nullptr) + 10 >= p->ctx_lifetime;
}

errinfo *crypt_refresh(void *context)
{
    if (context == nullptr) return err_set(ERR_TYPE_RPC, 7);
    return nullptr;
}

/* The server's re-authentication notice: the context is dropped and the frame read. */
errinfo *crypt_ctlframe(void *context)
{
    gss_priv *p = (gss_priv *)context;
    gsskrzmv1_release_cred(&p->cred);
    gsskrzmv1_delete_sec_context(&p->ctx);
    p->has_ctx = p->established = p->establishing = 0;
    XDR *x = nullptr;
    xdrrec_bufdesc list[1] = {{nullptr, 0}};
    if (!CLNT_CONTROL(p->clnt, CLGET_XDRS, &x) || x == nullptr ||
        !xdr_control(x, XDRREC_CTL_GET_FRAME, list)) {
        if (KP_DEBUG_ON(3))
            debugprintf(
                "RPC Authentication: Failed to receive raw buffers reauth message - used for GSS-APIs "
                "encryption\n");
        return msg_create(143915, 23004, "Failed to authenticate using GSS");
    }
    return nullptr;
}

/* ---- the handle's operations ---- */

void gss_nextverf(AUTH *) {}

bool_t gss_marshal(AUTH *auth, XDR *xdrs, const char *header, unsigned int header_length, uint32_t procedure,
                   uint32_t xid)
{
    gss_priv *p = priv_of(auth);
    p->gc.gc_seq = xid;
    char credbuf[CRED_BUF];
    XDR cx;
    __krzm_xdrmem_create(&cx, credbuf, sizeof credbuf, XDR_ENCODE);
    bool_t ok = xdr_rpc_gss_cred_t(&cx, &p->gc);
    unsigned int credlen = ok ? xdr_getpos(&cx) : 0;
    xdr_destroy(&cx);
    if (!ok) {
        errinfo *e = msg_create(84822, 22012, "Cannot encode RPCSEC_GSS credential\n");
        err_free(e);
        return 0;
    }
    struct opaque_auth cred = {RPCSEC_GSS, credbuf, credlen};
    if (!__krzm_xdr_opaque_auth(xdrs, &cred)) return 0;
    struct opaque_auth verf = {RPCSEC_GSS, nullptr, 0};
    if (encrypt_flag(p->clnt) || !p->established || p->ctx == nullptr)
        return __krzm_xdr_opaque_auth(xdrs, &verf);
    // the MIC covers the header, the procedure and the credential as written
    char *buf = (char *)malloc(VERF_BUF);
    if (buf == nullptr) return 0;
    XDR vx;
    __krzm_xdrmem_create(&vx, buf, VERF_BUF, XDR_ENCODE);
    bool_t vok = xdr_putbytes(&vx, header, header_length) && __krzm_xdr_uint32_t(&vx, &procedure) &&
                 __krzm_xdr_opaque_auth(&vx, &cred);
    unsigned int len = vok ? xdr_getpos(&vx) : 0;
    xdr_destroy(&vx);
    gsskrzmv1_buffer msg = {len, buf}, mic = {0, nullptr};
    errinfo *e = vok ? gsskrzmv1_get_mic(p->ctx, xid, &msg, &mic) : nullptr;
    free(buf);
    if (!vok || e != nullptr) {
        err_free(e);
        err_free(msg_create(84823, 22001, "Cannot encode RPCSEC_GSS verifier\n"));
        return 0;
    }
    verf.oa_base = (char *)mic.value;
    verf.oa_length = (unsigned int)mic.length;
    bool_t r = __krzm_xdr_opaque_auth(xdrs, &verf);
    gsskrzmv1_release_buffer(&mic);
    return r;
}

bool_t gss_validate(AUTH *auth, struct opaque_auth *verf)
{
    gss_priv *p = priv_of(auth);
    if (p->establishing || !p->established) return 1;
    if (verf->oa_flavor != RPCSEC_GSS) {
        if (KP_DEBUG_ON(1)) debugprintf("RPC Authentication: Invalid reply verifier flavor\n");
        return 0;
    }
    if (verf->oa_length == 0 && encrypt_flag(p->clnt)) return 1;
    char seq[4];
    store_be32(seq, p->gc.gc_seq);
    gsskrzmv1_buffer msg = {4, seq}, tok = {verf->oa_length, verf->oa_base};
    errinfo *e = gsskrzmv1_verify_mic(p->ctx, &msg, &tok, nullptr, p->gc.gc_seq);
    if (e != nullptr) {
        if (KP_DEBUG_ON(1) && e->text != nullptr) debugprintf("%s\n", e->text);
        err_free(e);
        return 0;
    }
    return 1;
}

bool_t gss_refresh(AUTH *)
{
    return 0;
}

bool_t gss_expired(AUTH *auth, int)
{
    gss_priv *p = priv_of(auth);
    if (p->establishing) return 0;
    if (!p->established || p->ctx == nullptr) return 1;
    if (p->gc.gc_proc == 3) return 0;
    if (p->ctx_lifetime == INT_MAX) return 0;
    return p->ctx_lifetime <= time(nullptr) + 10;
}

void gss_destroy(AUTH *auth)
{
    gss_priv *p = priv_of(auth);
    if (p != nullptr) {
        if (!p->keep_ctx) gsskrzmv1_delete_sec_context(&p->ctx);
        gsskrzmv1_release_cred(&p->cred);
        free(p->server);
        free(p->gc.gc_ctx.val);
        free(p);
    }
    free(auth->ah_verf.oa_base);
    free(auth);
}

/* Switches the connection's fragment encryption on (on) or off. */
bool_t switch_encryption(AUTH *auth, bool on)
{
    gss_priv *p = priv_of(auth);
    p->gc.gc_proc = RPCSEC_GSS_ENCRYPT;
    p->gc.gc_seq = 0;
    bool_t flag = on;
    struct timeval none = {0, 0};
    CLNT_CALL(p->clnt, 0, XDR_BOOL, &flag, __krzm_xdr_void, nullptr, none);
    p->gc.gc_proc = RPCSEC_GSS_DATA;
    XDR *x = nullptr;
    if (!CLNT_CONTROL(p->clnt, CLGET_XDRS, &x) || x == nullptr) return 0;
    if (!on) {
        // the client keeps its flag (only request 32 sets it): MIC verifiers need it cleared too
        CLNT_CONTROL(p->clnt, CLSET_ENCRYPT, nullptr);
        return xdr_control(x, XDRREC_CTL_CRYPT_OFF, nullptr);
    }
    if (!CLNT_CONTROL(p->clnt, CLSET_ENCRYPT, (void *)1)) return 0;
    return xdr_control(x, XDRREC_CTL_CRYPT_ON, &p->crypt);
}

bool_t gss_control(AUTH *auth, int request, void *arg)
{
    gss_priv *p = priv_of(auth);
    switch (request) {
    case AUTH_CTL_GSS_0:
        return switch_encryption(auth, arg != nullptr);
    case 1:
    case AUTH_CTL_GET_TYPE:
        if (arg != nullptr) *(int *)arg = AUTH_TYPE_GSS;
        return 1;
    case AUTH_CTL_GSS_3:
        if (p->establishing || arg == nullptr) return 0;
        *(gsskrzmv1_ctx **)arg = p->ctx;
        return 1;
    case AUTH_CTL_GSS_4:
        p->keep_ctx = arg != nullptr;
        return 1;
    default:
        return 0;
    }
}

const struct auth_ops gss_ops = {gss_nextverf, gss_marshal, gss_validate, gss_refresh,
                                 gss_expired,  gss_destroy, gss_control};

/* The client's time-out as found, to be put back. */
struct saved_timeout {
    int known;         // the mode could be read
    int mode;          // CLNTTCP_TIMEOUT_*
    struct timeval tv; // the time-out of mode 1
};

void restore_timeout(CLIENT *clnt, const saved_timeout &s)
{
    if (!s.known) return;
    if (s.mode == CLNTTCP_TIMEOUT_SET) {
        struct timeval tv = s.tv;
        CLNT_CONTROL(clnt, CLSET_TIMEOUT, &tv);
    } else if (s.mode == CLNTTCP_TIMEOUT_NONE) {
        CLNT_CONTROL(clnt, CLSET_TIMEOUT, nullptr);
    } else {
        int m = s.mode;
        CLNT_CONTROL(clnt, CLSET_TIMEOUT_MODE, &m);
    }
}

errinfo *gss_error_of_call(CLIENT *clnt, enum clnt_stat st)
{
    struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
    ce->cf_stat = st;
    CLNT_GETERR(clnt, &ce->cf_error);
    ce->cf_error.re_status = st;
    return nullptr;
}

} // namespace

void set_authgss_appid(int id)
{
    get_rpc_p_varp()->gss_appid = id;
}

AUTH *authgss_create(CLIENT *clnt, const char *host, int number, gsskrzmv1_credential *cred, int encrypt)
{
    if (encrypt == 1) CLNT_CONTROL(clnt, CLSET_ENCRYPT, (void *)1);
    AUTH *auth = (AUTH *)calloc(1, sizeof(AUTH));
    gss_priv *p = (gss_priv *)calloc(1, sizeof(gss_priv));
    if (auth == nullptr || p == nullptr) {
        free(auth);
        free(p);
        set_createerr(RPC_SYSTEMERROR, ENOMEM);
        return nullptr;
    }
    auth->ah_ops = &gss_ops;
    auth->ah_private = p;
    auth->ah_cred.oa_flavor = auth->ah_verf.oa_flavor = RPCSEC_GSS;
    p->clnt = clnt;
    p->type = AUTH_TYPE_GSS;
    p->number = number;
    p->crypt = {
        p, crypt_encrypt, crypt_decrypt, crypt_release, crypt_needs_refresh, crypt_refresh, crypt_ctlframe};
    if (host != nullptr) {
        p->server = strdup(host);
    } else {
        struct sockaddr_storage ss;
        memset(&ss, 0, sizeof ss);
        char text[KP_INET_HOST_SIZE] = "";
        if (CLNT_CONTROL(clnt, CLGET_SERVER_ADDR, &ss) &&
            (ss.ss_family == AF_INET || ss.ss_family == AF_INET6)) {
            kp_inet_addr a;
            memcpy(&a.ss, &ss, sizeof ss);
            if (kp_inet_ntop(&a, text, sizeof text) == nullptr) {
                if (KP_DEBUG_ON(1))
                    debugprintf("%s: Call to kp_inet_ntop() failed: %s\n", __func__, strerror(errno));
                free(p);
                free(auth);
                set_createerr((enum clnt_stat)19, 0); // no numeric form of the address
                return nullptr;
            }
        }
        p->server = strdup(text);
    }
    if (p->server == nullptr) {
        free(p);
        free(auth);
        set_createerr(RPC_SYSTEMERROR, ENOMEM);
        return nullptr;
    }
    rpc_p *pp = get_rpc_p_varp();
    saved_timeout st = {0, 0, {0, 0}};
    if (CLNT_CONTROL(clnt, CLGET_TIMEOUT_MODE, &st.mode)) {
        st.known = 1;
        if (st.mode == CLNTTCP_TIMEOUT_SET && !CLNT_CONTROL(clnt, CLGET_TIMEOUT, &st.tv)) {
            st.tv.tv_sec = (time_t)pp->auth_create_timeout_sec;
            st.tv.tv_usec = (suseconds_t)pp->auth_create_timeout_usec;
        }
        struct timeval create = {(time_t)pp->auth_create_timeout_sec,
                                 (suseconds_t)pp->auth_create_timeout_usec};
        CLNT_CONTROL(clnt, CLSET_TIMEOUT, &create);
    }
    AUTH *old = clnt->cl_auth;
    clnt->cl_auth = auth;
    set_createerr(RPC_SUCCESS, 0);
    int accepted = 0;
    CLNT_CONTROL(clnt, CLGET_REPLY_ACCEPTED, &accepted);
    if (!accepted) CLNT_CONTROL(clnt, CLSET_REPLY_ACCEPTED, (void *)1);

    gsskrzmv1_credential *acquired = nullptr;
    gsskrzmv1_buffer apptoken = {0, nullptr}, out = {0, nullptr}, in = {0, nullptr};
    rpc_gss_init_res res;
    memset(&res, 0, sizeof res);
    bool have_res = false;
    errinfo *fail = nullptr;
    bool failed = false;
    auto reject = [&](enum clnt_stat s, int why) {
        if (get_rpc_t_varp()->createerr.cf_stat == RPC_SUCCESS) set_createerr(s, why);
        failed = true;
    };
    if (cred == nullptr) {
        gsskrzmv1_mech_data d;
        memset(&d, 0, sizeof d);
        d.host = p->server;
        d.name_form = 1;
        d.kind = (uint32_t)pp->gss_appid;
        fail = gsskrzmv1_acquire_cred(nullptr, GSSKRZMV1_INITIATE, &acquired, &p->cred_lifetime, &d);
        if (fail != nullptr) {
            if (ERR_CODE_SEVERITY(fail->code) == 3)
                set_createerr(RPC_AUTHERROR, RPCSEC_GSS_CREDPROBLEM);
            else
                reject(RPC_AUTHERROR, AUTH_REJECTEDCRED);
            failed = true;
        }
        cred = acquired;
    }
    if (!failed && (fail = gsskrzmv1_get_apptoken(cred, &apptoken)) != nullptr) {
        set_createerr(RPC_AUTHERROR,
                      ERR_CODE_SEVERITY(fail->code) == 3 ? RPCSEC_GSS_CREDPROBLEM : AUTH_FAILED);
        failed = true;
    }
    p->gc.gc_v = RPCSEC_GSS_VERS_1;
    p->gc.gc_proc = RPCSEC_GSS_INIT;
    p->gc.gc_seq = 0;
    p->gc.gc_svc = 1;
    p->establishing = 1;
    bool final_answer = false;
    uint32_t major = GSSKRZMV1_S_CONTINUE_NEEDED;
    while (!failed) {
        uint32_t flags = 0;
        gsskrzmv1_release_buffer(&out);
        fail = gsskrzmv1_init_sec_context(cred, &p->ctx, nullptr, in.length > 0 ? &in : nullptr, &out,
                                          &p->ctx_lifetime, &major, &flags);
        p->ret_flags = flags;
        if (fail != nullptr) {
            reject(RPC_AUTHERROR, RPCSEC_GSS_CTXPROBLEM);
            break;
        }
        p->has_ctx = p->ctx != nullptr;
        if (final_answer) {
            if (major != GSSKRZMV1_S_COMPLETE) reject(RPC_AUTHERROR, AUTH_FAILED);
            break;
        }
        if (out.length == 0) {
            reject(RPC_AUTHERROR, RPCSEC_GSS_CTXPROBLEM);
            break;
        }
        int encflag = 0;
        if (!CLNT_CONTROL(clnt, CLGET_ENCRYPT, &encflag)) encflag = 0;
        rpc_gss_init_arg arg;
        memset(&arg, 0, sizeof arg);
        arg.token.len = (unsigned int)out.length;
        arg.token.val = (char *)out.value;
        arg.mech_type = RPCSEC_GSS_MECH_GSSKRZMV1;
        arg.number = number;
        arg.apptoken = apptoken.length > 0;
        arg.encrypt = encflag != 0;
        arg.text = (char *)"";
        if (flags & GSSKRZMV1_F_ONEWAY) {
            if (major != GSSKRZMV1_S_COMPLETE) {
                if (KP_DEBUG_ON(1))
                    debugprintf(
                        "We are not expecting a reply from the server because we are in non-blocking mode, "
                        "thus the authentication process should be complete on the client side.\n");
                reject(RPC_AUTHERROR, AUTH_FAILED);
                break;
            }
            // a result routine makes the transport send the record now instead of batching it
            struct timeval none = {0, 0};
            CLNT_CALL(clnt, 0, XDR_INIT_ARG, &arg, __krzm_xdr_void, nullptr, none);
            break;
        }
        if (have_res) __krzm_xdr_free(XDR_INIT_RES, &res);
        memset(&res, 0, sizeof res);
        have_res = true;
        struct timeval tmo = {30, 0};
        enum clnt_stat cs = CLNT_CALL(clnt, 0, XDR_INIT_ARG, &arg, XDR_INIT_RES, &res, tmo);
        if (cs != RPC_SUCCESS) {
            gss_error_of_call(clnt, cs);
            failed = true;
            break;
        }
        if (res.gr_ctx.len == 0 ||
            (res.gr_major != GSSKRZMV1_S_COMPLETE && res.gr_major != GSSKRZMV1_S_CONTINUE_NEEDED)) {
            reject(RPC_AUTHERROR, AUTH_REJECTEDCRED);
            break;
        }
        free(p->gc.gc_ctx.val);
        p->gc.gc_ctx = res.gr_ctx;
        res.gr_ctx.val = nullptr;
        res.gr_ctx.len = 0;
        if (res.gr_major == GSSKRZMV1_S_COMPLETE && res.gr_token.len == 0) break;
        if (res.gr_major == GSSKRZMV1_S_COMPLETE) final_answer = true;
        p->gc.gc_proc = RPCSEC_GSS_CONTINUE_INIT;
        in.length = res.gr_token.len;
        in.value = res.gr_token.val;
        if (major != GSSKRZMV1_S_CONTINUE_NEEDED && !final_answer) break;
    }
    if (!failed && apptoken.length > 0) {
        p->gc.gc_proc = RPCSEC_GSS_APPTOKEN;
        gsskrzmv1_buffer w = {0, nullptr};
        fail = gsskrzmv1_wrap(p->ctx, &apptoken, &w);
        if (fail != nullptr) {
            set_createerr(RPC_AUTHERROR,
                          ERR_CODE_SEVERITY(fail->code) == 3 ? RPCSEC_GSS_CREDPROBLEM : AUTH_FAILED);
            failed = true;
        } else {
            rpc_gss_init_arg arg;
            memset(&arg, 0, sizeof arg);
            arg.token.len = (unsigned int)w.length;
            arg.token.val = (char *)w.value;
            struct timeval five = {5, 0};
            enum clnt_stat cs = CLNT_CALL(clnt, 0, XDR_INIT_ARG, &arg, nullptr, nullptr, five);
            gsskrzmv1_release_buffer(&w);
            if (cs != RPC_SUCCESS) {
                gss_error_of_call(clnt, cs);
                if (KP_DEBUG_ON(1))
                    debugprintf(
                        "Failed to authenticate using RPCSEC_GSS. Could not send application token: %s",
                        __krzm_clnt_sperrno(cs));
                failed = true;
            }
        }
    }
    if (have_res) __krzm_xdr_free(XDR_INIT_RES, &res);
    gsskrzmv1_release_buffer(&apptoken);
    gsskrzmv1_release_buffer(&out);
    if (!failed) {
        p->established = 1;
        p->establishing = 0;
        p->gc.gc_proc = RPCSEC_GSS_DATA;
        if (!accepted) CLNT_CONTROL(clnt, CLSET_REPLY_ACCEPTED, nullptr);
        clnt->cl_auth = old;
        if (encrypt_flag(clnt)) {
            XDR *x = nullptr;
            if (!CLNT_CONTROL(clnt, CLGET_XDRS, &x) || x == nullptr ||
                !xdr_control(x, XDRREC_CTL_CRYPT_ON, &p->crypt)) {
                err_free(msg_create(935, 23007, "Could not turn on encryption\n"));
                set_createerr(RPC_AUTHERROR, AUTH_FAILED);
                failed = true;
            }
        }
    }
    if (!failed) {
        gsskrzmv1_release_cred(&acquired);
        if (KP_DEBUG_ON(9) || (KpTrace & 0x100))
            debugprintf("RPC Authentication: Client successfully obtained RPCSEC_GSS credentials\n");
        restore_timeout(clnt, st);
        err_free(fail);
        return auth;
    }
    if (KP_DEBUG_ON(2) || (KpTrace & 2))
        debugprintf("RPC Authentication: Client failed to obtain RPCSEC_GSS credentials: %s\n",
                    fail != nullptr && fail->text != nullptr
                        ? fail->text
                        : __krzm_clnt_sperrno(get_rpc_t_varp()->createerr.cf_stat));
    err_free(fail);
    gsskrzmv1_release_cred(&acquired);
    gsskrzmv1_delete_sec_context(&p->ctx);
    clnt->cl_auth = old;
    if (!accepted) CLNT_CONTROL(clnt, CLSET_REPLY_ACCEPTED, nullptr);
    restore_timeout(clnt, st);
    p->keep_ctx = 0;
    gss_destroy(auth);
    return nullptr;
}

errinfo *gsskrzmv1_daemon_ssnkey(gsskrzmv1_credential *cred, const gsskrzmv1_cred *temporary)
{
    char host[256] = "localhost";
    if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "localhost");
    CLIENT *c = clnt_buf_create("localhost", AUTHDPROG, AUTHDVERS, "tcp", 0, 0);
    if (c == nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf(
                "Could not create client handle for GSS authentication.  Perhaps bxrexecd is too old.\n");
        struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
        return msg_create(78880, 22000 + ce->cf_stat,
                          "Could not get session key from %s for GSS authentication: %s", STX_KIND_HOST, host,
                          STX_KIND_ERRTEXT, __krzm_clnt_sperrno(ce->cf_stat));
    }
    gsskrzmv1_credential temp;
    memset(&temp, 0, sizeof temp);
    temp.tag = GSSKRZMV1_CRED_TAG;
    temp.body = *temporary;
    AUTH *a = authgss_create(c, host, 0, &temp, 0);
    if (a == nullptr) {
        if (KP_DEBUG_ON(2))
            debugprintf(
                "Could not get a session key for GSS authentication.  Perhaps this authentication method is "
                "not allowed/supported by both the local and remote remote machines.\n");
        const char *why = __krzm_clnt_sperrno(get_rpc_t_varp()->createerr.cf_stat);
        errinfo *e =
            temporary->type == GSSKRZMV1_CRED_USER_ASK
                ? msg_create(79355, 22007,
                             "Could not get session key from %s for GSS authentication with %s: %s",
                             STX_KIND_HOST, host, STX_KIND_HOST, temporary->u.user_ask.daemon.host,
                             STX_KIND_ERRTEXT, why)
                : msg_create(78880, 22007, "Could not get session key from %s for GSS authentication: %s",
                             STX_KIND_HOST, host, STX_KIND_ERRTEXT, why);
        CLNT_DESTROY(c);
        return e;
    }
    int type = 0;
    gsskrzmv1_ctx *ctx = nullptr;
    errinfo *e = nullptr;
    if (!AUTH_CONTROL(a, AUTH_CTL_GET_TYPE, &type) || type != AUTH_TYPE_GSS) {
        if (KP_DEBUG_ON(1)) debugprintf("Unexpected auth type.");
        e = err_set(ERR_TYPE_SYSTEM, EINVAL);
    } else if (!AUTH_CONTROL(a, AUTH_CTL_GSS_3, &ctx) || ctx == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("Couldn't retrieve auth context.");
        e = err_set(ERR_TYPE_SYSTEM, EINVAL);
    } else {
        AUTH_CONTROL(a, AUTH_CTL_GSS_4, (void *)1);
    }
    AUTH_DESTROY(a);
    CLNT_DESTROY(c);
    if (e != nullptr) return e;
    // the session belongs to the credential now
    if (cred->body.type != GSSKRZMV1_CRED_INSECURE) {
        e = err_set(ERR_TYPE_SYSTEM, EINVAL);
    } else {
        cred->body.u.user_key.keyid = ctx->keyid;
        cred->key = ctx->key;
        cred->keylen = ctx->keylen;
        ctx->key = nullptr;
        ctx->keylen = 0;
        if (ctx->peer_name != nullptr) {
            gsskrzmv1_free_name(cred->name);
            cred->name = ctx->peer_name;
            ctx->peer_name = nullptr;
        }
        cred->qop = ctx->qop;
    }
    gsskrzmv1_delete_sec_context(&ctx);
    return e;
}
