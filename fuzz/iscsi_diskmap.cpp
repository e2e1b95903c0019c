// Fuzz target of the iSCSI target's disk map reader: a JSON file from the
// parent, read as the raw and file-list types read it; a map that loads has
// a local store.
#include "fuzz/fuzzinput.h"
#include "iscsi/IscsiTarget.h"
#include "quillet/base/errfailure.h"

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *base = getenv("TMPDIR");
    std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/diskmap.XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) return 0;
    bool written = write(fd, data, size) == ssize_t(size);
    close(fd);
    if (written) {
        iscsi_connection c;
        try {
            load_disk_map(&c, path.c_str());
            kpfuzz::check(c.local_store.size() <= ISCSI_TEXT_MAX, "local store within its limit");
        } catch (const errfailure &) {
            // A refused map: nothing to check.
        }
    }
    unlink(path.c_str());
    return 0;
}
