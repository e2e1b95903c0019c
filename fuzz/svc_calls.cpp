// Calls as a peer sends them to a server of this runtime: the input is a
// flag byte (bit 0: AUTH_KRZM logins on) and then call records, each behind a
// two-byte length, that one in-memory connection receives one after another
// and the dispatcher serves (header, authentication by flavour with the
// connection's AUTH_KRZM cache, the program's versions and procedures, the
// arguments). Every call gets at most one reply and nothing is left behind.
#include "fuzz/fuzzinput.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/svc_auth.h"
#include "tests/rpc/support/svc_mem.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>

namespace
{

// Counted bytes, the echo procedure's argument and result.
struct blob {
    char *val;
    unsigned int len;
};

bool_t blob_proc(XDR *x, void *p)
{
    blob *b = static_cast<blob *>(p);
    return __krzm_xdr_bytes(x, &b->val, &b->len, 4096);
}

void service(struct svc_req *rq, SVCXPRT *xprt)
{
    if (rq->rq_proc == 0) {
        __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
    } else if (rq->rq_proc == 1) {
        blob b = {nullptr, 0};
        if (!xprt->xp_ops->xp_getargs(xprt, blob_proc, &b))
            __krzm_svcerr_decode(xprt);
        else
            __krzm_svc_sendreply(xprt, blob_proc, &b);
        xprt->xp_ops->xp_freeargs(xprt, blob_proc, &b);
    } else {
        __krzm_svcerr_noproc(xprt);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int named = (kptest::name_v6_loopback(), 1);
    (void)named;
    kpfuzz::input in(data, size);
    set_support_authkrzm_login(in.byte() & 1);
    {
        kptest::mem_xprt m;
        m.x.xp_raddr.sin.sin_family = AF_INET;
        m.x.xp_raddr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        kpfuzz::check(__krzm_xprt_register(&m.x) == 1, "the transport is registered");
        svc_register_and_auth(&m.x, 0x20050001, 2, service, 0, 0);
        svc_register_and_auth(&m.x, 0x20050001, 3, service, 0, 0);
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
    return 0;
}
