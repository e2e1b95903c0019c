/*
** The connection hand-over record and the callers' local user contexts.
** Every length in a received record is bounded: the record comes from
** another process over a socket.
*/
#include "rpc/lib/svc_handover.h"

#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/gsskrzmv1_accept.h"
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

/* ---- the RPCSEC_GSS state ---- */

/* One string of the GSS state; encoding sends "" for a missing one. */
static bool_t xdr_gss_string(XDR *xdrs, char **p, unsigned int max)
{
    static char empty[] = "";
    char *keep = *p;
    if (xdrs->x_op == XDR_ENCODE && *p == nullptr) *p = empty;
    bool_t ok = __krzm_xdr_string(xdrs, p, max);
    if (xdrs->x_op == XDR_ENCODE) *p = keep;
    return ok;
}

static bool_t xdr_gss_identity(XDR *xdrs, authgss_parms *p)
{
    return xdr_gss_string(xdrs, &p->user, SVC_HANDOVER_GSS_USER_MAX) &&
           xdr_gss_string(xdrs, &p->domain, SVC_HANDOVER_GSS_STRING_MAX) &&
           xdr_gss_string(xdrs, &p->domain_type, SVC_HANDOVER_GSS_STRING_MAX) &&
           xdr_gss_string(xdrs, &p->client_host, SVC_HANDOVER_GSS_STRING_MAX) &&
           xdr_gss_string(xdrs, &p->extra_name, SVC_HANDOVER_GSS_STRING_MAX);
}

bool_t xdr_svc_encode_authgss_clntcred(XDR *xdrs, const authgss_parms *parms, SVCXPRT *xprt)
{
    svcauth_gss_fields f;
    if (xdrs == nullptr || xdrs->x_op != XDR_ENCODE || !svcauth_gss_fields_of(xprt, &f)) return 0;
    if (parms == nullptr) parms = f.parms;
    gsskrzmv1_buffer exported = {0, nullptr};
    if (*f.ctx != nullptr && (*f.flags & GSSKRZMV1_F_TRANS)) {
        errinfo *e = gsskrzmv1_export_sec_context(f.ctx, &exported);
        if (e != nullptr) {
            char hbuf[256];
            msg_print(84143, 0, 2, "Unable to export security context for client: %s: %s", STX_KIND_HOST,
                      xprt_to_hostname(xprt, hbuf, sizeof hbuf), STX_KIND_ERRTEXT,
                      e->text != nullptr ? e->text : "");
            err_free(e);
            return 0;
        }
    } else if (*f.ctx != nullptr) {
        /* not transferable: this side gives it up, the client sets up a new one */
        gsskrzmv1_delete_sec_context(f.ctx);
    }
    authgss_parms copy = *parms;
    char *ctxbytes = (char *)exported.value;
    unsigned int ctxlen = (unsigned int)exported.length;
    char *tok = (char *)*f.apptoken;
    unsigned int toklen = *f.apptoken_len;
    bool_t ok = __krzm_xdr_uint32_t(xdrs, f.mech) && __krzm_xdr_uint32_t(xdrs, f.client_id) &&
                xdr_gss_identity(xdrs, &copy) && __krzm_xdr_bytes(xdrs, &ctxbytes, &ctxlen, ~0u) &&
                __krzm_xdr_bytes(xdrs, &tok, &toklen, ~0u);
    if (exported.value != nullptr) explicit_bzero(exported.value, exported.length);
    gsskrzmv1_release_buffer(&exported);
    return ok;
}

bool_t xdr_svc_decode_authgss_clntcred(XDR *xdrs, SVCXPRT *xprt)
{
    if (xdrs == nullptr || xdrs->x_op != XDR_DECODE || xprt == nullptr) return 0;
    svcauth_gss_fields f;
    if (!svcauth_gss_attach_new(xprt) || !svcauth_gss_fields_of(xprt, &f)) return 0;
    char *ctxbytes = nullptr, *tok = nullptr;
    unsigned int ctxlen = 0, toklen = 0;
    bool_t ok = __krzm_xdr_uint32_t(xdrs, f.mech) && __krzm_xdr_uint32_t(xdrs, f.client_id) &&
                xdr_gss_identity(xdrs, f.parms) &&
                __krzm_xdr_bytes(xdrs, &ctxbytes, &ctxlen, SVC_HANDOVER_GSS_CONTEXT_MAX) &&
                __krzm_xdr_bytes(xdrs, &tok, &toklen, SVC_HANDOVER_GSS_APPTOKEN_MAX);
    *f.apptoken = (unsigned char *)tok;
    *f.apptoken_len = toklen;
    if (ok && ctxlen == 0) {
        free(ctxbytes);
        svcauth_gss_detach(xprt);
        return 1;
    }
    if (ok) {
        gsskrzmv1_buffer in = {ctxlen, ctxbytes};
        errinfo *e = gsskrzmv1_import_sec_context(&in, f.ctx);
        if (e != nullptr) {
            char hbuf[256];
            msg_print(84144, 976968, 2,
                      "Unable to import security context from %s's authentication credential: %s",
                      STX_KIND_HOST, xprt_to_hostname(xprt, hbuf, sizeof hbuf), STX_KIND_ERRTEXT,
                      e->text != nullptr ? e->text : "");
            err_free(e);
            ok = 0;
        }
    }
    if (ctxbytes != nullptr) {
        explicit_bzero(ctxbytes, ctxlen);
        free(ctxbytes);
    }
    if (!ok) return 0;
    errinfo *e = svcauth_gss_transfer_identity(xprt);
    if (e == nullptr) return 1;
    err_free(e); /* already reported */
    return 0;
}

bool_t xdr_svc_encode_clntcred(XDR *xdrs, struct svc_req *rqstp)
{
    if (xdrs == nullptr || xdrs->x_op != XDR_ENCODE || rqstp == nullptr || rqstp->rq_xprt == nullptr)
        return 0;
    enum_t flavour = rqstp->rq_cred.oa_flavor;
    SVCXPRT *xprt = rqstp->rq_xprt;
    if (!__krzm_xdr_enum(xdrs, &flavour)) return 0;
    if (flavour == RPCSEC_GSS) {
        /* the verifier a reply would carry, kept as the transport's own */
        struct opaque_auth v;
        memset(&v, 0, sizeof v);
        get_reply_verifier(&v, xprt);
        if (v.oa_length > SVC_VERF_AREA) return 0;
        if (v.oa_base != xprt->xp_verf_area && v.oa_length > 0)
            memmove(xprt->xp_verf_area, v.oa_base, v.oa_length);
        xprt->xp_verf.oa_flavor = v.oa_flavor;
        xprt->xp_verf.oa_base = xprt->xp_verf_area;
        xprt->xp_verf.oa_length = v.oa_length;
        return xdr_reply_verf(xdrs, xprt) &&
               xdr_svc_encode_authgss_clntcred(xdrs, (const authgss_parms *)rqstp->rq_clntcred, xprt);
    }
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
    if (flavour == RPCSEC_GSS)
        return xdr_reply_verf(xdrs, xprt) && xdr_svc_decode_authgss_clntcred(xdrs, xprt);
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

errinfo *svcauth_gss_get_usercontext(struct svc_req *rqstp, spawn_user_context **out)
{
    if (out == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *out = nullptr;
    gsskrzmv1_ctx *ctx = nullptr;
    if (rqstp == nullptr || svcauth_gss_context_of(rqstp->rq_xprt, &ctx) != nullptr)
        return err_set(ERR_TYPE_SYSTEM, EINVAL);
    kp_authgen_id id;
    memset(&id, 0, sizeof id);
    errinfo *e = gsskrzmv1_inquire_context(ctx, &id);
    if (e != nullptr) return e;
    if (id.user == nullptr) {
        free_kp_authgen_id(&id);
        return nullptr;
    }
    if (id.local_user == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("RPC Authentication: user %s cannot map to a local user.\n", id.user);
        /* an insecure-mode peer: "nobody", without the peer's groups */
        *out = build_spawn_user_context(nullptr, (uid_t)-1, 0, nullptr, nullptr);
    } else {
        *out = build_spawn_user_context(id.local_user, 0, id.group_count, nullptr, id.group_names);
    }
    free_kp_authgen_id(&id);
    if (*out != nullptr) return nullptr;
    return msg_create(84839, 23007, "User login is incorrect\n");
}

errinfo *svcauth_get_gsscontext(SVCXPRT *xprt, gsskrzmv1_ctx **out)
{
    if (out == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *out = nullptr;
    if (xprt == nullptr || xprt->xp_auth_flavor != RPCSEC_GSS) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    return svcauth_gss_context_of(xprt, out);
}

errinfo *svcauth_get_usercontext(struct svc_req *rqstp, spawn_user_context **out)
{
    if (out == nullptr || rqstp == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *out = nullptr;
    switch (rqstp->rq_cred.oa_flavor) {
    case AUTH_UNIX:
        return svcauth_unix_get_usercontext(rqstp, out);
    case RPCSEC_GSS:
        return svcauth_gss_get_usercontext(rqstp, out);
    default:
        return msg_create(2498, 23007, "Unsupported authentication type");
    }
}
