// The recover readers of other platforms' sections: first byte bit 0 makes
// the file a backup-API one, bit 1 a folder; then up to 16 pieces (32-bit
// length and bytes), each handed as one section to the backup-API stream
// decoder, the password-protected, attribute-folder or resource-fork
// handler by the piece's first byte, the rest of it the body.
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/dosattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmforeign.h"
#include "fuzz/fuzzscratch_meta.h"

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t mode = in.byte();
    const std::string &path = kpfuzz::scratch_file();
    uca u{};
    u.catype = UCA_NT;
    if (mode & 1) u.u.nt.kpattr |= KPATTR_BACKUP_API;
    if (mode & 2) u.u.nt.ntattr |= NTATTR_DIRECTORY;
    get_asm_t_varp()->mode = 'r';
    asm_rcvfile rf = asm_rcvfile_init(path.c_str(), open(path.c_str(), O_WRONLY | O_TRUNC));
    rf.attrs = &u;
    for (const std::string &piece : in.pieces(16)) {
        if (piece.empty()) continue;
        std::string body = piece.substr(1);
        uint32_t len = (uint32_t)body.size();
        switch (piece[0] & 3) {
        case 0:
            asdf_recover_ntdata(&rf, body.data(), len);
            break;
        case 1:
            asdf_recover_pwprotected(&rf, body.data(), len);
            break;
        case 2:
            asdf_recover_xattr_folder(&rf, body.data(), len);
            break;
        default:
            asdf_recover_resource_fork(&rf, body.data(), len);
            break;
        }
        kpfuzz::check(rf.nt_stream_left == 0 || rf.nt_stream_done <= rf.nt_stream_left,
                      "a stream's passed bytes stay within its size");
        if (rf.skip_remainder) break;
    }
    kpfuzz::check(rf.f.status >= 3 && rf.f.status <= 5, "a section leaves a file status");
    kpfuzz::check((mode & 1) == 0 || rf.f.status <= 4, "backup-API streams never fail the file");
    if (rf.f.fd >= 0) close(rf.f.fd);
    asm_rcvfile_free(&rf);
    return 0;
}
