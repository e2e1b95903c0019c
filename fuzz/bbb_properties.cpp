// Fuzz target of the builders' property store's flat form, the key=value
// texts the iSCSI target's login exchange carries: whatever Parse takes,
// Flatten writes back in a form Parse reads as the same store.
#include "agent/backup/vhdx/BbbPropertyStore.h"
#include "fuzz/fuzzinput.h"

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    BbbPropertyStore store;
    store.Parse(reinterpret_cast<const char *>(data), uint32_t(size));
    uint32_t total = 0;
    for (const auto &e : store.narrow)
        total += uint32_t(e.first.size() + e.second.size() + 2);
    std::vector<char> flat(total + 1);
    kpfuzz::check(store.Flatten(flat.data()) == total, "Flatten returns what it writes");
    if (total <= 255) {
        BbbPropertyStore back;
        back.Parse(flat.data(), total);
        kpfuzz::check(back.narrow == store.narrow, "the flat form reads back as the store");
    }
    return 0;
}
