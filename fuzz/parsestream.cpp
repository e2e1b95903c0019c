// The input stream parser over a stream from outside, read from a memory
// region. The first byte picks the stream format (tar, pax and ovqtar headers
// among them); the second bit set of the next byte asks for holes (an extents
// list from the next 16 bytes). Entries are asked for one after another, with
// their link targets, alternate-data records and data, until the end.
#include "quillet/container/parsestream.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/container/paxrec.h"

#include <algorithm>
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
    char buf[700];
    for (int entries = 0; entries < 64 && p.getentry(e, alt, stub); entries++) {
        fileref target = p.takelinktarget();
        if (alt.size() == 1) {
            // Alternate-data records follow, as the append cycle reads them.
            fileref len;
            for (int r = 0; r < 8 && p.getdata(4, len, "altlen") == 4; r++) {
                if (len.data() == nullptr) break;
                uint32_t n = len.data()[0] | len.data()[1] << 8;
                if (n == 0) break;
                fileref piece;
                if (p.getdata(n, piece, "altname") != n || p.getdata(8, piece, "altsize") != 8) break;
                uint32_t size = piece.data()[0] | piece.data()[1] << 8;
                if (p.getdata(size, piece, "altdata") != size) break;
            }
            p.zero_alignpos();
        }
        int64_t want = e.get() != nullptr ? (int64_t)(e->file_size() % 65536) : 0;
        for (int i = 0; i < 4096 && want > 0 && !p.hitend(); i++) {
            fileref hole;
            int64_t n = (i & 1) ? p.readdata(buf, std::min<int64_t>(want, (int64_t)sizeof buf))
                                : p.readwithholes(buf, std::min<int64_t>(want, (int64_t)sizeof buf), hole);
            if (n <= 0 && hole.get() == nullptr) break;
            want -= n > 0 ? n : 0;
        }
        alt = fileref();
        stub = fileref();
    }
    paxrec attrs(32, false);
    attrs.readpax(bytes);
    DIRELEM elem;
    elem.set_nominalsize(data[1]);
    (void)p.init(elem, attrs, data[1]);
    return 0;
}
