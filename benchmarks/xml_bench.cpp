// Speed of the standard XML parser and of the renderer on a catalogue-sized
// text (about 8 MB: 40000 entries with attributes and text), and of the
// hole-keeping copy on a sparse file of 64 MiB (every other 1 MiB is zero).
#include "quillet/io/filesys.h"
#include "quillet/base/xml_message.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace
{

std::string catalogue()
{
    std::string s = "<catalogue version=\"1\">\n";
    for (int i = 0; i < 40000; i++)
        s += "  <entry name=\"dir/sub/file" + std::to_string(i) + ".dat\" size=\"" +
             std::to_string(i * 4096) +
             "\" mtime=\"1700000000\" hash=\"0123456789abcdef0123456789abcdef01234567\">note &amp; "
             "text</entry>\n";
    return s + "</catalogue>\n";
}

void parse(benchmark::State &state)
{
    std::string text = catalogue();
    ustring u(text.c_str(), (int)text.size());
    for (auto _ : state) {
        xml_messagep m(new xml_message(u, true, false, false));
        benchmark::DoNotOptimize(m->children.size());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(parse)->Unit(benchmark::kMillisecond);

void render(benchmark::State &state)
{
    std::string text = catalogue();
    xml_messagep m(new xml_message(ustring(text.c_str(), (int)text.size()), true, false, false));
    int64_t bytes = 0;
    for (auto _ : state) {
        fileref out = m->fimage(ustring("\n"), true);
        bytes += out.size();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(render)->Unit(benchmark::kMillisecond);

void sparsecopy(benchmark::State &state)
{
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp ? tmp : "/tmp");
    std::string src = dir + "/xml_bench_src." + std::to_string(getpid());
    std::string dst = dir + "/xml_bench_dst." + std::to_string(getpid());
    const int64_t size = 64 << 20;
    int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string block(1 << 20, 'x');
    for (int64_t off = 0; off < size; off += 2 << 20)
        if (pwrite(fd, block.data(), block.size(), off) != (ssize_t)block.size())
            state.SkipWithError("write");
    if (ftruncate(fd, size) != 0) state.SkipWithError("truncate");
    close(fd);
    for (auto _ : state) {
        file f = filesys::cp(ustring(src.c_str()), ustring(dst.c_str()), false, -1);
        benchmark::DoNotOptimize(f.maxoff());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * size);
    unlink(src.c_str());
    unlink(dst.c_str());
}
BENCHMARK(sparsecopy)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
