// Reading the CPU-throttling tuning values from the agent settings file.
#include "agentbase/appcommon/ThrottlingConfig.h"

#include "agentbase/appcommon/AgentSettings.h"
#include "agentbase/appcommon/JSONFile.h"
#include "agentbase/json/JSONExtract.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"

#include <climits>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace libappcommon
{

namespace je = libcpp::JSONExtract;

void readThrottlingConfig(ThrottlingConfig &cfg)
{
    cfg = ThrottlingConfig();
    std::string path;
    getAgentSettingsPath(path);
    if (kp_access(path.c_str(), F_OK) != 0) return;

    // The order matters: the first key that fails ends the reading.
    struct {
        const char *key;
        int64_t *wide;
        int32_t *narrow;
    } keys[] = {
        {"lowCPUWatermarkPercentage", nullptr, &cfg.lowCPUWatermarkPercentage},
        {"lowRangeWaitTimeMs", nullptr, &cfg.lowRangeWaitTimeMs},
        {"highRangeWaitTimeMs", nullptr, &cfg.highRangeWaitTimeMs},
        {"intervalMs", nullptr, &cfg.intervalMs},
        {"notificationWaitTimeSec", &cfg.notificationWaitTimeSec, nullptr},
        {"maxSleepTimeSec", nullptr, &cfg.maxSleepTimeSec},
        {"cpuUsageIntervalMs", nullptr, &cfg.cpuUsageIntervalMs},
    };
    try {
        libcpp::JSONNode doc = readJSONFile(path);
        json_t *settings = doc.GetPath("settings", nullptr);
        for (auto &k : keys) {
            long n = 0;
            je::ExtractSpec spec = je::Node("throttlingConfig");
            spec.children.push_back(je::Node(k.key, &n, false));
            je::ExtractRoot(settings).Extract(spec);
            // A 32-bit field keeps its default for a value it cannot hold.
            if (n <= 0 || (k.narrow != nullptr && n > INT32_MAX)) continue;
            if (k.wide != nullptr)
                *k.wide = n;
            else
                *k.narrow = (int32_t)n;
        }
    } catch (...) { // any failure of the config leaves the defaults
        if (KP_DEBUG_ON(3))
            debugprintf("CPU-Throttling: Unknown exception while parsing the throttling config values. "
                        "Resorting to defaults.\n");
    }
}

ThrottlingConfig &loadThrottlingConfig()
{
    static ThrottlingConfig cfg;
    static std::once_flag once;
    std::call_once(once, [] {
        readThrottlingConfig(cfg);
        unsigned short s = (unsigned short)(((unsigned long)getpid() ^ (unsigned long)time(nullptr)) & 0xffff);
        for (auto &w : cfg.randomState) w = s;
        if (KP_DEBUG_ON(3))
            debugprintf("CPU-Throttling: CpuThrottle config: intervalMs = %d, lowCPUWatermarkPercentage = %d, "
                        "lowRangeWaitTimeMs = %d, highRangeWaitTimeMs = %d, notificationWaitTimeSec = %ld, "
                        "maxSleepTimeSec = %d, cpuUsageInterval = %d\n",
                        cfg.intervalMs, cfg.lowCPUWatermarkPercentage, cfg.lowRangeWaitTimeMs,
                        cfg.highRangeWaitTimeMs, (long)cfg.notificationWaitTimeSec, cfg.maxSleepTimeSec,
                        cfg.cpuUsageIntervalMs);
    });
    return cfg;
}

} // namespace libappcommon
