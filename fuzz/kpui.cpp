// Identifier texts as users and peers give them: the first byte picks the
// reader (the id, the 64-bit id, "id[/clone]" of a backup, "ssid[/volid]"),
// the rest is the text. What parses is written in the long form (with the
// clone or second id where there is one) and must read back the same.
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_kpui.h"

namespace
{

std::string longform(const kpui_t &id)
{
    char buf[KPUI_STRING_SIZE];
    return kpui_to_long_string(&id, buf, sizeof buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    int which = in.byte() % 4;
    std::string text = in.text();
    kpui_t id = {}, second = {}, back = {}, back2 = {};
    char *end = nullptr;
    switch (which) {
    case 0:
    case 1: {
        int type = which == 0 ? string_to_kpui(text.c_str(), &id, &end) : string_to_kpui64(text.c_str(), &id, &end);
        if (type < 0) break;
        kpfuzz::check(end != nullptr && end >= text.c_str() && end <= text.c_str() + text.size(), "end inside the text");
        std::string again = longform(id);
        kpfuzz::check(string_to_kpui(again.c_str(), &back, nullptr) == type && kpui_cmp(&id, &back) == 0,
                      "long form round trip");
        break;
    }
    case 2: {
        unsigned long clone = 0;
        if (!string_to_kpui_cloneid(text.c_str(), &id, &clone)) break;
        std::string again = longform(id) + (clone ? "/" + std::to_string(clone) : "");
        unsigned long clone2 = 0;
        kpfuzz::check(string_to_kpui_cloneid(again.c_str(), &back, &clone2) && kpui_cmp(&id, &back) == 0 &&
                          clone2 == clone,
                      "id and clone round trip");
        break;
    }
    default: {
        if (!string_to_kpui_pair(text.c_str(), &id, &second)) break;
        std::string again = longform(id) + (kpui_is_zeroid(&second) ? "" : "/" + longform(second));
        kpfuzz::check(string_to_kpui_pair(again.c_str(), &back, &back2) && kpui_cmp(&id, &back) == 0 &&
                          kpui_cmp(&second, &back2) == 0,
                      "id pair round trip");
        break;
    }
    }
    return 0;
}
