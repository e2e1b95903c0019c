// A published, enabled diagnostic log whose lines go into a file of the
// test's folder, for the tests of the application frame.
#pragma once

#include "quillet/base/debug.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <sstream>
#include <stdio.h>
#include <string>

namespace kptest
{

class logcapture
{
  public:
    // name: the name the calling thread registers under.
    logcapture(const tempdir &dir, const char *name = "unit") : path_(dir.file("debuglog"))
    {
        log_ = new debug(name, 0, false, true);
        debug::setglobal(log_);
        out_ = fopen(path_.c_str(), "w+");
        log_->redirect(out_);
    }
    ~logcapture()
    {
        if (debug::global() == log_) delete debug::takeglobal();
        fclose(out_);
    }
    logcapture(const logcapture &) = delete;
    logcapture &operator=(const logcapture &) = delete;

    std::string lines() const
    {
        fflush(out_);
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool has(const std::string &text) const { return lines().find(text) != std::string::npos; }
    debug *log() const { return log_; }

  private:
    std::string path_;
    debug *log_;
    FILE *out_;
};

} // namespace kptest
