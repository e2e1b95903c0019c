// The flat form of data regions as a directory element record carries it,
// and chunk content walked as composite or directory entries. The first byte
// is the hash-kind word of the walk; the rest is both the flat form and the
// chunk. A flat form that inflates must flatten to the same bytes.
#include "quillet/io/dataregions.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    hashkind kind(in.byte());
    std::string bytes = in.rest();
    fileref f;
    f.create_filemem_copy(bytes.data(), (uint32_t)bytes.size());
    endoffsets_t regions;
    if (data_regions::inflate(f, regions)) {
        fileref again = data_regions::flatten(regions);
        kpfuzz::check(again == f, "regions flatten to the bytes they came from");
        (void)data_regions::image(regions);
        int64_t a = 0, b = 0;
        (void)data_regions::laststart(regions, a, b);
    }
    compiterator it(kind, f);
    for (int n = 0; n < 100000 && ++it; n++) {
        (void)it.hash();
        (void)it.size();
        (void)it.getisatom();
    }
    return 0;
}
