// Replies to the command object's LOOKUP_PATH request as the dedup server
// would send them: the reply's wire header (short, or long with flag X) and
// its data part, read as the path lookup in a backup reads them, under an
// empty base path and under a base path.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/messagebytes.h"
#include "quillet/direlem/direlem.h"
#include "quillet/restore/utar_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    message m;
    if (kpfuzz::messagefrombytes(data, size, m) == 0) return 0;
    for (const char *base : {"", "/restore/here"}) {
        DIRELEM e;
        ustring error;
        if (utar_commands::lookup_path_reply(m, e, upath(ustring(base)), error)) {
            kpfuzz::check(error.empty(), "a filled element has no error text");
            (void)e.getname();
            (void)e.getpath().image('/');
            (void)e.isdir();
            (void)e.file_size();
        } else {
            kpfuzz::check(!error.empty(), "a refused reply says why");
        }
    }
    return 0;
}
