// Data-extent maps as they arrive inside backup streams and attribute sets:
// the first byte picks the binary image or the XML form, the rest is the map.
// A map that reads is used as restore and the container use it (sizes,
// order, look-ups, union and intersection) and written back in its own form,
// which must read back the same.
#include "quillet/direlem/dataextents.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    bool xml = data[0] & 1;
    fileref file;
    file.create_filemem_copy(data + 1, (uint32_t)(size - 1));
    dataextents map;
    if (!map.parse(ustring("fuzz"), ustring("object"), file, xml)) return 0;

    (void)map.usedbytes();
    (void)map.isinorder();
    for (const dataextent &e : map.extents()) {
        (void)map.contains(e.offset);
        (void)map.contains((int64_t)((uint64_t)e.offset + (uint64_t)e.length - 1));
    }
    dataextents joined = map | map;
    dataextents common = map & map;
    (void)joined.usedbytes();
    (void)common.usedbytes();

    fileref image;
    image.create_filelist(0, true);
    map.image(image);
    dataextents back;
    if (map.count() > 0) {
        kpfuzz::check(back.parse(ustring("fuzz"), ustring("again"), image, false) && back == map,
                      "binary image round trip");
        kpfuzz::check(back.get_filesize() == map.get_filesize(), "file size round trip");
    }
    return 0;
}
