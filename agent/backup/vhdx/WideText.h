// Conversions between the wide texts of the image builders (paths, property
// keys and values) and UTF-8, each cut to at most `most` characters.
#pragma once

#include "liblocal/kp_encoding.h"

#include <string>
#include <vector>

inline std::string wide_to_utf8(const std::wstring &w, size_t most = std::string::npos)
{
    std::vector<char> out(4 * w.size() + 1, 0);
    size_t length = 0;
    kp_wcs_to_utf8s(out.data(), w.c_str(), out.size(), &length);
    std::string s(out.data());
    return s.size() > most ? s.substr(0, most) : s;
}

inline std::wstring utf8_to_wide(const std::string &s, size_t most = std::wstring::npos)
{
    std::vector<wchar_t> out(s.size() + 1, 0);
    size_t count = 0;
    kp_utf8s_to_wcs(out.data(), s.c_str(), out.size(), &count);
    std::wstring w(out.data());
    return w.size() > most ? w.substr(0, most) : w;
}
