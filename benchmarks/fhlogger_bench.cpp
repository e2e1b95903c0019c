// Nanoseconds per debug line of the snapshot module logger: a line kept in
// the 32 KiB trace cache (the ring wraps over and over, no file behind it),
// and a line above both the module's and the cache's level (only the lock and
// the test).
#include "liblocal/fhlogger.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

struct CacheOnly {
    FHLogger l;
    std::string dir;
    CacheOnly()
    {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/fhbench.XXXXXX";
        dir = mkdtemp(tmpl.data()) != nullptr ? tmpl : "/tmp";
        attrlist a = nullptr;
        attrlist_set(&a, "BXR_FH_LOG_NAME", dir.c_str());
        attrlist_set(&a, "BXR_FH_DEBUG_LEVEL", "3");
        l.init("zqbsmd", a, 8, 8);
        attrlist_free(a);
    }
    ~CacheOnly()
    {
        l.end();
        rmdir(dir.c_str());
    }
    void line(int level, int i)
    {
        if (!l.wants(0, level) || l.AcquireLock() != 0) return;
        l.m_messageLevel = level;
        l.m_callerLine = 42;
        snprintf(l.m_callerFile, FH_CALLER_FILE_SIZE, "%s", "bxr/fh/lib/bsm_snap.cpp");
        l.debug(0, "Checking for SCM lib [%s] number %d", "/opt/quenapps/fileward/lib/libssovqrwl.so", i);
    }
};

void BM_CachedDebugLine(benchmark::State &state)
{
    CacheOnly c;
    int i = 0;
    for (auto _ : state)
        c.line(4, i++);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedDebugLine);

void BM_DroppedDebugLine(benchmark::State &state)
{
    CacheOnly c;
    int i = 0;
    for (auto _ : state)
        c.line(8, i++);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DroppedDebugLine);

} // namespace

BENCHMARK_MAIN();
