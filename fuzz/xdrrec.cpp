// Records a peer sends over a byte stream, read through the record-marking
// stream as the RPC transports read them: plain or encrypted fragments (a
// test cipher), control frames between records, plain or vector transfer
// functions, with or without a fragment limit, and in each record attribute
// lists, value lists, counted bytes or texts. A record either decodes into
// values that encode again or is refused; nothing is allocated for bytes
// that never arrive (a peer's length word alone must not cost memory).
#include "fuzz/fuzzinput.h"
#include "fuzz/recwire.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/xdr_liblocal.h"

#include <stdlib.h>

namespace
{

// Encoded size of a decoded list, through the routines themselves: a call
// through a cast routine pointer is what the sanitizers refuse.
template <class F> uint64_t encoded_size(F encode)
{
    uint64_t n = 0;
    XDR c;
    xdrcount_create(&c, &n);
    bool ok = encode(&c);
    xdr_destroy(&c);
    return ok ? n : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    unsigned flags = data[0];
    recwire::wire w;
    w.bytes.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    XDR x;
    if (!recwire::open(&x, &w, (flags & recwire::VECTOR) != 0)) return 0;
    x.x_op = XDR_DECODE;
    if (flags & recwire::FRAGMAX) xdrrec_set_fragmax(&x, 4096, nullptr, nullptr);
    recwire::cipher c;
    c.stream = &x;
    xdrrec_crypt p = recwire::params(&c);
    if (flags & recwire::ENCRYPT)
        kpfuzz::check(xdr_control(&x, XDRREC_CTL_CRYPT_ON, &p), "encryption goes on");
    unsigned kind = (flags >> recwire::KIND_SHIFT) & 3u;
    for (int record = 0; record < 64; record++) {
        if (!__krzm_xdrrec_skiprecord(&x, 0)) break;
        bool_t ok;
        switch (kind) {
        case 0: {
            attrlist list = nullptr;
            ok = xdr_attrlist_p(&x, &list);
            if (ok && list != nullptr)
                kpfuzz::check(encoded_size([&](XDR *c) { return xdr_attrlist_ref(c, &list); }) > 0,
                              "attributes encode");
            attrlist_free(list);
            break;
        }
        case 1: {
            vallist list = nullptr;
            ok = xdr_vallist_p(&x, &list);
            if (ok && list != nullptr)
                kpfuzz::check(encoded_size([&](XDR *c) { return xdr_vallist(c, list); }) > 0,
                              "values encode");
            vallist_free(list);
            break;
        }
        case 2: {
            char *b = nullptr;
            unsigned int len = 0;
            ok = __krzm_xdr_bytes(&x, &b, &len, XDR_MAX_COUNTED);
            kpfuzz::check(!ok || len <= size, "no more bytes than were sent");
            free(b);
            break;
        }
        default: {
            char *s = nullptr;
            ok = __krzm_xdr_wrapstring(&x, &s);
            kpfuzz::check(!ok || strlen(s) <= size, "no longer text than was sent");
            free(s);
            break;
        }
        }
        if (!ok) break;
    }
    (void)__krzm_xdrrec_eof(&x);
    xdr_destroy(&x);
    return 0;
}
