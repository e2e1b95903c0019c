// Packed directory records and typed record frames as backups hold them. The
// first byte picks the reader: the run of packed records of a file object
// (long, short and flat records one after another), one record read below a
// parent path, one flat record, or a run of typed record frames read through
// the typed views. Each element that reads is written again as a packed
// record, which must read back under the same name (or the name the writer
// gives an element without one).
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/dirrec.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/direlem/reparse.h"
#include "quillet/base/upath.h"

namespace
{

// What a listing shows of an element, then its packed record read back.
void useelement(DIRELEM &e)
{
    // What a restore takes of a link, a device and a sparse file.
    upath target;
    uint32_t type = 0, attrs = 0;
    (void)ReparsePoints::GetReparsePointDataFromDirelem(e, target, type, &attrs);
    (void)e.reparsetype();
    dataextents map;
    if (e.get_dataextents(map))
        kpfuzz::check(map.isinorder() && map.usedbytes() <= map.get_filesize(),
                      "a data-extents map fits its file");
    (void)e.location();
    (void)e.datalocation_image();
    (void)e.metalocation_image();
    fileref flat;
    e.flatten(flat, 0);
    fileref packed;
    if (!e.dolayout(packed, false)) return;
    DIRELEMp back(new DIRELEM());
    uint64_t pos = 0;
    // A name is cut to 4095 bytes; any other change is a fault. An element
    // without a name (a flat record may carry none; the record reader refuses
    // such names before anything is packed) reads back under whatever name its
    // typed records give, so only its reading is exercised.
    bool read = back->initialize(packed, pos, upath(), false);
    if (read && !e.getname().empty())
        kpfuzz::check(back->getname() == e.truncatedname(4095), "a packed record reads back under its name");
}

// Every typed view over the records.
void views(dirreclist *l)
{
    using namespace dirrec_pack;
    uint32_t u, a, b;
    uint64_t x, y, z;
    uint8_t byte;
    bool bit0, bit1;
    ustring text;
    fileref data;
    std::vector<fileref> entries;
    unsigned char block[16];
    (void)dumpdir_data(l).get(u, data);
    (void)text12_data(l).get(text);
    (void)lara_data(l).get(entries);
    (void)exttime_data(l).get(u, a, b);
    (void)u32_data(l, dirrec::KIND_ACLINODE).get(u);
    (void)sizeindex_data(l, 17).get(x, byte);
    (void)backuptag_data(l).get(text);
    (void)entrytype_data(l).get(byte, x, y);
    (void)inode_data(l).get(block);
    (void)containerloc_data(l).get(u, x, y);
    (void)ovqtar_dedup_leading(l).get(x, y, z, byte);
    (void)locchk_data(l).get(u, a);
    (void)dirstats_data(l).get(x, y, z);
    (void)filesize_data(l).get(x);
    (void)winrec_data(l).get(byte, bit0, bit1);
    location loc;
    (void)location_data(l).get(loc);
    (void)exttime64_data(l).get(x, y, z);
    baselocation bloc;
    (void)metaloc_data(l).get(bloc);
    (void)inode64_data(l).get();
    upath path;
    (void)path_data(l).get(path);
    (void)flags_data(l).get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    fileref in;
    in.create_filemem_copy(data + 1, (uint32_t)(size - 1));
    switch (data[0] % 4) {
    case 0: {
        direlem_unpacker u(in);
        DIRELEMp e(new DIRELEM());
        for (int i = 0; i < 1000 && u.next(*e); i++) {
            kpfuzz::check(u.position <= u.end, "the reader stays inside the records");
            useelement(*e);
        }
        break;
    }
    case 1: {
        DIRELEMp e(new DIRELEM());
        uint64_t pos = 0;
        if (e->initialize(in, pos, upath(ustring("/restore/dir")), true)) {
            kpfuzz::check(pos <= in.size64(), "position inside the record");
            useelement(*e);
        }
        break;
    }
    case 2: {
        DIRELEMp e(new DIRELEM());
        uint64_t pos = 0;
        if (e->inflate(in, false, pos) == 5) {
            kpfuzz::check(pos <= in.size64(), "position inside the record");
            useelement(*e);
        }
        break;
    }
    default: {
        dirreclist list;
        uint32_t pos = 0;
        for (int i = 0; i < 4096 && pos < in.size(); i++) {
            uint32_t before = pos;
            dirrecref r = dirrec::unpack(in, pos);
            if (r.get() == nullptr) {
                kpfuzz::check(pos == before, "a refused frame leaves the position");
                break;
            }
            kpfuzz::check(pos <= in.size() && pos > before, "a frame moves inside the bytes");
            if (r->kind == dirrec::KIND_END) break;
            list.add(r);
            fileref again;
            r->pack(again);
        }
        views(&list);
        break;
    }
    }
    return 0;
}
