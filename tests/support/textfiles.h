// Reading what a test made: a whole file, or what a shell command printed,
// as text.
#pragma once

#include <fstream>
#include <sstream>
#include <stdio.h>
#include <string>
#include <sys/wait.h>
#include <utility>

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

// The exit code (-1 when it did not exit) and everything "/bin/sh -c cmd"
// writes to its standard output and standard error.
inline std::pair<int, std::string> command_result(const std::string &cmd)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return {-1, out};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

} // namespace kptest
