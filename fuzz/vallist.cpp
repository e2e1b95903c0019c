// Value lists read from comma-separated text, as attribute values and option
// lists arrive: the input is a list of patterns, a NUL, then a list of values.
// Each list must come back unchanged through its own text form, then the
// patterns are matched against the values.
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_vallist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::string ptext = in.text();
    std::string vtext = in.text();
    vallist patterns = vallist_new_from_csv(ptext.c_str());
    vallist values = vallist_new_from_csv(vtext.c_str());

    for (vallist l : {patterns, values}) {
        if (l == nullptr) continue;
        char *csv = vallist_to_csv(l, 0);
        vallist back = vallist_new_from_csv(csv);
        kpfuzz::check(vallist_cmp_exact(l, back) == 0, "csv round trip");
        vallist_free(back);
        free(csv);
        char *cut = vallist_to_csv(l, 64);
        free(cut);
    }
    (void)vallist_patmatch(patterns, values);
    (void)vallist_match(patterns, values);
    vallist sorted = vallist_dup(values);
    vallist_sort(&sorted, nullptr, 1);
    vallist_free(sorted);
    vallist_free(patterns);
    vallist_free(values);
    return 0;
}
