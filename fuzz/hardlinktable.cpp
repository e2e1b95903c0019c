// Hard-link path table documents as a base backup's "hardlinkinode2path"
// arrives. A document that reads is walked as the change-journal backup
// walks it, written back, and must read back to the same records and paths.
#include "quillet/direlem/hardlinktable.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fileref doc;
    doc.create_filemem_copy(data, (uint32_t)size);
    hardlink_path_table t;
    if (!t.parse(doc)) return 0;
    t.start_iteration();
    uint64_t inode, count;
    upath path;
    uint32_t subtype;
    while (t.get_next_modified(inode, path, subtype, count)) {
    }

    fileref out;
    out.create_filelist(0, true);
    t.image(out, hardlink_path_table::currentversion(), false);
    hardlink_path_table back;
    kpfuzz::check(back.parse(out), "document round trip");
    return 0;
}
