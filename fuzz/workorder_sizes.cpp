// The asset sizes of a work order as the backup run reads them: the input is
// the "sizeInBytes" text of one entry. It is either refused with
// std::invalid_argument or read as a finite size from 0 to below 2^63 that
// the record's 64-bit byte count holds.
#include "agent/backuprun/WorkOrder.h"
#include "fuzz/fuzzinput.h"

#include <cmath>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    try {
        double bytes = asset_size_bytes(text, "/asset");
        kpfuzz::check(std::isfinite(bytes) && bytes >= 0 && bytes < 9223372036854775808.0,
                      "a size read fits the record");
        volatile int64_t held = (int64_t)bytes;
        (void)held;
    } catch (const std::invalid_argument &) {
    }
    return 0;
}
