// Runs a shell command for a test that checks results with a real tool.
#pragma once

#include <stdio.h>
#include <string>

namespace kptest
{

// The command's standard output and error, one final line feed dropped; its
// exit status in *rc (0 for success) when rc is not null.
inline std::string shell(const std::string &cmd, int *rc = nullptr)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        if (rc) *rc = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    if (rc) *rc = status;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

} // namespace kptest
