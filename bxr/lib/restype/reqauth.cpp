/*
** Request identity and authorization: credentials of each flavour to
** krzmauth_parms, impersonation, the connection's identity cache, access
** lists and user-name forms.
*/
#include "bxr/lib/restype/reqauth.h"

#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/resdb/userlist.h"
#include "bxr/lib/restype/typereg.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_cksum.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_user.h"
#include "rpc/lib/authkrzm.h"
#include "rpc/lib/ssnchnl.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/svc_auth.h"
#include "rpc/lib/svc_authgss.h"
#include "rpc/lib/xdr.h"
#include "rpc/lib/xdr_auth.h"
#include "rpc/lib/xdr_untyped.h"

#include <arpa/inet.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

fixrights_fn Fixrights;

const char *ADMIN_PRIV = "Change Security Settings";

errinfo *sys_err(int e)
{
    return err_set(ERR_TYPE_SYSTEM, e);
}
errinfo *rpcerr(int n)
{
    return err_set(ERR_TYPE_RPC, n);
}

const char *first_of(attrlist list, const char *name)
{
    attr *a = attrlist_find(list, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

bool empty_text(const char *s)
{
    return s == nullptr || *s == '\0' || *s == ' ';
}

void set_text(char **field, const char *value)
{
    free(*field);
    *field = value != nullptr ? xstrdup(value) : nullptr;
}

void free_next(krzmauth_parms *r)
{
    if (r->next == nullptr) return;
    krzmauth_parms_release(r->next);
    r->next = nullptr;
}

/* The administrator account of this host has user id 0 (checked once per thread). */
bool admin_is_uid0(rap_t *t)
{
    if (t->rt_admin_uid0 < 0) {
        char name[256];
        struct passwd pw, *res = nullptr;
        char buf[4096];
        t->rt_admin_uid0 = getadminname(name, sizeof name) != nullptr &&
                           getpwnam_r(name, &pw, buf, sizeof buf, &res) == 0 && res != nullptr &&
                           pw.pw_uid == 0;
    }
    return t->rt_admin_uid0 == 1;
}

std::string uid_name(int uid)
{
    rap_t *t = get_rap_t_varp();
    if (t->rt_last_uid == uid && t->rt_last_uname != nullptr) return t->rt_last_uname;
    struct passwd pw, *res = nullptr;
    char buf[4096];
    std::string name =
        getpwuid_r((uid_t)uid, &pw, buf, sizeof buf, &res) == 0 && res != nullptr ? pw.pw_name : "nobody";
    t->rt_last_uid = uid;
    set_text(&t->rt_last_uname, name.c_str());
    return name;
}

/* The caller's address is one of this host's (loopback included). */
bool caller_is_local(struct svc_req *req)
{
    if (req == nullptr || req->rq_xprt == nullptr) return false;
    const kp_inet_addr *a = &req->rq_xprt->xp_raddr;
    if (a->sa.sa_family == AF_INET && (ntohl(a->sin.sin_addr.s_addr) >> 24) == 127) return true;
    if (a->sa.sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&a->sin6.sin6_addr)) return true;
    if (a->sa.sa_family != AF_INET && a->sa.sa_family != AF_INET6) return false;
    return kp_inet_islocaladdr(a) == 1;
}

errinfo *from_unix(const struct authunix_parms *c, krzmauth_parms **out, struct svc_req *req)
{
    krzmauth_parms *id = krzmauth_parms_new();
    id->issue_time = (int32_t)c->aup_time;
    id->expire_time = 2147483647;
    id->host = xstrdup(c->aup_machname != nullptr ? c->aup_machname : "");
    id->appid = 0;
    rap_t *t = get_rap_t_varp();
    if (c->aup_uid == 0) {
        // Only a caller on this very host may claim the administrator by uid 0.
        char name[256];
        if (admin_is_uid0(t) && caller_is_local(req) && getadminname(name, sizeof name) != nullptr)
            id->user = xstrdup(name);
        else
            id->user = xstrdup("nobody");
    } else {
        id->user = xstrdup(uid_name(c->aup_uid).c_str());
    }
    std::vector<std::string> groups;
    for (unsigned int i = 0; i < c->aup_len && c->aup_gids != nullptr; i++) {
        struct group gr, *res = nullptr;
        char buf[4096];
        if (getgrgid_r((gid_t)c->aup_gids[i], &gr, buf, sizeof buf, &res) == 0 && res != nullptr)
            groups.push_back(gr.gr_name);
    }
    if (!groups.empty()) {
        id->groups.groups_len = (uint32_t)groups.size();
        id->groups.groups_val = (char **)xcalloc(groups.size(), sizeof(char *));
        for (size_t i = 0; i < groups.size(); i++)
            id->groups.groups_val[i] = xstrdup(groups[i].c_str());
    }
    attrlist_set(&id->attrs, "authentication method", "AUTH_UNIX");
    *out = id;
    return nullptr;
}

errinfo *from_gss(const authgss_parms *g, krzmauth_parms **out, const unsigned char *key)
{
    if (g == nullptr || key == nullptr) return sys_err(EINVAL);
    int64_t appid = -1, token_expire = -1;
    attrlist token_attrs = nullptr;
    krzmauth_parms *imp = nullptr;
    if (g->apptoken != nullptr && g->apptoken_len > 0) {
        application_token tok;
        memset(&tok, 0, sizeof tok);
        XDR x;
        __krzm_xdrmem_create(&x, g->apptoken, g->apptoken_len, XDR_DECODE);
        if (!xdr_application_token(&x, &tok)) {
            __krzm_xdr_free(xdr_untyped<application_token, xdr_application_token>, &tok);
            return rpcerr(11);
        }
        if (tok.type == APPLICATION_TOKEN_NUMBER) {
            appid = tok.u.number;
        } else if (tok.type == APPLICATION_TOKEN_BYTES) {
            krzmauth_parms *dec = nullptr;
            errinfo *e = krzm_auth_decode(tok.u.bytes.data.val, tok.u.bytes.data.len, key, nullptr, &dec);
            if (e != nullptr) {
                __krzm_xdr_free(xdr_untyped<application_token, xdr_application_token>, &tok);
                return e;
            }
            token_expire = dec->expire_time;
            token_attrs = attrlist_dup(dec->attrs);
            appid = dec->appid;
            if (tok.u.bytes.flag) {
                imp = dec->next;
                dec->next = nullptr;
            }
            krzmauth_parms_release(dec);
        }
        __krzm_xdr_free(xdr_untyped<application_token, xdr_application_token>, &tok);
    }
    krzmauth_parms *id = krzmauth_parms_new();
    id->user = xstrdup(g->user);
    id->host = xstrdup(g->client_host);
    id->domain_type = xstrdup(g->domain_type);
    id->domain = xstrdup(g->domain);
    if (g->group_count > 0 && g->group_names != nullptr) {
        id->groups.groups_len = (uint32_t)g->group_count;
        id->groups.groups_val = (char **)xcalloc((size_t)g->group_count, sizeof(char *));
        for (int i = 0; i < g->group_count; i++)
            id->groups.groups_val[i] = xstrdup(g->group_names[i] ? g->group_names[i] : "");
    }
    id->issue_time = 0;
    id->expire_time = token_expire >= 0 ? (int32_t)token_expire : (int32_t)g->expires;
    id->appid = (uint32_t)appid;
    id->attrs = token_attrs;
    clear_access_attrs(id);
    attrlist copy = attrlist_dup(g->attributes);
    attrlist_merge(&copy, &id->attrs);
    attrlist_free(copy);
    attrlist_set(&id->attrs, "authentication method", g->mech != nullptr ? g->mech : "");
    if (!empty_text(g->extra_name)) {
        attrlist_set(&id->attrs, "BQ instance Name", g->extra_name);
        set_text(&id->host, g->extra_name);
    }
    if (imp != nullptr) {
        id->next = imp;
        fix_impersonate_id(id);
    }
    *out = id;
    return nullptr;
}

errinfo *from_krzm(const svcauth_krzm_cooked *c, krzmauth_parms **out, const unsigned char *key)
{
    const char *method;
    krzmauth_parms *id = nullptr;
    if (c->cred.type == AUTHKRZM_LOGIN) {
        id = krzmauth_parms_new();
        id->issue_time = (int32_t)time(nullptr);
        id->expire_time = 2147483647;
        id->user = xstrdup(c->cred.u.login.user ? c->cred.u.login.user : "");
        id->host = xstrdup(c->host ? c->host : "");
        id->domain_type = xstrdup("login");
        if (!empty_text(c->cred.u.login.domain)) id->domain = xstrdup(c->cred.u.login.domain);
        attrlist_set(&id->attrs, "password", c->cred.u.login.digest);
        method = "AUTH_KRZM login mode";
    } else {
        errinfo *e = krzm_auth_decode(c->cred.u.full.val, c->cred.u.full.len, key, nullptr, &id);
        if (e != nullptr) return e;
        method = "AUTH_KRZM";
    }
    attrlist_set(&id->attrs, "authentication method", method);
    if (id->next != nullptr) attrlist_set(&id->next->attrs, "authentication method", method);
    *out = id;
    return nullptr;
}

errinfo *convert(int flavour, const void *cred, krzmauth_parms **out, const unsigned char *key,
                 struct svc_req *req)
{
    if (out == nullptr) return sys_err(EINVAL);
    *out = nullptr;
    switch (flavour) {
    case 0:
        return msg_create(157524, 15013, "Authentication type AUTH_NONE not adequate");
    case 1:
        if (cred == nullptr) return sys_err(EINVAL);
        return from_unix((const struct authunix_parms *)cred, out, req);
    case 6:
        return from_gss((const authgss_parms *)cred, out, key);
    case 30013:
        if (cred == nullptr) return sys_err(EINVAL);
        return from_krzm((const svcauth_krzm_cooked *)cred, out, key);
    default:
        return msg_create(2498, 35001, "Unsupported authentication type");
    }
}

/* The impersonation step: the result to hand out (r or its next); r's next is consumed either way. */
errinfo *impersonate(struct svc_req *req, krzmauth_parms **result, bool with_fixrights, const char *form)
{
    krzmauth_parms *r = *result;
    if (r->next == nullptr) return nullptr;
    // A carried token is not checked here, so it grants nothing by itself.
    if (is_impersonate_ok(r) != IMPERSONATE_OK) {
        free_next(r);
        return nullptr;
    }
    krzmauth_parms *i = r->next;
    if (with_fixrights && Fixrights != nullptr) {
        errinfo *e =
            Fixrights(req, i, req != nullptr && req->rq_xprt != nullptr ? req->rq_xprt->xp_idconverted : 0);
        if (e != nullptr) {
            krzmauth_parms_release(r);
            *result = nullptr;
            return e;
        }
    }
    r->next = nullptr;
    krzmauth_parms_release(r);
    *result = i;
    if (KP_DEBUG_ON(3)) {
        char name[512];
        debugprintf(form, get_lp_full_username(i, name, sizeof name));
    }
    return nullptr;
}

/* Does the identity's owner allow op: the "administrator" list of the type's creator. */
errinfo *type_owner_list(attrlist res, int op, attrlist *owner)
{
    const char *type = first_of(res, "type");
    if (type == nullptr) return err_set(3, RAP_ERR_NO_TYPE_ATTR);
    attrlist q = attrlist_build("types created", type, nullptr, nullptr);
    residlist *ids = nullptr;
    errinfo *e = queryhand_call(q, &ids, nullptr, 1);
    attrlist_free(q);
    if (e != nullptr) return e;
    if (ids == nullptr) {
        if (op == RAP_OP_CREATE)
            return msg_create(84893, 35027, "Type '%s' cannot be created", STX_KIND_TEXT, type);
        return msg_create(84892, 35027, "Type '%s' cannot be deleted", STX_KIND_TEXT, type);
    }
    resource r = {};
    r.res_id = ids->ril_id;
    residlist_free(ids);
    attrlist want = attrlist_build("administrator", nullptr, "type", nullptr, nullptr);
    e = retrvhand_call(&r, want, 0);
    attrlist_free(want);
    if (e != nullptr) {
        err_free(e);
        attrlist_free(r.res_attrs);
        return msg_create(84894, 35027, "Unable to retrieve creator of type '%s'", STX_KIND_TEXT, type);
    }
    *owner = r.res_attrs;
    return nullptr;
}

} // namespace

krzmauth_parms *krzmauth_parms_new(void)
{
    return (krzmauth_parms *)xcalloc(1, sizeof(krzmauth_parms));
}

void krzmauth_parms_release(krzmauth_parms *id)
{
    if (id == nullptr) return;
    free_krzmauth_parms(id);
    free(id);
}

errinfo *krzmauth_parms_to_buf(const krzmauth_parms *id, char **buf, unsigned int *len)
{
    *buf = nullptr;
    *len = 0;
    std::vector<char> tmp(KRZMAUTH_BUF_MAX * 2);
    XDR x;
    __krzm_xdrmem_create(&x, tmp.data(), (unsigned int)tmp.size(), XDR_ENCODE);
    if (!xdr_krzmauth_parms(&x, const_cast<krzmauth_parms *>(id))) return rpcerr(1);
    unsigned int n = xdr_getpos(&x);
    char *out = (char *)malloc(n > 0 ? n : 1);
    if (out == nullptr) return sys_err(ENOMEM);
    memcpy(out, tmp.data(), n);
    *buf = out;
    *len = n;
    return nullptr;
}

errinfo *krzmauth_parms_from_buf(const char *buf, unsigned int len, krzmauth_parms **id)
{
    *id = nullptr;
    if (buf == nullptr || len > KRZMAUTH_BUF_MAX) return sys_err(EINVAL);
    krzmauth_parms *r = krzmauth_parms_new();
    XDR x;
    __krzm_xdrmem_create(&x, const_cast<char *>(buf), len, XDR_DECODE);
    if (!xdr_krzmauth_parms(&x, r)) {
        krzmauth_parms_release(r);
        return sys_err(EINVAL);
    }
    *id = r;
    return nullptr;
}

errinfo *krzm_auth_decode(const char *body, unsigned int len, const unsigned char *key, char **service,
                          krzmauth_parms **id)
{
    if (service != nullptr) *service = nullptr;
    if (id != nullptr) *id = nullptr;
    if (body == nullptr || len < KRZM_BODY_MIN) return rpcerr(7);
    const unsigned char *b = (const unsigned char *)body;
    uint32_t sum = (uint32_t)b[8] << 24 | (uint32_t)b[9] << 16 | (uint32_t)b[10] << 8 | b[11];
    XDR x;
    __krzm_xdrmem_create(&x, const_cast<char *>(body) + KRZM_BODY_SERVICE, len - KRZM_BODY_SERVICE,
                         XDR_DECODE);
    char *name = nullptr;
    if (!__krzm_xdr_string(&x, &name, KRZM_SERVICE_MAX)) return sys_err(ENOMEM);
    unsigned int at = KRZM_BODY_SERVICE + xdr_getpos(&x);
    if (at >= len) {
        free(name);
        return rpcerr(7);
    }
    if (id == nullptr) {
        if (service != nullptr)
            *service = name;
        else
            free(name);
        return nullptr;
    }
    std::vector<char> plain(body + at, body + len);
    krzm_decode_ocred(plain.data(), (unsigned int)plain.size(), key);
    if (sum != 0) {
        uint32_t crc;
        init_posix_crc(&crc);
        update_posix_crc(&crc, plain.data(), plain.size());
        final_posix_crc(&crc, plain.size());
        if (crc != sum) {
            free(name);
            return msg_create(85101, 25007,
                              "The authentication credential was corrupted on decoding the credential, the "
                              "checksums do not match.");
        }
    } else {
        // Old authentication servers send no checksum; accepted, but worth a warning in the log.
        msg_print(0, ERR_SEV_WARNING, MSG_DEST_STDERR,
                  "RPC Authentication: an old auth server issued the cred, it is not checksummed\n");
    }
    krzmauth_parms *r = krzmauth_parms_new();
    __krzm_xdrmem_create(&x, plain.data(), (unsigned int)plain.size(), XDR_DECODE);
    bool ok = xdr_krzmauth_parms(&x, r);
    explicit_bzero(plain.data(), plain.size());
    if (!ok) {
        krzmauth_parms_release(r);
        free(name);
        return rpcerr(7);
    }
    if (r->domain_type != nullptr && strcasecmp(r->domain_type, "win") == 0 && r->domain != nullptr &&
        r->host != nullptr) {
        size_t n = strlen(r->domain);
        if (strncasecmp(r->host, r->domain, n) == 0 && (r->host[n] == '\0' || r->host[n] == '.')) {
            set_text(&r->domain_type, "winlocal");
            set_text(&r->domain, nullptr);
        }
    }
    if (service != nullptr)
        *service = name;
    else
        free(name);
    *id = r;
    return nullptr;
}

errinfo *krzmauth_parms_from_cred(int flavour, const void *cred, krzmauth_parms **out,
                                  const unsigned char *key)
{
    return convert(flavour, cred, out, key, nullptr);
}

int is_impersonate_ok(krzmauth_parms *r)
{
    if (r == nullptr) return IMPERSONATE_NO_REQUESTER;
    krzmauth_parms *i = r->next;
    if (i == nullptr) {
        if (KP_DEBUG_ON(9))
            debugprintf("RPC Authentication: Impersonation was requested, but no impersonation identity was "
                        "provided.\n");
        return IMPERSONATE_NO_TARGET;
    }
    auto same = [](const char *a, const char *b) {
        return a == nullptr || (b != nullptr && strcmp(a, b) == 0);
    };
    if (same(i->domain_type, r->domain_type) && same(i->domain, r->domain) && same(i->host, r->host) &&
        i->user != nullptr && r->user != nullptr && strcmp(i->user, r->user) == 0) {
        if (KP_DEBUG_ON(5))
            debugprintf("RPC Authentication: The user requested to impersonate themselves.\n");
        return IMPERSONATE_SELF;
    }
    const char *admin = first_of(r->attrs, "administrator");
    attr *privs = attrlist_find(r->attrs, "privileges");
    // An "auth security token" is not verified here, so it alone does not allow impersonation.
    if ((admin != nullptr && strcasecmp(admin, "True") == 0) ||
        (privs != nullptr && attr_hasval(privs, ADMIN_PRIV))) {
        const char *server = first_of(r->attrs, "BQ auth server");
        if (!empty_text(server)) attrlist_set(&i->attrs, "BQ auth server", server);
        return IMPERSONATE_OK;
    }
    char in[512], rn[512];
    get_lp_short_username(i, in, sizeof in);
    get_lp_short_username(r, rn, sizeof rn);
    msg_print(
        78374, 35013, MSG_DEST_STDERR,
        "An unsuccessful attempt to impersonate user %s was made by %s. If %s can be trusted, grant the user "
        "\"Administrator\" privileges on the Brellix server\n",
        STX_KIND_USER, in, STX_KIND_USER, rn, STX_KIND_USER, rn);
    return IMPERSONATE_REFUSED;
}

void clear_access_attrs(krzmauth_parms *id)
{
    if (id == nullptr) return;
    for (const char *n : {"administrator", "Member of", "remote access", "privileges"})
        attr_delete(&id->attrs, n);
}

void fix_impersonate_id(krzmauth_parms *r)
{
    if (r == nullptr || r->next == nullptr) return;
    krzmauth_parms *i = r->next;
    if (!empty_text(first_of(i->attrs, "BQ instance Name")) ||
        !empty_text(first_of(i->attrs, "authentication method")) || !empty_text(i->host))
        return;
    set_text(&i->host, r->host);
    for (const char *n : {"BQ instance Name", "authentication method"}) {
        const char *v = first_of(r->attrs, n);
        if (!empty_text(v)) attrlist_set(&i->attrs, n, v);
    }
}

void authacc_set_fixrights_handler(fixrights_fn fn)
{
    Fixrights = fn;
}

errinfo *svc_req_get_krzmauth_parms(struct svc_req *req, krzmauth_parms **out, const unsigned char *key)
{
    if (out != nullptr) *out = nullptr;
    if (req == nullptr || out == nullptr) return sys_err(EINVAL);
    SVCXPRT *x = req->rq_xprt;
    if (x != nullptr && Fixrights != nullptr && x->xp_idconverted) {
        free(x->xp_idcache);
        x->xp_idcache = nullptr;
        x->xp_idcache_len = 0;
    } else if (x != nullptr && x->xp_idcache != nullptr) {
        if (krzmauth_parms_from_buf(x->xp_idcache, x->xp_idcache_len, out) == nullptr) return nullptr;
    }
    krzmauth_parms *id = nullptr;
    errinfo *e = convert(req->rq_cred.oa_flavor, req->rq_clntcred, &id, key, req);
    if (e != nullptr) return e;
    if (x != nullptr) x->xp_idconverted = 1;
    if (Fixrights != nullptr && (e = Fixrights(req, id, x != nullptr ? x->xp_idconverted : 0)) != nullptr) {
        krzmauth_parms_release(id);
        return e;
    }
    if ((e = impersonate(req, &id, true, "RPC Authentication: Impersonating: %s\n")) != nullptr) return e;
    if (x != nullptr) {
        char *buf = nullptr;
        unsigned int len = 0;
        errinfo *se = krzmauth_parms_to_buf(id, &buf, &len);
        if (se != nullptr) {
            err_free(se);
            x->xp_idconverted = 0;
        } else {
            free(x->xp_idcache);
            x->xp_idcache = buf;
            x->xp_idcache_len = len;
        }
    }
    *out = id;
    return nullptr;
}

errinfo *ssnchnl_get_krzmauth_parms(struct ssn_channel *ch, krzmauth_parms **out, const unsigned char *key)
{
    if (out != nullptr) *out = nullptr;
    if (ch == nullptr || out == nullptr) return sys_err(EINVAL);
    if (ch->authextra != nullptr &&
        krzmauth_parms_from_buf((const char *)ch->authextra, (unsigned int)ch->authextra_len, out) == nullptr)
        return nullptr;
    krzmauth_parms *id = nullptr;
    errinfo *e = convert(ch->auth_flavor, ch->authdata, &id, key, nullptr);
    if (e != nullptr) return e;
    if ((e = impersonate(nullptr, &id, false, "RPC Authentication: Impersonating: %s.\n")) != nullptr)
        return e;
    char *buf = nullptr;
    unsigned int len = 0;
    if (krzmauth_parms_to_buf(id, &buf, &len) == nullptr) {
        free(ch->authextra);
        ch->authextra = buf;
        ch->authextra_len = len;
    }
    *out = id;
    return nullptr;
}

errinfo *fix_krzmauth_parms_with_svc_req_data(struct svc_req *req, krzmauth_parms *id,
                                              const unsigned char *key)
{
    if (id == nullptr) return sys_err(EINVAL);
    if (req == nullptr) return nullptr;
    int flavour = req->rq_cred.oa_flavor;
    if (flavour == 1 || flavour == 6) {
        krzmauth_parms *conv = nullptr;
        errinfo *e = svc_req_get_krzmauth_parms(req, &conv, key);
        if (e != nullptr) {
            if (Debug > 0) {
                msg_print(2496, 15000, MSG_DEST_STDERR,
                          "Cannot convert RPC authenticated identity to KRZMAUTH identity\n");
                err_print(e);
            }
            return e;
        }
        if (flavour == 1) {
            set_text(&id->host, conv->host);
        } else {
            attrlist old = id->attrs;
            id->attrs = nullptr;
            krzmauth_parms *own_next = id->next;
            id->next = nullptr;
            free_krzmauth_parms(id);
            *id = *conv;
            memset(conv, 0, sizeof *conv);
            if (id->next == nullptr)
                id->next = own_next;
            else
                krzmauth_parms_release(own_next);
            attrlist merged = id->attrs;
            id->attrs = old;
            attrlist_merge(&merged, &id->attrs);
            attrlist_free(merged);
        }
        krzmauth_parms_release(conv);
        return nullptr;
    }
    char host[256];
    errinfo *e = svc_req_client(req, host, sizeof host);
    if (e != nullptr) return e;
    if (id->host == nullptr || strcmp(id->host, host) != 0) {
        set_text(&id->host, host);
        id->flag = 0;
    }
    return nullptr;
}

krzmauth_parms *rap_get_krzmauth_parms(void)
{
    struct svc_req *req = rap_get_hooks()->current_request;
    if (req == nullptr) return nullptr;
    krzmauth_parms *id = nullptr;
    errinfo *e = svc_req_get_krzmauth_parms(req, &id, get_rap_p_varp()->rp_srv_key);
    if (e != nullptr) {
        err_free(e);
        return nullptr;
    }
    return id;
}

errinfo *check_acl_access(const krzmauth_parms *id, vallist list, const char *name, int flag)
{
    (void)flag;
    if (list == nullptr) return nullptr;
    if (id != nullptr && is_in_userlist(id, list, nullptr, nullptr, name, 0, 0)) return nullptr;
    return msg_create(84891, 35013, "User '%s' on machine '%s' is not on '%s' list", STX_KIND_USER,
                      id != nullptr && id->user ? id->user : "", STX_KIND_HOST,
                      id != nullptr && id->host ? id->host : "", STX_KIND_TEXT, name);
}

errinfo *rap_authorize(struct svc_req *req, attrlist *cur, attrlist *res, int op, krzmauth_parms **out,
                       void *arg)
{
    if (out != nullptr) *out = nullptr;
    if (req == nullptr) return nullptr;
    krzmauth_parms *id = nullptr;
    errinfo *e = svc_req_get_krzmauth_parms(req, &id, get_rap_p_varp()->rp_srv_key);
    if (e != nullptr) return e;
    rap_hooks *h = rap_get_hooks();
    attrlist curl = cur != nullptr ? *cur : nullptr, resl = res != nullptr ? *res : nullptr;
    bool decided = false;
    if (op == RAP_OP_CREATE && h->create_check != nullptr) e = h->create_check(id, resl, arg);
    if (e == nullptr && empty_text(id->host))
        e = msg_create(84895, 35013,
                       "Unable to authorize RAP operation: the name of the calling machine is null.");
    if (e == nullptr && h->authorize != nullptr) {
        errinfo *a =
            h->authorize(op == RAP_OP_RETRIEVE ? "RAP read access" : "administrator", id, req, curl, resl);
        if (a == nullptr)
            decided = true;
        else if (a->code != 0)
            e = a;
        else
            err_free(a);
    }
    if (e == nullptr && !decided) {
        if (op == RAP_OP_UPDATE) {
            attr *admin = attrlist_find(curl, "administrator");
            e = check_acl_access(id, admin != nullptr ? admin->values : nullptr, "administrator", 0);
        } else if (op == RAP_OP_CREATE || op == RAP_OP_DELETE) {
            attrlist owner = nullptr;
            e = type_owner_list(op == RAP_OP_CREATE ? resl : curl, op, &owner);
            if (e == nullptr) {
                attr *admin = attrlist_find(owner, "administrator");
                e = check_acl_access(id, admin != nullptr ? admin->values : nullptr, "administrator", 0);
            }
            attrlist_free(owner);
        }
    }
    if (e != nullptr || out == nullptr)
        krzmauth_parms_release(id);
    else
        *out = id;
    return e;
}

void prune_residlist(struct svc_req *req, residlist **list)
{
    rap_hooks *h = rap_get_hooks();
    if (list == nullptr || req == nullptr || h->prune == nullptr) return;
    krzmauth_parms *id = nullptr;
    errinfo *e = svc_req_get_krzmauth_parms(req, &id, get_rap_p_varp()->rp_srv_key);
    if (e != nullptr) {
        err_free(e);
        return;
    }
    for (residlist **link = list; *link != nullptr;) {
        if (h->prune(req, id, &(*link)->ril_id) != 0) {
            link = &(*link)->next;
            continue;
        }
        residlist *gone = *link;
        *link = gone->next;
        resid_free(gone);
    }
    krzmauth_parms_release(id);
}

char *get_lp_short_username(const krzmauth_parms *id, char *buf, size_t size)
{
    const char *nouser = get_localized_form(16225, nullptr, "<unknown user>");
    if (id == nullptr) {
        kp_strlcpy(buf, nouser, size);
        return buf;
    }
    const char *user = empty_text(id->user) ? nouser : id->user;
    const char *host = empty_text(id->host) ? get_localized_form(78373, nullptr, "<unknown host>") : id->host;
    snprintf(buf, size, "%s@%s", user, host);
    return buf;
}

char *get_lp_full_username(const krzmauth_parms *id, char *buf, size_t size)
{
    if (id == nullptr || empty_text(id->domain)) return get_lp_short_username(id, buf, size);
    const char *user = empty_text(id->user) ? get_localized_form(16225, nullptr, "<unknown user>") : id->user;
    const char *host = empty_text(id->host) ? get_localized_form(78373, nullptr, "<unknown host>") : id->host;
    snprintf(buf, size, "%s/%s@%s", user, host, id->domain);
    return buf;
}

char *rap_format_user_object(char *buf, size_t size, int kind, const char *name, const char *host)
{
    const char *n = name != nullptr ? name : "", *h = host != nullptr ? host : "";
    if (kind == 1)
        snprintf(buf, size, "user=%s,host=%s", n, h);
    else if (kind == 2)
        snprintf(buf, size, "group=%s,host=%s", n, h);
    else
        snprintf(buf, size, "%s@%s", n, h);
    return buf;
}
