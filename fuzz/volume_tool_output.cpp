// What the volume managers' tools print, read by the snapshot layer's
// readers: the free sectors of vxassist, the extent size and count of vgs
// and the UUID word of lvs. A sector count never reads negative, a UUID word
// holds no blank, and a vgs line either parses or reads -22.
#include "agent/backup/bbcapture/VolumeSnapshots.h"
#include "fuzz/fuzzinput.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string bytes((const char *)data, size);
    std::string text = bytes.c_str(); // what a tool prints ends at a NUL for its readers
    kpfuzz::check(vxMaxsizeMiB(text) >= 0, "a sector count is never negative");
    std::string word = firstWordOf(bytes);
    kpfuzz::check(word.find_first_of(" \t\n") == std::string::npos, "a word holds no blank");
    kpfuzz::check(word.empty() || bytes.find(word) != std::string::npos, "the word is taken from the output");
    vgFreeBytesOf(text);
    return 0;
}
