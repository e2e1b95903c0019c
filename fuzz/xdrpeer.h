// What the XDR record targets share: a memory stream that does not say how
// many bytes it holds (as a peer's stream hands them out), and the check
// that what decodes encodes, decodes again and keeps its bytes.
#pragma once

#include "fuzz/fuzzinput.h"
#include "rpc/lib/xdr.h"

#include <string.h>
#include <string>
#include <vector>

namespace kpfuzz
{

struct peerstream {
    XDR x;
    xdr_ops ops;
    peerstream(char *data, unsigned int size)
    {
        __krzm_xdrmem_create(&x, data, size, XDR_DECODE);
        ops = *x.x_ops;
        ops.x_control = [](XDR *, int request, void *) -> bool_t { return request == XDR_CTL_FLUSH; };
        x.x_ops = &ops;
    }
};

template <class T> std::string xdr_encoded(bool_t (*f)(XDR *, T *), T *obj)
{
    XDR c;
    uint64_t need = 0;
    xdrcount_create(&c, &need);
    check(f(&c, obj), "a decoded record counts");
    std::vector<char> buf(need + 4);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    check(f(&x, obj) && xdr_getpos(&x) == need, "a decoded record encodes");
    return std::string(buf.data(), need);
}

// Decodes one record from x; on success *again is its encoding. Whatever was
// decoded is released through the free direction.
template <class T> bool xdr_decoded(bool_t (*f)(XDR *, T *), XDR *x, std::string *again)
{
    T obj;
    memset(&obj, 0, sizeof obj);
    bool ok = f(x, &obj);
    if (ok) *again = xdr_encoded(f, &obj);
    XDR fr;
    fr.x_op = XDR_FREE;
    f(&fr, &obj);
    return ok;
}

// Decodes, then checks that the record's encoding is stable once decoded again.
template <class T> void xdr_roundtrip(bool_t (*f)(XDR *, T *), XDR *x)
{
    std::string once, twice, thrice;
    if (!xdr_decoded(f, x, &once)) return;
    XDR y;
    __krzm_xdrmem_create(&y, once.data(), (unsigned int)once.size(), XDR_DECODE);
    check(xdr_decoded(f, &y, &twice), "an encoded record decodes");
    __krzm_xdrmem_create(&y, twice.data(), (unsigned int)twice.size(), XDR_DECODE);
    check(xdr_decoded(f, &y, &thrice) && thrice == twice, "record round trip");
}

} // namespace kpfuzz
