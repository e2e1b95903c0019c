// Backup-read streams from outside through the record walk. The first byte
// picks the Office flag, the direction, strip-only and the block size; the
// rest is the stream. Without the Office flag and without strip-only every
// byte of a stream that walks cleanly comes out unchanged.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/streamdrive.h"
#include "quillet/container/streamtransform_backupread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    bool office = data[0] & 1, striponly = data[0] & 4;
    int direction = (data[0] >> 1) & 1;
    size_t block = 1 + (size_t)(data[0] >> 3) * 61;
    bool ok = false;
    StreamtransformBackupRead t(office, direction, striponly);
    uint64_t out = kpfuzz::drivetransform(t, data + 1, size - 1, block, ok);
    if (!office && !striponly && ok) kpfuzz::check(out == size - 1, "a plain walk passes every byte");
    if (office && direction == 0) {
        t.rewind();
        (void)kpfuzz::drivetransform(t, data + 1, size - 1, block, ok);
    }
    return 0;
}
