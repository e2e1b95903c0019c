// Reading what a test made: a whole file, or the standard output of a shell
// command, as text.
#pragma once

#include <fstream>
#include <sstream>
#include <stdio.h>
#include <string>

namespace kptest
{

// The whole content of path ("" when it cannot be read).
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What "/bin/sh -c cmd" writes to its standard output.
inline std::string command_output(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace kptest
