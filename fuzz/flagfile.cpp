// Flag files as users write them: the first byte picks the reader (even: the
// file read from disk; odd: the content of a file object), the rest is the file's content.
// Its lines go to the engine's complete option set, followed by a value for
// its first secret option; the record of what was given never shows that
// value.
#include "fuzz/optionset.h"
#include "quillet/base/memman.h"

#include <stdlib.h>
#include <unistd.h>

namespace
{

const std::string &scratch()
{
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/kpfuzz-flags.XXXXXX";
        int fd = mkstemp(tmpl);
        kpfuzz::check(fd >= 0, "scratch file can be made");
        kpfuzz::remove_at_exit(tmpl);
        close(fd);
        path = tmpl;
    }
    return path;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memman::init(0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t mode = in.byte();
    std::string content = in.rest();
    kpfuzz::slotguard slots;
    kpfuzz::optionset *set = new kpfuzz::optionset(scratch());
    if ((mode & 1) == 0) {
        kpfuzz::writefile(scratch(), content);
        kpfuzz::check(set->parsefile(ustring(scratch().c_str())), "the flag file is read to its end");
    } else {
        fileref file;
        file.create_filemem_copy(content.data(), (uint32_t)content.size());
        kpfuzz::check(set->parsefileref(file), "the file object is read");
    }
    set->setflag(ustring((set->secretprefix() + kpfuzz::secretmarker).c_str()), ustring(), true);
    if (kpfuzz::markerfree({content}))
        kpfuzz::check(strstr(set->cmdline.c_str(), kpfuzz::secretmarker) == nullptr,
                      "the record hides the secret");
    delete set;
    return 0;
}
