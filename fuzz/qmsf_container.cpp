// The QMSF container read as restore and listing read it: objects one after
// another through the container's own accounting (directory levels, object
// sizes, continuation pieces), their data taken in pieces, passed over by
// skips, read at offsets and sought inside. The first byte sets the reading:
// bit 0 a seekable container file (else a pipe), bit 1 the object cache,
// bit 2 an extents-enabled container, bits 3-4 how each object's data is
// taken, bit 5 objects taken as restore takes them (their data may span
// several sections); the rest is the stream.
#include "quillet/container/qmsf_container.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/memstream.h"
#include "quillet/container/udirelem.h"
#include "tests/quillet/container/containertest.h"

namespace
{

typedef qmsf_container container;

const int maxobjects = 256;

// Takes the current object's data the way given.
void takedata(ucontainer::base &c, int way, fileoffset size)
{
    fileref piece;
    switch (way) {
    case 0: // in pieces to the end
        for (int k = 0; k < 4096 && c.getdata(4093, piece) == 0; k++) {
        }
        break;
    case 1: // passed over
        (void)c.skipdata();
        break;
    case 2: { // a little, a jump inside, the rest
        (void)c.getdata(3, piece);
        if (c.seek_in_object(size > 0 ? size / 2 : 0, 0) == 0) {
            for (int k = 0; k < 4096 && c.getdata(65536, piece) == 0; k++) {
            }
        }
        (void)c.get_objoffset();
        break;
    }
    default: { // through the extents-aware reading, where data lies at offsets
        fileoffset at = -1;
        for (int k = 0; k < 4096 && c.getdata(1000, piece, at) == 0; k++) {
        }
        break;
    }
    }
    (void)c.get_bytes_remaining();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    uint8_t how = data[0];
    bool seekable = how & 1, cache = how & 2, extents = how & 4;
    int way = (how >> 3) & 3;
    bool spanning = how & 0x20;
    fileref transport(new kpfuzz::memstream(data + 1, size - 1, seekable));
    uint64_t flags = ucontainer::flag_parse | (extents ? ucontainer::flag_enable_extents : 0);
    ucontainer::basep c(new container(transport, flags, ucontainer::media_disk, 1, nullptr, cache));
    for (int i = 0; i < maxobjects; i++) {
        udirelemp e;
        fileoffset objsize = 0;
        bool end = true;
        int rc = spanning ? c->getobj(e, end, false) : c->getobj(e, objsize);
        if (spanning && rc == 0) objsize = e->getsize();
        if (rc != 0) break;
        kpfuzz::check(!e.isnull(), "an object is handed out");
        if (!e->isdir() && !e->isAscend()) takedata(*c, way, objsize);
    }
    (void)c->get_error();
    c->close_container();
    return 0;
}
