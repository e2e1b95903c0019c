// Publishes the run's output object for a test, with its console off and
// every channel (statistics too) at level 2, and keeps every line it writes;
// lines may come from any thread. The object is removed again at the end.
#pragma once

#include "quillet/base/output.h"

#include <mutex>
#include <string>
#include <vector>

namespace kptest
{

class outputlines
{
  public:
    outputlines()
    {
        output *o = new output("unit");
        o->setconsole(false);
        for (int c = 0; c < output::CHANNELS; c++)
            o->setlevel(c, 2);
        o->sethook(
            [](void *self, int channel, int, bool, const char *line) {
                outputlines *me = static_cast<outputlines *>(self);
                std::lock_guard<std::mutex> hold(me->guard);
                me->lines.push_back(line);
                me->channels.push_back(channel);
            },
            this);
        delete output::setglobal(o);
    }
    ~outputlines() { delete output::setglobal(nullptr); }
    int count(const std::string &needle)
    {
        std::lock_guard<std::mutex> hold(guard);
        int n = 0;
        for (const std::string &l : lines)
            n += l.find(needle) != std::string::npos;
        return n;
    }
    bool has(const std::string &needle) { return count(needle) > 0; }
    // The channel of the first line holding needle, -1 when none does.
    int channel_of(const std::string &needle)
    {
        std::lock_guard<std::mutex> hold(guard);
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].find(needle) != std::string::npos) return channels[i];
        return -1;
    }
    // Every line so far, one per line: for the message of a failed check.
    std::string text()
    {
        std::lock_guard<std::mutex> hold(guard);
        std::string t;
        for (const std::string &l : lines)
            t += l + "\n";
        return t;
    }

  private:
    std::mutex guard;
    std::vector<std::string> lines;
    std::vector<int> channels; // of each line
};

} // namespace kptest
