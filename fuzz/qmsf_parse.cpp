// The QMSF stream parser over a backup stream from outside. The first byte
// sets how the stream is read: bit 0 a seekable container file (else a pipe),
// bit 1 data spanning several sections, bit 2 the object cache, bits 3-4 the
// size of the data pieces; the rest is the stream. Every object is taken with
// its data in pieces, with seeks inside it on a file, and a file is read a
// second time from the first object's offset, as a restore jumps back.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/memstream.h"
#include "quillet/container/qmsf.h"
#include "quillet/direlem/location.h"

namespace
{

const int maxobjects = 256;

// Reads objects until the end, an error or the bound; the first object's
// container offset goes to first (-1 without one).
void readall(qmsf &q, bool multisection, bool seekable, int64_t piece, int64_t &first)
{
    first = -1;
    for (int i = 0; i < maxobjects; i++) {
        udirelemp e;
        unsigned char ismeta = 0;
        int rc = q.parse(e, ismeta, multisection);
        if (rc != 0) return;
        kpfuzz::check(!e.isnull(), "an object is handed out");
        (void)e->getsize();
        (void)e->getheadflags();
        std::shared_ptr<location> where = e->getdataloc();
        if (where && first == -1) first = where->abs_offset;
        if (seekable && i % 3 == 1) {
            (void)q.seek_in_object(piece, 0);
            (void)q.seek_in_object(-1, 1);
            (void)q.seek_in_object(0, 2);
            (void)q.seek_in_object(0, 0);
        }
        for (int k = 0; k < 4096; k++) {
            fileref out;
            int d = q.parse_data(0, piece, out, i % 4 == 3);
            if (d != 0 || out.size() == 0) break;
            kpfuzz::check(out.size64() <= (uint64_t)piece, "a piece within what was asked");
        }
        if (where) q.release(where->abs_offset);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    uint8_t how = data[0];
    bool seekable = how & 1, multisection = how & 2, cache = how & 4;
    static const int64_t pieces[] = {1, 7, 4096, 1 << 20};
    int64_t piece = pieces[(how >> 3) & 3];
    fileref transport(new kpfuzz::memstream(data + 1, size - 1, seekable));
    qmsf q(transport, 0x2, 2, cache);
    if (q.isfailed()) return 0;
    int64_t first = -1;
    readall(q, multisection, seekable, piece, first);
    if (seekable && first >= 0 && q.seek(first, 0) >= 0) readall(q, multisection, seekable, piece, first);
    return 0;
}
