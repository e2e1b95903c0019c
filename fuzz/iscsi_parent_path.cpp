// Fuzz target of the parent path the iSCSI target forms from an image's
// parent locator (data of the backup): whatever the locator says, the path
// is empty or lies below the leaf's storage-unit folder without climbing.
#include "fuzz/fuzzinput.h"
#include "iscsi/IscsiTarget.h"

#include <stddef.h>
#include <stdint.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    const bool backslashes = in.byte() & 1;
    const std::string leaf = backslashes ? "C:\\r\\a\\b\\c\\leaf.vhdx" : "/r/a/b/c/leaf.vhdx";
    const std::string root = backslashes ? "C:\\r\\a\\" : "/r/a/";
    std::string locator(reinterpret_cast<const char *>(data) + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);
    std::string path = iscsi_parent_path(leaf, locator);
    if (path.empty()) return 0;
    kpfuzz::check(path.compare(0, root.size(), root) == 0, "the path starts at the root");
    const char sep = backslashes ? '\\' : '/';
    std::string rest = path.substr(root.size());
    size_t at = 0;
    while (at <= rest.size()) {
        size_t next = rest.find(sep, at);
        if (next == std::string::npos) next = rest.size();
        std::string part = rest.substr(at, next - at);
        kpfuzz::check(!part.empty() && part != "." && part != "..", "no empty, dot or dot-dot component");
        at = next + 1;
    }
    return 0;
}
