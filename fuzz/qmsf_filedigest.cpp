// The content check of stored file objects, as the reuse check feeds it the
// bytes its lane checksum read passes over a region of a container (a file
// object, or a directory with all it holds). The input: one byte choosing
// the piece size, then the region. Whatever it holds, every file object the
// walk closes lies inside what was fed, after the one before, and its
// verdict agrees with its two hashes.
#include "quillet/container/qmsf_filedigest.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    static const uint32_t pieces[] = {1, 3, 4096, 1 << 20};
    uint32_t piece = pieces[data[0] & 3];
    const uint8_t *region = data + 1;
    size_t length = size - 1;
    qmsf_filedigest walk;
    for (size_t at = 0; at < length;) {
        uint32_t n = (uint32_t)std::min<size_t>(piece, length - at);
        qmsf_filedigest::observe(&walk, region + at, n);
        at += n;
    }
    int64_t end = 0;
    for (const qmsf_filedigest::fileobject &f : walk.files()) {
        kpfuzz::check(f.start >= end && f.length > 0 && f.start + f.length <= (int64_t)length,
                      "a file object lies inside the region, after the one before");
        end = f.start + f.length;
        if (f.found == qmsf_filedigest::nohash) kpfuzz::check(f.recorded.isnull(), "no hash is a null hash");
        if (f.found == qmsf_filedigest::match)
            kpfuzz::check(f.recorded == f.computed, "a match is of equal hashes");
        if (f.found == qmsf_filedigest::mismatch)
            kpfuzz::check(!f.recorded.isnull() && f.recorded != f.computed,
                          "a mismatch is of a recorded hash");
    }
    return 0;
}
