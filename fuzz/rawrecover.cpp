// The recover readers of raw-device and sparse-file data: first byte 0 the
// raw module on the chunked form, 1 on ASDF sections, 2 on ASDF sections with
// a reserved region (next four bytes its length), 3 the old holey reader
// (next four bytes the recorded size); the rest is the stream, written into
// a scratch file emptied before each run.
#include "bxr/libasm/asmholes.h"
#include "bxr/libasm/asmrawdev.h"
#include "bxr/libasm/asmrecover.h"
#include "fuzz/fuzzscratch_meta.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t mode = in.byte() % 4;
    uint32_t value = mode >= 2 ? in.u32() % (1u << 20) : 0;
    std::string stream = in.rest();
    const std::string &path = kpfuzz::scratch_file();
    kpfuzz::check(truncate(path.c_str(), 0) == 0, "the scratch file can be emptied");
    XDR x;
    __krzm_xdrmem_create(&x, &stream[0], (unsigned)stream.size(), XDR_DECODE);
    int r;
    if (mode == 3) {
        int fd = open(path.c_str(), O_WRONLY);
        asm_rcvfile rf = asm_rcvfile_init(path.c_str(), fd);
        r = holey_recover(&x, &rf, value, 0);
        close(fd);
        asm_rcvfile_free(&rf);
    } else {
        std::string skip = path + "=" + std::to_string(value + 1);
        if (mode == 2) setenv("BXR_RAW_DEVICE_SKIP_BYTES", skip.c_str(), 1);
        char l[] = "-L1M";
        char *args[] = {l, nullptr};
        r = rawasm_recover(&x, path.c_str(), nullptr, mode != 0, args);
        unsetenv("BXR_RAW_DEVICE_SKIP_BYTES");
    }
    kpfuzz::check(r >= 3 && r <= 5, "a result of 3, 4 or 5");
    kpfuzz::check(xdr_getpos(&x) <= stream.size(), "the stream is read within the input");
    xdr_destroy(&x);
    return 0;
}
