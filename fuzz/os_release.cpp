// The running system's os-release file as the engine's build information
// reads it for the log's platform field: whatever the file holds, the field
// is one line, never empty, and a file that names no ID gives "unknown".
#include "fuzz/fuzzinput.h"
#include "quillet/base/buildinfo.h"

#include <stdlib.h>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string path = [] {
        std::string p = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/os-release.XXXXXX";
        int fd = mkstemp(&p[0]);
        kpfuzz::check(fd >= 0, "scratch file can be made");
        close(fd);
        return p;
    }();
    std::string bytes((const char *)data, size);
    kpfuzz::writefile(path, bytes);
    ustring got = buildinfo::hostosversion(path.c_str());
    std::string text = got.c_str();
    kpfuzz::check(!text.empty(), "the platform field is never empty");
    kpfuzz::check(text.find('\n') == std::string::npos, "the platform field is one line");
    if (bytes.find("ID=") == std::string::npos)
        kpfuzz::check(text == "unknown", "a file without an ID gives unknown");
    return 0;
}
