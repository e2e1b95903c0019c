/*
** The acceptor side of the gsskrzmv1 mechanism: the first token of a
** client (insecure mode, a user key whose session the local daemon knows, a
** daemon key, or the steps only an authentication server serves through its
** hooks), the identity queries and the QOP table queries.
*/
#include "rpc/lib/gsskrzmv1_accept.h"

#include "liblocal/debug.h"
#include "rpc/lib/authgss.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/clntauth.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

gsskrzmv1_accept_hook accept_hook;
gsskrzmv1_type5_hook type5_hook;
gsskrzmv1_continue_hook continue_hook;
gsskrzmv1_userkey_hook userkey_hook;
gsskrzmv1_daemonkey_hook daemonkey_hook;
gsskrzmv1_insecure_hook insecure_hook;
gsskrzmv1_userinfo_hook userinfo_hook;
/* Nothing in this system sets it; set_auth_server_funcs clears it and hands out its address. */
int pipe_impersonation;

const uint32_t qop_numbers[] = {GSSKRZMV1_QOP_CRC, GSSKRZMV1_QOP_HMAC_AES};

void dbg(int level, const char *text)
{
    if (KP_DEBUG_ON(level)) debugprintf("%s", text);
}

errinfo *not_auth_server(void)
{
    return msg_create(
        997, 0,
        "An authentication request that is only servicable by an authentication server was made "
        "of a non-authentication server");
}

/* The key id, 8 bytes big-endian, followed by extra. */
unsigned char *keyid_msg(uint64_t keyid, const void *extra, size_t extralen)
{
    unsigned char *msg = (unsigned char *)malloc(8 + extralen);
    if (msg == nullptr) return nullptr;
    for (int i = 0; i < 8; i++)
        msg[i] = (unsigned char)(keyid >> (56 - 8 * i));
    if (extralen > 0) memcpy(msg + 8, extra, extralen);
    return msg;
}

/* Takes peer name, key id, key and row of sd into ctx; sd's name moves. */
errinfo *take_session(gsskrzmv1_ctx *ctx, gsskrzmv1_session_data *sd)
{
    errinfo *e = gsskrzmv1_set_context_key(ctx, sd->qop, sd->key.val, sd->key.len);
    if (e != nullptr) return e;
    gsskrzmv1_free_name(ctx->peer_name);
    ctx->peer_name = sd->name;
    sd->name = nullptr;
    return nullptr;
}

/* Type 4 without the user-info hook: ask the local authentication daemon for the key id's session. */
errinfo *userinfo_from_daemon(gsskrzmv1_credential *server_cred, uint64_t keyid, gsskrzmv1_session_data *out)
{
    char host[256] = "localhost";
    if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "localhost");
    CLIENT *c = clnt_buf_create("localhost", AUTHDPROG, AUTHDVERS, "tcp", 0, 0);
    if (c == nullptr) {
        struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
        return msg_create(
            89649, 13000 + ce->cf_stat,
            "Cannot authenticate the user because the attempt to acquire the user's information "
            "from the authentication daemon failed: %s.\n",
            STX_KIND_ERRTEXT, __krzm_clnt_sperrno(ce->cf_stat));
    }
    AUTH *a = authgss_create(c, host, 0, server_cred, 0);
    if (a == nullptr) {
        struct rpc_createerr *ce = &get_rpc_t_varp()->createerr;
        errinfo *e = msg_create(89649, 13000 + ce->cf_stat,
                                "Cannot authenticate the user because the attempt to acquire the user's "
                                "information from the authentication daemon failed: %s.\n",
                                STX_KIND_ERRTEXT, __krzm_clnt_sperrno(ce->cf_stat));
        CLNT_DESTROY(c);
        return e;
    }
    AUTH *plain = c->cl_auth;
    c->cl_auth = a;
    AUTH_GET_USERINFO_args args = {keyid};
    authgsskrzm_get_userinfo_res res;
    memset(&res, 0, sizeof res);
    errinfo *e = nullptr;
    if (clntauth_get_userinfo_1(&args, c, &res) == nullptr) {
        struct rpc_err re;
        memset(&re, 0, sizeof re);
        CLNT_GETERR(c, &re);
        e = msg_create(
            89649, 13000 + re.re_status,
            "Cannot authenticate the user because the attempt to acquire the user's information from "
            "the authentication daemon failed: %s.\n",
            STX_KIND_ERRTEXT, __krzm_clnt_sperrno(re.re_status));
    } else if (!res.status) {
        e = res.u.error != nullptr ? err_dup(res.u.error) : err_set(ERR_TYPE_SYSTEM, EINVAL);
    } else {
        *out = res.u.session;
        memset(&res.u.session, 0, sizeof res.u.session);
    }
    __krzm_xdr_free(xdr_untyped<authgsskrzm_get_userinfo_res, xdr_authgsskrzm_get_userinfo_res>, &res);
    c->cl_auth = plain;
    AUTH_DESTROY(a);
    CLNT_DESTROY(c);
    return e;
}

char *dup_text(const char *s)
{
    return strdup(s != nullptr ? s : "");
}

/* Moves the identity texts of a user name into out. */
errinfo *user_to_id(const gsskrzmv1_identity *u, kp_authgen_id *out)
{
    if (u->user == nullptr || u->user[0] == '\0')
        return msg_create(143916, 125000, "Username missing for GSS authentication");
    out->user = dup_text(u->user);
    out->local_user = dup_text(u->user);
    out->host = dup_text(u->host);
    out->extra_name_a = dup_text(u->extra_a);
    out->extra_name_b = dup_text(u->extra_b);
    out->domain = dup_text(u->domain);
    out->domain_type = dup_text(u->domain_type);
    bool ok = out->user && out->local_user && out->host && out->extra_name_a && out->extra_name_b &&
              out->domain && out->domain_type;
    if (ok && u->ngroups > 0) {
        out->group_names = (char **)calloc(u->ngroups, sizeof(char *));
        out->group_extra = (char **)calloc(u->ngroups, sizeof(char *));
        ok = out->group_names != nullptr && out->group_extra != nullptr;
        if (ok) out->group_count = (int)u->ngroups;
        for (unsigned int i = 0; ok && i < u->ngroups; i++) {
            out->group_names[i] = dup_text(u->groups[i].name);
            out->group_extra[i] = dup_text(u->groups[i].extra);
            ok = out->group_names[i] != nullptr && out->group_extra[i] != nullptr;
        }
    }
    out->kind = u->kind;
    if (ok && u->attributes != nullptr) ok = (out->attributes = attrlist_dup(u->attributes)) != nullptr;
    if (ok && u->extra_attributes != nullptr)
        ok = (out->peer_attributes = attrlist_dup(u->extra_attributes)) != nullptr;
    out->expires = GSSKRZMV1_INDEFINITE;
    return ok ? nullptr : err_set(ERR_TYPE_SYSTEM, ENOMEM);
}

/* Cleans up after a failed acceptance. */
void fail_accept(gsskrzmv1_ctx **handle, gsskrzmv1_accept_state *st, gsskrzmv1_buffer *output, int *lifetime,
                 uint32_t *flags)
{
    if (st != nullptr && st->ctx == *handle) st->ctx = nullptr;
    gsskrzmv1_delete_sec_context(handle);
    gsskrzmv1_release_buffer(output);
    output->length = 0;
    output->value = nullptr;
    *lifetime = 0;
    *flags = 0;
}

/* State 0: the client's first token, by credential type. */
errinfo *accept_first(gsskrzmv1_ctx *ctx, gsskrzmv1_accept_state *st, gsskrzmv1_credential *server_cred,
                      const gsskrzmv1_buffer *input, gsskrzmv1_buffer *output, int *lifetime, uint32_t *major,
                      uint32_t *flags)
{
    gsskrzmv1_cred body;
    memset(&body, 0, sizeof body);
    XDR x;
    __krzm_xdrmem_create(&x, input->value, (unsigned int)input->length, XDR_DECODE);
    bool_t ok = input->length <= UINT_MAX && xdr_gsskrzmv1_cred(&x, &body);
    xdr_destroy(&x);
    errinfo *e = nullptr;
    if (!ok) {
        __krzm_xdr_free(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &body);
        *major = GSSKRZMV1_S_DEFECTIVE_TOKEN;
        return err_set(ERR_TYPE_RPC, 11);
    }
    switch (body.type) {
    case GSSKRZMV1_CRED_INSECURE:
        if (insecure_hook == nullptr || !insecure_hook(st, ctx)) {
            *major = GSSKRZMV1_S_DEFECTIVE_TOKEN;
            e = msg_create(
                89393, 0,
                "An attempt to use GSS authentication insecure mode was made when insecure mode is "
                "not accepted by this server");
            break;
        }
        ctx->qop = gsskrzmv1_qop_row(GSSKRZMV1_QOP_CRC);
        *flags = GSSKRZMV1_F_ONEWAY;
        *lifetime = GSSKRZMV1_INDEFINITE;
        *major = GSSKRZMV1_S_COMPLETE;
        ctx->state = GSSKRZMV1_CTX_ESTABLISHED;
        break;
    case GSSKRZMV1_CRED_USER_ASK:
    case GSSKRZMV1_CRED_DAEMON_ASK:
    case GSSKRZMV1_CRED_USER_PIPE: {
        gsskrzmv1_internal_name *n = nullptr;
        if (body.type != GSSKRZMV1_CRED_USER_PIPE) {
            n = (gsskrzmv1_internal_name *)calloc(1, sizeof *n);
            if (n == nullptr) {
                e = err_set(ERR_TYPE_SYSTEM, ENOMEM);
                break;
            }
            if (body.type == GSSKRZMV1_CRED_USER_ASK) {
                // the body's user becomes the peer: user, host, domain and domain type
                const gsskrzmv1_identity *u = &body.u.user_ask.user;
                n->type = GSSKRZMV1_NAME_USER;
                gsskrzmv1_identity *p = &n->u.user;
                p->user = dup_text(u->user);
                p->host = dup_text(u->host);
                p->domain = dup_text(u->domain);
                p->domain_type = dup_text(u->domain_type);
                p->extra_a = dup_text("");
                p->extra_b = dup_text("");
                ok = p->user && p->host && p->domain && p->domain_type && p->extra_a && p->extra_b;
            } else {
                const gsskrzmv1_daemon_identity *d = &body.u.daemon_ask.daemon;
                n->type = GSSKRZMV1_NAME_DAEMON;
                n->u.daemon.prog = d->prog;
                n->u.daemon.vers = d->vers;
                n->u.daemon.host = dup_text("localhost");
                n->u.daemon.name2 = dup_text("");
                n->u.daemon.name3 = dup_text("");
                ok = n->u.daemon.host && n->u.daemon.name2 && n->u.daemon.name3;
            }
            if (!ok) {
                gsskrzmv1_free_name(n);
                e = err_set(ERR_TYPE_SYSTEM, ENOMEM);
                break;
            }
        }
        gsskrzmv1_free_name(ctx->peer_name);
        ctx->peer_name = n;
        ctx->state = GSSKRZMV1_CTX_ACCEPTED;
        if (accept_hook == nullptr) {
            e = not_auth_server();
            break;
        }
        e = accept_hook(st, &body, output, major);
        if (e == nullptr) {
            *flags = GSSKRZMV1_F_MUTUAL;
            *lifetime = 0;
        }
        break;
    }
    case GSSKRZMV1_CRED_USER_KEY: {
        gsskrzmv1_session_data sd;
        memset(&sd, 0, sizeof sd);
        uint64_t keyid = body.u.user_key.keyid;
        if (userinfo_hook != nullptr) {
            e = userinfo_hook(st, keyid, &sd);
            if (e != nullptr) {
                err_free(e);
                e = msg_create(84832, 0,
                               "Cannot authenticate the user because the attempt to acquire the user's "
                               "information from the authentication daemon failed.\n");
            }
        } else {
            e = userinfo_from_daemon(server_cred, keyid, &sd);
        }
        if (e == nullptr) e = take_session(ctx, &sd);
        __krzm_xdr_free(xdr_untyped<gsskrzmv1_session_data, xdr_gsskrzmv1_session_data>, &sd);
        if (e != nullptr) break;
        ctx->keyid = keyid;
        ctx->mutual = body.u.user_key.mutual != 0;
        const auth_bytes *ch = &body.u.user_key.challenge;
        e = gsskrzmv1_compute_getssn_outtoken(ctx, keyid, 0, &body.u.user_key.proof,
                                              ctx->mutual ? ch->val : nullptr, ctx->mutual ? ch->len : 0,
                                              output, major);
        if (e != nullptr) break;
        *flags =
            ctx->mutual ? (GSSKRZMV1_F_MUTUAL | GSSKRZMV1_F_TRANS) : (GSSKRZMV1_F_ONEWAY | GSSKRZMV1_F_TRANS);
        *major = GSSKRZMV1_S_COMPLETE;
        *lifetime = GSSKRZMV1_INDEFINITE;
        ctx->state = GSSKRZMV1_CTX_ESTABLISHED;
        break;
    }
    case GSSKRZMV1_CRED_DAEMON_KEY: {
        if (type5_hook == nullptr) {
            e = not_auth_server();
            break;
        }
        gsskrzmv1_session_data sd;
        memset(&sd, 0, sizeof sd);
        uint64_t keyid = body.u.daemon_key.keyid;
        e = type5_hook(st, keyid, &sd);
        if (e != nullptr) {
            *major = GSSKRZMV1_S_DEFECTIVE_TOKEN;
        } else {
            e = take_session(ctx, &sd);
        }
        __krzm_xdr_free(xdr_untyped<gsskrzmv1_session_data, xdr_gsskrzmv1_session_data>, &sd);
        if (e != nullptr) break;
        ctx->keyid = keyid;
        ctx->mutual = 1;
        const auth_bytes *ch = &body.u.daemon_key.challenge;
        e = gsskrzmv1_compute_getssn_outtoken(ctx, keyid, body.u.daemon_key.counter, &body.u.daemon_key.proof,
                                              ch->val, ch->len, output, major);
        if (e != nullptr) break;
        *flags = GSSKRZMV1_F_MUTUAL;
        *major = GSSKRZMV1_S_COMPLETE;
        *lifetime = GSSKRZMV1_INDEFINITE;
        ctx->state = GSSKRZMV1_CTX_ESTABLISHED;
        break;
    }
    default:
        *major = GSSKRZMV1_S_DEFECTIVE_TOKEN;
        e = msg_create(89394, 0, "A GSS authentication request of an unknown type was made");
    }
    __krzm_xdr_free(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &body);
    return e;
}

} // namespace

int *set_auth_server_funcs(gsskrzmv1_accept_hook accept, gsskrzmv1_type5_hook type5,
                           gsskrzmv1_continue_hook cont, gsskrzmv1_userkey_hook userkey,
                           gsskrzmv1_daemonkey_hook daemonkey, gsskrzmv1_insecure_hook insecure,
                           gsskrzmv1_userinfo_hook userinfo)
{
    accept_hook = accept;
    type5_hook = type5;
    continue_hook = cont;
    userkey_hook = userkey;
    daemonkey_hook = daemonkey;
    insecure_hook = insecure;
    userinfo_hook = userinfo;
    pipe_impersonation = 0;
    return &pipe_impersonation;
}

gsskrzmv1_daemonkey_hook gsskrzmv1_daemonkey_hook_get(void)
{
    return daemonkey_hook;
}

errinfo *gsskrzmv1_accept_sec_context(gsskrzmv1_ctx **handle, gsskrzmv1_accept_state *st,
                                      gsskrzmv1_credential *server_cred, const gsskrzmv1_buffer *input,
                                      gsskrzmv1_buffer *output, int *lifetime, uint32_t *major,
                                      uint32_t *flags)
{
    int life_dummy = 0;
    uint32_t major_dummy = 0, flags_dummy = 0;
    if (lifetime == nullptr) lifetime = &life_dummy;
    if (major == nullptr) major = &major_dummy;
    if (flags == nullptr) flags = &flags_dummy;
    output->length = 0;
    output->value = nullptr;
    *major = GSSKRZMV1_S_FAILURE;
    if (input == nullptr || input->length == 0 || input->value == nullptr) {
        *major = GSSKRZMV1_S_DEFECTIVE_TOKEN;
        errinfo *e = err_setstr(ERR_TYPE_SYSTEM, EINVAL, "need an input token when accepting a context");
        fail_accept(handle, st, output, lifetime, flags);
        return e;
    }
    if (*handle == nullptr) {
        if ((*handle = (gsskrzmv1_ctx *)calloc(1, sizeof(gsskrzmv1_ctx))) == nullptr)
            return err_set(ERR_TYPE_SYSTEM, ENOMEM);
        if (st != nullptr) st->ctx = *handle;
    }
    gsskrzmv1_ctx *ctx = *handle;
    errinfo *e = nullptr;
    switch (ctx->state) {
    case GSSKRZMV1_CTX_NEW:
        e = accept_first(ctx, st, server_cred, input, output, lifetime, major, flags);
        break;
    case GSSKRZMV1_CTX_ACCEPTED:
        if (continue_hook == nullptr) {
            e = not_auth_server();
            break;
        }
        e = continue_hook(st, input, output, lifetime, major, flags);
        if (e != nullptr) break;
        if (*major == GSSKRZMV1_S_COMPLETE) {
            ctx->state = GSSKRZMV1_CTX_ESTABLISHED;
        } else if (*major == GSSKRZMV1_S_FAILURE) {
            e = err_setstr(ERR_TYPE_SYSTEM, EINVAL,
                           "Could not set up authentication context for an unknown reason.");
        } else if (*major != GSSKRZMV1_S_CONTINUE_NEEDED) {
            e = err_setstr(ERR_TYPE_SYSTEM, EINVAL,
                           "Unexpected status in setting up authentication context.");
        }
        break;
    default:
        dbg(1, "Invalid context state in accept context\n");
        e = msg_create(1000, 0, "An authentication request of an unknown type was made");
    }
    if (e != nullptr) fail_accept(handle, st, output, lifetime, flags);
    return e;
}

errinfo *gsskrzmv1_compute_getssn_outtoken(gsskrzmv1_ctx *ctx, uint64_t keyid, uint32_t seq,
                                           const auth_bytes *proof, const char *challenge,
                                           size_t challenge_len, gsskrzmv1_buffer *output, uint32_t *major)
{
    output->length = 0;
    output->value = nullptr;
    unsigned char *msg = keyid_msg(keyid, challenge, challenge != nullptr ? challenge_len : 0);
    if (msg == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    gsskrzmv1_buffer m = {8, msg},
                     tok = {proof != nullptr ? proof->len : 0u, proof != nullptr ? proof->val : nullptr};
    errinfo *e = gsskrzmv1_verify_mic(ctx, &m, &tok, nullptr, seq);
    if (e != nullptr) {
        *major = GSSKRZMV1_S_BAD_MIC;
    } else if (challenge != nullptr && challenge_len > 0) {
        m.length = 8 + challenge_len;
        e = gsskrzmv1_get_mic(ctx, seq + 1, &m, output);
    }
    free(msg);
    return e;
}

errinfo *gsskrzmv1_inquire_context(const gsskrzmv1_ctx *ctx, kp_authgen_id *out)
{
    memset(out, 0, sizeof *out);
    if (ctx == nullptr || ctx->state != GSSKRZMV1_CTX_ESTABLISHED) {
        dbg(1, "Invalid context state\n");
        return err_set(ERR_TYPE_SYSTEM, EINVAL);
    }
    const gsskrzmv1_internal_name *n = ctx->peer_name;
    errinfo *e = nullptr;
    if (n == nullptr || n->type == GSSKRZMV1_NAME_NONE) {
        out->user = strdup("OvqUserNone");
        out->host = strdup("OvqHostNone");
        if (out->user == nullptr || out->host == nullptr) e = err_set(ERR_TYPE_SYSTEM, ENOMEM);
    } else if (n->type == GSSKRZMV1_NAME_USER) {
        e = user_to_id(&n->u.user, out);
    } else if (n->type == GSSKRZMV1_NAME_DAEMON) {
        const gsskrzmv1_daemon_identity *d = &n->u.daemon;
        char user[64];
        snprintf(user, sizeof user, "%s%u:%u", "daemon:", d->prog, d->vers);
        out->user = strdup(user);
        out->local_user = strdup("root");
        out->host = dup_text(d->host);
        bool ok = out->user && out->local_user && out->host;
        if (ok && d->name2 != nullptr && d->name2[0] != '\0')
            ok = (out->extra_name_a = strdup(d->name2)) != nullptr;
        if (ok && d->name3 != nullptr && d->name3[0] != '\0')
            ok = (out->extra_name_b = strdup(d->name3)) != nullptr;
        out->expires = GSSKRZMV1_INDEFINITE;
        if (!ok) e = err_set(ERR_TYPE_SYSTEM, ENOMEM);
    } else {
        dbg(1, "invalid identity type");
    }
    if (e != nullptr) free_kp_authgen_id(out);
    return e;
}

int gsskrzmv1_is_auth_mode_accepted(gsskrzmv1_accept_state *st, gsskrzmv1_ctx *ctx)
{
    if (ctx == nullptr || ctx->state != GSSKRZMV1_CTX_ESTABLISHED) return 1;
    if (ctx->peer_name != nullptr && ctx->peer_name->type != GSSKRZMV1_NAME_NONE) return 1;
    return insecure_hook != nullptr ? insecure_hook(st, ctx) != 0 : 0;
}

errinfo *gsskrzmv1_init_sec_fakecontext(gsskrzmv1_ctx **handle)
{
    *handle = (gsskrzmv1_ctx *)calloc(1, sizeof(gsskrzmv1_ctx));
    return *handle != nullptr ? nullptr : err_set(ERR_TYPE_SYSTEM, ENOMEM);
}

errinfo *gsskrzmv1_get_required_key_len(uint32_t qop, size_t *len, int *a, int *b)
{
    const gsskrzmv1_qop *row = gsskrzmv1_qop_row(qop);
    if (row == nullptr) {
        dbg(1, "Could not find requested qop in the table");
        return err_set(ERR_TYPE_SYSTEM, EINVAL);
    }
    *len = row->keylen;
    if (a != nullptr) *a = 0;
    if (b != nullptr) *b = 0;
    return nullptr;
}

uint32_t gsskrzmv1_get_default_qop(void)
{
    return GSSKRZMV1_QOP_DEFAULT;
}

errinfo *gsskrzmv1_get_supported_qops(uint32_t **list, unsigned int *count)
{
    *list = nullptr;
    *count = 0;
    size_t n = 0;
    for (uint32_t q : qop_numbers)
        if (q != GSSKRZMV1_QOP_CRC) n++;
    uint32_t *l = (uint32_t *)malloc(n * sizeof *l);
    if (l == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    n = 0;
    for (uint32_t q : qop_numbers)
        if (q != GSSKRZMV1_QOP_CRC) l[n++] = q;
    *list = l;
    *count = (unsigned int)n;
    return nullptr;
}

errinfo *gsskrzmv1_find_supported_qop_from_list(const uint32_t *list, unsigned int count, uint32_t *qop)
{
    bool found = false;
    uint32_t best = 0;
    for (uint32_t q : qop_numbers) {
        for (unsigned int i = 0; i < count; i++) {
            if (list[i] == q && (!found || q > best)) {
                best = q;
                found = true;
            }
        }
    }
    if (!found) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *qop = best;
    return nullptr;
}

errinfo *gsskrzmv1_set_context_key(gsskrzmv1_ctx *ctx, uint32_t qop, const void *key, size_t len)
{
    unsigned char *copy = nullptr;
    if (len > 0) {
        if ((copy = (unsigned char *)malloc(len)) == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
        memcpy(copy, key, len);
    }
    const gsskrzmv1_qop *row = gsskrzmv1_qop_row(qop);
    if (row == nullptr) {
        dbg(1, "Could not find qop entry in table");
        if (copy != nullptr) OPENSSL_cleanse(copy, len);
        free(copy);
        return err_set(ERR_TYPE_SYSTEM, EINVAL);
    }
    if (ctx->key != nullptr) OPENSSL_cleanse(ctx->key, ctx->keylen);
    free(ctx->key);
    ctx->key = copy;
    ctx->keylen = len;
    ctx->qop = row;
    return nullptr;
}
