// The appliance stand-in's call trace, for tests that check what a caller
// asked the appliance for rather than what the stand-in's local folder keeps.
#pragma once

#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>

namespace kptest
{

// Traces every call the stand-in answers from now on into file, one line a
// call ("<pid> <tid> <function> <arguments> -> <result>"); "" ends the trace.
inline void standin_trace(const std::string &file)
{
    setenv("ZQPSTUB_TRACE", file.c_str(), 1);
    if (auto reset = (void (*)(void))dlsym(RTLD_DEFAULT, "zqpstub_reset")) reset();
}

// The mode ("0640") the last traced call of fn (or of a function whose name
// begins so: zqp_open_file_ext for zqp_open_file) on a path ending in leaf asked
// the appliance for, or "" when none did. The stand-in's own files keep only
// the owner's bits of it, so the mode asked is read here.
inline std::string standin_asked_mode(const std::string &file, const std::string &fn, const std::string &leaf)
{
    std::ifstream in(file);
    std::string line, found;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string pid, tid, name, word, mode;
        bool path = false;
        if (!(words >> pid >> tid >> name) || name.rfind(fn, 0) != 0) continue;
        while (words >> word) {
            if (word.rfind("path=", 0) == 0)
                path = word.size() >= 5 + leaf.size() &&
                       word.compare(word.size() - leaf.size(), leaf.size(), leaf) == 0;
            else if (word.rfind("mode=", 0) == 0)
                mode = word.substr(5);
        }
        if (path && !mode.empty()) found = mode;
    }
    return found;
}

} // namespace kptest
