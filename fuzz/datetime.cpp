// Date and time texts as users give them in options and peers in XML: the
// first byte picks the reader (a date and time against a reference value,
// the UTC text form, a date, a time of day, a duration in both forms), the
// next eight the reference value, the rest is the text. A value that reads
// is written back in the form the engine writes it and must read back the same.
#include "fuzz/fuzzinput.h"
#include "quillet/base/datetime.h"
#include "quillet/base/memman.h"

#include <time.h>

// The engine records its zone at start-up; UTC keeps runs the same everywhere.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memman::init(0, nullptr);
    setenv("TZ", "UTC", 1);
    datetime::inittimezone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t which = in.byte();
    uint64_t reference = in.u64();
    std::string text = in.text();
    switch (which % 7) {
    case 0:
    case 1:
    case 2: {
        datetime d(reference);
        if (which % 7 == 2)
            d.fromtext(ustring(text.c_str()));
        else if (!d.parse(text.c_str(), which % 7 == 0))
            break;
        if (d.isillegal() || d.isnull() || d.ticks() % datetime::ticks_per_second != 0) break;
        datetime back;
        back.fromtext(d.to_string(true));
        kpfuzz::check(back == d, "date and time reads back from its UTC text");
        break;
    }
    case 3: {
        dateonly d;
        d.parse(text.c_str());
        if (d.ticks() == 0 || d.ticks() == datetime::illegal) break;
        dateonly back;
        back.parse(d.to_string(true).c_str());
        kpfuzz::check(back.ticks() == d.ticks(), "date reads back");
        break;
    }
    case 4: {
        timeofday t;
        t.parse(text.c_str());
        if (t.ticks() == 0 || t.ticks() == datetime::illegal) break;
        (void)t.to_string(true);
        break;
    }
    default: {
        duration d;
        if (which % 7 == 5) {
            try {
                d.parse(text.c_str());
            } catch (const datetimeerror &) {
                kpfuzz::check(d.ticks() == datetime::illegal, "a refused duration is illegal");
                break;
            }
        } else {
            d.fromtext(ustring(text.c_str()));
        }
        bool valid = false;
        (void)d.days(valid);
        (void)d.to_string(true);
        if (d.ticks() == datetime::illegal || d.ticks() % datetime::ticks_per_second != 0 ||
            d.ticks() / datetime::ticks_per_second / 3600 > 0xFFFFFFFFULL)
            break;
        duration back;
        back.fromtext(d.to_string(false));
        kpfuzz::check(back.ticks() == d.ticks(), "duration reads back");
        break;
    }
    }
    return 0;
}
