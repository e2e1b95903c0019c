// Collects the lines written to the user-message log (the application
// object's output operations) while the object lives, as "<channel> <text>".
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "quillet/options/uapp.h"

namespace kptest {

class outputcapture {
public:
    outputcapture()
    {
        lines().clear();
        uapp::setoutputops(&ops);
    }
    ~outputcapture() { uapp::setoutputops(nullptr); }
    outputcapture(const outputcapture &) = delete;
    outputcapture &operator=(const outputcapture &) = delete;

    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    // True when a captured line holds needle.
    static bool has(const std::string &needle)
    {
        for (const std::string &l : lines())
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    // Every captured line, for failure messages.
    static std::string all()
    {
        std::string s;
        for (const std::string &l : lines())
            s += l + "\n";
        return s;
    }

private:
    static void print(int channel, const char *fmt, va_list args)
    {
        char buf[2048];
        vsnprintf(buf, sizeof buf, fmt, args);
        lines().push_back(std::to_string(channel) + " " + buf);
    }
    uapp::outputops ops{nullptr, nullptr, &outputcapture::print, nullptr, nullptr, nullptr};
};

} // namespace kptest
