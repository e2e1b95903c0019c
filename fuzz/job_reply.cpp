// Replies of the jobs daemon as they arrive on a job channel (message 170):
// the first byte picks whether the stream knows its size (memory) or hands
// bytes out as they come (bit 0x80). What decodes must encode, and its
// encoding must decode to the same bytes again; whatever fails is released
// through the free direction.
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
    kpfuzz::xdr_roundtrip(xdr_job_reply, data[0] & 0x80 ? &peer.x : &mem);
    return 0;
}
