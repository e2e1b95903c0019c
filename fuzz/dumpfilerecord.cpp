// A stored dump file record (TS_INODE header, its present blocks, TS_ADDR
// headers and theirs) turned back into the plain file the way a restore does:
// every copy must lie inside the record and inside the file's size.
#include "quillet/fbb/dumpstream.h"

#include "quillet/base/dumporder.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

#include <stdint.h>
#include <stdlib.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1024) return 0;
    fileref first;
    first.create_filemem_copy(data, 1024);
    int32_t inode = (int32_t)get32_dumporder(data + 20);
    crossplatform_ctl c(ustring("/fuzz"));
    c.set_backup_size((int64_t)size);
    int64_t filesize = 0;
    if (!c.parsefileheader(first, inode, filesize)) return 0;
    std::vector<uint8_t> file;
    for (int steps = 0; steps < 4096; steps++) {
        int64_t backuploc = 0, fileloc = 0;
        int32_t n = 0;
        int action = c.get_next_action(backuploc, fileloc, n);
        if (action == crossplatform_ctl::ACTION_DONE) break;
        if (action != crossplatform_ctl::ACTION_HEADER && (n < 0 || fileloc < 0 || fileloc + n > c.outfile_size()))
            abort();
        if (action == crossplatform_ctl::ACTION_HEADER) {
            if (backuploc < 0 || backuploc + 1024 > (int64_t)size) break;
            fileref h;
            h.create_filemem_copy(data + backuploc, 1024);
            if (!c.parsefileheader(h, inode, filesize)) break;
        } else if (action == crossplatform_ctl::ACTION_COPY) {
            if (backuploc < 0 || backuploc + n > (int64_t)size) break; // caller's bound: a short record
            file.assign(data + backuploc, data + backuploc + n);
        }
    }
    return 0;
}
