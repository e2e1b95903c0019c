/*
** The AUTH_KRZM client flavour: the handle's operations, its two creators,
** the challenge-response login and the XDR of its records. Credential bodies
** are secrets: every buffer that held one is overwritten before it is freed.
*/
#include "rpc/lib/authkrzm.h"

#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/authgen.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/comssl.h"
#include "rpc/lib/rpc_msg.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* The private data of an AUTH_KRZM handle. */
struct krzm_private {
    struct opaque_auth full;      /* the full credential: flavour 30013 and the encoded authkrzm_cred */
    struct opaque_auth shorthand; /* the server's shorthand; oa_base null until granted */
    time_t expiry;                /* end of the shorthand, seconds since the epoch; 0 when none */
    char *server;                 /* the server the credential is for; "" for a login */
    unsigned long refreshes;      /* count of refreshes */
};

static time_t (*krzm_clock)(void) = nullptr;

void authkrzm_set_clock(time_t (*clock)(void))
{
    krzm_clock = clock;
}

static time_t krzm_now(void)
{
    return krzm_clock != nullptr ? krzm_clock() : time(nullptr);
}

/* Overwrites and frees length bytes at p (null: nothing). */
static void wipe_free(void *p, size_t length)
{
    if (p == nullptr) return;
    explicit_bzero(p, length);
    free(p);
}

/* ---- records ---- */

bool_t xdr_authkrzm_cred(XDR *xdrs, authkrzm_cred *record)
{
    if (record == nullptr) return 0;
    if (!__krzm_xdr_uint32_t(xdrs, &record->type)) return 0;
    switch (record->type) {
    case AUTHKRZM_FULL:
        if (xdrs->x_op == XDR_FREE && record->u.full.val != nullptr)
            explicit_bzero(record->u.full.val, record->u.full.len);
        return __krzm_xdr_bytes(xdrs, &record->u.full.val, &record->u.full.len, MAX_AUTH_BYTES);
    case AUTHKRZM_CACHE_REF:
    case AUTHKRZM_LOGIN_REF:
        return __krzm_xdr_uint32_t(xdrs, &record->u.cache_id);
    case AUTHKRZM_VALUE:
        return __krzm_xdr_uint32_t(xdrs, &record->u.value);
    case AUTHKRZM_LOGIN:
        if (xdrs->x_op == XDR_FREE && record->u.login.digest != nullptr)
            explicit_bzero(record->u.login.digest, strlen(record->u.login.digest));
        return __krzm_xdr_string(xdrs, &record->u.login.user, AUTHKRZM_LOGIN_MAX) &&
               __krzm_xdr_string(xdrs, &record->u.login.digest, AUTHKRZM_LOGIN_MAX) &&
               __krzm_xdr_string(xdrs, &record->u.login.domain, AUTHKRZM_LOGIN_MAX);
    case AUTHKRZM_NONCE_REQ:
        return 1;
    default:
        return 0;
    }
}

static bool_t cred_proc(XDR *xdrs, void *record)
{
    return xdr_authkrzm_cred(xdrs, (authkrzm_cred *)record);
}

bool_t xdr_authkrzm_nonce(XDR *xdrs, authkrzm_nonce *record)
{
    if (record == nullptr) return 0;
    if (xdrs->x_op == XDR_FREE) {
        free(record->val);
        record->val = nullptr;
        return 1;
    }
    if (!__krzm_xdr_u_int(xdrs, &record->len)) return 0;
    if (xdrs->x_op == XDR_DECODE && record->val == nullptr) {
        if (record->len == 0) return 1;
        size_t padded = ((size_t)record->len + 3) & ~(size_t)3;
        return xdr_getcounted(xdrs, record->len, padded, &record->val);
    }
    return __krzm_xdr_opaque(xdrs, record->val, record->len);
}

static bool_t nonce_proc(XDR *xdrs, void *record)
{
    return xdr_authkrzm_nonce(xdrs, (authkrzm_nonce *)record);
}

/* Decodes an authkrzm_cred from length bytes at base into *out (zeroed first). */
static bool_t decode_cred(const char *base, unsigned int length, authkrzm_cred *out)
{
    memset(out, 0, sizeof *out);
    XDR xdrs;
    __krzm_xdrmem_create(&xdrs, (void *)base, length, XDR_DECODE);
    bool_t ok = base != nullptr && xdr_authkrzm_cred(&xdrs, out);
    xdr_destroy(&xdrs);
    if (!ok) __krzm_xdr_free(cred_proc, out);
    return ok;
}

/*
** Encodes record into a new heap buffer of size bytes as *oa (flavour
** 30013), trimmed to the bytes used. 0 on failure (*oa untouched).
*/
static bool_t encode_cred(authkrzm_cred *record, size_t size, struct opaque_auth *oa)
{
    char *buf = (char *)calloc(1, size);
    if (buf == nullptr) return 0;
    XDR xdrs;
    __krzm_xdrmem_create(&xdrs, buf, (unsigned int)size, XDR_ENCODE);
    bool_t ok = xdr_authkrzm_cred(&xdrs, record);
    unsigned int used = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (!ok || used > MAX_AUTH_BYTES) {
        wipe_free(buf, size);
        return 0;
    }
    oa->oa_flavor = AUTH_KRZM;
    oa->oa_base = buf;
    oa->oa_length = used;
    return 1;
}

/* ---- per-thread settings ---- */

void set_authkrzm_callout(rpc_authkrzm_callout_fn callout)
{
    get_rpc_t_varp()->authkrzm_callout = callout;
}

void set_for_server_function(rpc_for_server_fn function)
{
    get_rpc_t_varp()->for_server = function;
}

const char *authkrzm_get_server(const char *bytes, unsigned int length, char *buffer)
{
    buffer[0] = '\0';
    rpc_for_server_fn fn = get_rpc_t_varp()->for_server;
    const char *named = fn != nullptr ? fn() : nullptr;
    if (named != nullptr) {
        size_t n = strlen(named);
        if (n > AUTHKRZM_SERVER_MAX) return nullptr;
        memcpy(buffer, named, n + 1);
        return buffer;
    }
    if (bytes == nullptr || length <= AUTHKRZM_SERVER_OFFSET) return nullptr;
    XDR xdrs;
    __krzm_xdrmem_create(&xdrs, (void *)(bytes + AUTHKRZM_SERVER_OFFSET), length - AUTHKRZM_SERVER_OFFSET,
                         XDR_DECODE);
    char *name = buffer;
    bool_t ok = __krzm_xdr_string(&xdrs, &name, AUTHKRZM_SERVER_MAX);
    xdr_destroy(&xdrs);
    if (!ok) {
        buffer[0] = '\0';
        return nullptr;
    }
    return buffer;
}

/* ---- operations ---- */

static struct krzm_private *priv(AUTH *auth)
{
    return (struct krzm_private *)auth->ah_private;
}

static void krzm_nextverf(AUTH *) {}

static bool_t krzm_marshal(AUTH *auth, XDR *xdrs, const char *, unsigned int, uint32_t, uint32_t)
{
    return __krzm_xdr_opaque_auth(xdrs, &auth->ah_cred) && __krzm_xdr_opaque_auth(xdrs, &auth->ah_verf);
}

/* Forgets the shorthand, overwriting its body. */
static void drop_shorthand(struct krzm_private *pd)
{
    wipe_free(pd->shorthand.oa_base, pd->shorthand.oa_length);
    pd->shorthand = {AUTH_NONE, nullptr, 0};
}

/*
** This flavour does not authenticate the server: any verifier of another
** flavour, and any decodable one of its own, is accepted.
*/
static bool_t krzm_validate(AUTH *auth, struct opaque_auth *verf)
{
    if (verf == nullptr || verf->oa_flavor != AUTH_KRZM) return 1;
    struct krzm_private *pd = priv(auth);
    authkrzm_cred v;
    if (!decode_cred(verf->oa_base, verf->oa_length, &v)) return 0;
    switch (v.type) {
    case AUTHKRZM_CACHE_REF:
    case AUTHKRZM_LOGIN_REF:
        if (pd->shorthand.oa_base == nullptr && verf->oa_base != nullptr) {
            pd->shorthand = *verf;
            auth->ah_cred = pd->shorthand;
            verf->oa_base = nullptr;
            verf->oa_length = 0;
            if (v.type == AUTHKRZM_CACHE_REF) pd->expiry = krzm_now() + AUTHKRZM_SHORTHAND_LIFE;
        }
        break;
    case AUTHKRZM_VALUE:
        auth->ah_cred = pd->full;
        break;
    default:
        break;
    }
    __krzm_xdr_free(cred_proc, &v);
    return 1;
}

static bool_t krzm_refresh(AUTH *auth)
{
    struct krzm_private *pd = priv(auth);
    if (auth->ah_cred.oa_base == pd->full.oa_base) return 0;
    pd->refreshes++;
    /* From here the handle never points at the shorthand again. */
    auth->ah_cred = pd->full;
    drop_shorthand(pd);

    rpc_authkrzm_callout_fn callout = get_rpc_t_varp()->authkrzm_callout;
    if (callout == nullptr) return 1;
    authkrzm_cred old;
    if (!decode_cred(pd->full.oa_base, pd->full.oa_length, &old)) return 1;
    uint32_t type = old.type;
    __krzm_xdr_free(cred_proc, &old);
    if (type != AUTHKRZM_FULL) return 1;

    char *bytes = nullptr;
    unsigned int length = 0;
    if (callout(pd->server, nullptr, &bytes, &length) == 0 || bytes == nullptr) {
        wipe_free(bytes, length);
        if (KP_DEBUG_ON(1)) debugprintf("authkrzm_refresh to '%s' failed\n", pd->server);
        return 0;
    }
    authkrzm_cred fresh;
    memset(&fresh, 0, sizeof fresh);
    fresh.type = AUTHKRZM_FULL;
    fresh.u.full.len = length;
    fresh.u.full.val = bytes;
    struct opaque_auth encoded;
    bool_t ok = encode_cred(&fresh, strlen(pd->server) + (size_t)length + 14, &encoded);
    wipe_free(bytes, length);
    if (!ok) {
        if (KP_DEBUG_ON(1)) debugprintf("authkrzm_refresh to '%s' failed\n", pd->server);
        return 0;
    }
    wipe_free(pd->full.oa_base, pd->full.oa_length);
    pd->full = encoded;
    auth->ah_cred = pd->full;
    return 1;
}

static bool_t krzm_expired(AUTH *auth, int one_way)
{
    struct krzm_private *pd = priv(auth);
    if (one_way || pd->shorthand.oa_base == nullptr || auth->ah_cred.oa_base != pd->shorthand.oa_base)
        return 0;
    return pd->expiry <= krzm_now() + AUTHKRZM_RENEW_MARGIN;
}

static void krzm_destroy(AUTH *auth)
{
    struct krzm_private *pd = priv(auth);
    if (pd != nullptr) {
        wipe_free(pd->full.oa_base, pd->full.oa_length);
        drop_shorthand(pd);
        free(pd->server);
        free(pd);
    }
    wipe_free(auth->ah_verf.oa_base, auth->ah_verf.oa_length);
    free(auth);
}

static bool_t krzm_control(AUTH *, int request, void *argument)
{
    if (request != AUTH_CTL_GET_TYPE || argument == nullptr) return 0;
    *(int *)argument = AUTH_TYPE_KRZM;
    return 1;
}

static const struct auth_ops krzm_ops = {krzm_nextverf, krzm_marshal, krzm_validate, krzm_refresh,
                                         krzm_expired,  krzm_destroy, krzm_control};

/* ---- creation ---- */

static void set_createerr(int error)
{
    struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
    ce->cf_stat = RPC_SYSTEMERROR;
    ce->cf_error.re_status = RPC_SYSTEMERROR;
    ce->cf_error.re_errno = error;
}

/* A handle whose full credential (taken over) is in use; null with 12/ENOMEM when memory is short. */
static AUTH *new_handle(struct opaque_auth *full, const char *server)
{
    AUTH *auth = (AUTH *)calloc(1, sizeof *auth);
    struct krzm_private *pd = (struct krzm_private *)calloc(1, sizeof *pd);
    char *name = strdup(server);
    if (auth == nullptr || pd == nullptr || name == nullptr) {
        free(auth);
        free(pd);
        free(name);
        wipe_free(full->oa_base, full->oa_length);
        set_createerr(ENOMEM);
        return nullptr;
    }
    pd->full = *full;
    pd->shorthand = {AUTH_NONE, nullptr, 0};
    pd->server = name;
    auth->ah_ops = &krzm_ops;
    auth->ah_private = pd;
    auth->ah_cred = pd->full;
    auth->ah_verf = {AUTH_NONE, nullptr, 0};
    return auth;
}

AUTH *authkrzm_create(CLIENT *clnt, const char *name, struct kp_authgen_cred *acquired)
{
    const char *bytes = nullptr;
    unsigned int length = 0;
    char *delivered = nullptr;
    for (struct kp_authgen_cred *c = acquired; c != nullptr; c = c->next) {
        if (c->type == KP_AUTHGEN_CRED_KRZM && c->bytes != nullptr) {
            bytes = c->bytes;
            length = c->length;
            break;
        }
    }
    if (bytes == nullptr) {
        rpc_authkrzm_callout_fn callout = get_rpc_t_varp()->authkrzm_callout;
        if (callout == nullptr) {
            set_createerr(EINVAL);
            return nullptr;
        }
        /* The callout may call the server on clnt: it needs a handle meanwhile. */
        bool lent = clnt != nullptr && clnt->cl_auth == nullptr;
        if (lent) clnt->cl_auth = __krzm_authnone_create();
        int got = callout(name, clnt, &delivered, &length);
        if (lent) clnt->cl_auth = nullptr;
        if (got == 0 || delivered == nullptr) {
            wipe_free(delivered, length);
            set_createerr(EINVAL);
            return nullptr;
        }
        bytes = delivered;
    }

    char server[AUTHKRZM_SERVER_MAX + 1];
    if (authkrzm_get_server(bytes, length, server) == nullptr) {
        wipe_free(delivered, length);
        set_createerr(EINVAL);
        return nullptr;
    }
    authkrzm_cred cred;
    memset(&cred, 0, sizeof cred);
    cred.type = AUTHKRZM_FULL;
    cred.u.full.len = length;
    cred.u.full.val = (char *)bytes;
    struct opaque_auth full;
    bool_t ok = encode_cred(&cred, strlen(server) + (size_t)length + 14, &full);
    wipe_free(delivered, length);
    if (!ok) {
        set_createerr(ENOMEM);
        return nullptr;
    }
    AUTH *auth = new_handle(&full, server);
    if (auth != nullptr && KP_DEBUG_ON(3))
        debugprintf("RPC Authentication: Client successfully obtained AUTH_KRZM credentials\n");
    return auth;
}

AUTH *authkrzm_login_create(CLIENT *, const char *user, const char *password_digest, const char *domain)
{
    if (domain == nullptr) domain = "";
    if (user == nullptr || password_digest == nullptr || strlen(user) > AUTHKRZM_LOGIN_MAX ||
        strlen(password_digest) > AUTHKRZM_LOGIN_MAX || strlen(domain) > AUTHKRZM_LOGIN_MAX) {
        set_createerr(EINVAL);
        return nullptr;
    }
    authkrzm_cred cred;
    memset(&cred, 0, sizeof cred);
    cred.type = AUTHKRZM_LOGIN;
    cred.u.login.user = (char *)user;
    cred.u.login.digest = (char *)password_digest;
    cred.u.login.domain = (char *)domain;
    struct opaque_auth full;
    if (!encode_cred(&cred, MAX_AUTH_BYTES, &full)) {
        set_createerr(ENOMEM);
        return nullptr;
    }
    /* Keep only the bytes used; the big encoding buffer is overwritten. */
    char *copy = (char *)malloc(full.oa_length > 0 ? full.oa_length : 1);
    if (copy == nullptr) {
        wipe_free(full.oa_base, MAX_AUTH_BYTES);
        set_createerr(ENOMEM);
        return nullptr;
    }
    memcpy(copy, full.oa_base, full.oa_length);
    wipe_free(full.oa_base, MAX_AUTH_BYTES);
    full.oa_base = copy;
    return new_handle(&full, "");
}

/* SHA-1 of the len bytes at data, into out (20 bytes). 0 on failure. */
static bool sha1_of(const void *a, uint32_t alen, const void *b, uint32_t blen, unsigned char *out)
{
    comssl_digest_evp *ctx = nullptr;
    errinfo *e = comssl_digest_evp_new(&ctx);
    if (e == nullptr) e = comssl_digest_evp_init(ctx, "SHA1");
    if (e == nullptr) e = comssl_digest_evp_update(ctx, a, alen);
    if (e == nullptr && b != nullptr) e = comssl_digest_evp_update(ctx, b, blen);
    unsigned char md[COMSSL_MAX_MDSIZE];
    unsigned int mdlen = 0;
    if (e == nullptr) e = comssl_digest_evp_final(ctx, md, &mdlen);
    if (ctx != nullptr) err_free(comssl_digest_evp_free(ctx));
    bool ok = e == nullptr && mdlen == 20;
    err_free(e);
    if (ok) memcpy(out, md, 20);
    explicit_bzero(md, sizeof md);
    return ok;
}

AUTH *authkrzm_login_with_nonce_create(CLIENT *clnt, const char *user, const char *password,
                                       const char *domain)
{
    if (clnt == nullptr || user == nullptr || password == nullptr) {
        set_createerr(EINVAL);
        return nullptr;
    }
    AUTH *saved = clnt->cl_auth;
    int accepted = 0;
    if (!CLNT_CONTROL(clnt, CLGET_REPLY_ACCEPTED, &accepted)) accepted = 1;
    /* With the flag set a rejected credential cannot start a step-down. */
    if (!accepted) CLNT_CONTROL(clnt, CLSET_REPLY_ACCEPTED, (void *)1);

    AUTH *result = nullptr;
    authkrzm_cred request;
    memset(&request, 0, sizeof request);
    request.type = AUTHKRZM_NONCE_REQ;
    struct opaque_auth reqcred;
    authkrzm_nonce nonce = {0, nullptr};
    AUTH *temp = nullptr;
    if (encode_cred(&request, 16, &reqcred)) temp = new_handle(&reqcred, "");
    if (temp != nullptr) {
        clnt->cl_auth = temp;
        struct timeval tmo = {30, 0};
        enum clnt_stat st = CLNT_CALL(clnt, 0, __krzm_xdr_void, nullptr, nonce_proc, &nonce, tmo);
        clnt->cl_auth = saved;
        AUTH_DESTROY(temp);
        if (st != RPC_SUCCESS) {
            msg_print(84824, 25007, 2, "Failed to authenticate with Login authentication with user %s: %s\n",
                      STX_KIND_USER, user, STX_KIND_ERRTEXT, __krzm_clnt_sperror(clnt, nullptr));
        } else {
            unsigned char first[20], second[20];
            char hex[48];
            if (sha1_of(password, (uint32_t)strlen(password), nullptr, 0, first) &&
                sha1_of(nonce.val, nonce.len, first, sizeof first, second)) {
                for (int i = 0; i < 20; i++)
                    snprintf(hex + 2 * i, 3, "%02x", second[i]);
                result = authkrzm_login_create(clnt, user, hex, domain);
            } else {
                set_createerr(ENOMEM);
            }
            explicit_bzero(first, sizeof first);
            explicit_bzero(second, sizeof second);
            explicit_bzero(hex, sizeof hex);
        }
    }
    clnt->cl_auth = saved;
    if (!accepted) CLNT_CONTROL(clnt, CLSET_REPLY_ACCEPTED, nullptr);
    __krzm_xdr_free(nonce_proc, &nonce);
    return result;
}
