// Reading the CPU-throttling tuning values from the agent settings file.
#include "agent/common/appcommon/ThrottlingConfig.h"
#include "liblocal/debug.h"

#include <jansson.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace libappcommon
{

namespace
{
std::mutex homeLock;
std::string homeDir; // guarded by homeLock
} // namespace

void readThrottlingConfig(ThrottlingConfig &cfg, const std::string &file)
{
    cfg = ThrottlingConfig();
    struct stat st;
    if (file.empty() || stat(file.c_str(), &st) != 0) return;

    json_error_t err;
    std::unique_ptr<json_t, void (*)(json_t *)> root(json_load_file(file.c_str(), 0, &err),
                                                      json_decref);
    json_t *tc = root ? json_object_get(json_object_get(root.get(), "settings"), "throttlingConfig")
                      : nullptr;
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
    for (auto &k : keys) {
        json_t *v = json_is_object(tc) ? json_object_get(tc, k.key) : nullptr;
        if (!json_is_integer(v)) {
            if (KP_DEBUG_ON(3))
                debugprintf("CPU-Throttling: Unknown exception while parsing the throttling config values. "
                            "Resorting to defaults.\n");
            return;
        }
        json_int_t n = json_integer_value(v);
        // A 32-bit field keeps its default for a value it cannot hold.
        if (n <= 0 || (k.narrow != nullptr && n > INT32_MAX)) continue;
        if (k.wide != nullptr)
            *k.wide = n;
        else
            *k.narrow = (int32_t)n;
    }
}

std::string agentSettingsFile(const std::string &homedir)
{
    if (homedir.empty()) return std::string();
    size_t slash = homedir.rfind('/');
    std::string base = slash == std::string::npos ? std::string() : homedir.substr(0, slash);
    return base + "/agentsvc/AddOns/global_config.json";
}

void setAgentHomeDir(const std::string &homedir)
{
    std::lock_guard<std::mutex> hold(homeLock);
    homeDir = homedir;
}

ThrottlingConfig &loadThrottlingConfig()
{
    static ThrottlingConfig cfg;
    static std::once_flag once;
    std::call_once(once, [] {
        std::string home;
        {
            std::lock_guard<std::mutex> hold(homeLock);
            home = homeDir;
        }
        readThrottlingConfig(cfg, agentSettingsFile(home));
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
