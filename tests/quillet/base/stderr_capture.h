// Collects what a test's code writes to standard error in a file of the
// test's private folder, for the tests of the base library.
#pragma once

#include <string>

#include "tests/support/fdcapture.h"

namespace kptest
{

class stderrcapture : public fdcapture
{
  public:
    explicit stderrcapture(const std::string &path) : fdcapture(2, path) {}
};

// Occurrences of needle in text.
inline int countof(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

} // namespace kptest
