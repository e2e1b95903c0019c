// Names per second that a save point's director hands out over 8 emitters
// (and over 1 for comparison), from a scout that names MBS_BENCH_NAMES
// ordinary files (default 20000). The children are this program started
// again by the director: with -C the scout, else an emitter that
// acknowledges every name at once and saves nothing.
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/mbsitem.h"
#include "bxr/libasm/mbsnote.h"
#include "bxr/save/mbsconfig.h"
#include "bxr/save/mbsdirector.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kpinit.h"

#include <benchmark/benchmark.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

long names_wanted()
{
    const char *n = getenv("MBS_BENCH_NAMES");
    return n != nullptr && atol(n) > 0 ? atol(n) : 20000;
}

int child(int argc, char **argv)
{
    int in = -1, out = -1, scout = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-C") == 0) scout = 1;
        if (i + 1 < argc && strcmp(argv[i], "-X") == 0) in = atoi(argv[i + 1]);
        if (i + 1 < argc && strcmp(argv[i], "-Y") == 0) out = atoi(argv[i + 1]);
    }
    asm_t *t = get_asm_t_varp();
    t->mbs_in_fd = in;
    t->mbs_out_fd = out;
    if (scout) {
        long n = names_wanted();
        for (long i = 0; i < n; i++) {
            std::string name = "/data/d" + std::to_string(i / 100) + "/f" + std::to_string(i);
            if (!note_file_stdout(name.c_str(), MBS_FNAME, 0, nullptr)) return 1;
        }
        return note_file_stdout(nullptr, MBS_FNAME, 0, nullptr) ? 0 : 1;
    }
    kpui_t id;
    kpui_create(&id, KPUI_TYPE_SAVESET, 1);
    if (!note_mbs_version(0, &id, 1700000000)) return 1;
    uint64_t count = 0;
    for (;;) {
        mbs_item it = {};
        if (!getanother_emitteritem(&it, t)) return 1;
        uint32_t kind = it.kind;
        mbs_item_free(&it);
        if (kind == 0 || kind == MBS_CONNDIRS) break;
        count++;
        if (!note_emitter_done_stdout(t)) return 1;
    }
    return note_alldone_stdout(count, count, 0, "", "") ? 0 : 1;
}

char Self[PATH_MAX];

void BM_Director(benchmark::State &state)
{
    int streams = (int)state.range(0);
    char *argv[] = {Self, nullptr};
    get_save_t_varp()->argv = argv;
    long items = 0;
    for (auto _ : state) {
        sd_param p;
        memset(&p, 0, sizeof p);
        save_flags_init(&p.flags);
        p.flags.browse_time = 1800000000;
        p.flags.retention_time = 1900000000;
        p.client = (char *)"bench";
        p.flags.client = p.client;
        p.max_streams = p.initially_active = p.active = streams;
        save_list_add(&p.savelist, "/data", 0, 1);
        if (do_mbs(&p) != 0 || p.status != 0) state.SkipWithError("the save point failed");
        items += (long)p.total_files;
        free(p.primary_ssid);
        free(p.completed_times);
        free_save_list(p.savelist);
    }
    get_save_t_varp()->argv = nullptr;
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_Director)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "-X") == 0) return child(argc, argv);
    ssize_t n = readlink("/proc/self/exe", Self, sizeof Self - 1);
    if (n <= 0) return 1;
    Self[n] = '\0';
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
