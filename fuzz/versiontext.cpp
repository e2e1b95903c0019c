// A release number text as the engine reads it from stored backups and
// peers: a version that parses prints back to the same text.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/base/versionnumber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 256) return 0;
    std::string text((const char *)data, size);
    if (text.find('\0') != std::string::npos) return 0;
    versionnumber v{ustring(text)};
    if (v != versionnumber()) {
        versionnumber again{v.text()};
        kpfuzz::check(again == v, "a parsed version reads back from its text");
    }
    return 0;
}
