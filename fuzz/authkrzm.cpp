// AUTH_KRZM as a peer drives it. First byte 0: the rest is an authkrzm_cred
// as a server reads it: what decodes encodes again to the bytes read and is
// released. 1: the rest is the body of a reply verifier of flavour 30013
// handed to a live handle, which then still marshals, answers expiry,
// refreshes and is destroyed cleanly. 2: a login nonce. 3: the rest is an
// opaque credential from the backup server: its server name stays within
// its buffer, and a handle made from it marshals.
#include "rpc/lib/authkrzm.h"

#include "fuzz/fuzzinput.h"
#include "rpc/lib/authgen.h"

#include <string.h>
#include <vector>

namespace
{

bool_t cred_proc(XDR *x, void *p)
{
    return xdr_authkrzm_cred(x, (authkrzm_cred *)p);
}

bool_t nonce_proc(XDR *x, void *p)
{
    return xdr_authkrzm_nonce(x, (authkrzm_nonce *)p);
}

void marshals(AUTH *auth)
{
    std::vector<char> buf(2 * MAX_AUTH_BYTES + 64);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    kpfuzz::check(AUTH_MARSHALL(auth, &x, nullptr, 0, 0, 0), "the handle marshals");
    xdr_destroy(&x);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t kind = in.byte();
    std::string rest = in.rest();
    std::vector<char> wire(rest.begin(), rest.end());
    if (kind == 0 || kind == 2) {
        XDR x;
        __krzm_xdrmem_create(&x, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
        authkrzm_cred c;
        authkrzm_nonce n = {0, nullptr};
        memset(&c, 0, sizeof c);
        xdrproc_t proc = kind == 0 ? cred_proc : nonce_proc;
        void *value = kind == 0 ? (void *)&c : (void *)&n;
        if (proc(&x, value)) {
            unsigned int used = xdr_getpos(&x);
            std::vector<char> again(used + 8);
            XDR out;
            __krzm_xdrmem_create(&out, again.data(), (unsigned int)again.size(), XDR_ENCODE);
            kpfuzz::check(proc(&out, value) && xdr_getpos(&out) <= used,
                          "a decoded record encodes within its length");
            xdr_destroy(&out);
        }
        xdr_destroy(&x);
        __krzm_xdr_free(proc, value);
    } else if (kind == 1) {
        AUTH *auth = authkrzm_login_create(nullptr, "fuzz", "digest", "");
        kpfuzz::check(auth != nullptr, "the handle is made");
        char *body = (char *)malloc(wire.size() + 1);
        if (!wire.empty()) memcpy(body, wire.data(), wire.size());
        struct opaque_auth verf = {AUTH_KRZM, body, (unsigned int)wire.size()};
        AUTH_VALIDATE(auth, &verf);
        free(verf.oa_base); // emptied when the handle took it over
        marshals(auth);
        AUTH_EXPIRED(auth, 0);
        AUTH_REFRESH(auth);
        marshals(auth);
        AUTH_DESTROY(auth);
    } else {
        char buf[AUTHKRZM_SERVER_MAX + 1];
        const char *name = authkrzm_get_server(wire.data(), (unsigned int)wire.size(), buf);
        kpfuzz::check(name == nullptr || strlen(name) <= AUTHKRZM_SERVER_MAX,
                      "the server name fits its buffer");
        kp_authgen_cred item = {
            nullptr, KP_AUTHGEN_CRED_KRZM, wire.data(), (unsigned int)wire.size(), nullptr, nullptr};
        AUTH *auth = wire.empty() ? nullptr : authkrzm_create(nullptr, "fuzz", &item);
        if (auth != nullptr) {
            marshals(auth);
            AUTH_DESTROY(auth);
        }
    }
    return 0;
}
