// Collects what the code under test writes to standard output or standard
// error (a descriptor) in a file of the test's private folder, and a recording
// output log for the option set's messages.
#pragma once

#include "quillet/options/uflags.h"
#include "tests/support/fdcapture.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdio.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace kptest
{

// An output log that keeps every message as "<channel>:<level>:<text>" and
// names the program "prog"; installed for the life of the object.
class recordinglog
{
  public:
    recordinglog()
    {
        lines().clear();
        uflags::setoutputlog(&ops);
    }
    ~recordinglog() { uflags::setoutputlog(nullptr); }
    recordinglog(const recordinglog &) = delete;
    recordinglog &operator=(const recordinglog &) = delete;

    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> kept;
        return kept;
    }

  private:
    static void printlevel(int channel, int level, const char *text)
    {
        lines().push_back(std::to_string(channel) + ":" + std::to_string(level) + ":" + text);
    }
    static ustring appname() { return "prog"; }
    const uflags_outputlog ops{printlevel, appname};
};

// Occurrences of needle in text.
inline int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

} // namespace kptest
