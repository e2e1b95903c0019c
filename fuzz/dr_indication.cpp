// The directed recover's own indications on its job channel: text (210) and
// structured (215); the job output, state and exit it reads are the jobs
// client's, fuzzed by job_messages. The first byte picks the body (bit 0)
// and whether the stream knows its size (bit 0x80). What decodes must encode and decode to the same bytes
// again; whatever fails is released through the free direction.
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
    if (data[0] & 1)
        kpfuzz::xdr_roundtrip(xdr_dr_structured_msg, x);
    else
        kpfuzz::xdr_roundtrip(xdr_dr_text_msg, x);
    return 0;
}
