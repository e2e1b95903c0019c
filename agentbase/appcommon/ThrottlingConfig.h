// Tuning values of CPU throttling, read once per process from the agent
// settings file (object "settings", member "throttlingConfig").
//
// Thread safety: throttlingConfig() may be called from any thread; the record
// it returns is written once, before any caller sees it, and is read-only after
// that except for the random state, which concurrent draws share unlocked.
#pragma once

#include <cstdint>
#include <string>

namespace libappcommon
{

struct ThrottlingConfig {
    int32_t cpuUsageIntervalMs = 3000;     // ms between two samples of the sampler thread
    int64_t notificationWaitTimeSec = 20;  // s of sleep before the owner hears "throttled"
    int32_t maxSleepTimeSec = 60;          // s of sleep after which one throttle call returns
    int32_t lowRangeWaitTimeMs = 3000;     // ms, lower end of one sleep
    int32_t highRangeWaitTimeMs = 9000;    // ms, upper end of one sleep
    int32_t lowCPUWatermarkPercentage = 95; // percent of the ceiling below which a job resumes
    int32_t intervalMs = 3000;             // ms between two checks of one throttle record
    unsigned short randomState[3] = {0, 0, 0}; // state of the 48-bit generator that draws sleeps
};

// Sets cfg to the defaults, then takes the agent settings file's values in
// the order lowCPUWatermarkPercentage, lowRangeWaitTimeMs,
// highRangeWaitTimeMs, intervalMs, notificationWaitTimeSec, maxSleepTimeSec,
// cpuUsageIntervalMs. A value above 0 replaces the default. The first key
// that is missing or not an integer ends the reading; it and all later keys
// keep their defaults. A missing or unreadable file keeps every default.
// Never throws.
void readThrottlingConfig(ThrottlingConfig &cfg);

// Reads the process's settings (once per process) and returns them; seeds the
// random state from the process id and the time.
ThrottlingConfig &loadThrottlingConfig();

} // namespace libappcommon
