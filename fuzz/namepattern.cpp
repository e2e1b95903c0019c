// Name patterns and split lines as users and configuration files give them:
// the input up to the first NUL is a shell-style pattern, the rest a name that
// fmatch checks against it. The name is also split by tokenize (the pattern's
// characters as separators, with and without escapes) and read as a release
// file's text. A name free of pattern characters matches itself, and every
// token and the version text lie inside the line they were taken from.
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_mount.h"

#include <vector>

namespace
{

// A writable copy with its end; the readers change their line in place.
std::vector<char> copyof(const std::string &s)
{
    return std::vector<char>(s.c_str(), s.c_str() + s.size() + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::string pattern = in.text();
    std::string name = in.text();

    int r = fmatch(pattern.c_str(), name.c_str());
    kpfuzz::check(r == -1 || r == 0 || r == 1, "match result");
    if (name.find_first_of("*?[]\\'\"") == std::string::npos)
        kpfuzz::check(fmatch(name.c_str(), name.c_str()) == 1, "a plain name matches itself");

    for (int escapes = 0; escapes <= 1; escapes++) {
        std::vector<char> line = copyof(name);
        const char *begin = line.data(), *end = line.data() + line.size();
        int count = -1;
        char **tokens = nullptr;
        struct errinfo *err =
            tokenize(line.data(), &count, &tokens, pattern.empty() ? nullptr : pattern.c_str(), escapes);
        if (err != nullptr) {
            msg_free(err);
            continue;
        }
        kpfuzz::check(count >= 0 && tokens != nullptr && tokens[count] == nullptr, "token vector");
        for (int i = 0; i < count; i++)
            kpfuzz::check(tokens[i] >= begin && tokens[i] < end &&
                              memchr(tokens[i], 0, end - tokens[i]) != nullptr,
                          "token inside the line");
        free(tokens);
    }

    std::vector<char> text = copyof(name);
    const char *v = get_client_os_version(text.data());
    kpfuzz::check(v != nullptr && v >= text.data() && v < text.data() + text.size(),
                  "version inside the text");
    return 0;
}
