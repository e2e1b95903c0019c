// Fuzz target of the appliance host cut from a save set's snapshot
// description buffer (written by the storage snapshot modules): the host is
// text of the buffer, after its marker, and never holds its terminator.
#include "bxr/fh/lib/bsm_creds.h"
#include "fuzz/fuzzinput.h"

#include <stddef.h>
#include <stdint.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    const bool talviq = in.byte() & 1;
    std::string buffer = in.text();
    std::string host = bsm_snapbuffer_host(buffer.c_str(), talviq ? "talviq" : "MORLIX");
    if (host.empty()) return 0;
    const std::string mark = talviq ? "<TargetArrayDev>" : "<tgtZQ ip=\"";
    size_t at = buffer.find(mark);
    kpfuzz::check(at != std::string::npos, "a host only after the marker");
    kpfuzz::check(buffer.compare(at + mark.size(), host.size(), host) == 0,
                  "the host follows the first marker");
    kpfuzz::check(host.find(talviq ? ':' : '"') == std::string::npos, "the host never holds its terminator");
    return 0;
}
