// The run of one file-based recovery of the command-line road: the backup's
// file index opened, the whole container or the selected files restored, and
// the outcome settled: status and sub-status, times, counters, the coded
// alert and the final progress message.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/common/agentbus/progress.h"
#include "agent/recover/FbbRecoveryOutput.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "bxr/browser/recoverattrs.h"
#include "liblocal/kp_file.h"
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
        std::vector<file_index_file_location> locations = job.fileLocations;
        ok = recoverFileList(job.backupTime, locations);
    } else {
        result.sizeEstimate = size + margin;
        msg_print(199798, 50000, 1, "Performing file-based image recovery of backup ID '%s' on '%s'.\n",
                  STX_KIND_TEXT, job.backupTime.c_str(), STX_KIND_TEXT, options.targetPath.c_str());
        ChunkRange whole;
        whole.targetDir = options.targetPath;
        ok = recoverChunk(whole) && options.status == 0;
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
    if (container_reader_stats(current, bytes, time100ns)) {
        result.dataTransferred = bytes;
        result.progressedBytes = bytes;
        result.duration = time100ns / 10000000;
    } else {
        result.dataTransferred = 0;
        result.duration = 0;
        result.progressedBytes = 0;
    }

    if (ok) {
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
    int64_t elapsed = (int64_t)(end - start);
    if (elapsed < 1) elapsed = 1;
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
