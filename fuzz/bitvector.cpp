// A bit-vector image as boolvect::load reads it from a file: the first byte
// picks lazy pages and the page size, the rest is the image of 32-bit words.
// Every set bit the searches find must be one of the image, and their number
// the image's count of set bits.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/options/boolvect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536) return 0;
    bool lazy = data[0] & 1;
    uint64_t pagesize = (uint64_t)((data[0] >> 1) & 7) * 8; // 0: one page for all
    fileref image;
    image.create_filemem_copy(data + 1, (uint32_t)(size - 1));
    boolvect v("fuzz-dir", "fuzz-page", 1, true, pagesize, false, lazy);
    int bits = v.load(image);
    size_t words = (size - 1) / 4;
    kpfuzz::check(bits == (int)(words * 32), "length is the whole words of the image");
    int count = 0;
    for (int i = v.findnext(true, 0, -1); i != -1; i = v.findnext(true, i + 1, -1)) {
        uint32_t w;
        memcpy(&w, data + 1 + (size_t)(i / 32) * 4, 4);
        kpfuzz::check((w >> (i % 32)) & 1, "a found bit is set in the image");
        count++;
    }
    int expected = 0;
    for (size_t k = 0; k < words; k++) {
        uint32_t w;
        memcpy(&w, data + 1 + k * 4, 4);
        expected += __builtin_popcount(w);
    }
    kpfuzz::check(count == expected, "every set bit is found");
    if (bits > 0)
        kpfuzz::check(v.findprev(true, bits - 1) == v.findprev(true, INT32_MAX), "search from beyond");
    v.set(bits + 40); // past the length: reported or refused, never outside the pages
    v.test(-5);
    return 0;
}
