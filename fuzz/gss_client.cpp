// RPCSEC_GSS context establishment as a client of this runtime makes it, with
// the server's answers taken from the input: the first byte picks the
// credential (0 a session key asking for the server's proof, 1 a request for
// a session key that the local daemon answers through a session file, 2
// insecure mode); then the session file (two-byte length, written to
// "kpfuzz.ssn" in the working folder, which the seeds' daemon tokens name);
// then up to four init results, each behind a two-byte length, handed out one
// per call; the rest is the verifier of a reply checked by the handle. Every
// refusal leaves nothing behind, and an established handle is destroyed whole.
#include "fuzz/fuzzinput.h"
#include "fuzz/fuzzscratch_meta.h"
#include "fuzz/gsskey.h"
#include "rpc/lib/authgss.h"
#include "rpc/lib/rpc_state.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::vector<std::string> Replies;
size_t Next;

enum clnt_stat call(CLIENT *, uint32_t, xdrproc_t, void *, xdrproc_t decode, void *results, struct timeval)
{
    if (decode == nullptr || decode == __krzm_xdr_void) return RPC_SUCCESS;
    if (Next >= Replies.size()) return RPC_TIMEDOUT;
    std::string &r = Replies[Next++];
    XDR x;
    __krzm_xdrmem_create(&x, &r[0], (unsigned int)r.size(), XDR_DECODE);
    bool_t ok = decode(&x, results);
    xdr_destroy(&x);
    return ok ? RPC_SUCCESS : RPC_CANTDECODERES;
}
void abort_call(CLIENT *) {}
void geterr(CLIENT *, struct rpc_err *e)
{
    memset(e, 0, sizeof *e);
    e->re_status = RPC_CANTDECODERES;
}
bool_t freeres(CLIENT *, xdrproc_t, void *)
{
    return 1;
}
void destroy(CLIENT *) {}
bool_t control(CLIENT *, int, void *)
{
    return 0;
}
const struct clnt_ops Ops = {call, abort_call, geterr, freeres, destroy, control};

char *dup(const char *s)
{
    return strdup(s);
}

// A credential of kind (see above) with the fixed key of the fuzz targets; freed with gsskrzmv1_release_cred.
gsskrzmv1_credential *credential(int kind)
{
    auto *c = (gsskrzmv1_credential *)calloc(1, sizeof(gsskrzmv1_credential));
    c->tag = GSSKRZMV1_CRED_TAG;
    if (kind == 0) {
        gsskrzmv1_ctx *k = kpfuzz::fixed_ctx(2);
        c->body.type = GSSKRZMV1_CRED_USER_KEY;
        c->body.u.user_key.keyid = k->keyid;
        c->body.u.user_key.challenge.len = 8;
        c->body.u.user_key.challenge.val = (char *)malloc(8);
        memcpy(c->body.u.user_key.challenge.val, "chalenge", 8);
        c->key = k->key;
        c->keylen = k->keylen;
        c->qop = k->qop;
        k->key = nullptr;
        k->keylen = 0;
        gsskrzmv1_delete_sec_context(&k);
    } else if (kind == 1) {
        c->body.type = GSSKRZMV1_CRED_USER_ASK;
        gsskrzmv1_identity &u = c->body.u.user_ask.user;
        u.user = dup("fuzzer");
        for (char **p : {&u.extra_a, &u.extra_b, &u.host, &u.domain_type, &u.domain})
            *p = dup("");
        gsskrzmv1_daemon_identity &d = c->body.u.user_ask.daemon;
        d.name2 = dup("");
        d.host = dup("localhost");
        d.name3 = dup("");
        d.prog = 390436;
        d.vers = 1;
    } else {
        c->body.type = GSSKRZMV1_CRED_INSECURE;
    }
    return c;
}

std::string piece(kpfuzz::input &in)
{
    size_t len = (size_t)in.byte() << 8;
    len |= in.byte();
    std::string s;
    while (s.size() < len && in.left() > 0)
        s.push_back((char)in.byte());
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int moved = (kpfuzz::scratch_file(),
                        kpfuzz::check(chdir(kpfuzz::scratch_dir().c_str()) == 0, "scratch folder"), 1);
    (void)moved;
    kpfuzz::input in(data, size);
    int kind = in.byte() % 3;
    kpfuzz::writefile("kpfuzz.ssn", piece(in));
    chmod("kpfuzz.ssn", 0600);
    Replies.clear();
    Next = 0;
    for (int i = 0; i < 4; i++)
        Replies.push_back(piece(in));
    std::string verf = in.rest();

    CLIENT clnt;
    memset(&clnt, 0, sizeof clnt);
    clnt.cl_ops = &Ops;
    gsskrzmv1_credential *cred = credential(kind);
    AUTH *a = authgss_create(&clnt, "fuzzhost", 0, cred, 0);
    kpfuzz::check(clnt.cl_auth == nullptr, "the caller installs the handle itself");
    if (a != nullptr) {
        struct opaque_auth v = {RPCSEC_GSS, verf.empty() ? nullptr : &verf[0], (unsigned int)verf.size()};
        (void)AUTH_VALIDATE(a, &v);
        AUTH_DESTROY(a);
    }
    gsskrzmv1_release_cred(&cred);
    rpc_lib_t_clean_afteruse();
    return 0;
}
