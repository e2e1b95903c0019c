// Cancel messages as the agent service publishes them: the input is the
// message text. A message is either refused whole (an exception) or parsed
// into sessions whose task lists hold only texts.
#include "agentbase/agentbus/agentbus_cancel.h"

#include "fuzz/fuzzinput.h"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::string text = in.rest();
    agentbus_cancel_map map;
    try {
        agentbus_parse_cancel(text.c_str(), map);
    } catch (const std::exception &) {
        kpfuzz::check(map.empty(), "a refused message leaves no session");
        return 0;
    }
    for (const auto &entry : map) {
        if (entry.second == nullptr) continue;
        kpfuzz::check(kp_list_size(entry.second) > 0, "a list holds tasks");
        for (uint32_t i = 1; i <= kp_list_size(entry.second); i++) {
            void *v = nullptr;
            kp_list_nth(entry.second, i, &v);
            kpfuzz::check(v != nullptr, "a task is a text");
        }
    }
    agentbus_free_cancel_map(map);
    return 0;
}
