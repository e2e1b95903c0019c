// Hash references: text forms, index kind and the 21-byte buffer form.
#include "quillet/protocol/hashref.h"

#include "quillet/base/debug.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

// Converts hash references between text, a kind-plus-hash object and a raw byte image. The
// constructor reads both forms that image writes, such as "hfs" with a hex digest or "H" directly
// before it; text it cannot read leaves kind at NONE.
const thashreference thashreference::none;

namespace
{

bool allhex(const std::string &s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (!isxdigit((unsigned char)c)) return false;
    return true;
}

} // namespace

thashreference::thashreference(const ustring &text) : kind(NONE)
{
    std::string t(text.c_str(), (size_t)text.length());
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= t.size()) {
        // Every blank splits, so two blanks in a row give three parts and the text ends up
        // refused.
        size_t blank = t.find(' ', at);
        if (blank == std::string::npos) blank = t.size();
        parts.push_back(t.substr(at, blank - at));
        at = blank + 1;
    }
    if (parts.size() == 2) {
        if (!allhex(parts[1])) return;
        hash = hashcode::fromhex(ustring(parts[1]));
        const char *w = parts[0].c_str();
        // Long words match in any case, the short letters below only as capitals.
        kind = !strcasecmp(w, "hfs") ? HFS : !strcasecmp(w, "persistent") ? PERSISTENT : !strcasecmp(w, "user") ? USER : NONE;
        return;
    }
    if (t.size() < 2 || !allhex(t.substr(1))) return;
    hash = hashcode::fromhex(ustring(t.substr(1)));
    kind = t[0] == 'H' ? HFS : t[0] == 'R' ? PERSISTENT : t[0] == 'U' ? USER : NONE;
}

ustring thashreference::image(bool longform) const
{
    if (kind == NONE) return "none";
    static const char *const longwords[] = {"", "hfs ", "persistent ", "user "};
    static const char *const shortwords[] = {"", "H", "R", "U"};
    // fromfileref can bring in a kind above USER; the check keeps it from indexing past the
    // tables.
    const char *word = kind > USER ? "" : (longform ? longwords : shortwords)[kind];
    ustring out(word);
    out += hash.hexdigest();
    return out;
}

int thashreference::indexkind() const
{
    switch (kind) {
    case HFS: return 1;
    case PERSISTENT: return 4;
    case USER: return 7;
    default: debug::error("thashreference::indexkind unknown hash kind"); return 0;
    }
}

fileref thashreference::tofileref() const
{
    fileref f;
    f.create_filemem_copy(this, SIZE);
    return f;
}

bool thashreference::fromfileref(const fileref &f)
{
    if (f.size() != SIZE || f.data() == nullptr) return false;
    // The object's own memory is the stored form, so changing its members changes the format.
    memcpy((void *)this, f.data(), SIZE);
    return true;
}
