// The runs of one file-based recovery: on the command-line road the backup's
// file index opened and the whole container or the selected files restored;
// on the task road the kind of recovery chosen from the backup's layout and
// the record's options, with the step messages. Both settle the outcome:
// status and sub-status, times, counters, the coded alert and the final
// progress message.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/FbbRecoveryOutput.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "agent/recover/RecoverUtilities.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"

#include <stdio.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

namespace
{

std::string decimalText(int64_t v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%ld", (long)v);
    return buf;
}

std::string ctimeText(time_t t)
{
    char buf[64] = {0};
    if (ctime_r(&t, buf) == nullptr) return "\n";
    return buf;
}

// A recovery that went through accounts for every element it was asked for:
// one whose counts do not add up lost some silently and is no success. The
// line with the counts becomes the alert's text when it has none yet.
bool countsAddUp(RecoveryResult &result, const ustring &backupId, const ustring &targetPath)
{
    if (result.restoredCount + result.failedCount + result.skippedCount == result.askedCount) return true;
    char line[512];
    snprintf(line, sizeof line,
             "The recovery of backup '%s' does not account for every element asked for: %llu restored, %llu "
             "failed, %llu skipped of %llu asked for.",
             backupId.c_str(), (unsigned long long)result.restoredCount,
             (unsigned long long)result.failedCount, (unsigned long long)result.skippedCount,
             (unsigned long long)result.askedCount);
    FBB_PRINT(1, "%s", line);
    if (result.alert.errorCode[0] == 0 && result.alert.errorMessage[0] == 0)
        set_recover_error_alert(backupId.c_str(), targetPath.c_str(), get_error_alert_context().hostName,
                                line, &result.alert);
    return false;
}

} // namespace

bool FbbRecoveryTask::run(RecoveryJob &job)
{
    const time64_t start = kp_time(nullptr);
    if (!job.backup.traceId.empty()) msg_set_traceid(job.backup.traceId.c_str());
    const std::string startText = ctimeText((time_t)start);
    msg_print(199915, 50000, 129, "The start time of file-based recovery for backup '%s' is %s",
              STX_KIND_TEXT, job.backupTime.c_str(), STX_KIND_TEXT, startText.c_str());

    metadata.reset();
    metadata = file_index_impl::create(job.metadataPath, 1);
    if (!metadata) {
        const char *text = "Failed to initialize the backup metadata. Failing the recovery operation.";
        FBB_PRINT(1, "%s", text);
        const char *cloud = get_recover_attr("DFA_SI_USE_CLOUD");
        fillAlert(cloud != nullptr && strcasecmp(cloud, "True") == 0 ? "ARF0065" : "ARF0014",
                  {{"backupTime", backup.backupTime.c_str()},
                   {"assetName", job.backup.assetName.c_str()},
                   {"errString", text}});
        publishProgress(result.sizeEstimate, result.progressedBytes, "FAILURE", "");
        return false;
    }

    uint64_t size = 0;
    if (!metadata->get_asset_size(size)) {
        FBB_PRINT(1, "Failed to get size of the asset from metadata for publishing progress info.");
        size = 0;
    }
    const uint64_t margin = size * 5 / 100;

    bool ok;
    if (job.options.fileLevel) {
        msg_print(
            203622, 50000, 129,
            "File-level recovery validation: the recovery of file-based backup '%s' will be performed at "
            "file level.\n",
            STX_KIND_TEXT, job.backupTime.c_str());
        result.sizeEstimate = margin + job.result.sizeEstimate;
        writeTotal = job.result.sizeEstimate;
        // The files the run's destinations were renamed around before the task began.
        result.keptCount += job.result.keptCount;
        result.addRenamed(job.result);
        std::vector<file_index_file_location> locations = job.fileLocations;
        ok = recoverFileList(job.backupTime, locations);
        ok = syncWrittenFileSystems() && ok;
        ok = ok && countsAddUp(result, job.backupTime, options.targetPath);
    } else {
        result.sizeEstimate = size + margin;
        writeTotal = size;
        msg_print(199798, 50000, 1, "Performing file-based image recovery of backup ID '%s' on '%s'.\n",
                  STX_KIND_TEXT, job.backupTime.c_str(), STX_KIND_TEXT, options.targetPath.c_str());
        ChunkRange whole;
        whole.targetDir = options.targetPath;
        ok = recoverChunk(whole) && options.status == 0;
        ok = syncWrittenFileSystems() && ok;
        ok = ok && countsAddUp(result, job.backupTime, options.targetPath);
        if (ok)
            msg_print(201750, 50000, 129, "The recovery of file-based backup '%s' is completed.\n",
                      STX_KIND_TEXT, job.backupTime.c_str());
        else
            msg_print(203621, 55000, 130, "Unable to perform recovery of file-based backup '%s'.\n",
                      STX_KIND_TEXT, job.backupTime.c_str());
    }

    const time64_t end = kp_time(nullptr);
    result.startTime = ustring(decimalText(start));
    result.endTime = ustring(decimalText(end));

    // Without read statistics nothing is known of the transfer: 0, never all ones.
    uint64_t bytes = 0, time100ns = 0;
    if (container_file_stats(current, bytes, time100ns)) {
        result.dataTransferred = bytes;
        result.progressedBytes = bytes;
        result.duration = time100ns / 10000000;
    } else {
        result.dataTransferred = 0;
        result.duration = 0;
        result.progressedBytes = 0;
    }

    if (ok) {
        reportWhole();
        result.sizeEstimate = result.progressedBytes;
        result.status = "SUCCESS";
        if (Quit) result.subStatus = "CANCEL_DENIED";
    } else if (Quit && result.status == "CANCELED") {
        FBB_PRINT(1, "Restore cancelation was requested.\n");
        result.subStatus = "CANCEL_COMPLETED";
    } else {
        result.status = "FAILURE";
        if (Quit) result.subStatus = "CANCEL_DENIED";
        std::string text =
            std::string("Unable to perform recovery of file-based backup ") + job.backupTime.c_str() + ".";
        if (result.alert.errorCode[0] == 0 && result.alert.errorMessage[0] == 0) {
            ustring last;
            if (output *o = output::global()) o->takelastmessage(last);
            if (!last.empty()) text = last.tostdstring();
            set_recover_error_alert(job.backupTime.c_str(), options.targetPath.c_str(),
                                    get_error_alert_context().hostName, text.c_str(), &result.alert);
        }
    }
    publishProgress(result.sizeEstimate, result.progressedBytes, result.status.tostdstring(),
                    result.subStatus.tostdstring());

    const std::string endText = ctimeText((time_t)end);
    msg_print(199916, 50000, 129, "The completion time of file-based recovery for backup '%s' is %s",
              STX_KIND_TEXT, job.backupTime.c_str(), STX_KIND_TEXT, endText.c_str());
    const int64_t elapsed = recovery_elapsed_seconds(start, end);
    result.elapsedTime = (uint64_t)elapsed;
    msg_print(
        203624, 50000, 129,
        "Total time taken for file-based recovery of backup '%s': %d hours %02d minutes %02d seconds.\n",
        STX_KIND_TEXT, job.backupTime.c_str(), STX_KIND_INT, std::to_string(elapsed / 3600).c_str(),
        STX_KIND_INT, std::to_string(elapsed % 3600 / 60).c_str(), STX_KIND_INT,
        std::to_string(elapsed % 60).c_str());

    job.result = result;
    if (!job.metadataPath.empty() && kp_access(job.metadataPath.c_str(), F_OK) == 0) {
        if (metadata) metadata->close();
        metadata.reset();
        kp_unlink(job.metadataPath.c_str());
    }
    return ok;
}

void FbbRecoveryTask::publishStep(const recover_chunked_asset_info &record, const char *stepStatus)
{
    // Copies: another task's thread may set its own step meanwhile.
    std::vector<char> step(12288), jobId(256), taskId(256);
    copy_recover_attr("RESTORE_STEP", step.data(), step.size());
    copy_recover_attr("JOB_ID", jobId.data(), jobId.size());
    copy_recover_attr("TASK_ID", taskId.data(), taskId.size());
    publish_progress(false, 0, record.options.agentBus, record.backup.assetName.c_str(), "RESTORE",
                     step.data(), jobId.data(), taskId.data(), "", record.result.dataTransferred,
                     record.result.dataTransferred, stepStatus, "", nullptr);
}

void FbbRecoveryTask::startUnmountStep(const recover_chunked_asset_info &record)
{
    std::vector<char> text(12288, 0);
    kp_snprintf(text.data(), text.size(), "Unmounting the %s backup copy", record.backup.assetName.c_str());
    set_recover_attr("RESTORE_STEP", text.data());
    publishStep(record, "STEP_STARTED");
}

bool FbbRecoveryTask::runTask(recover_chunked_asset_info &record)
{
    task = record;
    const time64_t start = kp_time(nullptr);
    bool ok = false;
    bool cancelled = Quit != 0;
    if (cancelled) {
        result.status = "CANCELED";
    } else {
        try {
            if (is_oruvel_backup()) {
                const char *qmsf = get_recover_attr("DFA_SI_USE_ORUVEL_QMSF_FORMAT");
                if (qmsf == nullptr || strcasecmp(qmsf, "True") != 0) {
                    ok = recoverZQFiles();
                } else if (task.options.fileLevel) {
                    initBackupMetadata();
                    ok = recoverSelectedFiles(task.files);
                } else {
                    ok = recoverImage();
                }
            } else {
                initBackupMetadata();
                ok = task.options.fileLevel ? recoverSelectedFiles(task.files) : recoverChunkedBackup();
            }
        } catch (...) { // the task fails as a whole whatever its recovery threw
            if (errinfo *e = msg_create(200971, 55000,
                                        "Unable to restore chuncked backup. The recovery operation is "
                                        "unsuccessful.\n"))
                msg_free(e);
            ok = false;
        }
        if (!is_oruvel_backup()) updateContainerTotals();
        // Nothing is said complete that a host going down now would lose.
        ok = syncWrittenFileSystems() && ok;
        ok = ok && countsAddUp(result, record.backupId, record.options.targetPath);
    }
    const time64_t end = kp_time(nullptr);
    if (!cancelled) {
        // The transfer of the containers, or of the plain-file copy. A file-level
        // recovery reads past the entries it does not restore: only what was read
        // for the restored ones counts.
        const bool restoredOnly = is_oruvel_backup() || task.options.fileLevel;
        const uint64_t moved = restoredOnly ? dataTransferred : containerBytes;
        const uint64_t seconds = is_oruvel_backup() ? duration : containerSeconds;
        dataTransferred = moved;
        duration = seconds;
        result.progressedBytes = moved;
        result.dataTransferred = moved;
    }
    result.duration = (uint64_t)(end - start);
    result.elapsedTime = end - start < 1 ? 1 : (uint64_t)(end - start);
    result.startTime = ustring(decimalText(start));
    result.endTime = ustring(decimalText(end));
    record.result.duration = duration;
    record.result.dataTransferred = dataTransferred;
    record.result.keptCount = result.keptCount;
    record.result.replacedCount = result.replacedCount;
    record.result.renamedCount = result.renamedCount;
    record.result.renamedTo = result.renamedTo;

    if (!cancelled && ok) {
        reportWhole();
        result.sizeEstimate = result.progressedBytes;
        result.status = "SUCCESS";
        if (Quit) result.subStatus = "CANCEL_DENIED";
        if (options.publishSteps) {
            publishStep(record, "STEP_COMPLETED");
            startUnmountStep(record);
        }
    } else if (!cancelled && !(Quit && result.status == "CANCELED")) {
        result.status = "FAILURE";
        if (Quit) result.subStatus = "CANCEL_DENIED";
        if (result.alert.errorCode[0] == 0 && result.alert.errorMessage[0] == 0) {
            std::string text = std::string("Unable to perform recovery of file-based backup ") +
                               record.backupId.c_str() + ".";
            ustring last;
            if (output *o = output::global()) o->takelastmessage(last);
            if (!last.empty()) text = last.tostdstring();
            set_recover_error_alert(record.backupId.c_str(), record.options.targetPath.c_str(),
                                    get_error_alert_context().hostName, text.c_str(), &result.alert);
        }
        publishStep(record, "STEP_FAILED");
        startUnmountStep(record);
    } else {
        ok = false;
        result.status = "CANCELED";
        result.subStatus = "CANCEL_COMPLETED";
        FBB_PRINT(1, "Restore cancelation was requested.\n");
        publishStep(record, "STEP_CANCELED");
        startUnmountStep(record);
    }
    const uint64_t keptDuration = record.result.duration;
    const uint64_t keptTransferred = record.result.dataTransferred;
    record.result = result;
    // The record keeps the task's own transfer figures.
    record.result.duration = keptDuration;
    record.result.dataTransferred = keptTransferred;
    return ok;
}
