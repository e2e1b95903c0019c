// Collects the diagnostic log's lines for a test: publishes an enabled log
// object whose lines go to a file of the test's folder (or of its own private
// folder) and whose hook keeps every finished line in memory. Lines may come
// from any thread; the queries lock against them.
#pragma once

#include "quillet/base/debug.h"
#include "tests/support/tempdir.h"

#include <mutex>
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
    // name: the name the calling thread registers under.
    explicit logcapture(const std::string &logfile, const char *name = "unit")
    {
        std::string path = logfile.empty() ? dir.file("debug.log") : logfile;
        d = new debug(name, 0, false, true);
        debug::setglobal(d);
        out = fopen(path.c_str(), "w");
        d->redirect(out);
        d->sethook(&logcapture::hook, this, nullptr);
    }
    // Lines also go to a file in the test's folder.
    explicit logcapture(const tempdir &testdir, const char *name = "unit")
        : logcapture(testdir.file("debug.log"), name)
    {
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
        std::lock_guard<std::mutex> hold(guard);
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
        std::lock_guard<std::mutex> hold(guard);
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
        std::lock_guard<std::mutex> hold(guard);
        std::string s;
        for (const std::string &l : lines)
            s += l + "\n";
        return s;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(guard);
        lines.clear();
    }
    // The published log object.
    debug *log() const { return d; }

    tempdir dir;
    // Read directly only while no other thread logs.
    std::vector<std::string> lines;

  private:
    static void hook(void *self, int, const char *line)
    {
        auto *c = static_cast<logcapture *>(self);
        std::lock_guard<std::mutex> hold(c->guard);
        c->lines.push_back(line);
    }

    mutable std::mutex guard; // guards lines against logging threads
    debug *d = nullptr;
    FILE *out = nullptr;
};

} // namespace kptest
