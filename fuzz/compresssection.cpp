// The recover readers of compressed sections: byte 0 picks the section type
// (gzip, bzip2, built-in, older built-in), the rest is the section body.
#include "bxr/libasm/asmcompress.h"
#include "fuzz/fuzzinput.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint32_t types[] = {COMPRESS_MODE_GZIP, COMPRESS_MODE_BZIP2, COMPRESS_MODE_BUILTIN,
                                     COMPRESS_MODE_OLD};
    static const uint32_t room[] = {0, 0, 512, 0};
    kpfuzz::input in(data, size);
    uint8_t pick = in.byte() % 4;
    std::string body = in.rest();
    uint32_t ilen = body.size() >= 8 ? (uint32_t)(uint8_t)body[4] << 24 | (uint32_t)(uint8_t)body[5] << 16 |
                                           (uint32_t)(uint8_t)body[6] << 8 | (uint8_t)body[7]
                                     : 0;
    if (ilen > (1u << 20)) return 0; /* the section loop refuses such lengths before it unwraps */
    std::vector<char> out((size_t)ilen + room[pick] + 8);
    asdf_hdr *o = (asdf_hdr *)out.data();
    o->length = ilen + room[pick];
    asdf_hdr h = {types[pick], (uint32_t)body.size()};
    asmfile f = asmfile_init(1);
    asdf_hdr *r = compress_unwrap(&h, body.data(), o, &f);
    kpfuzz::check(r == nullptr ? f.status == ASMFILE_WARNING : r->length == ilen && f.status == ASMFILE_GOOD,
                  "a section decodes to its recorded length or fails its file");
    return 0;
}
