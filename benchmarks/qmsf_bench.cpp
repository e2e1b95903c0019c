// Throughput of the QMSF generator into an in-memory transport: batches of
// small files (each its own save files, markers and record) and a few large
// files written in 1 MiB appends, in bytes of file data per second. Then the
// parser's sequential read of such streams back from memory: objects and
// bytes of file data per second for empty, 4 KiB and 1 MiB files.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include <mutex>
#include <string>
#include <vector>

#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"
#include "quillet/container/qmsf.h"
#include "quillet/container/udirelem.h"
#include "quillet/base/filememview.h"
#include "quillet/base/fileref.h"

namespace {

// Construction flags of a generating stream.
const uint64_t gen_flags = 0x1;
// Media kind of an appliance container file.
const int gen_media = 2;
// Files generated per iteration of the small-file benchmark.
const int small_batch = 1024;
// Bytes a small file adds to the stream beyond its data: two save-file
// headers, markers, record and end sections, rounded up generously.
const uint32_t small_overhead = 512;

void setup()
{
    static std::once_flag once;
    std::call_once(once, [] { memman::init(0, "qmsf_bench"); });
}

fileref filled(uint32_t n, unsigned char seed)
{
    std::vector<unsigned char> bytes(n);
    for (uint32_t i = 0; i < n; i++)
        bytes[i] = (unsigned char)(seed + i * 31u);
    fileref f;
    f.create_filemem_copy(bytes.data(), n);
    return f;
}

// A file element as the container hands it over: name, size, inode and a
// flattened packed record of a typical length.
qmsf::genelement fileelement(uint64_t size, const fileref &record)
{
    qmsf::genelement e;
    e.name = ustring("data.bin");
    e.nominalsize = size;
    e.inode64 = 1000;
    e.record = record;
    return e;
}

// One whole file: announce, its data in pieces of piece bytes, close.
bool genfile(qmsf &q, qmsf::genelement &e, int64_t size, const fileref &piece)
{
    int64_t at = 0;
    if (!q.gen(&e, size, false, false, false, at)) return false;
    int64_t n = (int64_t)piece.size64();
    for (int64_t off = 0; off < size; off += n)
        if (!q.gen_data(off, size, piece)) return false;
    return q.gen(&e, size, true, false, false, at);
}

// Many small files of range(0) bytes into one transport per iteration.
void BM_qmsf_small_files(benchmark::State &state)
{
    setup();
    const uint32_t size = (uint32_t)state.range(0);
    const fileref data = size > 0 ? filled(size, 7) : fileref();
    const fileref record = filled(160, 3);
    qmsf::genelement e = fileelement(size, record);
    int64_t streambytes = 0;
    for (auto _ : state) {
        fileref t;
        t.create_filelist(small_batch * (size + small_overhead), true);
        qmsf q(t, gen_flags, gen_media, false);
        for (int i = 0; i < small_batch; i++) {
            e.inode64 = 1000 + (uint64_t)i;
            if (!genfile(q, e, size, data)) break;
        }
        q.terminate();
        if (q.streamerror()) {
            state.SkipWithError("the stream failed");
            break;
        }
        streambytes = q.getstreamoffset();
        benchmark::DoNotOptimize(t.data());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)small_batch * size);
    state.SetItemsProcessed(state.iterations() * small_batch);
    state.counters["stream_bytes_per_batch"] = (double)streambytes;
}

// One large file of range(0) MiB in 1 MiB appends per iteration.
void BM_qmsf_large_file(benchmark::State &state)
{
    setup();
    const int64_t mib = 1 << 20;
    const int64_t size = state.range(0) * mib;
    const fileref piece = filled((uint32_t)mib, 11);
    const fileref record = filled(160, 3);
    qmsf::genelement e = fileelement((uint64_t)size, record);
    for (auto _ : state) {
        fileref t;
        t.create_filelist((uint32_t)(size + mib), true);
        qmsf q(t, gen_flags, gen_media, false);
        bool ok = genfile(q, e, size, piece);
        q.terminate();
        if (!ok || q.streamerror()) {
            state.SkipWithError("the stream failed");
            break;
        }
        benchmark::DoNotOptimize(t.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.SetItemsProcessed(state.iterations());
}

// A container stream in memory read in sequence, as a container file is read
// from the appliance; the bytes are viewed, not copied.
class streamview : public filememview {
public:
    streamview(std::vector<unsigned char> &bytes, bool canseek)
        : filememview(bytes.data(), (uint32_t)bytes.size()), pos(0), canseek(canseek)
    {
    }
    int32_t readfilenext(uint32_t n, void *dst) override
    {
        uint32_t m = std::min<uint32_t>(n, size() - pos);
        memcpy(dst, cdata() + pos, m);
        pos += m;
        return (int32_t)m;
    }
    bool isseekable() const override { return canseek; }
    fileoffset seek(fileoffset position) override
    {
        pos = (uint32_t)std::min<fileoffset>(position, size());
        return pos;
    }

private:
    uint32_t pos;  // next byte read
    bool canseek;  // answers seeks
};

// A stream of count files of size bytes each, as the generator writes them
// for the container's elements.
std::vector<unsigned char> filestream(int count, uint32_t size)
{
    const fileref data = size > 0 ? filled(size, 5) : fileref();
    fileref t;
    t.create_filelist(0, true);
    {
        qmsf q(t, gen_flags, gen_media, false);
        for (int i = 0; i < count; i++) {
            udirelemp e(new udirelem(ustring::sprintf("file%05d.bin", i), false, size));
            e->set_inode64(1000 + (uint64_t)i);
            int64_t at = 0;
            q.gen(e.get(), size, false, false, false, at);
            if (size > 0) q.gen_data(0, size, data);
            q.gen(e.get(), size, true, false, false, at);
        }
        q.terminate();
    }
    std::vector<unsigned char> bytes(t.size());
    if (!bytes.empty()) t.get()->getdata(bytes.data());
    return bytes;
}

// Reads a whole stream of files of range(0) bytes back, object by object,
// with every data byte handed out.
void BM_qmsf_parse_files(benchmark::State &state)
{
    setup();
    const uint32_t size = (uint32_t)state.range(0);
    const int count = size >= (1u << 20) ? 64 : 1024;
    std::vector<unsigned char> bytes = filestream(count, size);
    int64_t objects = 0;
    for (auto _ : state) {
        qmsf q(fileref(new streamview(bytes, false)), 0x2, gen_media, false);
        udirelemp e;
        unsigned char ismeta;
        int64_t got = 0;
        while (q.parse(e, ismeta, false) == 0) {
            objects++;
            fileref out;
            while (q.parse_data(got, 1 << 20, out, false) == 0 && out.size() > 0) got += out.size();
        }
        if (got != (int64_t)count * size) {
            state.SkipWithError("the stream did not read back whole");
            break;
        }
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)count * size);
    // Each file comes back as two objects, its opening and its closing.
    state.SetItemsProcessed(objects);
    state.counters["stream_bytes"] = (double)bytes.size();
}

// The same read with the data skipped by seeks, as a listing reads.
void BM_qmsf_parse_skipping(benchmark::State &state)
{
    setup();
    const uint32_t size = (uint32_t)state.range(0);
    const int count = size >= (1u << 20) ? 64 : 1024;
    std::vector<unsigned char> bytes = filestream(count, size);
    int64_t objects = 0;
    for (auto _ : state) {
        qmsf q(fileref(new streamview(bytes, true)), 0x2, gen_media, false);
        udirelemp e;
        unsigned char ismeta;
        while (q.parse(e, ismeta, false) == 0) {
            objects++;
            fileref out;
            q.parse_data(0, 1 << 20, out, true);
        }
        benchmark::DoNotOptimize(objects);
    }
    state.SetItemsProcessed(objects);
}

} // namespace

BENCHMARK(BM_qmsf_small_files)->Arg(0)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_qmsf_large_file)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qmsf_parse_files)->Arg(0)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_qmsf_parse_skipping)->Arg(0)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
