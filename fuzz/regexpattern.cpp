// The engine's regular expressions as include and exclude lists use them: the
// input is a pattern (from a user's list), a NUL, the compile flags byte, then
// a path it is matched against. Compile failures must stay in the object;
// every capture must lie inside the matched text.
#include "quillet/base/regexpattern.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::string pattern = in.text();
    int flags = in.byte() & (regexpattern::icase | regexpattern::newline | regexpattern::dotall | regexpattern::nosub);
    std::string value = in.rest();
    regexpattern re(ustring(pattern.c_str()), flags);
    if (!re.isvalid()) {
        kpfuzz::check(!re.error().empty(), "a compile failure has its text");
        return 0;
    }
    regexpattern copy(re);
    if (re.match(ustring(value.c_str()))) {
        for (int i = 0; i < re.capturecount(); i++)
            kpfuzz::check(re.capture(i).length() <= (int)strlen(value.c_str()), "capture inside the value");
    }
    copy.match(ustring(value.c_str()), regexpattern::notbol);
    (void)re.text();
    return 0;
}
