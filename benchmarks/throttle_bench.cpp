// The cost of one throttle call of a long loop when nothing is throttled:
// under the ceiling (one read of the sampler's value) and inside the check
// interval (no read at all).
#include "agentbase/appcommon/CpuThrottle.h"

#include <benchmark/benchmark.h>

using namespace libappcommon;

namespace
{

// A host at a steady 10 percent, and a clock that moves by 1 ms per reading.
class SteadyHost : public ThrottleEnv
{
  public:
    int64_t nowMs() override { return clock++; }
    double utilization() override { return 10.0; }
    void sleepMs(int32_t) override {}
    double draw(ThrottlingConfig &) override { return 0; }
    int64_t clock = 1000000;
};

void under_the_ceiling(benchmark::State &state)
{
    ThrottlingConfig cfg;
    cfg.intervalMs = 0; // every call checks
    SteadyHost env;
    int64_t lastCheck = 0;
    double lastUtil = -1;
    for (auto _ : state)
        benchmark::DoNotOptimize(throttleOnCpuUsage(50, &lastCheck, &lastUtil, nullptr, nullptr, cfg, env));
}
BENCHMARK(under_the_ceiling);

void inside_the_check_interval(benchmark::State &state)
{
    ThrottlingConfig cfg;
    cfg.intervalMs = 1 << 30; // no call after the first checks
    SteadyHost env;
    int64_t lastCheck = 0;
    double lastUtil = -1;
    for (auto _ : state)
        benchmark::DoNotOptimize(throttleOnCpuUsage(50, &lastCheck, &lastUtil, nullptr, nullptr, cfg, env));
}
BENCHMARK(inside_the_check_interval);

} // namespace

BENCHMARK_MAIN();
