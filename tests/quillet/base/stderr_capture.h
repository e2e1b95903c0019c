// Collects what a test's code writes to standard error (descriptor 2) in a
// file of the test's private folder, for the tests of the base library.
#pragma once

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdio.h>
#include <string>
#include <unistd.h>

namespace kptest
{

class stderrcapture
{
  public:
    explicit stderrcapture(const std::string &path) : path_(path)
    {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~stderrcapture() { restore(); }
    stderrcapture(const stderrcapture &) = delete;
    stderrcapture &operator=(const stderrcapture &) = delete;

    // Stops collecting and returns everything written so far.
    std::string finish()
    {
        restore();
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    void restore()
    {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// Occurrences of needle in text.
inline int countof(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

} // namespace kptest
