// The changed-extent list of vhdxdemo incr.

#include "demo/vhdxdemo_list.h"

#include <algorithm>
#include <sstream>

// Parses the whole text into a local list first, then sorts and merges it into out, so a bad line
// returns false with out untouched.
bool parse_changed_list(const std::string &text, int64_t volumeLength, std::vector<DiskExtent> &out,
                        std::string &error)
{
    std::vector<DiskExtent> list;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Blank lines count too, so the number in an error matches the text.
        number++;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::istringstream in(line);
        long long offset = -1, length = -1;
        std::string rest;
        // Once offset is known to be at most volumeLength, the subtraction cannot go negative, and
        // no sum can overflow.
        if (!(in >> offset >> length) || (in >> rest) || offset < 0 || length <= 0 || offset > volumeLength ||
            length > volumeLength - offset) {
            error =
                "line " + std::to_string(number) + ": not an \"offset length\" inside the volume: " + line;
            return false;
        }
        list.emplace_back(uint64_t(offset), uint64_t(length));
    }
    std::sort(list.begin(), list.end(),
              [](const DiskExtent &a, const DiskExtent &b) { return a.offset < b.offset; });
    out.clear();
    for (const DiskExtent &e : list) {
        // (0, 100) followed by (50, 100) becomes (0, 150).
        if (!out.empty() && e.offset <= out.back().offset + out.back().length)
            out.back().length =
                std::max(out.back().offset + out.back().length, e.offset + e.length) - out.back().offset;
        else
            out.push_back(e);
    }
    return true;
}
