// What the jobs daemon sends about a job on a job channel: pieces of its
// output (messages 21 and 22), its state changes (50) and its exit status
// (80). The first byte picks the message (low bits) and whether the stream
// knows its size (memory) or hands bytes out as they come (bit 0x80). What
// decodes must encode, and its encoding must decode to the same bytes again.
#include "bxr/lib/jobs/jobs.h"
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
    switch (data[0] % 3) {
    case 0:
        kpfuzz::xdr_roundtrip(xdr_job_stdio_msg, x);
        break;
    case 1:
        kpfuzz::xdr_roundtrip(xdr_job_state_msg, x);
        break;
    default:
        kpfuzz::xdr_roundtrip(xdr_job_exit_msg, x);
        break;
    }
    return 0;
}
