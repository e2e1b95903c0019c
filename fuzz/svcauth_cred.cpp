// Credentials as a caller sends them, read by the server's authentication:
// a flavour word, a method-mask byte (0: no method table) and a flag byte
// (bit 0: AUTH_KRZM logins on), then credential bodies, each behind a
// two-byte length, authenticated one after another on one connection (so
// that AUTH_KRZM references meet the cache the earlier bodies made). Each
// answer is a known status, and an accepted body leaves a cooked credential
// within its limits.
#include "fuzz/fuzzinput.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/svc_auth.h"
#include "tests/rpc/support/svc_mem.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>
#include <string.h>

namespace
{

struct fixed_methods {
    auth_methods base;
    int mask;
};
errinfo *fixed_lookup(auth_methods *m, const struct sockaddr *, int *mask)
{
    *mask = reinterpret_cast<fixed_methods *>(m)->mask;
    return nullptr;
}
void fixed_destroy(auth_methods *m)
{
    delete reinterpret_cast<fixed_methods *>(m);
}
const auth_methods_ops fixed_ops = {fixed_lookup, fixed_destroy};

alignas(16) char area[RQCRED_SIZE];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int named = (kptest::name_v6_loopback(), 1);
    (void)named;
    kpfuzz::input in(data, size);
    int flavour = (int)in.u32();
    int mask = in.byte() & 31;
    set_global_auth_methods(mask == 0 ? nullptr : &(new fixed_methods{{&fixed_ops}, mask})->base);
    set_support_authkrzm_login(in.byte() & 1);
    kptest::mem_xprt m;
    m.x.xp_raddr.sin.sin_family = AF_INET;
    m.x.xp_raddr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 8 && in.left() > 0; i++) {
        size_t len = (size_t)in.byte() << 8;
        len |= in.byte();
        std::vector<char> body;
        while (body.size() < len && in.left() > 0)
            body.push_back((char)in.byte());
        struct svc_req rq;
        memset(&rq, 0, sizeof rq);
        memset(area, 0, 512);
        rq.rq_clntcred = area;
        rq.rq_xprt = &m.x;
        struct rpc_msg msg;
        memset(&msg, 0, sizeof msg);
        msg.rm_call.cb_cred.oa_flavor = flavour;
        msg.rm_call.cb_cred.oa_base = body.empty() ? nullptr : body.data();
        msg.rm_call.cb_cred.oa_length = (unsigned int)body.size();
        int no_dispatch = 0;
        enum auth_stat st = _authenticate_varp(&rq, &msg, &no_dispatch, get_rpc_t_varp());
        kpfuzz::check(st == AUTH_OK || st == AUTH_BADCRED || st == AUTH_REJECTEDCRED || st == AUTH_TOOWEAK,
                      "the answer is a known status");
        if (st == AUTH_OK && flavour == AUTH_UNIX) {
            svcauth_unix_cooked *c = static_cast<svcauth_unix_cooked *>(rq.rq_clntcred);
            kpfuzz::check(c->parms.aup_len <= SVCAUTH_UNIX_GIDS, "the group ids keep their limit");
            kpfuzz::check(strlen(c->parms.aup_machname) <= AUTHUNIX_MAX_MACHNAME, "the name keeps its limit");
        }
        if (st == AUTH_OK && flavour == AUTH_KRZM && !no_dispatch) {
            svcauth_krzm_cooked *c = static_cast<svcauth_krzm_cooked *>(rq.rq_clntcred);
            kpfuzz::check(c->cred.type <= AUTHKRZM_NONCE_REQ, "the cooked type is known");
            if (c->cred.type == AUTHKRZM_FULL)
                kpfuzz::check(c->cred.u.full.len <= body.size(), "a full credential is no longer than sent");
            if (c->cred.type == AUTHKRZM_LOGIN)
                kpfuzz::check(strlen(c->cred.u.login.user) <= SVCAUTH_KRZM_STRING_MAX,
                              "a login keeps its limits");
        }
        if (rq.rq_clntcred != area) free(rq.rq_clntcred);
    }
    m.release_auth();
    set_global_auth_methods(nullptr);
    return 0;
}
