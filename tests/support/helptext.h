// What a program's --help must look like to its reader: rows that start with
// their option, and no log time stamps.
#pragma once

#include <ctype.h>
#include <sstream>
#include <string>

namespace kptest
{

// True when text holds a log time stamp such as 2026-12-31T18:38:42.
inline bool has_time_stamp(const std::string &text)
{
    const char shape[] = "dddd-dd-ddTdd:";
    const size_t n = sizeof shape - 1;
    for (size_t i = 0; i + n <= text.size(); i++) {
        size_t k = 0;
        while (k < n &&
               (shape[k] == 'd' ? isdigit((unsigned char)text[i + k]) != 0 : text[i + k] == shape[k]))
            k++;
        if (k == n) return true;
    }
    return false;
}

// True when a row of text starts with the option, as "-x " or "-x\t" (or
// "-xx" when doubled counts, as for an option whose row names it twice).
inline bool has_help_row(const std::string &text, char letter, bool doubled = false)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.size() >= 3 && line[0] == '-' && line[1] == letter &&
            (line[2] == ' ' || line[2] == '\t' || (doubled && line[2] == letter)))
            return true;
    return false;
}

} // namespace kptest
