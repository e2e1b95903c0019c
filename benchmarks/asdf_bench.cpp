// Section writer and reader throughput over a 1 GiB file's worth of 64 KiB
// data sections (direct, chunk-framed, and direct inside the CRC wrapper),
// through a memory stream that is rewound every megabyte, with the heap
// allocations made per section (there should be none once the buffers exist).
#include "bxr/lib/sfhead.h"
#include "bxr/libasm/asdf.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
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

} // namespace

BENCHMARK_MAIN();
