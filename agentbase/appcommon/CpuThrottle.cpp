// The CPU throttle decision: when to sleep, how long, and whom to tell.
#include "agentbase/appcommon/CpuThrottle.h"
#include "agentbase/appcommon/CpuUsage.h"
#include "liblocal/debug.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdlib.h>
#include <sys/time.h>
#include <thread>

namespace libappcommon
{

int64_t now_microseconds()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

int64_t ThrottleEnv::nowMs()
{
    return now_microseconds() / 1000;
}

double ThrottleEnv::utilization()
{
    return processCpuUsage().getCpuUtilization();
}

void ThrottleEnv::sleepMs(int32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double ThrottleEnv::draw(ThrottlingConfig &cfg)
{
    // Loops on several threads share the one random state.
    static std::mutex drawLock;
    std::lock_guard<std::mutex> hold(drawLock);
    return erand48(cfg.randomState);
}

static void notify(CallBackInterface *owner, bool throttled, int64_t slept, JobStatus *job)
{
    if (job != nullptr) {
        if (auto *o = dynamic_cast<ThrottleCBWithJobStatus *>(owner)) {
            o->notifyThrottleState(throttled, slept, job);
            return;
        }
    }
    if (auto *o = dynamic_cast<ThrottleCB *>(owner)) o->notifyThrottleState(throttled, slept);
}

int32_t throttleOnCpuUsage(int32_t ceiling, int64_t *lastCheck, double *lastUtil, JobStatus *job,
                           CallBackInterface *owner, ThrottlingConfig &cfg, ThrottleEnv &env)
{
    *lastUtil = -1;
    if (*lastCheck != 0 && env.nowMs() - *lastCheck < cfg.intervalMs) return 0;
    int64_t slept = 0;
    bool notified = false;
    bool first = true;
    const int64_t maxSleep = (int64_t)cfg.maxSleepTimeSec * 1000;
    const int64_t notifyAfter = cfg.notificationWaitTimeSec * 1000;
    for (;;) {
        double u = env.utilization();
        *lastCheck = env.nowMs();
        if (*lastUtil == -1) *lastUtil = u;
        if (!(u > (double)ceiling) || slept >= maxSleep) break;
        if (!notified && owner != nullptr && slept >= notifyAfter) {
            notify(owner, true, slept, job);
            notified = true;
        }
        if (KP_DEBUG_ON(3)) debugprintf("CPU-Throttling: Current cpu utilization is %f. \n", u);
        // A range given upside down in the settings sleeps the lower end.
        int64_t span = (int64_t)cfg.highRangeWaitTimeMs - cfg.lowRangeWaitTimeMs + 1;
        int32_t wait = cfg.lowRangeWaitTimeMs + (span > 0 ? (int32_t)(env.draw(cfg) * (double)span) : 0);
        slept += wait;
        env.sleepMs(wait);
        if (first) {
            // A throttled job resumes only below the lower mark.
            ceiling = (int32_t)((int64_t)ceiling * cfg.lowCPUWatermarkPercentage / 100);
            first = false;
        }
    }
    if (notified && owner != nullptr) notify(owner, false, slept, job);
    if (slept > 0 && KP_DEBUG_ON(3))
        debugprintf("CPU-Throttling: The thread woke up after %d milliseconds of sleep.\n", (int)slept);
    return (int32_t)slept;
}

static std::atomic<ThrottleEnv *> installedEnv{nullptr};

ThrottleEnv *setThrottleEnv(ThrottleEnv *env)
{
    return installedEnv.exchange(env);
}

int32_t throttleOnCpuUsage(int32_t ceiling, int64_t *lastCheck, double *lastUtil, JobStatus *job,
                           CallBackInterface *owner)
{
    ThrottleEnv own;
    ThrottleEnv *env = installedEnv.load();
    return throttleOnCpuUsage(ceiling, lastCheck, lastUtil, job, owner, loadThrottlingConfig(),
                              env != nullptr ? *env : own);
}

CpuThrottle::CpuThrottle(int32_t c, CallBackInterface *o) : ceiling(c), owner(o) {}

void CpuThrottle::throttle(JobStatus *job)
{
    throttleOnCpuUsage(ceiling, &lastCheck, &lastUtilization, job, owner);
}

void CpuThrottle::throttle(JobStatus *job, ThrottlingConfig &cfg, ThrottleEnv &env)
{
    throttleOnCpuUsage(ceiling, &lastCheck, &lastUtilization, job, owner, cfg, env);
}

} // namespace libappcommon
