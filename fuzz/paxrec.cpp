// Pax attribute records and the container element built from them, as a
// container reads each object's attributes from a backup stream. The first
// byte picks the records alone or the element; the rest is the records. What
// reads is written back, and what is written must read again whole.
#include "quillet/container/paxrec.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/dataextents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    fileref buffer;
    buffer.create_filemem_copy(data + 1, (uint32_t)(size - 1));
    if ((data[0] & 1) == 0) {
        paxrec attrs(32, false);
        if (attrs.readpax(buffer)) {
            fileref out;
            kpfuzz::check(attrs.writepax(out), "records write");
            paxrec back(32, false);
            kpfuzz::check(back.readpax(out), "written records read again");
            fileref again;
            back.writepax(again);
            kpfuzz::check(again.size64() == out.size64(), "records keep their size");
            uint64_t n;
            (void)back.getulong(ustring("size"), n);
        }
        return 0;
    }

    // Bit 1 puts a parent in front of the record's path, as a restore does.
    udirelemp e(new udirelem(DIRELEMp(), buffer, (data[0] & 2) != 0 ? upath(ustring("/restore")) : upath()));
    (void)e->getsize();
    (void)e->getheadflags();
    (void)e->isContinue();
    (void)e->isMetadata();
    (void)e->getendobjresult();
    (void)e->isFile();
    ucontainer::metainfo info;
    (void)e->getmetadata(info);
    fileref ext;
    if (e->getextents(ext)) {
        dataextents map;
        (void)map.parse(ustring("fuzz"), e->getname(), ext, false);
    }
    (void)e->xmlimage();
    (void)e->listing_line(ustring(), true);
    (void)e->debug_image();
    // A stored meta text reads as a type of the table, and an image reads back.
    ustring metatext;
    if (e->attrs.gettext(ustring("ORUVEL.metadata"), metatext)) {
        udirelem::meta m = udirelem::meta::parse(metatext);
        kpfuzz::check(m.type >= 0 && m.type < udirelem::metatypecount, "meta type in the table");
        udirelem::meta back = udirelem::meta::parse(m.image());
        kpfuzz::check(back.type == m.type && back.num == m.num, "meta image reads back");
    }
    fileref flat;
    (void)e->flatten(flat, true);
    fileref attrs;
    (void)e->writeattributes(attrs);
    udirelemp copy(new udirelem(*e));
    (void)copy->getsize();
    return 0;
}
