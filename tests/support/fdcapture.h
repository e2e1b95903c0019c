// Collects what the code under test writes to a standard descriptor (1 or 2)
// in a file of the test's private folder, until finish().
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kptest
{

class fdcapture
{
  public:
    // fd is 1 or 2; path names a file in the test's own folder.
    fdcapture(int fd, const std::string &path) : fd_(fd), path_(path)
    {
        fflush(stdout);
        fflush(stderr);
        saved_ = dup(fd);
        int out = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        dup2(out, fd);
        close(out);
    }
    ~fdcapture() { restore(); }
    fdcapture(const fdcapture &) = delete;
    fdcapture &operator=(const fdcapture &) = delete;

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
        fflush(stdout);
        fflush(stderr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    int fd_;
    std::string path_;
    int saved_ = -1;
};

} // namespace kptest
