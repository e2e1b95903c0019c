// The input stream parser over a stream from outside, read from a memory
// region. The first byte picks the stream format; the second bit set of the
// next byte asks for holes (an extents list from the next 16 bytes). Entries
// are asked for, their control attributes read and data pulled until the end.
#include "quillet/container/parsestream.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/container/paxrec.h"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    fileref bytes;
    bytes.create_filemem_copy(data + 2, (uint32_t)(size - 2));
    parsestream p(ustring("&-1"), data[0] % 15, 512, 0, 0, ustring());
    p.setmemorysource(bytes);
    if ((data[1] & 2) && size >= 18) {
        uint64_t off, len;
        memcpy(&off, data + 2, 8);
        memcpy(&len, data + 10, 8);
        dataextents e;
        e.enter((int64_t)(off % 65536), (int64_t)(len % 65536));
        e.set_filesize((int64_t)(off % 131072));
        p.setextents(e);
    }
    DIRELEMp e;
    fileref alt, stub;
    (void)p.getentry(e, alt, stub);
    paxrec attrs(32, false);
    attrs.readpax(bytes);
    DIRELEM elem;
    elem.set_nominalsize(data[1]);
    (void)p.init(elem, attrs, data[1]);
    char buf[700];
    for (int i = 0; i < 4096 && !p.hitend(); i++) {
        fileref hole;
        int64_t n = (i & 1) ? p.readdata(buf, (int64_t)sizeof buf) : p.readwithholes(buf, (int64_t)sizeof buf, hole);
        if (n <= 0 && hole.get() == nullptr) break;
    }
    return 0;
}
