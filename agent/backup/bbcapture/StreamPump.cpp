// The stream pump of block-based backups: full and synthetic image copies.

#include "agent/backup/bbcapture/StreamPump.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/bbcapture/BQZQStream.h"
#include "agent/backup/bbcapture/SyntheticExtentInfo.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/common/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_time.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// A synthesized run that crosses extents crosses whole payload blocks of
// the images built here.
constexpr int64_t SYNTH_BLOCK = 2097152;
constexpr size_t STEP_TEXT_SIZE = 260;
const char *const OPERATION = "BACKUP";

std::string attr_text(attrlist list, const char *name)
{
    const char *v = list != nullptr ? attrlist_getvalue(list, name) : nullptr;
    return v != nullptr ? v : "";
}

} // namespace

// The state of one backup run.
struct StreamPump::Run_ {
    StreamPump &pump;
    std::string asset, jobId, taskId;   // from the job attributes
    char step[STEP_TEXT_SIZE] = {};     // the step text of the run's messages
    AgentBusHandle *bus;                // the thread's progress publisher, or null
    time64_t lastPublish = 0;           // of the rate-limited messages
    time64_t start;                     // of the run
    std::vector<uint8_t> buffer;        // the copy buffer
    uint64_t written = 0;               // bytes written to the target
    uint64_t total = 0;                 // bytes of all extents
    DiskExtent extent = {};             // the extent being copied
    ThrottleJobStatus status;           // handed to throttling
    libappcommon::CpuThrottle throttle; // of the run

    explicit Run_(StreamPump &p)
        : pump(p), asset(attr_text(p.jobAttrs, "SS_NAME_VAR")), jobId(attr_text(p.jobAttrs, "JOB_ID")),
          taskId(attr_text(p.jobAttrs, "TASK_ID")), bus(get_bxr_t_varp()->progress), start(kp_time(nullptr)),
          buffer(std::max(p.chunkSize, p.bufferSize)), throttle(int32_t(p.throttleValue), &p)
    {
        snprintf(step, sizeof step, "Moving the data of asset %s to Deridodadu Ravuzir", asset.c_str());
        status.assetName = asset.c_str();
        status.jobId = jobId.c_str();
        status.taskId = taskId.c_str();
    }

    bool cancelled() { return is_in_cancel_list(pump.jobAttrs, taskId.c_str()); }

    void publish(const char *state, uint64_t size, uint64_t done, const ErrorAlert *alert = nullptr)
    {
        publish_progress(false, 0, bus, asset.c_str(), OPERATION, step, jobId.c_str(), taskId.c_str(), "",
                         size, done, state, "", alert);
    }

    // The rate-limited progress of the copy with the target's transfer count.
    void publishDue()
    {
        uint64_t transferred = 0;
        pump.target->GetWriteStats(transferred);
        ProgressStats stats;
        progress_stats_clear(&stats);
        progress_stats_set_counts(&stats, 0, 0, transferred);
        if (publish_progress_with_stats(true, lastPublish, bus, asset.c_str(), OPERATION, step, jobId.c_str(),
                                        taskId.c_str(), "", total, written, "IN_PROGRESS", "", nullptr,
                                        &stats))
            lastPublish = kp_time(nullptr);
    }

    void throttleNow()
    {
        if (pump.throttleValue < 1 || pump.throttleValue > 99) return;
        status.bytesDone = written;
        status.bytesTotal = int64_t(total);
        throttle.throttle(&status);
    }

    // Reads up to want bytes into the buffer. A source that delivers nothing
    // before the extent is complete would be asked again for ever: it fails
    // the run instead.
    int32_t readPiece(int32_t want)
    {
        int32_t got;
        try {
            got = pump.source->Read(buffer.data(), 0, want);
            while (got > 0 && got < want) {
                int32_t more = pump.source->Read(buffer.data(), got, want - got);
                if (more <= 0) break;
                got += more;
            }
        } catch (const std::exception &) {
            throw std::exception();
        }
        if (got <= 0)
            throw std::runtime_error("Input stream delivered no data before the end of the extent.\n");
        return got;
    }

    void writePiece(uint32_t from, uint32_t n)
    {
        while (n > pump.chunkSize) {
            pump.target->Write(buffer.data(), int32_t(from), int32_t(pump.chunkSize));
            from += pump.chunkSize;
            n -= pump.chunkSize;
        }
        if (n > 0) pump.target->Write(buffer.data(), int32_t(from), int32_t(n));
    }

    // Reports the failure unless the job was cancelled; the caller then
    // gets a plain exception.
    [[noreturn]] void fail(const std::exception &e, const char *form)
    {
        char a[65], b[65];
        BB_TRACE(1, form, e.what(), kp_uint64str_buf(a, extent.offset), kp_uint64str_buf(b, extent.length));
        if (!cancelled()) {
            char when[32];
            snprintf(when, sizeof when, "%ld", long(kp_time(nullptr)));
            ErrorAlert alert;
            set_backup_error_alert(asset.c_str(), get_error_alert_context().hostName, when, e.what(), &alert);
            publish("FAILURE", total, written, &alert);
            publish("STEP_FAILED", 0, 0, &alert);
        }
        throw std::exception();
    }

    void storeStats(uint64_t moved)
    {
        time64_t end = kp_time(nullptr);
        uint64_t *st = get_bxr_t_varp()->run_stats;
        st[0] = moved;
        st[2] = uint64_t(std::max<time64_t>(end - start, 1));
        st[5] = uint64_t(start);
        st[6] = uint64_t(end);
    }
};

StreamPump::StreamPump(Stream *source, Stream *target, attrlist jobAttrs, uint32_t chunkSize,
                       uint32_t bufferSize, uint32_t throttleValue)
    : source(source), target(target), jobAttrs(jobAttrs), chunkSize(chunkSize), bufferSize(bufferSize),
      throttleValue(throttleValue)
{
}

// The checks of Run, repeated by the modes its callers run directly: a
// chunk size of 0 would divide by zero and never finish a piece.
static SparseStream *checked(Stream *source, Stream *target, uint32_t chunkSize)
{
    if (source == nullptr) throw std::runtime_error("Input stream is null");
    if (target == nullptr) throw std::runtime_error("Output stream is null");
    if (chunkSize <= 1) throw std::runtime_error("Chunk size is invalid");
    auto sparse = dynamic_cast<SparseStream *>(source);
    if (sparse == nullptr) throw std::runtime_error("Input stream is not a sparse stream");
    return sparse;
}

void StreamPump::Run()
{
    checked(source, target, chunkSize);
    RunSparse();
}

void StreamPump::RunSparse()
{
    SparseStream *sparse = checked(source, target, chunkSize);
    if (chunkSize < bufferSize && bufferSize % chunkSize != 0)
        throw std::runtime_error("RunSparse() Buffer size is not a multiple of the sparse chunk size\n");
    Run_ r(*this);
    r.publish("STEP_STARTED", 0, 0);
    char a[65], b[65];
    try {
        BB_TRACE(3, "RunSparse() entering main loop copyBuffer length = %d\n", int(r.buffer.size()));
        std::vector<DiskExtent> extents = sparse->GetAllocatedExtents();
        for (const DiskExtent &e : extents)
            r.total += e.length;
        for (const DiskExtent &e : extents) {
            r.extent = e;
            source->SetPosition(int64_t(e.offset));
            BB_TRACE(3, "Extent start: %s, length: %s.\n", kp_uint64str_buf(a, e.offset),
                     kp_uint64str_buf(b, e.length));
            uint64_t done = 0;
            while (!r.cancelled() && done < e.length) {
                r.throttleNow();
                int32_t got = r.readPiece(int32_t(std::min<uint64_t>(bufferSize, e.length - done)));
                r.writePiece(0, uint32_t(got));
                r.written += uint64_t(got);
                r.publishDue();
                done += uint64_t(got);
            }
            BB_TRACE(3, "Total bytes read: %s. Total bytes written: %s.\n", kp_uint64str_buf(a, r.written),
                     kp_uint64str_buf(b, r.written));
            if (r.cancelled()) {
                BB_TRACE(1, "RunSparse received a quit request.\n");
                throw std::runtime_error("(interrupted), exiting.\n");
            }
        }
        msg_print(3, 0, 2, "Completed reading from the volume.\n");
        r.publish("STEP_COMPLETED", 0, 0);
        r.publish("IN_PROGRESS", r.total, r.total);
    } catch (const std::exception &e) {
        r.fail(
            e,
            "Exception occurred in SparseRun loop. Exception message: %s. Extent start: %s. Extent length: "
            "%s.\n");
    }
    r.storeStats(r.written);
}

void StreamPump::RunSyntheticBackup(int targetFd, mm_handle *handle, const dfile_info_t *record,
                                    bool copyMode)
{
    std::unique_lock<std::mutex> only(syntheticBackupLock, std::try_to_lock);
    if (!only.owns_lock())
        throw std::runtime_error(
            "RunSyntheticBackup: another synthetic backup is running in this process.\n");
    SparseStream *sparse = checked(source, target, chunkSize);
    auto *zq = dynamic_cast<BQZQStream *>(target);
    if (zq == nullptr)
        throw std::runtime_error("RunSyntheticBackup: Output stream is not an appliance file.\n");
    Run_ r(*this);
    r.publish("STEP_STARTED", 0, 0);
    uint64_t bytesRead = 0, accounted = 0;
    int64_t expected = 0; // where the target's next sequential write lands in the image
    auto precommit = [&] {
        if (handle != nullptr && record != nullptr)
            mm_direct_file_precommit(handle, record, uint64_t(expected), 1);
    };
    char a[65], b[65], c[65];
    try {
        target->SetPosition(0);
        std::vector<DiskExtent> extents = sparse->GetAllocatedExtents();
        syntheticExtentInfo = SyntheticExtentInfo{0, 0, 0, 0};
        for (const DiskExtent &e : extents)
            r.total += e.length;
        for (size_t i = 0; i < extents.size(); i++) {
            bool jump = int64_t(extents[i].offset) != expected;
            int64_t carried = syntheticExtentInfo.length;
            int64_t within = 0;
            if (carried != 0) {
                int64_t skip = carried / SYNTH_BLOCK;
                within = carried % SYNTH_BLOCK;
                if (skip != 0) {
                    i += size_t(skip);
                    if (i >= extents.size()) break;
                }
            }
            r.extent = extents[i];
            const int64_t offset = int64_t(r.extent.offset), length = int64_t(r.extent.length);
            source->SetPosition(offset + within);
            BB_TRACE(3, "Current extent start: %s, length: %s.\n", kp_int64str_buf(a, offset),
                     kp_int64str_buf(b, length));
            while (!r.cancelled() && within < length) {
                r.throttleNow();
                syntheticExtentInfo = SyntheticExtentInfo{0, 0, 0, 0};
                int32_t want = int32_t(std::min<int64_t>(bufferSize, length - within));
                int32_t got = r.readPiece(want);
                bytesRead += uint64_t(got);
                if (syntheticExtentInfo.active) {
                    int64_t run = syntheticExtentInfo.length;
                    accounted += uint64_t(run);
                    BB_TRACE(3, "Synthesized write: extent start %s, length %s, zqStreamPos %s.\n",
                             kp_int64str_buf(a, syntheticExtentInfo.sourceOffset), kp_int64str_buf(b, run),
                             kp_int64str_buf(c, target->GetPosition()));
                    if (!copyMode) {
                        zqcl_extent from = {uint64_t(syntheticExtentInfo.sourceOffset), uint64_t(run), 0};
                        uint64_t placed = uint64_t(run);
                        int64_t at = target->GetPosition();
                        errinfo *err = bq_zqcl_synthesize_file(syntheticExtentInfo.sourceHandle, targetFd,
                                                               uint64_t(at), 0, 1, &from, 0, &placed);
                        if (err != nullptr) {
                            BB_TRACE(1, "zq_synthesize failed.....%s\n",
                                     err->text != nullptr ? err->text : "");
                            err_free(err);
                            throw std::runtime_error("zq_synthesize failed.\n");
                        }
                        target->SetPosition(at + run);
                        // The whole run now lies in the file: the pre-commit reports
                        // the bytes placed so far, so the count follows the target.
                        expected += run;
                        precommit();
                    }
                    within += got;
                    int64_t rest = run - want;
                    while (rest > 0 && within < length) {
                        int64_t step = std::min(length - within, rest);
                        within += step;
                        rest -= step;
                    }
                    syntheticExtentInfo.length = rest;
                } else {
                    for (int32_t done = 0; done < got;) {
                        int32_t piece = std::min<int32_t>(int32_t(chunkSize), got - done);
                        int64_t image = offset + within + done;
                        BB_TRACE(3, "Normal write: extent start %s, length %s.\n",
                                 kp_int64str_buf(a, offset + within), kp_int64str_buf(b, piece));
                        if (copyMode && (jump || image != expected)) {
                            target->SetPosition(image);
                            jump = false;
                        }
                        target->Write(r.buffer.data(), done, piece);
                        r.written += uint64_t(piece);
                        accounted += uint64_t(piece);
                        expected += piece;
                        precommit();
                        done += piece;
                    }
                    within += got;
                    r.publishDue();
                }
            }
            BB_TRACE(3, "Total bytes read: %s. Total bytes written: %s.\n", kp_uint64str_buf(a, bytesRead),
                     kp_int64str_buf(b, expected));
            if (r.cancelled()) throw std::runtime_error("RunSyntheticBackup: Quit flag encountered. \n");
        }
        msg_print(3, 0, 2, "Completed reading from the volume.\n");
        BB_TRACE(3, "Performing write checks after backup.\n");
        if (r.total != accounted) {
            msg_print(3, 5, 2, "Unable to complete incr backup as write checks are unsuccessful.\n");
            throw std::runtime_error("Write checks unsuccessful.\n");
        }
        r.publish("STEP_COMPLETED", 0, 0);
        r.publish("IN_PROGRESS", accounted, accounted);
    } catch (const std::exception &e) {
        r.fail(e, "Exception occurred in SparseRun loop. Runtime error message: %s. Extent start: %s. Extent "
                  "length: %s.\n");
    }
    r.storeStats(accounted);
    uint64_t transferred = 0;
    zq->GetApplianceWriteStats(transferred);
    get_bxr_t_varp()->run_stats[3] = transferred;
}

void StreamPump::OnThrottleChange(bool throttled, int64_t pauseMs, ThrottleJobStatus *status)
{
    if (status == nullptr || is_in_cancel_list(jobAttrs, status->taskId)) return;
    if (throttled)
        BB_TRACE(1, "CPU-Throttling: Backup job throttled due to high cpu utilization.\n");
    else
        BB_TRACE(1, "CPU-Throttling: Backup job resumed after %ld ms.\n", long(pauseMs));
    publish_progress(false, 0, get_bxr_t_varp()->progress, status->assetName, OPERATION, "", status->jobId,
                     status->taskId, "", uint64_t(status->bytesTotal), status->bytesDone, "IN_PROGRESS",
                     throttled ? "INPROGRESS_THROTTLED" : "", nullptr);
}

void StreamPump::notifyThrottleState(bool throttled, int64_t sleptMs, libappcommon::JobStatus *job)
{
    OnThrottleChange(throttled, sleptMs, static_cast<ThrottleJobStatus *>(job));
}
