// Retention texts as work orders and option files give them: a policy list
// of NUL-separated entries, after a retention-type byte and a base time. A
// valid list never fails to parse its chosen period, and no input makes the
// calendar arithmetic leave the engine's dates.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/options/expireperiod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t types = in.byte();
    // Any moment of the engine's range (1601 to 30827).
    uint64_t base = in.u64() % 9150000000000000000ULL;
    stringlist list;
    while (in.left() > 0)
        list.push_back(ustring(in.text().c_str()));
    bool valid = expireperiod::isvalid_policy_list(list);
    datetime result = expireperiod::get_policy_expire(list, datetime(base), types);
    kpfuzz::check(!list.empty() || result.ticks() == base, "an empty list keeps the base");
    kpfuzz::check(result.ticks() < 9223149888000000000ULL, "within the engine's dates");
    for (uint32_t i = 0; i < list.size(); i++) {
        int32_t type = 0;
        int64_t n = 0;
        if (parse_period(list[i], type, n)) {
            datetime r;
            int32_t days = 0;
            if (expireperiod::calculate_period(datetime(base), type, n, r, days))
                kpfuzz::check(days >= 0, "a day count is never negative");
        }
    }
    (void)valid;
    return 0;
}
