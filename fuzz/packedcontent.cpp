// Packed file content as the engine reads it back from storage or a peer:
// the input's first byte picks the key (none, 16 or 32 bytes) and the bound
// on the plain size, the rest is the packed form. is_encrypted reads its
// header, ucompress unpacks it, and an unpacked result must keep the bound.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/base/filepack.h"
#include "quillet/base/fileref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 200000) return 0;
    // The default bound, small enough that a forged size costs no time.
    packoptions::maxorigsize = 1u << 20;
    kpfuzz::input in(data, size);
    uint8_t mode = in.byte();
    fileref key;
    unsigned char keybytes[32];
    for (int i = 0; i < 32; i++)
        keybytes[i] = (unsigned char)(i * 7 + 1); // the seeds' key
    if (mode % 3 == 1) key.create_filemem_copy(keybytes, 16);
    if (mode % 3 == 2) key.create_filemem_copy(keybytes, 32);
    static const uint32_t bounds[4] = {0, 1, 4096, 65536};
    uint32_t bound = bounds[(mode >> 2) & 3];
    std::string packed = in.rest();
    fileref f;
    f.create_filemem_copy(packed.data(), (uint32_t)packed.size());
    int32_t enc = f.is_encrypted();
    kpfuzz::check(enc >= -4 && enc <= 4, "is_encrypted within its codes");
    if (f.ucompress(key, bound)) {
        uint32_t limit = bound ? bound : packoptions::maxorigsize;
        kpfuzz::check(f.size() <= limit, "unpacked content within the bound");
        kpfuzz::check(f.size() == 0 || f.data() != nullptr, "unpacked content in memory");
    }
    return 0;
}
