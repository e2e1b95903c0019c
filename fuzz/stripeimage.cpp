// A 160-byte stripe information image as the server sends it: read,
// validated, printed and written back; every operation stays inside the
// record whatever its counts say.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/protocol/stripeinfo.h"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(tstripeinfo) || size > 4 * sizeof(tstripeinfo)) return 0;
    tstripeinfo s = tstripeinfo::fromimage(data);
    stripelistitem item(s);
    bool valid = item.validate();
    ustring text = s.text();
    kpfuzz::check(!text.empty(), "a stripe has a text");
    tstripeinfo other = tstripeinfo::fromimage(data + size - sizeof(tstripeinfo));
    s.parity.canaddparity(8, other.parity.placemode, other.kind(), other);
    if (valid) {
        s.parity.add(other);
        s.parity.remove(other);
        kpfuzz::check(s.parity.pcount <= s.parity.pmax, "a valid group stays within its maximum");
    }
    fileref img = s.image();
    kpfuzz::check(img.size() == sizeof(tstripeinfo), "the image is 160 bytes");
    return 0;
}
