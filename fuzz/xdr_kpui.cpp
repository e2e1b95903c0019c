// Unique identifiers in the XDR form a peer sends: a run of identifiers read
// one after another from the input over the memory stream. Each one read is
// exactly 20 bytes on the wire and encodes back to the same bytes; what is
// left shorter than that is refused without moving past the input.
#include "rpc/lib/xdr_kpui.h"

#include "fuzz/fuzzinput.h"

#include <string.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> wire(data, data + size);
    XDR in;
    __krzm_xdrmem_create(&in, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    for (;;) {
        unsigned int before = xdr_getpos(&in);
        kpui_t id;
        memset(&id, 0, sizeof id);
        if (!xdr_kpui_t(&in, &id)) {
            kpfuzz::check(wire.size() - before < sizeof id.bytes, "only a short rest is refused");
            break;
        }
        kpfuzz::check(xdr_getpos(&in) == before + sizeof id.bytes, "an identifier is its 20 bytes");
        char again[sizeof id.bytes];
        XDR out;
        __krzm_xdrmem_create(&out, again, sizeof again, XDR_ENCODE);
        kpfuzz::check(xdr_kpui_t(&out, &id) && xdr_getpos(&out) == sizeof again, "the identifier encodes");
        kpfuzz::check(memcmp(again, wire.data() + before, sizeof again) == 0, "it encodes to the bytes read");
        xdr_destroy(&out);
    }
    xdr_destroy(&in);
    return 0;
}
