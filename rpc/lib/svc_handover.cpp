/*
** The connection hand-over record and the callers' local user contexts.
** Every length in a received record is bounded: the record comes from
** another process over a socket.
*/
#include "rpc/lib/svc_handover.h"

#include "liblocal/kp_structext.h"
#include "rpc/lib/svc_auth.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* The transport's reply verifier; decoded into the transport's own area. */
static bool_t xdr_reply_verf(XDR *xdrs, SVCXPRT *xprt)
{
    struct opaque_auth *v = &xprt->xp_verf;
    enum_t flavour = v->oa_flavor;
    if (!__krzm_xdr_enum(xdrs, &flavour)) return 0;
    if (xdrs->x_op == XDR_DECODE) {
        v->oa_flavor = flavour;
        v->oa_base = xprt->xp_verf_area;
        v->oa_length = 0;
    }
    char *base = xdrs->x_op == XDR_DECODE ? xprt->xp_verf_area : v->oa_base;
    unsigned int len = v->oa_length;
    if (!__krzm_xdr_bytes(xdrs, &base, &len, SVC_VERF_AREA)) return 0;
    if (xdrs->x_op == XDR_DECODE) v->oa_length = len;
    return 1;
}

/*
** A cooked AUTH_KRZM credential: its type and body (the server's own
** bounds), then for a login its host name, and for types 3 and 4 the nonce.
** Decoding allocates the body and the strings; the free direction releases them.
*/
static bool_t xdr_krzm_state(XDR *xdrs, svcauth_krzm_cooked *c)
{
    if (!__krzm_xdr_uint32_t(xdrs, &c->cred.type)) return 0;
    switch (c->cred.type) {
    case AUTHKRZM_FULL:
        if (xdrs->x_op == XDR_FREE && c->cred.u.full.val != nullptr)
            explicit_bzero(c->cred.u.full.val, c->cred.u.full.len);
        if (!__krzm_xdr_bytes(xdrs, &c->cred.u.full.val, &c->cred.u.full.len, MAX_AUTH_BYTES)) return 0;
        break;
    case AUTHKRZM_VALUE:
        if (!__krzm_xdr_uint32_t(xdrs, &c->cred.u.value)) return 0;
        break;
    case AUTHKRZM_LOGIN: {
        static char empty[] = "";
        char **s[4] = {&c->cred.u.login.user, &c->cred.u.login.digest, &c->cred.u.login.domain, &c->host};
        for (char **p : s) {
            if (xdrs->x_op == XDR_FREE && *p != nullptr) explicit_bzero(*p, strlen(*p));
            char *keep = *p;
            if (xdrs->x_op == XDR_ENCODE && *p == nullptr) *p = empty;
            bool_t ok = __krzm_xdr_string(xdrs, p, SVC_HANDOVER_STRING_MAX);
            if (xdrs->x_op == XDR_ENCODE) *p = keep;
            if (!ok) return 0;
        }
        break;
    }
    case AUTHKRZM_CACHE_REF:
    case AUTHKRZM_LOGIN_REF:
    case AUTHKRZM_NONCE_REQ:
        break;
    default:
        return 0;
    }
    if (c->cred.type != AUTHKRZM_LOGIN && c->cred.type != AUTHKRZM_LOGIN_REF) return 1;
    if (xdrs->x_op == XDR_FREE) {
        explicit_bzero(c->nonce, sizeof c->nonce);
        return 1;
    }
    char *nonce = (char *)c->nonce;
    return __krzm_xdr_bytes(xdrs, &nonce, &c->nonce_len, SVC_HANDOVER_NONCE_MAX);
}

bool_t xdr_svc_encode_clntcred(XDR *xdrs, struct svc_req *rqstp)
{
    if (xdrs == nullptr || xdrs->x_op != XDR_ENCODE || rqstp == nullptr || rqstp->rq_xprt == nullptr)
        return 0;
    enum_t flavour = rqstp->rq_cred.oa_flavor;
    /* RPCSEC_GSS state does not travel in this record: refused rather than sent empty. */
    if (flavour == RPCSEC_GSS) return 0;
    if (!__krzm_xdr_enum(xdrs, &flavour)) return 0;
    if (flavour != AUTH_KRZM) return 1;
    svcauth_krzm_cooked *c = (svcauth_krzm_cooked *)rqstp->rq_clntcred;
    if (c == nullptr) return 0;
    uint32_t id = (uint32_t)c->cache_id;
    return xdr_reply_verf(xdrs, rqstp->rq_xprt) && __krzm_xdr_uint32_t(xdrs, &id) && xdr_krzm_state(xdrs, c);
}

bool_t xdr_svc_decode_clntcred(XDR *xdrs, SVCXPRT *xprt)
{
    if (xdrs == nullptr || xdrs->x_op != XDR_DECODE || xprt == nullptr) return 0;
    enum_t flavour = 0;
    if (!__krzm_xdr_enum(xdrs, &flavour)) return 0;
    if (flavour == RPCSEC_GSS) return 0;
    if (flavour != AUTH_KRZM) return 1;
    uint32_t id = 0;
    svcauth_krzm_cooked tmp;
    memset(&tmp, 0, sizeof tmp);
    bool_t ok = xdr_reply_verf(xdrs, xprt) && __krzm_xdr_uint32_t(xdrs, &id) && xdr_krzm_state(xdrs, &tmp);
    if (ok) ok = svcauth_krzm_update_cache(&tmp, xprt, id);
    XDR fx;
    fx.x_op = XDR_FREE;
    xdr_krzm_state(&fx, &tmp);
    return ok;
}

/* ---- user contexts ---- */

errinfo *svcauth_unix_get_usercontext(struct svc_req *rqstp, spawn_user_context **out)
{
    if (out == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *out = nullptr;
    if (rqstp == nullptr || rqstp->rq_clntcred == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    const struct authunix_parms *p = (const struct authunix_parms *)rqstp->rq_clntcred;
    gid_t gids[SVCAUTH_UNIX_GIDS];
    unsigned int n = p->aup_len < SVCAUTH_UNIX_GIDS ? p->aup_len : SVCAUTH_UNIX_GIDS;
    for (unsigned int i = 0; i < n; i++)
        gids[i] = (gid_t)p->aup_gids[i];
    errno = 0;
    *out = build_spawn_user_context(nullptr, (uid_t)p->aup_uid, (int)n, gids, nullptr);
    if (*out != nullptr) return nullptr;
    if (errno != 0) return err_set(ERR_TYPE_SYSTEM, errno);
    return msg_create(84840, 23007, "Cannot find uid '%d' from password file\n", STX_KIND_INT,
                      inttostr(p->aup_uid));
}

errinfo *svcauth_get_usercontext(struct svc_req *rqstp, spawn_user_context **out)
{
    if (out == nullptr || rqstp == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *out = nullptr;
    switch (rqstp->rq_cred.oa_flavor) {
    case AUTH_UNIX:
        return svcauth_unix_get_usercontext(rqstp, out);
    default:
        return msg_create(2498, 23007, "Unsupported authentication type");
    }
}
