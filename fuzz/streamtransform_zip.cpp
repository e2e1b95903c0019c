// The ZIP member transform over an archive from outside, in either
// direction. The first byte picks the direction and the block size; the rest
// is the archive. The compacting direction runs its two passes; the measuring
// pass hands nothing out, and what the expanding pass took in is never more
// than it was given.
#include "quillet/container/streamtransform_zip.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/streamdrive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    int direction = data[0] & 1;
    size_t block = 1 + (size_t)(data[0] >> 1) * 37;
    bool ok = false;
    StreamtransformZip z(direction);
    uint64_t out = kpfuzz::drivetransform(z, data + 1, size - 1, block, ok);
    kpfuzz::check((uint64_t)z.consumed() <= size - 1, "consumed no more than given");
    if (direction == 0) {
        kpfuzz::check(out == 0, "the measuring pass hands nothing out");
        z.rewind();
        (void)kpfuzz::drivetransform(z, data + 1, size - 1, block, ok);
    }
    return 0;
}
