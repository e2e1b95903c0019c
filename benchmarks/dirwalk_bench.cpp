// Files per second of the directory walk: 100,000 small files in 100
// directories walked by the directory cycles of one run, each file handed to
// a file cycle that only reports back. Measures the walker, the groups, the
// entry rules and the scheduling of the cycles, not the reading of data.

#include "quillet/base/memman.h"
#include "quillet/base/runstage.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/workelem.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <fstream>
#include <ftw.h>
#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

namespace
{

const int dirs = 100;
const int perdir = 1000;

// The tree, made once below TMPDIR.
const std::string &tree()
{
    static std::string top = [] {
        const char *base = getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/dirwalk_bench.XXXXXX";
        if (mkdtemp(t.data()) == nullptr) abort();
        for (int d = 0; d < dirs; d++) {
            std::string sub = t + "/d" + std::to_string(d);
            ::mkdir(sub.c_str(), 0755);
            for (int f = 0; f < perdir; f++)
                std::ofstream(sub + "/f" + std::to_string(f)) << "small";
        }
        // Kept apart from the static text, which is gone when exit handlers run.
        static const char *made = strdup(t.c_str());
        std::atexit([] {
            nftw(made, [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); },
                 16, FTW_DEPTH | FTW_PHYS);
        });
        return t;
    }();
    return top;
}

class donefile : public BackCycle
{
  public:
    donefile(nbackdir *d, workelem *w, int64_t index) : BackCycle(d, nullptr, w) { offset = index; }
    ~donefile() override { delete info; }
    void init() override { notifyparent(); }
};

class benchroot : public BackCycle
{
  public:
    explicit benchroot(context *c) : BackCycle(nullptr, c, nullptr) {}
    void childdone(cycle *) override { add(context::K_DONE, nullptr); }
};

void BM_walk_small_files(benchmark::State &state)
{
    static std::once_flag once;
    std::call_once(once, [] { memman::init(0, "dirwalk_bench"); });
    const std::string &top = tree();
    nbackdir::startfile = [](nbackdir *d, workelem *w, int64_t index) -> cycle * {
        donefile *c = new donefile(d, w, index);
        c->add(context::K_FILE, c);
        return c;
    };
    for (auto _ : state) {
        RunStage::reset();
        utar_flags_info flags;
        flags.exitonerror = false;
        flags.hashthreads = 0;
        context *ctx = new context(&flags);
        ctx->open("1", "0", "", "");
        benchroot *root = new benchroot(ctx);
        upath p(top.c_str());
        workelem *w = new workelem(nullptr, p, DIRELEMp(new DIRELEM(p)), nullptr);
        w->isdir = 1;
        new nbackdir(root, w, 0, false, false, false, true, 1, 0, false, nullptr, false, false, nullptr, nullptr,
                     true);
        ctx->loop();
        delete root;
        delete ctx;
    }
    state.SetItemsProcessed(state.iterations() * dirs * perdir);
}
BENCHMARK(BM_walk_small_files)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
BENCHMARK_MAIN();
