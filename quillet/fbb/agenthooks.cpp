// The engine's side of the backup program's routines.
#include "quillet/fbb/agenthooks.h"

#include "liblocal/kp_msgprint.h"
#include "quillet/base/errfailure.h"

#include <stdexcept>

// Forwards the engine's calls through one file-wide table of function pointers. Registration
// copies the caller's table here and sets a flag; hook() reads one entry, and needed() turns an
// absent entry into an exception. Each forwarding function then chooses its own fallback: throw,
// return false with an error text, or give a neutral value. Nothing is locked, so registration has
// to be finished before other threads make these calls.
static fbb_agent_hooks Hooks;
static int HooksSet = 0;

static const char *const MissingText = "The backup program did not register its routines with the engine.";

void set_fbb_agent_hooks(const fbb_agent_hooks *hooks)
{
    // The table is copied, so the caller's own may be temporary. A null argument leaves the old
    // pointers in Hooks, and the cleared flag alone hides them.
    if (hooks != nullptr) Hooks = *hooks;
    HooksSet = hooks != nullptr;
}

const fbb_agent_hooks *get_fbb_agent_hooks(void)
{
    // Points at the live table, not a snapshot: a later registration changes what an earlier
    // caller sees through this pointer.
    return HooksSet ? &Hooks : nullptr;
}

// Throws the failure of a catalogue or progress call made without the routines.
static void hooks_missing(void)
{
    errfailure::raise(msg_create(0, 55000, "%s\n", STX_KIND_TEXT, MissingText));
}

const char *fbb_agent_hooks_missing_text(void)
{
    return MissingText;
}

// The routine member of the installed ones, or null.
template <typename F> static F hook(F fbb_agent_hooks::*member)
{
    // An installed table may still have null entries; those come back as null too, so callers
    // handle both cases with one test.
    return HooksSet ? Hooks.*member : nullptr;
}

// The same; throws the text of a missing one.
template <typename F> static F needed(F fbb_agent_hooks::*member)
{
    F f = hook(member);
    if (f == nullptr) throw std::runtime_error(MissingText);
    return f;
}

void fbb_read_asset_records(json_t *assets, json_t *bus, std::map<std::string, std::string> &taskIds,
                            std::map<std::string, std::string> &traceContexts, std::string &agentBus)
{
    // needed() throws before the routine is entered, so the output maps and agentBus stay as the
    // caller passed them.
    needed(&fbb_agent_hooks::read_asset_records)(assets, bus, taskIds, traceContexts, agentBus);
}

ConditionPtr fbb_make_condition(json_t *object)
{
    return needed(&fbb_agent_hooks::make_condition)(object);
}

ConditionPtr fbb_make_include_condition(json_t *list)
{
    return needed(&fbb_agent_hooks::make_include_condition)(list);
}

int fbb_condition_applies(const Condition &c, const file_attributes &file, int forInclusion)
{
    // Zero is a real answer here, that the condition does not hold, so a missing routine has to
    // throw instead of returning it.
    return needed(&fbb_agent_hooks::condition_applies)(c, file, forInclusion);
}

void fbb_read_chunk_files(json_t *asset, std::list<std::pair<std::string, int64_t>> &files)
{
    needed(&fbb_agent_hooks::read_chunk_files)(asset, files);
}

std::string fbb_local_catalog_path(void)
{
    auto f = hook(&fbb_agent_hooks::local_catalog_path);
    return f != nullptr ? f() : std::string();
}

bool fbb_local_backups_of(const std::string &assetName, const std::string &devicePath, const char *technology,
                          std::vector<uint64_t> &ids, std::string &error)
{
    auto f = hook(&fbb_agent_hooks::local_backups_of);
    if (f != nullptr) return f(assetName, devicePath, technology, ids, error);
    // Clearing ids keeps entries from an earlier call from being read as this asset's backups; the
    // false result and the error text tell failure from an empty catalogue.
    ids.clear();
    error = MissingText;
    return false;
}

bool fbb_target_backups_of(FwdbDataTarget &t, const std::map<std::string, std::string> &attributes,
                           const std::string &assetName, const char *technology, std::vector<uint64_t> &ids,
                           std::string &error)
{
    auto f = hook(&fbb_agent_hooks::target_backups_of);
    if (f != nullptr) return f(t, attributes, assetName, technology, ids, error);
    ids.clear();
    error = MissingText;
    return false;
}

std::string fbb_backup_damage(FwdbDataTarget &t, const std::string &rec, int64_t ssid, const std::string &fetched)
{
    // Unasked, a backup is not taken for intact.
    auto f = hook(&fbb_agent_hooks::backup_damage);
    // The result is empty only for an intact backup, so the fallback must be a non-empty text.
    return f != nullptr ? f(t, rec, ssid, fetched) : std::string(MissingText);
}

void fbb_record_backup(const std::string &assetName, const FwdbJob &job, const std::string &basePath,
                       uint64_t size, const std::vector<std::string> &files, const char *level,
                       const char *technology, const std::string &naturalId, FwdbDataTarget *target)
{
    auto f = hook(&fbb_agent_hooks::record_backup);
    // hooks_missing() throws, so the null f below is never called.
    if (f == nullptr) return hooks_missing();
    f(assetName, job, basePath, size, files, level, technology, naturalId, target);
}

bool fbb_clear_killed_runs(const std::string &cache, const std::string &assetName, const std::string &ownId,
                           bool mayClear, const KilledRunsRoad &road)
{
    auto f = hook(&fbb_agent_hooks::clear_killed_runs);
    if (f != nullptr) return f(cache, assetName, ownId, mayClear, road);
    // The message is sent only when say is set; the result is false either way.
    if (road.say) road.say(1, MissingText);
    return false;
}

void fbb_set_alert_code(const char *key, ErrorAlert *alert)
{
    // A missing routine is skipped without an error, leaving the alert as it was.
    if (auto f = hook(&fbb_agent_hooks::set_alert_code)) f(key, alert);
}

void fbb_set_alert_argument(const char *name, const char *value, ErrorAlert *alert)
{
    if (auto f = hook(&fbb_agent_hooks::set_alert_argument)) f(name, value, alert);
}

void fbb_fill_alert_arguments(ErrorAlert *alert)
{
    if (auto f = hook(&fbb_agent_hooks::fill_alert_arguments)) f(alert);
}

void fbb_write_alert_file(const ErrorAlert *alert, const char *folder)
{
    if (auto f = hook(&fbb_agent_hooks::write_alert_file)) f(alert, folder);
}

bool fbb_cluster_host(void)
{
    auto f = hook(&fbb_agent_hooks::cluster_host);
    return f != nullptr && f();
}

bool fbb_clustered_filesystem(const std::string &mountPoint)
{
    auto f = hook(&fbb_agent_hooks::clustered_filesystem);
    return f != nullptr && f(mountPoint);
}

void fbb_publish_progress(libappcommon::JobStatus *job, const char *text, size_t len)
{
    auto f = hook(&fbb_agent_hooks::publish_progress);
    if (f == nullptr) return hooks_missing();
    f(job, text, len);
}

int32_t fbb_throttle_on_cpu(int32_t ceiling, int64_t *lastCheck, double *lastUtilization,
                            libappcommon::JobStatus *job, libappcommon::CallBackInterface *owner)
{
    auto f = hook(&fbb_agent_hooks::throttle_on_cpu);
    // Zero means no time slept; lastCheck and lastUtilization are then left unchanged.
    return f != nullptr ? f(ceiling, lastCheck, lastUtilization, job, owner) : 0;
}

std::string fbb_nas_mount_point(fwdDataConnection *source)
{
    auto f = hook(&fbb_agent_hooks::nas_mount_point);
    // The source is tested before the call, so the NAS routines are never handed a null one from
    // here.
    return f != nullptr && source != nullptr ? f(source) : std::string();
}

int fbb_nas_over_smb(fwdDataConnection *source)
{
    auto f = hook(&fbb_agent_hooks::nas_over_smb);
    // -1 covers both a missing routine and a null source, keeping them apart from 0, which means
    // another protocol.
    return f != nullptr && source != nullptr ? f(source) : -1;
}

bool fbb_nas_lib_enabled(fwdDataConnection *source)
{
    auto f = hook(&fbb_agent_hooks::nas_lib_enabled);
    return f != nullptr && source != nullptr && f(source);
}

std::shared_ptr<nasfslib::Nasfsbase> fbb_nas_connection(fwdDataConnection *source, int32_t tid)
{
    auto f = hook(&fbb_agent_hooks::nas_connection);
    // The result may be an empty pointer, so callers must test it before use.
    return f != nullptr && source != nullptr ? f(source, tid) : nullptr;
}

std::shared_ptr<nasfslib::Nasfsbase> fbb_nas_reconnect(fwdDataConnection *source, int32_t tid)
{
    auto f = hook(&fbb_agent_hooks::nas_reconnect);
    return f != nullptr && source != nullptr ? f(source, tid) : nullptr;
}

std::string fbb_nas_connect_error(fwdDataConnection *source)
{
    auto f = hook(&fbb_agent_hooks::nas_connect_error);
    // This test comes first: a null source gives an empty text even when the routine is missing,
    // while a real source then gets MissingText.
    if (source == nullptr) return std::string();
    return f != nullptr ? f(source) : std::string(MissingText);
}
