// Dates as users type them: the first byte picks the end-of-day switch, the
// rest is the text. Every result is invalid (-1) or a time from 1970 up to
// the forever mark, and a number the grammar hands back reads back the same
// through bxr_putdate.
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_getdate.h"

#include <stdlib.h>
#include <time.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("TZ", "America/New_York", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    int end_of_day = in.byte() & 1;
    std::string text = in.text();
    const time64_t base = 1772643600; // a Wednesday noon, three days before the daylight-saving change
    int flags = 0;
    time64_t r = bxr_getdatefromex(text.c_str(), base, &flags);
    kpfuzz::check(r == -1 || (r >= 0 && r <= 0x7fffffff), "grammar result out of range");
    kpfuzz::check((flags & ~63) == 0, "unknown item flags");
    if (r > 2359 && text.find_first_not_of("0123456789") == std::string::npos) {
        char buf[32];
        kpfuzz::check(bxr_getdatefrom(bxr_putdate(r, buf, sizeof buf), base) == r, "number round trip");
    }
    int locale_form = -1;
    time64_t u = bxr_getdatetime_input(text.c_str(), end_of_day, &locale_form);
    kpfuzz::check(u == -1 || (u >= 0 && u <= 0x7fffffff), "input result out of range");
    kpfuzz::check(locale_form == 0 || locale_form == 1, "locale flag");
    return 0;
}
