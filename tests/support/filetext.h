// Small file reads for tests: a file's whole text, and whether a path exists.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace kptest
{

// The whole content of path ("" when it cannot be read).
inline std::string filetext(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool pathexists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

} // namespace kptest
