// The multi-stream restore of a block-based backup image onto a local
// target volume: the target is unmounted and size-checked once, one restore
// task per stream (one per clone of the backup, or for a cloud copy one per
// stream on the same backup) runs the block restore on its own copy of the
// request and its own write descriptor, progress is published while they
// run, their failures are gathered and the target is mounted again.
//
// A quit stops the submission, aborts every task and ends the restore with
// the interrupt error: a target left half written is never reported as
// restored.
//
// Thread safety: BBBRecoverMultiStream runs on one thread (the recover
// program's main thread); its tasks run on the restore pool's workers. The
// failure list and the running-task counter are process-wide.
#pragma once

#include "agent/recover/RestoreThreadPool.h"
#include "agent/recover/bbrestore/BbbRecoverCtx.h"
#include "bxr/lib/bxr_varp.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_time.h"
#include "quillet/base/platerror.h"

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <exception>
#include <string>
#include <vector>

// The block restore's calls the multi-stream restore drives.
struct bbb_stream_restore_calls {
    // Prepares the recover session for ctx (server may be null) and hands back a copy of the
    // recover attributes (the caller frees it). Throws errfailure of the error.
    void (*prepare_recover)(bbb_recover_ctx *ctx, const char *server, attrlist *outAttributes);
    // One stream's restore onto ctx->targetHandle, on a pool worker. Throws errfailure of the error.
    void (*recover_thread)(bbb_recover_ctx *ctx, const char *server, bxr_t *creator);
    // The clock of the progress attempts and the statistics, read on the restore's own thread
    // (null: kp_time).
    time64_t (*clock)() = nullptr;
};

// A failed restore task's text; its code is -1.
class restoreException : public ufailure
{
  public:
    explicit restoreException(const std::string &message) : ufailure(-1, message) {}
};

// One failure per failed task, in the order they were recorded; guarded by restore_failures_lock.
extern std::vector<restoreException> restore_failures;
extern boost::mutex restore_failures_lock;
// Tasks submitted whose run has not yet ended: counted from submission, so that the
// restore's wait sees a task its pool has not started yet.
extern std::atomic<int32_t> active_restores;

// The restore of one stream.
class restoretask : public basetask
{
  public:
    restoretask() = default;
    restoretask(const restoretask &) = delete;
    restoretask &operator=(const restoretask &) = delete;
    // Frees the context copy and closes its descriptor if it is still open.
    ~restoretask() override;

    // Fills a fresh task: server copied, ctx copied (texts duplicated, no clone list, the
    // volume-stream work flow on), a new write descriptor on device, clientstate kept.
    void init(const bbb_recover_ctx *ctx, const char *server, const char *device, bxr_t *clientstate,
              const bbb_stream_restore_calls &calls);
    // Runs the stream's restore unless a quit is pending; a failure is recorded in restore_failures.
    void run() override;
    // Stops every running and later block restore of the process.
    void abort() override;

    char *server = nullptr;
    bool counted = false; // in active_restores until the run ends or the task is dropped unrun
    bxr_t *clientstate = nullptr;
    bbb_recover_ctx *ctx = nullptr;

  private:
    void (*restore_)(bbb_recover_ctx *, const char *, bxr_t *) = nullptr;
};

// Restores ctx's backup onto ctx->target with ctx->streamCount streams: one
// task per node of ctx->cloneList, or, when the recover attribute
// "DFA_SI_USE_CLOUD" is "True", streamCount tasks on ctx->backupId. Throws
// errfailure of the failure (the interrupt error after a quit), with the
// alert "ARF0001" in ctx->alert once the target was reached. On return
// ctx->backupId and ctx->saveTime are the caller's and the target
// descriptor is closed; the calling thread's bxr_t holds the statistics.
void BBBRecoverMultiStream(bbb_recover_ctx *ctx, const char *server, const bbb_stream_restore_calls &calls);
