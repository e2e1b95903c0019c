// NDMP file history lines, one a line. A line "?offset count" asks for the
// children of the directory at offset, "-inode" deletes a directory's child
// list; every other line is a history line. The history then ends and every
// question left must be answered. A damaged history (parents in a circle,
// names repeated) must end and read nothing outside its lines.
#include "quillet/container/ndmphistory.h"

#include "fuzz/enginestart.h"
#include "quillet/base/debug.h"

#include <stdlib.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A log present: a repeated name is reported as fatal without stopping the process.
    static debug *log = [] {
        debug *d = new debug("fuzz", 0, false, false);
        debug::setglobal(d);
        return d;
    }();
    (void)log;
    std::string in((const char *)data, size);
    ndmp_history::processhist h;
    ndmphist_itable itable;
    ndmphist_hlitable hlitable;
    size_t answered = 0;
    size_t at = 0;
    while (at <= in.size()) {
        size_t end = in.find('\n', at);
        if (end == std::string::npos) end = in.size();
        std::string line = in.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line[0] == '?') {
            ndmphist_request r;
            size_t sp = line.find(' ');
            r.offset = ustring(line.substr(1, sp == std::string::npos ? std::string::npos : sp - 1).c_str());
            r.nchildren = sp == std::string::npos ? 0 : (uint32_t)strtoul(line.c_str() + sp + 1, nullptr, 10);
            r.itable = &itable;
            r.hlitable = &hlitable;
            r.hardlinknames.push_back(ustring("h"));
            r.answer = [&answered](const ndmphist_request &, bool, uint32_t) { answered++; };
            h.handle_getndmphistlist(r);
        } else if (!line.empty() && line[0] == '-') {
            h.delete_child_elems((uint32_t)strtoul(line.c_str() + 1, nullptr, 10));
        } else {
            h.handle_ndmphistlistline(ustring(line.c_str()));
        }
    }
    h.finish(true);
    if (h.pending() != 0) abort();
    (void)answered;
    return 0;
}
