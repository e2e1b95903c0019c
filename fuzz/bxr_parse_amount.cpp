// Amount texts as users give them ("10 KB", "1.5M"): a refused text leaves
// the result alone, an accepted one is the value it names, and the short
// amount of any value parses back to at most that value.
#include "bxr/lib/resdb/bxrtext.h"
#include "fuzz/fuzzinput.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) return 0;
    std::string text((const char *)data, size);
    text = text.c_str();
    uint64_t kb = 0x5a5a5a5a5a5a5a5aULL;
    int ok = bxr_parse_amount(text.c_str(), &kb);
    kpfuzz::check(ok == 0 || ok == 1, "a yes or a no");
    if (!ok) {
        kpfuzz::check(kb == 0x5a5a5a5a5a5a5a5aULL, "a refused text leaves the result alone");
        return 0;
    }
    char buf[BXR_AMOUNT_SIZE];
    bxr_amount(kb, buf);
    uint64_t back = 0;
    kpfuzz::check(bxr_parse_amount(buf, &back) == 1, "a short amount parses");
    kpfuzz::check(back <= kb, "a short amount is cut, never rounded up");
    return 0;
}
