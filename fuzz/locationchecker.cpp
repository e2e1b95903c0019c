// Location records as the location checker gets them from packed records:
// each 24 input bytes give one location's kind, media, format, container id,
// offset and sizes; the checker validates each and then walks the containers.
#include "quillet/protocol/locationchecker.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    locationchecker c;
    while (in.left() >= 24) {
        uint32_t kind = in.byte() % 6;
        ::location l;
        l.media = in.byte() % 9;
        l.format = in.byte() % 7;
        l.containerid = (uint32_t)in.byte() % 8;
        l.abs_offset = (int64_t)(in.u32() % 100000) - 10;
        l.coverage_size = (int64_t)(in.u32() % 5000) - 10;
        l.header_size = (int64_t)(in.u32() % 200) - 10;
        l.footer_size = (int64_t)(in.u32() % 200) - 10;
        in.u32();
        (void)c.checklocation(kind, l, "");
    }
    c.summary();
    c.clear();
    return 0;
}
