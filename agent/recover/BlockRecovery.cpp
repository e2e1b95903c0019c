// The block-based recovery of a selected backup: the block restore's
// request, the single- or multi-stream road, the clones of the streams, the
// statistics and the outcome.
#include "agent/recover/BlockRecovery.h"

#include "agent/backup/bbcapture/StreamPump.h"
#include "agent/backup/bbcapture/WriteTracker.h"
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/RecoverAgentBus.h"
#include "agent/recover/RecoverDataTarget.h"
#include "agent/recover/RecoverUtilities.h"
#include "agent/recover/RestoreClones.h"
#include "agent/recover/RunIdentity.h"
#include "agent/recover/bbrestore/BbbImageRecover.h"
#include "agent/recover/bbrestore/BbbStagingRecover.h"
#include "agent/recover/bbrestore/DestructiveVolumeRestore.h"
#include "agentbase/agentbus/progress.h"
#include "agentbase/appcommon/AgentSettings.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxr_varp.h"
#include "liblocal/debug.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_progress.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "quillet/base/errfailure.h"
#include "quillet/base/output.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

unsigned standard_hardware_threads()
{
    return std::thread::hardware_concurrency();
}

// The setting is "true", without regard to case.
bool setting_true(const char *key, bool absent)
{
    std::string v;
    if (!recover_setting(key, v)) return absent;
    return strcasecmp(v.c_str(), "true") == 0;
}

// The cancel outcome of the result, also told in the engine's log.
void cancelled(RecoveryResult &result)
{
    result.status = ustring("CANCELED");
    result.subStatus = ustring("CANCEL_COMPLETED");
    if (output *o = output::global()) o->print(3, "Restore cancellation was requested.\n");
}

// Removes the clones the context lists; the list is emptied.
void remove_clones(bbb_recover_ctx *ctx)
{
    std::vector<uint64_t> ids = restore_clone_ids(ctx);
    if (!ids.empty()) {
        try {
            remove_clone_files(ctx->backupId, uint64_t(ctx->saveTime), ids);
        } catch (const errfailure &) {
            // told where it failed; the list is emptied all the same
        }
    }
    bbb_clone_list_clear(ctx);
}

// The copy of a text into a fresh heap block, or false when it cannot be made.
bool copy_text(char *&slot, const std::string &text)
{
    slot = strdup(text.c_str());
    return slot != nullptr;
}

// Several backups: listed files of each, one child recover per backup (steps 1 to 3).
int recover_several(const recover_option_state &options, const char *server, RecoveryResult &result,
                    const BlockRecoveryCalls &calls)
{
    RunIdentity &id = run_identity();
    attrlist taskIds = nullptr;
    vallist ids = nullptr;
    val *tail = nullptr;
    for (const std::string &backup : options.backup_ids)
        vallist_append(&ids, &tail, backup.c_str());
    if (id.request == nullptr) {
        const std::string task = recover_attribute("TASK_ID");
        std::map<std::string, std::string> naturalIds;
        for (const std::string &backup : options.backup_ids) {
            attrlist_add(&taskIds, backup.c_str(), task.c_str());
            int method = -1;
            std::string assetName, client, naturalId;
            uint64_t size = 0;
            try {
                query_backup_method(recover_attribute_copy(), backup.c_str(), &method, &assetName, &size,
                                    connected_data_target(), &client, &naturalId, nullptr);
            } catch (const errfailure &x) {
                // The message library posts a copy of its own.
                errinfo *posted = err_dup(x.info());
                msg_post(1, posted);
                err_free(posted);
                continue;
            }
            id.assets.emplace(assetName, task);
            naturalIds.emplace(assetName, naturalId);
        }
        std::map<std::string, std::string> sources(id.assets.begin(), id.assets.end());
        if (!(get_bxr_t_varp()->progress == nullptr && agent_bus_unconfigured()) &&
            !publish_self_service_activity(get_bxr_t_varp()->progress, "RESTORE",
                                           recover_attribute("JOB_ID").c_str(), sources, naturalIds, "", ""))
            msg_print(0, 52000, 1, "Unable to publish initiative activity message for self-service task.\n");
        send_log_details();
    }
    msg_print(188776, 0, 129, "Files from multiple backups selected.\n");
    bool recovered = true;
    std::string why;
    try {
        calls.recover_multiple(server, ids, options.destination_raw.c_str(), options.input_path.c_str(),
                               taskIds);
    } catch (const errfailure &x) {
        recovered = false;
        why = error_text(x);
    }
    vallist_free(ids);
    attrlist_free(taskIds);
    if (!recovered) {
        msg_print(103281, 55000, 130, "Unable to perform recovery of the block based backup. Reason : %s\n",
                  STX_KIND_ERRTEXT, why.c_str());
        msg_print(189308, 55000, 130, "Recovery of files from multiple backups failed.\n");
        set_error_alert_code("ARF0023", &result.alert);
        fill_error_alert_arguments(&result.alert);
        set_error_alert_argument("backupTime", options.last_backup_id.c_str(), &result.alert);
        set_error_alert_argument("errString", why.c_str(), &result.alert);
        return -1;
    }
    msg_print(188777, 0, 129, "Recovery of files from multiple backups completed successfully.\n");
    return 0;
}

} // namespace

bool recover_setting(const char *key, std::string &value)
{
    std::map<std::string, std::string> values;
    if (libappcommon::readKeyValueSettingsFile(values, RECOVER_SETTINGS_FILE) != 0) return false;
    auto found = values.find(key);
    if (found == values.end()) return false;
    value = found->second;
    return true;
}

bool bbb_restore_supported()
{
    return is_bbb_supported_os() && writetracker_control_device_present();
}

int32_t bbb_restore_stream_count(int64_t volumeLength, unsigned hardwareThreads)
{
    std::string text;
    int32_t setting = 0;
    if (recover_setting("--bbb_restore_stream_count", text)) {
        try {
            setting = std::stoi(text);
            msg_print(0, 0, 1,
                      "Setting the bbb_restore_stream_count value to %d from the configuration file.\n",
                      STX_KIND_INT, std::to_string(setting).c_str());
        } catch (const std::exception &x) {
            msg_print(0, 0, 1, "Error occurred while fetching bbb_restore_stream_count value : '%s'. \n",
                      STX_KIND_TEXT, x.what());
            setting = 0;
        }
    }
    // A host that cannot tell its threads has at least the one this runs on.
    const int64_t processors = hardwareThreads > 0 ? int64_t(hardwareThreads) : 1;

    int64_t base = BBB_RESTORE_BASE_SIZE_DEFAULT;
    if (recover_setting("--bbb_restore_base_size_mb", text)) {
        try {
            long mb = std::stol(text);
            if (KP_DEBUG_ON(3)) debugprintf("BBB restore operation base size in MB set to '%ld'.\n", mb);
            // More than the default is taken as the default; so is a product that would overflow.
            base = mb > 0 && mb <= BBB_RESTORE_BASE_SIZE_DEFAULT / 1048576 ? int64_t(mb) * 1048576
                                                                           : BBB_RESTORE_BASE_SIZE_DEFAULT;
        } catch (const std::exception &x) {
            msg_print(0, 0, 1, "Error occurred while fetching bbb_restore_base_size_mb value : '%s'. \n",
                      STX_KIND_TEXT, x.what());
            base = BBB_RESTORE_BASE_SIZE_DEFAULT;
        }
    }
    msg_print(0, 0, 3, "BBB restore operation base  size'%ld' will be used for stream calculation.\n",
              STX_KIND_LONG, std::to_string(base).c_str());

    int64_t count = setting > 0 ? setting : BBB_RESTORE_STREAMS_DEFAULT;
    if (2 * processors < count) count = 2 * processors;
    int32_t byVolume = int32_t(uint32_t(uint64_t(volumeLength) / uint64_t(base)));
    if (byVolume <= 0) byVolume = 1;
    if (byVolume < count) count = byVolume;
    if (KP_DEBUG_ON(1)) debugprintf("Available cpu count in this host is: %d.\n", int(processors));
    msg_print(3, 0, 1, "Running recovery using multi stream mode. The stream count set to %d. \n",
              STX_KIND_INT, std::to_string(count).c_str());
    return int32_t(count);
}

namespace
{

// What the steps of one backup's block-based recovery share.
struct block_recovery_run {
    const recover_option_state &options;
    const BlockRecoverySelection &selection;
    RecoveryResult &result;
    bbb_recover_ctx *&ctx;
    BlockRecoveryCalls calls;
    const char *server;
    const recover_client_values &client;
    AgentBusHandle *publisher = nullptr;
    time64_t start = 0;
    time64_t end = 0;
    bool fallback = false;
    bool prefetch = false;
    std::optional<errfailure> error{}; // the restore's failure
    int status = 0;
};

// The calls given, with the built-ins where a member is null.
BlockRecoveryCalls block_recovery_calls(const BlockRecoveryCalls *given)
{
    BlockRecoveryCalls calls;
    if (given != nullptr) calls = *given;
    if (calls.streams == nullptr) calls.streams = &BBB_STREAM_RESTORE_CALLS;
    if (calls.hardware_threads == nullptr) calls.hardware_threads = standard_hardware_threads;
    if (calls.recover_multiple == nullptr) calls.recover_multiple = bbb_recover_multiple_backups;
    return calls;
}

// A host without the write-tracking driver cannot restore a block-based backup.
bool refuse_unsupported_platform(block_recovery_run &run)
{
    if (bbb_restore_supported()) return true;
    msg_print(98501, 55000, 2, "Restore of Block Based Backups is not supported on this platform.");
    set_error_alert_code("ARF0024", &run.result.alert);
    fill_error_alert_arguments(&run.result.alert);
    set_error_alert_argument("backupTime", run.options.last_backup_id.c_str(), &run.result.alert);
    return false;
}

// The selection must have found the backup's save set.
bool refuse_missing_save_set(const block_recovery_run &run)
{
    if (run.selection.saveSet != nullptr) return true;
    msg_print(91206, 55000, 2, "No Saveset found with saveset ID %s\n", STX_KIND_TEXT,
              run.options.last_backup_id.c_str());
    return false;
}

// The block restore's request from the options and the save set (step 5); false when its texts
// cannot be copied.
bool make_restore_request(block_recovery_run &run)
{
    const recover_option_state &options = run.options;
    const ss_t *ss = run.selection.saveSet;
    bbb_recover_ctx *&ctx = run.ctx;
    bbb_recover_ctx_free(ctx);
    ctx = bbb_recover_ctx_new();
    ctx->target = options.target_volume.empty() ? nullptr : options.target_volume.c_str();
    ctx->mode = options.input_path.empty() ? run.client.mount_mode : BBB_MODE_FILE_LIST;
    bool made = true;
    if (!options.input_path.empty())
        made = options.input_path[0] != ' ' && copy_text(ctx->listInput, options.input_path);
    if (options.destination_given && (options.destination_raw.empty() || options.destination_raw[0] == ' '))
        made = false;
    kp_strlcpy(ctx->relocation, options.destination_raw.c_str(), sizeof ctx->relocation);
    made = made && copy_text(ctx->ssName, text_or_empty(ss->ss_name)) &&
           copy_text(ctx->backupId, options.last_backup_id);
    if (!made) {
        msg_print(96271, 55000, 2, "Could not allocate memory\n");
        return false;
    }
    ctx->reservedFlag = 0;
    ctx->vhdx = bbb_is_vhdx_format(ss);
    ctx->tapeFlow = run.selection.staging ? 1 : 0;
    ctx->batOffset = bbb_get_bat_offset(ss);
    ctx->batLength = bbb_get_bat_length(ss);
    ctx->startVolumeOffset = bbb_get_start_volume_offset(ss);
    ctx->volumeLength = bbb_get_backup_volume_length(ss);
    ctx->ssSize = int64_t(ss_size_bytes(ss));
    ctx->saveTime = ss->ss_time;
    ctx->answer = options.answer;
    ctx->alert = ErrorAlert();
    ctx->mounted = 0;
    ctx->targetHandle = -1;
    ctx->streamCount = 1;
    ctx->substituteFlag = options.keepHierarchy ? 1 : 0;
    bbb_clone_list_clear(ctx);
    set_recover_attr("SIZE_BYTE", std::to_string(ctx->ssSize).c_str());
    return true;
}

// A listed-file restore of a command-line run tells the managing service it started.
void publish_file_list_start(const block_recovery_run &run, const std::string &job, const std::string &task)
{
    RunIdentity &id = run_identity();
    bbb_recover_ctx *ctx = run.ctx;
    std::map<std::string, std::string> naturalIds = {{ctx->ssName, run.selection.naturalId}};
    std::map<std::string, std::string> sources(id.assets.begin(), id.assets.end());
    if (!(run.publisher == nullptr && agent_bus_unconfigured()) &&
        !publish_self_service_activity(run.publisher, "RESTORE", job.c_str(), sources, naturalIds, "",
                                       ctx->relocation))
        msg_print(0, 52000, 1, "Unable to publish initiative activity message for self-service task.\n");
    try {
        publish_progress(false, 0, run.publisher, ctx->ssName, recover_attribute("JOB_TYPE").c_str(),
                         recover_attribute("RESTORE_STEP").c_str(), job.c_str(), task.c_str(), "", 0, 0,
                         "STEP_STARTED", "", nullptr);
    } catch (const std::exception &) {
        // A text the JSON builder refuses only loses the step line.
    }
}

// The trace identifier (step 6): the request's asset's, or one made for the job and task.
void set_trace_identifier(block_recovery_run &run)
{
    RunIdentity &id = run_identity();
    bbb_recover_ctx *ctx = run.ctx;
    run.publisher = get_bxr_t_varp()->progress;
    if (id.request != nullptr) {
        for (const RequestAsset &a : id.request->assets)
            if (a.assetName == ctx->ssName) {
                msg_set_traceid(a.assetTraceContext.c_str());
                break;
            }
        return;
    }
    const std::string task = recover_attribute("TASK_ID"), job = recover_attribute("JOB_ID");
    id.assets.emplace(ctx->ssName, task);
    if (ctx->mode >= BBB_MODE_FILE_LIST) publish_file_list_start(run, job, task);
    std::string trace;
    make_trace_context(job, task, trace);
    msg_set_traceid(trace.c_str());
}

// The start (step 7) and the settings of the road (step 8).
void announce_start_and_settings(block_recovery_run &run)
{
    send_log_details();
    run.start = kp_time(nullptr);
    msg_print(188778, 50000, 129, "The start time of recovery for the backup '%s' is : %s.\n", STX_KIND_TEXT,
              run.ctx->backupId, STX_KIND_TIME, recover_date_text(run.start).c_str());
    run.fallback = setting_true("--fallback_mechanism", true);
    msg_print(0, 0, 3, "Restore operation fallback mechanism is set to '%s'.\n", STX_KIND_TEXT,
              run.fallback ? "true" : "false");
    run.prefetch = setting_true("--enable_prefetch", false);
    msg_print(0, 0, 3, "Restore operation prefetch is set to '%s'.\n", STX_KIND_TEXT,
              run.prefetch ? "true" : "false");
    if (KP_DEBUG_ON(1)) debugprintf("Calling BBBRecover.\n");
}

// The statistics are this restore's, also when it ends before it writes.
void reset_restore_statistics()
{
    bxr_t *state = get_bxr_t_varp();
    state->bbb_data_start = state->bbb_data_end = state->bbb_elapsed = 0;
    state->bbb_bytes_written = 0;
    reset_restored_bytes();
}

// The single-stream block restore (step 9); its pumps count what they write.
void run_single_stream(block_recovery_run &run)
{
    try {
        BBBRecover(run.client.stop_on_error ? 1 : 0, run.ctx, run.server);
    } catch (const errfailure &x) {
        run.error = x;
    }
    get_bxr_t_varp()->bbb_bytes_written = get_restored_bytes();
}

// The clones the streams read, one each; false when they cannot be made (the run ends -1).
bool make_stream_clones(block_recovery_run &run)
{
    bbb_recover_ctx *ctx = run.ctx;
    try {
        make_restore_clones(ctx, ctx->streamCount);
        return true;
    } catch (const errfailure &x) {
        if (KP_DEBUG_ON(1)) debugprintf("Clone creation failed: %s\n", error_text(x));
    }
    msg_print(188779, 50000, 129,
              "Clone creation for multi stream block based backup copy recovery for backup '%s' failed, "
              "retry the backup using single stream \t\t\t\t\t\t\t\tby adding '--fallback_mechanism=true' "
              "flag in file '.kelrecover.filewardconfig' under setting directory in install path.\n",
              STX_KIND_TEXT, ctx->backupId);
    remove_clones(ctx);
    if (Quit) cancelled(run.result);
    return false;
}

// The restore by several streams and its failure's advice.
void restore_by_streams(block_recovery_run &run)
{
    bbb_recover_ctx *ctx = run.ctx;
    try {
        BBBRecoverMultiStream(ctx, run.server, *run.calls.streams);
        return;
    } catch (const errfailure &x) {
        run.error = x;
    }
    run.status = -1;
    err_print(run.error->info());
    if (Quit) cancelled(run.result);
    msg_print(188779, 50000, 129,
              "Multistream block based backup recovery for backup '%s' failed, retry the backup using "
              "single stream \t\t\t\t\t\t\tby adding '--fallback_mechanism=true' flag in file "
              "'.kelrecover.filewardconfig' under setting directory in install path.\n",
              STX_KIND_TEXT, ctx->backupId);
}

// The managing service is told the streams' step completed.
void publish_streams_completed(const block_recovery_run &run)
{
    try {
        const std::string size = recover_attribute("SIZE_BYTE");
        publish_progress_strings(false, 0, run.publisher, run.ctx->ssName,
                                 recover_attribute("JOB_TYPE").c_str(),
                                 recover_attribute("RESTORE_STEP").c_str(),
                                 recover_attribute("JOB_ID").c_str(), recover_attribute("TASK_ID").c_str(),
                                 "", size.c_str(), size.c_str(), "STEP_COMPLETED", "", nullptr);
    } catch (const std::exception &) {
        // A text the JSON builder refuses only loses the step line.
    }
}

// The multi-stream restore (steps 10 to 16); false when it could not start (the run ends -1).
bool run_multi_stream(block_recovery_run &run)
{
    bbb_recover_ctx *ctx = run.ctx;
    ctx->tapeFlow = 1;
    ctx->prefetch = run.prefetch ? 1 : 0;
    ctx->streamCount = bbb_restore_stream_count(ctx->volumeLength, run.calls.hardware_threads());
    const bool cloud = recover_attribute_true("DFA_SI_USE_CLOUD");
    if (cloud)
        msg_print(0, 0, 3, "Cloud copy detected, using multi-stream restore without clone creation.\n");
    else if (!make_stream_clones(run))
        return false;
    restore_by_streams(run);
    if (!cloud) remove_clones(ctx);
    publish_streams_completed(run);
    return true;
}

// Statistics (step 17).
void record_statistics(block_recovery_run &run)
{
    RecoveryResult &result = run.result;
    bxr_t *state = get_bxr_t_varp();
    run.end = kp_time(nullptr);
    result.duration = state->bbb_elapsed > 0 ? uint64_t(state->bbb_elapsed) : uint64_t(run.end - run.start);
    result.dataTransferred = state->bbb_bytes_written;
    result.startTime = ustring(std::to_string(int64_t(run.start)));
    result.endTime = ustring(std::to_string(int64_t(run.end)));
    result.sizeInBytes = strtoull(recover_attribute("SIZE_BYTE").c_str(), nullptr, 10);
    msg_print(199924, 50000, 129,
              "duration in seconds '%s' data transfer in bytes '%s' start time '%s' end time '%s'.\n",
              STX_KIND_TEXT, std::to_string(result.duration).c_str(), STX_KIND_TEXT,
              std::to_string(result.dataTransferred).c_str(), STX_KIND_TEXT, result.startTime.c_str(),
              STX_KIND_TEXT, result.endTime.c_str());
}

// A failed restore's outcome: cancelled, or a failure with the restore's alert or one made here.
void settle_failure(block_recovery_run &run)
{
    const recover_option_state &options = run.options;
    RecoveryResult &result = run.result;
    bbb_recover_ctx *ctx = run.ctx;
    run.status = -1;
    msg_print(202435, 55000, 130,
              "Unable to perform recovery of the block based backup for the save set ID '%s'.\n",
              STX_KIND_TEXT, options.last_backup_id.c_str());
    msg_print(202436, 55000, 130, "Unable to recover the backup because of an error: %s.\n", STX_KIND_ERRTEXT,
              error_text(*run.error));
    if (Quit) {
        // The restore stopped part-way: whatever it wrote is no recovered volume.
        result.status = ustring("CANCELED");
        result.subStatus = ustring("CANCEL_COMPLETED");
    } else {
        result.status = ustring("FAILURE");
        result.alert = ctx->alert;
        if (result.alert.errorCode[0] == '\0' && result.alert.errorMessage[0] == '\0') {
            char last[MSG_YRMI_SIZE] = {};
            msg_get_yrmimsg(last);
            std::string why = last;
            if (why.empty())
                why = std::string("Unable to perform recovery of block-based backup ") + ctx->backupId + ".";
            std::string host = options.local_host;
            if (host.empty()) host = get_error_alert_context().hostName;
            set_recover_error_alert(ctx->backupId,
                                    !options.target_volume.empty() ? ctx->target : ctx->relocation,
                                    host.c_str(), why.c_str(), &result.alert);
        }
    }
    run.error.reset();
}

// A completed restore's outcome and its line for the terminal.
void settle_success(block_recovery_run &run)
{
    RecoveryResult &result = run.result;
    msg_print(188779, 50000, 129, "Recovery of block based backup for backup '%s' completed successfully.\n",
              STX_KIND_TEXT, run.options.last_backup_id.c_str());
    char clock[32];
    kp_progress_clock(clock, sizeof clock, (int64_t)result.duration);
    msg_brief_print("Recovered block-based backup %s: %llu bytes written, elapsed %s",
                    run.options.last_backup_id.c_str(), (unsigned long long)result.dataTransferred, clock);
    result.status = ustring("SUCCESS");
    // The restore had completed: the cancel came too late to stop it.
    if (Quit) result.subStatus = ustring("CANCEL_DENIED");
}

// The outcome (step 18).
void settle_outcome(block_recovery_run &run)
{
    if (run.error)
        settle_failure(run);
    else
        settle_success(run);
}

// The closing times (step 19).
void print_closing_times(const block_recovery_run &run)
{
    const char *backupId = run.ctx->backupId;
    msg_print(188782, 50000, 129, "The completion time of recovery for the backup '%s' is : %s\n",
              STX_KIND_TEXT, backupId, STX_KIND_TIME, recover_date_text(run.end).c_str());
    const int64_t elapsed = recovery_elapsed_seconds(run.start, run.end);
    msg_print(188783, 50000, 129,
              "Total time taken for recovery of the backup '%s' : %d hr(s) %02d min(s) %02d sec(s)\n",
              STX_KIND_TEXT, backupId, STX_KIND_INT, std::to_string(elapsed / 3600).c_str(), STX_KIND_INT,
              std::to_string(elapsed % 3600 / 60).c_str(), STX_KIND_INT,
              std::to_string(elapsed % 60).c_str());
}

} // namespace

int recover_block_based_backup(const recover_option_state &options, const BlockRecoverySelection &selection,
                               RecoveryResult &result, bbb_recover_ctx *&ctx, const BlockRecoveryCalls *given)
{
    block_recovery_run run{options,
                           selection,
                           result,
                           ctx,
                           block_recovery_calls(given),
                           options.server.empty() ? nullptr : options.server.c_str(),
                           recover_client_settings()};
    if (options.backup_ids.size() != 1) return recover_several(options, run.server, result, run.calls);
    if (!refuse_unsupported_platform(run) || !refuse_missing_save_set(run)) return -1;
    if (!make_restore_request(run)) return -1;
    set_trace_identifier(run);
    announce_start_and_settings(run);
    reset_restore_statistics();
    if (ctx->target == nullptr || run.fallback)
        run_single_stream(run);
    else if (!run_multi_stream(run))
        return -1;
    record_statistics(run);
    settle_outcome(run);
    print_closing_times(run);
    return run.status;
}
