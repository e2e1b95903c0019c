// Byte helpers the file-object tests share: memory files from strings, a
// handle's content as a string, and whole files read and written.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"

#include <fstream>
#include <sstream>
#include <string>

namespace kptest
{

// A memory file holding a copy of s.
inline fileref mem(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

// The whole content of f.
inline std::string content(const fileref &f)
{
    ustring s;
    f.getdata(s);
    return std::string(s.c_str(), (size_t)s.length());
}

inline void writefile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readfile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace kptest
