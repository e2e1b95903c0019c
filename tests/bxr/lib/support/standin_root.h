// Points the appliance stand-in at a case's own folder. The stand-in reads
// its folder once per load and stays mapped, and the storage access layer
// keeps its connection pools (to the folder of the case that opened them)
// and the index its record cache for the whole process: a case run after
// another drops those first, then has the stand-in read its settings again.
#pragma once

#include "bxr/lib/media/index_zq.h"
#include "bxr/lib/storage/zq_ctable.h"

#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>

namespace kptest
{

inline void standin_root(const std::string &root)
{
    idx_cleanup_rec_cache();
    zq_cleanup();
    setenv("ZQPSTUB_ROOT", root.c_str(), 1);
    if (auto reset = (void (*)(void))dlsym(RTLD_DEFAULT, "zqpstub_reset")) reset();
}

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
