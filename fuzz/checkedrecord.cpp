// A backup's checked record read back from bytes from outside, as the next
// incremental reads it: a record either parses whole or leaves nothing
// vouched for, and one that parses writes back to the same bytes.
#include "quillet/container/checkedrecord.h"

#include "fuzz/fuzzinput.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkedrecord r;
    bool whole = r.parse(data, size);
    kpfuzz::check(whole || r.empty(), "a refused record vouches for nothing");
    if (whole) {
        std::string again = r.image();
        // The older forms (without held containers, without the start,
        // without the round, without written containers too) are written in
        // the newest one.
        bool older = size >= 8 && (data[7] == '1' || data[7] == '2' || data[7] == '3' || data[7] == '4');
        if (!older)
            kpfuzz::check(again == std::string((const char *)data, size), "a record writes back as it was read");
        checkedrecord back;
        kpfuzz::check(back.parse((const unsigned char *)again.data(), again.size()) && back.image() == again,
                      "a record reads back from its own form");
        // What it vouches for stays inside what it holds.
        kpfuzz::check(!r.covers("", 0, 1), "no container without a name");
    }
    return 0;
}
