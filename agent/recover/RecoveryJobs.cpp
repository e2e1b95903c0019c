// The command-line road of a file-based recovery: the prepared backups are
// recovered one after the other in the calling thread, task records first,
// then the jobs with the destination of every selected file settled, each
// backup announced, timed and closed with numbered messages.
#include "agent/recover/RecoveryJobs.h"

#include "agent/recover/FbbRecoveryOutput.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "agent/recover/RecoverCommandLine.h"
#include "agent/recover/RecoverUtilities.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_progress.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "quillet/direlem/direlem.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace
{

// The trace identifier of the engine's output, the debug output and the message system.
void setTraceId(const ustring &traceId)
{
    if (output *o = output::global()) o->settraceid(traceId.c_str());
    if (debug *d = debug::global()) d->settraceid(traceId.c_str());
    msg_set_traceid(traceId.c_str());
}

void printStart(const ustring &backupId, time64_t start)
{
    msg_print(203060, 50000, 129, "The start time of file-based recovery for backup '%s' is %s.\n",
              STX_KIND_TEXT, backupId.c_str(), STX_KIND_TEXT, recover_date_text(start).c_str());
}

void printCompletion(const ustring &backupId, time64_t end)
{
    msg_print(203061, 50000, 129, "The completion time of file-based recovery for backup '%s' is %s.\n",
              STX_KIND_TEXT, backupId.c_str(), STX_KIND_TEXT, recover_date_text(end).c_str());
}

void printValidation(const ustring &backupId)
{
    msg_print(
        203067, 50000, 129,
        "File-level recovery validation: the recovery of file-based backup '%s' will be performed at file "
        "level.\n",
        STX_KIND_TEXT, backupId.c_str());
}

// The elapsed time of a recovery as hours, minutes and seconds texts.
struct Elapsed {
    std::string hours, minutes, seconds;
};

Elapsed elapsedParts(time64_t start, time64_t end)
{
    const int64_t e = recovery_elapsed_seconds(start, end);
    const int64_t h = e / 3600;
    return {std::to_string(h), std::to_string((e - h * 3600) / 60), std::to_string(e % 60)};
}

// Prints the total and returns its seconds.
uint64_t printTotalAll(time64_t start, time64_t end)
{
    Elapsed p = elapsedParts(start, end);
    msg_print(
        203064, 50000, 129,
        "Total time taken for file-based recovery of all backups: %d hours %02d minutes %02d seconds.\n",
        STX_KIND_INT, p.hours.c_str(), STX_KIND_INT, p.minutes.c_str(), STX_KIND_INT, p.seconds.c_str());
    return (uint64_t)recovery_elapsed_seconds(start, end);
}

// Only root gives entries away: a user's restore keeps them as that user's, and its closing lines say how
// many, on a terminal or not.
void printOwnersKept()
{
    const uint64_t kept = DIRELEM::ownerskept.exchange(0);
    if (kept == 0) return;
    const std::string count = std::to_string(kept), uid = std::to_string(::geteuid());
    msg_print(0, 52000, MSG_DEST_STDOUT,
              "The recorded owner of %s %s could not be set (not run as root): kept as uid %s's.\n", STX_KIND_INT,
              count.c_str(), STX_KIND_TEXT, kept == 1 ? "entry" : "entries", STX_KIND_INT, uid.c_str());
}

// The closing line a person at a terminal reads of one backup recovered (nothing elsewhere), with the
// elapsed time the log's total gives.
void printBrief(const ustring &backupId, const ustring &destination, const RecoveryResult &r, bool ok,
                time64_t start, time64_t end)
{
    if (!msg_brief()) {
        printOwnersKept();
        return;
    }
    char amount[32], clock[32];
    kp_progress_amount(amount, sizeof amount, r.sizeInBytes);
    kp_progress_clock(clock, sizeof clock, recovery_elapsed_seconds(start, end));
    msg_brief_print(
        "%s backup %s into %s: %llu %s, %llu bytes (%s), skipped %llu, failed %llu, elapsed %s",
        ok ? "Recovered" : "Failed to recover", backupId.c_str(), destination.c_str(),
        (unsigned long long)r.fileCount, r.fileCount == 1 ? "file" : "files", (unsigned long long)r.sizeInBytes,
        amount,
        (unsigned long long)r.skippedCount, (unsigned long long)r.failedCount, clock);
    // What was there stays; the copy recovered beside it is named, or the first of them.
    if (r.renamedCount == 1)
        msg_brief_print("An entry was there already and is kept: the recovered one is %s.", r.renamedTo.c_str());
    else if (r.renamedCount > 1)
        msg_brief_print("%llu entries were there already and are kept: the recovered ones have new names beside "
                        "them, the first %s.",
                        (unsigned long long)r.renamedCount, r.renamedTo.c_str());
    printOwnersKept();
}

bool alertEmpty(const ErrorAlert &a)
{
    return a.errorCode[0] == '\0' && a.errorMessage[0] == '\0';
}

// Opens and runs one job on a task of its own and adds its outcome to summary.
bool runJob(RecoveryJob &job, RecoveryResult &summary)
{
    FbbRecoveryTask task(job.target, job.backup, job.options);
    bool ok = task.open();
    if (ok) {
        ok = task.run(job);
        summary.duration += job.result.duration;
        summary.dataTransferred += job.result.dataTransferred;
        summary.sizeInBytes += job.result.sizeInBytes;
        summary.keptCount += job.result.keptCount;
        summary.replacedCount += job.result.replacedCount;
        summary.addRenamed(job.result);
        summary.status = job.result.status;
        summary.subStatus = job.result.subStatus;
    }
    if (!ok) {
        // A job that could not even be opened still names why in the summary.
        summary.alert = !alertEmpty(job.result.alert) ? job.result.alert : task.result.alert;
        job.status = -1;
    }
    return ok;
}

// A size as an unsigned 64-bit value; negative sizes count as 0.
uint64_t sizeValue(double v)
{
    const double top = 9223372036854775808.0; // 2^63
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    if (v >= top) return (uint64_t)(int64_t)(v - top) | (1ULL << 63);
    return (uint64_t)(int64_t)v;
}

// Whether an entry, a link included and never followed, lies at path: looked at in its folder
// reached one name at a time as the restore reaches it (a folder not reached holds nothing).
bool entryAt(const std::string &path)
{
    const std::string p = trimTrailingSlashes(path);
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash + 1 >= p.size()) return false;
    const std::string parent = slash == 0 ? std::string("/") : p.substr(0, slash);
    const int folder = kp_folder_open(AT_FDCWD, parent.c_str(), KP_FOLDER_OWNED_LINKS | KP_FOLDER_DOTS, nullptr);
    if (folder < 0) return false;
    struct stat st;
    const bool there = ::fstatat(folder, p.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(folder);
    return there;
}

} // namespace

void mapJobDestinations(std::vector<RecoveryJob> &jobs)
{
    for (RecoveryJob &job : jobs) {
        for (file_index_file_location &entry : job.fileLocations) {
            const ustring source = entry.path;
            ustring destination = job.options.mapPath(source);
            entry.path = destination;
            if (job.options.overwrite) continue;
            if (job.options.restoreToSource) {
                if (!entryAt(destination.tostdstring()) && KP_DEBUG_ON(1))
                    debugprintf("The Destination Path: %s is not accessible.", destination.c_str());
            } else if (entryAt(destination.tostdstring())) {
                ustring renamed = ustring(destination.tostdstring() + "-" + job.backupTime.tostdstring() +
                                          "-" + job.options.renameStamp.tostdstring());
                if (KP_DEBUG_ON(1))
                    debugprintf("Renaming the pathname '%s' as '%s'.\n", destination.c_str(),
                                renamed.c_str());
                entry.path = renamed;
                job.result.keptCount++;
                job.result.noteRenamed(renamed.tostdstring());
            }
            if (KP_DEBUG_ON(1))
                debugprintf("The source pathname is '%s'. The destination pathname is '%s'.\n",
                            source.c_str(), entry.path.c_str());
        }
    }
}

int runTaskList(std::list<recover_chunked_asset_info> &tasks)
{
    int result = 0;
    for (recover_chunked_asset_info &record : tasks) {
        setTraceId(record.backup.traceId);
        const time64_t start = kp_time(nullptr);
        printValidation(record.backupId);
        printStart(record.backupId, start);
        bool ok;
        {
            FbbRecoveryTask task(record.target, record.backup, record.options);
            ok = task.runTask(record);
        }
        if (ok) {
            record.status = 0;
            msg_print(
                203068, 50000, 129,
                "File-level recovery is finished: the recovery of file-based backup '%s' is completed.\n",
                STX_KIND_TEXT, record.backupId.c_str());
        } else {
            record.status = -1;
            msg_print(203069, 55000, 130, "Unable to perform recovery of file-based backup '%s'.\n",
                      STX_KIND_TEXT, record.backupId.c_str());
            result = -1;
        }
        const time64_t end = kp_time(nullptr);
        printCompletion(record.backupId, end);
        record.result.duration = printTotalAll(start, end);
        printBrief(record.backupId, record.options.targetPath, record.result, ok, start, end);
    }
    return result;
}

int runImageJobs(std::deque<RecoveryJob> &queue, RecoveryResult &summary)
{
    summary.duration = 0;
    summary.dataTransferred = 0;
    int result = 0;
    uint64_t seconds = 0;
    while (!queue.empty()) {
        const time64_t start = kp_time(nullptr);
        RecoveryJob job = queue.front();
        queue.pop_front();
        setTraceId(job.backup.traceId);
        msg_print(199798, 50000, 1, "Performing file-based image recovery of backup ID '%s' on '%s'.\n",
                  STX_KIND_TEXT, job.backupTime.c_str(), STX_KIND_TEXT, job.options.targetPath.c_str());
        printStart(job.backupTime, start);
        const bool ok = runJob(job, summary);
        if (!ok) result = -1;
        const time64_t end = kp_time(nullptr);
        printCompletion(job.backupTime, end);
        printBrief(job.backupTime, job.options.targetPath, job.result, ok, start, end);
        Elapsed p = elapsedParts(start, end);
        seconds += (uint64_t)recovery_elapsed_seconds(start, end);
        msg_print(
            203062, 50000, 129,
            "Total time taken for file-based recovery of backup '%s': %d hours %02d minutes %02d seconds.\n",
            STX_KIND_TEXT, job.backupTime.c_str(), STX_KIND_INT, p.hours.c_str(), STX_KIND_INT,
            p.minutes.c_str(), STX_KIND_INT, p.seconds.c_str());
    }
    summary.duration = seconds;
    return result;
}

int runFileLevelJobs(std::deque<RecoveryJob> &queue, RecoveryResult &summary)
{
    const time64_t start = kp_time(nullptr);
    msg_print(
        203070, 50000, 129,
        "File-level recovery is in progress: the start time of file-based recovery for all backups is %s.\n",
        STX_KIND_TEXT, recover_date_text(start).c_str());
    summary.duration = 0;
    summary.dataTransferred = 0;
    int result = 0;
    while (!queue.empty()) {
        RecoveryJob job = queue.front();
        queue.pop_front();
        setTraceId(job.backup.traceId);
        printValidation(job.backupTime);
        const time64_t jobStart = kp_time(nullptr);
        printStart(job.backupTime, jobStart);
        const bool ok = runJob(job, summary);
        if (!ok) result = -1;
        printBrief(job.backupTime, job.options.targetPath, job.result, ok, jobStart, kp_time(nullptr));
    }
    const time64_t end = kp_time(nullptr);
    msg_print(203063, 50000, 129, "The completion time of file-based recovery for all backups is %s.\n",
              STX_KIND_TEXT, recover_date_text(end).c_str());
    summary.duration = printTotalAll(start, end);
    return result;
}

int runRecoveryJobs(std::list<recover_chunked_asset_info> &tasks, std::vector<RecoveryJob> &jobs,
                    RecoveryResult &summary, const ustring &startTime)
{
    int result = 0;
    if (!tasks.empty()) {
        result = runTaskList(tasks);
        for (const recover_chunked_asset_info &record : tasks) {
            summary.duration += record.result.duration;
            summary.dataTransferred += record.result.dataTransferred;
            summary.sizeInBytes += record.result.sizeInBytes;
            summary.keptCount += record.result.keptCount;
            summary.replacedCount += record.result.replacedCount;
            summary.addRenamed(record.result);
            summary.status = record.result.status;
            summary.subStatus = record.result.subStatus;
            // Only a record that failed carries the run's reason.
            if (result == -1 && record.status != 0) summary.alert = record.result.alert;
        }
    }
    if (!jobs.empty()) {
        if (!recover_client_settings().image_target) mapJobDestinations(jobs);
        std::deque<RecoveryJob> queue(jobs.begin(), jobs.end());
        const int jobsResult = recover_client_settings().image_target ? runImageJobs(queue, summary)
                                                                      : runFileLevelJobs(queue, summary);
        // Either kind failing fails the run: the jobs' success never hides a failed task record.
        if (jobsResult != 0) result = -1;
    }
    const time64_t end = kp_time(nullptr);
    summary.startTime = startTime;
    summary.endTime = ustring(std::to_string((long)end));
    // The duration is the total the run printed: one measure, one rounding.
    if (tasks.empty() || tasks.front().options.fileLevel)
        summary.sizeEstimate = summary.dataTransferred;
    else
        summary.sizeEstimate = sizeValue(tasks.front().backup.totalBytes);
    return result;
}
