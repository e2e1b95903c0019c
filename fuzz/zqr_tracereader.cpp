// An appliance operation trace file as a trace reader takes it from local
// disk or the appliance: the input is the image. The header is looked for,
// then every entry is read with its buffer data, and each entry's fields are
// read as the decoding tools read them.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "zqrmgr/zqr_tracereader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zqr_tracereader r(data, size);
    ustring header;
    if (r.header(header)) kpfuzz::check(header.length() <= 65536, "a header fits one buffer");
    kpfuzz::check(r.offset() <= size, "the header search stays inside the image");
    trace_entry e;
    uint64_t sum = 0;
    size_t before = r.offset();
    while (r.next(e)) {
        kpfuzz::check(r.offset() > before && r.offset() <= size, "every entry moves forward inside the image");
        before = r.offset();
        if (e.type() == trace_buffer) kpfuzz::check(r.data().size() == e.get32(10), "buffer data has its length");
        for (int at = 4; at + 8 <= 32; at += 2)
            sum += e.get48(at) + e.get64(at);
        sum += e.get16(2) + e.get32(28);
    }
    kpfuzz::check(r.open().size() <= size / 32, "no more sections open than entries");
    (void)sum;
    return 0;
}
