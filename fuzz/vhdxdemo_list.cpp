// Fuzz target of vhdxdemo's changed-extent list: a list it takes gives
// sorted ranges that neither touch nor overlap, each inside the volume.
#include "demo/vhdxdemo_list.h"

#include "fuzz/fuzzinput.h"

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int64_t volume = int64_t(1) << 30;
    std::vector<DiskExtent> list;
    std::string error;
    if (!parse_changed_list(std::string(reinterpret_cast<const char *>(data), size), volume, list, error)) {
        kpfuzz::check(!error.empty(), "a refusal says why");
        return 0;
    }
    for (size_t i = 0; i < list.size(); i++) {
        kpfuzz::check(list[i].length > 0, "no empty range");
        kpfuzz::check(list[i].offset + list[i].length <= uint64_t(volume), "inside the volume");
        if (i > 0)
            kpfuzz::check(list[i - 1].offset + list[i - 1].length < list[i].offset, "sorted and apart");
    }
    return 0;
}
