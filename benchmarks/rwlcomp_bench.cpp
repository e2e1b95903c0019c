// RWL codec throughput both ways, in 64 KiB sections as the save side offers
// them, for the byte-coded and the bit-coded form, with the coded size
// against Python's zlib at level 1 on the same 16 MiB (counters "ratio",
// "zlib1_ratio", "vs_zlib1": coded bytes over input bytes, and the two
// ratios' quotient; "zlib1_MBps": zlib's compression speed as Python sees it).
#include "bxr/libasm/rwlcomp.h"

#include <benchmark/benchmark.h>
#include <random>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const size_t TOTAL = 16u << 20;
const uint32_t SECTION = 65536;

// Text of words in a random order, a few binary stretches and zero runs: about what a file tree holds.
const std::vector<uint8_t> &sample()
{
    static std::vector<uint8_t> data = [] {
        static const char *const words[] = {
            "backup", "restore", "garrison", "folder", "file", "the", "of", "stream", "section", "record",
            "index",  "volume",  "0x1f2e",   "= ",     ";\n",  "{",   "}",  "    ",   "status",  "data"};
        std::mt19937 g(42);
        std::vector<uint8_t> d;
        d.reserve(TOTAL);
        while (d.size() < TOTAL) {
            uint32_t kind = g() % 16;
            if (kind == 0) {
                for (int i = 0; i < 512; i++)
                    d.push_back((uint8_t)g());
            } else if (kind == 1) {
                d.insert(d.end(), 1024, 0);
            } else {
                for (int i = 0; i < 64; i++) {
                    const char *w = words[g() % (sizeof words / sizeof *words)];
                    d.insert(d.end(), w, w + strlen(w));
                    d.push_back(' ');
                }
            }
        }
        d.resize(TOTAL);
        return d;
    }();
    return data;
}

struct zlib1 {
    double ratio = 0, mbps = 0;
};

// Python's zlib at level 1 on the sample: coded size ratio and MB/s.
const zlib1 &python_zlib1()
{
    static zlib1 z = [] {
        zlib1 r;
        const char *tmp = getenv("TMPDIR");
        std::string p = std::string(tmp != nullptr ? tmp : "/tmp") + "/rwlbenchXXXXXX";
        std::vector<char> name(p.begin(), p.end());
        name.push_back('\0');
        int fd = mkstemp(name.data());
        if (fd < 0) return r;
        const std::vector<uint8_t> &d = sample();
        if (write(fd, d.data(), d.size()) != (ssize_t)d.size()) {
            close(fd);
            return r;
        }
        close(fd);
        std::string cmd =
            std::string("python3 -c \"import sys,time,zlib\n"
                        "d=open(sys.argv[1],'rb').read()\n"
                        "n=0;t=time.perf_counter()\n"
                        "for i in range(0,len(d),65536): n+=len(zlib.compress(d[i:i+65536],1))\n"
                        "t=time.perf_counter()-t\n"
                        "print(n/len(d), len(d)/t/1e6)\" ") +
            name.data();
        FILE *pp = popen(cmd.c_str(), "r");
        if (pp != nullptr) {
            if (fscanf(pp, "%lf %lf", &r.ratio, &r.mbps) != 2) r = zlib1();
            pclose(pp);
        }
        unlink(name.data());
        return r;
    }();
    return z;
}

// Codes the sample section by section; the coded sections, empty ones where the section stayed plain.
std::vector<std::vector<uint8_t>> code_all(rwlcomp_state *s, size_t *coded_bytes)
{
    const std::vector<uint8_t> &d = sample();
    std::vector<std::vector<uint8_t>> out;
    *coded_bytes = 0;
    for (size_t at = 0; at < d.size(); at += SECTION) {
        std::vector<uint8_t> c(SECTION + 128);
        uint32_t n = 0, q = SECTION / 4;
        if (rwlcomp_compress(s, d.data() + at, SECTION, c.data(), (uint32_t)c.size(), &n, q, q * 9 / 10) ==
            0) {
            c.resize(n);
            *coded_bytes += n;
        } else {
            c.clear();
            *coded_bytes += SECTION;
        }
        out.push_back(std::move(c));
    }
    return out;
}

void counters(benchmark::State &state, size_t coded)
{
    const zlib1 &z = python_zlib1();
    double ratio = (double)coded / (double)TOTAL;
    state.counters["ratio"] = ratio;
    state.counters["zlib1_ratio"] = z.ratio;
    state.counters["vs_zlib1"] = z.ratio > 0 ? ratio / z.ratio : 0;
    state.counters["zlib1_MBps"] = z.mbps;
}

void compress(benchmark::State &state, int type)
{
    rwlcomp_state s;
    if (rwlcomp_create(&s, type, 1) != 0) {
        state.SkipWithError("no codec state");
        return;
    }
    size_t coded = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(code_all(&s, &coded));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)TOTAL);
    counters(state, coded);
    rwlcomp_release(&s);
}

void decompress(benchmark::State &state, int type)
{
    rwlcomp_state s;
    if (rwlcomp_create(&s, type, 1) != 0) {
        state.SkipWithError("no codec state");
        return;
    }
    size_t coded = 0;
    std::vector<std::vector<uint8_t>> sections = code_all(&s, &coded);
    std::vector<uint8_t> out(SECTION + 128);
    for (auto _ : state) {
        for (const std::vector<uint8_t> &c : sections) {
            uint32_t n = 0;
            if (!c.empty() && (rwlcomp_decompress(&s, c.data(), (uint32_t)c.size(), out.data(),
                                                  (uint32_t)out.size(), &n) != 0 ||
                               n != SECTION)) {
                state.SkipWithError("decode failed");
                break;
            }
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)TOTAL);
    counters(state, coded);
    rwlcomp_release(&s);
}

} // namespace

BENCHMARK_CAPTURE(compress, bytes, RWL_FORM_BYTES)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decompress, bytes, RWL_FORM_BYTES)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compress, bits, RWL_FORM_BITS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decompress, bits, RWL_FORM_BITS)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
