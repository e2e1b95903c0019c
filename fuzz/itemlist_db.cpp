// An asset's item list as the file cycle meets it: the input is an SQLite
// database, opened as the item list and looked up by a few ids, and opened
// again as the extent database of an item whose ranges are read. A damaged
// file may fail with the wrapper's Exception; it must never hang, crash,
// leak or create a file.
#include "fuzz/enginestart.h"
#include "fuzz/inputfile.h"
#include "quillet/fbb/xssinfoattr.h"

#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_input_file("itemlist", data, size);
    if (path.empty()) return 0;
    try {
        xssinfoattr list(path.c_str());
        for (const char *id : {"/data/f1", "/DATA/F2", "", "/missing"}) {
            xssitemattrp item = list.item(id);
            if (item) (void)item->getformat().length();
        }
    } catch (const Exception &) {
    }
    try {
        // The same bytes as an extent database (its path is not taken from
        // the input, so nothing outside the fuzzer's file is opened).
        xssitemattr item("raw", path.c_str());
        int64_t off = 0, len = 0;
        if (item.hasextents())
            for (int i = 0; i < 64 && item.next_extent(off, len); i++) {
            }
    } catch (const Exception &) {
    }
    unlink(path.c_str());
    return 0;
}
