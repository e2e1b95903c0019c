// What CPU throttling reads from outside: the first byte picks the reader,
// the rest is the file it reads. 0: the agent settings file, at its install
// path in a scratch folder laid over /opt; 1: the stat file, two texts (NUL
// between) sampled one after the other.
#include "agentbase/appcommon/CpuUsage.h"
#include "agentbase/appcommon/ThrottlingConfig.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/privateopt.h"

#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string scratch(const char *name)
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/kpfuzz-throttle.XXXXXX";
        kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder can be made");
        kpfuzz::remove_at_exit(tmpl);
        dir = tmpl;
    }
    return dir + "/" + name;
}

const char *const SettingsPath = "/opt/quenapps/agentsvc/AddOns/global_config.json";

} // namespace

// The scratch folder goes over /opt while the process still runs one thread.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::string opt = scratch("opt");
    kpfuzz::check(mkdir(opt.c_str(), 0755) == 0, "scratch /opt can be made");
    kpfuzz::private_opt(opt);
    for (const char *d : {"/opt/quenapps", "/opt/quenapps/agentsvc", "/opt/quenapps/agentsvc/AddOns"})
        kpfuzz::check(mkdir(d, 0755) == 0, "the install folders can be made");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    if (in.byte() == 0) {
        kpfuzz::writefile(SettingsPath, in.rest());
        libappcommon::ThrottlingConfig c;
        libappcommon::readThrottlingConfig(c);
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
