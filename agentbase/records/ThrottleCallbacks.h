// What CPU throttling calls back: the owner of a throttled loop is told when
// its job is throttled and when it resumes. Interfaces only: an owner (the
// engine's run context among them) derives from them without linking the
// throttling service.
#pragma once

#include <cstdint>

namespace libappcommon
{

// The caller's job record, handed to the owner unchanged and never read by
// the throttle.
class JobStatus;

// Base of everything a throttle may call back.
class CallBackInterface
{
  public:
    virtual ~CallBackInterface() = default;
};

// An owner told of its job's state with the job's record.
class ThrottleCBWithJobStatus : public CallBackInterface
{
  public:
    virtual void notifyThrottleState(bool throttled, int64_t sleptMs, JobStatus *job) = 0;
};

// An owner without a job record.
class ThrottleCB : public CallBackInterface
{
  public:
    virtual void notifyThrottleState(bool throttled, int64_t sleptMs) = 0;
};

} // namespace libappcommon
