// The recover side's unwrapper of RWL sections over both coded forms: the
// input is a wrapper body (inner type word and length, big-endian, then the
// coded data), given the output room the unwrapper list gives it.
#include "bxr/libasm/rwlcomp.h"
#include "fuzz/fuzzinput.h"

#include <string.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8) return 0;
    uint32_t ilen = (uint32_t)data[4] << 24 | (uint32_t)data[5] << 16 | (uint32_t)data[6] << 8 | data[7];
    if (ilen > (1u << 20)) return 0; /* the section loop refuses such lengths before it unwraps */
    // exact-size copies, so that a read or write past either buffer is seen
    std::vector<char> body(data, data + size);
    std::vector<char> out((size_t)ilen + 128 + 8);
    asdf_hdr *o = (asdf_hdr *)out.data();
    o->length = ilen + 128;
    asdf_hdr h = {RWL_TYPEVERS, (uint32_t)size};
    asmfile f = asmfile_init(1);
    asdf_hdr *r = rwl_unwrap(&h, body.data(), o, &f);
    kpfuzz::check(r == nullptr ? f.status == ASMFILE_WARNING : r->length == ilen && f.status == ASMFILE_GOOD,
                  "a section decodes to its recorded length or fails its file");
    return 0;
}
