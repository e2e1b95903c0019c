// Version-5 media-database records as an older daemon sends them: the first
// byte picks the filter (low bits) and whether the stream knows its size
// (memory) or hands bytes out as they come (bit 0x80). What decodes must
// encode, and its encoding must decode to the same bytes again; whatever
// fails is released through the free direction.
#include "bxr/lib/media/mmdb5_rec.h"
#include "fuzz/fuzzinput.h"

#include <string.h>
#include <string>
#include <vector>

namespace
{

// A memory stream that does not say how many bytes it holds.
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

template <class T> std::string encode(bool_t (*f)(XDR *, T *), T *obj)
{
    XDR c;
    uint64_t need = 0;
    xdrcount_create(&c, &need);
    kpfuzz::check(f(&c, obj), "a decoded record counts");
    std::vector<char> buf(need + 4);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    kpfuzz::check(f(&x, obj) && xdr_getpos(&x) == need, "a decoded record encodes");
    return std::string(buf.data(), need);
}

template <class T> bool decode(bool_t (*f)(XDR *, T *), XDR *x, std::string *again)
{
    T obj;
    memset(&obj, 0, sizeof obj);
    bool ok = f(x, &obj);
    if (ok) *again = encode(f, &obj);
    XDR fr;
    fr.x_op = XDR_FREE;
    f(&fr, &obj);
    return ok;
}

// Decodes, then checks that the record's encoding is stable once decoded again.
template <class T> void run(bool_t (*f)(XDR *, T *), XDR *x)
{
    std::string once, twice, thrice;
    if (!decode(f, x, &once)) return;
    XDR y;
    __krzm_xdrmem_create(&y, once.data(), (unsigned int)once.size(), XDR_DECODE);
    kpfuzz::check(decode(f, &y, &twice), "an encoded record decodes");
    __krzm_xdrmem_create(&y, twice.data(), (unsigned int)twice.size(), XDR_DECODE);
    kpfuzz::check(decode(f, &y, &thrice) && thrice == twice, "record round trip");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    std::vector<char> wire(data + 1, data + size);
    XDR mem;
    __krzm_xdrmem_create(&mem, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    peerstream peer(wire.data(), (unsigned int)wire.size());
    XDR *x = data[0] & 0x80 ? &peer.x : &mem;
    switch (data[0] & 0x7f) {
    case 0:
        run(xdr_ss5_t, x);
        break;
    case 1:
        run(xdr_vol5_t, x);
        break;
    case 2:
        run(xdr_ss5_rslt, x);
        break;
    case 3:
        run(xdr_ssr5_rslt, x);
        break;
    case 4:
        run(xdr_vol5_rslt, x);
        break;
    case 5:
        run(xdr_volr5_rslt, x);
        break;
    case 6:
        run(xdr_select_vol5_info, x);
        break;
    case 7:
        run(xdr_ssids5_t, x);
        break;
    default:
        break;
    }
    return 0;
}
