// Record lists as the dedup server sends them (list images inside account
// replies): the first byte picks a plain record list or the root-hash list of
// backups; then come 136 bytes of the request's range record and the image.
// An image that is taken is used as the client uses a reply: counted, sorted,
// filtered, merged, compacted, printed and copied out and back in.
#include "quillet/direlem/listbase.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/direlem/roothashlist.h"

#include <stdio.h>
#include <vector>

namespace
{

// Bytes of a range record the lists read (the bound at byte 128, the
// request's flags word at byte 132).
const size_t rangebytes = 136;

FILE *nowhere()
{
    static FILE *f = fopen("/dev/null", "w");
    return f;
}

void uselist(listbase &l, const MSGX_RANGE_T *range)
{
    if (!l.defined()) return;
    kpfuzz::check(l.valid(), "a taken image passes its own check");
    kpfuzz::check(l.count() <= l.header()->recMax, "count within the slots");
    std::vector<unsigned char> rec(l.header()->recSize);
    for (uint32_t i = 0; i < l.header()->recMax; i++) {
        (void)l.flags(i);
        (void)l.accept(i, range);
        kpfuzz::check(l.getrecord(rec.data(), i), "every slot reads");
    }
    std::vector<unsigned char> packed(l.compactsize(3));
    kpfuzz::check(l.compact(packed.data(), 3, false), "compact the last three");
    fileref out;
    kpfuzz::check(l.tofileref(out), "the image copies out");
    listbase back(out);
    kpfuzz::check(back.defined() && back.imagesize() == l.imagesize() &&
                      memcmp(back.header(), l.header(), l.imagesize()) == 0,
                  "the copied image reads back whole");
    listbase merged(l);
    (void)merged.merge(l, range);
    l.printto(nowhere(), 2);
    l.sort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 + rangebytes) return 0;
    std::vector<unsigned char> range(data + 1, data + 1 + rangebytes);
    const MSGX_RANGE_T *r = (const MSGX_RANGE_T *)range.data();
    const unsigned char *image = data + 1 + rangebytes;
    uint32_t length = (uint32_t)(size - 1 - rangebytes);
    if (data[0] & 1) {
        roothashlist l(image, length);
        if (!l.hasstorage()) return 0;
        uselist(l, r);
        for (uint32_t i = 0; i < l.header()->recMax; i++)
            (void)l.matches(i, r);
        (void)l.mostRecentTime();
        (void)l.nextOldestAfterTime(0);
        (void)l.findByTime(0);
        char hashtext[41];
        uint64_t when;
        (void)l.nthValid(0, &when, hashtext);
        for (int format : {0, 1, 5, 6, 7, 8})
            l.printTo(nowhere(), format, "p", true);
        l.terminateLabels();
        l.sort(1);
        (void)l.applyRange(r);
    } else {
        listbase l(image, length);
        uselist(l, r);
    }
    return 0;
}
