// Speed of the backup's per-path tables: the rolling window hash (bytes per
// second on one core), exclude matching (paths per second against 10, 100 and
// 1000 patterns, from one and from several threads sharing one list), the
// inode table (image and parse in bytes per second, lookups per second at
// 10^6 and 10^7 inodes) and the quadratic duplicate search of a chunk list.
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/direlem/chunkinfo.h"
#include "quillet/direlem/exclude.h"
#include "quillet/direlem/inodetable.h"

#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <mutex>
#include <string.h>
#include <string>

namespace
{

void setup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        memman::init(0, "direlem_tables_bench");
        // A log that is off: the trace lines cost nothing but their test.
        debug::setglobal(new debug("direlem_tables_bench", 0, false, false));
    });
}

void BM_RollHash(benchmark::State &state)
{
    std::string bytes(1 << 20, '\0');
    uint32_t x = 1;
    for (char &c : bytes)
        c = (char)((x = x * 1103515245 + 12345) >> 16);
    const unsigned char *p = (const unsigned char *)bytes.data();
    for (auto _ : state) {
        uint32_t h = 0;
        rollhash::fill(h, p);
        uint32_t cuts = 0;
        for (size_t i = rollhash::window; i < bytes.size(); i++) {
            rollhash::roll(h, p[i]);
            cuts += (h & 0x1fff) == 0x1fff;
        }
        benchmark::DoNotOptimize(cuts);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes.size());
}
BENCHMARK(BM_RollHash);

exclude *patterns(int n)
{
    static std::mutex guard;
    static std::map<int, std::unique_ptr<exclude>> lists;
    std::lock_guard<std::mutex> hold(guard);
    std::unique_ptr<exclude> &l = lists[n];
    if (l == nullptr) {
        l.reset(new exclude(true, false));
        for (int i = 0; i < n; i++) {
            if (i % 3 == 0)
                l->enter_single(ustring::sprintf("*.ext%d", i), 0, true);
            else if (i % 3 == 1)
                l->enter_single(ustring::sprintf("/data/dir%d/**/cache", i), 0, true);
            else
                l->enter_single(ustring::sprintf("tmp%d?", i), 0, true);
        }
    }
    return l.get();
}

void BM_ExcludeIsMember(benchmark::State &state)
{
    setup();
    exclude *list = patterns((int)state.range(0));
    upath paths[] = {upath(ustring("/home/user/projects/src/main.c")), upath(ustring("/data/dir7/a/b/cache")),
                     upath(ustring("/var/tmp/tmp50x")), upath(ustring("/usr/share/doc/readme.ext3"))};
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(list->ismember(paths[i++ & 3]));
    state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_ExcludeIsMember)->Arg(10)->Arg(100)->Arg(1000)->ThreadRange(1, 8)->UseRealTime();

location_types::MetadataId idof(uint64_t n)
{
    unsigned char b[20] = {0};
    memcpy(b, &n, sizeof n);
    return location_types::MetadataId(hashcode(b));
}

inode_table &table(int64_t n)
{
    static std::map<int64_t, std::unique_ptr<inode_table>> tables;
    std::unique_ptr<inode_table> &t = tables[n];
    if (t == nullptr) {
        setup();
        t.reset(new inode_table());
        for (int64_t i = 0; i < n; i++)
            t->add((uint64_t)i * 7 + 3, idof((uint64_t)i), i, true, (i & 15) == 0);
    }
    return *t;
}

void BM_InodeTableImage(benchmark::State &state)
{
    inode_table &t = table(state.range(0));
    int64_t bytes = 0;
    for (auto _ : state) {
        fileref out;
        out.create_filelist(0, true);
        t.image(out, t.currentversion(), true);
        bytes += out.size();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_InodeTableImage)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_InodeTableParse(benchmark::State &state)
{
    inode_table &t = table(state.range(0));
    fileref image;
    image.create_filelist(0, true);
    t.image(image, t.currentversion(), true);
    for (auto _ : state) {
        inode_table back;
        benchmark::DoNotOptimize(back.parse(image));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * image.size());
}
BENCHMARK(BM_InodeTableParse)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_InodeTableLookup(benchmark::State &state)
{
    inode_table &t = table(state.range(0));
    location_types::MetadataId id;
    int64_t size;
    bool isdir;
    uint64_t offset;
    uint64_t i = 0, n = (uint64_t)state.range(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.lookup((i * 2654435761u % n) * 7 + 3, id, size, isdir, offset));
        i++;
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_InodeTableLookup)->Arg(1000000)->Arg(10000000);

void BM_ChunkListHasDuplicates(benchmark::State &state)
{
    setup();
    uint32_t n = (uint32_t)state.range(0);
    std::string comp;
    for (uint32_t i = 0; i < n; i++) {
        unsigned char b[20] = {0};
        uint32_t v = i % (n - 1); // one repeat, found at the very end
        memcpy(b, &v, 4);
        b[19] = 1;
        comp.append((const char *)b, 20);
        comp.append(8, '\0');
    }
    for (auto _ : state) {
        tchunkinfolist list(1);
        fileref f;
        f.create_filemem_copy(comp.data(), (uint32_t)comp.size());
        list.add((uint32_t)comp.size(), 7, f);
        benchmark::DoNotOptimize(list.hasduplicates());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * n);
}
BENCHMARK(BM_ChunkListHasDuplicates)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
