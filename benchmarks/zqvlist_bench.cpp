// The virtual-disk library's paged static image listing with its detail
// workers against the HTTPS stand-in that benchmarks/zqvlist.sh starts: one
// listing of every image per iteration, reported as requests per second
// (pages and detail reads). The stand-in's port is in ZQV_BENCH_PORT and its
// image count in ZQV_BENCH_IMAGES; the stand-in's CA is in SSL_CERT_FILE.
#include "ZQVDiskSDK/libzqvdisk.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

static void StaticImageListing(benchmark::State &state)
{
    const char *port = getenv("ZQV_BENCH_PORT");
    const char *images = getenv("ZQV_BENCH_IMAGES");
    if (port == nullptr || images == nullptr) {
        state.SkipWithError("run through benchmarks/zqvlist.sh");
        return;
    }
    long count = atol(images);
    zqv_session_t session = nullptr;
    if (zqv_connect_with_user_pwd(nullptr, "127.0.0.1", static_cast<uint32_t>(atol(port)), "vdisk", "s3cret",
                                  &session) != 0) {
        state.SkipWithError("login to the stand-in failed");
        return;
    }
    for (auto _ : state) {
        zqv_static_image_list list{};
        if (zqv_static_image_get_list(session, 0, 0, 0, 0, 0, 0, &list) != 0 || list.count != count) {
            zqv_cleanup_static_image_list(&list);
            state.SkipWithError("the listing failed");
            break;
        }
        zqv_cleanup_static_image_list(&list);
    }
    double requests = static_cast<double>(count + (count + 199) / 200);
    state.counters["requests_per_second"] =
        benchmark::Counter(requests * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    zqv_disconnect(session);
}
BENCHMARK(StaticImageListing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
