// Fuzz target of the iSCSI target's image list (-L), a file a person or the
// parent writes: every line becomes one image name, only a line feed ends a
// line; a list whose first line is a plain name is taken, and one that is
// taken has a first name (an empty list or first line is refused).
#include "fuzz/fuzzinput.h"
#include "iscsi/IscsiTarget.h"
#include "quillet/base/errfailure.h"

#include <algorithm>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *base = getenv("TMPDIR");
    std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/imagelist.XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) return 0;
    bool written = write(fd, data, size) == ssize_t(size);
    close(fd);
    if (written) {
        iscsi_connection c;
        bool taken = true;
        try {
            add_image_list(&c, path.c_str());
        } catch (const errfailure &) {
            taken = false;
        }
        const char *text = reinterpret_cast<const char *>(data);
        size_t lines =
            size_t(std::count(text, text + size, '\n')) + (size > 0 && text[size - 1] != '\n' ? 1 : 0);
        kpfuzz::check(c.image_names.size() == lines, "one image name a line");
        const char *end = std::find(text, text + size, '\n');
        bool plain = end > text && std::all_of(text, end, [](char ch) { return ch >= 0x20 && ch < 0x7f; });
        kpfuzz::check(!plain || taken, "a plain first name is taken");
        kpfuzz::check(!taken || !c.image_names[0].empty(), "a list taken has a first name");
    }
    unlink(path.c_str());
    return 0;
}
