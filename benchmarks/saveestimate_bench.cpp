// Entries per second of the save command's estimate: the walk of a save list
// over a counting stream, every entry sized by the plain file module. The
// tree is SAVEESTIMATE_TREE when set (one made by `../shared/bench/gen_tree.py
// DIR`), else 20,000 small files two folders deep made once below TMPDIR.
#include "benchmarks/bench_folder.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/save/savewalk.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <memory>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

void make_tree(const std::string &root)
{
    for (int a = 0; a < 20; a++)
        for (int b = 0; b < 10; b++) {
            std::string d = root + "/a" + std::to_string(a);
            mkdir(d.c_str(), 0755);
            d += "/b" + std::to_string(b);
            mkdir(d.c_str(), 0755);
            for (int f = 0; f < 100; f++) {
                int fd = open((d + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0644);
                if (fd < 0 || write(fd, "some bytes\n", 11) != 11) abort();
                close(fd);
            }
        }
}

const std::string &tree()
{
    static std::unique_ptr<benchsupport::bench_folder> made; /* removed at exit */
    static std::string root;
    if (root.empty()) {
        const char *given = getenv("SAVEESTIMATE_TREE");
        if (given != nullptr && *given != '\0') {
            root = given;
        } else {
            made = std::make_unique<benchsupport::bench_folder>("saveestimate_bench");
            root = made->folder;
            make_tree(root);
        }
    }
    return root;
}

void BM_EstimateTree(benchmark::State &state)
{
    const std::string &root = tree();
    savelist_node *list = nullptr;
    if (save_list_add(&list, root.c_str(), 0, 0) != nullptr) abort();
    save_flags flags;
    save_flags_init(&flags);
    flags.estimate = 1;
    flags.verbose = 0;
    uint64_t records = 0;
    for (auto _ : state) {
        asm_sv sv;
        asm_sv_init(&sv);
        asm_save_ctx ctx{};
        sv.ctx = &ctx;
        saveset_state ss{};
        char *name = const_cast<char *>(root.c_str());
        get_asm_t_varp()->cwd[0] = '\0';
        estimate_paths(&ss, &name, list, &sv, &flags);
        records += sv.est_records;
        benchmark::DoNotOptimize(ss.estimate);
    }
    free_save_list(list);
    state.counters["entries/s"] = benchmark::Counter((double)records, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EstimateTree)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
