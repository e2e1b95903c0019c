// Collects the diagnostic log's lines for the file-object and path tests: an
// enabled log object writing into the test's own folder, whose hook keeps
// every finished line. Output channels above 2 reach the log as trace lines.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "quillet/base/debug.h"
#include "tests/support/tempdir.h"

namespace kptest {

class debuglines {
public:
    debuglines()
    {
        d = new debug("unit", 0, false, true);
        debug::setglobal(d);
        out = fopen(dir.file("debug.log").c_str(), "w");
        d->redirect(out);
        d->sethook(&debuglines::hook, this, nullptr);
    }
    ~debuglines()
    {
        if (debug::takeglobal() != nullptr) delete d;
        if (out != nullptr) fclose(out);
    }
    debuglines(const debuglines &) = delete;
    debuglines &operator=(const debuglines &) = delete;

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
            while (!m.empty() && m.back() == '\n') m.pop_back();
            r.push_back(m);
        }
        return r;
    }
    std::string all() const
    {
        std::string s;
        for (const std::string &l : lines) s += l + "\n";
        return s;
    }
    void clear() { lines.clear(); }

    tempdir dir;
    std::vector<std::string> lines;

private:
    static void hook(void *self, int, const char *line) { static_cast<debuglines *>(self)->lines.push_back(line); }

    debug *d = nullptr;
    FILE *out = nullptr;
};

} // namespace kptest
