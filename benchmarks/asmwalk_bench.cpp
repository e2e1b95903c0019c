// Entries per second of the save-module walker, with the thread's normal
// descriptor budget and with a budget of four open folders (the road that
// closes parent folders and re-opens them at their position). The tree is
// ASMWALK_TREE when set (for example `gen_tree.py DIR --small 1000000
// --min-bytes 0 --max-bytes 64 --large 0`), else 100,000 empty files three
// folders deep made once below TMPDIR. Each entry goes to a save routine
// that only counts it.
#include "benchmarks/bench_folder.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmwalk.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <memory>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

long Entries = 0;

int count(asm_sv *, uca *, void *)
{
    Entries++;
    return 3;
}

void make_tree(const std::string &root)
{
    for (int a = 0; a < 10; a++)
        for (int b = 0; b < 10; b++)
            for (int c = 0; c < 10; c++) {
                std::string d = root + "/a" + std::to_string(a);
                mkdir(d.c_str(), 0755);
                d += "/b" + std::to_string(b);
                mkdir(d.c_str(), 0755);
                d += "/c" + std::to_string(c);
                mkdir(d.c_str(), 0755);
                for (int f = 0; f < 100; f++) {
                    int fd = open((d + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0644);
                    if (fd < 0) abort();
                    close(fd);
                }
            }
}

const std::string &tree()
{
    static std::unique_ptr<benchsupport::bench_folder> made; /* removed at exit */
    static std::string root;
    if (root.empty()) {
        const char *given = getenv("ASMWALK_TREE");
        if (given != nullptr && *given != '\0') {
            root = given;
        } else {
            made = std::make_unique<benchsupport::bench_folder>("asmwalk_bench");
            root = made->folder;
            make_tree(root);
        }
    }
    return root;
}

// One walk of root from its own folder, as the save-list driver starts it.
int walk_once(const std::string &root)
{
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    sv.ctx = &ctx;
    asm_t *t = get_asm_t_varp();
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s", root.c_str());
    sv.sv_name = t->pathbuf;
    sv.sv_fname = t->pathbuf + strlen(t->pathbuf);
    sv.sv_ep = nullptr;
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || chdir(root.c_str()) != 0) abort();
    sv.root_dev = st.st_dev;
    sv.vec.save_routine = count;
    return asm_walk(&sv);
}

void BM_AsmWalk(benchmark::State &state)
{
    const std::string &root = tree();
    char old[4096];
    if (getcwd(old, sizeof old) == nullptr) abort();
    asm_t *t = get_asm_t_varp();
    int32_t keep = t->max_open_dirs;
    if (state.range(0) != 0) t->max_open_dirs = 4;
    long total = 0;
    for (auto _ : state) {
        Entries = 0;
        if (walk_once(root) != 3) state.SkipWithError("the walk did not succeed");
        total += Entries;
    }
    t->max_open_dirs = keep;
    if (chdir(old) != 0) abort();
    state.counters["entries/s"] = benchmark::Counter((double)total, benchmark::Counter::kIsRate);
    state.SetLabel(state.range(0) != 0 ? "four open folders" : "normal descriptor budget");
}

} // namespace

BENCHMARK(BM_AsmWalk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
