// What CPU throttling reads from outside: the first byte picks the reader,
// the rest is the file it reads. 0: the agent settings file; 1: the stat
// file, two texts (NUL between) sampled one after the other.
#include "agent/common/appcommon/CpuUsage.h"
#include "agent/common/appcommon/ThrottlingConfig.h"
#include "fuzz/fuzzinput.h"

#include <unistd.h>

namespace
{

std::string scratch(const char *name)
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/kpfuzz-throttle.XXXXXX";
        kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder can be made");
        dir = tmpl;
    }
    return dir + "/" + name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    if (in.byte() == 0) {
        std::string f = scratch("global_config.json");
        kpfuzz::writefile(f, in.rest());
        libappcommon::ThrottlingConfig c;
        libappcommon::readThrottlingConfig(c, f);
        kpfuzz::check(c.lowCPUWatermarkPercentage > 0 && c.intervalMs > 0 && c.cpuUsageIntervalMs > 0 &&
                          c.maxSleepTimeSec > 0 && c.notificationWaitTimeSec > 0 && c.lowRangeWaitTimeMs > 0 &&
                          c.highRangeWaitTimeMs > 0,
                      "every setting stays above 0");
    } else {
        std::string f = scratch("stat");
        libappcommon::CpuUsage s(f);
        for (int i = 0; i < 2; i++) {
            kpfuzz::writefile(f, in.text());
            s.calculateCpuUtilization();
            double u = s.lastUtilization();
            kpfuzz::check(u == -1 || (u > 0 && u <= 100), "utilisation is -1 or a share of the span");
        }
    }
    return 0;
}
