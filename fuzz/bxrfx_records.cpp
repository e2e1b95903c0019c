// Client-file index records and queries as the index daemon sends them: the
// first byte picks the filter (low bits) and whether the stream knows its size
// (memory) or hands bytes out as they come (bit 0x80). What decodes must
// encode, and its encoding must decode to the same bytes again; whatever
// fails is released through the free direction.
#include "bxr/lib/media/bxrfx_rec.h"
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
        kpfuzz::xdr_roundtrip(xdr_idxrec6, x);
        break;
    case 1:
        kpfuzz::xdr_roundtrip(xdr_v5idxrec, x);
        break;
    case 2:
        kpfuzz::xdr_roundtrip(xdr_bxrfx6_lookup_res, x);
        break;
    case 3:
        kpfuzz::xdr_roundtrip(xdr_bxrfx6_multi_lookup_res, x);
        break;
    case 4:
        kpfuzz::xdr_roundtrip(xdr_bxrfx_lookup_res, x);
        break;
    case 5:
        kpfuzz::xdr_roundtrip(xdr_bxrfx6_multi_query, x);
        break;
    case 6:
        kpfuzz::xdr_roundtrip(xdr_bxrfx_start_res, x);
        break;
    case 7:
        kpfuzz::xdr_roundtrip(xdr_bxrstat_lst, x);
        break;
    case 8:
        kpfuzz::xdr_roundtrip(xdr_bxrfx6_info_res, x);
        break;
    case 9:
        kpfuzz::xdr_roundtrip(xdr_bxrfx_info_res, x);
        break;
    case 10:
        kpfuzz::xdr_roundtrip(xdr_bxrfx_sessions_res, x);
        break;
    case 11:
        kpfuzz::xdr_roundtrip(xdr_BXRFX_LOOKUP_6_args, x);
        break;
    case 12:
        kpfuzz::xdr_roundtrip(xdr_bxrfx_query, x);
        break;
    default:
        break;
    }
    return 0;
}
