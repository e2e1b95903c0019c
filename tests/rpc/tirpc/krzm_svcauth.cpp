// A flavour-30013 handler for the test echo server, registered with
// svc_auth_reg (libtirpc only). It plays the backup server's side of the
// product flavour as our client expects it:
// - a full credential (type 0) whose server name (an XDR string 16 bytes in)
//   starts with "value" is answered with a type-2 verifier; any other is
//   granted a shorthand: a type-1 verifier with a new cache id; a name of
//   "forgetful" makes a grant the server forgets after its first use;
// - a cache reference (type 1) it holds is accepted, one it does not is
//   rejected with AUTH_REJECTEDCRED;
// - a login (type 3) is granted a login shorthand (type 4); its references
//   are accepted.
// Every credential seen is logged on stderr ("krzm: ..."), for the tests.
#include <rpc/rpc.h>
#include <rpc/svc_auth.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>

namespace
{

const int flavour = 30013;
std::map<unsigned int, int> grants; // cache id -> uses left (-1: unlimited)
unsigned int next_id = 1;

// The reply verifier: flavour 30013 and the words given.
void answer(struct svc_req *rq, unsigned int type, unsigned int value)
{
    struct opaque_auth *v = &rq->rq_xprt->xp_verf;
    XDR x;
    xdrmem_create(&x, v->oa_base, 8, XDR_ENCODE);
    xdr_u_int(&x, &type);
    xdr_u_int(&x, &value);
    v->oa_flavor = flavour;
    v->oa_length = xdr_getpos(&x);
    xdr_destroy(&x);
}

enum auth_stat check_ref(unsigned int id, const char *kind)
{
    auto g = grants.find(id);
    if (g == grants.end() || g->second == 0) {
        fprintf(stderr, "krzm: %s %u rejected\n", kind, id);
        return AUTH_REJECTEDCRED;
    }
    if (g->second > 0) g->second--;
    fprintf(stderr, "krzm: %s %u accepted\n", kind, id);
    return AUTH_OK;
}

enum auth_stat handler(struct svc_req *rq, struct rpc_msg *msg)
{
    struct opaque_auth *cred = &msg->rm_call.cb_cred;
    XDR x;
    xdrmem_create(&x, cred->oa_base, cred->oa_length, XDR_DECODE);
    unsigned int type = 99, id = 0;
    enum auth_stat st = AUTH_BADCRED;
    if (!xdr_u_int(&x, &type)) type = 99;
    if (type == 0) {
        char *bytes = nullptr;
        u_int len = 0;
        char *name = nullptr;
        if (xdr_bytes(&x, &bytes, &len, 32744) && len > 16) {
            XDR nx;
            xdrmem_create(&nx, bytes + 16, len - 16, XDR_DECODE);
            if (xdr_string(&nx, &name, 255)) {
                fprintf(stderr, "krzm: full %s\n", name);
                if (strncmp(name, "value", 5) == 0) {
                    answer(rq, 2, 0);
                } else {
                    id = next_id++;
                    grants[id] = strcmp(name, "forgetful") == 0 ? 1 : -1;
                    answer(rq, 1, id);
                }
                st = AUTH_OK;
            }
            xdr_destroy(&nx);
            free(name);
        }
        free(bytes);
    } else if (type == 1 || type == 4) {
        if (xdr_u_int(&x, &id)) st = check_ref(id, type == 1 ? "ref" : "loginref");
    } else if (type == 3) {
        char *user = nullptr, *digest = nullptr, *domain = nullptr;
        if (xdr_string(&x, &user, 64) && xdr_string(&x, &digest, 64) && xdr_string(&x, &domain, 64)) {
            fprintf(stderr, "krzm: login %s\n", user);
            id = next_id++;
            grants[id] = -1;
            answer(rq, 4, id);
            st = AUTH_OK;
        }
        free(user);
        free(digest);
        free(domain);
    }
    xdr_destroy(&x);
    fflush(stderr);
    return st;
}

} // namespace

extern "C" void echo_server_extra_init(void)
{
    svc_auth_reg(flavour, handler);
}
