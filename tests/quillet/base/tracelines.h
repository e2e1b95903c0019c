// Publishes an enabled diagnostic log for one test and keeps every finished
// line in memory (lines also go to a file of the test's folder). Threads may
// wait for a line to appear, so a test can react to a trace without timing.
#pragma once

#include "quillet/base/debug.h"
#include "tests/support/tempdir.h"

#include <condition_variable>
#include <mutex>
#include <stdio.h>
#include <string>
#include <vector>

namespace kptest
{

class tracelines
{
  public:
    tracelines()
    {
        d = new debug("unit", 0, false, true);
        debug::setglobal(d);
        out = fopen(dir.file("debug.log").c_str(), "w");
        d->redirect(out);
        d->sethook(&tracelines::hook, this, nullptr);
    }
    ~tracelines()
    {
        if (debug::takeglobal() != nullptr) delete d;
        if (out != nullptr) fclose(out);
    }
    tracelines(const tracelines &) = delete;
    tracelines &operator=(const tracelines &) = delete;

    // Lines that contain needle.
    int count(const std::string &needle)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (const std::string &l : lines)
            if (l.find(needle) != std::string::npos) n++;
        return n;
    }
    bool has(const std::string &needle) { return count(needle) > 0; }
    // Blocks until a line holding needle was written.
    void waitfor(const std::string &needle)
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] {
            for (const std::string &l : lines)
                if (l.find(needle) != std::string::npos) return true;
            return false;
        });
    }
    std::string all()
    {
        std::lock_guard<std::mutex> g(m);
        std::string s;
        for (const std::string &l : lines)
            s += l + "\n";
        return s;
    }
    debug *log() { return d; }
    tempdir dir;

  private:
    static void hook(void *self, int, const char *line)
    {
        auto *t = static_cast<tracelines *>(self);
        {
            std::lock_guard<std::mutex> g(t->m);
            t->lines.push_back(line);
        }
        t->cv.notify_all();
    }
    debug *d = nullptr;
    FILE *out = nullptr;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
};

} // namespace kptest
