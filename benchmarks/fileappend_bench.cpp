// Throughput of the append loop from a file to a container: a file cycle per
// file of the source folder, its append cycle reading the file slice by slice
// (with and without read-ahead) into a QMSF container written through the
// appliance file classes on the local-folder appliance. Bytes of file data
// per second.
#include "quillet/base/memman.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/cycles/nbackfile.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/cycleassets.h"
#include "quillet/run/workelem.h"
#include "tests/support/tempdir.h"
#include "zqrmgr/filezqr.h"
#include "zqrmgr/zqrapi.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdlib.h>
#include <string>

namespace
{

// Sixteen writes of a 1 MiB block make one source file of 16777216 bytes.
const size_t kFileSize = 16 << 20; // bytes per source file
const int kFiles = 4;              // files per iteration

// Ends the loop once every file reported.
class parentcycle : public BackCycle
{
  public:
    explicit parentcycle(context *c) : BackCycle(nullptr, c, nullptr) {}
    void childdone(cycle *) override
    {
        // Posts K_DONE once, when the count reaches expect, and that is what lets ctx.loop()
        // return. expect has to be set before a child can report: left at 0 it would never match,
        // because reports is 1 at the first comparison.
        if (++reports == expect) ctx->add(context::K_DONE, nullptr, 0);
    }
    int expect = 0, reports = 0;
};

void BM_append_file_to_appliance_container(benchmark::State &state)
{
    // The benchmark library may call this function several times, for each argument and while it
    // settles the iteration count, so the process-wide setup is guarded.
    static std::once_flag once;
    std::call_once(once, [] { memman::init(0, "fileappend_bench"); });
    kptest::tempdir src, app;
    setenv("ZQPSTUB_ROOT", (app.path() + "/root").c_str(), 1);
    std::filesystem::create_directories(app.path() + "/app/su/bench");
    std::string block(1 << 20, '\0');
    // i * 7 repeats every 256 bytes and i / 4096 adds one per 4 KiB, so neighbouring pages differ:
    // byte 0 is 0, byte 4096 is (28672 + 1) mod 256 = 1. The files themselves all have the same
    // content.
    for (size_t i = 0; i < block.size(); i++)
        block[i] = (char)(i * 7 + i / 4096);
    for (int f = 0; f < kFiles; f++) {
        std::ofstream out(src.path() + "/f" + std::to_string(f), std::ios::binary);
        for (size_t n = 0; n < kFileSize; n += block.size())
            out << block;
    }
    zqr_params params;
    uint32_t rc = 0;
    if (!ZQR_Init(&params, nullptr, &rc)) abort();
    // Starts at -1 so that an open which leaves it untouched also ends in the abort below.
    int32_t handle = -1;
    ZQR_Open((app.path() + "/app").c_str(), "bench", "Sec-ret9", "su", &handle, &rc);
    if (handle <= 0) abort();

    utar_flags_info flags;
    flags.hashthreads = 0;
    flags.blocksize = 262144;
    context ctx(&flags);
    ctx.open("1", "0", "", "");
    cycleassets assets(&ctx);
    // The name must equal the assetname given to each work element below, or these read-ahead
    // settings would belong to another asset.
    cycleasset *asset = assets.get(ustring("a"));
    asset->maxprefetchers = (int32_t)state.range(0);
    asset->maxprefetchmb = 64;
    asset->maxprefetchfilesize = 4000000;
    // Counts across iterations so that each one writes a container of its own: c0, c1 and so on.
    int n = 0;
    for (auto _ : state) {
        fileref w;
        open_container_filezqrwrite(w, handle, ustring("bench"), ustring(("c" + std::to_string(n++)).c_str()));
        ucontainer::basep c(new qmsf_container(w, 0x201, 2, 1, nullptr, false));
        c->finalized = true;
        DIRELEM root;
        root.setname(ustring("/"));
        root.set_isdir(true);
        // The root directory is opened before any file is appended and closed by enddir after the
        // loop, before the container itself is closed.
        c->begindir(root);
        c->begindircontent(root);
        parentcycle parent(&ctx);
        // The parent lives on the stack, so it must not be deleted by the cycle code.
        parent.setautodelete(false);
        parent.expect = kFiles;
        for (int f = 0; f < kFiles; f++) {
            std::string p = src.path() + "/f" + std::to_string(f);
            DIRELEMp e(new DIRELEM(upath(ustring(p.c_str()))));
            workelem *we = new workelem(nullptr, upath(ustring(p.c_str())), e, nullptr);
            we->assetname = ustring("a");
            we->use_container = 1;
            we->container = c;
            // No pointer is kept here; the end of the cycle is learnt only through the parent's
            // childdone.
            new nbackfile(&parent, we, f, nullptr, -1, fileref());
        }
        ctx.loop();
        c->enddir(root, 0);
        c->close_container();
        // w still refers to the file object after the close, so its byte count can be read. Four
        // files of 16 MiB require at least 67108864 bytes.
        if (c->get_error() != 0 || static_cast<filezqr *>(w.get())->total() < (uint64_t)kFileSize * kFiles)
            state.SkipWithError("the container did not receive the data");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFileSize * kFiles);
    ZQR_Shutdown(&rc);
}
// The argument becomes maxprefetchers: 0 is the run without read-ahead, 2 the one with it. Wall
// time is used because the main thread's CPU time would miss work done on other threads.
BENCHMARK(BM_append_file_to_appliance_container)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
