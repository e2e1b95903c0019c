// The identity of a served request's caller made from what the caller sent:
// the first byte picks the form (0 an AUTH_KRZM credential body, 1 a
// serialised identity list, 2 the RPCSEC_GSS identity with the rest as its
// application token, 3 an AUTH_KRZM credential as the wire carries it); the
// rest is the form's bytes, read with the fixed 32-byte key of the seeds.
// Every identity made is written out and read back to the same list, and
// released whole.
#include "bxr/lib/restype/reqauth.h"
#include "fuzz/fuzzinput.h"
#include "rpc/lib/authkrzm.h"
#include "rpc/lib/svc_auth.h"
#include "rpc/lib/svc_authgss.h"
#include "rpc/lib/xdr_untyped.h"

#include <string>

namespace
{

const unsigned char Key[32] = {9, 8, 7, 6,  5,  4,  3,  2,  1,  0,  1,  2,  3,  4,  5,  6,
                               7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

// A made identity survives its own writer and reader unchanged.
void round_trip(krzmauth_parms *id)
{
    if (id == nullptr) return;
    char *buf = nullptr;
    unsigned int len = 0;
    errinfo *e = krzmauth_parms_to_buf(id, &buf, &len);
    if (e == nullptr && len <= KRZMAUTH_BUF_MAX) {
        krzmauth_parms *back = nullptr;
        errinfo *r = krzmauth_parms_from_buf(buf, len, &back);
        kpfuzz::check(r == nullptr, "a written identity reads back");
        char *again = nullptr;
        unsigned int again_len = 0;
        kpfuzz::check(krzmauth_parms_to_buf(back, &again, &again_len) == nullptr, "it is written again");
        kpfuzz::check(again_len == len && memcmp(again, buf, len) == 0, "the same list both times");
        free(again);
        krzmauth_parms_release(back);
    }
    err_free(e);
    free(buf);
    krzmauth_parms_release(id);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    int form = in.byte() % 4;
    std::string rest = in.rest();
    krzmauth_parms *id = nullptr;
    errinfo *e = nullptr;
    switch (form) {
    case 0: {
        char *service = nullptr;
        e = krzm_auth_decode(rest.data(), (unsigned int)rest.size(), Key, &service, &id);
        kpfuzz::check(e == nullptr || (id == nullptr && service == nullptr), "a refusal hands out nothing");
        free(service);
        break;
    }
    case 1:
        e = krzmauth_parms_from_buf(rest.data(), (unsigned int)rest.size(), &id);
        break;
    case 2: {
        authgss_parms g;
        memset(&g, 0, sizeof g);
        char *groups[] = {(char *)"staff", nullptr};
        g.user = (char *)"fuzzer";
        g.domain = (char *)"example";
        g.domain_type = (char *)"GSS Tavrin";
        g.client_host = (char *)"fuzzhost";
        g.extra_name = (char *)"";
        g.mech = (char *)"GSS Tavrin";
        g.group_count = 2;
        g.group_names = groups;
        g.expires = 2147483647;
        g.apptoken = rest.empty() ? nullptr : (unsigned char *)&rest[0];
        g.apptoken_len = (unsigned int)rest.size();
        e = krzmauth_parms_from_cred(6, &g, &id, Key);
        break;
    }
    default: {
        svcauth_krzm_cooked c;
        memset(&c, 0, sizeof c);
        XDR x;
        __krzm_xdrmem_create(&x, &rest[0], (unsigned int)rest.size(), XDR_DECODE);
        bool_t ok = xdr_authkrzm_cred(&x, &c.cred);
        xdr_destroy(&x);
        if (ok && (c.cred.type == AUTHKRZM_FULL || c.cred.type == AUTHKRZM_LOGIN)) {
            c.host = (char *)"fuzzhost";
            e = krzmauth_parms_from_cred(30013, &c, &id, Key);
        }
        __krzm_xdr_free(xdr_untyped<authkrzm_cred, xdr_authkrzm_cred>, &c.cred);
        break;
    }
    }
    kpfuzz::check(e == nullptr || id == nullptr, "a refused credential makes no identity");
    err_free(e);
    round_trip(id);
    return 0;
}
