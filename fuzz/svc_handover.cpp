// The connection hand-over record as the receiving process reads it from the
// process that served the connection: the whole input is one record, decoded
// into a fresh transport. A record that decodes leaves a reply verifier within
// the transport's area; when it installed an AUTH_KRZM entry, a shorthand of
// the verifier's id is authenticated against it, and an accepted one is
// encoded again into a record that must decode on a second transport.
// Everything decoding allocated is released (the leak checker watches).
#include "rpc/lib/svc_handover.h"

#include "fuzz/fuzzinput.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/svc_auth.h"
#include "tests/rpc/support/svc_mem.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>
#include <string.h>
#include <vector>

namespace
{

alignas(16) char area[RQCRED_SIZE];

bool decode(const void *data, size_t size, SVCXPRT *x)
{
    XDR xd;
    __krzm_xdrmem_create(&xd, const_cast<void *>(data), (unsigned int)size, XDR_DECODE);
    bool ok = xdr_svc_decode_clntcred(&xd, x);
    xdr_destroy(&xd);
    return ok;
}

uint32_t word_at(const char *p)
{
    const unsigned char *u = (const unsigned char *)p;
    return (uint32_t)u[0] << 24 | u[1] << 16 | u[2] << 8 | u[3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int named = (kptest::name_v6_loopback(), set_support_authkrzm_login(1), 1);
    (void)named;
    if (size > 65536) return 0;
    kptest::mem_xprt m;
    m.x.xp_raddr.sin.sin_family = AF_INET;
    m.x.xp_raddr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!decode(data, size, &m.x)) return 0;
    kpfuzz::check(m.x.xp_verf.oa_length <= SVC_VERF_AREA, "the verifier keeps within its area");
    if (m.x.xp_auth_flavor != AUTH_KRZM || m.x.xp_verf.oa_length != 8) return 0;
    uint32_t id = word_at(m.x.xp_verf.oa_base + 4);
    for (uint32_t type : {AUTHKRZM_CACHE_REF, AUTHKRZM_LOGIN_REF}) {
        unsigned char body[8] = {0,
                                 0,
                                 0,
                                 (unsigned char)type,
                                 (unsigned char)(id >> 24),
                                 (unsigned char)(id >> 16),
                                 (unsigned char)(id >> 8),
                                 (unsigned char)id};
        struct svc_req rq;
        memset(&rq, 0, sizeof rq);
        memset(area, 0, 512);
        rq.rq_clntcred = area;
        rq.rq_xprt = &m.x;
        struct rpc_msg msg;
        memset(&msg, 0, sizeof msg);
        msg.rm_call.cb_cred.oa_flavor = AUTH_KRZM;
        msg.rm_call.cb_cred.oa_base = (char *)body;
        msg.rm_call.cb_cred.oa_length = sizeof body;
        int no_dispatch = 0;
        enum auth_stat st = _authenticate_varp(&rq, &msg, &no_dispatch, get_rpc_t_varp());
        if (st == AUTH_OK) {
            std::vector<char> buf(70000);
            XDR x;
            __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
            bool ok = xdr_svc_encode_clntcred(&x, &rq);
            unsigned int len = xdr_getpos(&x);
            xdr_destroy(&x);
            kpfuzz::check(ok, "an accepted state encodes");
            kptest::mem_xprt second;
            kpfuzz::check(decode(buf.data(), len, &second.x), "its record decodes again");
            kpfuzz::check(second.x.xp_auth_flavor == AUTH_KRZM, "and installs an AUTH_KRZM entry");
        }
        if (rq.rq_clntcred != area) free(rq.rq_clntcred);
    }
    rpc_lib_t_clean_afteruse();
    return 0;
}
