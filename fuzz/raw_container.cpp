// A raw container read back from bytes from outside, as a restore reads one:
// objects are taken and their data read in pieces until the stream ends. The
// first byte picks the piece size; every byte comes back exactly once.
#include "quillet/container/raw_container.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/container/udirelem.h"
#include "tests/quillet/container/containertest.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    fileoffset piece = 1 + data[0];
    fileref in(new kptest::seqfile(std::string((const char *)data + 1, size - 1)));
    ucontainer::basep c(new raw_container(in, ucontainer::flag_parse, 2, 1));
    udirelemp e;
    fileoffset objsize = 0;
    uint64_t total = 0;
    if (c->getobj(e, objsize) == 0) {
        fileref got;
        for (int guard = 0; guard < 100000; guard++) {
            int rc = c->getdata(piece, got);
            total += got.size64();
            if (rc != 0) break;
        }
    }
    kpfuzz::check(total == size - 1, "every byte is read once");
    return 0;
}
