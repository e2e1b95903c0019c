// The save operations of one save point, rebuilt from the user's "-o" text:
// the result always fits its buffer, keeps only the user's own entries in
// their order followed by the save point's, and rebuilding it gives it again.
#include "bxr/save/spsched.h"
#include "fuzz/fuzzinput.h"

#include <string.h>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> entries(const std::string &text)
{
    std::vector<std::string> out;
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192) return 0;
    std::string text((const char *)data, size);
    text = text.c_str();
    const int mode = size % 2 == 1 ? 2 : 1;
    const int64_t asof = (int64_t)size, lo = 1, hi = (int64_t)size;

    // Cut to a small buffer, the text still ends within it.
    char small[40];
    memset(small, 'x', sizeof small);
    build_saveops_for_savepoint(text.c_str(), asof, mode, lo, hi, small, sizeof small);
    kpfuzz::check(memchr(small, '\0', sizeof small) != nullptr, "a cut result ends in its buffer");

    std::vector<char> out(3 * 8192 + 256);
    build_saveops_for_savepoint(text.c_str(), asof, mode, lo, hi, out.data(), out.size());
    std::string got = out.data();
    kpfuzz::check(got.size() + 1 < out.size(), "room to spare");
    kpfuzz::check(got.empty() || got.back() == ';', "every entry ends with a semicolon");
    std::vector<std::string> kept;
    for (const std::string &e : entries(text))
        if (!is_savepoint_saveop(e.c_str())) kept.push_back(e);
    std::vector<std::string> want = kept;
    if (asof != 0) want.push_back("MODIFIED_ASOF_TIME:timeval=" + std::to_string(asof));
    if (mode == 2) {
        want.push_back("RENAMED_DIRECTORIES:index_lookup=on");
        if (lo != 0 && hi != 0)
            want.push_back("BACKUPTIME:lookup_range=" + std::to_string(lo) + ":" + std::to_string(hi));
    }
    kpfuzz::check(entries(got) == want, "the user's entries in order, then the save point's");

    std::vector<char> again(out.size());
    build_saveops_for_savepoint(got.c_str(), asof, mode, lo, hi, again.data(), again.size());
    kpfuzz::check(got == again.data(), "rebuilding the result gives it again");
    return 0;
}
