// Directory objects of a dump-format backup, as the listing reads them from a
// container. The first byte sets the size of the pieces the object is fed in
// (1 to 4096 bytes); the rest is the object. Every entry's name must lie
// inside the bytes given. The same object goes through the name search, and
// through the display without a backup to look in (text, XML and the fast
// variant, whose bitmap the entries' inode numbers size), with the first
// bytes as its type map.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/container/dumpformat.h"
#include "quillet/restore/dumpdisplay.h"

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

// Feeds the object to d as the listing does.
void feed(dumpformat_directory &d, const uint8_t *data, size_t size, size_t piece)
{
    bool keepgoing = true;
    for (size_t off = 1; off < size && keepgoing; off += piece) {
        size_t n = size - off < piece ? size - off : piece;
        fileref chunk;
        chunk.create_filemem_copy(data + off, (uint32_t)n);
        if (!d.append_chunk(chunk, keepgoing)) break;
    }
    (void)d.finished();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    size_t piece = (size_t)data[0] * 16 + 1;
    walker w;
    feed(w, data, size, piece);
    search_dir s(ustring("file.txt"));
    feed(s, data, size, piece);
    fileref bits;
    bits.create_filemem_copy(data, (uint32_t)(size < 64 ? size : 64));
    for (int mode = 0; mode < 3; mode++) {
        xml_messagep browse(new xml_message(ustring("browse")));
        display d(mode == 1, true, false, mode == 1 ? 0 : 2, nullptr, DIRELEM(), browse, bits, mode == 2);
        feed(d, data, size, piece);
        if (mode == 2) {
            kpfuzz::check(!d.fast_browse(), "no backup: the fast browse cannot find its roots");
            d.browse_ordinary();
        }
    }
    inodemap m;
    m = inodemap(bits);
    (void)m.count();
    (void)m.isset(data[0]);
    inodetypemap t(bits);
    (void)t.kind(data[0]);
    return 0;
}
