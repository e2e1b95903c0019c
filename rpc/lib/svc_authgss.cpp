/*
** The RPCSEC_GSS server: the per-connection GSS client record, context
** establishment through the gsskrzmv1 acceptor, data-call and reply
** verifiers, the caller's identity and the encrypted record stream.
*/
#include "rpc/lib/svc_authgss.h"

#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "rpc/lib/authgss.h"
#include "rpc/lib/gssglue.h"
#include "rpc/lib/gsskrzmv1_accept.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr_rec.h"
#include "rpc/lib/xdr_untyped.h"

#include <atomic>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace
{

/* Bytes of the buffer the data-call verifier is computed over. */
const unsigned int VERF_BUF = 65489;

// Per-connection state of the GSS server, hung on xp_auth_private while the connection's flavour
// is RPCSEC_GSS. It is born zeroed, by an INIT call or by svcauth_gss_attach_new, and owns ctx,
// mic, apptoken and parms; xprt is a plain back pointer.
struct gss_client {
    uint32_t id;
    // Routes the calls: while 0 they go to establish, once 1 they go to established_call.
    int established;
    uint32_t mech;
    int has_ctx;
    // An absolute time in seconds, not a duration: crypt_needs_refresh compares it with the
    // current time.
    int lifetime;
    uint32_t flags;
    gsskrzmv1_ctx *ctx;
    // Stored by gss_client_set_values and not freed with the record.
    void *value;
    SVCXPRT *xprt;
    // Transaction id of the last accepted data call, which the reply verifier signs.
    uint32_t xid;
    // Signature of the last reply. The verifier handed out points into it, so it has to live until
    // the next signature replaces it or the record goes.
    gsskrzmv1_buffer mic;
    unsigned char *apptoken;
    unsigned int apptoken_len;
    // Set when the client announces an application token. It holds back the identity step until
    // that token has arrived.
    int expect_apptoken;
    authgss_parms parms;
};

std::atomic<uint32_t> next_id;
std::atomic<int> id_seeded;

// The first call seeds the counter from the clock, and the result is the incremented value: a seed
// of 1000 gives 1001, then 1002.
uint32_t new_id(void)
{
    int expected = 0;
    if (id_seeded.compare_exchange_strong(expected, 1)) next_id.store((uint32_t)time(nullptr));
    return next_id.fetch_add(1) + 1;
}

// The name may be written into buf, so buf has to live as long as the result is used.
const char *host_of(SVCXPRT *xprt, char *buf, size_t len)
{
    if (xprt == nullptr) return "unknown host";
    return xprt_to_hostname(xprt, buf, len);
}

// Null when the transport does not know the request. Callers take that as a connection that cannot
// be switched to encryption.
XDR *record_stream(SVCXPRT *xprt)
{
    XDR *x = nullptr;
    if (!xprt->xp_ops->xp_control(xprt, SVCGET_XDRS, &x)) return nullptr;
    return x;
}

// This is the wish noted on the transport. Whether the stream really encrypts is a separate state,
// read with XDRREC_CTL_CRYPT_GET, and the two can differ while a context is being set up.
int encrypt_requested(SVCXPRT *xprt)
{
    int on = 0;
    if (!xprt->xp_ops->xp_control(xprt, SVCGET_ENCRYPT_FLAG, &on)) return 0;
    return on == 1;
}

void set_encrypt_request(SVCXPRT *xprt, int on)
{
    // The transport gets the flag as a pointer, non-null for on and null for off. The variable is
    // static so that the address stays valid after the return.
    static int one = 1;
    xprt->xp_ops->xp_control(xprt, SVCSET_ENCRYPT, on ? &one : nullptr);
}

gss_client *client_of(SVCXPRT *xprt)
{
    // xp_auth_private may hold the record of another flavour, so the flavour has to match before
    // the cast.
    return xprt->xp_auth_flavor == RPCSEC_GSS ? (gss_client *)xprt->xp_auth_private : nullptr;
}

// Also installed as xp_auth_destroy, so it must cope with a null pointer. It does not touch the
// stream; destroy_client does that first where encryption may be on.
void destroy_record(void *data)
{
    gss_client *r = (gss_client *)data;
    if (r == nullptr) return;
    gsskrzmv1_delete_sec_context(&r->ctx);
    gsskrzmv1_release_buffer(&r->mic);
    free(r->apptoken);
    free_authgss_parms(&r->parms);
    // Read before the record is freed, because the connection's fields are reset afterwards.
    SVCXPRT *xprt = r->xprt;
    free(r);
    // The connection is reset only if it still points to this record, so that another record
    // attached to it is left alone.
    if (xprt != nullptr && xprt->xp_auth_private == data) {
        xprt->xp_auth_private = nullptr;
        xprt->xp_auth_destroy = nullptr;
        xprt->xp_auth_flavor = 0;
    }
}

/*
** Destroys the record, switching the stream's encryption off first: the
** stream would otherwise go on with the freed record as its context.
*/
void destroy_client(gss_client *r)
{
    XDR *x = record_stream(r->xprt);
    int on = 0;
    if (x != nullptr && xdr_control(x, XDRREC_CTL_CRYPT_GET, &on) && on)
        xdr_control(x, XDRREC_CTL_CRYPT_OFF, nullptr);
    destroy_record(r);
}

// Adapter between the stream's descriptors and GSS buffers. The output is allocated by the GSS
// layer, and the stream gives it back through crypt_release.
errinfo *crypt_wrap(void *c, const xdrrec_bufdesc *in, xdrrec_bufdesc *out)
{
    gsskrzmv1_buffer i = {(size_t)in->len, in->ptr}, o = {0, nullptr};
    errinfo *e = gsskrzmv1_wrap(((gss_client *)c)->ctx, &i, &o);
    out->ptr = (char *)o.value;
    out->len = (int32_t)o.length;
    return e;
}

errinfo *crypt_unwrap(void *c, const xdrrec_bufdesc *in, xdrrec_bufdesc *out)
{
    gsskrzmv1_buffer i = {(size_t)in->len, in->ptr}, o = {0, nullptr};
    errinfo *e = gsskrzmv1_unwrap(((gss_client *)c)->ctx, &i, &o);
    out->ptr = (char *)o.value;
    out->len = (int32_t)o.length;
    return e;
}

void crypt_release(void *, xdrrec_bufdesc *b)
{
    gsskrzmv1_buffer g = {(size_t)b->len, b->ptr};
    gsskrzmv1_release_buffer(&g);
    // Clearing the descriptor keeps a later release from seeing the freed pointer.
    b->ptr = nullptr;
    b->len = 0;
}

int crypt_needs_refresh(void *c)
{
    // Asks for a refresh 10 seconds before the end: with a lifetime of 1000 it is false at 989 and
    // true from 990 on. The sum is made in 64 bits so it cannot overflow.
    return (int64_t)time(nullptr) + 10 >= (int64_t)((gss_client *)c)->lifetime;
}

/*
** Re-authentication. The record stays attached to the connection without a
** context (it cannot be freed here: the stream still uses it as its
** context); every later call on the connection is refused.
*/
errinfo *crypt_refresh(void *c)
{
    gss_client *r = (gss_client *)c;
    gsskrzmv1_delete_sec_context(&r->ctx);
    r->has_ctx = 0;
    r->established = 0;
    XDR *x = record_stream(r->xprt);
    // The reauthentication message is a single fragment with no bytes.
    xdrrec_bufdesc empty[1] = {{nullptr, 0}};
    if (x == nullptr || !xdr_control(x, XDRREC_CTL_PUT_FRAME, empty)) {
        if (KP_DEBUG_ON(3))
            debugprintf("RPC Authentication: Failed to send raw buffers reauth message - used for GSS-APIs "
                        "encryption\n");
    }
    // The error is returned even when the frame went out: the context is already deleted, so the
    // stream has nothing left to encrypt with.
    return msg_create(
        84838, 23003,
        "Unable to authenticate using RPCSEC_GSS: Failed to send raw reauthentication message.\n");
}

// Control frames need no action here; null reports success to the stream.
errinfo *crypt_ctlframe(void *)
{
    return nullptr;
}

int crypt_on(gss_client *r, XDR *x)
{
    // The record itself is the context the hooks receive, which ties its lifetime to the stream's
    // encryption.
    xdrrec_crypt p = {
        r, crypt_wrap, crypt_unwrap, crypt_release, crypt_needs_refresh, crypt_refresh, crypt_ctlframe};
    return xdr_control(x, XDRREC_CTL_CRYPT_ON, &p);
}

void fill_state(gsskrzmv1_accept_state *st, gss_client *r, struct rpc_msg *msg, int data_call)
{
    // Program, version and procedure stay 0 during context establishment; only a data call fills
    // them in.
    memset(st, 0, sizeof *st);
    st->xprt = r->xprt;
    if (data_call && msg != nullptr) {
        st->prog = (uint32_t)msg->rm_call.cb_prog;
        st->vers = (uint32_t)msg->rm_call.cb_vers;
        st->proc = (uint32_t)msg->rm_call.cb_proc;
    }
    st->ctx = r->ctx;
    st->mech_type = r->mech;
    st->client_id = r->id;
    st->data_call = data_call;
}

/* The identity step: the context's peer into the record's parms. */
enum auth_stat identity_step(gss_client *r, struct svc_req *rqstp, int transfer)
{
    // With transfer set, the host name must come from the credentials or from parms as already
    // filled. Otherwise it comes from the transport, or from this machine when there is no
    // request. Every failure leaves the record in place, so cleaning up is the caller's part.
    authgss_parms *p = &r->parms;
    p->client_id = r->id;
    // The parms can already hold values, for example written through svcauth_gss_fields_of, so the
    // old token copy is freed first.
    free(p->apptoken);
    p->apptoken = nullptr;
    p->apptoken_len = 0;
    // If the allocation fails, pointer and length stay null and 0 together and the step goes on
    // without a token.
    if (r->apptoken_len > 0 && (p->apptoken = (unsigned char *)malloc(r->apptoken_len)) != nullptr) {
        memcpy(p->apptoken, r->apptoken, r->apptoken_len);
        p->apptoken_len = r->apptoken_len;
    }
    char hbuf[256];
    kp_authgen_id id;
    errinfo *e = gsskrzmv1_inquire_context(r->ctx, &id);
    if (e != nullptr) {
        msg_print(84146, 976968, 2, "Unable to extract user information from %s's security context: %s",
                  STX_KIND_HOST, rqstp != nullptr ? host_of(r->xprt, hbuf, sizeof hbuf) : "unknown host",
                  STX_KIND_ERRTEXT, e->text != nullptr ? e->text : "");
        err_free(e);
        return AUTH_REJECTEDCRED;
    }
    // Moves ownership of src into the field and frees the old value. A null src keeps the old
    // value, which is how the defaults set by finish_record survive a context without user or
    // domain.
    auto take = [](char **dst, char *src) {
        if (src == nullptr) return;
        free(*dst);
        *dst = src;
    };
    // The machine principal "host" acts as root. If the strdup fails, id.user is null and take
    // keeps the name already in parms.
    if (id.user != nullptr && strcmp(id.user, "host") == 0) {
        free(id.user);
        id.user = strdup("root");
    }
    take(&p->user, id.user);
    // The string now belongs to parms. Without this reset free_kp_authgen_id would free it a
    // second time; the same holds for the other moved fields below.
    id.user = nullptr;
    take(&p->domain, id.domain);
    id.domain = nullptr;
    // An absent or empty domain type is replaced by the mechanism label.
    if (id.domain_type != nullptr && id.domain_type[0] != '\0') {
        take(&p->domain_type, id.domain_type);
        id.domain_type = nullptr;
    } else {
        take(&p->domain_type, strdup(AUTHGSS_MECH_LABEL));
    }
    take(&p->extra_name, id.extra_name_b);
    id.extra_name_b = nullptr;
    // Groups are replaced as a whole, and only when the context brings some; otherwise the ones in
    // parms stay.
    if (id.group_count > 0) {
        // The old names have to be freed while group_count still holds the old count.
        for (int i = 0; i < p->group_count; i++) {
            if (p->group_names != nullptr) free(p->group_names[i]);
            if (p->group_extra != nullptr) free(p->group_extra[i]);
        }
        free(p->group_names);
        free(p->group_extra);
        p->group_count = id.group_count;
        p->group_names = id.group_names;
        p->group_extra = id.group_extra;
        id.group_names = id.group_extra = nullptr;
        id.group_count = 0;
    }
    // The context's own and its peer's attributes end up in one list.
    if (id.attributes != nullptr) attrlist_merge_or_add(id.attributes, &p->attributes);
    if (id.peer_attributes != nullptr) attrlist_merge_or_add(id.peer_attributes, &p->attributes);
    p->expires = id.expires;
    p->kind = id.kind;
    take(&p->mech, strdup(AUTHGSS_MECH_LABEL));
    char *host = nullptr;
    if (transfer) {
        if (id.host != nullptr && id.host[0] != '\0') {
            host = id.host;
            id.host = nullptr;
        } else if (p->client_host != nullptr) {
            // Fallback to the name already in parms, as a copy, because the take below may free
            // the original.
            host = strdup(p->client_host);
        }
        // Also reached when the copy could not be allocated.
        if (host == nullptr) {
            free_kp_authgen_id(&id);
            msg_print(84148, 0, 2, "Client hostname is missing from security credentials");
            return AUTH_BADCRED;
        }
    } else {
        if (rqstp != nullptr) {
            e = xprt_get_hostname_or_ip(r->xprt, hbuf, sizeof hbuf);
            if (e != nullptr) {
                msg_print(84147, 0, 2, "Unable to lookup hostname from client transport: %s",
                          STX_KIND_ERRTEXT, e->text != nullptr ? e->text : "");
                err_free(e);
                free_kp_authgen_id(&id);
                return AUTH_BADCRED;
            }
        } else if (gethostname(hbuf, sizeof hbuf - 1) != 0) {
            // Without a request there is no peer to look up, so the local machine's name serves,
            // or this fixed name if even that cannot be read.
            strcpy(hbuf, "localhost");
        }
        // gethostname may leave a truncated name without a terminator. It was given 255 of the 256
        // bytes, so the last one is free for it.
        hbuf[sizeof hbuf - 1] = '\0';
        host = strdup(hbuf);
    }
    free_kp_authgen_id(&id);
    // An equal name keeps the string already stored. In the other case take decides, and a null
    // host leaves the old value standing.
    if (p->client_host == nullptr || host == nullptr || strcmp(p->client_host, host) != 0)
        take(&p->client_host, host);
    else
        free(host);
    void (*cb)(void) = get_rpc_p_varp()->svc_auth_callback;
    if (rqstp != nullptr && cb != nullptr) {
        // The callback finds the caller's identity in the request. The copy is shallow: its name
        // strings still belong to the record and must not be freed through the request.
        memcpy(rqstp->rq_clntcred, p, sizeof *p);
        free(p->cb_result);
        // The result is later released with free, so the callback has to return malloc'ed memory
        // or null.
        p->cb_result = ((svcauth_gss_callback_fn)cb)(rqstp);
    }
    if (KP_DEBUG_ON(4))
        debugprintf("%s/%s@%s authenticated using RPCSEC_GSS\n", p->user ? p->user : "",
                    p->client_host ? p->client_host : "", p->domain ? p->domain : "");
    return AUTH_OK;
}

enum auth_stat finish_record(gss_client *r, struct svc_req *rqstp)
{
    // The defaults go in first, so that a context that names no user or domain yields nobody and
    // unknown instead of a stale identity.
    free(r->parms.user);
    free(r->parms.domain);
    r->parms.user = strdup("nobody");
    r->parms.domain = strdup("unknown");
    enum auth_stat s = identity_step(r, rqstp, 0);
    if (s != AUTH_OK) {
        // After a failure the record is gone, and the caller must not touch r again.
        destroy_client(r);
        return s;
    }
    // Set only after the identity is known, because from now on data calls are accepted on this
    // record.
    r->established = 1;
    return AUTH_OK;
}

/* Step 7.11 and the end of procedure 4: switch the stream to encryption when asked. */
enum auth_stat complete(gss_client *r, SVCXPRT *xprt, int named)
{
    char hbuf[256];
    // Any reply of the handshake has already been sent in clear by the caller. Switching earlier
    // would encrypt the token the client still needs to complete its own context.
    if (!encrypt_requested(xprt)) {
        if (KP_DEBUG_ON(9))
            debugprintf(named ? "RPC Authentication: %s channel negotiated for ip: %s\n"
                              : "RPC Authentication: Non-encrypted channel negotiated for ip: %s\n",
                        named ? "Non-encrypted" : host_of(xprt, hbuf, sizeof hbuf),
                        host_of(xprt, hbuf, sizeof hbuf));
        return AUTH_OK;
    }
    XDR *x = record_stream(xprt);
    if (x == nullptr || !crypt_on(r, x)) {
        if (KP_DEBUG_ON(3)) debugprintf("RPC Authentication: Failed to turn on encryption\n");
        // There is no fallback to clear text: a client that asked for encryption and cannot get it
        // loses its context.
        destroy_client(r);
        return AUTH_FAILED;
    }
    if (KP_DEBUG_ON(9))
        debugprintf(named ? "RPC Authentication: %s channel negotiated for ip: %s\n"
                          : "RPC Authentication: Encrypted channel negotiated for ip: %s\n",
                    named ? "Encrypted" : host_of(xprt, hbuf, sizeof hbuf), host_of(xprt, hbuf, sizeof hbuf));
    return AUTH_OK;
}

/* Checks the verifier of a call on an established record. */
bool check_verifier(gss_client *r, struct svc_req *rqstp, struct rpc_msg *msg)
{
    const struct opaque_auth *v = &msg->rm_call.cb_verf;
    if (v->oa_flavor != RPCSEC_GSS) return false;
    // An empty verifier passes only if encryption was requested for the connection; without that
    // the call must carry a signature.
    if (v->oa_length == 0) return encrypt_requested(rqstp->rq_xprt) != 0;
    char *buf = (char *)malloc(VERF_BUF);
    if (buf == nullptr) return false;
    XDR x;
    __krzm_xdrmem_create(&x, buf, VERF_BUF, XDR_ENCODE);
    // The encoder works on a copy, which leaves the caller's message untouched.
    struct rpc_msg h = *msg;
    char hdr[RPC_CALLHDR_SIZE];
    XDR hx;
    __krzm_xdrmem_create(&hx, hdr, sizeof hdr, XDR_ENCODE);
    bool ok = __krzm_xdr_callhdr(&hx, &h);
    xdr_destroy(&hx);
    uint32_t proc = (uint32_t)msg->rm_call.cb_proc;
    struct opaque_auth cred = msg->rm_call.cb_cred;
    // Rebuilds the bytes the signature covers, in this order: the fixed call header, the procedure
    // number, the credential. __krzm_xdr_callhdr does not cover the last two, so they are appended
    // one by one.
    ok = ok && xdr_putbytes(&x, hdr, sizeof hdr) && __krzm_xdr_uint32_t(&x, &proc) &&
         __krzm_xdr_opaque_auth(&x, &cred);
    // The length has to be read before the stream is destroyed. If encoding failed it is 0 and the
    // verification below is skipped.
    gsskrzmv1_buffer m = {ok ? xdr_getpos(&x) : 0u, buf}, t = {v->oa_length, v->oa_base};
    xdr_destroy(&x);
    if (ok) {
        errinfo *e = gsskrzmv1_verify_mic(r->ctx, &m, &t, nullptr, msg->rm_xid);
        if (e != nullptr) {
            char hbuf[256];
            msg_print(84134, 518216, 2, "Unable to verify cryptographic signature from client %s: %s",
                      STX_KIND_HOST, host_of(rqstp->rq_xprt, hbuf, sizeof hbuf), STX_KIND_ERRTEXT,
                      e->text != nullptr ? e->text : "");
            err_free(e);
            ok = false;
        }
    }
    free(buf);
    return ok;
}

// This and the next two functions give the typed XDR routines the void pointer signature that
// xp_getargs and __krzm_svc_sendreply take.
bool_t xdr_init_res(XDR *x, void *p)
{
    return xdr_rpc_gss_init_res(x, (rpc_gss_init_res *)p);
}

bool_t xdr_init_arg(XDR *x, void *p)
{
    return xdr_rpc_gss_init_arg(x, (rpc_gss_init_arg *)p);
}

bool_t xdr_boolean(XDR *x, void *p)
{
    return __krzm_xdr_bool(x, (bool_t *)p);
}

enum auth_stat established_call(gss_client *r, struct svc_req *rqstp, struct rpc_msg *msg, rpc_gss_cred_t *gc,
                                int *no_dispatch)
{
    SVCXPRT *xprt = rqstp->rq_xprt;
    char hbuf[256];
    // A wrong verifier refuses the call but keeps the record, so one bad message does not end the
    // client's context.
    if (!check_verifier(r, rqstp, msg)) {
        msg_print(84138, 25003, 2, "Authentication verifier mismatch for client %s", STX_KIND_HOST,
                  host_of(xprt, hbuf, sizeof hbuf));
        return AUTH_BADVERF;
    }
    switch (gc->gc_proc) {
    case RPCSEC_GSS_DATA: {
        gsskrzmv1_accept_state st;
        fill_state(&st, r, msg, 1);
        if (!gsskrzmv1_is_auth_mode_accepted(&st, r->ctx)) return AUTH_FAILED;
        // Shallow copy, as in the identity step: the strings live as long as the record.
        memcpy(rqstp->rq_clntcred, &r->parms, sizeof r->parms);
        // A GSS flavour with length 0 is the mark svcauth_gss_get_reply_verifier looks for when it
        // builds the real verifier for the reply.
        xprt->xp_verf.oa_flavor = RPCSEC_GSS;
        xprt->xp_verf.oa_base = xprt->xp_verf_area;
        xprt->xp_verf.oa_length = 0;
        r->xid = msg->rm_xid;
        *no_dispatch = 0;
        // The one path that clears no_dispatch, so only data calls reach a service routine; every
        // other one ends as a protocol step.
        return AUTH_OK;
    }
    case 3: { // destroy
        // Fetched ahead of the destruction, after which r can no longer be used.
        XDR *x = record_stream(xprt);
        destroy_client(r);
        set_encrypt_request(xprt, 0);
        int on = 0;
        // destroy_client has already asked the stream to stop encrypting. The state is read again
        // so that a stream that is missing, or cannot be switched off, ends in AUTH_FAILED.
        if (x == nullptr || !xdr_control(x, XDRREC_CTL_CRYPT_GET, &on)) return AUTH_FAILED;
        if (on && !xdr_control(x, XDRREC_CTL_CRYPT_OFF, nullptr)) return AUTH_FAILED;
        return AUTH_OK;
    }
    case RPCSEC_GSS_ENCRYPT: {
        bool_t on = 0;
        if (!xprt->xp_ops->xp_getargs(xprt, xdr_boolean, &on)) {
            msg_print(84139, 25011, 2, "Unable to decode XDR stream from client %s", STX_KIND_HOST,
                      host_of(xprt, hbuf, sizeof hbuf));
            destroy_client(r);
            // An argument that does not decode is a bad credential: auth_stat has no decode status.
            return AUTH_BADCRED;
        }
        XDR *x = record_stream(xprt);
        int cur = 0;
        bool ok = x != nullptr && xdr_control(x, XDRREC_CTL_CRYPT_GET, &cur);
        // The request flag and the stream change together. If the stream is already in the wanted
        // state it is left alone: on = 1 with cur = 1 skips crypt_on, and on = 0 with cur = 0
        // skips the switch-off.
        if (ok && on) {
            set_encrypt_request(xprt, 1);
            ok = cur || crypt_on(r, x);
        } else if (ok) {
            set_encrypt_request(xprt, 0);
            ok = !cur || xdr_control(x, XDRREC_CTL_CRYPT_OFF, nullptr);
        }
        // The flag may already have changed while the stream did not, so the record is dropped
        // rather than kept half switched.
        if (!ok) {
            destroy_client(r);
            return AUTH_FAILED;
        }
        return AUTH_OK;
    }
    default:
        return AUTH_BADCRED;
    }
}

enum auth_stat establish(gss_client *r, struct svc_req *rqstp, struct rpc_msg *msg, rpc_gss_cred_t *gc)
{
    SVCXPRT *xprt = rqstp->rq_xprt;
    char hbuf[256];
    // Until the context stands, only the handshake procedures are allowed; anything else ends the
    // attempt. Nearly every failure in this function destroys the record, so callers must not use
    // r after a status other than AUTH_OK.
    if (gc->gc_proc != RPCSEC_GSS_INIT && gc->gc_proc != RPCSEC_GSS_CONTINUE_INIT &&
        gc->gc_proc != RPCSEC_GSS_APPTOKEN) {
        if (KP_DEBUG_ON(1)) debugprintf("RPC Authentication: Received unacceptable RPCSEC_GSS procedure\n");
        destroy_client(r);
        return AUTH_BADCRED;
    }
    rpc_gss_init_arg arg;
    // Zeroed first, so that __krzm_xdr_free can also release an argument that was decoded only in
    // part.
    memset(&arg, 0, sizeof arg);
    if (!xprt->xp_ops->xp_getargs(xprt, xdr_init_arg, &arg)) {
        __krzm_xdr_free(xdr_init_arg, &arg);
        msg_print(84139, 25011, 2, "Unable to decode XDR stream from client %s", STX_KIND_HOST,
                  host_of(xprt, hbuf, sizeof hbuf));
        destroy_client(r);
        return AUTH_BADCRED;
    }
    enum auth_stat result = AUTH_OK;
    if (gc->gc_proc == RPCSEC_GSS_APPTOKEN) {
        gsskrzmv1_buffer in = {arg.token.len, arg.token.val}, out = {0, nullptr};
        // The token arrives wrapped under the context built by the earlier rounds.
        errinfo *e = gsskrzmv1_unwrap(r->ctx, &in, &out);
        __krzm_xdr_free(xdr_init_arg, &arg);
        if (e != nullptr) {
            msg_print(84140, 714824, 2, "Unable to decrypt %s's application token for authentication: %s",
                      STX_KIND_HOST, host_of(xprt, hbuf, sizeof hbuf), STX_KIND_ERRTEXT,
                      e->text != nullptr ? e->text : "");
            err_free(e);
            destroy_client(r);
            return AUTH_REJECTEDCRED;
        }
        free(r->apptoken);
        // At least one byte is requested, so a null result means a failed allocation and not an
        // empty token. The length is raised only after the copy, which keeps pointer and length
        // consistent.
        r->apptoken = (unsigned char *)malloc(out.length > 0 ? out.length : 1);
        r->apptoken_len = 0;
        if (r->apptoken != nullptr && out.length > 0) {
            memcpy(r->apptoken, out.value, out.length);
            r->apptoken_len = (unsigned int)out.length;
        }
        gsskrzmv1_release_buffer(&out);
        r->expect_apptoken = 0;
        // Runs after the token is stored, because identity_step copies it into parms.
        result = finish_record(r, rqstp);
        if (result != AUTH_OK) return result;
        xprt->xp_verf.oa_flavor = AUTH_NONE;
        xprt->xp_verf.oa_length = 0;
        // The empty reply goes out before complete switches the stream, so the client receives it
        // in clear.
        __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
        if (record_stream(xprt) == nullptr) return AUTH_OK;
        return complete(r, xprt, 1);
    }
    // procedures 1 and 2
    if (r->mech == 0) {
        // The first message has to name the mechanism. Later rounds may leave it out, since the
        // record remembers it.
        if (arg.mech_type == 0) {
            __krzm_xdr_free(xdr_init_arg, &arg);
            destroy_client(r);
            return AUTH_FAILED;
        }
        if (arg.mech_type != RPCSEC_GSS_MECH_GSSKRZMV1) {
            __krzm_xdr_free(xdr_init_arg, &arg);
            destroy_client(r);
            return AUTH_REJECTEDCRED;
        }
        r->mech = RPCSEC_GSS_MECH_GSSKRZMV1;
        if (KP_DEBUG_ON(9)) debugprintf("RPCSEC_GSS negotiated for RPC authentication flavor\n");
    }
    // Both wishes are only ever set here: a later round that leaves them out does not take them
    // back.
    if (arg.apptoken) r->expect_apptoken = 1;
    if (arg.encrypt) set_encrypt_request(xprt, 1);
    // The handle is the record's id, high byte first: 0x01020304 becomes 1, 2, 3, 4.
    unsigned char handle[4] = {(unsigned char)(r->id >> 24), (unsigned char)(r->id >> 16),
                               (unsigned char)(r->id >> 8), (unsigned char)r->id};
    rpc_gss_init_res res;
    memset(&res, 0, sizeof res);
    res.gr_ctx.len = 4;
    // res borrows this local array, and later the output token, so it is never passed to
    // __krzm_xdr_free.
    res.gr_ctx.val = (char *)handle;
    res.gr_win = 1;
    xprt->xp_verf.oa_flavor = AUTH_NONE;
    xprt->xp_verf.oa_length = 0;
    gsskrzmv1_credential *server_cred = nullptr;
    errinfo *e = get_gss_server_cred(nullptr, nullptr, &server_cred);
    if (e != nullptr) {
        msg_print(84141, 714824, 2,
                  "The local server was unable to get its own authentication credentials: %s",
                  STX_KIND_ERRTEXT, e->text != nullptr ? e->text : "");
        err_free(e);
        __krzm_xdr_free(xdr_init_arg, &arg);
        destroy_client(r);
        return AUTH_REJECTEDCRED;
    }
    gsskrzmv1_accept_state st;
    fill_state(&st, r, msg, 0);
    gsskrzmv1_buffer in = {arg.token.len, arg.token.val}, out = {0, nullptr};
    uint32_t major = 0, flags = 0;
    int lifetime = 0;
    // Called once per round. The context is kept in the record between rounds and is null on the
    // first.
    e = gsskrzmv1_accept_sec_context(&r->ctx, &st, server_cred, &in, &out, &lifetime, &major, &flags);
    // Freed only now, because the input buffer points into the argument's token.
    __krzm_xdr_free(xdr_init_arg, &arg);
    // The acceptor has not decided yet. No reply is sent here and the record stays attached, not
    // established.
    if (major == GSSKRZMV1_S_HOOK_PENDING && e == nullptr) return AUTH_OK;
    r->lifetime = lifetime;
    r->flags = flags;
    r->has_ctx = r->ctx != nullptr;
    if (e != nullptr) {
        int sev = ERR_CODE_SEVERITY(e->code);
        // Severities 2 and 3 stay silent unless Debug is above 1: severity 2 prints nothing at
        // Debug 1 and is reported at Debug 2. Other severities are always reported.
        if (!((sev == 2 || sev == 3) && Debug <= 1)) {
            char host[256];
            host_of(xprt, host, 255);
            host[254] = '\0';
            msg_print(77576, e->code, 2, "Unable to authenticate client %s using RPCSEC_GSS: %s\n",
                      STX_KIND_HOST, host, STX_KIND_ERRTEXT, e->text != nullptr ? e->text : "");
        }
        err_free(e);
        gsskrzmv1_release_buffer(&out);
        // An unavailable mechanism leaves the record attached, unlike the other errors, which
        // destroy it.
        if (major == GSSKRZMV1_S_UNAVAILABLE) return AUTH_REJECTEDCRED;
        destroy_client(r);
        return sev == 3 ? RPCSEC_GSS_CREDPROBLEM : AUTH_FAILED;
    }
    // GSS keeps its calling and routine errors in the upper 16 bits, so 0x10000 and above is an
    // error, while the low half carries states such as continue-needed.
    if (major > 0xffff) {
        gsskrzmv1_release_buffer(&out);
        destroy_client(r);
        return AUTH_BADCRED;
    }
    if (major != GSSKRZMV1_S_COMPLETE && major != GSSKRZMV1_S_CONTINUE_NEEDED) {
        gsskrzmv1_release_buffer(&out);
        destroy_client(r);
        return AUTH_FAILED;
    }
    // The identity is settled before the reply, so a client whose identity fails is not sent the
    // final token. With an application token announced, this step waits for the APPTOKEN call.
    if (major == GSSKRZMV1_S_COMPLETE && !r->expect_apptoken) {
        result = finish_record(r, rqstp);
        if (result != AUTH_OK) {
            gsskrzmv1_release_buffer(&out);
            return result;
        }
    }
    // A one-way context gets no reply, so a token or a non-zero status would have no way to reach
    // the client and ends the attempt.
    if (!(flags & GSSKRZMV1_F_ONEWAY)) {
        res.gr_major = major;
        res.gr_token.len = (unsigned int)out.length;
        res.gr_token.val = (char *)out.value;
        __krzm_svc_sendreply(xprt, xdr_init_res, &res);
    } else if (out.length > 0 || major != 0) {
        if (KP_DEBUG_ON(1))
            debugprintf("In non-blocking mode.  We should not have a token to send back to the client\n");
        gsskrzmv1_release_buffer(&out);
        destroy_client(r);
        return AUTH_FAILED;
    }
    // res pointed into this buffer, so it may be released only after the reply was sent.
    gsskrzmv1_release_buffer(&out);
    // Encryption starts only when the context is complete, no token is awaited and the transport
    // has a record stream.
    if (major != GSSKRZMV1_S_COMPLETE || r->expect_apptoken || record_stream(xprt) == nullptr) return AUTH_OK;
    return complete(r, xprt, 0);
}

} // namespace

// Decodes the credential, finds or creates the connection's record and hands the call to
// established_call or establish. no_dispatch starts at 1, so all exits count as a protocol step
// unless a data call clears it.
enum auth_stat _svcauth_gss(struct svc_req *rqstp, struct rpc_msg *msg, int *no_dispatch)
{
    SVCXPRT *xprt = rqstp->rq_xprt;
    record_stream(xprt);
    *no_dispatch = 1;
    char hbuf[256];
    rpc_gss_cred_t gc;
    memset(&gc, 0, sizeof gc);
    XDR x;
    __krzm_xdrmem_create(&x, msg->rm_call.cb_cred.oa_base, msg->rm_call.cb_cred.oa_length, XDR_DECODE);
    bool_t ok = xdr_rpc_gss_cred_t(&x, &gc);
    xdr_destroy(&x);
    // Every exit from here on goes through this, so that the decoded handle is freed. gc was
    // zeroed before, which makes that valid after a failed decode too.
    auto done = [&](enum auth_stat s) {
        __krzm_xdr_free(xdr_untyped<rpc_gss_cred_t, xdr_rpc_gss_cred_t>, &gc);
        return s;
    };
    if (!ok) {
        msg_print(84135, 976968, 2, "Unable to decode XDR stream from host %s", STX_KIND_HOST,
                  host_of(xprt, hbuf, sizeof hbuf));
        return done(AUTH_BADCRED);
    }
    if (gc.gc_v != 1) {
        msg_print(84136, 0, 2,
                  "Client %s attempted to authenticate using an unsupported RPCSEC_GSS credential version",
                  STX_KIND_HOST, host_of(xprt, hbuf, sizeof hbuf));
        return done(AUTH_REJECTEDCRED);
    }
    gss_client *r = nullptr;
    if (gc.gc_proc == RPCSEC_GSS_INIT) {
        // An INIT replaces the record of another flavour, released by that flavour's own function.
        // A GSS record is not replaced: it makes the INIT fail just below.
        if (xprt->xp_auth_private != nullptr && xprt->xp_auth_flavor != RPCSEC_GSS) {
            if (xprt->xp_auth_destroy != nullptr) xprt->xp_auth_destroy(xprt->xp_auth_private);
            xprt->xp_auth_private = nullptr;
            xprt->xp_auth_destroy = nullptr;
            xprt->xp_auth_flavor = 0;
        }
        if (client_of(xprt) != nullptr) {
            if (KP_DEBUG_ON(1))
                debugprintf("Already in authentication process for RPCSEC_GSS: %s/%d.\n",
                            host_of(xprt, hbuf, sizeof hbuf), (int)kp_inet_getport(&xprt->xp_raddr));
            return done(AUTH_FAILED);
        }
        r = (gss_client *)calloc(1, sizeof *r);
        if (r == nullptr) {
            msg_print(84137, 0, 2, "Unable to create GSS client data for host %s: %s", STX_KIND_HOST,
                      host_of(xprt, hbuf, sizeof hbuf), STX_KIND_ERRTEXT, strerror(ENOMEM));
            return done(AUTH_FAILED);
        }
        r->id = new_id();
        r->xprt = xprt;
        // From here on the connection owns the record, and its teardown can release it through
        // xp_auth_destroy.
        xprt->xp_auth_private = r;
        xprt->xp_auth_destroy = destroy_record;
        xprt->xp_auth_flavor = RPCSEC_GSS;
    } else {
        r = client_of(xprt);
        if (r == nullptr) {
            if (KP_DEBUG_ON(1)) debugprintf("Could not find the gss_client structure\n");
            return done(AUTH_BADCRED);
        }
        // The record is found through the connection, which holds one at a time; the handle may be
        // empty or four bytes long.
        if (gc.gc_ctx.len != 0 && gc.gc_ctx.len != 4) {
            if (KP_DEBUG_ON(1)) debugprintf("Incorrect RPCSEC_GSS credential handle len\n");
            return done(AUTH_BADCRED);
        }
    }
    if (r->established) return done(established_call(r, rqstp, msg, &gc, no_dispatch));
    return done(establish(r, rqstp, msg, &gc));
}

// Returns 1 with out filled, or 0 if the reply needs no GSS verifier or none can be made. It
// relies on the empty GSS verifier and the xid left by the RPCSEC_GSS_DATA case.
int svcauth_gss_get_reply_verifier(struct opaque_auth *out, SVCXPRT *xprt)
{
    gss_client *r = client_of(xprt);
    if (xprt->xp_verf.oa_flavor != RPCSEC_GSS || xprt->xp_verf.oa_length != 0 || r == nullptr ||
        r->ctx == nullptr)
        return 0;
    out->oa_flavor = RPCSEC_GSS;
    out->oa_base = xprt->xp_verf_area;
    out->oa_length = 0;
    // On a connection with encryption requested the verifier stays empty and no signature is
    // computed.
    if (encrypt_requested(xprt)) return 1;
    // The signed text is the call's xid, high byte first: 0x0A0B0C0D gives the bytes 0A 0B 0C 0D.
    unsigned char seq[4] = {(unsigned char)(r->xid >> 24), (unsigned char)(r->xid >> 16),
                            (unsigned char)(r->xid >> 8), (unsigned char)r->xid};
    gsskrzmv1_buffer m = {4, seq}, mic = {0, nullptr};
    errinfo *e = gsskrzmv1_get_mic(r->ctx, r->xid, &m, &mic);
    if (e != nullptr) {
        err_free(e);
        return 0;
    }
    // The old signature goes only after the new one exists. The record keeps the new one, since
    // out merely points into it.
    gsskrzmv1_release_buffer(&r->mic);
    r->mic = mic;
    out->oa_base = (char *)mic.value;
    out->oa_length = (unsigned int)mic.length;
    return 1;
}

// Frees what the structure holds, not the structure itself, which may be embedded in a record.
void free_authgss_parms(authgss_parms *p)
{
    if (p == nullptr) return;
    free(p->user);
    free(p->domain);
    free(p->domain_type);
    free(p->client_host);
    free(p->extra_name);
    free(p->mech);
    for (int i = 0; i < p->group_count; i++) {
        if (p->group_names != nullptr) free(p->group_names[i]);
        if (p->group_extra != nullptr) free(p->group_extra[i]);
    }
    free(p->group_names);
    free(p->group_extra);
    attrlist_free(p->attributes);
    free(p->cb_result);
    free(p->apptoken);
    // Zeroing makes a second call harmless and leaves group_count in step with the arrays.
    memset(p, 0, sizeof *p);
}

// Deep copy that shares nothing with p. c is overwritten without being freed, so it must not own
// anything on entry. The callback's result is not carried over: cb_result is null in the copy.
int dup_authgss_parms(const authgss_parms *p, authgss_parms *c)
{
    memset(c, 0, sizeof *c);
    c->client_id = p->client_id;
    c->kind = p->kind;
    c->expires = p->expires;
    bool ok = true;
    auto dup = [&](char **dst, const char *src) {
        // A null source is no failure and leaves the field null. After the first failed strdup, ok
        // stays false and the remaining copies are skipped.
        if (src != nullptr && ok) ok = (*dst = strdup(src)) != nullptr;
    };
    dup(&c->user, p->user);
    dup(&c->domain, p->domain);
    dup(&c->domain_type, p->domain_type);
    dup(&c->client_host, p->client_host);
    dup(&c->extra_name, p->extra_name);
    dup(&c->mech, p->mech);
    if (ok && p->group_count > 0) {
        c->group_names = (char **)calloc((size_t)p->group_count, sizeof(char *));
        c->group_extra = (char **)calloc((size_t)p->group_count, sizeof(char *));
        ok = c->group_names != nullptr && c->group_extra != nullptr;
        // Set before the names are copied, so that free_authgss_parms finds those already made if
        // a later one fails; calloc left the others null.
        if (ok) c->group_count = p->group_count;
        for (int i = 0; ok && i < p->group_count; i++) {
            // Either source array may be missing; its entries are then null in the copy.
            dup(&c->group_names[i], p->group_names != nullptr ? p->group_names[i] : nullptr);
            dup(&c->group_extra[i], p->group_extra != nullptr ? p->group_extra[i] : nullptr);
        }
    }
    if (ok && p->attributes != nullptr) ok = (c->attributes = attrlist_dup(p->attributes)) != nullptr;
    if (ok && p->apptoken_len > 0) {
        ok = (c->apptoken = (unsigned char *)malloc(p->apptoken_len)) != nullptr;
        if (ok) {
            memcpy(c->apptoken, p->apptoken, p->apptoken_len);
            c->apptoken_len = p->apptoken_len;
        }
    }
    if (!ok) free_authgss_parms(c);
    return ok ? 1 : 0;
}

/* ---- the connection hand-over's access to the record ---- */

int svcauth_gss_fields_of(SVCXPRT *xprt, svcauth_gss_fields *f)
{
    gss_client *r = xprt != nullptr ? client_of(xprt) : nullptr;
    if (r == nullptr || f == nullptr) return 0;
    // The pointers lead into the record itself: writing through them changes it, and they are
    // valid only until it is destroyed.
    f->mech = &r->mech;
    f->client_id = &r->id;
    f->ctx = &r->ctx;
    f->flags = &r->flags;
    f->apptoken = &r->apptoken;
    f->apptoken_len = &r->apptoken_len;
    f->parms = &r->parms;
    return 1;
}

int svcauth_gss_attach_new(SVCXPRT *xprt)
{
    if (xprt == nullptr) return 0;
    // Whatever record the connection had is released by its own function. The fields are cleared
    // afterwards in any case, so a failed calloc leaves a connection without authentication state.
    if (xprt->xp_auth_private != nullptr && xprt->xp_auth_destroy != nullptr)
        xprt->xp_auth_destroy(xprt->xp_auth_private);
    xprt->xp_auth_private = nullptr;
    xprt->xp_auth_destroy = nullptr;
    xprt->xp_auth_flavor = 0;
    gss_client *r = (gss_client *)calloc(1, sizeof *r);
    if (r == nullptr) return 0;
    // The new record has no context, no id and is not established. The hand-over fills it through
    // svcauth_gss_fields_of, then svcauth_gss_transfer_identity completes it.
    r->xprt = xprt;
    xprt->xp_auth_private = r;
    xprt->xp_auth_destroy = destroy_record;
    xprt->xp_auth_flavor = RPCSEC_GSS;
    return 1;
}

errinfo *svcauth_gss_transfer_identity(SVCXPRT *xprt)
{
    gss_client *r = xprt != nullptr ? client_of(xprt) : nullptr;
    // The context must already be in place, since both lifetime and identity are read from it.
    if (r == nullptr || r->ctx == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    r->has_ctx = 1;
    r->established = 1;
    int lifetime = 0;
    errinfo *e = gsskrzmv1_context_time(r->ctx, &lifetime);
    if (e != nullptr) {
        char hbuf[256];
        msg_print(84145, 780360, 2, "Unable to read credential expiration for client %s: %s", STX_KIND_HOST,
                  host_of(xprt, hbuf, sizeof hbuf), STX_KIND_ERRTEXT, e->text != nullptr ? e->text : "");
        return e;
    }
    r->lifetime = lifetime;
    // There is no request in a hand-over, so the server callback is not run and the host name must
    // come from the credentials or from parms.
    enum auth_stat s = identity_step(r, nullptr, 1);
    if (s != AUTH_OK) return err_set(ERR_TYPE_RPC, (int)s);
    return nullptr;
}

void svcauth_gss_detach(SVCXPRT *xprt)
{
    gss_client *r = xprt != nullptr ? client_of(xprt) : nullptr;
    // Goes through destroy_client so that the stream stops encrypting before its context is freed.
    if (r != nullptr) destroy_client(r);
}

errinfo *svcauth_gss_context_of(SVCXPRT *xprt, gsskrzmv1_ctx **out)
{
    if (out == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *out = nullptr;
    gss_client *r = xprt != nullptr ? client_of(xprt) : nullptr;
    if (r == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *out = r->ctx;
    return nullptr;
}

// Hands a context to the connection's record, which owns it from then on, so the caller must not
// delete it. established is not touched: this alone does not open the connection for data calls.
errinfo *gss_client_set_values(SVCXPRT *xprt, gsskrzmv1_ctx *ctx, int lifetime, void *value, uint32_t flags)
{
    gss_client *r = xprt != nullptr ? client_of(xprt) : nullptr;
    if (r == nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("An unexpected error occured in file: %s, line: %d, message = \"%s\"\n", __FILE__,
                        __LINE__, "Could not find transport RPCSEC_GSS data\n");
        return err_set(ERR_TYPE_SYSTEM, EINVAL);
    }
    /* the record owns its context: one it replaces is deleted, not leaked */
    if (r->ctx != nullptr && r->ctx != ctx) gsskrzmv1_delete_sec_context(&r->ctx);
    r->ctx = ctx;
    if (ctx != nullptr) r->has_ctx = 1;
    r->lifetime = lifetime;
    r->flags = flags;
    r->value = value;
    return nullptr;
}
