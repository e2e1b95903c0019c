// Value and attribute lists as a peer sends them: the first byte picks the
// optional value list, the optional or always-present attribute list, and
// whether the stream knows its size (memory) or hands bytes out as they come
// (a peer's stream). What decodes is encoded again and must decode the same;
// whatever fails is released through the free direction.
#include "fuzz/fuzzinput.h"
#include "fuzz/xdrpeer.h"
#include "rpc/lib/xdr_liblocal.h"

#include <string>
#include <vector>

using kpfuzz::peerstream;

namespace
{

std::string show(const val *v)
{
    std::string s;
    for (; v != nullptr; v = v->next)
        s += std::to_string(strlen(v->text)) + ":" + v->text + "|";
    return s;
}

std::string show(const attr *a)
{
    std::string s;
    for (; a != nullptr; a = a->next)
        s += std::string(a->name) + "=" + show(a->values) + "\n";
    return s;
}

// The routines with the signature the stream helpers call them through.
bool_t vallistproc(XDR *x, void *p)
{
    return xdr_vallist_p(x, (vallist *)p);
}
bool_t attrlistproc(XDR *x, void *p)
{
    return xdr_attrlist_p(x, (attrlist *)p);
}
bool_t attrrefproc(XDR *x, void *p)
{
    return xdr_attrlist_ref(x, (attrlist *)p);
}

template <class T> void roundtrip(xdrproc_t proc, T *list)
{
    uint64_t need = __krzm_xdr_sizeof(proc, list);
    kpfuzz::check(need > 0, "a decoded list encodes");
    std::vector<char> again(need);
    XDR y;
    __krzm_xdrmem_create(&y, again.data(), (unsigned int)again.size(), XDR_ENCODE);
    kpfuzz::check(proc(&y, list) && xdr_getpos(&y) == need, "encode what was decoded");
    __krzm_xdrmem_create(&y, again.data(), (unsigned int)again.size(), XDR_DECODE);
    T back = nullptr;
    kpfuzz::check(proc(&y, &back) && show(back) == show(*list), "list round trip");
    __krzm_xdr_free(proc, &back);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    std::vector<char> wire(data + 1, data + size);
    XDR mem;
    __krzm_xdrmem_create(&mem, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    peerstream peer(wire.data(), (unsigned int)wire.size());
    XDR *x = data[0] & 4 ? &peer.x : &mem;
    switch (data[0] % 4) {
    case 0: {
        vallist v = nullptr;
        if (xdr_vallist_p(x, &v)) roundtrip(vallistproc, &v);
        __krzm_xdr_free(vallistproc, &v);
        kpfuzz::check(v == nullptr, "value list released");
        break;
    }
    case 1: {
        attrlist a = nullptr;
        if (xdr_attrlist_p(x, &a)) roundtrip(attrlistproc, &a);
        __krzm_xdr_free(attrlistproc, &a);
        kpfuzz::check(a == nullptr, "attribute list released");
        break;
    }
    default: {
        attrlist a = nullptr;
        if (xdr_attrlist_ref(x, &a)) roundtrip(attrrefproc, &a);
        __krzm_xdr_free(attrrefproc, &a);
        break;
    }
    }
    return 0;
}
