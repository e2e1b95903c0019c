// Server-side directory data as the directory-element iterator reads it: the
// input is a list of chunks (a kind byte, a 16-bit length, the bytes), chunk
// i named by the hash filled with i + 1; the walk starts at chunk 1. Every
// child is read with its location; damaged data may end the walk with an
// error, never with a crash or a walk that does not end (a composite that
// comes round again is refused).
#include "quillet/direlem/direlem_iter.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "tests/quillet/direlem/memchunks.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    auto chunks = std::make_shared<kptest::memchunks>();
    for (int i = 1; in.left() > 0 && i < 250; i++) {
        uint8_t kind = in.byte();
        uint32_t len = (uint32_t)in.byte() << 8 | in.byte();
        std::string bytes;
        for (uint32_t k = 0; k < len && in.left() > 0; k++)
            bytes.push_back((char)in.byte());
        fileref f;
        f.create_filemem_copy(bytes.data(), (uint32_t)bytes.size());
        chunks->chunks[kptest::filledhash((unsigned char)i)] = {kind, f};
    }
    hfs_info hfs;
    try {
        for (direlem_iter it(kptest::filledhash(1), &hfs, chunks), end; it != end; ++it) {
            (void)it->getname();
            (void)it->location().image(false);
        }
    } catch (const std::runtime_error &) {
    }
    return 0;
}
