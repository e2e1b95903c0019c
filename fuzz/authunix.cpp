// AUTH_UNIX as a peer drives it. First byte 0: the rest is a credential body
// (authunix_parms) as a server reads it; what decodes keeps its limits,
// encodes again within the length read, and is released. First byte 1: the rest
// is the body of a server's AUTH_SHORT verifier handed to a live handle,
// which then still marshals, refreshes and is destroyed cleanly.
#include "fuzz/fuzzinput.h"
#include "rpc/lib/auth.h"

#include <string.h>
#include <vector>

static void credential_body(std::vector<char> &wire)
{
    struct authunix_parms p;
    memset(&p, 0, sizeof p);
    XDR in;
    __krzm_xdrmem_create(&in, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    bool_t ok = __krzm_xdr_authunix_parms(&in, &p);
    unsigned int used = xdr_getpos(&in);
    xdr_destroy(&in);
    if (ok) {
        kpfuzz::check(used <= wire.size(), "a body is read within the input");
        kpfuzz::check(p.aup_machname != nullptr && strlen(p.aup_machname) <= AUTHUNIX_MAX_MACHNAME,
                      "the machine name keeps its limit");
        kpfuzz::check(p.aup_len <= AUTHUNIX_MAX_GIDS, "the group ids keep their limit");
        std::vector<char> again(used + 4);
        XDR out;
        __krzm_xdrmem_create(&out, again.data(), (unsigned int)again.size(), XDR_ENCODE);
        // A name with a NUL inside is sent again up to its NUL, so never longer.
        kpfuzz::check(__krzm_xdr_authunix_parms(&out, &p) && xdr_getpos(&out) <= used,
                      "a decoded body encodes within the length read");
        xdr_destroy(&out);
    }
    __krzm_xdr_free(xdr_authunix_parms_proc, &p);
}

static void short_verifier(std::vector<char> &body)
{
    unsigned int gids[2] = {10, 20};
    AUTH *auth = __krzm_authsys_create("fuzz.example", 1000, 100, 2, gids);
    kpfuzz::check(auth != nullptr, "the handle is made");
    struct opaque_auth verf = {AUTH_SHORT, body.data(), (unsigned int)body.size()};
    AUTH_VALIDATE(auth, &verf);
    std::vector<char> buf(AUTHUNIX_MARSHAL_BUFSIZE);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    kpfuzz::check(AUTH_MARSHALL(auth, &x, nullptr, 0, 0, 0), "the handle still marshals");
    xdr_destroy(&x);
    AUTH_REFRESH(auth);
    AUTH_DESTROY(auth);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t kind = in.byte();
    std::string rest = in.rest();
    std::vector<char> wire(rest.begin(), rest.end());
    if (kind == 0)
        credential_body(wire);
    else
        short_verifier(wire);
    return 0;
}
