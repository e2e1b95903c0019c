// The pattern matcher as value lists use it: the input is a pattern, a NUL,
// then the value it is matched against (both come from users and peers).
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::string pattern = in.text();
    std::string value = in.text();
    for (int icase = 0; icase < 2; icase++) {
        regex_prog *re = icase ? regex_icmp(pattern.c_str()) : regex_cmp(pattern.c_str());
        if (re == nullptr) continue;
        const char *start = regex_exec(re, value.c_str());
        if (start != nullptr) {
            kpfuzz::check(start >= value.c_str() && start <= value.c_str() + value.size(),
                          "match inside the value");
            for (int g = 0; g < REGEX_NGROUPS; g++) {
                if (re->group_start[g] == nullptr || re->group_end[g] == nullptr) continue;
                kpfuzz::check(re->group_start[g] >= value.c_str() &&
                                  re->group_end[g] <= value.c_str() + value.size(),
                              "group marks inside the value");
            }
        }
        regex_done(re);
    }
    return 0;
}
