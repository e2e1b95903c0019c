// The work order of a kelsave run: the request file and the work-order file,
// the progress handle and the announcement of the run, and the engine's
// record of every asset entry.
#include "agent/backuprun/WorkOrder.h"

#include "agent/backup/catalogue/NaturalIdInfo.h"
#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/JsonCursors.h"
#include "agent/backuprun/RunDriver.h"
#include "agentbase/agentbus/progress.h"
#include "agentbase/appcommon/Identifiers.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "quillet/base/errfailure.h"

#include <cmath>
#include <stdexcept>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace
{

constexpr int LEVEL_INCREMENTAL = 10;

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The settings file's value of key replaces value when it is there.
bool settings_has(const BackupRunContext &ctx, const char *key)
{
    return ctx.settings.find(key) != ctx.settings.end();
}

// An entry's prefetch text wins unless the settings file names the value.
int prefetch_value(const BackupRunContext &ctx, const char *key, const std::string &entry, int fallback)
{
    if (entry.empty() || settings_has(ctx, key)) return fallback;
    try {
        return workorder::text_number(entry);
    } catch (...) { // a value that is no number gives the fallback
        return fallback;
    }
}

void announce_run(BackupWork &work)
{
    BackupFrontState &front = backup_front();
    if (work.central) {
        for (size_t i = 0; i < front.assets.size(); ++i) {
            const char *id = i < front.assetIds.size() ? front.assetIds[i].c_str() : "";
            if (!publish_front_progress(true, front.assets[i].c_str(), "", id, "IN_PROGRESS", nullptr))
                msg_print(0, 52000, MSG_DEST_STDOUT,
                          "Unable to publish initiative activity message for centralized task.\n");
        }
        return;
    }
    std::map<std::string, std::string> naturalIds;
    for (const auto &asset : work.filters.taskIds) {
        char id[NATURAL_ID_SIZE] = {0};
        if (get_naturalId_info(front.localHost.c_str(), asset.first.c_str(), id) == 1)
            naturalIds[asset.first] = id;
    }
    std::string level = front.prepassLevel != 0 ? "Synthetic Full" : "FULL";
    bool sent = false;
    try {
        sent = publish_self_service_activity(front.progressHandle, "BACKUP", front.jobId.c_str(),
                                             work.filters.taskIds, naturalIds, level, "");
    } catch (const std::exception &) {
        // A name the message cannot carry loses only the announcement.
    }
    if (!sent && !agent_bus_unconfigured())
        msg_print(0, 52000, MSG_DEST_STDOUT,
                  "Unable to publish initiative activity message for self-service task.\n");
}

void open_progress_handle(BackupWork &work)
{
    BackupFrontState &front = backup_front();
    if (work.agentBusText.empty()) {
        std::string text;
        // Without it (the reader said why) the run goes on and publishes nothing.
        if (read_self_service_agent_bus_info(text)) work.agentBusText = text;
        // The reader said once that no bus is configured: no handle to fail.
        if (work.agentBusText.empty() && agent_bus_unconfigured()) return;
    }
    AgentBusHandle *h = nullptr;
    try {
        agentbus_init_write_endpoint(&h, work.agentBusText.c_str());
    } catch (const errfailure &x) {
        msg_print(202265, 50000, MSG_DEST_STDOUT | MSG_DEST_NOPREFIX,
                  "Unable to create the progress handle and publish the progress. Error: %s. \n",
                  STX_KIND_TEXT, x.what());
        return;
    }
    front.progressHandle = h;
    int16_t frequency = agentbus_msg_frequency(h);
    if (frequency == 0) {
        frequency = 2;
        msg_print(
            202266, 0, MSG_DEST_STDOUT,
            "Unable to obtain the progress bytes frequency. Setting the progress bytes frequency to %d.\n",
            STX_KIND_INT, "2");
    }
    work.progressFrequency = (uint16_t)frequency;
}

} // namespace

BackupWork::~BackupWork()
{
    for (auto &r : optionRecords)
        delete r.second;
}

void read_trace_context(BackupWork &work, BackupRunContext &ctx)
{
    (void)ctx;
    work.workOrder.reset(new WorkOrderReader(backup_front().workOrderPath));
    if (!work.workOrder->traceContext.empty()) msg_set_traceid(work.workOrder->traceContext.c_str());
    json_t *bus = json_object_get(work.workOrder->root.Value(), "agentBus");
    if (bus != nullptr) work.agentBusText = AgentBusReader(bus).text();
}

void read_work_order(BackupRunContext &ctx, BackupWork &work)
{
    BackupFrontState &front = backup_front();
    (void)get_bxr_t_varp();
    try {
        bool candidate = true;
        if (!front.jobId.empty()) {
            std::string request = request_file_path(front.jobId);
            if (exists(request)) {
                work.requestPath = request;
                work.central = true;
                candidate = false;
            }
        }
        if (!front.workOrderPath.empty()) {
            read_trace_context(work, ctx);
            work.filters.init_filters(json_object_get(work.workOrder->root.Value(), "globalFilters"));
        }
        if (work.central) {
            work.filters.set_work_order_path(work.requestPath);
            work.filters.read_input_from_json();
            if (work.agentBusText.empty()) work.agentBusText = work.filters.agentBus;
        } else if (candidate && !front.manualMode) {
            front.selfService = true;
        }
        if (!front.manualMode) open_progress_handle(work);
        if (work.filters.taskIds.empty()) {
            // A generated identifier per asset: the UUID text of a time counted up per asset and the host.
            int64_t now = (int64_t)time(nullptr);
            for (size_t i = 0; i < front.assets.size(); ++i)
                work.filters.taskIds[front.assets[i]] = libappcommon::makeUuidText(
                    std::to_string((long long)(now + (int64_t)i)) + front.localHost);
            front.selfService = !front.manualMode;
        }
        front.assetIds.clear();
        for (const std::string &asset : front.assets)
            front.assetIds.push_back(front.taskIds.empty() ? work.filters.taskIds[asset] : front.taskIds[0]);
        if (front.manualMode) return;
        announce_run(work);
    } catch (const std::exception &e) {
        report_front_failure(e);
        throw;
    }
}

void read_nas_parameters(BackupRunContext &ctx, BackupWork &work)
{
    (void)ctx;
    WorkOrderReader again(backup_front().workOrderPath);
    json_t *params = json_object_get(again.root.Value(), "naslibParams");
    if (params == nullptr) {
        msg_print(
            3, 0, MSG_DEST_STDOUT,
            "NAS specific parameters not received from trellmnasagent, continuing with default workflow.\n");
        return;
    }
    msg_print(3, 0, MSG_DEST_STDOUT, "NAS specific parameters got from trellmnasagent, trying to parse.\n");
    work.nas = std::make_shared<fwdNasLibConn>(params);
}

double estimate_backup_size(BackupRunContext &ctx, savesetinfo &record, const std::string &path)
{
    double size = estimated_backup_size(ctx, path, record.assetname.c_str(), !record.prevbackupid.empty(),
                                        record.generation > 0);
    record.stats->expectedbytes.set(size);
    return size;
}

double asset_size_bytes(const std::string &text, const std::string &asset)
{
    size_t used = 0;
    double size = -1;
    try {
        size = std::stod(text, &used);
    } catch (const std::logic_error &) {
        // No number: refused below, in the work order's words.
        used = 0;
    }
    // Whole text only, and a size the record's 64-bit byte count can hold.
    if (used == 0 || used != text.size() || !std::isfinite(size) || size < 0 || size >= 9223372036854775808.0)
        throw std::invalid_argument("the work order gives asset '" + asset + "' the size '" + text +
                                    "', which is no number of bytes");
    return size;
}

void read_backup_options(BackupRunContext &ctx, BackupWork &work)
{
    BackupFrontState &front = backup_front();
    WorkOrderReader &order = *work.workOrder;
    ctx.encryptionOverWire = order.encryptionOverWire;
    ctx.encryptionLevel = order.encryptionLevel;
    ctx.continueOnAccessDenied = order.continueOnAccessDenied;
    ctx.continueOnAclsDenied = order.continueOnAclsDenied;
    ctx.persistSkipItems = order.persistSkipItems;
    ctx.retainMetarec = order.retainMetarec;
    ctx.continueOnFileNameLenLimit = order.continueOnFileNameLenLimitReached;
    ctx.prefetchMb = order.maxPrefetchMemoryMb;
    ctx.prefetchFileSizeKb = order.maxPrefetchFileSizeKb;
    ctx.prefetchers = order.maxPrefetchersCount;
    read_nas_parameters(ctx, work);
    attrlist_set(&ctx.clientAttributes, "threshold_generation", "1");
    if (settings_has(ctx, "--maxprefetchers")) ctx.prefetchers = ctx.settingsPrefetchers;
    if (settings_has(ctx, "--maxprefetchmb")) ctx.prefetchMb = ctx.settingsPrefetchMb;
    if (settings_has(ctx, "--maxprefetchfilesize")) ctx.prefetchFileSizeKb = ctx.settingsPrefetchFileSizeKb;

    // A failure to read the next entry is the reader's InvalidJson.
    order.begin_assets();
    while (order.index < order.size) {
        AssetResultEntry result{order.assetName, order.taskId, order.naturalId, ""};
        bool backedUp = order.createContainer || (ctx.level == LEVEL_INCREMENTAL && !order.ssid.empty());
        if (!backedUp) {
            msg_print(0, 53000, MSG_DEST_STDERR,
                      "No previous backup is found for the asset '%s'. Skipping the backup for this asset.\n",
                      STX_KIND_TEXT, order.assetName.c_str());
            result.reason = "No previous backup found";
            work.assetResults.push_back(result);
        } else {
            work.assetResults.push_back(result);
            msg_print(0, 0, MSG_DEST_STDOUT, "Generating a unique save set ID for asset '%s'.\n",
                      STX_KIND_TEXT, order.assetName.c_str());
            // Read before anything is reserved, so that an entry that cannot be used leaves nothing behind.
            double size = asset_size_bytes(order.sizeInBytes, order.assetName);
            std::vector<filter> inclusion, exclusion;
            BackupFilters::read_filters(json_object_get(order.element.Value(), "filters"), inclusion,
                                        exclusion);
            // The asset's slices: the crawl databases of its files the managing service keeps on the
            // appliance, each with its size.
            std::list<std::pair<std::string, int64_t>> slices;
            read_chunk_metadata(order.element.Value(), slices);
            std::string ssid;
            generate_unique_ssid(ctx, ssid, order.assetName);
            // Only filters the asset has: an empty inclusion list would take in nothing.
            if (!inclusion.empty()) work.filters.inclusions[ssid] = inclusion;
            if (!exclusion.empty()) work.filters.exclusions[ssid] = exclusion;
            std::unique_ptr<savesetinfo> record(new savesetinfo(ustring(order.assetName.c_str())));
            record->savesetid = ssid.c_str();
            record->taskid = order.taskId.c_str();
            record->naturalid = order.naturalId.c_str();
            record->mounttype = order.mountType.c_str();
            record->sessionid = front.jobIdText.c_str();
            record->level = ctx.level;
            // The order names the backup its incremental builds on: that one or none.
            if (!order.ssid.empty()) record->prevbackupid = order.ssid.c_str();
            record->parentnamed = !order.ssid.empty();
            record->stats->expectedbytes.set(size);
            record->sizeinbytes = (int64_t)size;
            front.taskIds.push_back(order.taskId);
            record->filepathhashsize = (int32_t)slices.size();
            if (slices.size() >= 2) {
                add_slice_backups(ctx, *record, ssid, slices);
                attrlist_set(&ctx.clientAttributes, "set_maxstreams_explicit", "TRUE");
            }
            AssetOptionExtras extras;
            extras.mountPath = order.mountedOnPath;
            extras.mountVersion = order.mountVersion;
            extras.traceContext = order.assetTraceContext;
            extras.xattrFile = order.xattrFile;
            extras.prefetchers =
                prefetch_value(ctx, "--maxprefetchers", order.maxPrefetchers, ctx.prefetchers);
            extras.prefetchMb =
                prefetch_value(ctx, "--maxprefetchmb", order.maxPrefetchMemory, ctx.prefetchMb);
            extras.prefetchFileSizeKb = prefetch_value(ctx, "--maxprefetchfilesize",
                                                       order.maxPrefetchFileSize, ctx.prefetchFileSizeKb);
            work.extras[ssid] = extras;
            work.optionRecords[ustring(ssid.c_str())] = record.release();
            work.assetNames.push_back(order.assetName);
        }
        order.index++;
        if (order.index < order.size) {
            try {
                order.read_asset();
            } catch (...) { // a later asset fails as InvalidJson whatever it threw, as the first does
                throw InvalidJson();
            }
        }
    }
}

void remove_failed_asset_files(BackupRunContext &ctx, std::map<ustring, savesetinfo *> &results)
{
    std::vector<std::string> ids;
    for (auto &r : results) {
        savesetinfo *a = r.second;
        if (a == nullptr || a->status == savesetinfo::SUCCESS) continue;
        fill_error_alert_arguments(&a->alert);
        std::string id = a->savesetid.empty() ? r.first.c_str() : a->savesetid.c_str();
        ids.push_back(id);
        std::string local;
        record_file_path(local, a->assetname.c_str(), id);
        unlink(local.c_str());
    }
    remove_save_set_files(ctx, ids);
}
