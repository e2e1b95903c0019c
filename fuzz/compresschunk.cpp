// The chunk readers of the compression module: byte 0 even runs the recover
// side of the chunk filter on the rest as one chunk, odd runs the reader of
// a file saved without sections on the rest as an XDR stream.
#include "bxr/libasm/asmcompress.h"
#include "fuzz/fuzzscratch_meta.h"

#include <fcntl.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t mode = in.byte();
    std::string rest = in.rest();
    if ((mode & 1) == 0) {
        std::vector<char> buf(16384);
        XDR x;
        __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
        int r = compress_filter(&x, 'r', rest.data(), (uint32_t)rest.size(), "fuzz");
        kpfuzz::check(r == 3 || r == 5, "the filter answers 3 or 5");
        kpfuzz::check(r != 3 || xdr_getpos(&x) <= 9008, "a passed chunk is within its limit");
        xdr_destroy(&x);
        return 0;
    }
    const std::string &path = kpfuzz::scratch_file();
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    asm_rcvfile rf = asm_rcvfile_init(path.c_str(), fd);
    XDR x;
    __krzm_xdrmem_create(&x, rest.data(), (unsigned)rest.size(), XDR_DECODE);
    compress_recover_preasdf(&x, &rf);
    kpfuzz::check(rf.f.status >= 3 && rf.f.status <= 5, "the file ends at 3, 4 or 5");
    xdr_destroy(&x);
    asm_rcvfile_free(&rf);
    if (fd >= 0) close(fd);
    return 0;
}
