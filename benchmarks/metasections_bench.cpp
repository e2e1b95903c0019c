// The ACL and extended-attribute sections of one file (an access ACL and
// three attributes): saved through the metadata hooks into a memory stream
// and recovered onto a copy, in microseconds per file.
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/linuxacl.h"
#include "bxr/libasm/linuxxattr.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace
{

/* One file with an access ACL and three attributes: its metadata sections saved, then recovered onto a copy.
 */
void BM_MetadataSectionsPerFile(benchmark::State &state)
{
    char tmpl[] = "/var/tmp/kpbench-meta.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("no scratch folder");
        return;
    }
    std::string dir = tmpl, src = dir + "/src", dst = dir + "/dst";
    close(open(src.c_str(), O_WRONLY | O_CREAT, 0644));
    close(open(dst.c_str(), O_WRONLY | O_CREAT, 0644));
    setxattr(src.c_str(), "user.one", "1", 1, 0);
    setxattr(src.c_str(), "user.two", "twotwotwo", 9, 0);
    setxattr(src.c_str(), "user.three", std::string(200, 'x').data(), 200, 0);
    bool acl = system(("setfacl -m u:nobody:rw,g:nogroup:r " + src).c_str()) == 0;
    std::vector<char> stream(1 << 20);
    uca u = {};
    u.catype = UCA_UNIX;
    u.u.ux.ua.type = 1;
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    sv.sv_name = sv.sv_fname = (char *)src.c_str();
    asm_t *t = get_asm_t_varp();
    int fd = open(src.c_str(), O_RDONLY);
    for (auto _ : state) {
        XDR x;
        __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
        ctx.xdrs = &x;
        asmfile f = asmfile_init(1);
        f.fd = fd;
        u.u.ux.ua.type = 1;
        asm_meta_hooks(ASM_META_INIT, &sv, &u, &f);
        asm_meta_hooks(ASM_META_SAVE, &sv, &u, &f);
        unsigned used = xdr_getpos(&x);
        xdr_destroy(&x);
        __krzm_xdrmem_create(&x, stream.data(), used, XDR_DECODE);
        asm_rcvfile rf = asm_rcvfile_init(dst.c_str(), -1);
        while (xdr_getpos(&x) < used) {
            asdf_hdr *h;
            char *body;
            if (!asdf_read_section(&x, 1, 0, &h, t, &body, nullptr)) break;
            asdf_recover_section(&rf, h, body);
        }
        xdr_destroy(&x);
        if (f.status != 3 || rf.f.status != 3) state.SkipWithError("metadata sections failed");
        asm_rcvfile_free(&rf);
    }
    close(fd);
    state.counters["acl"] = acl ? 1 : 0;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
} // namespace

BENCHMARK(BM_MetadataSectionsPerFile)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
