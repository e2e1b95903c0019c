// The run's counters seen from the context: the asset count, the progress
// line, byte counts with units, and the CPU-throttling notification, which
// publishes an asset's "moving the data" step when its work is paused and
// when it resumes.
#include "liblocal/debug.h"
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"

uint32_t context::count_assets()
{
    uint32_t n = 0;
    for (const auto &a : assets) {
        if (a.second->status == 13) continue;
        n += a.second->subassetcount > 0 ? a.second->subassetcount : 1;
    }
    assetcount = n;
    return n;
}

void context::log_progress_update(savesetinfo &asset)
{
    asset.log_progress_update();
}

double context::size_with_unit(uint64_t bytes, const char **unit)
{
    double v = (double)bytes;
    const double kb = 1024.0, mb = kb * 1024, gb = mb * 1024, tb = gb * 1024;
    if (v >= tb) {
        *unit = "TB";
        return v / tb;
    }
    if (v >= gb) {
        *unit = "GB";
        return v / gb;
    }
    if (v >= mb) {
        *unit = "MB";
        return v / mb;
    }
    if (v >= kb) {
        *unit = "KB";
        return v / kb;
    }
    *unit = "bytes";
    return v;
}

ustring context::resume_progress_text(const savesetinfo &asset, const ustring &message)
{
    return asset.resume_progress_text(message);
}

void context::throttle_notify(bool throttled, int64_t, libappcommon::JobStatus *job)
{
    mtexscope hold(mutexes[0]);
    savesetinfo *a = job != nullptr ? asset(job->savesetid) : nullptr;
    if (a == nullptr) {
        // The throttling service only knows jobs of this run; a stray one is traced and ignored.
        debug::print("%s no asset with save set ID '%s'", KP_FUNC,
                     job != nullptr ? job->savesetid.c_str() : "");
        return;
    }
    ustring m = a->moving_message();
    if (a->skipthrottle || a->status == 3) return;
    auto markthrottled = [&]() {
        if (Nfs_trace & 1) debugprintf("CPU-Throttling: Backup job throttled due to high cpu utilization.\n");
        a->throttled = true;
        if (a->status != 1) a->publish_progress(job, m, 5, true, 2, ustring(), ustring());
    };
    if (throttled) {
        a->sleeping++;
        if (Nfs_trace & 0x10)
            debugprintf("CPU-Throttling: Number of threads slept within asset '%s' is %d.\n",
                        a->assetname.c_str(), a->sleeping);
        if (!a->throttled) markthrottled();
        return;
    }
    a->sleeping--;
    if (Nfs_trace & 0x10)
        debugprintf("CPU-Throttling: Number of threads slept within asset '%s' is %d.\n",
                    a->assetname.c_str(), a->sleeping);
    if (a->sleeping <= 0) {
        if (Nfs_trace & 1) debugprintf("CPU-Throttling: Backup job resumed.\n");
        a->throttled = false;
        if (a->status != 1) a->publish_progress(job, m, 5, true, 3, a->resume_progress_text(m), ustring());
    } else if (!a->throttled) {
        markthrottled();
    }
}
