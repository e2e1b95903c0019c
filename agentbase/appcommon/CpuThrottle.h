// CPU throttling of long loops: between units of work a loop calls
// CpuThrottle::throttle, which sleeps in random steps while the host's CPU
// utilisation is above the loop's ceiling and tells the loop's owner when
// the job becomes throttled and when it resumes.
//
// Thread safety: each loop owns its CpuThrottle; any number of loops on any
// threads may throttle at once (they share the process's sampler). The
// owner's notifyThrottleState runs on the throttled thread.
#pragma once

#include "agentbase/appcommon/ThrottlingConfig.h"
#include "agentbase/records/ThrottleCallbacks.h"

#include <cstdint>

namespace libappcommon
{

// What one throttle call needs of the world; the process's services by
// default, a test's own clock, sampler and sleep otherwise.
class ThrottleEnv
{
  public:
    virtual ~ThrottleEnv() = default;
    // Milliseconds since the epoch.
    virtual int64_t nowMs();
    // The host's CPU utilisation in percent; -1 when none is known.
    virtual double utilization();
    // Sleeps ms milliseconds.
    virtual void sleepMs(int32_t ms);
    // A number in [0, 1) for the length of the next sleep.
    virtual double draw(ThrottlingConfig &cfg);
};

// Makes env the services of every later throttle call that names none (null:
// the process's own again); returns the one it replaces. For tests.
ThrottleEnv *setThrottleEnv(ThrottleEnv *env);

// Sleeps while the utilisation is above ceiling (see CpuThrottle). lastCheck
// carries the time of the record's last check (0 never); lastUtil receives
// the first utilisation read, -1 when none was read. Returns the milliseconds
// slept. job and owner may be null.
int32_t throttleOnCpuUsage(int32_t ceiling, int64_t *lastCheck, double *lastUtil, JobStatus *job,
                           CallBackInterface *owner);
// The same with the given settings and services.
int32_t throttleOnCpuUsage(int32_t ceiling, int64_t *lastCheck, double *lastUtil, JobStatus *job,
                           CallBackInterface *owner, ThrottlingConfig &cfg, ThrottleEnv &env);

// Microseconds since the epoch.
int64_t now_microseconds();

// The throttle record of one loop.
class CpuThrottle
{
  public:
    // ceiling: percent of CPU, callers throttle with 1 to 99; owner may be
    // null and is not owned.
    CpuThrottle(int32_t ceiling, CallBackInterface *owner);
    // Sleeps as needed to keep the host at the ceiling; job may be null.
    void throttle(JobStatus *job);
    // The same over a test's settings and services.
    void throttle(JobStatus *job, ThrottlingConfig &cfg, ThrottleEnv &env);

    int32_t ceiling;             // percent of CPU utilisation
    CallBackInterface *owner;    // told of throttled and resumed; may be null
    int64_t lastCheck = 0;       // ms since the epoch; 0 means never
    double lastUtilization = -1; // the first utilisation the last call read; -1 none
};

} // namespace libappcommon
