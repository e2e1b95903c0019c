// One kelsave run: attributes, technology selection, the engine's run and
// the end of the run.
#include "agent/backuprun/RunDriver.h"

#include "agent/backup/bbcapture/BlockSave.h"
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/catalogue/NaturalIdInfo.h"
#include "agent/backup/catalogue/fwdbResponse.h"
#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/RecordCache.h"
#include "agent/backup/main/RunProgram.h"
#include "agent/backuprun/EngineHooks.h"
#include "agent/backuprun/RunBlockBasedBackups.h"
#include "agent/backuprun/RunCancel.h"
#include "agentbase/agentbus/progress.h"
#include "agentbase/appcommon/CpuUsage.h"
#include "agentbase/appcommon/Identifiers.h"
#include "agentbase/appcommon/LinuxCluster.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/resdb/setidentity.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_progress.h"
#include "liblocal/kp_thread.h"
#include "quillet/base/bcdutility.h"
#include "quillet/base/errfailure.h"
#include "quillet/base/exitcode.h"
#include "quillet/base/fsinfo.h"
#include "quillet/base/output.h"
#include "quillet/base/ustringlist.h"
#include "quillet/cycles/discovery.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/subassets.h"
#include "quillet/fbb/techselector.h"
#include "quillet/options/uapp.h"
#include "quillet/run/client.h"

#include <algorithm>
#include <inttypes.h>
#include <memory>
#include <set>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int LEVEL_INCREMENTAL = 10;
const char *const NULL_GUID = "00000000-0000-0000-0000-000000000000";
const char *const INVALID_ASSET_TEXT =
    "Skipping the backup for the asset because the asset could cannot be validated.";

std::string dec(uint64_t v)
{
    return std::to_string((unsigned long long)v);
}

std::string sdec(int64_t v)
{
    return std::to_string((long long)v);
}

// Seconds of 100-ns ticks to the millisecond: a fast run's write time would
// otherwise read "0" beside the run's own elapsed seconds. A time measured
// at all never reads as none.
std::string seconds_text(uint64_t ticks)
{
    uint64_t ms = (ticks + 9999) / 10000;
    char text[64];
    snprintf(text, sizeof text, "%llu.%03llu", (unsigned long long)(ms / 1000),
             (unsigned long long)(ms % 1000));
    return text;
}

const char *attr_text(attrlist list, const char *name)
{
    const char *v = attrlist_getvalue(list, name);
    return v != nullptr ? v : "";
}

std::string status_text(int status)
{
    return context::step_status_to_string((uint32_t)status, false).c_str();
}

// The result of an asset the run never took as far as the engine: named from its work-order record.
AssetResult record_result(const ustring &saveSetId, const savesetinfo *record, int status)
{
    AssetResult r;
    r.assetPath = record->assetname.c_str();
    r.saveSetId = saveSetId.c_str();
    r.taskId = record->taskid.c_str();
    r.naturalId = record->naturalid.c_str();
    r.level = record->level != 0 ? 1 : 0;
    r.status = status;
    return r;
}

bool asset_cancelled(const AssetResult &r)
{
    return r.status == savesetinfo::CANCELED;
}

std::string general_error_file()
{
    const char *tmp = find_bxrtmpdir();
    return std::string(tmp != nullptr ? tmp : ".") + "/" + ERROR_ALERT_FILE_NAME;
}

// A record the engine fills for one asset, from the front's option record.
savesetinfo *engine_record(const savesetinfo &from, const std::string &path)
{
    savesetinfo *a = new savesetinfo(ustring(path.c_str()));
    a->assetname = from.assetname.empty() ? ustring(path.c_str()) : from.assetname;
    a->savesetid = from.savesetid;
    a->taskid = from.taskid;
    a->naturalid = from.naturalid;
    a->sessionid = from.sessionid;
    a->mounttype = from.mounttype;
    a->prevbackupid = from.prevbackupid;
    a->parentnamed = from.parentnamed;
    a->prevcheckedrec = from.prevcheckedrec;
    a->level = from.level;
    a->generation = from.generation;
    a->sizeinbytes = from.sizeinbytes;
    a->status = from.status;
    a->alert = from.alert;
    a->kind = from.kind;
    a->assettype = from.assettype;
    a->discovery = from.discovery;
    a->subassets = from.subassets;
    a->subassetcount = from.subassetcount;
    a->stats->expectedbytes.set(from.stats->expectedbytes.get());
    return a;
}

bool is_disaster_recovery(const std::string &path)
{
    return strncasecmp(path.c_str(), "DISASTER_RECOVERY:", 18) == 0;
}

// The generation of the previous save set of record, which the engine counts
// on from; the line saying so when it cannot be had.
void look_up_generation(attrlist attrs, savesetinfo &record)
{
    int64_t generation = 0;
    if (find_generation(generation, record.prevbackupid.c_str(), attrs)) {
        record.generation = (int32_t)generation;
        return;
    }
    msg_print(0, 0, MSG_DEST_STDOUT, " Error in getting generation for ssid '%s' generation %ld.\n",
              STX_KIND_TEXT, record.prevbackupid.c_str(), STX_KIND_LONG,
              std::to_string((long long)generation).c_str());
}

void (*quit_signal_reaction)(int) = nullptr;

// The signals reach the program's reaction again once an engine run's frame has gone.
void reroute_quit_signals()
{
    if (quit_signal_reaction == nullptr) return;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE})
        uapp::routesignal(sig, quit_signal_reaction);
}

// A backed-up asset's next incremental starts from this backup's metadata
// file: the cached files of its earlier save sets go. An asset that did not
// succeed keeps them, since its next run starts from its last complete one.
void keep_newest_records(const RunResults &results)
{
    std::set<std::string> failed;
    for (const auto &r : results.records)
        if (r.second.status != savesetinfo::SUCCESS) failed.insert(r.second.assetPath);
    for (const auto &r : results.records) {
        const AssetResult &a = r.second;
        if (a.fileBased == 0 || a.status != savesetinfo::SUCCESS || failed.count(a.assetPath) != 0) continue;
        try {
            keep_newest_record(a.assetPath, a.saveSetId);
        } catch (const std::exception &e) {
            if (Debug >= 1)
                debugprintf("Unable to remove the earlier metadata files of '%s': %s.\n", a.assetPath.c_str(),
                            e.what());
        }
    }
}

// Ends a run whatever happened: CPU throttling stopped, the administration
// clean-up of the record files, then the result.
int finish_run(int result)
{
    libappcommon::shutdownCpuThrottling();
    try {
        std::list<std::string> args = {"clean", "-metarec"};
        if (access("/usr/bin/keladmin", X_OK) == 0)
            (void)libcpp::RunProgram("/usr/bin/keladmin", args, {}, libcpp::ProgramOutput(),
                                     libcpp::ProgramOutput());
        else // a run from a build folder: said in the log, where the cache's growth would be looked into
            msg_print(0, 0, MSG_DEST_LOG,
                      "The metadata record cache was not cleaned: /usr/bin/keladmin is not installed.\n");
    } catch (const std::exception &e) {
        if (Nfs_trace & 1) debugprintf("keladmin metarec cleanup command failed : %s.\n", e.what());
    }
    return result;
}

// The run's log file on the agent bus; with vsscr also the "vsscr_" log of
// the run label. Failures are the lines saying so.
void announce_log_details(bool vsscr)
{
    BackupFrontState &front = backup_front();
    if (front.progressHandle == nullptr && agent_bus_unconfigured()) return;
    const char *logs = find_bxrlogsdir();
    std::string folder = logs != nullptr ? logs : "";
    if (!publish_log_details(front.progressHandle, folder, front.logFileName, front.taskIds, front.jobIdText))
        msg_print(0, 52000, MSG_DEST_STDOUT, "Unable to send log details to Agent Bus.\n");
    if (!vsscr) return;
    if (!publish_log_details(front.progressHandle, folder, "vsscr_" + front.traceContext + ".log",
                             front.taskIds, front.jobIdText))
        msg_print(0, 52000, MSG_DEST_STDOUT, "Unable to send vsscr log details to Agent Bus.\n");
}

// Every asset of the run as failed on the agent bus, with the alert.
void publish_failure_of_every_asset(BackupWork &work, const ErrorAlert *alert)
{
    BackupFrontState &front = backup_front();
    if (front.manualMode) return;
    std::vector<std::pair<std::string, std::string>> assets;
    if (!work.optionRecords.empty()) {
        for (auto &r : work.optionRecords)
            assets.emplace_back(r.second->assetname.c_str(), r.second->taskid.c_str());
    } else {
        for (size_t i = 0; i < front.assets.size(); ++i)
            assets.emplace_back(front.assets[i], i < front.assetIds.size() ? front.assetIds[i] : "");
    }
    for (auto &a : assets)
        if (!publish_front_progress(false, a.first.c_str(), "", a.second.c_str(), "FAILURE", alert))
            msg_print(0, 52000, MSG_DEST_STDOUT,
                      "Unable to publish initiative activity message for failed task.\n");
}

} // namespace

bool prepare_disaster_recovery(attrlist *attrs, savesetinfo &record, const std::string &path)
{
    if (!is_disaster_recovery(path)) return false;
    record.kind = 1;
    record.mounttype = strcmp(attr_text(*attrs, "DFA_SI_DR_SSRONLY"), "TRUE") == 0 ? "SSR" : "BMR";
    uapp::outputprint(3, "Setting mount type to %s", record.mounttype.c_str());
    // A system recovery backup that skipped what it may not read could not restore the system.
    attrlist_set(attrs, "CONTINUE_ON_ACCESS_DENIED", "FALSE");
    const char *tmp = find_bxrtmpdir();
    CBackupBCDUtility::instance().setTmpPath(ustring(tmp != nullptr ? tmp : "."));
    return true;
}

bool has_alert(const ErrorAlert &a)
{
    return a.errorCode[0] != '\0' || a.errorMessage[0] != '\0';
}

std::string save_time_text(int64_t t)
{
    char buf[64] = {0};
    time_t tt = (time_t)t;
    struct tm tmv;
    if (localtime_r(&tt, &tmv) != nullptr) strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    return buf;
}

void set_quit_signal_reaction(void (*reaction)(int))
{
    quit_signal_reaction = reaction;
}

std::string response_file_path(const std::string &workOrderPath)
{
    return job_report_path(workOrderPath);
}

void collect_engine_results(RunResults &results, const std::map<ustring, savesetinfo *> &engine)
{
    for (const auto &e : engine) {
        const savesetinfo *s = e.second;
        if (s == nullptr) continue;
        AssetResult r;
        r.assetPath = s->assetname.c_str();
        r.saveSetId = s->savesetid.empty() ? e.first.c_str() : s->savesetid.c_str();
        r.taskId = s->taskid.c_str();
        r.naturalId = s->naturalid.c_str();
        r.size = s->backupsize != 0 ? s->backupsize : (uint64_t)s->stats->byteswritten.get();
        r.level = s->level != 0 ? 1 : 0;
        r.fileBased = 1;
        r.status = s->status;
        r.excludedFiles = s->excludedfiles;
        r.excludedFolders = s->excludedfolders;
        r.preCompressed = s->preCompressedBytes;
        r.postCompressed = s->postCompressedBytes;
        r.duration = s->duration;
        r.transferred = (uint64_t)s->stats->byteswritten.get();
        r.startTime = s->starttime;
        r.endTime = s->endtime;
        r.dataSkipFiles = (uint64_t)s->stats->dataskipfiles.get();
        r.dataSkipFolders = (uint64_t)s->stats->dataskipfolders.get();
        r.aclSkipFiles = (uint64_t)s->stats->aclskipfiles.get();
        r.aclSkipFolders = (uint64_t)s->stats->aclskipfolders.get();
        // The files the backup holds (read, or kept from the previous one) and its folders.
        r.files = (uint64_t)(s->stats->filesread.get() + s->stats->filesreused.get());
        r.folders = (uint64_t)s->stats->foldersprocessed.get();
        r.failedEntries = (uint64_t)s->files_failed();
        r.keptFiles = (uint64_t)(s->stats->filesread.get() + s->stats->filesreused.get());
        r.keptBytes = (uint64_t)s->stats->bytesread.get();
        // Container files by their path on the appliance.
        for (const ustring &c : s->containernames)
            r.containers.push_back(s->datafolder.empty() || c.c_str()[0] == '/'
                                       ? std::string(c.c_str())
                                       : std::string(s->datafolder.c_str()) + "/" + c.c_str());
        if (!s->metafolder.empty())
            r.recordFile = std::string(s->metafolder.c_str()) + "/" + r.saveSetId + ".rec";
        r.alert = s->alert;
        // The engine runs without a status sink of its own here, so what it
        // marks as published never left the process: the final status does.
        r.published = false;
        results.records[r.saveSetId] = r;
    }
}

namespace
{

// The closing lines a person at a terminal reads (nothing elsewhere): one per
// asset, with the one elapsed time the log's summary gives, then the log.
void print_brief_summary(const std::vector<const AssetResult *> &ok,
                         const std::vector<const AssetResult *> &failed,
                         const std::vector<const AssetResult *> &cancelled,
                         const std::list<std::string> &invalid)
{
    if (!msg_brief()) return;
    for (const AssetResult *r : ok) {
        char amount[32], clock[32];
        kp_progress_amount(amount, sizeof amount, r->keptBytes);
        kp_progress_clock(clock, sizeof clock, r->endTime - r->startTime);
        msg_brief_print(
            "Backed up %s (%s, backup %s): %s file%s, %s bytes read (%s), skipped %s, excluded %s, "
            "elapsed %s",
            r->assetPath.c_str(), r->level ? "incr" : "full", r->saveSetId.c_str(), dec(r->keptFiles).c_str(),
            r->keptFiles == 1 ? "" : "s",
            dec(r->keptBytes).c_str(), amount, dec(r->dataSkipFiles + r->dataSkipFolders).c_str(),
            dec(r->excludedFiles + r->excludedFolders).c_str(), clock);
    }
    for (const AssetResult *r : failed)
        msg_brief_print("Failed %s (%s, backup %s)", r->assetPath.c_str(), r->level ? "incr" : "full",
                        r->saveSetId.c_str());
    for (const AssetResult *r : cancelled)
        msg_brief_print("Canceled %s (%s, backup %s)", r->assetPath.c_str(), r->level ? "incr" : "full",
                        r->saveSetId.c_str());
    for (const std::string &name : invalid)
        msg_brief_print("Not backed up %s (not a valid asset)", name.c_str());
    if (const char *log = msg_log_path()) msg_brief_print("Log file: %s", log);
}

} // namespace

void print_summary(const RunResults &results, const std::list<std::string> &invalid)
{
    const int dest = MSG_DEST_STDOUT;
    std::vector<const AssetResult *> ok, failed, cancelled;
    for (const auto &r : results.records) {
        if (r.second.status == savesetinfo::SUCCESS)
            ok.push_back(&r.second);
        else if (r.second.status == savesetinfo::FAILURE)
            failed.push_back(&r.second);
        else if (r.second.status == savesetinfo::CANCELED)
            cancelled.push_back(&r.second);
    }
    auto byPath = [](const AssetResult *a, const AssetResult *b) { return a->assetPath < b->assetPath; };
    std::sort(failed.begin(), failed.end(), byPath);
    std::sort(cancelled.begin(), cancelled.end(), byPath);
    msg_print(202267, 50000, dest,
              "Summary: Total assets: %s, successful: %s, unsuccessful: %s, invalid: %s, canceled: %s.\n",
              STX_KIND_TEXT, dec(results.assetCount).c_str(), STX_KIND_TEXT, dec(ok.size()).c_str(),
              STX_KIND_TEXT, dec(failed.size()).c_str(), STX_KIND_TEXT, dec(invalid.size()).c_str(),
              STX_KIND_TEXT, dec(cancelled.size()).c_str());
    if (!ok.empty()) {
        msg_print(202269, 50000, dest, "Backups are successful for the following assets:\n");
        size_t n = 0;
        for (const AssetResult *r : ok) {
            // The number leads each line of its asset: a message of its own would be a line of its own.
            std::string number = "<" + dec(++n) + "> ";
            if (r->dataSkipFiles + r->dataSkipFolders + r->aclSkipFiles + r->aclSkipFolders != 0)
                msg_print(
                    0, 0, dest,
                    "%sName: %s | DataSkipFilesCount: %ld | DataSkipFolderCount: %ld | ACLSkipFilesCount: "
                    "%ld | ACLSkipFolderCount: %ld\n",
                    STX_KIND_TEXT, number.c_str(), STX_KIND_TEXT, r->assetPath.c_str(), STX_KIND_LONG,
                    dec(r->dataSkipFiles).c_str(), STX_KIND_LONG, dec(r->dataSkipFolders).c_str(),
                    STX_KIND_LONG, dec(r->aclSkipFiles).c_str(), STX_KIND_LONG,
                    dec(r->aclSkipFolders).c_str());
            char amount[64] = {0};
            bxr_amount((r->size + 1023) / 1024, amount);
            msg_print(
                0, 50000, dest,
                "%sName: %s, save set ID: %s, level: %s, tech: %s, exclude file count: %s, exclude folder "
                "count: %s, size: %s bytes approximately %s, duration(cumulative): %s sec, "
                "pre-compressed: %s bytes, post-compressed: %s bytes, file data transferred: %s bytes, "
                "elapsedTime: %s sec.\n",
                STX_KIND_TEXT, number.c_str(), STX_KIND_TEXT, r->assetPath.c_str(), STX_KIND_TEXT,
                r->saveSetId.c_str(), STX_KIND_TEXT, r->level ? "incr" : "full", STX_KIND_TEXT,
                r->fileBased ? "FBB" : "BBB", STX_KIND_TEXT, dec(r->excludedFiles).c_str(), STX_KIND_TEXT,
                dec(r->excludedFolders).c_str(), STX_KIND_TEXT, dec(r->size).c_str(), STX_KIND_TEXT, amount,
                STX_KIND_TEXT, seconds_text(r->duration).c_str(), STX_KIND_TEXT,
                dec(r->preCompressed).c_str(), STX_KIND_TEXT, dec(r->postCompressed).c_str(), STX_KIND_TEXT,
                dec(r->transferred).c_str(), STX_KIND_TEXT, sdec(r->endTime - r->startTime).c_str());
        }
    }
    struct {
        int number;
        const char *head;
        const std::vector<const AssetResult *> &list;
    } lists[] = {{202270, "Backups are unsuccessful for the following assets:\n", failed},
                 {202271, "Backups are canceled for the following assets:\n", cancelled}};
    for (auto &l : lists) {
        if (l.list.empty()) continue;
        msg_print(l.number, 50000, dest, l.head);
        size_t n = 0;
        for (const AssetResult *r : l.list)
            msg_print(0, 50000, dest, "<%s> Name: %s\n", STX_KIND_TEXT, dec(++n).c_str(), STX_KIND_TEXT,
                      r->assetPath.c_str());
    }
    if (!invalid.empty()) {
        msg_print(0, 50000, dest, "Backups are ignored for the following invalid assets:\n");
        size_t n = 0;
        for (const std::string &name : invalid)
            msg_print(0, 50000, dest, "<%s> Name: '%s'\n", STX_KIND_TEXT, dec(++n).c_str(), STX_KIND_TEXT,
                      name.c_str());
    }
    print_brief_summary(ok, failed, cancelled, invalid);
}

void publish_final_status(RunResults &results, const std::string &jobIdText)
{
    if (jobIdText == NULL_GUID) return;
    BackupFrontState &front = backup_front();
    std::map<std::string, ResponseStatistics> byTask;
    for (auto &entry : results.records) {
        AssetResult &r = entry.second;
        ResponseStatistics s;
        s.preCompressedBytes = dec(r.preCompressed);
        s.postCompressedBytes = dec(r.postCompressed);
        s.duration = dec(r.duration);
        s.dataTransferred = dec(r.transferred);
        s.name = r.assetPath;
        s.status = status_text(r.status);
        // A cancel that came too late for an asset that ended anyway is denied.
        if (is_asset_cancelled(entry.first, r.taskId.c_str()))
            s.subStatus = asset_cancelled(r) ? "CANCEL_COMPLETED" : "CANCEL_DENIED";
        else
            s.subStatus = asset_cancelled(r) ? "CANCEL_COMPLETED" : "";
        s.alert = r.alert;
        s.files.assign(r.containers.begin(), r.containers.end());
        s.taskId = r.taskId;
        s.transactionId = r.saveSetId;
        s.backupLevel = r.level ? "incr" : "full";
        s.sizeInBytes = dec(r.size);
        s.naturalId = r.naturalId;
        s.startTime = sdec(r.startTime);
        s.endTime = sdec(r.endTime);
        if (Debug >= 1) debugprintf("Publish final status and statistics to Agent Bus.\n");
        ProgressStats stats;
        progress_stats_set_counts(&stats, r.preCompressed, r.postCompressed, r.transferred);
        progress_stats_set_texts(&stats, r.duration, sdec(r.startTime).c_str(), sdec(r.endTime).c_str());
        if (!r.published && front.progressHandle != nullptr) {
            std::string size = dec(r.size);
            try {
                publish_activity_message(front.progressHandle, r.assetPath.c_str(), "BACKUP", "",
                                         jobIdText.c_str(), r.taskId.c_str(), "", size.c_str(), size.c_str(),
                                         s.status.c_str(), s.subStatus.c_str(), &r.alert, r.naturalId.c_str(),
                                         r.level ? "CUMULATIVE_INCR" : "FULL", &stats, "");
            } catch (const std::exception &e) {
                msg_print(0, 52000, MSG_DEST_STDOUT, "Unable to publish the final status of '%s': %s.\n",
                          STX_KIND_TEXT, r.assetPath.c_str(), STX_KIND_TEXT, e.what());
            }
            r.published = true;
        }
        byTask[r.taskId] = s;
    }
    if (front.selfService) return;
    try {
        generateBackupResponse(byTask, "backup_stats_" + jobIdText + ".json");
    } catch (const std::exception &x) {
        msg_print(199947, 53000, MSG_DEST_STDERR,
                  "Unable to generate the backup statistics due to an error: %s.\n", STX_KIND_TEXT, x.what());
    }
}

std::string nas_mounted_export(const std::string &type, const std::string &device)
{
    std::string share;
    if (type == "nfs" || type == "nfs4") {
        const size_t colon = device.find(":/");
        if (colon == std::string::npos) return "";
        share = device.substr(colon + 1);
    } else if (type == "cifs" || type == "smb3") {
        // A share's name is compared without regard to case, as the server does.
        if (device.compare(0, 2, "//") != 0) return "";
        const size_t slash = device.find('/', 2);
        if (slash == std::string::npos || slash + 1 >= device.size()) return "";
        share = device.substr(slash);
        for (char &c : share)
            c = (char)tolower((unsigned char)c);
    } else {
        return "";
    }
    while (share.size() > 1 && share.back() == '/')
        share.pop_back();
    return share;
}

int job_status(const RunResults *results, const std::list<AssetResultEntry> *entries)
{
    if (results == nullptr || entries == nullptr) return 1;
    int status = 0;
    bool incomplete = false; // an asset kept without some of its entries
    size_t left = entries->size();
    for (const AssetResultEntry &entry : *entries) {
        if (!entry.reason.empty()) {
            --left;
            if (status == 0) status = 2;
            continue;
        }
        // The entry's result by natural identifier and task; else by its task alone (an
        // asset whose identifier the run computed anew). An entry that left no result at
        // all did not succeed.
        const AssetResult *found = nullptr;
        for (const auto &r : results->records)
            if (r.second.naturalId == entry.naturalId && r.second.taskId == entry.taskId) {
                found = &r.second;
                break;
            }
        if (found == nullptr && !entry.taskId.empty())
            for (const auto &r : results->records)
                if (r.second.taskId == entry.taskId) {
                    found = &r.second;
                    break;
                }
        if (found == nullptr || found->status == savesetinfo::FAILURE ||
            found->status == savesetinfo::FAILURE13) {
            --left;
            if (status == 0) status = 2;
        } else if (found->status == savesetinfo::CANCELED) {
            status = 4;
        } else if (found->failedEntries > 0) {
            incomplete = true;
        }
    }
    // The run then ends "completed with errors": its report is no plain success.
    if (left != 0 && status == 0 && incomplete) return 5;
    return left == 0 ? 1 : status;
}

// An asset kept without some of its entries (each named in a warning) is listed
// among the successful ones, its own status "SUCCESS_WITH_WARNINGS" as the job's.
std::string write_response(const std::string &workOrderPath, const RunResults *results, BackupRunContext *ctx,
                           const ErrorAlert *alert, const std::list<AssetResultEntry> *entries)
{
    BackupFrontState &front = backup_front();
    try {
        const char *settings = find_bxrsettingsdir();
        std::string catalogue = std::string(settings != nullptr ? settings : ".") + "/fwdb.rec";
        const char *logs = find_bxrlogsdir();
        boost::shared_ptr<std::list<std::string>> logList(new std::list<std::string>());
        logList->push_back(std::string(logs != nullptr ? logs : ".") + "/" + front.logFileName);
        fwdbResponse response("Filesystem", "", logList, 0, catalogue, front.jobIdText);
        if (ctx != nullptr && results != nullptr) {
            const char *host = attrlist_getvalue(ctx->clientAttributes, "hostname");
            std::string hostName = host != nullptr ? host : front.localHost;
            const char *retention = attrlist_getvalue(ctx->clientAttributes, "retentionTime");
            for (const auto &entry : results->records) {
                const AssetResult &r = entry.second;
                ResponseStatistics s;
                s.backupLevel = r.level ? "incr" : "full";
                s.name = r.assetPath;
                s.transactionId = r.saveSetId;
                s.transactionOffset =
                    retention != nullptr && *retention != '\0'
                        ? sdec(strtoll(r.saveSetId.c_str(), nullptr, 10) + strtoll(retention, nullptr, 10))
                        : "0";
                s.clientName = hostName;
                s.sizeInBytes = dec(r.size);
                s.protectedBytes = dec(r.size);
                s.fileCount = dec(r.files);
                s.folderCount = dec(r.folders);
                s.excludedFilesCount = dec(r.excludedFiles);
                s.excludedFoldersCount = dec(r.excludedFolders);
                s.taskId = r.taskId;
                s.naturalId = r.naturalId;
                s.duration = dec(r.duration / 10000000);
                s.endTime = sdec(
                    fwdb_backup_end_time(strtoull(r.saveSetId.c_str(), nullptr, 10), (int64_t)time(nullptr)));
                s.startTime = sdec(r.startTime);
                s.dataTransferred = dec(r.transferred);
                s.preCompressedBytes = dec(r.preCompressed);
                s.postCompressedBytes = dec(r.postCompressed);
                s.dataSkipFilesCount = dec(r.dataSkipFiles);
                s.dataSkipFoldersCount = dec(r.dataSkipFolders);
                s.aclSkipFilesCount = dec(r.aclSkipFiles);
                s.aclSkipFoldersCount = dec(r.aclSkipFolders);
                s.totalSkipCount =
                    dec(r.dataSkipFiles + r.dataSkipFolders + r.aclSkipFiles + r.aclSkipFolders);
                s.alert = r.alert;
                s.status = status_text(r.status == savesetinfo::IN_PROGRESS ? 0 : r.status);
                // An asset kept without some of its entries says so, as the job does.
                if (s.status == "SUCCESS" && r.failedEntries > 0) s.status = "SUCCESS_WITH_WARNINGS";
                if (is_asset_cancelled(entry.first, r.taskId.c_str()) || r.status == savesetinfo::CANCELED)
                    s.subStatus = r.status == savesetinfo::CANCELED ? "CANCEL_COMPLETED" : "CANCEL_DENIED";
                s.files.push_back(hostName + "/" + r.saveSetId);
                if (r.recordFile.size() > 1) s.files.push_back(r.recordFile.substr(1));
                for (const std::string &c : r.containers)
                    s.files.push_back(c.size() > 1 ? c.substr(1) : c);
                response.statistics[r.saveSetId] = s;
                // What did not succeed is listed among the failed or cancelled sources.
                response.sources.push_back(SourceEntry{r.assetPath, r.taskId, r.naturalId, ""});
            }
        }
        response.readResponce("backups", "");
        int status = job_status(ctx != nullptr ? results : nullptr, entries);
        libcpp::JSONNode report = response.getResponse();
        return writeJobReport(workOrderPath, front.jobIdText, status, report, alert, &front.responseWarnings);
    } catch (const std::exception &e) {
        msg_print(0, 53000, MSG_DEST_STDERR, "Unable to write the response file '%s': %s.\n", STX_KIND_TEXT,
                  response_file_path(workOrderPath).c_str(), STX_KIND_TEXT, e.what());
        return "";
    }
}

// The block-based assets through the save core; their results go into
// results and the reserved identifiers of failed ones leave nothing behind.
// 0 when every one succeeded.
static int run_block_based_part(BackupRunContext &ctx, std::map<ustring, savesetinfo *> &records,
                                RunResults &results)
{
    if (records.empty()) return 0;
    std::vector<std::string> paths;
    for (auto &r : records)
        paths.push_back(r.second->assetname.c_str());
    int blockMode = 0;
    // The block save generates the checksums that the validation after the run checks.
    bbcapture::set_block_checksum_run(backup_front().manualMode ? std::string() : ctx.validationScript,
                                      std::vector<std::string>(ctx.argv, ctx.argv + ctx.argc));
    int code = run_block_based_backups(ctx, records, &blockMode, block_based_arguments(ctx, paths),
                                       ctx.level == LEVEL_INCREMENTAL ? 1 : 0, ctx.remotePathsAccepted);
    close_block_based_states(ctx, records, results);
    for (auto &r : records) {
        const AssetResult *found = nullptr;
        for (const auto &e : results.records)
            if (e.second.fileBased == 0 && e.second.assetPath == r.second->assetname.c_str())
                found = &e.second;
        if (found != nullptr && found->status == savesetinfo::FAILURE && !backup_front().manualMode)
            publish_front_progress(false, r.second->assetname.c_str(), "", r.second->taskid.c_str(),
                                   "FAILURE", &found->alert);
        // The save core names the backup by its own save time: a reservation under another
        // identifier holds no backup and goes, as does the one of a failed backup.
        bool kept =
            found != nullptr && found->status == savesetinfo::SUCCESS && found->saveSetId == r.first.c_str();
        r.second->status = kept ? savesetinfo::SUCCESS : savesetinfo::FAILURE;
    }
    remove_failed_asset_files(ctx, records);
    return code;
}

void add_slice_backups(BackupRunContext &ctx, savesetinfo &record, const std::string &ssid,
                       const std::list<std::pair<std::string, int64_t>> &slices)
{
    (void)ctx;
    try {
        std::vector<subasset_chunk> chunks;
        const std::string path = record.assetname.c_str();
        size_t i = 0;
        for (const auto &slice : slices) {
            subasset_chunk c;
            c.path = i == 0 ? path : path + "/_" + std::to_string(i);
            c.size = slice.second > 0 ? (uint64_t)slice.second : 0;
            c.text = slice.first;
            chunks.push_back(c);
            ++i;
        }
        std::sort(chunks.begin(), chunks.end(),
                  [](const subasset_chunk &a, const subasset_chunk &b) { return a.path < b.path; });
        // Without a run context: no filter is entered, the slices are the managing service's.
        build_sub_assets(chunks, record, ustring(ssid.c_str()), nullptr);
        // A slice is read from its crawl database, not from the asset's folders.
        for (auto &sub : record.subassets) {
            sub.second.crawldbname = sub.second.discovery;
            sub.second.changelistpath = sub.second.discovery;
        }
    } catch (const std::exception &) {
        msg_print(3, 52000, MSG_DEST_STDOUT,
                  "Exception occurred while adding the chunks to slice backup. Proceeding the backup without "
                  "chunks\n");
        record.subassets.clear();
        record.subassetcount = 0;
    }
}

static std::string nas_share_problem(const BackupWork &work, const std::string &path, bool during);

namespace
{

// The engine keeps one file index per asset, which takes one thread at a
// time: the sub-assets of a sliced asset share one stream, never write
// into the index from two parallel paths at once. Such an asset has an
// engine run of its own, on a copy of attrs with "maxstreams" 1 that the
// caller frees; null for any other run.
attrlist one_stream_attributes(const std::vector<const savesetinfo *> &records, attrlist attrs)
{
    if (records.size() != 1 || records.front()->subassetcount < 2) return nullptr;
    attrlist sliced = attrlist_dup(attrs);
    attrlist_set(&sliced, "maxstreams", "1");
    return sliced;
}

void make_asset_folders(BackupRunContext &ctx, const std::string &host,
                        const std::vector<const savesetinfo *> &records)
{
    for (const savesetinfo *record : records)
        make_save_set_folders(ctx, host, record->savesetid.c_str());
}

// The engine's context for host, its run options from attrs over the assets of records, and its logs.
void prepare_engine_client(client &c, const BackupFrontState &front, const std::string &host,
                           const std::vector<const savesetinfo *> &records, attrlist attrs)
{
    c.prepare_context(ustring(host.c_str()), nullptr, attrs);
    stringlist paths;
    for (const savesetinfo *record : records)
        paths.push_back(record->assetname);
    c.set_run_options(attrs, paths);
    // A disaster-recovery asset of system state only.
    c.flags.system_state_only = strcmp(attr_text(attrs, "DFA_SI_DR_SSRONLY"), "TRUE") == 0;
    c.open_logs(ustring(front.logFileName.c_str()), ustring(front.traceId.c_str()));
}

void log_front_warnings(BackupFrontState &front)
{
    // The options the command line's pass ignored count as the run's warnings, so that
    // its closing line does not read as a clean success; the terminal was told already.
    if (output *o = output::global())
        for (const std::string &w : front.optionWarnings)
            o->printlogonly(2, "%s", w.c_str());
    // A catalogue made again is the run's warning, as a damaged backup passed over is.
    if (output *o = output::global())
        for (const std::string &w : front.catalogueWarnings)
            o->print(2, "%s", w.c_str());
    if (output::global() != nullptr) front.catalogueWarnings.clear();
}

// The work's filters, and the NAS connection of a NAS run.
void hand_over_filters_and_nas(client &c, BackupWork &work)
{
    c.ctx->filters = work.filters;
    if (work.nas && work.nas->isNasLibEnabled()) {
        msg_print(3, 0, MSG_DEST_STDOUT,
                  "Successfully received supported NAS specific parameters from trellmnasagent.\n");
        c.ctx->nasconn = work.nas;
        // Files that could not be opened may be a mount that went away: checked again as the asset ends.
        // The managing service reads the cause in the answer's message, as the output gives it.
        c.ctx->sharelost = [&work, ctx = c.ctx](const ustring &asset) {
            std::string text = nas_share_problem(work, asset.c_str(), true);
            if (!text.empty())
                for (auto &entry : ctx->assets)
                    if (entry.second->assetname == asset && entry.second->alert.errorMessage[0] == '\0')
                        snprintf(entry.second->alert.errorMessage, sizeof entry.second->alert.errorMessage, "%s",
                                 text.c_str());
            return text;
        };
    }
}

void add_engine_assets(client &c, const std::vector<const savesetinfo *> &records)
{
    for (const savesetinfo *record : records) {
        savesetinfo *e = engine_record(*record, record->assetname.c_str());
        e->backuptime = save_time_text(strtoll(e->savesetid.c_str(), nullptr, 10)).c_str();
        e->starttime = (int64_t)time(nullptr);
        c.ctx->add_asset(e->savesetid, e);
    }
}

// A cancel during the engine run marks the engine's state of the asset. The engine's exit code.
int run_engine_cancellable(client &c)
{
    struct Attached {
        explicit Attached(std::map<ustring, savesetinfo *> *states) { attach_engine_assets(states); }
        ~Attached() { attach_engine_assets(nullptr); }
    };
    Attached attached(&c.ctx->assets);
    return c.runex();
}

// What the engine left per asset, before the client and its context go.
void settle_engine_outcomes(const BackupFrontState &front, std::map<ustring, savesetinfo *> &assets)
{
    for (auto &entry : assets) {
        savesetinfo *s = entry.second;
        if (s->status == savesetinfo::CANCELED) continue;
        // Only an asset whose metadata the engine committed succeeded; one
        // still in progress when the run ended is a failure, never a success.
        if (s->status == savesetinfo::IN_PROGRESS) s->status = savesetinfo::FAILURE;
        if (s->status == savesetinfo::FAILURE && !has_alert(s->alert))
            set_backup_error_alert(
                s->assetname.c_str(), front.localHost.c_str(), s->backuptime.c_str(),
                ("Unable to perform file-based backup " + std::string(s->savesetid.c_str())).c_str(),
                &s->alert);
        if (s->status == savesetinfo::FAILURE && !front.manualMode)
            publish_front_progress(false, s->assetname.c_str(), "", s->taskid.c_str(), "FAILURE", &s->alert);
    }
}

// The files of a failed backup removed (removeFailed), else the alerts filled for the main
// thread to remove them; the outcome into results.
void close_engine_assets(BackupRunContext &ctx, std::map<ustring, savesetinfo *> &assets, bool removeFailed,
                         RunResults &results)
{
    if (removeFailed) {
        remove_failed_asset_files(ctx, assets);
    } else {
        for (auto &entry : assets)
            if (entry.second->status != savesetinfo::SUCCESS)
                fill_error_alert_arguments(&entry.second->alert);
    }
    collect_engine_results(results, assets);
}

} // namespace

// One engine run for the assets of records with the client attributes attrs;
// their outcome goes into results. On the engine's own thread (alongside the
// block-based part) the folders were made before and the files of a failed
// backup are removed after the join, by the main thread, which alone uses
// the run context: removeFailed is then false. The engine's exit code.
static int engine_run(BackupRunContext &ctx, BackupWork &work,
                      const std::vector<const savesetinfo *> &records, attrlist attrs, RunResults &results,
                      bool removeFailed)
{
    BackupFrontState &front = backup_front();
    attrlist sliced = one_stream_attributes(records, attrs);
    struct Free {
        attrlist &list;
        ~Free() { attrlist_free(list); }
    } freeSliced{sliced};
    if (sliced != nullptr) attrs = sliced;
    const std::string host = attr_text(attrs, "hostname");
    if (removeFailed) make_asset_folders(ctx, host, records);
    // The engine's frame keeps the argument vector: it lives as long as the client.
    char name[] = "kelsave";
    char *args[] = {name, nullptr};
    std::unique_ptr<client> c(new client(1, args));
    c->startup(name, 0);
    prepare_engine_client(*c, front, host, records, attrs);
    log_front_warnings(front);
    hand_over_filters_and_nas(*c, work);
    add_engine_assets(*c, records);
    int code = run_engine_cancellable(*c);
    settle_engine_outcomes(front, c->ctx->assets);
    close_engine_assets(ctx, c->ctx->assets, removeFailed, results);
    return code;
}

int run_file_based_engine(BackupRunContext &ctx, BackupWork &work,
                          const std::vector<const savesetinfo *> &records, RunResults &results)
{
    return engine_run(ctx, work, records, ctx.clientAttributes, results, true);
}

// Whether the asset at path lies on a mount at or below the NAS share's
// mount point on this host (else unmounted names the point), by the mounted
// table: a bind or network mount of one file system shares its device number
// with the folder below it, so only the table tells.
static bool nas_share_mounted(const std::string &mountPoint, const std::string &path, std::string &unmounted,
                              std::string *mounted = nullptr)
{
    auto trimmed = [](std::string p) {
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        return p;
    };
    const std::string point = trimmed(mountPoint.empty() ? path : mountPoint);
    const std::string asset = trimmed(path);
    unmounted = point;
    auto within = [](const std::string &inner, const std::string &outer) {
        return inner == outer || outer == "/" ||
               (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                inner[outer.size()] == '/');
    };
    if (!within(asset, point)) return false;
    std::vector<file_system_info::mountentry> mounts;
    if (!file_system_info::readmounts(mounts)) return false;
    bool found = false;
    for (const file_system_info::mountentry &m : mounts) {
        const std::string where = trimmed(m.path.c_str());
        // The innermost mount over the asset is the one its files are read through.
        if (within(where, point) && within(asset, where)) {
            found = true;
            if (mounted != nullptr) *mounted = nas_mounted_export(m.type.c_str(), m.device.c_str());
        }
    }
    return found;
}

// What is wrong with the NAS share of the asset at path (empty: nothing, or
// not a NAS run): not mounted at the order's mount point, or the mount there
// is of another share than the export the order lists. during: asked as the
// run ends, after files were read through the mount.
static std::string nas_share_problem(const BackupWork &work, const std::string &path, bool during)
{
    if (!work.nas || !work.nas->isNasLibEnabled()) return "";
    std::string unmounted, mounted;
    if (!nas_share_mounted(work.nas->getArgs().mountPoint, path, unmounted, &mounted)) {
        // The listing goes over the share's protocol but the files are
        // read through its mount here: without it every file would be
        // skipped and the backup counted complete with nothing in it.
        if (during)
            return "The NAS share of asset '" + path + "' is no longer mounted at '" + unmounted +
                   "' on this host: it went during the backup, and the files that could not be read there "
                   "may be on the share still; the backup of '" +
                   path + "' is unsuccessful";
        return "The NAS share of asset '" + path + "' is not mounted at '" + unmounted +
               "' on this host, where its files are read: nothing of it is backed up";
    }
    // Nor when the mount there is of another share than the one listed.
    std::string listed = work.nas->getArgs().exportPath, held = mounted;
    while (listed.size() > 1 && listed.back() == '/')
        listed.pop_back();
    // An SMB share may be named without its leading slash.
    if (!listed.empty() && listed[0] != '/') listed = "/" + listed;
    // (An SMB share's name comes lower-cased: case never tells two shares apart here.)
    if (held.empty() || listed.empty() || strcasecmp(held.c_str(), listed.c_str()) == 0) return "";
    if (during)
        return "The NAS share mounted at '" + unmounted + "' for asset '" + path + "' is now '" + held +
               "', not the export '" + listed +
               "' the work order lists, as it was when the backup began; the backup of '" + path +
               "' is unsuccessful";
    return "The NAS share mounted at '" + unmounted + "' for asset '" + path + "' is '" + held +
           "', not the export '" + listed + "' the work order lists: nothing of it is backed up";
}

namespace
{

typedef std::map<ustring, savesetinfo *>::iterator record_it;

// The option records as engine runs: one for all that can share it, one of
// its own for each sliced or disaster-recovery asset.
std::vector<std::vector<record_it>> group_engine_runs(BackupWork &work)
{
    std::vector<std::vector<record_it>> runs;
    size_t shared = (size_t)-1;
    for (record_it r = work.optionRecords.begin(); r != work.optionRecords.end(); ++r) {
        if (r->second->subassetcount >= 2 || r->second->kind == 1) {
            runs.push_back({r});
            continue;
        }
        if (shared == (size_t)-1) {
            shared = runs.size();
            runs.emplace_back();
        }
        runs[shared].push_back(r);
    }
    return runs;
}

// The reserved identifier of an asset that does not start leaves nothing behind.
void remove_unstarted_asset_files(BackupRunContext &ctx, record_it r, bool removeFailed)
{
    if (!removeFailed) return;
    std::map<ustring, savesetinfo *> one = {{r->first, r->second}};
    remove_failed_asset_files(ctx, one);
}

// Stopped by a signal or a cancel before this asset began: nothing of it was written.
bool stop_cancelled_asset(BackupRunContext &ctx, record_it r, RunResults &results, bool removeFailed)
{
    if (!Quit && !is_asset_cancelled(r->first.c_str(), r->second->taskid.c_str())) return false;
    AssetResult stopped = record_result(r->first, r->second, savesetinfo::CANCELED);
    results.records[stopped.saveSetId] = stopped;
    r->second->status = savesetinfo::CANCELED;
    remove_unstarted_asset_files(ctx, r, removeFailed);
    return true;
}

// An asset whose NAS share is not where its files are read fails before it starts.
bool fail_asset_without_share(BackupRunContext &ctx, const BackupWork &work, record_it r, RunResults &results,
                              bool removeFailed)
{
    std::string text = nas_share_problem(work, r->second->assetname.c_str(), false);
    if (text.empty()) return false;
    msg_print(0, 53000, MSG_DEST_STDERR, "%s.\n", STX_KIND_TEXT, text.c_str());
    AssetResult failed = record_result(r->first, r->second, savesetinfo::FAILURE);
    set_backup_error_alert(failed.assetPath.c_str(), backup_front().localHost.c_str(),
                           save_time_text(strtoll(failed.saveSetId.c_str(), nullptr, 10)).c_str(),
                           text.c_str(), &failed.alert);
    if (!backup_front().manualMode)
        publish_front_progress(false, failed.assetPath.c_str(), "", failed.taskId.c_str(), "FAILURE",
                               &failed.alert);
    results.records[failed.saveSetId] = failed;
    r->second->status = savesetinfo::FAILURE;
    remove_unstarted_asset_files(ctx, r, removeFailed);
    return true;
}

// The assets of run that start; a failed one sets result to EXIT_MISC when it is still 0.
std::vector<record_it> assets_to_start(BackupRunContext &ctx, const BackupWork &work,
                                       const std::vector<record_it> &run, RunResults &results,
                                       bool removeFailed, int &result)
{
    std::vector<record_it> started;
    for (record_it r : run) {
        if (stop_cancelled_asset(ctx, r, results, removeFailed)) continue;
        if (fail_asset_without_share(ctx, work, r, results, removeFailed)) {
            if (result == 0) result = EXIT_MISC;
            continue;
        }
        started.push_back(r);
    }
    return started;
}

// One engine run for the started assets; the engine's exit code.
int run_started_assets(BackupRunContext &ctx, BackupWork &work, const std::vector<record_it> &started,
                       attrlist attrs, RunResults &results, bool removeFailed)
{
    std::vector<const savesetinfo *> records;
    for (record_it r : started)
        records.push_back(r->second);
    int code = engine_run(ctx, work, records, attrs, results, removeFailed);
    reroute_quit_signals();
    return code;
}

// An engine run whose every asset was cancelled, or that ended as a cancelled run
// because one of them was, stopped as such: the run stage and the cancel event are
// the process's, and the next run starts uncancelled.
void reset_cancel_after_run(const std::vector<record_it> &started)
{
    bool allCancelled = true;
    for (record_it r : started)
        if (!is_asset_cancelled(r->first.c_str(), r->second->taskid.c_str())) allCancelled = false;
    if (!Quit && (allCancelled || RunStage::iswrapupexit())) {
        RunStage::reset();
        uapp::cancelevent().reset();
    }
}

// The front's records follow the engine's at once, so that a failure
// later in the run removes only what failed, never a finished backup.
void follow_engine_statuses(const std::vector<record_it> &started, const RunResults &results)
{
    for (record_it r : started) {
        auto found = results.records.find(r->first.c_str());
        r->second->status = found != results.records.end() ? found->second.status : savesetinfo::FAILURE;
    }
}

// A share none of whose listed files was found where they are read:
// the mount there is likely of another share than the export listed.
void report_share_without_listed_files(const BackupWork &work, const std::vector<record_it> &started,
                                       const RunResults &results)
{
    if (!work.nas || !work.nas->isNasLibEnabled()) return;
    for (record_it r : started) {
        auto found = results.records.find(r->first.c_str());
        if (found == results.records.end()) continue;
        const AssetResult &a = found->second;
        if (a.status != savesetinfo::FAILURE || a.level != 0 || a.dataSkipFiles == 0 || a.keptFiles != 0)
            continue;
        const std::string &point = work.nas->getArgs().mountPoint;
        std::string text = "None of the files that the export '" + work.nas->getArgs().exportPath +
                           "' lists for asset '" + a.assetPath + "' was found at '" +
                           (point.empty() ? a.assetPath : point) +
                           "', where they are read: is another share mounted there?";
        msg_print(0, 53000, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, text.c_str());
    }
}

} // namespace

// The file-based assets of the run in one engine run, which works on up to
// "maxstreams" of them at once; a sliced or a disaster-recovery asset has an
// engine run of its own. A cancel of one asset stops that asset's path
// alone: it ends cancelled and nothing of it is kept. A cancel of the whole
// job or a signal stops the assets not yet committed; those committed stay.
// One asset's failure here cannot touch another's backup. attrs is the
// client attribute list the engine reads; with removeFailed false nothing
// of the run context is used (see engine_run). The first non-zero exit code
// of the engine, or 0.
static int run_file_based_assets(BackupRunContext &ctx, BackupWork &work, attrlist attrs, RunResults &results,
                                 bool removeFailed)
{
    int result = 0;
    for (const std::vector<record_it> &run : group_engine_runs(work)) {
        std::vector<record_it> started = assets_to_start(ctx, work, run, results, removeFailed, result);
        if (started.empty()) continue;
        int code = run_started_assets(ctx, work, started, attrs, results, removeFailed);
        if (code != 0 && result == 0) result = code;
        // The engine took a signal meant for the whole process: no later asset starts.
        if (code == EXIT_SIGINT || code == EXIT_SIGTERM) Quit = 1;
        reset_cancel_after_run(started);
        follow_engine_statuses(started, results);
        report_share_without_listed_files(work, started, results);
    }
    return result;
}

namespace
{

// The file-based engine of a session that keeps both technologies, on a
// thread of its own while the block-based part runs on the main thread. The
// thread reads its own copy of the client attributes (the block-based part
// changes the run's list) and writes into results of its own, which the main
// thread takes over after the join; the save-set folders of its assets are
// made before it starts. Joined at the latest when it goes out of scope.
class EngineThread
{
  public:
    EngineThread(BackupRunContext &ctx, BackupWork &work) : ctx(ctx), work(work)
    {
        const std::string host = attr_text(ctx.clientAttributes, "hostname");
        for (auto &r : work.optionRecords)
            make_save_set_folders(ctx, host, r.second->savesetid.c_str());
        attrs = attrlist_dup(ctx.clientAttributes);
        thread = kp_thread_new(&EngineThread::body, this);
        if (thread == nullptr || kp_thread_start(thread) != 0) {
            if (thread != nullptr) kp_thread_destroy(thread);
            thread = nullptr;
            attrlist_free(attrs);
            throw SaveException("Unable to start the thread of the file-based backups.");
        }
    }
    ~EngineThread() { join(); }
    EngineThread(const EngineThread &) = delete;
    EngineThread &operator=(const EngineThread &) = delete;

    // Waits for the engine's part; its results and exit code are then ready.
    void join()
    {
        if (thread == nullptr) return;
        kp_thread_join(thread, nullptr);
        kp_thread_destroy(thread);
        thread = nullptr;
        attrlist_free(attrs);
    }

    RunResults results;
    int code = 0;
    std::string error; // the text of an exception that ended the engine's part

  private:
    static uint64_t body(void *arg)
    {
        EngineThread *self = static_cast<EngineThread *>(arg);
        try {
            self->code = run_file_based_assets(self->ctx, self->work, self->attrs, self->results, false);
        } catch (const std::exception &e) {
            self->error = e.what();
            self->code = 1;
        } catch (...) { // the failure is carried: error and code
            self->error = "Unknown error of the file-based backups.";
            self->code = 1;
        }
        return 0;
    }

    BackupRunContext &ctx;
    BackupWork &work;
    attrlist attrs = nullptr;
    kp_thread *thread = nullptr;
};

// The technology each asset is backed up with, as the selection settled it.
struct AssetSelection {
    std::map<int, std::list<std::string>> technologies;
    std::list<std::string> invalid;
    bool clustered = false;
};

// The records that leave the engine's list, owned until the run ends: the
// assets not run (invalid, or of no technology) and the block-based ones.
struct DividedRecords {
    std::map<ustring, savesetinfo *> notRun, block;
    DividedRecords() = default;
    DividedRecords(const DividedRecords &) = delete;
    DividedRecords &operator=(const DividedRecords &) = delete;
    ~DividedRecords()
    {
        for (auto &r : block)
            delete r.second;
        for (auto &r : notRun)
            delete r.second;
    }
};

// The cancel handler is gone before the run's handles are.
struct CloseReader {
    ~CloseReader() { close_agent_bus_for_run(); }
};

// The run's identity and client attributes. The credentials are checked
// before anything is reserved on the data target.
void start_run(BackupRunContext &ctx)
{
    setidentity("kelsave", nullptr);
    // Quit is kept: a stop that came before the run began stops it.
    setup_client_attributes(ctx);
    export_encryption_environment(ctx);
    verify_data_target(ctx);
}

// Operands of which none exists are refused by the selection before the
// catalogue and the save-set ids are made on the data target.
void refuse_operands_of_which_none_exists(BackupRunContext &ctx, BackupWork &work,
                                          const BackupFrontState &front)
{
    if (front.assets.empty() ||
        !std::none_of(front.assets.begin(), front.assets.end(),
                      [](const std::string &p) { return kp_access(p.c_str(), F_OK) == 0; }))
        return;
    std::vector<std::string> missing;
    for (const std::string &path : front.assets)
        missing.push_back(normalize_asset_path(path));
    std::map<ustring, savesetinfo *> none;
    std::map<int, std::list<std::string>> technologies;
    std::list<std::string> invalid;
    bool clustered = false;
    TechSelectorHost host;
    host.savePathAlert = [](const std::string &) -> ErrorAlert * { return nullptr; };
    TechSelector selector(missing, none, work.filters, ctx.forcedTechnology, host);
    try {
        selector.select(technologies, invalid, clustered);
    } catch (const errfailure &x) {
        const char *text = x.info()->text;
        throw SaveException(text != nullptr ? text : "The assets cannot be validated.");
    }
}

// The catalogue of the data target, made or opened; a failure leaves the
// general error file when none is there yet.
void open_data_target_catalogue(BackupRunContext &ctx)
{
    std::string error;
    init_data_target_catalog(error, ctx);
    if (error.empty()) return;
    // The line that prints it ends the sentence itself.
    while (!error.empty() && (error.back() == '.' || error.back() == '\n' || error.back() == ' '))
        error.pop_back();
    std::string text = "SQLite database initialization failed: " + error;
    if (access(general_error_file().c_str(), F_OK) != 0) {
        ErrorAlert alert{};
        set_error_alert_code("ABF0028", &alert);
        fill_error_alert_arguments(&alert);
        set_error_alert_argument("errString", text.c_str(), &alert);
        write_error_alert_file(&alert, find_bxrtmpdir());
    }
    throw SaveException(text);
}

// The assets of the run: the work order's, or the operands' paths sorted,
// each once.
std::vector<std::string> asset_names(BackupRunContext &ctx, BackupWork &work, const BackupFrontState &front,
                                     bool haveOrder)
{
    std::vector<std::string> names;
    if (haveOrder) {
        read_backup_options(ctx, work);
        names = work.assetNames;
    } else {
        for (const std::string &path : front.assets)
            names.push_back(normalize_asset_path(path));
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    return names;
}

// The run's options in the client attributes the engine reads.
void set_engine_options(BackupRunContext &ctx)
{
    attrlist *a = &ctx.clientAttributes;
    attrlist_set(a, "CONTINUE_ON_ACCESS_DENIED", ctx.continueOnAccessDenied ? "TRUE" : "FALSE");
    attrlist_set(a, "CONTINUE_ON_ACLS_ACCESS_DENIED", ctx.continueOnAclsDenied ? "TRUE" : "FALSE");
    attrlist_set(a, "PERSITS_SKIP_ITEMS_FLAG", ctx.persistSkipItems ? "TRUE" : "FALSE");
    attrlist_set(a, "RETAIN_METAREC_FLAG", ctx.retainMetarec ? "TRUE" : "FALSE");
    attrlist_set(a, "CONTINUE_ON_FILENAME_LIMIT_EXCEED_STR",
                 std::to_string(ctx.continueOnFileNameLenLimit).c_str());
    attrlist_set(a, "MAXPREFETCHERS", std::to_string(ctx.prefetchers).c_str());
    attrlist_set(a, "MAXPREFETCHERMB", std::to_string(ctx.prefetchMb).c_str());
    attrlist_set(a, "MAXPREFETCHFILESIZEKB", std::to_string(ctx.prefetchFileSizeKb).c_str());
    if (ctx.encryptionOverWire) {
        std::string level = ctx.encryptionLevel.empty() ? "HIGH" : ctx.encryptionLevel;
        attrlist_set(a, "ENCRYPT_USING_DEFAULT_VALUES", "FALSE");
        attrlist_set(a, "ENCRYPTION_STRENGTH", level.c_str());
        msg_print(0, 0, MSG_DEST_STDOUT, "Encryption over wire is enabled with encryption strength '%s'.\n",
                  STX_KIND_TEXT, level.c_str());
        export_encryption_environment(ctx);
    }
}

// The job's identifier, the retention and the backup level in the client attributes.
void set_job_attributes(BackupRunContext &ctx, const BackupFrontState &front)
{
    attrlist *a = &ctx.clientAttributes;
    if (!front.jobIdText.empty()) attrlist_set(a, "JOB_ID", front.jobIdText.c_str());
    const char *retention = attrlist_getvalue(*a, "retentionTime");
    if (retention == nullptr || *retention == '\0') attrlist_set(a, "retentionTime", "3888000");
    if (ctx.level == LEVEL_INCREMENTAL || ctx.level == 0)
        msg_print(198832, 0, MSG_DEST_STDOUT, "Setting the backup level to '%s'.\n", STX_KIND_TEXT,
                  ctx.level == LEVEL_INCREMENTAL ? "incr" : "full");
    attrlist_set(a, "BackupLevel", std::to_string(ctx.level).c_str());
}

// A self-service run: each asset gets a generated identifier, as the work
// order's entries do. Identifiers given on the command line are kept.
void make_self_service_task_ids(BackupWork &work, BackupFrontState &front,
                                const std::vector<std::string> &names)
{
    if (!work.filters.taskIds.empty()) return;
    int64_t now = (int64_t)time(nullptr);
    for (size_t i = 0; i < names.size(); ++i)
        work.filters.taskIds[names[i]] =
            libappcommon::makeUuidText(std::to_string((long long)(now + (int64_t)i)) + front.localHost);
    front.selfService = !front.manualMode;
}

// Without a work order the option records are made here, one per asset:
// its save-set id reserved, its natural id, disaster recovery, the previous
// backup an incremental counts on, and its estimated size.
void make_option_records(BackupRunContext &ctx, BackupWork &work, const BackupFrontState &front,
                         const std::vector<std::string> &names)
{
    attrlist *a = &ctx.clientAttributes;
    for (const std::string &name : names) {
        msg_print(0, 0, MSG_DEST_STDOUT, "Generating a unique save set ID for asset '%s'.\n", STX_KIND_TEXT,
                  name.c_str());
        std::string ssid;
        generate_unique_ssid(ctx, ssid, name);
        std::unique_ptr<savesetinfo> r(new savesetinfo(ustring(name.c_str())));
        r->savesetid = ssid.c_str();
        auto task = work.filters.taskIds.find(name);
        r->taskid = task != work.filters.taskIds.end() ? task->second.c_str() : "";
        char natural[1024] = {0};
        if (get_naturalId_info(attr_text(*a, "hostname"), name.c_str(), natural) == 0) r->naturalid = natural;
        r->sessionid = front.jobIdText.c_str();
        r->level = ctx.level;
        prepare_disaster_recovery(a, *r, name);
        if (ctx.level == LEVEL_INCREMENTAL) {
            std::string previous, checked;
            int version = -1;
            find_last_ssid(previous, name, r->naturalid.c_str(), version, ctx.clientAttributes, &checked);
            if (!previous.empty()) r->prevbackupid = previous.c_str();
            // The engine takes this look-up's damage check of that metadata file.
            if (!previous.empty()) r->prevcheckedrec = checked.c_str();
            // Catalogues of schema 3 and below keep no generations.
            if (!previous.empty() && version > 3) look_up_generation(ctx.clientAttributes, *r);
        }
        estimate_backup_size(ctx, *r, name);
        work.optionRecords[ustring(ssid.c_str())] = r.release();
    }
}

// From here on the managing service can cancel the job or its assets.
void begin_cancellable_run(const BackupWork &work, const BackupFrontState &front)
{
    std::vector<std::pair<std::string, std::string>> assets;
    for (auto &r : work.optionRecords)
        assets.emplace_back(r.second->assetname.c_str(), r.second->taskid.c_str());
    begin_run_cancel(assets);
    if (!front.manualMode) open_agent_bus_for_run(work.agentBusText);
}

// The technology of each asset. When the selection fails, its invalid
// assets fail with their alert and the run ends with the selection's text.
AssetSelection select_technologies(BackupRunContext &ctx, BackupWork &work, BackupFrontState &front,
                                   const std::vector<std::string> &names)
{
    AssetSelection sel;
    TechSelectorHost host;
    host.savePathAlert = [](const std::string &) -> ErrorAlert * { return nullptr; };
    TechSelector selector(names, work.optionRecords, work.filters, ctx.forcedTechnology, host);
    bool failed = false;
    std::string text;
    try {
        selector.select(sel.technologies, sel.invalid, sel.clustered);
    } catch (const errfailure &x) {
        failed = true;
        text = x.info()->text != nullptr ? x.info()->text : "The assets cannot be validated.";
    }
    if (!selector.fallback_reason().empty()) front.responseWarnings.push_back(selector.fallback_reason());
    if (!failed) return sel;
    for (auto &r : work.optionRecords)
        if (std::find(sel.invalid.begin(), sel.invalid.end(), r.second->assetname.c_str()) !=
            sel.invalid.end()) {
            if (!has_alert(r.second->alert))
                snprintf(r.second->alert.errorMessage, sizeof r.second->alert.errorMessage, "%s",
                         INVALID_ASSET_TEXT);
            r.second->status = savesetinfo::FAILURE13;
        }
    throw SaveException(text);
}

// A forced technology takes every asset that is not invalid.
void apply_forced_technology(const BackupRunContext &ctx, const std::vector<std::string> &names,
                             AssetSelection &sel)
{
    if (attrlist_getvalue(ctx.clientAttributes, "DFA_SI_TECHNOLOGY") == nullptr) return;
    std::list<std::string> kept;
    for (const std::string &n : names)
        if (std::find(sel.invalid.begin(), sel.invalid.end(), n) == sel.invalid.end()) kept.push_back(n);
    sel.technologies.clear();
    if (!kept.empty()) sel.technologies[ctx.forcedTechnology] = kept;
}

// A file-based asset is a folder. A symbolic link named as one would be
// saved as the link alone and its folder left unprotected; a single file
// (or any other entry that is not a folder) would be reported backed up
// while no restore can bring it back as an asset. Both are refused instead.
void refuse_unfoldered_file_assets(BackupWork &work, AssetSelection &sel)
{
    std::list<std::string> &files = sel.technologies[TECHNOLOGY_FILE];
    for (auto it = files.begin(); it != files.end();) {
        struct stat st;
        if (lstat(it->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
            ++it;
            continue;
        }
        const bool link = S_ISLNK(st.st_mode);
        // A FIFO's open would wait for a writer: such a kind is named as lstat gives it.
        const char *kind = S_ISFIFO(st.st_mode)  ? "a FIFO"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                           : S_ISCHR(st.st_mode)  ? "a character device"
                           : S_ISBLK(st.st_mode)  ? "a block device"
                                                  : nullptr;
        if (link)
            msg_print(0, 55000, MSG_DEST_STDERR,
                      "The asset '%s' is a symbolic link; back up the folder it points to instead.\n",
                      STX_KIND_PATH, it->c_str());
        else if (kind != nullptr)
            msg_print(0, 55000, MSG_DEST_STDERR, "The asset '%s' is %s: it cannot be backed up.\n", STX_KIND_PATH,
                      it->c_str(), STX_KIND_TEXT, kind);
        else
            msg_print(0, 55000, MSG_DEST_STDERR,
                      "The asset '%s' is not a folder; back up the folder that holds it instead.\n",
                      STX_KIND_PATH, it->c_str());
        for (auto &r : work.optionRecords)
            if (r.second->assetname == it->c_str() && !has_alert(r.second->alert)) {
                set_error_alert_code("ABF0004", &r.second->alert);
                if (link)
                    snprintf(r.second->alert.errorMessage, sizeof r.second->alert.errorMessage,
                             "The asset '%s' is a symbolic link; back up the folder it points to instead.",
                             it->c_str());
                else if (kind != nullptr)
                    snprintf(r.second->alert.errorMessage, sizeof r.second->alert.errorMessage,
                             "The asset '%s' is %s: it cannot be backed up.", it->c_str(), kind);
                else
                    snprintf(r.second->alert.errorMessage, sizeof r.second->alert.errorMessage,
                             "The asset '%s' is not a folder; back up the folder that holds it instead.",
                             it->c_str());
                set_error_alert_argument("assetName", it->c_str(), &r.second->alert);
            }
        sel.invalid.push_back(*it);
        it = files.erase(it);
    }
    if (files.empty()) sel.technologies.erase(TECHNOLOGY_FILE);
}

// A selection with no asset left, or -c for a file-based backup, ends the run.
void refuse_unusable_selection(const BackupRunContext &ctx, const AssetSelection &sel)
{
    if (sel.technologies.empty())
        throw SaveException("No assets are available for backup. Check for valid assets.");
    // -c names the client of the save core's backups; the file-based engine keeps and catalogues
    // its backups under the tag or this host's name, so the name would be dropped in silence.
    if (!ctx.clientName.empty() && sel.technologies.count(TECHNOLOGY_FILE) != 0)
        throw SaveException("The option -c is not taken by a file-based backup: it is kept and catalogued "
                            "under this host's name, or under the name given with -a DFA_SI_ZQTAG=<name>");
}

// The client the backups are kept under: a clustered file system is backed
// up under the cluster's name, whichever node runs it; else the host's.
void name_the_client(BackupRunContext &ctx, bool clustered)
{
    if (clustered) {
        std::shared_ptr<libappcommon::linux_cluster> cluster = libappcommon::get_linux_cluster_name();
        if (cluster && !cluster->name.empty()) {
            std::string name = cluster->name;
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char ch) { return (char)tolower(ch); });
            ctx.hostName = name;
            attrlist_set(&ctx.clientAttributes, "hostname", name.c_str());
        }
    }
    if (ctx.clientName.empty()) ctx.clientName = attr_text(ctx.clientAttributes, "hostname");
}

// Invalid assets get a failed result of their own; the block-based ones
// leave the file-based list for the save core's road. What stays in the
// work's records is the engine's.
void divide_records(BackupWork &work, const BackupFrontState &front, AssetSelection &sel,
                    DividedRecords &divided)
{
    std::set<std::string> fileBased, blockBased;
    for (const std::string &p : sel.technologies[TECHNOLOGY_FILE])
        fileBased.insert(p);
    for (const std::string &p : sel.technologies[TECHNOLOGY_BLOCK])
        blockBased.insert(p);
    for (auto it = work.optionRecords.begin(); it != work.optionRecords.end();) {
        savesetinfo *r = it->second;
        if (fileBased.count(r->assetname.c_str()) != 0) {
            ++it;
            continue;
        }
        bool isInvalid =
            std::find(sel.invalid.begin(), sel.invalid.end(), r->assetname.c_str()) != sel.invalid.end();
        if (!isInvalid && blockBased.count(r->assetname.c_str()) != 0) {
            divided.block[it->first] = r;
            it = work.optionRecords.erase(it);
            continue;
        }
        r->status = savesetinfo::FAILURE13;
        if (!has_alert(r->alert)) {
            set_error_alert_code("ABF0004", &r->alert);
            snprintf(r->alert.errorMessage, sizeof r->alert.errorMessage, "%s", INVALID_ASSET_TEXT);
            set_error_alert_argument("assetName", r->assetname.c_str(), &r->alert);
        }
        if (!front.manualMode)
            publish_front_progress(false, r->assetname.c_str(), "", r->taskid.c_str(), "FAILURE", &r->alert);
        divided.notRun[it->first] = r;
        it = work.optionRecords.erase(it);
    }
}

// The file-based records of the work order: disaster recovery and, in an
// incremental, the generation the engine counts on from.
void prepare_work_order_records(BackupRunContext &ctx, BackupWork &work)
{
    for (auto &r : work.optionRecords) {
        prepare_disaster_recovery(&ctx.clientAttributes, *r.second, r.second->assetname.c_str());
        if (ctx.level == LEVEL_INCREMENTAL && !r.second->prevbackupid.empty())
            look_up_generation(ctx.clientAttributes, *r.second);
    }
}

// A session that keeps both technologies runs the engine on a thread of its
// own while the save core works here; its exit code is the block-based
// part's, the file-based part shows in the assets' statuses.
int run_both_parts_together(BackupRunContext &ctx, BackupWork &work,
                            std::map<ustring, savesetinfo *> &blockRecords, RunResults &results)
{
    BackupFrontState &front = backup_front();
    EngineThread engine(ctx, work);
    int blockResult = 1;
    try {
        blockResult = run_block_based_part(ctx, blockRecords, results);
    } catch (...) { // the engine is joined and failed assets' files removed before any throw goes on
        engine.join();
        remove_failed_asset_files(ctx, work.optionRecords);
        throw;
    }
    engine.join();
    for (auto &r : engine.results.records)
        results.records[r.first] = r.second;
    if (!engine.error.empty())
        print_save_command_error(engine.error.c_str());
    // An asset the engine's part never reached or gave no result is a failure, never a success.
    for (auto &r : work.optionRecords)
        if (engine.results.records.count(r.first.c_str()) == 0) {
            r.second->status = savesetinfo::FAILURE;
            AssetResult failed = record_result(r.first, r.second, savesetinfo::FAILURE);
            set_backup_error_alert(failed.assetPath.c_str(), front.localHost.c_str(),
                                   save_time_text(strtoll(failed.saveSetId.c_str(), nullptr, 10)).c_str(),
                                   ("Unable to perform file-based backup " + failed.saveSetId).c_str(),
                                   &failed.alert);
            results.records[failed.saveSetId] = failed;
        }
    remove_failed_asset_files(ctx, work.optionRecords);
    return blockResult;
}

// The block-based part, then the file-based one; the first non-zero exit code.
int run_parts_in_turn(BackupRunContext &ctx, BackupWork &work, std::map<ustring, savesetinfo *> &blockRecords,
                      RunResults &results)
{
    BackupFrontState &front = backup_front();
    int blockResult = run_block_based_part(ctx, blockRecords, results);
    int result = run_file_based_assets(ctx, work, ctx.clientAttributes, results, true);
    if (blockResult != 0 && result == 0) result = blockResult;
    // With no file-based asset the engine never ran to count them.
    for (const std::string &w : front.catalogueWarnings)
        msg_print(0, 2, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, w.c_str());
    front.catalogueWarnings.clear();
    return result;
}

// The engine's part and the save core's, as the session keeps one technology or both.
int run_engines(BackupRunContext &ctx, BackupWork &work, std::map<ustring, savesetinfo *> &blockRecords,
                RunResults &results)
{
    const bool mixed = !work.optionRecords.empty() && !blockRecords.empty();
    attrlist_set(&ctx.clientAttributes, "dynamic", mixed ? "TRUE" : "FALSE");
    attrlist_set(&ctx.clientAttributes, "lib_zqinstance", "0");
    if (mixed) return run_both_parts_together(ctx, work, blockRecords, results);
    return run_parts_in_turn(ctx, work, blockRecords, results);
}

// The validation script the settings name checks the block-based backups of
// a run the managing service starts.
void validate_block_based_part(const BackupRunContext &ctx, const BackupFrontState &front,
                               const std::map<ustring, savesetinfo *> &blockRecords, RunResults &results)
{
    if (front.manualMode || blockRecords.empty() || ctx.validationScript.empty()) return;
    validate_block_based_backups(results, ctx.validationScript,
                                 std::vector<std::string>(ctx.argv, ctx.argv + ctx.argc),
                                 ctx.clientName.empty() ? front.localHost : ctx.clientName);
}

// A run of which an asset did not succeed fails, when no exit code said so already.
int count_failed_assets(const RunResults &results, int result)
{
    for (auto &r : results.records)
        if (r.second.status != savesetinfo::SUCCESS && result == 0) result = 1;
    return result;
}

// A run whose backups were all committed, and whether it said so of a stop.
bool committed_all = false;
bool told_finished = false;

// A stop (a quit signal or the job's cancel) that came once every backup of
// the run was committed undid none of them: the run says it finished.
void tell_stop_after_commit(const RunResults &results, int result)
{
    committed_all = result == 0 && !results.records.empty();
    tell_finished_despite_stop();
}

// Block-based backups bring the catalogues into step also in a run by hand (-H).
void synchronise_catalogues(BackupRunContext &ctx, const BackupWork &work, const BackupFrontState &front,
                            const std::map<ustring, savesetinfo *> &blockRecords)
{
    if ((front.manualMode || work.optionRecords.empty()) && blockRecords.empty()) return;
    const char *catalogue = attrlist_getvalue(ctx.clientAttributes, "DFA_SI_CATALOG");
    if (catalogue != nullptr)
        msg_print(200699, 50000, MSG_DEST_STDOUT,
                  "Catalog metadata synchronization will not be performed.\n");
    else
        sync_catalogs(ctx);
}

// The end of a run the managing service starts: the summary in the log, the
// final status on the agent bus and the log details.
void report_run_end(RunResults &results, const std::list<std::string> &invalid)
{
    print_summary(results, invalid);
    publish_final_status(results, backup_front().jobIdText);
    announce_log_details(false);
}

// -LL: the save time of each asset backed up, as the save core reports its own.
void print_save_times(const BackupRunContext &ctx, const RunResults &results)
{
    if (!ctx.saveOptions.show_savetime) return;
    for (const auto &r : results.records)
        if (r.second.status == savesetinfo::SUCCESS) {
            msg_print(0, 50000, MSG_DEST_STDOUT, "%s: completed savetime=%s\n", STX_KIND_PATH,
                      r.second.assetPath.c_str(), STX_KIND_TEXT, r.second.saveSetId.c_str());
            // Asked for by -LL: a person at a terminal sees it too.
            msg_brief_print("%s: completed savetime=%s", r.second.assetPath.c_str(),
                            r.second.saveSetId.c_str());
        }
}

// A standard exception that ended the run: the error line, the general error
// file, a "FAILURE" publication per asset, the reserved identifiers of assets
// that did not succeed removed, and the response file.
void report_run_failure(BackupRunContext &ctx, BackupWork &work, const std::exception &e, bool haveResults,
                        bool haveOrder)
{
    print_save_command_error(e.what());
    ErrorAlert alert{};
    if (access(general_error_file().c_str(), F_OK) != 0) {
        set_error_alert_code(e.what(), &alert);
        fill_error_alert_arguments(&alert);
        write_error_alert_file(&alert, find_bxrtmpdir());
    } else {
        snprintf(alert.errorMessage, sizeof alert.errorMessage, "%s", e.what());
    }
    publish_failure_of_every_asset(work, &alert);
    if (haveResults) remove_failed_asset_files(ctx, work.optionRecords);
    if (haveOrder) {
        write_response(backup_front().workOrderPath, nullptr, nullptr, &alert, &work.assetResults);
    }
}

} // namespace

void tell_finished_despite_stop()
{
    if (!Quit || !committed_all || told_finished) return;
    told_finished = true;
    const char *text =
        "The run was asked to stop once its backups were complete: it finished, and they are kept.";
    msg_print(0, 50000, MSG_DEST_STDOUT, "%s\n", STX_KIND_TEXT, text);
    msg_brief_print("%s", text);
}

int run_backup(BackupRunContext &ctx, BackupWork &work)
{
    // The engine records its backups and codes its alerts through this program's routines.
    register_engine_agent_hooks();
    BackupFrontState &front = backup_front();
    const bool haveOrder = !front.workOrderPath.empty();
    RunResults results;
    bool haveResults = false;
    CloseReader closeReader;
    try {
        start_run(ctx);
        if (!haveOrder) refuse_operands_of_which_none_exists(ctx, work, front);
        open_data_target_catalogue(ctx);
        std::vector<std::string> names = asset_names(ctx, work, front, haveOrder);
        set_engine_options(ctx);
        if (names.empty()) throw SaveException("Found no assets for backup.");
        results.assetCount = names.size();
        haveResults = true;
        set_job_attributes(ctx, front);
        if (!haveOrder) {
            make_self_service_task_ids(work, front, names);
            make_option_records(ctx, work, front, names);
        }
        begin_cancellable_run(work, front);

        AssetSelection sel = select_technologies(ctx, work, front, names);
        apply_forced_technology(ctx, names, sel);
        refuse_unfoldered_file_assets(work, sel);
        refuse_unusable_selection(ctx, sel);
        name_the_client(ctx, sel.clustered);
        DividedRecords divided;
        divide_records(work, front, sel, divided);
        collect_engine_results(results, divided.notRun);
        if (work.optionRecords.empty() && divided.block.empty())
            throw SaveException("Found invalid assets. Check for valid assets.");
        if (haveOrder) prepare_work_order_records(ctx, work);
        if (!front.manualMode) announce_log_details(true);

        int result = run_engines(ctx, work, divided.block, results);
        validate_block_based_part(ctx, front, divided.block, results);
        result = count_failed_assets(results, result);
        synchronise_catalogues(ctx, work, front, divided.block);
        if (haveOrder) write_response(front.workOrderPath, &results, &ctx, nullptr, &work.assetResults);
        if (!front.manualMode) report_run_end(results, sel.invalid);
        print_save_times(ctx, results);
        keep_newest_records(results);
        tell_stop_after_commit(results, result);
        return finish_run(result);
    } catch (const std::exception &e) {
        report_run_failure(ctx, work, e, haveResults, haveOrder);
        return finish_run(1);
    }
}
