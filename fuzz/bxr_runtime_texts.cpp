// Texts the runtime set-up reads from the local agent and the server: a
// port-range entry, an excluded-port entry and a product version text. A
// range that parses lies within 1 to 65535 with its low end first; an
// excluded entry gives a port of at most 65535 and its id; a version text
// fills its record without touching anything past it.
#include "bxr/lib/bxr_runtime.h"
#include "bxr/lib/bxrsvr/bxrquery.h"
#include "fuzz/fuzzinput.h"

#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::string text = in.text();

    int low = -1, high = -1;
    errinfo *e = bxrports_parse_range(text.c_str(), &low, &high);
    if (e == nullptr)
        kpfuzz::check(low >= 1 && high <= 65535 && low <= high, "a parsed range is a usable one");
    err_free(e);

    int port = -1;
    char *id = nullptr;
    e = bxrports_parse_excluded(text.c_str(), &port, &id);
    if (e == nullptr) {
        kpfuzz::check(port >= 0 && port <= 65535 && id != nullptr && strlen(id) <= BXRPORTS_ID_MAX,
                      "an excluded entry has a port and a bounded id");
    } else {
        kpfuzz::check(id == nullptr, "a refused entry hands out no id");
    }
    free(id);
    err_free(e);

    bxr_version v;
    bxr_parse_version(text.c_str(), &v);
    if (v.major == 0)
        kpfuzz::check(v.minor == 0 && v.third == 0 && v.fourth == 0, "no minor without a major");
    return 0;
}
