// Helpers of the wrapper's certificate and TLS tests: files, running the
// openssl command with its output, and what an errinfo says.
#pragma once

#include "liblocal/kp_errinfo.h"

#include <fstream>
#include <sstream>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>

namespace comssltest
{

inline void write_text(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

inline std::string read_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct result {
    int status;         // exit status, or -1 when the command did not exit
    std::string output; // standard output and standard error
};

// Runs a shell command with standard input from /dev/null.
inline result run(const std::string &cmd)
{
    std::string full = "(" + cmd + ") </dev/null 2>&1";
    FILE *p = popen(full.c_str(), "r");
    result r{-1, ""};
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The message number of e (0 for null), and e released.
inline int msgnum_of(errinfo *e)
{
    int n = e != nullptr ? e->stx.msgnum : 0;
    err_free(e);
    return n;
}

// The text of e ("" for null), and e released.
inline std::string text_of(errinfo *e)
{
    std::string s = e != nullptr && e->text != nullptr ? e->text : "";
    err_free(e);
    return s;
}

} // namespace comssltest
