// The header of an account block as it is read from a server block: checked
// whole, and when taken, its lists located and the header printed. The
// first 64 bytes also serve as a block name (validity, stepping, images).
#include "quillet/protocol/blkname.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

#include <stdio.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *nowhere = fopen("/dev/null", "w");
    if (size >= 64) {
        blkname b;
        b.setbin(data, 64);
        b.isvalid();
        b.shortimage();
        b.tonumber();
        blkname up = b;
        up.increment();
        up.decrement();
        kpfuzz::check(up == b, "a step up and down gives the name back");
        ustring path = acctpath::frompath(ustring((const char *)data, (int)strnlen((const char *)data, 64)));
        acctpath::parentpath(path);
        acctpath::leafname(path);
        acctpath::pathcomponent(path, 2);
        acctpath::pathprefix(path, 1);
    }
    if (size < blkhdr::HDRSIZE) return 0;
    blkhdr h;
    if (!h.setraw(data)) return 0;
    for (int kind = 1; kind <= 8; kind++)
        kpfuzz::check(h.listoffset(kind) <= blkhdr::BLOCKSIZE &&
                          h.listsize(kind) <= blkhdr::BLOCKSIZE - h.listoffset(kind),
                      "a taken header's lists lie inside the block");
    h.print(nowhere);
    return 0;
}
