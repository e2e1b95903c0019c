// The readers of the host's /proc tables that make the stable values of the
// credential store: the first byte picks the table (swaps, cpuinfo,
// partitions), the rest is its text. A value never outgrows its buffer.
#include "agentbase/keycoffer/kcstable.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    char buf[KC_SV_SIZE];
    memset(buf, 0, sizeof buf);
    sv_value_from_table(3 + data[0] % 3, &text[0], buf, sizeof buf);
    if (strlen(buf) >= sizeof buf) abort();
    return 0;
}
