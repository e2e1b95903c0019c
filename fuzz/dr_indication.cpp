// The indications a directed recover reads from its job channel: the remote
// job's output (21, 22), its state changes (50), its exit (80), text (210)
// and structured (215) indications. The first byte picks the body (low
// bits) and whether the stream knows its size (bit 0x80). What decodes must
// encode and decode to the same bytes again; whatever fails is released
// through the free direction.
#include "bxr/browser/directedrecover.h"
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
    switch (data[0] & 0x7) {
    case 0:
        kpfuzz::xdr_roundtrip(xdr_dr_data_msg, x);
        break;
    case 1:
        kpfuzz::xdr_roundtrip(xdr_dr_state_msg, x);
        break;
    case 2:
        kpfuzz::xdr_roundtrip(xdr_dr_exit_msg, x);
        break;
    case 3:
        kpfuzz::xdr_roundtrip(xdr_dr_text_msg, x);
        break;
    default:
        kpfuzz::xdr_roundtrip(xdr_dr_structured_msg, x);
        break;
    }
    return 0;
}
