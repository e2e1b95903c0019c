// StreamPump: copies the allocated extents of a built image (a sparse source
// stream) into a target stream, with CPU throttling, the job's cancel test,
// progress messages on the agent bus and the run's statistics in the
// thread's backup-client state. RunSparse writes a full image back to back;
// RunSyntheticBackup writes an incremental image into an appliance file,
// having the appliance copy every run the source reports as unchanged in the
// previous image instead of moving its bytes.
//
// Thread safety: a pump is built for one copy, run once on its caller's
// thread and destroyed by its creator; pumps with streams of their own may
// run on several threads, but only one synthetic backup runs in a process at
// a time (a second one is refused while the first runs). Every failure is
// thrown: a std::runtime_error with a fixed text before the run starts, a
// plain std::exception once the run has reported its failure.
#pragma once

#include "agent/backup/bbcapture/Stream.h"
#include "agent/common/appcommon/CpuThrottle.h"
#include "agent/common/appcommon/JobStatus.h"
#include "liblocal/kp_attrlist.h"

#include <stdint.h>

struct mm_handle;
struct dfile_info_t;

// The job as throttling sees it and hands back to the pump.
class ThrottleJobStatus : public libappcommon::JobStatus
{
  public:
    const char *assetName = nullptr; // borrowed
    const char *jobId = nullptr;     // borrowed
    const char *taskId = nullptr;    // borrowed
    uint64_t bytesDone = 0;          // bytes written so far
    int64_t bytesTotal = 0;          // bytes of all extents
};

class StreamPump : public libappcommon::ThrottleCBWithJobStatus
{
  public:
    // source and target are borrowed (null is refused by Run); jobAttrs
    // (borrowed, may be null) holds "SS_NAME_VAR", "JOB_ID", "TASK_ID" and
    // the cancel list. chunkSize is the largest count of one target Write,
    // bufferSize of one source Read; throttleValue throttles when 1 to 99.
    StreamPump(Stream *source, Stream *target, attrlist jobAttrs, uint32_t chunkSize, uint32_t bufferSize,
               uint32_t throttleValue);
    ~StreamPump() override = default;

    // Checks the streams and the chunk size, then copies through RunSparse.
    void Run();
    // Writes the source's allocated extents to the target back to back.
    void RunSparse();
    // Writes an incremental image into the appliance file targetFd, which
    // the target (a BQZQStream) is opened on. handle and record (both or
    // neither) receive pre-commit reports; copyMode says the target file is
    // a fast copy of the previous image, so unchanged runs are not written.
    void RunSyntheticBackup(int targetFd, mm_handle *handle, const dfile_info_t *record, bool copyMode);
    // Publishes the throttled or resumed state of status's job.
    void OnThrottleChange(bool throttled, int64_t pauseMs, ThrottleJobStatus *status);
    // CPU throttling's call; the pump hands it only its own ThrottleJobStatus.
    void notifyThrottleState(bool throttled, int64_t sleptMs, libappcommon::JobStatus *job) override;

  private:
    struct Run_;

    Stream *source;         // read (borrowed); sparse in every mode that lists extents
    Stream *target;         // written (borrowed)
    attrlist jobAttrs;      // the job's attributes (borrowed)
    uint32_t chunkSize;     // largest count of one Write
    uint32_t bufferSize;    // largest count of one Read
    uint32_t throttleValue; // percent of CPU; throttled when 1 to 99
};
