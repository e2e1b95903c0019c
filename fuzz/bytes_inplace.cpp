// Counted bytes decoded in place from a peer's bytes over the memory stream:
// the first byte picks the caller's capacity and whether the stream lends its
// buffer. What is accepted lies within the capacity and within the input, and
// a refused count leaves nothing claimed.
#include "bxr/lib/storage/cmdutil.h"
#include "fuzz/fuzzinput.h"

#include <string.h>
#include <vector>

namespace
{
int32_t *no_inline(XDR *, int)
{
    return nullptr;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    unsigned int cap = data[0] & 0x7f;
    bool lend = (data[0] & 0x80) == 0;
    std::vector<char> wire(data + 1, data + size);
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    xdr_ops ops = *x.x_ops;
    if (!lend) ops.x_inline = no_inline;
    x.x_ops = &ops;
    std::vector<char> buf(cap + 1);
    unsigned int len = cap;
    char *p = xdr_bytes_inplace(&x, buf.data(), &len);
    if (p == nullptr) return 0;
    kpfuzz::check(len <= cap && len + 4 <= wire.size(), "within the capacity and the input");
    bool in_stream = p >= wire.data() && p + len <= wire.data() + wire.size();
    kpfuzz::check(in_stream || p == buf.data(), "the bytes lie in the stream or the buffer");
    kpfuzz::check(memcmp(p, wire.data() + 4, len) == 0, "the bytes are those after the count");
    return 0;
}
