// The recover reader of extended-attribute sections: the input is a section
// body, applied to a scratch file (by descriptor when the first byte is odd,
// else by path), then the held-back capability is applied.
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/linuxxattr.h"
#include "fuzz/fuzzscratch_meta.h"

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t mode = in.byte();
    const std::string &path = kpfuzz::scratch_file();
    int fd = (mode & 1) ? open(path.c_str(), O_RDWR) : -1;
    asm_rcvfile rf = asm_rcvfile_init(path.c_str(), fd);
    std::string body = in.rest();
    recover_xattr_section(&rf, body.data(), (uint32_t)body.size());
    kpfuzz::check(rf.f.status >= 3 && rf.f.status <= 4, "an attribute section leaves the file at 3 or 4");
    kpfuzz::check(!rf.cap_pending || rf.cap_value != nullptr, "a pending capability has its value");
    apply_pending_capability(&rf);
    kpfuzz::check(!rf.cap_pending && rf.cap_value == nullptr, "the capability is applied once");
    if (fd >= 0) close(fd);
    return 0;
}
