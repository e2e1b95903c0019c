// Stream transforms: a pass-through Streambuffer fed 1 MiB blocks (MB/s, the
// most bytes the buffer held, which stays at the unprocessed tail, and the
// bytes copied to make records contiguous), and the ZIP member transform
// expanding and compacting an archive of deflated members (MB/s of archive
// and the buffer's peak per member).
#include "quillet/base/memman.h"
#include "quillet/container/streamtransform.h"
#include "quillet/container/streamtransform_zip.h"
#include "tests/quillet/container/streamdrive.h"

#include <benchmark/benchmark.h>
#include <mutex>
#include <stdint.h>
#include <string>
#include <zlib.h>

namespace
{

using kptest::le;

// Called at the start of each benchmark; the flag makes the calls after the first do nothing.
void setup()
{
    static std::once_flag once;
    std::call_once(once, [] { memman::init(0, "streamtransform_bench"); });
}

// An archive of members of plain text deflated, each about size bytes inflated.
std::string archive(int members, size_t size)
{
    // The member entries and the central directory grow side by side and are joined at the end.
    std::string local, central;
    for (int m = 0; m < members; m++) {
        std::string plain;
        for (int i = 0; plain.size() < size; i++)
            plain +=
                "<c r=\"" + std::to_string(i * (m + 3)) + "\"><v>" + std::to_string(i % 101) + "</v></c>";
        // The loop stops at or past size, so the text is cut to fit, possibly in the middle of a
        // tag.
        plain.resize(size);
        std::string data = kptest::rawdeflate(plain);
        std::string name = "m" + std::to_string(m) + ".xml";
        uint32_t crc = (uint32_t)crc32(0, (const Bytef *)plain.data(), (uInt)plain.size());
        // The 26 bytes that a local header and a central entry share, from the version needed to
        // the extra field length. Method 8 is deflate, and the sizes are the deflated one first,
        // then the plain one.
        std::string common = le(20, 2) + le(0, 2) + le(8, 2) + le(0, 4) + le(crc, 4) + le(data.size(), 4) +
                             le(plain.size(), 4) + le(name.size(), 2) + le(0, 2);
        // Must come before the append to local: local.size() is at this point the offset of this
        // member's header, 0 for the first.
        central += le(0x02014b50, 4) + le(20, 2) + common + le(0, 10) + le(local.size(), 4) + name;
        local += le(0x04034b50, 4) + common + name + data;
    }
    // The directory follows the last member directly, so local.size() is also its offset in the
    // end record.
    return local + central + le(0x06054b50, 4) + le(0, 4) + le(members, 2) + le(members, 2) +
           le(central.size(), 4) + le(local.size(), 4) + le(0, 2);
}

// Feeds in through t in blocks; the bytes handed out.
uint64_t drive(Streamtransform &t, const std::string &in, size_t block, uint32_t &peak, uint64_t &copied)
{
    // A new buffer for each pass, so the peak and the copied bytes belong to this pass alone.
    pStreambuffer b(new Streambuffer());
    uint64_t out = 0;
    for (size_t off = 0; off < in.size(); off += block) {
        fileref piece;
        // The last block may be shorter: 2.5 MiB in 1 MiB blocks gives two full ones and one of
        // half a MiB.
        size_t n = std::min(block, in.size() - off);
        piece.create_filememview((void *)(in.data() + off), (uint32_t)n);
        t.feed(*b, piece);
        int64_t r = t.ready(*b);
        // Output is taken after each block, before the next is fed; otherwise finished bytes would
        // pile up and the peak would show the input size instead of the unprocessed tail. Zero or
        // less means there is nothing to take yet.
        if (r > 0) out += t.takeready(*b, (uint32_t)r).size64();
        b->compact();
    }
    // What the transform held back until the end of the input becomes ready only after finish,
    // hence the second take.
    t.finish(*b);
    int64_t r = t.ready(*b);
    if (r > 0) out += t.takeready(*b, (uint32_t)r).size64();
    peak = b->peaklength();
    copied = b->copiedbytes();
    return out;
}

// Feeds 64 MiB as 64 blocks. The counters are overwritten by each drive, so they show the last
// iteration.
void BM_PassThrough(benchmark::State &state)
{
    setup();
    std::string data((size_t)64 << 20, 'p');
    uint32_t peak = 0;
    uint64_t copied = 0;
    for (auto _ : state) {
        Streamtransform t(true, 0);
        benchmark::DoNotOptimize(drive(t, data, 1 << 20, peak, copied));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
    state.counters["peak_bytes"] = peak;
    state.counters["copied_bytes"] = (double)copied;
}
BENCHMARK(BM_PassThrough)->Unit(benchmark::kMillisecond);

void BM_ZipExpand(benchmark::State &state)
{
    setup();
    // Sixteen members, each of the argument's size when inflated: 64 KiB or 4 MiB.
    std::string in = archive(16, (size_t)state.range(0));
    uint32_t peak = 0;
    uint64_t copied = 0;
    for (auto _ : state) {
        StreamtransformZip z(1);
        benchmark::DoNotOptimize(drive(z, in, 1 << 20, peak, copied));
    }
    // Counts the deflated archive read, not the larger expanded output.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
    state.counters["peak_bytes"] = peak;
}
BENCHMARK(BM_ZipExpand)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// The input is the expanded form of the archive, made once before the timing by a transform in the
// other mode.
void BM_ZipCompact(benchmark::State &state)
{
    setup();
    std::string in = archive(16, (size_t)state.range(0));
    uint32_t peak = 0;
    uint64_t copied = 0;
    StreamtransformZip e(1);
    pStreambuffer b(new Streambuffer());
    std::string expanded;
    {
        fileref all;
        all.create_filememview((void *)in.data(), (uint32_t)in.size());
        e.feed(*b, all);
        e.finish(*b);
        ustring u;
        e.takeready(*b, (uint32_t)e.ready(*b)).getdata(u);
        // Copies by length, so zero bytes in the binary archive do not end it early.
        expanded.assign(u.c_str(), u.length());
    }
    for (auto _ : state) {
        StreamtransformZip z(0);
        // Compaction goes over the whole input twice with one transform object, which is rewound
        // in between. The output size of the first pass is not used, and the peak reported is that
        // of the second.
        drive(z, expanded, 1 << 20, peak, copied);
        z.rewind();
        benchmark::DoNotOptimize(drive(z, expanded, 1 << 20, peak, copied));
    }
    // Doubled because each iteration reads the expanded archive twice.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)expanded.size() * 2);
    state.counters["peak_bytes"] = peak;
}
BENCHMARK(BM_ZipCompact)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
