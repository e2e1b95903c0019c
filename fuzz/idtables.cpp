// The user and group tables of a backup as the listing reads them: "id:name"
// lines, refused whole when one line is not a decimal id, a colon and a
// name. A table that reads is written back and must read back the same.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/base/associd.h"
#include "quillet/base/fileref.h"
#include "quillet/restore/utar_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fileref file;
    file.create_filemem_copy(data, (uint32_t)size);
    userid map;
    map.setresolve(false);
    if (!utar_commands::parse_id_table(file, map)) {
        kpfuzz::check(map.count() == 0, "a refused table leaves the map empty");
        return 0;
    }
    userid back;
    back.setresolve(false);
    kpfuzz::check(utar_commands::parse_id_table(map.to_file(), back), "a written table reads back");
    kpfuzz::check(back.count() == map.count(), "element count round trip");
    return 0;
}
