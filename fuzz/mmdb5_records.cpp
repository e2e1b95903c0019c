// Version-5 media-database records as an older daemon sends them: the first
// byte picks the filter (low bits) and whether the stream knows its size
// (memory) or hands bytes out as they come (bit 0x80). What decodes must
// encode, and its encoding must decode to the same bytes again; whatever
// fails is released through the free direction.
#include "bxr/lib/media/mmdb5_rec.h"
#include "fuzz/xdrpeer.h"

#include <vector>

using kpfuzz::peerstream;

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
        kpfuzz::xdr_roundtrip(xdr_ss5_t, x);
        break;
    case 1:
        kpfuzz::xdr_roundtrip(xdr_vol5_t, x);
        break;
    case 2:
        kpfuzz::xdr_roundtrip(xdr_ss5_rslt, x);
        break;
    case 3:
        kpfuzz::xdr_roundtrip(xdr_ssr5_rslt, x);
        break;
    case 4:
        kpfuzz::xdr_roundtrip(xdr_vol5_rslt, x);
        break;
    case 5:
        kpfuzz::xdr_roundtrip(xdr_volr5_rslt, x);
        break;
    case 6:
        kpfuzz::xdr_roundtrip(xdr_select_vol5_info, x);
        break;
    case 7:
        kpfuzz::xdr_roundtrip(xdr_ssids5_t, x);
        break;
    default:
        break;
    }
    return 0;
}
