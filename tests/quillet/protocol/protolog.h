// Collects the diagnostic log's lines for a protocol test: publishes an
// enabled log object that writes into the test's folder and keeps every
// finished line in memory.
#pragma once

#include "quillet/base/debug.h"

#include <stdio.h>
#include <string>
#include <vector>

namespace kptest
{

class protolog
{
  public:
    explicit protolog(const std::string &logfile)
    {
        d = new debug("unit", 0, false, true);
        debug::setglobal(d);
        out = fopen(logfile.c_str(), "w");
        d->redirect(out);
        d->sethook(&protolog::hook, this, nullptr);
    }
    ~protolog()
    {
        if (debug::takeglobal() != nullptr) delete d;
        if (out != nullptr) fclose(out);
    }
    protolog(const protolog &) = delete;
    protolog &operator=(const protolog &) = delete;

    // Lines that contain needle.
    int count(const std::string &needle) const
    {
        int n = 0;
        for (const std::string &l : lines)
            if (l.find(needle) != std::string::npos) n++;
        return n;
    }
    bool has(const std::string &needle) const { return count(needle) > 0; }
    std::string all() const
    {
        std::string s;
        for (const std::string &l : lines)
            s += l + "\n";
        return s;
    }

    std::vector<std::string> lines;

  private:
    static void hook(void *self, int, const char *line)
    {
        static_cast<protolog *>(self)->lines.push_back(line);
    }

    debug *d = nullptr;
    FILE *out = nullptr;
};

} // namespace kptest
