// The work order kept for the hidden metadata directory, cleared of its
// password attributes before it is stored: any text may come in; what comes
// out is never longer, and a second pass finds nothing more to remove.
#include "fuzz/fuzzinput.h"
#include "quillet/cycles/backhidden.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536) return 0;
    std::string text((const char *)data, size);
    if (text.find('\0') != std::string::npos) return 0; // the kept text is a C string
    ustring once = backhidden::without_passwords(ustring(text.c_str()));
    kpfuzz::check((size_t)once.length() <= text.size(), "the text never grows");
    ustring twice = backhidden::without_passwords(once);
    kpfuzz::check(twice == once, "a second pass removes nothing");
    return 0;
}
