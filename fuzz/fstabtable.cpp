// The file-system table as the agents read and rewrite it: any bytes as a
// table, a device and mount point from the first texts; the entry is looked
// for, then replaced, and the rewritten table must keep every line it had
// (commented out or not) and end with the new entry.
#include "agentbase/appcommon/HostUtils.h"
#include "fuzz/fuzzinput.h"

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

std::string scratch()
{
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/kpfuzz-fstab.XXXXXX";
        kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder can be made");
        kpfuzz::remove_at_exit(tmpl);
        path = std::string(tmpl) + "/fstab";
    }
    return path;
}

std::string readfile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::string device = in.text(), mount = in.text();
    std::string table = in.rest();
    kpfuzz::writefile(scratch(), table);
    libappcommon::hasFstabEntry(device.c_str(), mount.c_str(), scratch().c_str());
    bool ok = libappcommon::replaceFstabEntry(device.c_str(), mount.c_str(), "rw", "xfs", scratch().c_str());
    std::string after = readfile(scratch());
    if (!ok) {
        kpfuzz::check(after == table, "a refused rewrite leaves the table as it was");
        return 0;
    }
    // Every old line is still there, at most behind one number sign.
    size_t pos = 0, at = 0;
    while (pos < table.size()) {
        size_t nl = table.find('\n', pos);
        std::string line = table.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? table.size() : nl + 1;
        bool same = after.compare(at, line.size(), line) == 0 &&
                    (at + line.size() >= after.size() || after[at + line.size()] == '\n');
        if (!same && after.compare(at, 1, "#") == 0) at += 1;
        kpfuzz::check(after.compare(at, line.size(), line) == 0, "an old line is kept");
        at += line.size() + 1;
    }
    kpfuzz::check(libappcommon::hasFstabEntry(device.c_str(), mount.c_str(), scratch().c_str()),
                  "the new entry is found");
    return 0;
}
