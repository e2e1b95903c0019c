// The stream pump of block-based backups: full and synthetic image copies,
// and the restore modes that copy images back.

#include "agent/backup/bbcapture/StreamPump.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/bbcapture/BQZQStream.h"
#include "agent/backup/bbcapture/SyntheticExtentInfo.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/backup/vhdx/UxWriterThread.h"
#include "agent/backup/vhdx/VolumeStream.h"
#include "agentbase/agentbus/progress.h"
#include "agentbase/appcommon/ReportedFailure.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/rm/rmconn.h"
#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "quillet/base/errfailure.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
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
    // A null list and an absent attribute both become the empty string, because building a
    // std::string from a null pointer is undefined.
    const char *v = list != nullptr ? attrlist_getvalue(list, name) : nullptr;
    return v != nullptr ? v : "";
}

} // namespace

// The state of one backup run.
struct StreamPump::Run_ {
    StreamPump &pump;
    // These strings own the text that status points to, so they must stay unchanged for as long as
    // the run can hand status to the throttle.
    std::string asset, jobId, taskId;   // from the job attributes
    char step[STEP_TEXT_SIZE] = {};     // the step text of the run's messages
    AgentBusHandle *bus;                // the thread's progress publisher, or null
    time64_t lastPublish = 0;           // of the rate-limited messages
    time64_t start;                     // of the run
    // Sized to the larger of chunkSize and bufferSize, so a read of up to bufferSize bytes fits
    // whichever of the two is bigger.
    std::vector<uint8_t> buffer;        // the copy buffer
    uint64_t written = 0;               // bytes written to the target
    uint64_t total = 0;                 // bytes of all extents
    // Kept up to date by the copy loops so that fail can name the range in which the run stopped;
    // all zeros until the first extent starts.
    DiskExtent extent = {};             // the extent being copied
    ThrottleJobStatus status;           // handed to throttling
    libappcommon::CpuThrottle throttle; // of the run

    // Members are initialised in the order of their declaration, not of this list. With a chunk of
    // 65536 and a buffer of 262144 the copy buffer gets 262144 bytes. The throttle receives the
    // pump as its listener, which is how its state changes reach notifyThrottleState.
    explicit Run_(StreamPump &p)
        : pump(p), asset(attr_text(p.jobAttrs, "SS_NAME_VAR")), jobId(attr_text(p.jobAttrs, "JOB_ID")),
          taskId(attr_text(p.jobAttrs, "TASK_ID")), bus(get_bxr_t_varp()->progress), start(kp_time(nullptr)),
          buffer(std::max(p.chunkSize, p.bufferSize)), throttle(int32_t(p.throttleValue), &p)
    {
        // A long asset name is cut to fit the fixed step text instead of running over its end.
        snprintf(step, sizeof step, "Moving the data of asset %s to Deridodadu Ravuzir", asset.c_str());
        status.assetName = asset.c_str();
        status.jobId = jobId.c_str();
        status.taskId = taskId.c_str();
    }

    // Asks the cancel list afresh at each call, so a cancellation made during the copy is seen at
    // the next piece.
    bool cancelled() { return is_in_cancel_list(pump.jobAttrs, taskId.c_str()); }

    void publish(const char *state, uint64_t size, uint64_t done, const ErrorAlert *alert = nullptr)
    {
        // The leading false and 0 switch off the rate limit, so step changes and failures are not
        // held back by a progress message sent just before.
        publish_progress(false, 0, bus, asset.c_str(), OPERATION, step, jobId.c_str(), taskId.c_str(), "",
                         size, done, state, "", alert);
    }

    // The rate-limited progress of the copy with the target's transfer count.
    void publishDue()
    {
        // Three counts meet in this message: total and written come from the run, while the
        // transferred count is the target's own and may differ from written.
        uint64_t transferred = 0;
        pump.target->GetWriteStats(transferred);
        ProgressStats stats;
        progress_stats_clear(&stats);
        progress_stats_set_counts(&stats, 0, 0, transferred);
        // lastPublish moves on only when the call answers true. Moving it at every piece would
        // restart the interval each time.
        if (publish_progress_with_stats(true, lastPublish, bus, asset.c_str(), OPERATION, step, jobId.c_str(),
                                        taskId.c_str(), "", total, written, "IN_PROGRESS", "", nullptr,
                                        &stats))
            lastPublish = kp_time(nullptr);
    }

    void throttleNow()
    {
        // Values from 1 to 99 throttle the copy; 0 and anything from 100 up leave it at full
        // speed.
        if (pump.throttleValue < 1 || pump.throttleValue > 99) return;
        // The counts are refreshed before the call because OnThrottleChange publishes them from
        // this same object.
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
            // Tops up a short read behind the bytes already there. If 262144 are wanted and the
            // first read gives 200000, the next asks for 62144 at offset 200000. When a later read
            // gives nothing, the 200000 are returned, and the caller's loop asks again for what
            // the extent still lacks.
            while (got > 0 && got < want) {
                int32_t more = pump.source->Read(buffer.data(), got, want - got);
                if (more <= 0) break;
                got += more;
            }
        } catch (const std::exception &e) {
            throw ReportedFailure(e.what());
        }
        if (got <= 0)
            throw std::runtime_error("Input stream delivered no data before the end of the extent.\n");
        return got;
    }

    void writePiece(uint32_t from, uint32_t n)
    {
        // Splits the piece so that no single Write exceeds chunkSize. With a chunk of 65536,
        // 150000 bytes go out as 65536, 65536 and a last 18928. A piece of exactly one chunk skips
        // the loop and is written by the line below it.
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
        // The form must hold three %s, for the message, the extent's offset and its length, in
        // that order. Two buffers are needed because both number texts must exist when the line is
        // formatted. The trace is written for cancelled jobs too.
        BB_TRACE(1, form, e.what(), kp_uint64str_buf(a, extent.offset), kp_uint64str_buf(b, extent.length));
        // A cancelled job gets no failure messages, since the exception that ended it comes from
        // the cancellation itself; the caller still receives the throw below.
        if (!cancelled()) {
            char when[32];
            snprintf(when, sizeof when, "%ld", long(kp_time(nullptr)));
            ErrorAlert alert;
            set_backup_error_alert(asset.c_str(), get_error_alert_context().hostName, when, e.what(), &alert);
            // The job's failure carries the real byte counts and the step's failure zeros; both
            // carry the same alert.
            publish("FAILURE", total, written, &alert);
            publish("STEP_FAILED", 0, 0, &alert);
        }
        // Callers depend on this never returning: the statistics after their catch blocks are
        // stored for successful runs alone.
        throw ReportedFailure(e.what());
    }

    void storeStats(uint64_t moved)
    {
        time64_t end = kp_time(nullptr);
        uint64_t *st = get_bxr_t_varp()->run_stats;
        st[0] = moved;
        // A copy that ends in the second it began counts as 1 second, so the stored duration is
        // never 0.
        st[2] = uint64_t(std::max<time64_t>(end - start, 1));
        st[5] = uint64_t(start);
        st[6] = uint64_t(end);
    }
};

// Nothing is checked here. Null streams and a bad chunk size are refused when a mode starts, so a
// pump can be built first and fail only when it is run.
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
    // The null tests come before the cast, because casting a null source also gives null and would
    // be reported as a source that is not sparse.
    if (source == nullptr) throw std::runtime_error("Input stream is null");
    if (target == nullptr) throw std::runtime_error("Output stream is null");
    // A chunk size of 1 is refused together with 0; the smallest accepted is 2.
    if (chunkSize <= 1) throw std::runtime_error("Chunk size is invalid");
    // The result is the same object as source, seen through the interface that lists its extents;
    // no ownership changes hands.
    auto sparse = dynamic_cast<SparseStream *>(source);
    if (sparse == nullptr) throw std::runtime_error("Input stream is not a sparse stream");
    return sparse;
}

void StreamPump::Run()
{
    // Called for its exceptions alone; the chosen mode runs the check again and keeps the pointer.
    checked(source, target, chunkSize);
    // Two flags choose among three modes: without restore the sparse backup runs, and readerWriter
    // counts only when restore is set. The synthetic, incremental and threaded sparse modes are
    // not reached from here; their callers run them directly.
    if (!restore)
        RunSparse();
    else if (readerWriter)
        RunReaderWriter();
    else
        RunDestructiveRestore();
}

void StreamPump::RunSparse()
{
    // Only the source is positioned in this mode. The target receives the bytes of all extents as
    // one unbroken sequence of writes and is not told about the gaps between them.
    SparseStream *sparse = checked(source, target, chunkSize);
    // Keeps a full buffer divisible into whole chunks: with a chunk of 65536 a buffer of 262144
    // passes, while 100000 leaves 34464 over and is refused. A buffer no larger than the chunk
    // passes too, since each piece then goes out in one Write.
    if (chunkSize < bufferSize && bufferSize % chunkSize != 0)
        throw std::runtime_error("RunSparse() Buffer size is not a multiple of the sparse chunk size\n");
    Run_ r(*this);
    r.publish("STEP_STARTED", 0, 0);
    char a[65], b[65];
    try {
        BB_TRACE(3, "%s() entering main loop copyBuffer length = %d\n", __func__, int(r.buffer.size()));
        std::vector<DiskExtent> extents = sparse->GetAllocatedExtents();
        // Summed before the first byte is copied, so every progress message has the final total to
        // compare with.
        for (const DiskExtent &e : extents)
            r.total += e.length;
        for (const DiskExtent &e : extents) {
            r.extent = e;
            source->SetPosition(int64_t(e.offset));
            BB_TRACE(3, "Extent start: %s, length: %s.\n", kp_uint64str_buf(a, e.offset),
                     kp_uint64str_buf(b, e.length));
            uint64_t done = 0;
            // Cancellation is tested before each piece, so at most one piece is still copied after
            // the job enters the cancel list.
            while (!r.cancelled() && done < e.length) {
                r.throttleNow();
                // The request is cut at the end of the extent, so a read does not run into the gap
                // behind it. An extent of 300000 bytes with a buffer of 262144 is read as 262144
                // and then 37856.
                int32_t got = r.readPiece(int32_t(std::min<uint64_t>(bufferSize, e.length - done)));
                r.writePiece(0, uint32_t(got));
                // Counted after the whole piece went out, so on a failure written leaves out the
                // piece that failed.
                r.written += uint64_t(got);
                r.publishDue();
                done += uint64_t(got);
            }
            BB_TRACE(3, "Total bytes read: %s. Total bytes written: %s.\n", kp_uint64str_buf(a, r.written),
                     kp_uint64str_buf(b, r.written));
            // The inner loop ends both when the extent is done and on cancellation, so the list is
            // asked again here. The throw lands in the catch below, where fail finds the job
            // cancelled and publishes no failure.
            if (r.cancelled()) {
                BB_TRACE(1, "RunSparse received a quit request.\n");
                throw std::runtime_error("(interrupted), exiting.\n");
            }
        }
        msg_print(3, 0, 2, "Completed reading from the volume.\n");
        r.publish("STEP_COMPLETED", 0, 0);
        // The last message states the full total as done; the rate-limited ones before it may have
        // skipped the final pieces.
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
    // A second run is refused at once instead of waiting. syntheticExtentInfo is shared between a
    // run and its source, so two runs at the same time would overwrite each other's record.
    std::unique_lock<std::mutex> only(syntheticBackupLock, std::try_to_lock);
    if (!only.owns_lock())
        throw std::runtime_error(
            "RunSyntheticBackup: another synthetic backup is running in this process.\n");
    SparseStream *sparse = checked(source, target, chunkSize);
    // Tested before any data moves, because the transfer count stored at the end comes from a
    // method of this class.
    auto *zq = dynamic_cast<BQZQStream *>(target);
    if (zq == nullptr)
        throw std::runtime_error("RunSyntheticBackup: Output stream is not an appliance file.\n");
    Run_ r(*this);
    r.publish("STEP_STARTED", 0, 0);
    // bytesRead counts what the source handed over, accounted the image bytes dealt with. A read
    // of 262144 bytes that reports a run of 4194304 adds 262144 to the first and 4194304 to the
    // second.
    uint64_t bytesRead = 0, accounted = 0;
    int64_t expected = 0; // where the target's next sequential write lands in the image
    // Reports the bytes placed so far through expected, so it must be called after expected has
    // been raised. Without both a handle and a record it does nothing.
    auto precommit = [&] {
        if (handle != nullptr && record != nullptr)
            mm_direct_file_precommit(handle, record, uint64_t(expected), 1);
    };
    char a[65], b[65], c[65];
    try {
        target->SetPosition(0);
        std::vector<DiskExtent> extents = sparse->GetAllocatedExtents();
        // Clears what an earlier run may have left: the first extent would otherwise take a stale
        // length as a carry and skip data.
        syntheticExtentInfo = SyntheticExtentInfo{0, 0, 0, 0};
        for (const DiskExtent &e : extents)
            r.total += e.length;
        for (size_t i = 0; i < extents.size(); i++) {
            bool jump = int64_t(extents[i].offset) != expected;
            // What is left in length here is the tail of a synthesized run that reached past the
            // previous extent. Those bytes are already accounted for and must not be copied again.
            int64_t carried = syntheticExtentInfo.length;
            int64_t within = 0;
            if (carried != 0) {
                // Turns the carry into extents to skip and a start within the next one, counting
                // one block for each extent skipped. A carry of 5242880 gives 2 extents to skip
                // and 1048576 bytes already covered in the third.
                int64_t skip = carried / SYNTH_BLOCK;
                within = carried % SYNTH_BLOCK;
                if (skip != 0) {
                    i += size_t(skip);
                    // The run covered everything up to the end of the list, so there is nothing
                    // left to read; the byte check after the loop still applies.
                    if (i >= extents.size()) break;
                }
            }
            r.extent = extents[i];
            const int64_t offset = int64_t(r.extent.offset), length = int64_t(r.extent.length);
            // Reading resumes behind the part of the extent that the carried run already covers.
            source->SetPosition(offset + within);
            BB_TRACE(3, "Current extent start: %s, length: %s.\n", kp_int64str_buf(a, offset),
                     kp_int64str_buf(b, length));
            while (!r.cancelled() && within < length) {
                r.throttleNow();
                // Cleared before each read, because it is during the read that the source marks a
                // run as active. Without this a plain piece after a synthesized one would look
                // synthesized too. The carry is not lost: it already sits in within.
                syntheticExtentInfo = SyntheticExtentInfo{0, 0, 0, 0};
                int32_t want = int32_t(std::min<int64_t>(bufferSize, length - within));
                int32_t got = r.readPiece(want);
                bytesRead += uint64_t(got);
                if (syntheticExtentInfo.active) {
                    // The run starts where the piece just read starts and may be much longer. It
                    // is accounted for in full at once, including any part in later extents, which
                    // is why the skipped extents add nothing themselves.
                    int64_t run = syntheticExtentInfo.length;
                    accounted += uint64_t(run);
                    BB_TRACE(3, "Synthesized write: extent start %s, length %s, zqStreamPos %s.\n",
                             kp_int64str_buf(a, syntheticExtentInfo.sourceOffset), kp_int64str_buf(b, run),
                             kp_int64str_buf(c, target->GetPosition()));
                    // In copy mode the run is neither placed nor written; it is merely accounted
                    // for, and expected stays where it was.
                    if (!copyMode) {
                        // Names the range in the source file whose bytes are to appear in the
                        // target at its current position; the data read into the buffer is not
                        // written.
                        zqcl_extent from = {uint64_t(syntheticExtentInfo.sourceOffset), uint64_t(run), 0};
                        uint64_t placed = uint64_t(run);
                        int64_t at = target->GetPosition();
                        try {
                            errfailure::raise(bq_zqcl_synthesize_file(syntheticExtentInfo.sourceHandle,
                                                                      targetFd, uint64_t(at), 0, 1, &from, 0,
                                                                      &placed));
                        } catch (const errfailure &x) {
                            // The detailed reason goes to the trace alone; the job's alert gets
                            // the fixed text thrown below.
                            BB_TRACE(1, "zq_synthesize failed.....%s\n", x.what());
                            throw std::runtime_error("zq_synthesize failed.\n");
                        }
                        // The run was placed through targetFd and not through the stream, so the
                        // stream must be moved past it by hand. Otherwise the next Write would
                        // land on top of the run.
                        target->SetPosition(at + run);
                        // The whole run now lies in the file: the pre-commit reports
                        // the bytes placed so far, so the count follows the target.
                        expected += run;
                        precommit();
                    }
                    within += got;
                    // The read covered want bytes of the run and the rest needs no read. With a
                    // run of 2097152, a want of 262144 and an extent of 1048576, rest is 1835008;
                    // the loop takes 786432 of it to reach the extent's end.
                    int64_t rest = run - want;
                    while (rest > 0 && within < length) {
                        int64_t step = std::min(length - within, rest);
                        within += step;
                        rest -= step;
                    }
                    // What the extent could not hold is handed to the next one through the shared
                    // record, 1048576 in that example. A rest of 0 lets the next extent start at
                    // its beginning.
                    syntheticExtentInfo.length = rest;
                } else {
                    for (int32_t done = 0; done < got;) {
                        int32_t piece = std::min<int32_t>(int32_t(chunkSize), got - done);
                        // The place of this chunk in the image, which copy mode preserves in the
                        // target; otherwise the target is written without gaps.
                        int64_t image = offset + within + done;
                        BB_TRACE(3, "Normal write: extent start %s, length %s.\n",
                                 kp_int64str_buf(a, offset + within), kp_int64str_buf(b, piece));
                        // expected counts the bytes placed and does not jump over gaps. Once a gap
                        // has been passed it stays behind the image offset, so from then on each
                        // chunk in copy mode is positioned explicitly. Outside copy mode the
                        // target is not positioned here at all.
                        if (copyMode && (jump || image != expected)) {
                            target->SetPosition(image);
                            jump = false;
                        }
                        target->Write(r.buffer.data(), done, piece);
                        r.written += uint64_t(piece);
                        accounted += uint64_t(piece);
                        // Raised after the Write and before the pre-commit, so the pre-commit
                        // covers this chunk and does not claim bytes that failed to go out.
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
            // Cancellation ends the run here, before the byte check, which would otherwise report
            // the missing data as a failed check.
            if (r.cancelled()) throw std::runtime_error("RunSyntheticBackup: Quit flag encountered. \n");
        }
        msg_print(3, 0, 2, "Completed reading from the volume.\n");
        BB_TRACE(3, "Performing write checks after backup.\n");
        // Compares the extent list with what was really handled. For a list of 8 MiB, 6 MiB
        // synthesized and 2 MiB written pass; a run reaching beyond the listed extents would make
        // the sums differ and fail the backup.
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
    // Slot 0 gets the synthesized bytes as well as the written ones, while slot 3 below gets the
    // target's own count of what was transferred.
    r.storeStats(accounted);
    uint64_t transferred = 0;
    zq->GetApplianceWriteStats(transferred);
    get_bxr_t_varp()->run_stats[3] = transferred;
}

void StreamPump::OnThrottleChange(bool throttled, int64_t pauseMs, ThrottleJobStatus *status)
{
    // Guards the calls below against a null status, and keeps a cancelled task from publishing
    // progress again.
    if (status == nullptr || is_in_cancel_list(jobAttrs, status->taskId)) return;
    if (throttled)
        BB_TRACE(1, "CPU-Throttling: Backup job throttled due to high cpu utilization.\n");
    else
        BB_TRACE(1, "CPU-Throttling: Backup job resumed after %ld ms.\n", long(pauseMs));
    // Throttling and resuming both publish IN_PROGRESS and differ in the sub-state:
    // INPROGRESS_THROTTLED while held back, empty after the pause. Neither is rate-limited, so a
    // change of state does not get lost.
    publish_progress(false, 0, get_bxr_t_varp()->progress, status->assetName, OPERATION, "", status->jobId,
                     status->taskId, "", uint64_t(status->bytesTotal), status->bytesDone, "IN_PROGRESS",
                     throttled ? "INPROGRESS_THROTTLED" : "", nullptr);
}

void StreamPump::notifyThrottleState(bool throttled, int64_t sleptMs, libappcommon::JobStatus *job)
{
    // The cast is valid because throttleNow passes the run's own ThrottleJobStatus. A null job
    // stays null through the cast and is ignored by OnThrottleChange.
    OnThrottleChange(throttled, sleptMs, static_cast<ThrottleJobStatus *>(job));
}

// ---- restore modes ----

std::atomic<bool> restoreQuit{false};

namespace
{

std::mutex restoredLock;
// One count for the whole process: several restore streams may add to it from their own threads,
// so it is touched only under restoredLock.
uint64_t restoredBytes = 0;

// A number as a message argument.
std::string num(int64_t n)
{
    // The returned string is a temporary that lives to the end of the full expression. Taking
    // c_str() inside the message call is therefore valid, but keeping that pointer for a later
    // statement is not.
    return std::to_string(n);
}

// Percent of total that done covers; an empty source counts as complete.
int percent_of(uint64_t done, uint64_t total)
{
    // The division rounds down, so 999 of 1000 bytes give 99 and 100 appears only when done has
    // reached total. RunDestructiveRestore relies on this as its test for completeness. The
    // product stays within 64 bits up to about 184 PB.
    return total == 0 ? 100 : int(done * 100 / total);
}

// Reads up to want bytes into buffer by the pump's read rule. A source that
// delivers nothing before the piece is complete fails, as in the backups.
int32_t read_piece(Stream *source, uint8_t *buffer, int32_t want)
{
    int32_t got;
    try {
        got = source->Read(buffer, 0, want);
        // A piece may come back shorter than wanted once a later read gives nothing; callers loop
        // on the returned count and must not assume a full piece.
        while (got > 0 && got < want) {
            int32_t more = source->Read(buffer, got, want - got);
            if (more <= 0) break;
            got += more;
        }
    } catch (const std::exception &e) {
        throw ReportedFailure(e.what());
    }
    if (got <= 0) throw std::runtime_error("Input stream delivered no data before the end of the extent.\n");
    return got;
}

// Writes n bytes of buffer to target in chunk-size pieces; written grows by
// each. A target that takes fewer bytes than it was given has lost the rest.
void write_chunks(Stream *target, const uint8_t *buffer, uint32_t n, uint32_t chunk, uint64_t &written)
{
    uint32_t from = 0;
    while (from < n) {
        int32_t piece = int32_t(std::min(chunk, n - from));
        // Each chunk is checked before it is counted, so after a throw written holds the complete
        // chunks. With a chunk of 4096, 10000 bytes go out as 4096, 4096 and 1808.
        if (target->Write(buffer, int32_t(from), piece) != piece)
            throw std::runtime_error("Output stream took fewer bytes than it was given.\n");
        from += uint32_t(piece);
        written += uint64_t(piece);
    }
}

void check_restore_streams(Stream *source, Stream *target, uint32_t chunkSize)
{
    // The same tests as checked, except that the source need not be sparse: the recovery modes
    // take their extents from the target volume.
    if (source == nullptr) throw std::runtime_error("Input stream is null");
    if (target == nullptr) throw std::runtime_error("Output stream is null");
    if (chunkSize <= 1) throw std::runtime_error("Chunk size is invalid");
}

void check_multiple(uint32_t chunkSize, uint32_t bufferSize, const char *text)
{
    if (chunkSize < bufferSize && bufferSize % chunkSize != 0) throw std::runtime_error(text);
}

// The progress of an incremental recovery to the resource manager.
void report_recovery_progress(const RestoreProgress *record, uint64_t written, uint64_t total)
{
    char value[1536], amount[BXR_AMOUNT_SIZE];
    attrlist list = nullptr;
    // Amounts are sent in units of 1024 bytes, rounded up: 1025 bytes give 2, a single byte gives
    // 1 and 0 stays 0.
    snprintf(value, sizeof value, "%llu", (unsigned long long)((written + 1023) / 1024));
    attrlist_set(&list, "progress amount", value);
    snprintf(value, sizeof value, "%llu", (unsigned long long)((total + 1023) / 1024));
    attrlist_set(&list, "*Data set size", value);
    bxr_t *t = get_bxr_t_varp();
    // The server name is filled in only when the thread has none, so a name already set is kept.
    // The old value may be an empty string on the heap, hence the free before the new copy.
    if ((t->bxr_server == nullptr || t->bxr_server[0] == 0) && record->serverName != nullptr) {
        free(t->bxr_server);
        t->bxr_server = xstrdup(record->serverName);
    }
    bxrrm_update_ssn_prog_directly(record->rmSession, list);
    msg_print(136615, 50000, 1, "%d%% completed and data written so far %s.\n", STX_KIND_INT,
              num(percent_of(written, total)).c_str(), STX_KIND_TEXT, bxr_amount_bytes(written, amount));
    attrlist_free(list);
}

// The writer thread of a threaded copy; stopped and joined when it goes.
std::unique_ptr<UxWriterThread> start_writer(Stream *target, uint32_t itemSize, const char *text)
{
    // The nothrow form turns a failed allocation into a null pointer, so it is reported with the
    // caller's text like a thread that did not start.
    std::unique_ptr<UxWriterThread> writer(new (std::nothrow) UxWriterThread(target, int64_t(itemSize)));
    if (writer == nullptr) throw std::runtime_error(text);
    writer->Start();
    // A writer that never runs would leave its ring full for ever.
    if (writer->GetState() == BBThread::ENDED) throw std::runtime_error(text);
    return writer;
}

// Queues item; a writer that refuses it fails the copy with the pump's own text.
void queue_item(UxWriterThread &writer, IOItem *item)
{
    try {
        writer.queWrite(item);
    } catch (const errfailure &) {
        throw std::runtime_error("UxWriterThread : Unable to queue the buffer.\n");
    }
}

// Ends the writer once everything queued is written; fails when it did not
// write everything.
void finish_writer(UxWriterThread &writer)
{
    // The signal must come before Join, which waits for the thread to end.
    writer.SignalEnd();
    writer.Join();
    // The error is read after Join because until then a queued item could still fail to be
    // written.
    const errfailure *err = writer.GetError();
    if (err != nullptr)
        throw std::runtime_error(
            err->info()->text != nullptr ? err->info()->text : "UxWriterThread : run stream write failed.\n");
}

} // namespace

uint64_t restored_bytes_total()
{
    std::lock_guard<std::mutex> hold(restoredLock);
    return restoredBytes;
}

void add_restored_bytes(uint64_t n)
{
    // Taken for a single addition because streams on different threads add at the same time, and
    // an unguarded sum could lose bytes.
    std::lock_guard<std::mutex> hold(restoredLock);
    restoredBytes += n;
}

void reset_restored_bytes()
{
    // Meant to run before the streams of a restore start, as bytes they have already counted would
    // be dropped from the total.
    std::lock_guard<std::mutex> hold(restoredLock);
    restoredBytes = 0;
}

void StreamPump::SetStreamOptions(const int32_t &number, const bool &readerWriter_, const bool &sharedTotal_)
{
    // The number appears in messages alone. readerWriter takes effect through Run when restore is
    // set, and sharedTotal keeps RunDestructiveRestore from publishing progress of its own.
    streamNumber = number;
    readerWriter = readerWriter_;
    sharedTotal = sharedTotal_;
}

void StreamPump::RunDestructiveRestore()
{
    SparseStream *sparse = checked(source, target, chunkSize);
    check_multiple(chunkSize, bufferSize,
                   "RunVolSparse() Buffer size is not a multiple of the sparse chunk size\n");
    std::vector<uint8_t> buffer(std::max(chunkSize, bufferSize));
    // Unlike the backup modes, which use the pump's jobAttrs, this one takes the job's names from
    // the attributes of the calling thread.
    attrlist attrs = get_bxr_t_varp()->si_rs_attrs;
    std::string asset = attr_text(attrs, "SS_NAME_VAR"), jobId = attr_text(attrs, "JOB_ID"),
                taskId = attr_text(attrs, "TASK_ID");
    AgentBusHandle *bus = get_bxr_t_varp()->progress;
    time64_t start = kp_time(nullptr), lastPublish = 0;
    uint64_t total = 0, bytesRead = 0, written = 0;
    DiskExtent current = {};
    char a[65], b[65], amount[BXR_AMOUNT_SIZE];
    // Called with true inside the loop to obey the rate limit, and with false at the end so the
    // closing figure goes out regardless.
    auto publish = [&](bool rate) {
        if (publish_progress(rate, lastPublish, bus, asset.c_str(), "RESTORE", "", jobId.c_str(),
                             taskId.c_str(), "", total, bytesRead, "IN_PROGRESS", "", nullptr))
            lastPublish = kp_time(nullptr);
    };
    try {
        std::vector<DiskExtent> extents = sparse->GetAllocatedExtents();
        for (const DiskExtent &e : extents)
            total += e.length;
        msg_print(0, 0, 1, "RunDestructiveRestore() entering main loop copyBuffer length = %d\n",
                  STX_KIND_INT, num(int64_t(buffer.size())).c_str());
        time64_t lastMessage = kp_time(nullptr);
        for (const DiskExtent &e : extents) {
            current = e;
            // Tested between extents, so a single long extent passes without a message until the
            // next one begins.
            if (kp_time(nullptr) - lastMessage > 30) {
                msg_print(136615, 50000, 1, "%d%% completed and data written so far %s using stream %d.\n",
                          STX_KIND_INT, num(percent_of(written, total)).c_str(), STX_KIND_TEXT,
                          bxr_amount_bytes(written, amount), STX_KIND_INT, num(streamNumber).c_str());
                lastMessage = kp_time(nullptr);
            }
            // Both streams move to the same offset, so data returns to the place it came from, and
            // target ranges outside the extents are left alone.
            source->SetPosition(int64_t(e.offset));
            target->SetPosition(int64_t(e.offset));
            BB_TRACE(3, "extent start %s, length %s\n", kp_uint64str_buf(a, e.offset),
                     kp_uint64str_buf(b, e.length));
            uint64_t done = 0;
            // Quit stops the copying between two pieces. The outer loop still visits the remaining
            // extents but copies nothing from them, and the percentage test at the end then fails
            // the restore.
            while (done < e.length && !Quit) {
                int32_t want = int32_t(std::min<uint64_t>(buffer.size(), e.length - done));
                memset(buffer.data(), 0, size_t(want));
                int32_t got = read_piece(source, buffer.data(), want);
                bytesRead += uint64_t(got);
                write_chunks(target, buffer.data(), uint32_t(got), chunkSize, written);
                done += uint64_t(got);
                // A lone stream counts into the restore's total too, or its restore reports 0 bytes written.
                add_restored_bytes(uint64_t(got));
                if (!sharedTotal) publish(true);
            }
            BB_TRACE(3, "Total bytes read: %s. Total bytes written: %s.\n", kp_uint64str_buf(a, bytesRead),
                     kp_uint64str_buf(b, written));
            // Checked once per extent. Leaving the loop is not yet a failure: the percentage test
            // below decides, so a request that arrives after the last byte still ends in success.
            if (restoreQuit) {
                msg_print(3, 55000, 2, "RunDestructiveRestore received a quit request.\n");
                break;
            }
        }
        time64_t end = kp_time(nullptr);
        uint64_t *st = get_bxr_t_varp()->run_stats;
        // The statistics are stored before the completeness test, so an incomplete restore leaves
        // them behind as well; an exception from the copy loop skips them.
        st[0] = written;
        st[2] = uint64_t(std::max<time64_t>(end - start, 1));
        st[5] = uint64_t(start);
        st[6] = uint64_t(end);
        int pct = percent_of(written, total);
        // Catches both ways of stopping early. If 40 of 100 GiB were written when the request
        // came, the result is 40 and the restore throws.
        if (pct != 100) {
            msg_print(
                202365, 55000, 1,
                "RunDestructiveRestore exiting as it cannot complete reading the data from the volume. Only "
                "%d%% was completed.\n",
                STX_KIND_INT, num(pct).c_str());
            throw std::runtime_error("Unable to complete reading the data from the volume.\n");
        }
        msg_print(0, 0, 1, "Completed reading from the volume.\n");
        // With a shared total the stream stays silent, as its own figures would cover just a part
        // of the restore.
        if (!sharedTotal) publish(false);
    } catch (const std::exception &e) {
        BB_TRACE(
            1,
            "Exception occurred in RunDestructiveRestore loop. Runtime error message: %s. Extent start: %s. "
            "Extent length: %s.\n",
            e.what(), kp_uint64str_buf(a, current.offset), kp_uint64str_buf(b, current.length));
        throw ReportedFailure(e.what());
    }
}

void StreamPump::RunReaderWriter()
{
    SparseStream *sparse = checked(source, target, chunkSize);
    // The object lives on this stack while two threads use it. That holds because
    // RunStreamReaderWriter joins both before it returns or throws.
    StreamReaderWriter rw(sparse, target, std::max(chunkSize, bufferSize), chunkSize, streamNumber);
    rw.RunStreamReaderWriter();
}

void StreamPump::IncrImageRecoveryThreaded()
{
    check_restore_streams(source, target, chunkSize);
    check_multiple(chunkSize, bufferSize,
                   "RunVolSparse() Buffer size is not a multiple of the sparse chunk size\n");
    const uint32_t length = std::max(chunkSize, bufferSize);
    std::vector<uint8_t> buffer(length);
    // The one time the source is positioned. It is then read straight through, so its data must
    // lie packed in the order of the volume's extents. From 1000, extents of 4096 bytes at 0 and
    // 8192 at 1048576 take source bytes 1000 to 5095 and 5096 to 13287.
    source->SetPosition(startOffset);
    auto *volume = dynamic_cast<VolumeStream *>(target);
    if (volume == nullptr)
        throw std::runtime_error(
            "Target Volume Stream pointer is not populated during incremental image recovery.\n");
    BB_TRACE(1, "Started reading from the volume with new threaded approach.\n");
    // The target says what is to be recovered; the source supplies bytes without knowing where
    // they belong. Skipping an extent without reading its bytes would shift all the data after it.
    std::vector<DiskExtent> extents = volume->GetAllocatedExtents();
    uint64_t total = 0, bytesRead = 0, written = 0;
    for (const DiskExtent &e : extents)
        total += e.length;
    // Every piece of an extent goes into one item of the writer, so the items
    // hold a whole piece, not just a chunk.
    std::unique_ptr<UxWriterThread> writer = start_writer(
        volume, length, "StreamPump::IncrImageRecoveryThreaded() failed to create writer thread.\n");
    BB_TRACE(3, "RunDestructiveRestore() entering main loop copyBuffer length = %d\n", int(length));
    DiskExtent current = {};
    char a[65], b[65];
    time64_t lastProgress = kp_time(nullptr);
    try {
        for (const DiskExtent &e : extents) {
            current = e;
            if (kp_time(nullptr) - lastProgress > 30) {
                if (progress != nullptr) report_recovery_progress(progress, written, total);
                lastProgress = kp_time(nullptr);
            }
            BB_TRACE(3, "extent start %s, length %s\n", kp_uint64str_buf(a, e.offset),
                     kp_uint64str_buf(b, e.length));
            IOItem *items[UxWriterThread::BATCH] = {};
            bool gotItems = true;
            try {
                // The items for a whole extent are fetched together, and a failure to get them
                // ends in the same error as an item that comes back null or marked to quit.
                writer->GetFreeItems(items);
            } catch (const errfailure &) {
                gotItems = false;
            }
            if (!gotItems || items[0] == nullptr || items[0]->quit == 1)
                throw std::runtime_error("UxWriterThread : Unable to get free buffer.\n");
            // Looked at once per extent, before any of its bytes are read. The throw leads to the
            // catch below, which takes down the writer.
            if (Quit) {
                items[0]->quit = 1;
                BB_TRACE(1, "Incremental image recovery received quit.\n");
                throw std::runtime_error("(interrupted), exiting.\n");
            }
            BB_TRACE(3, "StreamPumpUnix : Got 4 free buffers.\n");
            // An extent has to fit into one batch. With 4 items of 1 MiB, an extent of 4 MiB
            // passes and one byte more is refused before anything of it is read.
            if (e.length > uint64_t(length) * UxWriterThread::BATCH)
                throw std::runtime_error("Recover : index crossed threshold value.\n");
            int used = 0;
            uint64_t done = 0;
            while (done < e.length) {
                // A short read can still need a fifth piece.
                if (used == UxWriterThread::BATCH)
                    throw std::runtime_error("Recover : index crossed threshold value.\n");
                int32_t want = int32_t(std::min<uint64_t>(length, e.length - done));
                memset(buffer.data(), 0, size_t(want));
                int32_t got = read_piece(source, buffer.data(), want);
                memcpy(items[used]->buffer, buffer.data(), size_t(got));
                items[used]->offsetInBuffer = 0;
                items[used]->length = got;
                // The absolute place on the volume travels with the item, because the writing
                // happens later on another thread, when this loop may already be at a different
                // extent.
                items[used]->position = int64_t(e.offset + done);
                used++;
                done += uint64_t(got);
                bytesRead += uint64_t(got);
            }
            BB_TRACE(3, "StreamPumpUnix : Populated four buffers.\n");
            // Queueing starts once the whole extent has been read, so a read that fails midway
            // leaves none of that extent's pieces with the writer.
            for (int i = 0; i < used; i++) {
                // The writer owns an item once it is queued.
                uint64_t n = uint64_t(items[i]->length);
                queue_item(*writer, items[i]);
                // Counts bytes queued, not yet written, so the reported progress can run ahead of
                // what is on the volume.
                written += n;
            }
            BB_TRACE(3, "total bytes read %s, bytes written %s\n", kp_uint64str_buf(a, bytesRead),
                     kp_uint64str_buf(b, written));
        }
        // Inside the try so that a write error found at the end takes the same path as one found
        // during the loop.
        finish_writer(*writer);
    } catch (const std::exception &ex) {
        BB_TRACE(1, "Exception in RunDestructiveRestore() loop, exception message %s, %s, %s.\n", ex.what(),
                 kp_uint64str_buf(a, current.offset), kp_uint64str_buf(b, current.length));
        // The writer is stopped and joined before the exception leaves, so its thread no longer
        // uses the target once the caller has control again.
        writer.reset();
        throw ReportedFailure(ex.what());
    }
    writer.reset();
    msg_print(139440, 50000, 2, "Completed writing to the destination volume.\n");
}

void StreamPump::IncrImageRecovery()
{
    check_restore_streams(source, target, chunkSize);
    check_multiple(chunkSize, bufferSize,
                   "RunVolSparse() Buffer size is not a multiple of the sparse chunk size\n");
    std::vector<uint8_t> buffer(std::max(chunkSize, bufferSize));
    // As in the threaded form, the source is positioned once and read in sequence, with the
    // extents supplied by the volume; here reading and writing share the calling thread.
    source->SetPosition(startOffset);
    auto *volume = dynamic_cast<VolumeStream *>(target);
    if (volume == nullptr)
        throw std::runtime_error("TarVoluStream is not valid in incremental image recovery.\n");
    BB_TRACE(1, "Started reading from the volume with new threaded approach.\n");
    std::vector<DiskExtent> extents = volume->GetAllocatedExtents();
    uint64_t total = 0, bytesRead = 0, written = 0;
    for (const DiskExtent &e : extents)
        total += e.length;
    DiskExtent current = {};
    char a[65], b[65];
    time64_t lastProgress = kp_time(nullptr);
    try {
        for (const DiskExtent &e : extents) {
            current = e;
            if (kp_time(nullptr) - lastProgress > 30) {
                if (progress != nullptr) report_recovery_progress(progress, written, total);
                lastProgress = kp_time(nullptr);
            }
            // The volume is moved to each extent while the source simply reads on, since its data
            // holds no gaps.
            volume->SetPosition(int64_t(e.offset));
            BB_TRACE(3, "extent start %s, length %s\n", kp_uint64str_buf(a, e.offset),
                     kp_uint64str_buf(b, e.length));
            uint64_t done = 0;
            while (done < e.length) {
                int32_t want = int32_t(std::min<uint64_t>(buffer.size(), e.length - done));
                memset(buffer.data(), 0, size_t(want));
                int32_t got = read_piece(source, buffer.data(), want);
                bytesRead += uint64_t(got);
                // written grows as the chunks are taken by the volume, so the progress reported
                // here does not run ahead of the writes.
                write_chunks(volume, buffer.data(), uint32_t(got), chunkSize, written);
                done += uint64_t(got);
            }
            BB_TRACE(3, "total bytes read %s, bytes written %s\n", kp_uint64str_buf(a, bytesRead),
                     kp_uint64str_buf(b, written));
            // Tested after the extent is complete, so quitting does not leave one half written. A
            // request during the last extent still makes the recovery throw, although all of its
            // data was copied.
            if (Quit) {
                BB_TRACE(1, "Incremental image recovery received quit.\n");
                throw std::runtime_error("(interrupted), exiting.\n");
            }
        }
        msg_print(3, 0, 2, "Completed reading from the volume.\n");
    } catch (const std::exception &ex) {
        BB_TRACE(1, "Exception in RunDestructiveRestore() loop, exception message %s, %s, %s.\n", ex.what(),
                 kp_uint64str_buf(a, current.offset), kp_uint64str_buf(b, current.length));
        throw ReportedFailure(ex.what());
    }
}

void StreamPump::RunSparseThreaded()
{
    SparseStream *sparse = checked(source, target, chunkSize);
    check_multiple(chunkSize, bufferSize,
                   "RunSparse() Buffer size is not a multiple of the sparse chunk size\n");
    const uint32_t length = std::max(chunkSize, bufferSize);
    std::vector<uint8_t> buffer(length);
    BB_TRACE(1, "Running with the new threaded approach.\n");
    // A part lies in its item at its offset within the piece: the items hold a whole piece.
    std::unique_ptr<UxWriterThread> writer =
        start_writer(target, length, "StreamPump::IncrImageRecovery() failed to create writer thread.\n");
    DiskExtent current = {};
    uint64_t bytesRead = 0, written = 0;
    char a[65], b[65];
    try {
        BB_TRACE(3, "RunSparse() entering main loop copyBuffer length = %d\n", int(length));
        std::vector<DiskExtent> extents = sparse->GetAllocatedExtents();
        for (const DiskExtent &e : extents) {
            current = e;
            // The source is positioned per extent as in RunSparse; what differs is that the target
            // is written by the writer thread.
            source->SetPosition(int64_t(e.offset));
            BB_TRACE(3, "extent start %s, length %s\n", kp_uint64str_buf(a, e.offset),
                     kp_uint64str_buf(b, e.length));
            BB_TRACE(3, "StreamPumpUnix : Got 4 free buffers.\n");
            uint64_t done = 0;
            while (done < e.length) {
                int32_t want = int32_t(std::min<uint64_t>(length, e.length - done));
                int32_t got = read_piece(source, buffer.data(), want);
                bytesRead += uint64_t(got);
                // Each chunk gets an item of its own. With a chunk of 65536, a piece of 150000
                // bytes becomes parts at 0, 65536 and 131072, the last 18928 long.
                for (int32_t part = 0; part < got; part += int32_t(chunkSize)) {
                    int32_t n = std::min<int32_t>(int32_t(chunkSize), got - part);
                    IOItem *item = nullptr;
                    try {
                        // Fetched just before it is filled, one at a time. An exception is turned
                        // into a null item so that both kinds of failure end in the one message
                        // below.
                        item = writer->GetFreeItem();
                    } catch (const errfailure &) {
                        item = nullptr;
                    }
                    if (item == nullptr || item->quit == 1)
                        throw std::runtime_error("UxWriterThread : Unable to get free buffer.\n");
                    // The part keeps the offset it had in the piece, and offsetInBuffer repeats
                    // that offset for the writer. The two must change together, or the writer
                    // would take the wrong bytes.
                    memcpy(item->buffer + part, buffer.data() + part, size_t(n));
                    item->offsetInBuffer = part;
                    item->length = n;
                    // No target offset is given, unlike in the threaded recovery, which stores an
                    // absolute one here. RunSparse does not position its target either, so the
                    // parts must be queued in the order they were read.
                    item->position = -1;
                    queue_item(*writer, item);
                    written += uint64_t(n);
                }
                done += uint64_t(got);
            }
            BB_TRACE(3, "StreamPumpUnix : Populated four buffers.\n");
            BB_TRACE(3, "total bytes read %s, bytes written %s\n", kp_uint64str_buf(a, bytesRead),
                     kp_uint64str_buf(b, written));
        }
        msg_print(0, 0, 2, "Completed reading from the volume.\n");
        BB_TRACE(1, "Completed reading from the volume with new threaded approach.\n");
        // Queued items may still be waiting at this point. Returning without this wait would
        // report success before the data was written and miss an error of the last items.
        finish_writer(*writer);
    } catch (const std::exception &ex) {
        BB_TRACE(1, "Exception in SparseRun() loop, exception message %s, %s, %s.\n", ex.what(),
                 kp_uint64str_buf(a, current.offset), kp_uint64str_buf(b, current.length));
        writer.reset();
        throw ReportedFailure(ex.what());
    }
}

// ---- the reader and writer threads ----

StreamReaderWriter::StreamReaderWriter(SparseStream *source_, Stream *target_, uint32_t bufferSize_,
                                       uint32_t chunkSize_, int32_t streamNumber_)
    : source(source_), target(target_), bufferSize(bufferSize_), chunkSize(chunkSize_),
      streamNumber(streamNumber_)
{
}

size_t StreamReaderWriter::Queued()
{
    // The reader and writer threads change the queue while others may ask for its size, so even
    // this look needs the lock; the answer may be outdated as soon as it is returned.
    std::lock_guard<std::mutex> hold(lock);
    return queue.size();
}

bool StreamReaderWriter::ReaderWaiting()
{
    std::lock_guard<std::mutex> hold(lock);
    return readerWaiting;
}

uint64_t StreamReaderWriter::BytesWritten()
{
    std::lock_guard<std::mutex> hold(lock);
    return bytesWritten;
}

void StreamReaderWriter::Stop(const std::string &why)
{
    std::lock_guard<std::mutex> hold(lock);
    // The first reason is kept, since later failures are often just consequences of it.
    if (failure.empty()) failure = why;
    quit = true;
    // Both conditions are signalled because either thread may be asleep, the writer on an empty
    // queue or the reader on a full one; each then finds quit set.
    notEmpty.notify_all();
    notFull.notify_all();
}

void StreamReaderWriter::Queue(StreamChunk chunk)
{
    std::unique_lock<std::mutex> hold(lock);
    // Set under the lock, which is given up only inside the wait. ReaderWaiting therefore answers
    // true when the reader is really blocked by a full queue, not on each pass through here.
    readerWaiting = true;
    // The limit bounds the memory in use to about queueLimit buffers, however much faster the
    // source is than the target.
    notFull.wait(hold, [&] { return quit || queue.size() < queueLimit; });
    readerWaiting = false;
    if (quit) return; // nobody writes it any more
    queue.push_back(std::move(chunk));
    // Waking one thread is enough, as a single writer takes from the queue.
    notEmpty.notify_one();
}

void StreamReaderWriter::RunStreamReaderWriter()
{
    std::vector<DiskExtent> extents;
    DiskExtent last = {};
    char a[65], b[65], amount[BXR_AMOUNT_SIZE];
    std::thread writer, reader;
    try {
        extents = source->GetAllocatedExtents();
        for (const DiskExtent &e : extents) {
            // The sum is complete before the threads start, so the writer can read total without
            // the lock.
            total += e.length;
            // Ends up as the final extent of the list. The messages below name it as context,
            // which need not be the range where a failure occurred.
            last = e;
        }
        // Remembered so that the reader thread can take over this thread's mode; the bxr_t is per
        // thread.
        caller = get_bxr_t_varp();
        msg_print(3, 50000, 2, "Total size to be restored = '%s' using restore stream task id = '%d'.\n",
                  STX_KIND_TEXT, bxr_amount_bytes(total, amount), STX_KIND_INT, num(streamNumber).c_str());
        BB_TRACE(1, "%s() entering main loop copyBuffer length = %ld\n", __func__, long(bufferSize));
        // If starting the reader throws, the writer is already running; the catch stops and joins
        // it, because destroying a std::thread that is still joinable ends the process.
        writer = std::thread(&StreamReaderWriter::WriteConsumerThread, this);
        reader = std::thread(&StreamReaderWriter::ReadProducerThread, this);
        // The reader finishes by queueing an end marker, and the writer stops when it gets there,
        // so by the second join all chunks before the marker have been handled.
        reader.join();
        writer.join();
        BB_TRACE(1, "Completed reading from the volume.\n");
    } catch (const std::exception &e) {
        // Must come before the joins: a writer asleep on an empty queue would otherwise never end
        // and the join would hang.
        Stop(e.what());
        if (reader.joinable()) reader.join();
        if (writer.joinable()) writer.join();
        msg_print(3, 55000, 2, "Exception in RunStreamReaderWriter(), exception message %s, %s, %s.\n",
                  STX_KIND_TEXT, e.what(), STX_KIND_INT64, kp_uint64str_buf(a, last.offset), STX_KIND_INT64,
                  kp_uint64str_buf(b, last.length));
        throw ReportedFailure(e.what());
    }
    // A reader that stopped early or a writer that failed leaves the volume
    // half written: that is no success.
    std::string why;
    {
        std::lock_guard<std::mutex> hold(lock);
        why = failure;
        // Covers an early end that recorded no failure. If a quit request stops the reader after 4
        // of 10 GiB, the writer finishes normally, but the sums differ and the restore is reported
        // as failed.
        if (why.empty() && bytesWritten != total)
            why = "Unable to complete writing the data to the volume.\n";
    }
    if (!why.empty()) {
        msg_print(3, 55000, 2, "Exception in RunStreamReaderWriter(), exception message %s, %s, %s.\n",
                  STX_KIND_TEXT, why.c_str(), STX_KIND_INT64, kp_uint64str_buf(a, last.offset),
                  STX_KIND_INT64, kp_uint64str_buf(b, last.length));
        throw ReportedFailure(why);
    }
}

void StreamReaderWriter::ReadProducerThread()
{
    char a[65], b[65];
    std::vector<DiskExtent> extents;
    bool failed = false;
    try {
        // The list is fetched again on this thread rather than passed over from
        // RunStreamReaderWriter.
        extents = source->GetAllocatedExtents();
    } catch (const std::exception &e) {
        msg_print(3, 55000, 2, "Exception in ReadProducerThread(), exception message %s, %s, task id %d.\n",
                  STX_KIND_TEXT, e.what(), STX_KIND_INT64, "0", STX_KIND_INT, num(streamNumber).c_str());
        std::lock_guard<std::mutex> hold(lock);
        if (failure.empty()) failure = e.what();
        // Skips the copy loop but still reaches the end marker below, without which the writer
        // would wait for ever. The failure is raised by RunStreamReaderWriter after the joins.
        failed = true;
    }
    // The data-target calls of this thread behave like the caller's.
    if (caller != nullptr) get_bxr_t_varp()->si_mode = caller->si_mode;
    for (size_t i = 0; !failed && i < extents.size(); i++) {
        const DiskExtent &e = extents[i];
        uint64_t done = 0;
        try {
            source->SetPosition(int64_t(e.offset));
            BB_TRACE(3, "extent start reading %s, length %s\n", kp_uint64str_buf(a, e.offset),
                     kp_uint64str_buf(b, e.length));
            while (done < e.length) {
                {
                    // Nothing read now would be written.
                    std::lock_guard<std::mutex> hold(lock);
                    // Leaves just this extent's loop. The outer loop goes on to the remaining
                    // extents, and each stops here again before reading anything.
                    if (quit) break;
                }
                uint32_t n = uint32_t(std::min<uint64_t>(bufferSize, e.length - done));
                StreamChunk chunk;
                // Each piece gets its own memory, which moves into the queue with the chunk, so
                // the next read cannot overwrite data still waiting to be written.
                chunk.data.reset(new uint8_t[n]());
                int32_t got = read_piece(source, chunk.data.get(), int32_t(n));
                chunk.length = uint32_t(got);
                // Absolute target offset of the piece, so the writer can place it without knowing
                // the extents.
                chunk.position = int64_t(e.offset + done);
                done += uint64_t(got);
                {
                    std::lock_guard<std::mutex> hold(lock);
                    bytesRead += uint64_t(got);
                }
                Queue(std::move(chunk));
            }
        } catch (const std::exception &ex) {
            msg_print(3, 55000, 2,
                      "Exception in ReadProducerThread(), exception message %s, %s, task id %d.\n",
                      STX_KIND_TEXT, ex.what(), STX_KIND_INT64, kp_uint64str_buf(a, e.offset), STX_KIND_INT,
                      num(streamNumber).c_str());
            std::lock_guard<std::mutex> hold(lock);
            // The failure is noted without setting quit, so chunks already queued are still
            // written before the end marker stops the writer.
            if (failure.empty()) failure = ex.what();
            break;
        }
        // Looked at between extents, so one that has been started is read to its end.
        if (restoreQuit) {
            msg_print(3, 55000, 2, "ReadProducerThread received a quit request.\n");
            break;
        }
    }
    msg_print(3, 50000, 1, "Stream Reader thread finished for stream id '%d'.\n", STX_KIND_INT,
              num(streamNumber).c_str());
    // Queued however the loop ended: it is what lets the writer leave its wait in the normal case.
    // After Stop the marker is dropped by Queue, but then quit wakes the writer instead.
    StreamChunk end;
    end.end = true;
    Queue(std::move(end));
}

void StreamReaderWriter::WriteConsumerThread()
{
    char amount[BXR_AMOUNT_SIZE];
    time64_t lastMessage = kp_time(nullptr);
    for (;;) {
        StreamChunk chunk;
        {
            std::unique_lock<std::mutex> hold(lock);
            notEmpty.wait(hold, [&] { return quit || !queue.empty(); });
            // An empty queue after the wait means quit was set. If chunks are left they are still
            // taken, so a stop from RunStreamReaderWriter lets the writer drain the queue first.
            if (queue.empty()) break;
            chunk = std::move(queue.front());
            queue.pop_front();
            // One place has become free and a single reader waits for it, so one wake-up is
            // enough.
            notFull.notify_one();
        }
        if (chunk.end) break;
        uint64_t written = 0;
        try {
            // Positioning and writing happen outside the lock, so the reader can go on filling the
            // queue during a slow write.
            target->SetPosition(chunk.position);
            write_chunks(target, chunk.data.get(), chunk.length, chunkSize, written);
        } catch (const std::exception &e) {
            // The reader must not go on filling a queue nobody empties.
            Stop(e.what());
            // Ends the thread with chunks possibly left in the queue; they are discarded with the
            // object, and the recorded failure makes the whole restore throw.
            break;
        }
        uint64_t sofar;
        {
            std::lock_guard<std::mutex> hold(lock);
            bytesWritten += written;
            // Copied under the lock so that the message below works with one consistent figure and
            // does not hold up the reader while it prints.
            sofar = bytesWritten;
        }
        if (kp_time(nullptr) - lastMessage > 29) {
            msg_print(3, 50000, 1, "%ld%% completed and data written so far %s using stream %d.\n",
                      STX_KIND_LONG, num(percent_of(sofar, total)).c_str(), STX_KIND_TEXT,
                      bxr_amount_bytes(sofar, amount), STX_KIND_INT, num(streamNumber).c_str());
            lastMessage = kp_time(nullptr);
        }
        // Added once the chunk is completely written, so the process-wide total does not include a
        // chunk whose write failed.
        add_restored_bytes(chunk.length);
    }
    msg_print(3, 55000, 2, "Stream wtite thread finished for stream id '%d'.\n", STX_KIND_INT,
              num(streamNumber).c_str());
}
