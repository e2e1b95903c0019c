// The replication commands of the session manager: a replicator over pairs of
// worker sessions of the two handles, waited for (ZQR_MREPLICATE) or left to
// run and asked about later (ZQR_MREPLICATE_ASYNC, ZQR_MREPLICATE_STATUS).
#define ZQR_UNIT "zqrmgr/sessionmgr"
#include "zqrmgr/sessionmgr.h"
#include "zqrmgr/zqr_replicator.h"
#include "zqrmgr/zqrinstance.h"
#include "zqrmgr/zqrprint.h"

#include <algorithm>
#include <time.h>

namespace
{

// Only clears the in-use mark and destroys no instance. The two lists are walked separately
// because they may differ in length.
void free_workers(const std::vector<ZQRInstance *> &a, const std::vector<ZQRInstance *> &b)
{
    for (ZQRInstance *w : a)
        w->SetInUse(false);
    for (ZQRInstance *w : b)
        w->SetInUse(false);
}

} // namespace

// Serves both commands with one set-up. The waiting form frees its workers before it returns; the
// async form leaves them taken and passes them on in a context that OnMReplicateStatus later takes
// apart.
void SessionMgr::OnMReplicate(APICALLS &rec)
{
    const bool async = rec.command == ZQR_MREPLICATE_ASYNC;
    ZQRInstance *source = FindByHandle(rec.handle);
    ZQRInstance *target = FindByHandle((int32_t)rec.handle2);
    // The async form needs somewhere to store its context, since the status call can reach the
    // replicator and the workers only through it.
    if (!source || !target || (async && !rec.replContext)) {
        rec.result = ZQR_RC_INVALID_ARG;
        return;
    }
    source->SetKeepAlive(false);
    target->SetKeepAlive(false);
    zqr_replicatorp repl(new zqr_replicator(this));
    bool ready = false;
    try {
        zqrpath sourceDir = rec.replSource, targetDir = rec.replDest, sourceWork = rec.path1,
                targetWork = rec.path2;
        // The storage units come from the two sessions, not from the request, which supplies only
        // the paths.
        source->fill_storage_unit(sourceDir.storageUnit);
        source->fill_storage_unit(sourceWork.storageUnit);
        target->fill_storage_unit(targetDir.storageUnit);
        target->fill_storage_unit(targetWork.storageUnit);
        ready = repl->initializeWork(source, target, sourceDir, targetDir, sourceWork, targetWork,
                                     rec.replWorkPath, rec.replList1, rec.replList2, rec.flags,
                                     rec.replStreams, rec.replOption, rec.replSliceExponent,
                                     rec.replBidExponent, rec.progressCallback);
    } catch (...) { // any failure of the set-up fails the replication
        // No worker has been taken yet, so the early returns down to the allocation loop have
        // nothing to free.
        Log(1, "Replication failed - Replicator work initialization faulted.");
        rec.result = ZQR_RC_REPL_FAILED;
        return;
    }
    if (!ready) {
        Log(1, "Replication failed - Replicator work initialization failed.");
        rec.result = ZQR_RC_REPL_FAILED;
        return;
    }
    uint32_t slices = repl->getSliceCount();
    if (slices == 0) {
        Log(1, "Replication failed - Slice count cannot be zero.");
        rec.result = ZQR_RC_REPL_FAILED;
        return;
    }
    std::vector<ZQRInstance *> sources, targets;
    try {
        // No more pairs than slices: 8 streams over 3 slices take 3 pairs, while 2 streams over
        // 100 slices take 2.
        const uint32_t pairs = std::min(rec.replStreams, slices);
        for (uint32_t i = 1; i <= pairs; i++) {
            ZQRInstance *w = nullptr;
            // A worker that cannot be had ends the loop without an error, and the replication runs
            // with the pairs gathered so far.
            if (allocate_zqrWInstance(rec.handle, w) != 0 || !w) break;
            sources.push_back(w);
            w = nullptr;
            // When this fails the source just pushed has no partner, so sources can be one longer
            // than targets.
            if (allocate_zqrWInstance((int32_t)rec.handle2, w) != 0 || !w) break;
            targets.push_back(w);
        }
        // Testing targets alone is enough, because a target is only added after its source. One
        // source may still be held here and has to be freed.
        if (targets.empty()) {
            Log(1, "Replication failed - The required destination resource could not be allocated.");
            free_workers(sources, targets);
            rec.result = ZQR_RC_REPL_FAILED;
            return;
        }
        repl->initializeWorkerInstances(sources, targets);
        repl->start();
    } catch (...) { // frees the workers for any failure, which goes on unchanged
        free_workers(sources, targets);
        throw;
    }
    if (async) {
        MReplicateCtxt *ctx = new MReplicateCtxt();
        ctx->sourceWorkers = sources;
        ctx->targetWorkers = targets;
        ctx->replicator = repl;
        *rec.replContext = ctx;
        return;
    }
    try {
        // isDone reports a failed replication by throwing, so the handlers below are the error
        // path of the wait. The end is noticed up to a second late.
        while (!repl->isDone())
            zqr_sleep_ms(1000);
    } catch (const ZQRMgrException &x) {
        Log(1, "Replication failed - The replicator returned an error.");
        rec.result = x.code();
    } catch (...) { // any failure of the wait fails the replication
        Log(1, "Replication failed - The replicator faulted for unknown reasons.");
        rec.result = ZQR_RC_REPL_FAILED;
    }
    // Reached after success and after both handlers, so the workers are given back in each case.
    free_workers(sources, targets);
}

void SessionMgr::OnMReplicateStatus(APICALLS &rec)
{
    if (!rec.replContext) {
        rec.result = ZQR_RC_INVALID_ARG;
        return;
    }
    MReplicateCtxt *ctx = static_cast<MReplicateCtxt *>(*rec.replContext);
    // A null context means that an earlier status call has already collected the end, so asking
    // again answers finished with result 0.
    if (!ctx) {
        rec.flagOut = true;
        rec.result = 0;
        return;
    }
    rec.flagOut = false;
    try {
        // Still running: the context stays in place for the next call, and the short sleep slows
        // down a caller that polls in a tight loop.
        if (!ctx->replicator->isDone()) {
            zqr_sleep_ms(10);
            rec.result = ctx->replicator->resultCode();
            return;
        }
        rec.result = 0;
    } catch (const ZQRMgrException &x) {
        Log(1, "Replication failed - The replicator returned an error.");
        rec.result = x.code();
    } catch (...) { // any failure of the wait fails the replication
        Log(1, "Replication failed - The replicator faulted for unknown reasons.");
        rec.result = ZQR_RC_REPL_FAILED;
    }
    // Finished or failed, the replication is over. The caller's pointer is nulled after the delete
    // so that the next status call takes the null branch above and not a deleted context.
    rec.flagOut = true;
    free_workers(ctx->sourceWorkers, ctx->targetWorkers);
    delete ctx;
    *rec.replContext = nullptr;
}
