// The recover readers of ACL sections: first byte 0 the access, 1 the default
// handler, 2 and 3 the same onto a symbolic link's state; the rest is the
// section body, applied to a scratch file. Other systems' section types are
// run through the section dispatcher with the next two bytes as their type.
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/linuxacl.h"
#include "fuzz/fuzzscratch_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t mode = in.byte();
    const std::string &path = kpfuzz::scratch_file();
    asm_rcvfile rf = asm_rcvfile_init(path.c_str(), -1);
    rf.is_symlink = (mode & 2) != 0;
    if (mode >= 4) {
        uint32_t tv = (uint32_t)in.byte() << 8 | in.byte();
        std::string body = in.rest();
        asdf_hdr h = {tv << 8 >> 8, (uint32_t)body.size()};
        // file data and backup-API data need a descriptor to write to; this target has none
        if (ASDF_TYPE(h.typevers) != 0x01 && ASDF_TYPE(h.typevers) != 0x21 && h.typevers != 0x3A00 &&
            h.typevers != 0x1C00)
            asdf_recover_section(&rf, &h, body.data());
    } else {
        std::string body = in.rest();
        if (mode & 1)
            recoveracl_default(&rf, body.data(), (uint32_t)body.size());
        else
            recoveracl_access(&rf, body.data(), (uint32_t)body.size());
    }
    kpfuzz::check(rf.f.status >= 3 && rf.f.status <= 4, "an ACL section leaves the file at 3 or 4");
    kpfuzz::check(!rf.acl_applied || rf.f.status == 3, "an applied ACL is a success");
    asm_rcvfile_free(&rf);
    return 0;
}
