/*
** Save-path translation of one thread.
*/
#include "bxr/libasm/asmxlate.h"

#include <string.h>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Pairs stay in the order they were added and the first match wins, so a longer prefix has to be
// added before a shorter one that covers it.
struct xlate {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string result;
};
} // namespace

static thread_local xlate Xlate;

int asm_translate_add(const char *prefix, const char *replacement)
{
    if (prefix == nullptr || replacement == nullptr) return 0;
    try {
        Xlate.pairs.emplace_back(prefix, replacement);
    } catch (...) { // the failure is carried: 0
        return 0;
    }
    return 1;
}

const char *asm_translate_path(const char *path)
{
    if (path == nullptr) return path;
    size_t len = strlen(path);
    for (const auto &p : Xlate.pairs) {
        const std::string &pre = p.first;
        // Skipping an empty prefix also keeps pre.back() valid below.
        if (pre.empty() || pre.size() > len || strncmp(path, pre.c_str(), pre.size()) != 0) continue;
        /* only a whole leading part: "/a" matches "/a/b" and "/a", not "/ab" */
        char next = path[pre.size()];
        if (next != '\0' && next != '/' && pre.back() != '/') continue;
        // With the pair "/snap" and "/data", "/snap/x" becomes "/data/x". The new string is
        // complete before it is assigned, so path may itself point into the earlier result.
        Xlate.result = p.second + (path + pre.size());
        return Xlate.result.c_str();
    }
    return path;
}

int asm_translate_count(void)
{
    return (int)Xlate.pairs.size();
}

void asm_translate_free(void)
{
    Xlate.pairs.clear();
    Xlate.pairs.shrink_to_fit();
    Xlate.result.clear();
    Xlate.result.shrink_to_fit();
}
