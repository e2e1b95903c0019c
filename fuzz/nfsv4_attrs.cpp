// The attribute values of an NFS version 4 READDIR entry or GETATTR result
// as a server sends them: the input is a mask flag byte (0: the reader's own
// request; otherwise a count of mask words follows, then the words), then the
// XDR attribute bytes. A decoded record carries only file-type bits the
// reader knows, and a block count that fits the space used.
#include "bxr/nasfs/nasfsv4dir.h"
#include "fuzz/fuzzinput.h"

#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::vector<uint32_t> mask;
    bool own = in.byte() == 0;
    if (!own) {
        int words = in.byte() % 4;
        for (int i = 0; i < words; i++)
            mask.push_back(in.u32());
    }
    std::string bytes = in.rest();
    nasfslib::nfsv4_attrs a;
    int rc = own ? nasfslib::parseAttributes(bytes.data(), bytes.size(), a)
                 : nasfslib::parseAttributes(bytes.data(), bytes.size(), a, mask.data(), mask.size());
    kpfuzz::check(rc == 0 || rc == -1, "status");
    if (rc == 0) {
        uint32_t type = a.mode & S_IFMT;
        kpfuzz::check(type == 0 || type == S_IFREG || type == S_IFDIR || type == S_IFBLK || type == S_IFCHR ||
                          type == S_IFLNK || type == S_IFSOCK || type == S_IFIFO,
                      "file type");
        kpfuzz::check(a.blocks == a.used / 4096 + (a.used % 4096 != 0 ? 1 : 0), "block count");
        kpfuzz::check(a.blksize == 4096, "block size");
    }
    return 0;
}
