// Turning a member name with an entified volume path back into a plain path.
#include "quillet/cycles/entify.h"

#include <string>

ustring unentify_path(const ustring &name)
{
    std::string text(name.c_str(), name.length());
    // A leading slash is part of the head, not its end.
    size_t cut = text.size() > 1 ? text.find('/', 1) : std::string::npos;
    std::string head = text.substr(0, cut);
    std::string rest = cut == std::string::npos ? std::string() : text.substr(cut);
    ustring decoded = ustring::unescapepath(ustring(head.c_str()));
    return ustring((std::string(decoded.c_str(), decoded.length()) + rest).c_str());
}
