// The authentication service stand-in: see authsvc.h.
#include "tests/bxr/lib/support/authsvc.h"

#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"

#include <arpa/inet.h>
#include <map>
#include <string.h>

namespace kptest
{

namespace
{
// Runs an RPC service on its own thread and answers each call from a per-procedure queue of
// scripted steps. The constructor enters the object in the registry, starts serve() and waits for
// its port; RPC calls then arrive at the static dispatch(), which finds the object again by
// program and version. dispatch() answers the authentication procedures itself and hands the RAP
// ones to serve_rap(), which works on the single stored resource. Script queues and call records
// are shared between the test's threads and the serving thread under mutex_, while registry_mutex
// guards just the map. A client thread has to call route() before its calls can reach the port.
std::mutex registry_mutex;
std::map<uint64_t, auth_standin *> registry; // (program << 32 | version) -> stand-in

// The program fills the high 32 bits and the version the low 32, so two pairs cannot collide; the
// parameters are 64 bits wide because shifting a 32-bit program by 32 would be undefined.
uint64_t key_of(uint64_t prog, uint64_t vers)
{
    return prog << 32 | vers;
}

std::string text(const char *s)
{
    return s ? s : "";
}
} // namespace

auth_standin::auth_standin(uint32_t prog, uint32_t vers) : prog_(prog), vers_(vers)
{
    {
        std::lock_guard<std::mutex> g(registry_mutex);
        registry[key_of(prog, vers)] = this;
    }
    thread_ = std::thread([this] { serve(); });
    std::unique_lock<std::mutex> g(mutex_);
    // Waits on the flag rather than the bare signal, so a thread that became ready before this
    // point is not missed. Afterwards port() can be read without the lock.
    ready_.wait(g, [this] { return started_; });
}

auth_standin::~auth_standin()
{
    stop_ = 1;
    // The join comes before anything is torn down: until the serving thread ends, dispatch() may
    // still use the registry entry and the stored attributes.
    thread_.join();
    attrlist_free(stored.res_attrs);
    std::lock_guard<std::mutex> g(registry_mutex);
    registry.erase(key_of(prog_, vers_));
}

void auth_standin::serve()
{
    SVCXPRT *listener = svctcp_create_listener(0);
    bool ok = listener != nullptr && svc_register_and_auth(listener, prog_, vers_, dispatch, 0, 0);
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Port 0 marks a failed start. started_ is set in that case too, or the constructor would
        // wait forever.
        port_ = ok ? listener->xp_port : 0;
        started_ = true;
    }
    ready_.notify_all();
    if (ok) svctcp_run(&stop_, 50);
    __krzm_svc_unregister(prog_, vers_);
    // The thread's RPC state goes with the thread; the process key stays for the others.
    svc_release_state(get_rpc_t_varp());
}

void auth_standin::route() const
{
    populate_pmaps(prog_, vers_, 6, port_, 0);
}

// Replaces whatever steps are still queued for the procedure instead of adding to them. Procedure
// 124 lands in steps_[4] and 101 in rap_steps_[0]; anything outside the RAP range has to lie
// within 120 to 127, the eight slots of steps_.
void auth_standin::script(uint32_t proc, std::vector<auth_step> steps)
{
    std::lock_guard<std::mutex> g(mutex_);
    if (proc >= RAPPROC_GETIDS && proc <= RAPPROC_APPEND)
        rap_steps_[proc - RAPPROC_GETIDS].assign(steps.begin(), steps.end());
    else
        steps_[proc - 120].assign(steps.begin(), steps.end());
}

// Returns a copy taken under the lock, so the caller can walk it while the serving thread goes on
// appending.
std::vector<auth_seen> auth_standin::seen()
{
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
}

std::string auth_standin::make_cred(const std::string &issuer, cred_form form)
{
    // 16 bytes of header (checksum at 12), then the issuer as an XDR string, then a body.
    std::string c(16, '\0');
    c[0] = 'K';
    // XDR lengths are big-endian, hence htonl.
    uint32_t n = htonl((uint32_t)issuer.size());
    c.append(reinterpret_cast<const char *>(&n), 4);
    c += issuer;
    // XDR pads strings to a multiple of 4: a 5-byte issuer gets 3 zero bytes, and the outer % 4
    // turns the 4 computed for an 8-byte one into 0. With "authhost" the whole credential is 16 +
    // 4 + 8 + 0 + 15 = 43 bytes.
    c.append((4 - issuer.size() % 4) % 4, '\0');
    c += "credential body";
    // The checksum is set once all the bytes are in place. CRED_WRONG_SUM then flips a bit of the
    // last byte so the sum no longer matches, and CRED_ZERO_SUM leaves the field at its initial
    // zeros.
    if (form != CRED_ZERO_SUM) krzm_ocred_checksum_set(&c[0], (unsigned int)c.size());
    if (form == CRED_WRONG_SUM) c[c.size() - 1] ^= 1;
    return c;
}

void auth_standin::dispatch(struct svc_req *rq, SVCXPRT *xprt)
{
    auth_standin *self;
    {
        std::lock_guard<std::mutex> g(registry_mutex);
        self = registry[key_of(rq->rq_prog, rq->rq_vers)];
    }
    uint32_t proc = (uint32_t)rq->rq_proc;
    if (proc == 0) {
        __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
        return;
    }
    // The hook runs without mutex_ held. A call it answers is not added to the records and uses up
    // no scripted step.
    if (self->proc_hook && self->proc_hook(proc, xprt)) return;
    if (proc >= RAPPROC_GETIDS && proc <= RAPPROC_APPEND) {
        self->serve_rap(proc, xprt);
        return;
    }
    if (proc < KRZM_GETNONCE || proc > KRZM_SHOULD_ENCRYPT || (proc == KRZM_AUTH && self->no_auth)) {
        // A refused authentication is still recorded, with empty fields, so a test can see that
        // the client tried it.
        if (proc == KRZM_AUTH) {
            std::lock_guard<std::mutex> g(self->mutex_);
            self->seen_.push_back(auth_seen{proc, "", "", "", "", "", "", {}});
        }
        __krzm_svcerr_noproc(xprt);
        return;
    }
    auth_seen s{proc, "", "", "", "", "", "", {}};
    KRZM_AUTH_args aa;
    KRZM_REAUTH_args ra;
    // The XDR decoders allocate whatever a null pointer stands for, and xp_freeargs walks the same
    // pointers after a failed decode, so both structures must start zeroed.
    memset(&aa, 0, sizeof aa);
    memset(&ra, 0, sizeof ra);
    if (proc == KRZM_AUTH || proc == KRZM_PARMS) {
        if (!xprt->xp_ops->xp_getargs(xprt, xdr_untyped<KRZM_AUTH_args, xdr_KRZM_AUTH_args>, &aa)) {
            xprt->xp_ops->xp_freeargs(xprt, xdr_untyped<KRZM_AUTH_args, xdr_KRZM_AUTH_args>, &aa);
            __krzm_svcerr_decode(xprt);
            return;
        }
        s.service = text(aa.service);
        if (aa.parms) {
            s.user = text(aa.parms->user);
            s.auth_server = text(attrlist_getvalue(aa.parms->attrs, "auth server"));
            s.hostname = text(attrlist_getvalue(aa.parms->attrs, "hostname"));
            // The second identity in the chain, when there is one, supplies imp_user; identities
            // after it are not recorded.
            if (aa.parms->next) s.imp_user = text(aa.parms->next->user);
            for (attr *a = aa.parms->attrs; a != nullptr; a = a->next)
                s.attrs[a->name] = a->values != nullptr ? a->values->text : "";
        }
    } else if (proc == KRZM_REAUTH) {
        if (!xprt->xp_ops->xp_getargs(xprt, xdr_untyped<KRZM_REAUTH_args, xdr_KRZM_REAUTH_args>, &ra)) {
            xprt->xp_ops->xp_freeargs(xprt, xdr_untyped<KRZM_REAUTH_args, xdr_KRZM_REAUTH_args>, &ra);
            __krzm_svcerr_decode(xprt);
            return;
        }
        // Assigned by length because a credential is binary and contains zero bytes.
        if (ra.cred) s.cred.assign(ra.cred->val, ra.cred->len);
    }
    auth_step step;
    std::string issuer;
    char nonce[8];
    {
        std::lock_guard<std::mutex> g(self->mutex_);
        // Recorded before the reply is sent, so a client that has its answer will find the call in
        // seen(). An empty queue leaves step at its defaults, status 0 and code 0.
        self->seen_.push_back(s);
        auto &q = self->steps_[proc - 120];
        if (!q.empty()) {
            step = q.front();
            q.pop_front();
        }
        issuer = self->issuer;
        memcpy(nonce, self->nonce, 8);
    }
    // A negative status sends nothing, but the decoded arguments are still released below.
    if (step.status >= 0) {
        errinfo err;
        memset(&err, 0, sizeof err);
        err.code = step.code;
        std::string etext = "stand-in error " + std::to_string(step.code);
        // err and oc only borrow the buffers of etext and cred, which therefore have to outlive
        // the send.
        err.text = const_cast<char *>(etext.c_str());
        std::string cred = make_cred(issuer, step.form);
        krzm_encode_ocred(&cred[0], (unsigned int)cred.size(), nullptr);
        krzmauth_ocred oc = {(uint32_t)cred.size(), &cred[0]};
        krzmsvc_parms svc = {const_cast<char *>("svchost"), 390103, 2, const_cast<char *>("bxrstat"),
                             nullptr};
        krzmsvc_parms moved = {const_cast<char *>(step.moved_host.c_str()), step.moved_prog, step.moved_vers,
                               nullptr, nullptr};
        if (proc == KRZM_AUTH || proc == KRZM_REAUTH) {
            krzmauth_reply r;
            memset(&r, 0, sizeof r);
            r.status = step.status;
            r.err = err;
            r.cred = &oc;
            r.svc = &svc;
            r.moved = moved;
            __krzm_svc_sendreply(xprt, xdr_untyped<krzmauth_reply, xdr_krzmauth_reply>, &r);
        } else if (proc == KRZM_PARMS) {
            krzmparms_reply r;
            memset(&r, 0, sizeof r);
            r.status = step.status;
            r.err = err;
            // A shallow copy of the client's first identity, sent back with its attributes swapped
            // for a fresh list. The client's own list still hangs on aa and is released with it,
            // so extra is freed separately.
            if (aa.parms) r.parms = *aa.parms;
            r.parms.next = nullptr;
            attrlist extra = attrlist_build("privileges", "monitor", nullptr, nullptr);
            attrlist keep = r.parms.attrs;
            r.parms.attrs = extra;
            r.moved = moved;
            __krzm_svc_sendreply(xprt, xdr_untyped<krzmparms_reply, xdr_krzmparms_reply>, &r);
            r.parms.attrs = keep;
            attrlist_free(extra);
        } else if (proc == KRZM_GETNONCE) {
            krzmnonce_reply r;
            memset(&r, 0, sizeof r);
            r.status = step.status;
            r.err = err;
            memcpy(r.nonce, nonce, 8);
            __krzm_svc_sendreply(xprt, xdr_untyped<krzmnonce_reply, xdr_krzmnonce_reply>, &r);
        } else {
            // For the remaining procedures the step's code carries the answer: nonzero means yes,
            // and an unscripted call gets no.
            bool_t yes = step.code != 0;
            __krzm_svc_sendreply(xprt, xdr_untyped<bool_t, __krzm_xdr_bool>, &yes);
        }
    }
    if (proc == KRZM_AUTH || proc == KRZM_PARMS)
        xprt->xp_ops->xp_freeargs(xprt, xdr_untyped<KRZM_AUTH_args, xdr_KRZM_AUTH_args>, &aa);
    else if (proc == KRZM_REAUTH)
        xprt->xp_ops->xp_freeargs(xprt, xdr_untyped<KRZM_REAUTH_args, xdr_KRZM_REAUTH_args>, &ra);
}

void auth_standin::serve_rap(uint32_t proc, SVCXPRT *xprt)
{
    if (proc == RAPPROC_APPEND && no_append) {
        std::lock_guard<std::mutex> g(mutex_);
        rap_calls.push_back(proc);
        __krzm_svcerr_noproc(xprt);
        return;
    }
    // One zeroed buffer serves all the argument layouts. GETIDS and RETRIEVE have their own
    // decoders; the other four procedures share the update layout and are read through res.
    union {
        RAPPROC_GETIDS_args g;
        RAPPROC_RETRIEVE_args r;
        RAPPROC_RES_args res;
    } args;
    memset(&args, 0, sizeof args);
    xdrproc_t argproc = proc == RAPPROC_GETIDS ? xdr_untyped<RAPPROC_GETIDS_args, xdr_RAPPROC_GETIDS_args>
                        : proc == RAPPROC_RETRIEVE
                            ? xdr_untyped<RAPPROC_RETRIEVE_args, xdr_RAPPROC_RETRIEVE_args>
                            : xdr_untyped<RAPPROC_UPDATE_args, xdr_RAPPROC_UPDATE_args>;
    if (!xprt->xp_ops->xp_getargs(xprt, argproc, &args)) {
        xprt->xp_ops->xp_freeargs(xprt, argproc, &args);
        __krzm_svcerr_decode(xprt);
        return;
    }
    // Called without mutex_ held. Returning true leaves the script queue untouched; returning
    // false falls through to the scripted answer, where the call is recorded.
    if (rap_hook && rap_hook(proc, &args, xprt)) {
        std::lock_guard<std::mutex> g(mutex_);
        rap_calls.push_back(proc);
        xprt->xp_ops->xp_freeargs(xprt, argproc, &args);
        return;
    }
    auth_step step;
    {
        std::lock_guard<std::mutex> g(mutex_);
        rap_calls.push_back(proc);
        auto &q = rap_steps_[proc - RAPPROC_GETIDS];
        if (!q.empty()) {
            step = q.front();
            q.pop_front();
        }
    }
    errinfo err;
    memset(&err, 0, sizeof err);
    err.code = step.code;
    std::string etext = "stand-in RAP error " + std::to_string(step.code);
    err.text = const_cast<char *>(etext.c_str());
    // Status 2 alone leaves the stored resource unchanged, so a scripted warning (status 1) both
    // applies the change and reports its code.
    bool ok = step.status != 2;
    if (ok && (proc == RAPPROC_CREATE || proc == RAPPROC_UPDATE)) {
        attrlist_free(stored.res_attrs);
        // Duplicated because the decoded list is released with the arguments at the end, while
        // stored must keep its own.
        stored.res_attrs = attrlist_dup(args.res.res->res_attrs);
        if (proc == RAPPROC_CREATE) memset(stored.res_id.rid_bytes, 0x5a, RESID_LEN);
        stored.res_id.rid_seq++;
    }
    if (ok && proc == RAPPROC_APPEND) attrlist_merge_or_add(args.res.res->res_attrs, &stored.res_attrs);
    if (ok && proc == RAPPROC_APPEND) stored.res_id.rid_seq++;
    switch (proc) {
    case RAPPROC_GETIDS: {
        getids_reply r;
        memset(&r, 0, sizeof r);
        r.status = step.status, r.err = err, r.time = 1234;
        residlist one;
        memset(&one, 0, sizeof one);
        // Exactly one id is listed, even before anything was created; the zeroed link ends the
        // list.
        one.ril_id = stored.res_id;
        r.ids = &one;
        __krzm_svc_sendreply(xprt, xdr_untyped<getids_reply, xdr_getids_reply>, &r);
        break;
    }
    case RAPPROC_RETRIEVE: {
        retrieve_reply r;
        memset(&r, 0, sizeof r);
        r.status = step.status, r.err = err;
        reslist one;
        memset(&one, 0, sizeof one);
        // Lent from stored for the length of the send, so nothing in this reply is freed.
        one.rl_attrs = stored.res_attrs;
        one.rl_id = stored.res_id;
        r.list = &one;
        __krzm_svc_sendreply(xprt, xdr_untyped<retrieve_reply, xdr_retrieve_reply>, &r);
        break;
    }
    case RAPPROC_CREATE: {
        create_reply r;
        memset(&r, 0, sizeof r);
        r.status = step.status, r.err = err, r.res = stored;
        __krzm_svc_sendreply(xprt, xdr_untyped<create_reply, xdr_create_reply>, &r);
        break;
    }
    // Only answers: the stored resource stays and can still be retrieved.
    case RAPPROC_DELETE: {
        delete_reply r;
        memset(&r, 0, sizeof r);
        r.status = step.status, r.err = err;
        __krzm_svc_sendreply(xprt, xdr_untyped<delete_reply, xdr_delete_reply>, &r);
        break;
    }
    // Update and append both return the id after its sequence was raised.
    default: {
        update_reply r;
        memset(&r, 0, sizeof r);
        r.status = step.status, r.err = err, r.id = stored.res_id;
        __krzm_svc_sendreply(xprt, xdr_untyped<update_reply, xdr_update_reply>, &r);
        break;
    }
    }
    xprt->xp_ops->xp_freeargs(xprt, argproc, &args);
}

} // namespace kptest
