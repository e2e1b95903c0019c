// The readers of an external module program's standard output: first byte 0
// the three estimate lines, anything else a save stream copied into a memory
// save stream (bit 1 with the translation filter in force); the rest of the
// input is what the program wrote.
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmcontent.h"
#include "bxr/libasm/asmexternal.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/fuzzscratch_meta.h"
#include "rpc/lib/xdr_untyped.h"

#include <fcntl.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t mode = in.byte();
    std::string bytes = in.rest();
    const std::string &path = kpfuzz::scratch_file();
    kpfuzz::writefile(path, bytes);
    int fd = open(path.c_str(), O_RDONLY);
    kpfuzz::check(fd >= 0, "the scratch file opens");
    std::vector<char> out(1 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, out.data(), (unsigned)out.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    sv.vec.filter_pct = 100;
    get_asm_t_varp()->mode = 's';
    asm_stream_filter filter = (mode & 2) != 0 ? xlate_filter : nullptr;
    if (mode == 0) {
        std::string err = asm_ext_read_estimate(&sv, fd, "prog", "module", false, nullptr);
        kpfuzz::check(err.empty() || sv.est_records == 0, "an unreadable estimate counts nothing");
    } else {
        asm_ext_read_save(&sv, fd, "prog", "module", filter);
        close(fd);
    }
    kpfuzz::check(xdr_getpos(&x) <= out.size(), "the copy stays inside its stream");
    xdr_destroy(&x);
    asm_sv_free_entries(&sv);
    return 0;
}
