// Section writer and reader throughput over a 1 GiB file's worth of 64 KiB
// data sections (direct, chunk-framed, and direct inside the CRC wrapper),
// through a memory stream that is rewound every megabyte, with the heap
// allocations made per section (there should be none once the buffers exist);
// and the ACL and extended-attribute sections of one file, saved and
// recovered, in microseconds per file.
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/clientattr.h"
#include "bxr/libasm/linuxacl.h"
#include "bxr/libasm/linuxxattr.h"
#include "bxr/libasm/sfhead.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

static volatile unsigned long allocations;

extern "C" void *malloc(size_t n)
{
    allocations = allocations + 1;
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m)
{
    allocations = allocations + 1;
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n)
{
    allocations = allocations + 1;
    return __libc_realloc(p, n);
}

namespace
{

const uint64_t FILE_BYTES = 1ull << 30;
const uint32_t DATA = 65536;
const size_t WINDOW = 1 << 20;

void write_sections(benchmark::State &state, int direct, bool crc)
{
    std::vector<char> stream(WINDOW + 2 * DATA), room(DATA + 4096);
    char *body = room.data() + 128;
    memset(body, 0x5a, DATA + 4);
    asmfile f = asmfile_init(direct);
    asdf_wrapper w = Asdf_posixcrc_wrapper;
    uint64_t sections = 0;
    unsigned long before = 0;
    for (auto _ : state) {
        XDR x;
        __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
        before = allocations;
        for (uint64_t done = 0; done < FILE_BYTES; done += DATA) {
            if (xdr_getpos(&x) > WINDOW) xdr_setpos(&x, 0);
            if (!asdf_output_section(&x, body, DATA + 4, ASDF_TYPEVERS(BXR_ASDF_FILE_DATA_TYPE, 0), &f,
                                     crc ? &w : nullptr)) {
                state.SkipWithError("write failed");
                return;
            }
            sections++;
        }
    }
    state.SetBytesProcessed((int64_t)(FILE_BYTES * state.iterations()));
    state.counters["allocs_per_section"] = (double)(allocations - before) / (double)(FILE_BYTES / DATA);
}

void read_sections(benchmark::State &state, int direct, bool crc)
{
    /* One megabyte of sections, read again and again. */
    std::vector<char> stream(WINDOW + 2 * DATA), room(DATA + 4096);
    char *body = room.data() + 128;
    asmfile f = asmfile_init(direct);
    asdf_wrapper w = Asdf_posixcrc_wrapper;
    XDR out;
    __krzm_xdrmem_create(&out, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
    int per_window = 0;
    while (xdr_getpos(&out) < WINDOW) {
        memset(body, 0x5a, DATA + 4);
        asdf_output_section(&out, body, DATA + 4, ASDF_TYPEVERS(BXR_ASDF_FILE_DATA_TYPE, 0), &f,
                            crc ? &w : nullptr);
        per_window++;
    }
    unsigned used = xdr_getpos(&out);
    asm_t *t = asm_t_create();
    unsigned long before = 0;
    for (auto _ : state) {
        before = allocations;
        for (uint64_t done = 0; done < FILE_BYTES;) {
            XDR in;
            __krzm_xdrmem_create(&in, stream.data(), used, XDR_DECODE);
            for (int i = 0; i < per_window && done < FILE_BYTES; i++, done += DATA) {
                asdf_hdr *h;
                char *data;
                if (!asdf_read_section(&in, direct, 1, &h, t, &data, nullptr) ||
                    asdf_unwrap_section(h, &f, &data, t) == nullptr) {
                    state.SkipWithError("read failed");
                    asm_t_free(t);
                    return;
                }
                benchmark::DoNotOptimize(data);
            }
        }
    }
    state.SetBytesProcessed((int64_t)(FILE_BYTES * state.iterations()));
    state.counters["allocs_per_section"] = (double)(allocations - before) / (double)(FILE_BYTES / DATA);
    asm_t_free(t);
}

void BM_WriteDirect(benchmark::State &s)
{
    write_sections(s, 1, false);
}
void BM_WriteFramed(benchmark::State &s)
{
    write_sections(s, 0, false);
}
void BM_WriteDirectCrc(benchmark::State &s)
{
    write_sections(s, 1, true);
}
void BM_ReadDirect(benchmark::State &s)
{
    read_sections(s, 1, false);
}
void BM_ReadFramed(benchmark::State &s)
{
    read_sections(s, 0, false);
}
void BM_ReadDirectCrc(benchmark::State &s)
{
    read_sections(s, 1, true);
}

BENCHMARK(BM_WriteDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFramed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteDirectCrc)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFramed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadDirectCrc)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/* One file with an access ACL and three attributes: its metadata sections saved, then recovered onto a copy.
 */
void BM_MetadataSectionsPerFile(benchmark::State &state)
{
    char tmpl[] = "/tmp/kpbench-meta.XXXXXX";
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
    system(("rm -rf " + dir).c_str());
}
} // namespace

BENCHMARK(BM_MetadataSectionsPerFile)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
