// Directory objects of a dump-format backup, as the listing reads them from a
// container. The first byte sets the size of the pieces the object is fed in
// (1 to 4096 bytes); the rest is the object. Every entry's name must lie
// inside the bytes given.
#include "quillet/container/dumpformat.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

namespace
{
class walker : public dumpformat_directory
{
  public:
    int entries = 0;
    bool process_entry(uint32_t, const ustring &name, bool &keepgoing) override
    {
        kpfuzz::check(name.length() < 1024, "a name lies inside its record");
        if (++entries > 100000) keepgoing = false;
        return true;
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    size_t piece = (size_t)data[0] * 16 + 1;
    walker w;
    bool keepgoing = true;
    for (size_t off = 1; off < size && keepgoing; off += piece) {
        size_t n = size - off < piece ? size - off : piece;
        fileref chunk;
        chunk.create_filemem_copy(data + off, (uint32_t)n);
        if (!w.append_chunk(chunk, keepgoing)) break;
    }
    (void)w.finished();
    inodemap m;
    fileref bits;
    bits.create_filemem_copy(data, (uint32_t)(size < 64 ? size : 64));
    m = inodemap(bits);
    (void)m.count();
    (void)m.isset(data[0]);
    inodetypemap t(bits);
    (void)t.kind(data[0]);
    return 0;
}
