// Fuzz target of the initiator's answers the iSCSI client reads: any output
// splits into lines, and the session id and the attached disk taken from
// them are single tokens without blanks (the disk becomes a device path).
#include "agent/backup/vhdx/IscsiClient.h"
#include "fuzz/fuzzinput.h"

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines = iscsi_output_lines(text);
    size_t total = 0;
    for (const std::string &l : lines) {
        kpfuzz::check(l.find('\n') == std::string::npos, "a line holds no line end");
        total += l.size() + 1;
    }
    kpfuzz::check(total >= size && total <= size + 1, "the lines hold every byte");
    std::string session = iscsi_session_id(lines, iscsi_target_name(4321));
    kpfuzz::check(session.find_first_of(" []") == std::string::npos, "a session id is one token");
    std::string disk = iscsi_attached_disk(lines);
    kpfuzz::check(disk.find_first_of(" \t") == std::string::npos, "a disk is one token");
    return 0;
}
