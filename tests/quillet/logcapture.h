// Collects the diagnostic log's lines for a test: publishes an enabled log
// object whose lines go to a file of the test's folder (or of its own private
// folder) and whose hook keeps every finished line in memory.
#pragma once

#include "quillet/base/debug.h"
#include "tests/support/tempdir.h"

#include <stdio.h>
#include <string>
#include <vector>

namespace kptest
{

class logcapture
{
  public:
    // Lines also go to a file in the capture's own folder.
    logcapture() : logcapture(std::string()) {}
    explicit logcapture(const std::string &logfile)
    {
        std::string path = logfile.empty() ? dir.file("debug.log") : logfile;
        d = new debug("unit", 0, false, true);
        debug::setglobal(d);
        out = fopen(path.c_str(), "w");
        d->redirect(out);
        d->sethook(&logcapture::hook, this, nullptr);
    }
    ~logcapture()
    {
        if (debug::takeglobal() != nullptr) delete d;
        if (out != nullptr) fclose(out);
    }
    logcapture(const logcapture &) = delete;
    logcapture &operator=(const logcapture &) = delete;

    // Lines that contain needle.
    int count(const std::string &needle) const
    {
        int n = 0;
        for (const std::string &l : lines)
            if (l.find(needle) != std::string::npos) n++;
        return n;
    }
    bool has(const std::string &needle) const { return count(needle) > 0; }
    // The lines containing marker, in order, from the marker to the end of
    // the message (the header of time and thread and the line end cut away).
    std::vector<std::string> after(const std::string &marker) const
    {
        std::vector<std::string> r;
        for (const std::string &l : lines) {
            size_t at = l.find(marker);
            if (at == std::string::npos) continue;
            std::string m = l.substr(at);
            while (!m.empty() && m.back() == '\n')
                m.pop_back();
            r.push_back(m);
        }
        return r;
    }
    // Every line, for failure messages.
    std::string all() const
    {
        std::string s;
        for (const std::string &l : lines)
            s += l + "\n";
        return s;
    }
    void clear() { lines.clear(); }

    tempdir dir;
    std::vector<std::string> lines;

  private:
    static void hook(void *self, int, const char *line)
    {
        static_cast<logcapture *>(self)->lines.push_back(line);
    }

    debug *d = nullptr;
    FILE *out = nullptr;
};

} // namespace kptest
