// RPCSEC_GSS calls as a peer sends them to a server of this runtime: the
// input is a flag byte (bit 0: the server accepts insecure mode) and then
// call records, each behind a two-byte length, that one in-memory
// connection receives one after another. The server holds its daemon
// credential and a user-info hook that knows the fixed session key, so init
// arguments, accept tokens with their proofs, application tokens and signed
// data calls are all read. Every call gets at most one reply and nothing is
// left behind.
#include "fuzz/fuzzinput.h"
#include "fuzz/gsskey.h"
#include "rpc/lib/gssglue.h"
#include "rpc/lib/gsskrzmv1_accept.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/svc_auth.h"
#include "tests/rpc/support/svc_mem.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>

namespace
{

bool insecure_ok;

errinfo *userinfo(gsskrzmv1_accept_state *, uint64_t keyid, gsskrzmv1_session_data *out)
{
    gsskrzmv1_ctx *c = kpfuzz::fixed_ctx(2);
    if (keyid != c->keyid) {
        gsskrzmv1_delete_sec_context(&c);
        return err_set(ERR_TYPE_SYSTEM, ENOENT);
    }
    out->qop = 2;
    out->keyid = keyid;
    out->key.val = (char *)c->key;
    out->key.len = (unsigned int)c->keylen;
    c->key = nullptr;
    c->keylen = 0;
    gsskrzmv1_delete_sec_context(&c);
    return nullptr;
}

errinfo *daemonkey(const gsskrzmv1_daemon_identity *, uint64_t *keyid, gsskrzmv1_buffer *key, uint32_t *qop,
                   gsskrzmv1_internal_name **name)
{
    gsskrzmv1_ctx *c = kpfuzz::fixed_ctx(2);
    *keyid = 5;
    key->value = c->key;
    key->length = c->keylen;
    c->key = nullptr;
    c->keylen = 0;
    gsskrzmv1_delete_sec_context(&c);
    *qop = 2;
    *name = nullptr;
    return nullptr;
}

int insecure(gsskrzmv1_accept_state *, gsskrzmv1_ctx *)
{
    return insecure_ok;
}

void service(struct svc_req *rq, SVCXPRT *xprt)
{
    if (rq->rq_proc == 0)
        __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
    else
        __krzm_svcerr_noproc(xprt);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int named = (kptest::name_v6_loopback(), 1);
    (void)named;
    set_auth_server_funcs(nullptr, nullptr, nullptr, nullptr, daemonkey, insecure, userinfo);
    kpfuzz::input in(data, size);
    insecure_ok = (in.byte() & 1) != 0;
    {
        kptest::mem_xprt m;
        m.x.xp_raddr.sin.sin_family = AF_INET;
        m.x.xp_raddr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        kpfuzz::check(__krzm_xprt_register(&m.x) == 1, "the transport is registered");
        svc_register_and_auth(&m.x, 0x20050001, 2, service, 0, 0);
        gsskrzmv1_mech_data md;
        memset(&md, 0, sizeof md);
        gsskrzmv1_credential *cred = nullptr;
        kpfuzz::check(get_gss_server_cred(nullptr, &md, &cred) == nullptr, "the server has its credential");
        static char bodies[2][MAX_AUTH_BYTES];
        for (int i = 0; i < 8 && in.left() > 0; i++) {
            size_t len = (size_t)in.byte() << 8;
            len |= in.byte();
            std::string bytes;
            while (bytes.size() < len && in.left() > 0)
                bytes.push_back((char)in.byte());
            m.calls.push_back(std::vector<uint8_t>(bytes.begin(), bytes.end()));
            size_t before = m.replies.size();
            struct rpc_msg msg;
            memset(&msg, 0, sizeof msg);
            msg.rm_call.cb_cred.oa_base = bodies[0];
            msg.rm_call.cb_verf.oa_base = bodies[1];
            svc_dispatch(&m.x, &msg);
            kpfuzz::check(m.replies.size() <= before + 1, "a call gets at most one reply");
        }
        rpc_lib_t_clean_afteruse();
        kpfuzz::check(m.destroyed == 1, "the connection goes with the thread's state");
    }
    set_auth_server_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return 0;
}
