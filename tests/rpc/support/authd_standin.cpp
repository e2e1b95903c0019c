// The stand-in authentication daemon made of the server side (see the header).
#include "tests/rpc/support/authd_standin.h"

#include "rpc/lib/gssglue.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc_authgss.h"
#include "rpc/lib/xdr.h"
#include "rpc/lib/xdr_rec.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kptest
{

namespace
{

// The stand-in being served; the hooks are process-wide, so one at a time.
authd_standin *current;

unsigned char *heap_copy(const std::vector<unsigned char> &b)
{
    unsigned char *p = (unsigned char *)malloc(b.size());
    memcpy(p, b.data(), b.size());
    return p;
}

std::vector<unsigned char> encode_session(uint8_t seed)
{
    gsskrzmv1_session_data sd;
    memset(&sd, 0, sizeof sd);
    sd.qop = 2;
    sd.keyid = AUTHD_KEYID;
    std::vector<unsigned char> key = authd_key(seed);
    sd.key.len = (unsigned int)key.size();
    sd.key.val = (char *)key.data();
    std::vector<unsigned char> buf(4096);
    XDR x;
    __krzm_xdrmem_create(&x, (char *)buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    xdr_gsskrzmv1_session_data(&x, &sd);
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

void write_file(const std::string &path, const std::vector<unsigned char> &b, mode_t mode)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    chmod(path.c_str(), mode);
}

// Type 2: a token naming the session data, and the key for the client's proof.
errinfo *accept_hook(gsskrzmv1_accept_state *st, const gsskrzmv1_cred *, gsskrzmv1_buffer *output,
                     uint32_t *major)
{
    authd_standin *d = current;
    std::string real = d->dir + "/ssndata", path = real;
    write_file(real, encode_session(1), d->script == AUTHD_GROUP_WRITABLE ? 0620 : 0600);
    if (d->script == AUTHD_SYMLINK_FILE) {
        path = d->dir + "/ssndata.link";
        unlink(path.c_str());
        if (symlink(real.c_str(), path.c_str()) != 0)
            return msg_create(4713, 23007, "the link cannot be made");
    }
    gsskrzmv1_token_need_ssndata t;
    memset(&t, 0, sizeof t);
    static char data[] = "nonce";
    errinfo *refusal = nullptr;
    if (d->script == AUTHD_PIPE_TOKEN) {
        t.type = NEED_SSNDATA_PIPE;
        t.u.pipe = (char *)"/run/authd.pipe";
    } else if (d->script == AUTHD_ERROR_TOKEN) {
        t.type = NEED_SSNDATA_ERROR;
        t.u.error = refusal = msg_create(4711, 23007, "the daemon refuses");
    } else {
        t.type = NEED_SSNDATA_FILE;
        t.u.file.path = (char *)path.c_str();
        t.u.file.data.len = 5;
        t.u.file.data.val = data;
    }
    errinfo *e = gsskrzmv1_encode(xdr_untyped<gsskrzmv1_token_need_ssndata, xdr_gsskrzmv1_token_need_ssndata>,
                                  &t, output);
    err_free(refusal);
    if (e != nullptr) return e;
    std::vector<unsigned char> key = authd_key(d->script == AUTHD_PROOF_FAILS ? 2 : 1);
    e = gsskrzmv1_set_context_key(st->ctx, 2, key.data(), key.size());
    st->ctx->keyid = AUTHD_KEYID;
    *major = d->script == AUTHD_MAJOR_2 ? 2u : GSSKRZMV1_S_CONTINUE_NEEDED;
    return e;
}

// State 3: the client's proof, the MIC over key id and the token's data.
errinfo *continue_hook(gsskrzmv1_accept_state *st, const gsskrzmv1_buffer *input, gsskrzmv1_buffer *output,
                       int *time, uint32_t *major, uint32_t *flags)
{
    unsigned char msg[] = {0, 0, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 'n', 'o', 'n', 'c', 'e'};
    gsskrzmv1_buffer m = {sizeof msg, msg};
    errinfo *e = gsskrzmv1_verify_mic(st->ctx, &m, input, nullptr, 0);
    output->length = 0;
    output->value = nullptr;
    if (e != nullptr) {
        *major = GSSKRZMV1_S_BAD_MIC;
        return e;
    }
    current->proofs_checked++;
    *major = GSSKRZMV1_S_COMPLETE;
    *time = GSSKRZMV1_INDEFINITE;
    *flags = GSSKRZMV1_F_MUTUAL;
    return nullptr;
}

int insecure_hook(gsskrzmv1_accept_state *, gsskrzmv1_ctx *)
{
    current->insecure_asked++;
    return current->script == AUTHD_INSECURE;
}

// The stand-in's own daemon credential: a key of its own.
errinfo *daemonkey_hook(const gsskrzmv1_daemon_identity *, uint64_t *keyid, gsskrzmv1_buffer *key,
                        uint32_t *qop, gsskrzmv1_internal_name **name)
{
    std::vector<unsigned char> k = authd_key(9);
    *keyid = 77;
    key->value = heap_copy(k);
    key->length = k.size();
    *qop = 2;
    *name = nullptr;
    return nullptr;
}

// Type 4: the session of the key id, for user "alice" on "localhost".
errinfo *userinfo_hook(gsskrzmv1_accept_state *, uint64_t keyid, gsskrzmv1_session_data *out)
{
    current->userinfo_asked++;
    if (keyid != AUTHD_KEYID) return msg_create(4712, 23007, "unknown key id");
    std::vector<unsigned char> k = authd_key(1);
    out->qop = 2;
    out->keyid = keyid;
    out->key.val = (char *)heap_copy(k);
    out->key.len = (unsigned int)k.size();
    auto *n = (gsskrzmv1_internal_name *)calloc(1, sizeof(gsskrzmv1_internal_name));
    n->type = GSSKRZMV1_NAME_USER;
    n->u.user.user = strdup("alice");
    n->u.user.host = strdup("localhost");
    out->name = n;
    return nullptr;
}

void dispatch(struct svc_req *rq, SVCXPRT *x)
{
    authd_standin *d = current;
    if (rq->rq_proc == 0) {
        __krzm_svc_sendreply(x, __krzm_xdr_void, nullptr);
        return;
    }
    if (rq->rq_proc != AUTHPROC_GET_USERINFO) {
        __krzm_svcerr_noproc(x);
        return;
    }
    AUTH_GET_USERINFO_args a = {0};
    if (!x->xp_ops->xp_getargs(x, xdr_untyped<AUTH_GET_USERINFO_args, xdr_AUTH_GET_USERINFO_args>, &a)) {
        __krzm_svcerr_decode(x);
        return;
    }
    d->data_calls++;
    if (rq->rq_cred.oa_flavor == RPCSEC_GSS) {
        const authgss_parms *p = (const authgss_parms *)rq->rq_clntcred;
        std::lock_guard<std::mutex> g(d->seen_lock);
        d->seen_user = p->user != nullptr ? p->user : "";
        d->seen_host = p->client_host != nullptr ? p->client_host : "";
        d->seen_mech = p->mech != nullptr ? p->mech : "";
        d->seen_apptoken.assign(p->apptoken, p->apptoken + p->apptoken_len);
    }
    XDR *xs = nullptr;
    int on = 0;
    if (x->xp_ops->xp_control(x, SVCGET_XDRS, &xs) && xdr_control(xs, XDRREC_CTL_CRYPT_GET, &on) && on)
        d->encrypted_calls++;
    authgsskrzm_get_userinfo_res res;
    memset(&res, 0, sizeof res);
    res.status = 1;
    res.u.session.qop = 2;
    res.u.session.keyid = a.keyid;
    __krzm_svc_sendreply(x, xdr_untyped<authgsskrzm_get_userinfo_res, xdr_authgsskrzm_get_userinfo_res>,
                         &res);
}

} // namespace

std::vector<unsigned char> authd_key(unsigned seed)
{
    std::vector<unsigned char> k(128);
    for (size_t i = 0; i < k.size(); i++)
        k[i] = (unsigned char)(seed * 131 + i * 7);
    return k;
}

authd_standin::authd_standin(authd_script s, const std::string &d, uint16_t want, bool pmap)
    : script(s), dir(d)
{
    current = this;
    set_auth_server_funcs(accept_hook, nullptr, continue_hook, nullptr, daemonkey_hook, insecure_hook,
                          userinfo_hook);
    th_ = std::thread([this, want, pmap] { serve(want, pmap); });
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return ready_; });
}

authd_standin::~authd_standin()
{
    stop_ = 1;
    th_.join();
    // the process's daemon credential goes with the stand-in that acquired it
    gssglue_destroy();
    set_auth_server_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    current = nullptr;
}

void authd_standin::serve(uint16_t want, bool pmap)
{
    SVCXPRT *l = svctcp_create_listener(want);
    bool ok = l != nullptr;
    if (ok) {
        port = l->xp_port;
        ok = svc_register_and_auth(l, AUTHDPROG, AUTHDVERS, dispatch, pmap ? IPPROTO_TCP : 0, pmap ? 1 : 0) ==
             1;
    }
    if (ok && !pmap) {
        // the server's own credential, which every RPCSEC_GSS init needs
        gsskrzmv1_mech_data md;
        memset(&md, 0, sizeof md);
        md.prog = AUTHDPROG;
        md.vers = AUTHDVERS;
        gsskrzmv1_credential *cred = nullptr;
        errinfo *e = get_gss_server_cred(nullptr, &md, &cred);
        ok = e == nullptr;
        err_free(e);
    }
    {
        std::lock_guard<std::mutex> g(m_);
        ready_ok = ok;
        ready_ = true;
    }
    cv_.notify_all();
    if (ok) svctcp_run(&stop_, 20);
    if (pmap && ok) __krzm_svc_unregister(AUTHDPROG, AUTHDVERS);
    svc_release_state(get_rpc_t_varp());
}

} // namespace kptest
