// The recover driver over a save stream: every file whose name begins with
// "./" is recovered with its name moved under a scratch folder emptied before
// each run (nothing outside it may be written), conflict answer N. The first
// byte chooses recover or verify and stop-on-warning; the rest is the stream.
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmrcvops.h"
#include "fuzz/fuzzscratch_meta.h"
#include "liblocal/kp_dbgintr.h"

#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

static int remove_below(const char *path, const struct stat *, int, struct FTW *ftw)
{
    if (ftw->level > 0) remove(path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t mode = in.byte();
    std::string stream = in.rest();
    kpfuzz::scratch_file();
    static const std::string root = kpfuzz::scratch_dir() + "/r";
    nftw(root.c_str(), remove_below, 16, FTW_DEPTH | FTW_PHYS);
    mkdir(root.c_str(), 0700);
    asm_t *t = get_asm_t_varp();
    t->mode = (mode & 1) != 0 ? 'v' : 'r';
    t->reply = 'N';
    t->reply_ptr = &t->reply;
    kpfuzz::check(asm_set_map_path(".", root.c_str()) == 1, "the mapping is set");
    XDR x;
    __krzm_xdrmem_create(&x, &stream[0], (unsigned)stream.size(), XDR_DECODE);
    asm_rcv_ctx c = {&x, nullptr, (mode & 2) != 0 ? 1 : 0, nullptr};
    const char *const prefixes[] = {"./", nullptr};
    int r = asm_recover_stream(&c, prefixes);
    kpfuzz::check(r >= 3 && r <= 5, "a result of 3, 4 or 5");
    kpfuzz::check(xdr_getpos(&x) <= stream.size(), "the stream is read within the input");
    xdr_destroy(&x);
    return 0;
}
